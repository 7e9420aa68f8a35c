#!/usr/bin/python3
"""The layers of src/, as include lines show them: no source includes a header of a layer above
its own or beside it, and the libraries that stay inside one layer are included only there.

    common                  what every layer shares
    protocol    central     the wire protocol; the Bluetooth central's interface (siblings)
                central/X   one platform's central (bluez, corebluetooth): the interface below it
    realble                 the real backend: protocol and the central's interface, no platform
    main        doctor      the host and the doctor, on top (siblings); only the doctor reaches
                            into a platform's central, for its BlueZ probe

bench/ sits above everything and is not checked. Includes name their folder from src/
("central/uuid.h"), so the first folder of an include is the layer it reaches.

The folders of tests/ sit above src/ and own their files: a folder reaches into another only
through tests/support/ (what several folders share, C++ and Python) or through a library
target that the other folder's CMakeLists.txt defines (the headers beside its sources). Checked
are include lines (named from tests/, "corebluetooth/simulated_corebluetooth.h"), the paths each CMake file
names, and Python imports.

Usage: layer_test.py --source SRC_DIR --tests TESTS_DIR [unittest arguments]
"""

import argparse
import ast
import re
import sys
import tempfile
import unittest
from pathlib import Path

PLATFORM = "central/*"  # any folder below src/central: one platform's central
# What each layer may include besides its own folder.
MAY_INCLUDE = {
    "common": set(),
    "protocol": {"common"},
    "central": {"common"},
    PLATFORM: {"central", "common"},
    "realble": {"central", "protocol", "common"},
    "main": {"realble", "central", "protocol", "common"},
    "doctor": {"realble", PLATFORM, "central", "protocol", "common"},
}
# Libraries that one layer keeps to itself: sdbus-c++ stays behind the BlueZ central, and the
# bridge reads and writes its JSON with its own code (its error texts are part of the protocol).
LIBRARY_HOMES = {
    "sdbus-c++/": {"central/bluez"},
    "nlohmann/": {"doctor"},
}
SOURCE_SUFFIXES = {".h", ".hpp", ".inc", ".c", ".cc", ".cpp", ".m", ".mm"}
INCLUDE = re.compile(r'^\s*#\s*(?:include|import)\s*([<"])([^>"]+)[>"]')


def layer_of(relative):
    """The layer of a path below src/ ("central/bluez/x.h" is in "central/bluez"), or None."""
    parts = Path(relative).parts
    if len(parts) < 2:
        return None
    if parts[0] == "central" and len(parts) > 2:
        return f"central/{parts[1]}"
    return parts[0]


def rule_of(layer):
    """The row of MAY_INCLUDE that governs a layer."""
    return PLATFORM if layer.startswith("central/") else layer


def violations(src):
    """Every include line below src that breaks the layers, as "file:line: what" texts."""
    src = Path(src)
    found = []
    for path in sorted(p for p in src.rglob("*") if p.suffix in SOURCE_SUFFIXES and p.is_file()):
        relative = path.relative_to(src)
        own = layer_of(relative)
        if own is None or rule_of(own) not in MAY_INCLUDE:
            found.append(f"{relative}: its folder is in no layer (add it to MAY_INCLUDE)")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            quote, target = match.groups()
            where = f"{relative}:{number}: {line.strip()}"
            if quote == "<":
                for prefix, homes in LIBRARY_HOMES.items():
                    if target.startswith(prefix) and own not in homes:
                        found.append(f"{where}: {prefix.rstrip('/')} belongs to {', '.join(sorted(homes))} only")
                continue
            reached = layer_of(target)
            if reached is None or rule_of(reached) not in MAY_INCLUDE:
                found.append(f"{where}: names no layer folder from src/")
                continue
            if reached == own:
                continue
            allowed = MAY_INCLUDE[rule_of(own)]
            if reached not in allowed and not (rule_of(reached) == PLATFORM and PLATFORM in allowed):
                found.append(f"{where}: {own} may include only {', '.join(sorted(allowed)) or 'itself'}")
    return found


