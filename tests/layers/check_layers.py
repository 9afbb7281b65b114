#!/usr/bin/env python3
"""Fails when a product file includes a header of a folder it may not use.

The table is the house's: each folder lists the folders whose headers it may include. The main
window's folder `app/` is on top, so nothing else may include it; tests, tools and benchmarks are
outside the house and not checked.
"""
import os
import re
import sys

DEVICES_BASE = {"platform", "platform/qt", "platform/desktop", "core", "codec", "plugin/include",
                "devices"}
ALLOWED = {
    "platform": {"platform"},
    "platform/qt": {"platform", "platform/qt"},
    "platform/desktop": {"platform", "platform/qt", "platform/desktop"},
    "codec": {"platform", "codec"},
    "core": {"platform", "platform/qt", "platform/desktop", "core"},
    "p2p": {"platform", "p2p"},
    "plugin": {"platform", "codec", "p2p", "plugin", "plugin/include"},
    "plugin/include": {"plugin/include"},
    "devices": DEVICES_BASE,
    "devices/forms": DEVICES_BASE | {"devices/forms"},
    "media/player": DEVICES_BASE | {"media/player"},
    "media": DEVICES_BASE | {"media", "media/player"},
    "alarms": DEVICES_BASE | {"media", "media/player", "alarms"},
    "online": DEVICES_BASE | {"online"},
    "device_dialogs": DEVICES_BASE | {"devices/forms", "media", "media/player", "alarms", "online",
                                      "device_dialogs"},
}
FOLDERS = sorted(list(ALLOWED) + ["app"], key=len, reverse=True)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    for f in FOLDERS:
        if path == f or path.startswith(f + "/"):
            return f
    return None


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    root = os.path.abspath(root)
    bad = []
    for top in FOLDERS:
        if top == "app" or "/" in top:
            continue
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                if not name.endswith((".cpp", ".h", ".c")):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, root)
                src = folder_of(rel)
                if src not in ALLOWED:
                    continue
                with open(full, errors="replace") as f:
                    text = f.read()
                for inc in INCLUDE.findall(text):
                    target = folder_of(inc)
                    if target is None:
                        continue
                    if target == "app" or target not in ALLOWED[src]:
                        bad.append(f"{rel}: includes {inc} ({src} may not use {target})")
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
