#!/usr/bin/env python3
"""Checks that the folders of src/ include one another only downwards, and that
src/CMakeLists.txt lists every source.

    check-layers.py [SOURCE_DIR]     (SOURCE_DIR defaults to the src/ beside this script)

Every `#include "folder/File.h"` of a file in src/<area>/ must name a folder that the
table below lets that area use, and every .cpp, .h and .qrc file must be in the list of
its folder's library. A violation is printed as `file:line: ...` and makes the script
exit with 1, so the test run fails.
"""

import pathlib
import re
import sys

# The library beneath every screen, lowest first: each folder may include the folders
# listed for it, and itself.
CORE = {
    "utils": set(),
    "config": {"utils"},
    "l10n": {"config", "utils"},
    "net": {"config", "utils"},
    "platform": {"config", "l10n", "net", "utils"},
    "services": {"config", "l10n", "net", "platform", "utils"},
    "providers": {"config", "l10n", "net", "platform", "services", "utils"},
    "models": {"config", "l10n", "net", "platform", "providers", "services", "utils"},
}
CORE_DIRS = set(CORE)

# The user interface on top of it. Screens hold no protocol code, so they stay off net/.
UI = {
    "theme": CORE_DIRS,
    "widgets": CORE_DIRS | {"theme"},
    "screens": (CORE_DIRS - {"net"}) | {"theme", "widgets"},
    "router": CORE_DIRS | {"theme", "widgets", "screens"},
    "main": CORE_DIRS | {"theme", "widgets", "screens", "router"},
}

ALLOWED = {**CORE, **UI}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = {".cpp", ".h"}


def include_violations(source_dir):
    violations = []
    for path in sorted(source_dir.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        relative = path.relative_to(source_dir)
        area = relative.parts[0] if len(relative.parts) > 1 else None
        if area not in ALLOWED:
            violations.append(f"{relative}: not in a folder of the layer table")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if "/" not in target:
                continue
            folder = target.split("/", 1)[0]
            if folder == area or folder in ALLOWED[area]:
                continue
            if folder not in ALLOWED:
                violations.append(f"{relative}:{number}: includes {target} from no folder of the layer table")
            else:
                violations.append(f"{relative}:{number}: {area} may not include {folder} ({target})")
    return violations


# The source lists of src/CMakeLists.txt: `set(<library>_sources` and `set(<library>_resources`
# blocks, one file a line.
LIST_BLOCK = re.compile(r"^set\((core|ui)_(sources|resources)\n(.*?)^\)", re.MULTILINE | re.DOTALL)
LISTED_SUFFIXES = SOURCE_SUFFIXES | {".qrc"}
# Built on its own, outside the two libraries.
ENTRY_POINT = "main/main.cpp"


def list_violations(source_dir):
    cmake = source_dir / "CMakeLists.txt"
    listed = {}
    for library, _, body in LIST_BLOCK.findall(cmake.read_text(encoding="utf-8")):
        for entry in body.split():
            listed[entry] = library
    violations = []
    for path in sorted(source_dir.rglob("*")):
        if path.suffix not in LISTED_SUFFIXES or not path.is_file():
            continue
        relative = path.relative_to(source_dir).as_posix()
        if relative == ENTRY_POINT:
            continue
        library = "core" if relative.split("/", 1)[0] in CORE else "ui"
        if relative not in listed:
            violations.append(f"{relative}: not in src/CMakeLists.txt (add it to {library}_sources or {library}_resources)")
        elif listed[relative] != library:
            violations.append(f"{relative}: listed for velmora_{listed[relative]}, but its folder belongs to velmora_{library}")
    for entry in sorted(listed):
        if not (source_dir / entry).is_file():
            violations.append(f"src/CMakeLists.txt lists {entry}, which does not exist")
    return violations


def main():
    default = pathlib.Path(__file__).resolve().parent.parent / "src"
    source_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else default).resolve()
    # A wrong directory would check nothing and pass.
    if not any(path.suffix in SOURCE_SUFFIXES for path in source_dir.rglob("*")):
        print(f"{source_dir}: no source files to check")
        return 1
    violations = include_violations(source_dir) + list_violations(source_dir)
    for violation in violations:
        print(violation)
    if violations:
        print(f"{len(violations)} violation(s)")
        return 1
    print("layers: every include goes downwards and every source is listed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