SHARED = "support"  # the test folder every other may reach
CMAKE_FILES = {"CMakeLists.txt"}
CMAKE_SUFFIXES = {".cmake"}
ADD_LIBRARY = re.compile(r"add_library\(\s*([A-Za-z0-9_-]+)([^)]*)\)", re.S)
# A path into a test folder, as CMake files write one: ../bluez/x.cpp, ${PROJECT_SOURCE_DIR}/tests/bluez/x.py
CMAKE_REACH = re.compile(r"(?:\.\./|\btests/)([A-Za-z0-9_]+)/")


def test_folders(tests):
    return sorted(p.name for p in Path(tests).iterdir() if p.is_dir() and not p.name.startswith(("_", ".")))


def library_headers(tests):
    """{"corebluetooth/simulated_corebluetooth.h": "simulated_corebluetooth", ...}: the headers
    beside the sources of each library target a test folder defines, by their include name."""
    tests = Path(tests)
    headers = {}
    for folder in test_folders(tests):
        cmake = tests / folder / "CMakeLists.txt"
        if not cmake.is_file():
            continue
        for target, body in ADD_LIBRARY.findall(cmake.read_text(encoding="utf-8")):
            for word in body.split():
                source = Path(word.replace("${CMAKE_CURRENT_SOURCE_DIR}/", ""))
                if source.suffix not in {".c", ".cc", ".cpp", ".mm"} or ".." in source.parts:
                    continue
                header = tests / folder / source.with_suffix(".h")
                if header.is_file():
                    headers[header.relative_to(tests).as_posix()] = target
    return headers


def python_modules(folder):
    """The modules a folder's Python can import by name: its *.py files."""
    return {p.stem for p in Path(folder).glob("*.py")}


def test_violations(tests):
    """Every place where a test folder reaches into another's files, as "file:line: what" texts."""
    tests = Path(tests)
    folders = test_folders(tests)
    shared_headers = library_headers(tests)
    modules = {folder: python_modules(tests / folder) for folder in folders}
    found = []
    for folder in folders:
        others = [f for f in folders if f not in (folder, SHARED)]
        for path in sorted(p for p in (tests / folder).rglob("*") if p.is_file()):
            relative = path.relative_to(tests).as_posix()
            if path.suffix in SOURCE_SUFFIXES:
                found += include_reaches(tests, relative, path, folder, others, shared_headers)
            elif path.name in CMAKE_FILES or path.suffix in CMAKE_SUFFIXES:
                found += cmake_reaches(relative, path, others)
            elif path.suffix == ".py":
                found += import_reaches(relative, path, folder, modules)
    return found


def include_reaches(tests, relative, path, folder, others, shared_headers):
    found = []
    for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
        match = INCLUDE.match(line)
        if not match or match.group(1) != '"':
            continue
        target = match.group(2)
        where = f"{relative}:{number}: {line.strip()}"
        if ".." in Path(target).parts:
            found.append(f"{where}: climbs out of its folder; name the file from tests/ or src/")
            continue
        reached = Path(target).parts[0]
        if reached in others and (tests / target).is_file() and target not in shared_headers:
            found.append(f"{where}: {folder} reaches into {reached}; share it through {SHARED}/ or a library target")
    return found


def cmake_reaches(relative, path, others):
    found = []
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        code = line.split("#", 1)[0]
        for reached in CMAKE_REACH.findall(code):
            if reached in others:
                found.append(f"{relative}:{number}: {line.strip()}: names a file of {reached}; "
                             f"link its library target or share it through {SHARED}/")
    return found


def import_reaches(relative, path, folder, modules):
    found = []
    try:
        tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
    except SyntaxError as e:
        return [f"{relative}:{e.lineno}: not Python: {e.msg}"]
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            names = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names = [node.module]
        else:
            continue
        for name in names:
            top = name.split(".")[0]
            if top in modules[folder] or top in modules.get(SHARED, set()):
                continue
            owners = [f for f, names_there in modules.items() if f != folder and top in names_there]
            if owners:
                found.append(f"{relative}:{node.lineno}: imports {top} of {owners[0]}; "
                             f"share it through {SHARED}/")
    return found


