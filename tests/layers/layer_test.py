#!/usr/bin/python3
"""The layers of src/, as include lines show them: no source includes a header of a layer above
its own or beside it, and the libraries that stay inside one layer are included only there.

    common                  what every layer shares
    protocol    central     the wire protocol; the Bluetooth central's interface (siblings)
                central/X   one platform's central (bluez, corebluetooth): the interface below it
    realble                 the real backend: protocol and the central's interface, no platform
    main        doctor      the host and the doctor, on top (siblings); only the doctor reaches
                            into a platform's central, for its BlueZ probe

tests/ and bench/ sit above everything and are not checked. Includes name their folder from
src/ ("central/uuid.h"), so the first folder of an include is the layer it reaches.

Usage: layer_test.py --source SRC_DIR [unittest arguments]
"""

import argparse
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True, help="the src/ folder")
    args, rest = parser.parse_known_args()
    SourceTree.SRC = args.source
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
