#!/usr/bin/env python3
"""Checks that every folder includes and links only the folders below it (docs/ARCHITECTURE.md).

Usage: check_includes.py [--root DIR]. Prints one line per upward include or link and exits 1 when
there is any, 0 otherwise. tests/ may include anything; bench/ anything but tests/, except the shared
test support library (tests/support/).
"""
import argparse
import os
import re
import sys

# The rooms, lowest first. A room may use every room of a lower layer; inside a layer only the
# pairs of INNER (user, used) are allowed.
LAYERS = [
    ["base"],
    ["platform"],
    ["engine"],
    ["exporter", "audio", "color", "update"],
    ["ai", "music", "songs", "autoprueba"],
    ["app"],
    ["bench"],
]
INNER = {("music", "ai"), ("songs", "ai"), ("songs", "music")}

LAYER = {room: i for i, rooms in enumerate(LAYERS) for room in rooms}
SOURCES = (".h", ".cpp", ".cc", ".in")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
LINK = re.compile(r"\bbv_([a-z_]+)\b")


def allowed(user, used):
    if used == user:
        return True
    if used == "support":
        return user == "bench"
    if used == "tests":
        return False
    if used not in LAYER:
        return True
    return LAYER[used] < LAYER[user] or (user, used) in INNER


def folder_of(root, including_file, name):
    """The top folder the included file lives in, or None when it is not one of ours."""
    here = os.path.dirname(including_file)
    for base in (here, root, os.path.join(root, "tests")):
        path = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(path):
            rel = os.path.relpath(path, root).split(os.sep)
            if rel[0] == "..":
                return None
            return "support" if rel[:2] == ["tests", "support"] else rel[0]
    # Generated headers (base/version.h) live in the build tree under their folder's name.
    first = name.split("/")[0]
    return first if first in LAYER else None


def check(root):
    problems = []
    for room in LAYER:
        top = os.path.join(root, room)
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            for fn in sorted(filenames):
                path = os.path.join(dirpath, fn)
                rel = os.path.relpath(path, root)
                if fn == "CMakeLists.txt":
                    problems += check_links(room, path, rel)
                if not fn.endswith(SOURCES):
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    for n, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        used = folder_of(root, path, m.group(1))
                        if used and not allowed(room, used):
                            problems.append(f"{rel}:{n}: {room}/ may not include {used}/ ({m.group(1)}): "
                                            f"{used} is not below {room}")
    return problems


def check_links(room, path, rel):
    """The folder's library links only the libraries of the folders below it."""
    problems = []
    with open(path, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"bv_library\(\s*" + room + r"\b([^)]*)\)", text)
    if not m:
        return problems
    for used in LINK.findall(m.group(1)):
        if used in LAYER and not allowed(room, used):
            problems.append(f"{rel}: bv_{room} may not link bv_{used}: {used} is not below {room}")
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    args = ap.parse_args()
    problems = check(os.path.abspath(args.root))
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) or link(s) run upward; the order is in docs/ARCHITECTURE.md")
        return 1
    print("include order: every folder uses only the folders below it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