class SourceTree(unittest.TestCase):
    SRC = None

    def test_no_source_includes_a_layer_above_or_beside_its_own(self):
        self.assertTrue((Path(self.SRC) / "common").is_dir(), f"{self.SRC} is not the source tree")
        problems = violations(self.SRC)
        if problems:
            self.fail("includes that break the layers:\n" + "\n".join(problems))


class Checker(unittest.TestCase):
    """The checker itself: each planted include is caught, and what the layers allow passes."""

    CASES = [
        # (case, file below src/, include line, caught)
        ("central reaches up into the backend", "central/uuid.cpp", '#include "realble/real_ble.h"', True),
        ("central reaches its sibling protocol", "central/uuid.cpp", '#include "protocol/messages.h"', True),
        ("protocol reaches its sibling central", "protocol/messages.cpp", '#include "central/uuid.h"', True),
        ("common reaches above itself", "common/expected.h", '#include "protocol/op_error.h"', True),
        ("the backend reaches the host", "realble/scan.cpp", '#include "main/serve.h"', True),
        ("the backend reaches a platform's central", "realble/scan.cpp",
         '#include "central/bluez/bluez_central.h"', True),
        ("the central's interface reaches its BlueZ folder", "central/central.h",
         '#include "central/bluez/device1.h"', True),
        ("one platform reaches another", "central/corebluetooth/peripheral.mm",
         '#import "central/bluez/device1.h"', True),
        ("the host reaches the doctor", "main/main.cpp", '#include "doctor/report.h"', True),
        ("the doctor reaches the host", "doctor/doctor_main.cpp", '#include "main/serve.h"', True),
        ("a path that climbs out of its folder", "central/uuid.cpp", '#include "../realble/real_ble.h"', True),
        ("a header named without its folder", "central/uuid.cpp", '#include "uuid.h"', True),
        ("a test header in the sources", "main/main.cpp", '#include "support/bridge_runner.h"', True),
        ("sdbus-c++ outside the BlueZ central", "central/uuid.cpp", "#include <sdbus-c++/sdbus-c++.h>", True),
        ("nlohmann-json in the bridge", "protocol/messages.cpp", "#include <nlohmann/json.hpp>", True),
        ("a folder in no layer", "gui/window.cpp", '#include "common/expected.h"', True),
        ("the host reaches the backend", "main/serve.cpp", '#include "realble/real_ble.h"', False),
        ("the backend reaches protocol and central", "realble/scan.cpp", '#include "protocol/messages.h"', False),
        ("BlueZ reaches the central's interface", "central/bluez/device1.cpp", '#include "central/central.h"', False),
        ("the doctor reaches its BlueZ probe", "doctor/bluez_checks.h", '#include "central/bluez/bluez_probe.h"',
         False),
        ("a folder within its own layer", "protocol/messages.cpp", '#include "protocol/json/cursor.h"', False),
        ("sdbus-c++ in the BlueZ central", "central/bluez/device1.cpp", "#include <sdbus-c++/sdbus-c++.h>", False),
        ("nlohmann-json in the doctor", "doctor/report.cpp", "#include <nlohmann/json.hpp>", False),
        ("a standard header anywhere", "common/expected.h", "#include <variant>", False),
    ]

    def test_each_planted_include_is_caught_and_allowed_ones_pass(self):
        for label, file, line, caught in self.CASES:
            with self.subTest(label), tempfile.TemporaryDirectory() as tmp:
                source = Path(tmp) / file
                source.parent.mkdir(parents=True)
                source.write_text(f"#pragma once\n\n{line}\n", encoding="utf-8")
                found = violations(tmp)
                self.assertEqual(len(found), 1 if caught else 0, found)
                if caught:
                    self.assertTrue(found[0].startswith(file), found)


class TestTree(unittest.TestCase):
    TESTS = None

    def test_no_test_folder_reaches_into_another(self):
        self.assertTrue((Path(self.TESTS) / SHARED).is_dir(), f"{self.TESTS} is not the tests folder")
        problems = test_violations(self.TESTS)
        if problems:
            self.fail("test folders that reach into another's files:\n" + "\n".join(problems))


