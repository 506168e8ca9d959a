#!/usr/bin/python3
"""Writes the package kind into a built program file, as a packaging step.

usage: set-package-kind.py PROGRAM CODE
CODE is DEB, RPM, APP, MSI or NSS (or ___ for none). The program file holds
one 27-byte marker: a fixed 24-byte prefix and a three-letter code; the code
is replaced in place and nothing else in the file changes.
"""
import re
import sys

PREFIX = b"KESTRUNE-PACKAGE-KIND-IS"
CODES = {"DEB", "RPM", "APP", "MSI", "NSS", "___"}


def main() -> int:
    if len(sys.argv) != 3 or sys.argv[2] not in CODES:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    path, code = sys.argv[1], sys.argv[2].encode()
    with open(path, "rb") as f:
        data = bytearray(f.read())
    found = [m.start() for m in re.finditer(re.escape(PREFIX) + rb"[A-Z_]{3}\0", data)]
    if len(found) != 1:
        print(f"{path}: expected one package-kind marker, found {len(found)}", file=sys.stderr)
        return 1
    at = found[0] + len(PREFIX)
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(code)
    return 0


if __name__ == "__main__":
    sys.exit(main())
