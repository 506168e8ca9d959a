// One table of version pairs for the two readers of a version: the shell's
// update client and the built-in page. They read differently on purpose.
// The shell drops every leading "v" and orders semantic versions: numbers,
// then a pre-release below its release, then build metadata to break a tie
// (without it ranks below with it), each number in 64 bits. The page trims
// the text, drops one leading "v" and reads three decimal numbers only,
// compared number by number however long they are.
#pragma once

#include <optional>

namespace testsupport {

struct VersionPair {
  const char* a;
  const char* b;
  // -1, 0 or 1: how `a` orders against `b`. No answer: to the shell, `a` is
  // no version while `b` is one; to the page, either is no version.
  std::optional<int> shell;
  std::optional<int> page;
};

inline constexpr std::optional<int> kNoVersion;

inline constexpr VersionPair kVersionOrder[] = {
    {"0.9.0", "0.8.0", 1, 1},
    {"0.8.0", "0.8.0", 0, 0},
    {"0.8.1", "0.8.0", 1, 1},
    {"1.0.0", "0.99.99", 1, 1},
    {"0.10.0", "0.9.0", 1, 1},  // numbers, not texts
    {"v0.9.0", "0.9.0", 0, 0},
    // The page trims first, then drops one "v"; the shell drops every "v".
    {" v0.9.0\n", "0.9.0", kNoVersion, 0},
    {"v 0.9.0", "0.8.0", kNoVersion, kNoVersion},
    {"vv0.9.0", "0.8.0", 1, kNoVersion},
    // Decimal numbers to the page, leading zeros and any length, compared
    // exactly; 64-bit numbers without leading zeros to the shell.
    {"01.0.0", "1.0.0", kNoVersion, 0},
    {"9007199254740993.0.0", "9007199254740992.0.0", 1, 1},
    {"18446744073709551616.0.0", "9007199254740992.0.0", kNoVersion, 1},
    // Pre-releases: ordered by the shell, no versions to the page.
    {"1.0.0-alpha", "1.0.0", -1, kNoVersion},
    {"1.0.0-alpha", "1.0.0-alpha.1", -1, kNoVersion},
    {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1, kNoVersion},
    {"1.0.0-beta.2", "1.0.0-beta.11", -1, kNoVersion},
    {"1.0.0-rc.1", "1.0.0", -1, kNoVersion},
    {"1.0.0-x-y", "1.0.0-x", 1, kNoVersion},
    // Build metadata: breaks the shell's tie, no version to the page.
    {"0.8.0+build.1", "0.8.0", 1, kNoVersion},
    {"0.8.0+2", "0.8.0+10", -1, kNoVersion},
    {"0.8.0+a", "0.8.0+a", 0, kNoVersion},
    {"0.8.0-rc.1+z", "0.8.0", -1, kNoVersion},
    // No version to either.
    {"0.9", "0.8.0", kNoVersion, kNoVersion},
    {"0.9.0.1", "0.8.0", kNoVersion, kNoVersion},
    {"x1.0.0", "0.8.0", kNoVersion, kNoVersion},
    {"1.0.0-", "0.8.0", kNoVersion, kNoVersion},
    {"1.0.0+", "0.8.0", kNoVersion, kNoVersion},
    {"1.0.0-a..b", "0.8.0", kNoVersion, kNoVersion},
    {"1.0.0-a_b", "0.8.0", kNoVersion, kNoVersion},
    {"", "0.8.0", kNoVersion, kNoVersion},
};

}  // namespace testsupport
