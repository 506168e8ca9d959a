#!/usr/bin/python3
"""Test client of a tray item on the session bus, through the fake watcher.

  sni_click.py props               the item's properties, as JSON
  sni_click.py layout              the menu tree, as JSON
  sni_click.py click LABEL...      clicks the items with these labels, in order
  sni_click.py wait-status STATUS  waits until the item's Status is STATUS

The item is the first one registered with org.kde.StatusNotifierWatcher, or
with "--item ID" first, the one whose Id is ID; the client waits up to 10 s
for it. Exits 1 with a message on failure.
"""
import json
import sys
import time

from gi.repository import Gio, GLib

ITEM_IFACE = "org.kde.StatusNotifierItem"
LIMIT = 10.0


def bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(conn, name, path, iface, method, args, reply):
    return conn.call_sync(name, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                          Gio.DBusCallFlags.NONE, 5000, None).unpack()


def find_item(conn, wanted):
    end = time.monotonic() + LIMIT
    while True:
        try:
            items = call(conn, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                         "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", ("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")),
                         "(v)")[0]
        except GLib.Error:
            items = []
        for entry in items:
            slash = entry.index("/")
            name, path = entry[:slash], entry[slash:]
            if wanted is None or props(conn, name, path)["Id"] == wanted:
                return name, path
        if time.monotonic() > end:
            sys.exit("no tray item registered")
        time.sleep(0.05)


def props(conn, name, path):
    return call(conn, name, path, "org.freedesktop.DBus.Properties", "GetAll",
                GLib.Variant("(s)", (ITEM_IFACE,)), "(a{sv})")[0]


def layout(conn, name, menu):
    _, root = call(conn, name, menu, "com.canonical.dbusmenu", "GetLayout",
                   GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")

    def node(n):
        ident, p, children = n
        out = {"id": ident}
        out.update(p)
        out["children"] = [node(c) for c in children]
        return out

    return node(root)


def find_label(tree, label):
    for child in tree["children"]:
        if child.get("label", "").replace("_", "") == label:
            return child["id"]
        found = find_label(child, label)
        if found is not None:
            return found
    return None


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    args = sys.argv[1:]
    wanted = None
    if args[:1] == ["--item"] and len(args) > 2:
        wanted, args = args[1], args[2:]
    conn = bus()
    name, path = find_item(conn, wanted)
    cmd = args[0]
    if cmd == "props":
        p = props(conn, name, path)
        print(json.dumps({k: (str(v) if k == "Menu" else v) for k, v in p.items()}))
    elif cmd == "layout":
        print(json.dumps(layout(conn, name, props(conn, name, path)["Menu"])))
    elif cmd == "click":
        menu = props(conn, name, path)["Menu"]
        tree = layout(conn, name, menu)
        for label in args[1:]:
            ident = find_label(tree, label)
            if ident is None:
                sys.exit("no menu item labelled " + label)
            call(conn, name, menu, "com.canonical.dbusmenu", "Event",
                 GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("i", 0), 0)), None)
        print("clicked")
    elif cmd == "wait-status":
        end = time.monotonic() + LIMIT
        while props(conn, name, path)["Status"] != args[1]:
            if time.monotonic() > end:
                sys.exit("status stayed " + props(conn, name, path)["Status"])
            time.sleep(0.05)
        print(args[1])
    else:
        sys.exit("unknown command " + cmd)


main()