class TestTreeChecker(unittest.TestCase):
    """The test-folder check itself, on a planted tree: each reach is caught, and what the
    folders may share passes."""

    # A tree of three folders: bluez with a library target (simulated_bluez), central, support.
    TREE = {
        "support/CMakeLists.txt": "add_library(bridge_runner STATIC bridge_runner.cpp)\n",
        "support/bridge_runner.h": "#pragma once\n",
        "support/bridge_runner.cpp": '#include "support/bridge_runner.h"\n',
        "support/named_checks.py": "import time\n",
        "bluez/CMakeLists.txt": "add_library(simulated_bluez STATIC\n  simulated_bluez.cpp\n)\n",
        "bluez/simulated_bluez.h": "#pragma once\n",
        "bluez/simulated_bluez.cpp": '#include "bluez/simulated_bluez.h"\n',
        "bluez/harness.h": "#pragma once\n",
        "bluez/bridge_driver.py": "import os\n",
        "central/CMakeLists.txt": "add_executable(contract_tests contract_test.cpp)\n",
        "central/contract_test.cpp": "#pragma once\n",
        "central/own.py": "import os\n",
    }
    CASES = [
        # (case, file below tests/, its text, caught)
        ("a header of another folder", "central/contract_test.cpp", '#include "bluez/harness.h"', True),
        ("a path that climbs out of its folder", "central/contract_test.cpp", '#include "../bluez/harness.h"', True),
        ("CMake compiling another folder's source", "central/CMakeLists.txt",
         "target_sources(contract_tests PRIVATE ../bluez/simulated_bluez.cpp)", True),
        ("CMake naming another folder's script", "central/CMakeLists.txt",
         'add_test(NAME t COMMAND ${PROJECT_SOURCE_DIR}/tests/bluez/bridge_driver.py)', True),
        ("Python importing another folder's module", "central/scenario.py", "from bridge_driver import Bridge", True),
        ("Python importing it inside a function", "central/scenario.py",
         "def f():\n    import bridge_driver\n", True),
        ("the shared folder reaching into a folder", "support/bridge_runner.cpp", '#include "bluez/harness.h"',
         True),
        ("a header of a library target", "central/contract_test.cpp", '#include "bluez/simulated_bluez.h"', False),
        ("a shared header", "central/contract_test.cpp", '#include "support/bridge_runner.h"', False),
        ("a header of the sources", "central/contract_test.cpp", '#include "central/central.h"', False),
        ("a shared Python module", "central/scenario.py", "from named_checks import expect", False),
        ("a module of its own folder", "central/scenario.py", "import own", False),
        ("the standard library", "central/scenario.py", "import subprocess", False),
        ("CMake linking another folder's library", "central/CMakeLists.txt",
         "target_link_libraries(contract_tests PRIVATE simulated_bluez)", False),
        ("a comment naming another folder", "central/CMakeLists.txt", "# as tests/bluez/ does", False),
    ]

    def test_each_planted_reach_is_caught_and_shared_files_pass(self):
        for label, file, text, caught in self.CASES:
            with self.subTest(label), tempfile.TemporaryDirectory() as tmp:
                for name, content in self.TREE.items():
                    (Path(tmp) / name).parent.mkdir(parents=True, exist_ok=True)
                    (Path(tmp) / name).write_text(content, encoding="utf-8")
                planted = Path(tmp) / file
                planted.write_text(planted.read_text(encoding="utf-8") + text + "\n" if planted.exists()
                                   else text + "\n", encoding="utf-8")
                found = test_violations(tmp)
                self.assertEqual(len(found), 1 if caught else 0, found)
                if caught:
                    self.assertTrue(found[0].startswith(file), found)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True, help="the src/ folder")
    parser.add_argument("--tests", required=True, help="the tests/ folder")
    args, rest = parser.parse_known_args()
    SourceTree.SRC = args.source
    TestTree.TESTS = args.tests
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
