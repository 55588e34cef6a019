#!/usr/bin/env python3
"""Checks that the folders of src/ include one another only downwards, and that
src/CMakeLists.txt and tests/CMakeLists.txt list every source, and that the README's
layout section tells the same.

    check-layers.py [SOURCE_DIR [TESTS_DIR]]   (they default to the src/ and tests/ beside
                                                this script)

Every `#include "folder/File.h"` of a file in src/<area>/ must name a folder that the
table below lets that area use, every .cpp, .h and .qrc file of src/ must be in the list
of its folder's library, and every .cpp and .h file of tests/ in the list of its area. A
violation is printed as `file:line: ...` and makes the script exit with 1, so the test
run fails. The README beside src/ must name every folder of src/ in its "Layout" section,
say which folders form `velmora_core` and which `velmora_ui` as the table below has them,
and link CONTRIBUTING.md.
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


# The lists of tests/CMakeLists.txt: `set(support_sources` for the shared fixtures, and
# `set(<area>_tests` for each area that `set(test_areas ...)` names, one file a line.
TEST_LIST_BLOCK = re.compile(r"^set\((support_sources|[a-z0-9_]+_tests)\n(.*?)^\)", re.MULTILINE | re.DOTALL)
TEST_AREAS = re.compile(r"^set\(test_areas ([^)]*)\)", re.MULTILINE)


def test_list_violations(tests_dir):
    text = (tests_dir / "CMakeLists.txt").read_text(encoding="utf-8")
    areas_line = TEST_AREAS.search(text)
    areas = set(areas_line.group(1).split()) if areas_line else set()
    listed = {}
    violations = []
    for name, body in TEST_LIST_BLOCK.findall(text):
        block = "support" if name == "support_sources" else name[: -len("_tests")]
        if block != "support" and block not in areas:
            violations.append(f"tests/CMakeLists.txt: {name} is not built: {block} is not in test_areas")
        for entry in body.split():
            listed[entry] = block
    for area in sorted(areas):
        if area not in listed.values():
            violations.append(f"tests/CMakeLists.txt: test_areas names {area}, which has no {area}_tests list")
    for path in sorted(tests_dir.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        relative = path.relative_to(tests_dir).as_posix()
        folder = relative.split("/", 1)[0]
        block = "support_sources" if folder == "support" else f"{folder}_tests"
        if relative not in listed:
            violations.append(f"tests/{relative}: not in tests/CMakeLists.txt, so never built (add it to {block})")
        elif listed[relative] != folder:
            violations.append(f"tests/{relative}: listed for {listed[relative]}, but it lies in {folder}")
    for entry in sorted(listed):
        if not (tests_dir / entry).is_file():
            violations.append(f"tests/CMakeLists.txt lists {entry}, which does not exist")
    return violations


BACKTICKED = re.compile(r"`([a-z0-9_]+)`")


def readme_violations(source_dir):
    readme = source_dir.parent / "README.md"
    if not readme.is_file():
        return [f"{readme}: missing"]
    text = readme.read_text(encoding="utf-8")
    violations = []
    if "(CONTRIBUTING.md)" not in text:
        violations.append("README.md: does not link CONTRIBUTING.md")
    section = re.search(r"^## Layout\n(.*?)(?=^## |\Z)", text, re.MULTILINE | re.DOTALL)
    if not section:
        return violations + ["README.md: no \"## Layout\" section"]
    layout = section.group(1)
    named = set(BACKTICKED.findall(layout))
    folders = sorted(path.name for path in source_dir.iterdir() if path.is_dir())
    for folder in folders:
        if folder not in named:
            violations.append(f"README.md: the layout section does not name src/{folder}")
    core = re.search(r"((?:`[a-z0-9_]+`[,\s]*(?:and\s+)?)+)form the library `velmora_core`", layout)
    if not core or set(BACKTICKED.findall(core.group(1))) != CORE_DIRS:
        violations.append("README.md: the layout section does not list the folders of velmora_core: "
                          + ", ".join(sorted(CORE_DIRS)))
    ui = re.search(r"`velmora_ui` holds ([^;]*);", layout)
    if not ui or set(BACKTICKED.findall(ui.group(1))) != set(UI):
        violations.append("README.md: the layout section does not list the folders of velmora_ui: "
                          + ", ".join(sorted(UI)))
    return violations


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    source_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else root / "src").resolve()
    tests_dir = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else root / "tests").resolve()
    # A wrong directory would check nothing and pass.
    for directory in (source_dir, tests_dir):
        if not any(path.suffix in SOURCE_SUFFIXES for path in directory.rglob("*")):
            print(f"{directory}: no source files to check")
            return 1
    violations = include_violations(source_dir) + list_violations(source_dir) + test_list_violations(tests_dir)
    violations += readme_violations(source_dir)
    for violation in violations:
        print(violation)
    if violations:
        print(f"{len(violations)} violation(s)")
        return 1
    print("layers: every include goes downwards, every source and test is listed, the README agrees")
    return 0


if __name__ == "__main__":
    sys.exit(main())
