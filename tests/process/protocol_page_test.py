#!/usr/bin/python3
"""docs/protocol.md against the built executable: what the page tells an extension developer is
what the bridge does, byte for byte.

- Every table of the page headed "the extension sends | the bridge answers" is sent, row by row,
  to one simulated phone, and each answer must be the row's.
- Every transcript (→ and ← lines) of the page's section on the simulated phone is replayed in a
  bridge of its own, and the frames, pushes among them, must be the ones shown.
- The table of failures on request is tried for every operation and code: the bridge must give
  the page's text where the page lists the pair, and set the setting aside where it does not.
- The statements that one request and its answer cannot show (frames over the limit, the lines on
  standard error, the arguments of a browser launch, the environment, exit statuses) are cases
  of STATEMENTS below.
- What the page says in prose of whole families of requests is tried over each family: the
  number reading it describes against random numbers, the characters a shown string escapes
  against every code point; and what it shows of the self-test, the host manifest and its folders
  and the lines on standard error against the executable, the build's manifest and
  scripts/manifest-folders.json.
- The examples of a real phone are replayed against a simulated bluetoothd (tests/support)
  holding the phone the page describes, and so are its statements about a connect while a phone
  is connected and about a lost link. Its time limits are waited out in cases of their own
  (TimeLimits, half a minute, run as a test of its own).

Every frame the bridge writes is also held to docs/protocol.schema.json.

Usage: protocol_page_test.py --bridge EXE --allowed-id ID --manifest FILE [unittest arguments]
"""

import base64
import json
import os
import queue
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unicodedata
import unittest
from dataclasses import dataclass, field
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tests" / "support"))
sys.path.insert(0, str(SOURCE / "tools"))
import frame_schema  # noqa: E402
from child_lifetime import die_with_parent  # noqa: E402
from gen_debug_escape_table import OTHER_GRAPHEME_EXTEND  # noqa: E402
from script_options import run_with_options  # noqa: E402
from simulated_bluez import SimulatedBluez  # noqa: E402

PAGE = SOURCE / "docs" / "protocol.md"
FOLDERS = SOURCE / "scripts" / "manifest-folders.json"
MAX_FRAME_LEN = 1024 * 1024
BANNER = "[quorvin-ble-bridge] serving the mock backend (--mock / QUORVIN_BLE_MOCK=1).\n"
NO_ADAPTER = ("[quorvin-ble-bridge] no Bluetooth adapter found (Bluetooth missing or switched off); "
              "serving without Bluetooth.\n")
# Points the real mode at a system bus that does not exist: it serves without an adapter.
NO_SYSTEM_BUS = {"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/quorvin-test-bus"}
OPERATIONS = ("scan", "connect", "subscribe", "read", "write")
# The codes a Bluetooth call or the real backend's own checks can give, which the setting takes.
BLUETOOTH_CODES = ("no-device", "not-connected", "char-not-found", "no-quorvin-service", "ble-permission",
                   "ble-powered-off", "not-supported", "timed-out", "internal")
C1 = "ae55be01-c0de-e5c1-b1e1-0000000000c1"
C2 = "ae55be01-c0de-e5c1-b1e1-0000000000c2"


class Config:
    bridge = ""
    allowed_id = ""
    manifest = ""


def status(request_id):
    return json.dumps({"id": request_id, "type": "status"}, separators=(",", ":"))


def status_answer(request_id, powered=True):
    return json.dumps({"id": request_id, "ok": True, "bridgeVersion": "0.4.0", "os": "macos", "powered": powered},
                      separators=(",", ":"), ensure_ascii=False)


def encoded(value):
    return base64.b64encode(value).decode("ascii")


@dataclass
class Run:
    frames: list
    error: str
    status: int


def run_bridge(bodies, arguments=("--mock",), env=None, tail=b""):
    """Runs the bridge on the framed bodies (bytes or text) and then `tail`; returns what it wrote."""
    environment = {k: v for k, v in os.environ.items() if not k.startswith("QUORVIN_BLE_MOCK")}
    environment.update(env or {})
    stream = b"".join(struct.pack("=I", len(b)) + b for b in (
        body.encode("utf-8") if isinstance(body, str) else body for body in bodies)) + tail
    done = subprocess.run([Config.bridge, *arguments], input=stream, capture_output=True, env=environment,
                          timeout=60, check=False)
    frames = [frame.decode("utf-8") for frame in frame_schema.split_frames(done.stdout)]
    for frame in frames:
        frame_schema.check(frame)
    return Run(frames, done.stderr.decode("utf-8", "replace"), done.returncode)


# The page, read as an extension developer reads it.

LARGEST_SIGNIFICAND = 2**64 - 1
LARGEST_EXPONENT = 2147483647
NEAREST_POWERS_OF_TEN = [float(10**k) for k in range(309)]


class OutOfRange(Exception):
    pass


def page_number_text(number):
    """What a bad-json type error shows for a JSON number, by the steps of "The bad-json texts":
    "integer `N`" or "floating point `N`"; OutOfRange for "number out of range"."""
    minus, before, after, exponent_sign, exponent_digits = re.fullmatch(
        r"(-?)(0|[1-9][0-9]*)(?:\.([0-9]+))?(?:[eE]([+-]?)([0-9]+))?", number).groups()
    if after is None and exponent_digits is None and number != "-0":
        whole = int(number)
        if -2**63 <= whole <= LARGEST_SIGNIFICAND:
            return f"integer `{whole}`"
    # Step 1: the digits that fit into S, the others moving E.
    significand, exponent, left_out = 0, 0, False
    for digit in map(int, before):
        if left_out or significand * 10 + digit > LARGEST_SIGNIFICAND:
            left_out = True
            exponent += 1
        else:
            significand = significand * 10 + digit
    for digit in map(int, after or ""):
        if significand * 10 + digit > LARGEST_SIGNIFICAND:
            break
        significand = significand * 10 + digit
        exponent -= 1
    value = None
    # Step 2: the written exponent.
    if exponent_digits is not None:
        written = int(exponent_digits)
        if written > LARGEST_EXPONENT:
            if significand != 0 and exponent_sign != "-":
                raise OutOfRange()
            value = 0.0
        else:
            exponent += -written if exponent_sign == "-" else written
    # Step 3: the float, one rounding per operation.
    if value is None:
        value = float(significand)
        while exponent < -308 and value != 0:
            value /= NEAREST_POWERS_OF_TEN[308]
            exponent += 308
        if 0 <= exponent <= 308:
            value *= NEAREST_POWERS_OF_TEN[exponent]
            if value == float("inf"):
                raise OutOfRange()
        elif -308 <= exponent < 0:
            value /= NEAREST_POWERS_OF_TEN[-exponent]
        elif exponent > 308 and significand != 0:
            raise OutOfRange()
    if minus:
        value = -value
    return f"floating point `{shortest_decimal(value)}`"


def shortest_decimal(value):
    """The shortest decimal that reads back as the float (Python's repr finds it), in full."""
    if value == 0:
        return "-0" if str(value).startswith("-") else "0"
    from decimal import Decimal
    text = format(Decimal(repr(value)), "f")
    return text.rstrip("0").rstrip(".") if "." in text else text


def random_numbers(count, seed):
    """JSON numbers of every shape the reading tells apart: short and long digit runs before and
    after the point, exponents near the float's limits and beyond 32 bits, both signs."""
    rng = random.Random(seed)

    def digits(length, leading=True):
        text = "".join(rng.choice("0123456789") for _ in range(length))
        return rng.choice("123456789") + text[1:] if leading else text

    numbers = []
    for _ in range(count):
        before = "0" if rng.random() < 0.2 else digits(rng.randint(1, rng.choice([2, 17, 20, 21, 40])))
        after = "" if rng.random() < 0.4 else "." + digits(rng.randint(1, rng.choice([3, 17, 25, 40])), False)
        exponent = ""
        if rng.random() < 0.7:
            size = rng.choice([rng.randint(0, 30), rng.randint(280, 345), rng.randint(0, 700),
                               rng.randint(LARGEST_EXPONENT - 3, LARGEST_EXPONENT + 3)])
            exponent = rng.choice("eE") + rng.choice(["", "+", "-"]) + str(size)
        numbers.append(rng.choice(["", "-"]) + before + after + exponent)
    return numbers


UNICODE_VERSION = "14.0.0"
NOT_PRINTABLE = {"Cc", "Cf", "Co", "Cn", "Zs", "Zl", "Zp"}
EXTENDING = {"Mn", "Me"}
SHOWN_AS = {0x00: "\\0", 0x09: "\\t", 0x0A: "\\n", 0x0D: "\\r", 0x22: '\\"', 0x5C: "\\\\"}


def page_shown_character(code_point):
    """How a string in a bad-json type error shows one character, by "The bad-json texts"."""
    if code_point in SHOWN_AS:
        return SHOWN_AS[code_point]
    if code_point < 0x80:
        escaped = code_point < 0x20 or code_point == 0x7F
    else:
        category = unicodedata.category(chr(code_point))
        escaped = (category in NOT_PRINTABLE or category in EXTENDING
                   or any(first <= code_point <= last for first, last in OTHER_GRAPHEME_EXTEND))
    return f"\\u{{{code_point:x}}}" if escaped else chr(code_point)


def sections(text):
    """(heading, lines) of each section at any level, in order."""
    found, heading, lines = [], "", []
    for line in text.splitlines():
        if line.startswith("#"):
            found.append((heading, lines))
            heading, lines = line.lstrip("#").strip(), []
        else:
            lines.append(line)
    found.append((heading, lines))
    return found


def code_span(cell):
    """The text of a table cell that is one code span (`x` or ``x``), else None."""
    match = re.fullmatch(r"(`+) ?(.*?) ?\1", cell.strip())
    return match.group(2) if match else None


def tables(text, header):
    """The rows (lists of cells) of every table whose header row names these columns."""
    found, rows = [], None
    for line in text.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")] if line.startswith("|") else None
        if cells == list(header):
            rows = []
            found.append(rows)
        elif cells is None:
            rows = None
        elif rows is not None and not set(line) <= set("|-: "):
            rows.append(cells)
    return found


def section(text, heading):
    """The lines below the heading, up to the next heading of its level or above."""
    found, level = None, 0
    for line in text.splitlines():
        match = re.match(r"(#+) (.*)", line)
        if match and found is not None and len(match.group(1)) <= level:
            break
        if match and found is None and match.group(2).strip() == heading:
            found, level = [], len(match.group(1))
        elif found is not None:
            found.append(line)
    assert found is not None, f"the page lost its section {heading!r}"
    return found


def code_blocks(lines, language):
    """The lines of each ```language block among the lines."""
    found, block = [], None
    for line in lines:
        if block is None and line == "```" + language:
            block = []
        elif block is not None and line.startswith("```"):
            found.append(block)
            block = None
        elif block is not None:
            block.append(line)
    return found


def transcripts(lines):
    """The (requests, frames) of each ```text block among the lines."""
    found, block = [], None
    for line in lines:
        if line.startswith("```text"):
            block = ([], [])
        elif line.startswith("```") and block is not None:
            found.append(block)
            block = None
        elif block is not None and line.startswith("→ "):
            block[0].append(line[2:])
        elif block is not None and line.startswith("← "):
            block[1].append(line[2:])
    return found


class PageExamples(unittest.TestCase):
    page = PAGE.read_text(encoding="utf-8")

    def test_each_request_of_the_example_tables_gets_the_answer_shown(self):
        found = tables(self.page, ("the extension sends", "the bridge answers"))
        self.assertGreaterEqual(len(found), 3, "the page lost its tables of examples")
        for rows in found:
            requests = [code_span(sent) for sent, _ in rows]
            answers = [code_span(answered) for _, answered in rows]
            self.assertNotIn(None, requests + answers, f"a cell that is not one code span in {rows}")
            with self.subTest(first=requests[0]):
                run = run_bridge(requests)
                self.assertEqual(run.status, 0)
                for sent, shown, written in zip(requests, answers, run.frames + [None] * len(answers)):
                    self.assertEqual(written, shown, f"the answer to {sent}")
                self.assertEqual(len(run.frames), len(answers))

    def test_each_transcript_of_the_simulated_phone_is_what_it_writes(self):
        replayed = 0
        for heading, lines in sections(self.page):
            if heading != "The simulated phone":
                continue
            for requests, frames in transcripts(lines):
                with self.subTest(first=requests[0]):
                    run = run_bridge(requests)
                    self.assertEqual(run.frames, frames)
                    self.assertEqual(run.error, BANNER)
                replayed += 1
        self.assertGreaterEqual(replayed, 2, "the page lost its transcripts of the simulated phone")

    def test_the_simulated_phone_fails_on_request_exactly_as_its_table_says(self):
        (rows,) = tables(self.page, ("code", "operations", "text"))
        listed = {}
        for code, operations, text in rows:
            text = text.replace(" with the lower-case uuid", "")
            for operation in re.findall(r"`([a-z]+)`", operations):
                listed[(operation, code_span(code))] = code_span(text).replace("…", C2)
        for operation in OPERATIONS:
            for code in BLUETOOTH_CODES:
                with self.subTest(operation=operation, code=code):
                    setting = f"{operation}={code}"
                    run = self.fail_on_request(operation, setting)
                    if (operation, code) in listed:
                        self.assertEqual(run.error, BANNER)
                        self.assertEqual(json.loads(run.frames[-1]),
                                         {"id": "x", "ok": False, "error": listed[(operation, code)], "code": code})
                    else:
                        self.assertEqual(run.error, BANNER + "[quorvin-ble-bridge] QUORVIN_BLE_MOCK_FAIL ignored: "
                                         f"the real mode never answers {operation} with {code}\n")
                        self.assertIs(json.loads(run.frames[-1])["ok"], True)

    def test_the_number_reading_the_page_describes_gives_the_bridges_texts(self):
        numbers = random_numbers(5_000, seed=35) + [
            "9e27", "9.0e27", "123456789012345678901", "184467440737095516192e-17", "184467440737095516192.0e-17",
            "1.7976931348623158e308", "1.7976931348623157e308", "4.9e-324", "2.4703282292062328e-324",
            "2.4703282292062327e-324", "0e99999999999", "1e-99999999999", "-1e99999999999", "-0", "-0.0", "0",
            "-9223372036854775808", "-9223372036854775809", "18446744073709551615", "18446744073709551616"]
        run = run_bridge([f'{{"id":{number},"type":"status"}}' for number in numbers])
        self.assertEqual(len(run.frames), len(numbers))
        for number, frame in zip(numbers, run.frames):
            try:
                expected = f"invalid type: {page_number_text(number)}, expected a string"
            except OutOfRange:
                expected = "number out of range"
            error = json.loads(frame)["error"]
            self.assertEqual(error[len("invalid request JSON: "):error.rindex(" at line ")], expected, number)
        # What the page says a correctly rounding reader would make of its examples.
        self.assertEqual(shortest_decimal(float("123456789012345678901")), "123456789012345680000")
        self.assertEqual(float("1.7976931348623158e308"), sys.float_info.max)

    def test_a_shown_string_escapes_exactly_the_characters_the_page_names(self):
        if unicodedata.unidata_version != UNICODE_VERSION:
            self.skipTest(f"this Python's Unicode is {unicodedata.unidata_version}, the page's {UNICODE_VERSION}")
        code_points = [cp for cp in range(0x110000) if not 0xD800 <= cp <= 0xDFFF]
        chunks = [code_points[i:i + 60_000] for i in range(0, len(code_points), 60_000)]
        bodies = ['{"id":"a","type":"status","withResponse":'
                  + json.dumps("".join(map(chr, chunk)), ensure_ascii=False) + "}" for chunk in chunks]
        run = run_bridge(bodies)
        self.assertEqual(len(run.frames), len(chunks))
        for chunk, body, frame in zip(chunks, bodies, run.frames):
            shown = "".join(map(page_shown_character, chunk))
            column = len(body.encode("utf-8")) - 1
            self.assertEqual(json.loads(frame)["error"], f'invalid request JSON: invalid type: string "{shown}", '
                             f"expected a boolean at line 1 column {column}", f"U+{chunk[0]:04X} on")

    def test_the_self_test_prints_what_the_page_shows(self):
        output, verdict = code_blocks(section(self.page, "The self-test"), "text")
        shown = ("\n".join(output) + "\n", "\n".join(verdict) + "\n")
        plain = {k: v for k, v in os.environ.items() if not k.startswith("QUORVIN_BLE_MOCK")}
        for arguments, env in ((("--self-test",), {}), (("--self-test", "--mock"), {}),
                               (("--self-test",), {"QUORVIN_BLE_MOCK": "1"}),
                               (("--self-test",), {"QUORVIN_BLE_MOCK_FAIL": "read=internal"}),
                               (("--self-test",), {"QUORVIN_BLE_MOCK_FAIL": "read=timeout"})):
            with self.subTest(arguments=arguments, env=env):
                done = subprocess.run([Config.bridge, *arguments], capture_output=True, timeout=60, check=False,
                                      env={**plain, **env}, stdin=subprocess.DEVNULL)
                self.assertEqual((done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")),
                                 (0, *shown))

    def test_the_host_manifest_is_the_one_the_build_writes(self):
        lines = section(self.page, "The host manifest")
        (shown,) = code_blocks(lines, "json")
        shown = json.loads("\n".join(shown))
        built = json.loads(Path(Config.manifest).read_text(encoding="utf-8"))
        self.assertIn(f"`{Path(Config.manifest).name}`", "\n".join(lines))
        self.assertEqual(shown["name"], Path(Config.manifest).stem)
        self.assertEqual(shown["path"], "/usr/bin/quorvin-ble-bridge")
        self.assertEqual(shown, {**built, "path": shown["path"]})
        self.assertEqual(list(shown), list(built))

    def test_the_folders_of_the_page_are_those_of_the_list(self):
        lines = section(self.page, "The host manifest")
        platforms = {"linux": "Linux", "macos": "macOS"}
        bases = {"home": "~/", "root": "/", "bundle": "<bundle>/", "config": "~/.config/"}
        rows = json.loads(FOLDERS.read_text(encoding="utf-8"))["folders"]
        listed = sorted((row["name"], platforms[row["platform"]], bases[row["base"]] + row["folder"] + "/")
                        for row in rows if "browser" in row)
        found = [(browser, platform, code_span(folder))
                 for table in tables("\n".join(lines), ("browser", "platform", "folder"))
                 for browser, platform, folder in table]
        self.assertEqual(sorted(found), listed)
        # The folders where people put manifests that Firefox never reads, which the page names.
        for row in rows:
            if "unread" in row and "Firefox" in row["name"]:
                self.assertIn(f"`{bases[row['base']] + row['folder']}/`", "\n".join(lines), row)

    @staticmethod
    def fail_on_request(operation, setting):
        """Runs the operation, connected first where it needs it, with the setting."""
        request = {"id": "x", "type": operation, "deviceId": "d", "uuid": C2.upper(), "valueB64": ""}
        before = [] if operation in ("scan", "connect") else ['{"id":"c","type":"connect","deviceId":"d"}']
        return run_bridge(before + [json.dumps(request)], env={"QUORVIN_BLE_MOCK_FAIL": setting})


# What one request and its answer cannot show.

@dataclass
class Statement:
    bodies: list = field(default_factory=list)
    arguments: tuple = ("--mock",)
    env: dict = field(default_factory=dict)
    tail: bytes = b""
    frames: list = field(default_factory=list)
    error: str = BANNER
    status: int = 0


def output_stopped(size):
    return BANNER + f"[quorvin-ble-bridge] output stopped: native-messaging response too large: {size} bytes\n"


def error_answer(error, code, request_id=""):
    return json.dumps({"id": request_id, "ok": False, "error": error, "code": code}, separators=(",", ":"),
                      ensure_ascii=False)


def oversized_echoes():
    """Requests under the limit whose answers repeat them past it, each with that answer's size."""
    near_limit_type = "t" * (MAX_FRAME_LEN - 30)
    near_limit_uuid = "u" * (MAX_FRAME_LEN - 70)
    quotes = 300_000  # sent as \" (2 bytes), answered as \\\" (4)
    dels = 150_000  # sent raw (1 byte), answered as \\u{7f} (7)
    return {
        "an unknown type": (json.dumps({"id": "x", "type": near_limit_type}),
                            error_answer(f"unknown op '{near_limit_type}'", "unknown-op", "x")),
        "a uuid off the allowlist": (
            json.dumps({"id": "x", "type": "read", "deviceId": "d", "uuid": near_limit_uuid}),
            error_answer(f"char {near_limit_uuid} is not in the Quorvin allowlist", "uuid-not-allowed", "x")),
        "quotation marks in a type error": (
            '{"id":"x","type":"status","withResponse":"' + '\\"' * quotes + '"}',
            error_answer('invalid request JSON: invalid type: string "' + '\\"' * quotes
                         + f'", expected a boolean at line 1 column {quotes * 2 + 43}', "bad-json")),
        "DEL in a type error": (
            '"' + "\x7f" * dels + '"',
            error_answer('invalid request JSON: invalid type: string "' + "\\u{7f}" * dels
                         + f'", expected struct Request at line 1 column {dels + 2}', "bad-json")),
    }


def statements():
    cases = {}
    for label, (request, answer) in oversized_echoes().items():
        size = len(answer.encode("utf-8"))
        assert len(request.encode("utf-8")) <= MAX_FRAME_LEN < size, label
        cases[f"an answer over 1 MiB, from {label}, stops the output for good, with a line"] = \
            Statement(bodies=[status("before"), request, status("after"), status("never read")],
                      frames=[status_answer("before")], error=output_stopped(size))

    for size, over in ((786_329, False), (786_330, True)):
        connect = json.dumps({"id": "1", "type": "connect", "deviceId": "mock-phone-0001"})
        subscribe = json.dumps({"id": "2", "type": "subscribe", "deviceId": "mock-phone-0001", "uuid": C2})
        big_write = json.dumps({"id": "3", "type": "write", "deviceId": "mock-phone-0001", "uuid": C1,
                                "valueB64": encoded(b"w" * size)}, separators=(",", ":"))
        echo = json.dumps({"id": "", "ok": True, "type": "notify", "deviceId": "mock-phone-0001",
                           "valueB64": encoded(b"MOCK-RESP:" + b"w" * size), "uuid": C2}, separators=(",", ":"))
        assert len(big_write) <= MAX_FRAME_LEN and (len(echo) > MAX_FRAME_LEN) == over
        cases[f"the echo of a write of {size} bytes is {'over' if over else 'within'} the limit"] = Statement(
            bodies=[connect, subscribe, big_write], frames=[None, '{"id":"2","ok":true}'] + ([] if over else [
                echo, '{"id":"3","ok":true}']), error=output_stopped(len(echo)) if over else BANNER)

    cases["a request frame over 1 MiB ends serving, unanswered, with a line"] = Statement(
        bodies=[status("before")], tail=struct.pack("=I", MAX_FRAME_LEN + 1) + b"{",
        frames=[status_answer("before")],
        error=BANNER + "[quorvin-ble-bridge] read error: native-messaging frame too large: "
                       f"{MAX_FRAME_LEN + 1} bytes\n")
    cases["input that ends inside a frame's body ends serving with a line"] = Statement(
        bodies=[status("before")], tail=struct.pack("=I", 100) + b"x" * 40, frames=[status_answer("before")],
        error=BANNER + "[quorvin-ble-bridge] read error: failed to fill whole buffer\n")
    cases["input that ends inside a frame's length is a clean end"] = Statement(
        bodies=[status("before")], tail=b"\x0a\x00", frames=[status_answer("before")])

    written = b"v" * 786_000
    long_id = "p" * 1000
    push = json.dumps({"id": "", "ok": True, "type": "notify", "deviceId": long_id,
                       "valueB64": encoded(b"MOCK-RESP:" + written), "uuid": C2}, separators=(",", ":"))
    write = json.dumps({"id": "3", "type": "write", "deviceId": "p", "uuid": C1, "valueB64": encoded(written)},
                       separators=(",", ":"))
    assert len(write) <= MAX_FRAME_LEN < len(push)
    cases["a push over 1 MiB stops the output: the push and the write's own answer are lost"] = Statement(
        bodies=[json.dumps({"id": "1", "type": "connect", "deviceId": long_id}),
                json.dumps({"id": "2", "type": "subscribe", "deviceId": "p", "uuid": C2}), write, status("4")],
        frames=[None, '{"id":"2","ok":true}'], error=output_stopped(len(push)))

    cases["a skipped member need not be UTF-8, a member the bridge knows must"] = Statement(
        bodies=[b'{"id":"a","type":"status","x":"\xff"}', b'{"id":"\xff","type":"status"}'],
        frames=[status_answer("a"), error_answer(
            "invalid request JSON: invalid unicode code point at line 1 column 9", "bad-json")])
    cases["invalid UTF-8 is found at its string's closing quotation mark, after the string's other faults"] = Statement(
        bodies=[b'{"id":"ab\xff","type":"status"}', b'{"id":"\xff\\q","type":"status"}',
                b'{"id":"\xff\x01","type":"status"}', b'{"\xff":1,"id":"a","type":"status"}'],
        frames=[error_answer("invalid request JSON: invalid unicode code point at line 1 column 11", "bad-json"),
                error_answer("invalid request JSON: invalid escape at line 1 column 10", "bad-json"),
                error_answer("invalid request JSON: control character (\\u0000-\\u001F) found while parsing a "
                             "string at line 1 column 9", "bad-json"),
                error_answer("invalid request JSON: invalid unicode code point at line 1 column 4", "bad-json")])
    cases["a byte-order mark is not white space"] = Statement(
        bodies=[b'\xef\xbb\xbf{"id":"a","type":"status"}'],
        frames=[error_answer("invalid request JSON: expected value at line 1 column 1", "bad-json")])
    cases["a raw line feed in a string is found at column 0 of the next line"] = Statement(
        bodies=['{"id":"a\nb","type":"status"}'],
        frames=[error_answer("invalid request JSON: control character (\\u0000-\\u001F) found while parsing a "
                             "string at line 2 column 0", "bad-json")])

    allowed = Config.allowed_id
    refused = "other@example.org"
    cases["a manifest path without an extension id is refused"] = Statement(
        bodies=[status("x")], arguments=("/home/u/.mozilla/native-messaging-hosts/app.quorvin.ble_bridge.json",),
        frames=[error_answer("browser launch without an extension id", "caller-not-allowed")], error="", status=1)
    cases["an option in the extension id's place is checked as an id"] = Statement(
        bodies=[status("x")], arguments=("/m.json", "--mock"),
        frames=[error_answer("extension --mock is not allowed", "caller-not-allowed")], error="", status=1)
    for first in ("/m.JSON", "/m.json ", "--mock"):
        cases[f"a first argument {first!r} is no browser launch: nothing is checked"] = Statement(
            bodies=[status("x")], arguments=(first, refused, "--mock"), frames=[status_answer("x")])
    cases["Firefox's environment chooses the simulated phone of a browser launch"] = Statement(
        bodies=[status("x")], arguments=("/m.json", allowed), env={"QUORVIN_BLE_MOCK": "1"},
        frames=[status_answer("x")])
    cases["--mock after the browser's arguments serves the simulated phone"] = Statement(
        bodies=[status("x")], arguments=("/m.json", allowed, "--mock"), frames=[status_answer("x")])
    cases["a refused browser launch gets the refusal whatever options follow"] = Statement(
        bodies=[status("x")], arguments=("/m.json", refused, "--mock", "--self-test"),
        frames=[error_answer(f"extension {refused} is not allowed", "caller-not-allowed")], error="", status=1)

    cases["scan=ble-powered-off makes status say powered false too"] = Statement(
        bodies=[status("1"), '{"id":"2","type":"scan"}'], env={"QUORVIN_BLE_MOCK_FAIL": "scan=ble-powered-off"},
        frames=[status_answer("1", powered=False), error_answer("no Bluetooth adapter", "ble-powered-off", "2")])
    cases["the failures come after the simulated phone's own not-connected"] = Statement(
        bodies=[json.dumps({"id": "1", "type": "read", "deviceId": "d", "uuid": C2})],
        env={"QUORVIN_BLE_MOCK_FAIL": "read=timed-out"},
        frames=[error_answer("connect to a device first", "not-connected", "1")])
    cases["a setting that breaks a rule is set aside whole, with a line"] = Statement(
        bodies=['{"id":"1","type":"scan"}'], env={"QUORVIN_BLE_MOCK_FAIL": "scan=timed-out,read=timeout"},
        frames=[None], error=BANNER + "[quorvin-ble-bridge] QUORVIN_BLE_MOCK_FAIL ignored: unknown code 'timeout'\n")
    for setting, complaint in (
            ("scan=timed-out, read=internal",
             "unknown operation ' read' (scan, connect, subscribe, read and write can fail)"),
            ("scan=timed-out,", "'' is not operation=code")):
        cases[f"nothing of the failure setting {setting!r} is trimmed"] = Statement(
            bodies=['{"id":"1","type":"scan"}'], env={"QUORVIN_BLE_MOCK_FAIL": setting},
            frames=[None], error=BANNER + f"[quorvin-ble-bridge] QUORVIN_BLE_MOCK_FAIL ignored: {complaint}\n")
    cases["the real mode never reads the failure setting"] = Statement(
        bodies=[status("1"), '{"id":"2","type":"scan"}', '{"id":"3","type":"connect","deviceId":"d"}'],
        arguments=(), env={**NO_SYSTEM_BUS, "QUORVIN_BLE_MOCK_FAIL": "connect=timed-out,bogus"},
        frames=[status_answer("1", powered=False), error_answer("no Bluetooth adapter", "ble-powered-off", "2"),
                error_answer("unknown device; scan first", "no-device", "3")],
        error=NO_ADAPTER)
    return cases


class Statements(unittest.TestCase):
    def test_each_statement_holds(self):
        for name, case in statements().items():
            with self.subTest(name):
                run = run_bridge(case.bodies, case.arguments, case.env, case.tail)
                self.assertEqual(run.status, case.status)
                self.assertEqual(run.error, case.error)
                self.assertEqual(len(run.frames), len(case.frames), run.frames)
                for written, expected in zip(run.frames, case.frames):
                    if expected is not None:  # None: any frame the schema takes
                        self.assertEqual(written, expected)

    def test_standard_error_holds_the_lines_the_page_lists_and_no_others(self):
        lines = section(PAGE.read_text(encoding="utf-8"), "Standard error")
        listed = [code_span(line) for rows in tables("\n".join(lines), ("when", "the line")) for _, line in rows]
        self.assertNotIn(None, listed)
        patterns = [re.compile(".+".join(map(re.escape, line.split("…")))) for line in listed]
        written = []
        for case in statements().values():
            written += run_bridge(case.bodies, case.arguments, case.env, case.tail).error.splitlines()
        for arguments, silent in ((("--version",), True), (("/m.json", "other@example.org"), True),
                                  (("--self-test",), False)):
            done = subprocess.run([Config.bridge, *arguments], capture_output=True, timeout=60, check=False,
                                  stdin=subprocess.DEVNULL)
            self.assertEqual(done.stderr == b"", silent, arguments)
            written += done.stderr.decode("utf-8").splitlines()
        written += self.companion_missing().splitlines()
        for line in written:
            self.assertTrue(any(pattern.fullmatch(line) for pattern in patterns), f"a line the page lacks: {line!r}")
        for line, pattern in zip(listed, patterns):
            self.assertTrue(any(pattern.fullmatch(seen) for seen in written), f"a line never written: {line!r}")

    def companion_missing(self):
        """Standard error of the real mode of a bridge installed without its BlueZ companion, which
        the page shows for /usr/bin/quorvin-ble-bridge."""
        if not (Path(Config.bridge).parent / "quorvin-ble-bridge-bluez").exists():
            return ""  # a build whose real mode is its own
        text = " ".join(section(PAGE.read_text(encoding="utf-8"), "Standard error"))
        installed = re.search(r"for an installed bridge\s+`(/usr/[^`]+)`", text).group(1)
        reason = re.search(r"the system's reason, such as\s+`([^`]+)`", text).group(1)
        with tempfile.TemporaryDirectory() as root:
            (Path(root) / "bin").mkdir()
            alone = shutil.copy(Config.bridge, Path(root) / "bin")
            env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVIN_BLE_MOCK")}
            done = subprocess.run([alone], capture_output=True, timeout=60, check=False, stdin=subprocess.DEVNULL,
                                  env={**env, **NO_SYSTEM_BUS})
        self.assertEqual((done.returncode, done.stdout), (0, b""))
        self.assertEqual(done.stderr.decode("utf-8"),
                         f"[quorvin-ble-bridge] cannot start the Bluetooth companion {root}/{installed[5:]}: {reason}\n"
                         + NO_ADAPTER)
        return done.stderr.decode("utf-8")

    def test_the_self_test_ignores_the_failure_setting(self):
        plain = subprocess.run([Config.bridge, "--self-test"], capture_output=True, timeout=60, check=False)
        told = subprocess.run([Config.bridge, "--self-test"], capture_output=True, timeout=60, check=False,
                              env={**os.environ, "QUORVIN_BLE_MOCK_FAIL": "read=internal"})
        self.assertEqual((told.returncode, told.stdout, told.stderr), (0, plain.stdout, plain.stderr))


# A real phone, over a simulated bluetoothd.

SERVICE = "ae55be01-c0de-e5c1-b1e1-000000000001"
QUORVIN = "ae55be01-c0de-e5c1-b1e1-0000000000"
FIREFOX_MANIFEST = "/usr/lib/mozilla/native-messaging-hosts/app.quorvin.ble_bridge.json"
# The phone of the page's examples: its address, name, signal strength and Quorvin service, each
# characteristic by its last two digits with its GATT properties and value.
PAGE_PHONE = "AA:BB:CC:DD:EE:01"
PAGE_PHONE_CHARS = {"02": (["read", "notify"], "01"), "10": (["write-without-response", "write"], ""),
                    "c1": (["write"], ""), "c2": (["read", "notify"], "51b0a7ff00")}
OTHER_PHONE = "AA:BB:CC:DD:EE:05"
IMPOSTOR = "AA:BB:CC:DD:EE:04"  # advertises the Quorvin service, publishes none
HEART_RATE = "0000180d-0000-1000-8000-00805f9b34fb"
ADVERTISING_INTERVAL_MS = 100
# Every answer comes in seconds, but for those of the time limits, which take half a minute.
ANSWER_TIMEOUT_S = 20
# How long a push that should not come is waited for.
NO_PUSH_WAIT_S = 0.5


def add_phone(bluez, address=PAGE_PHONE, name="Quorvin Phone", rssi=-70, chars=PAGE_PHONE_CHARS, service=SERVICE,
              connect="resolves"):
    """A phone in range that keeps advertising the Quorvin service; its characteristics' paths by UUID."""
    device = bluez.device_path("hci0", address)
    if connect != "resolves":
        bluez.add_device("hci0", address, name, None, [SERVICE], connect=connect)
    gatt = bluez.add_service(device, "service0010", service)
    paths = {}
    for number, (suffix, (flags, value)) in enumerate(chars.items()):
        paths[QUORVIN + suffix] = bluez.add_characteristic(gatt, f"char{0x11 + 2 * number:04x}", QUORVIN + suffix,
                                                           flags, value)
    bluez.advertise("hci0", address, name, rssi, [SERVICE], interval_ms=ADVERTISING_INTERVAL_MS)
    return device, paths


class RealBridge:
    """The bridge as Firefox starts it, serving phones over the simulated bluetoothd's bus; each
    frame it writes comes back as its text, held to the schema."""

    def __init__(self, bus_address):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVIN_BLE_MOCK")}
        env["DBUS_SYSTEM_BUS_ADDRESS"] = bus_address
        self.process = subprocess.Popen([Config.bridge, FIREFOX_MANIFEST, Config.allowed_id], env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        preexec_fn=die_with_parent)
        self.error = b""
        self._frames = queue.Queue()
        self._readers = [threading.Thread(target=self._read_frames, daemon=True),
                         threading.Thread(target=self._read_errors, daemon=True)]
        for reader in self._readers:
            reader.start()

    def _read_frames(self):
        while len(prefix := self.process.stdout.read(4)) == 4:
            self._frames.put(self.process.stdout.read(struct.unpack("=I", prefix)[0]).decode("utf-8"))
        self._frames.put(None)

    def _read_errors(self):
        self.error = self.process.stderr.read()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def send(self, body):
        body = body.encode("utf-8")
        self.process.stdin.write(struct.pack("=I", len(body)) + body)
        self.process.stdin.flush()

    def frame(self, timeout=ANSWER_TIMEOUT_S):
        try:
            frame = self._frames.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no frame within {timeout} s") from None
        if frame is None:
            raise AssertionError("the bridge closed its output")
        frame_schema.check(frame)
        return frame

    def no_frame_within(self, seconds):
        try:
            frame = self._frames.get(timeout=seconds)
        except queue.Empty:
            return True
        raise AssertionError(f"an unexpected frame: {frame}")

    def request(self, body):
        """The next frame after sending the body: its answer, when no push comes first."""
        self.send(body)
        return self.frame()

    def close(self):
        """Ends serving as Firefox does, closing standard input; the exit status."""
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
            except OSError:
                pass
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for reader in self._readers:
            reader.join(timeout=5)
        self.process.stdout.close()
        self.process.stderr.close()
        return self.process.returncode


def request(request_id, request_type, **members):
    return json.dumps({"id": request_id, "type": request_type, **members}, separators=(",", ":"))


class RealPhone(unittest.TestCase):
    page = PAGE.read_text(encoding="utf-8")

    def setUp(self):
        self.bluez = self.enterContext(SimulatedBluez())
        self.bluez.add_adapter("hci0")

    def serving(self):
        """A bridge on the simulated bluetoothd's bus; once it has ended, its standard error must be
        empty, as the page says of a bridge serving phones with an adapter."""
        bridge = RealBridge(self.bluez.address)
        self.addCleanup(lambda: self.assertEqual(bridge.error, b"", "a bridge with an adapter says nothing"))
        self.addCleanup(bridge.close)  # first: cleanups run last in, first out
        return bridge

    def ok(self, bridge, body):
        """The answer to the request, which must come next and succeed."""
        answer = json.loads(bridge.request(body))
        self.assertEqual((answer.get("id"), answer.get("ok")), (json.loads(body)["id"], True), answer)
        return answer

    def test_the_examples_of_a_real_phone_are_what_the_bridge_writes(self):
        blocks = transcripts(section(self.page, "Requests")) + transcripts(section(self.page, "Pushes"))
        self.assertGreaterEqual(len(blocks), 8, "the page lost its examples of a real phone")
        device, paths = add_phone(self.bluez)
        bridge = self.serving()
        connected, subscribed = None, set()
        for requests, frames in blocks:
            with self.subTest(first=(requests or frames)[0]):
                if not requests:  # pushes: the phone notifies each value, on a subscribed characteristic
                    for frame in frames:
                        push = json.loads(frame)
                        if push["uuid"] not in subscribed:
                            self.ok(bridge, request("s", "subscribe", deviceId=push["deviceId"], uuid=push["uuid"]))
                            subscribed.add(push["uuid"])
                        self.bluez.notify(paths[push["uuid"]], base64.b64decode(push["valueB64"]).hex())
                        self.assertEqual(bridge.frame(), frame)
                    continue
                first = json.loads(requests[0])
                if first["type"] in ("disconnect", "subscribe", "read", "write") and connected is None:
                    self.ok(bridge, request("c", "connect", deviceId=first["deviceId"]))
                    connected = first["deviceId"]
                self.assertEqual([bridge.request(body) for body in requests], frames)
                for body in map(json.loads, requests):
                    if body["type"] == "connect":
                        connected = body["deviceId"]
                    elif body["type"] == "disconnect":
                        connected, subscribed = None, set()
                    elif body["type"] == "subscribe":
                        subscribed.add(body["uuid"].lower())
        # A write with response is a write request to the phone, one without a write command.
        self.assertEqual(self.bluez.phone_writes(paths[QUORVIN + "c1"]), ["68656c6c6f:request"])
        self.assertEqual(self.bluez.phone_writes(paths[QUORVIN + "10"]), ["01:command"])

    def test_a_lost_link_is_seen_only_in_the_answer_to_the_next_request_that_needs_it(self):
        device, paths = add_phone(self.bluez)
        c2 = QUORVIN + "c2"
        bridge = self.serving()
        self.ok(bridge, request("1", "scan"))
        self.ok(bridge, request("2", "connect", deviceId=PAGE_PHONE))
        self.ok(bridge, request("3", "subscribe", deviceId=PAGE_PHONE, uuid=c2))
        asked = [self.bluez.call_count(paths[c2], method) for method in ("AcquireNotify", "StartNotify")]
        # Subscribed already: answered at once, without a word to the phone.
        self.ok(bridge, request("4", "subscribe", deviceId=PAGE_PHONE, uuid=c2))
        self.assertEqual([self.bluez.call_count(paths[c2], method) for method in ("AcquireNotify", "StartNotify")],
                         asked)
        self.bluez.notify(paths[c2], "2a")
        self.assertEqual(json.loads(bridge.frame())["valueB64"], "Kg==")

        self.bluez.drop_link(device)
        # Nothing comes of it: the next frame is the next answer, and status does not look.
        self.assertEqual(bridge.request(status("5")), status_answer("5"))
        for request_id, request_type, members in (("6", "read", dict(uuid=c2)), ("7", "subscribe", dict(uuid=c2)),
                                                  ("8", "write", dict(uuid=QUORVIN + "c1", valueB64="AA=="))):
            self.assertEqual(bridge.request(request(request_id, request_type, deviceId=PAGE_PHONE, **members)),
                             error_answer("Not connected", "not-connected", request_id), request_type)
        self.assertEqual(bridge.request(request("9", "disconnect", deviceId=PAGE_PHONE)), '{"id":"9","ok":true}')
        self.assertTrue(bridge.no_frame_within(NO_PUSH_WAIT_S))

    def test_a_connect_while_a_phone_is_connected(self):
        first, first_paths = add_phone(self.bluez)
        second, second_paths = add_phone(self.bluez, OTHER_PHONE, "Other Phone", -60,
                                         {"c2": (["read", "notify"], "00")})
        add_phone(self.bluez, IMPOSTOR, "Impostor", -80, {"ff": (["notify"], "")}, service=HEART_RATE)
        c2 = QUORVIN + "c2"
        bridge = self.serving()
        self.ok(bridge, request("1", "scan"))
        chars = self.ok(bridge, request("2", "connect", deviceId=PAGE_PHONE))["chars"]
        self.ok(bridge, request("3", "subscribe", deviceId=PAGE_PHONE, uuid=c2))

        def pushed(paths, device_id, value):
            self.bluez.notify(paths[c2], value)
            push = json.loads(bridge.frame())
            self.assertEqual((push["type"], push["deviceId"], base64.b64decode(push["valueB64"]).hex()),
                             ("notify", device_id, value))

        # To the same phone: its characteristics again; its subscription stays on.
        self.assertEqual(self.ok(bridge, request("4", "connect", deviceId=PAGE_PHONE))["chars"], chars)
        pushed(first_paths, PAGE_PHONE, "01")
        # One that fails changes nothing: still the same phone, still its pushes.
        self.assertEqual(bridge.request(request("5", "connect", deviceId=IMPOSTOR)),
                         error_answer("peripheral does not publish the Quorvin service", "no-quorvin-service", "5"))
        pushed(first_paths, PAGE_PHONE, "02")
        self.assertEqual(json.loads(bridge.request(request("6", "read", deviceId="any", uuid=c2)))["valueB64"],
                         encoded(b"\x02"))
        # To another phone: the bridge moves to it; the first one's pushes stop, its link stays.
        self.assertEqual(self.ok(bridge, request("7", "connect", deviceId=OTHER_PHONE))["chars"], [c2])
        self.bluez.notify(first_paths[c2], "03")
        self.ok(bridge, request("8", "subscribe", deviceId="any", uuid=c2))
        pushed(second_paths, OTHER_PHONE, "04")
        self.assertTrue(bridge.no_frame_within(NO_PUSH_WAIT_S))
        self.ok(bridge, request("9", "disconnect", deviceId=PAGE_PHONE))
        self.assertEqual(self.bluez.call_count(second, "Disconnect"), 1, "the phone connected last")
        self.assertEqual(bridge.close(), 0)
        self.assertEqual(self.bluez.call_count(first, "Disconnect"), 0, "the phone connected before")
        self.assertIs(self.bluez.client_get(first, "org.bluez.Device1", "Connected"), True)


class TimeLimits(unittest.TestCase):
    """Each limit of the page's table waited out against a bluetoothd that never answers, or a
    phone whose services never resolve, each on a bus of its own and all at once."""

    page = PAGE.read_text(encoding="utf-8")

    @staticmethod
    def waited(stall, request_body):
        """Connects (unless the stall is in the connection), stalls bluetoothd, sends the request
        and a status behind it: their two frames and how long the first took."""
        with SimulatedBluez() as bluez:
            bluez.add_adapter("hci0")
            device, paths = add_phone(bluez, connect="connect_only" if stall == "services" else "resolves")
            with RealBridge(bluez.address) as bridge:
                try:
                    bridge.request(request("1", "scan"))
                    if stall == "read":
                        bridge.request(request("2", "connect", deviceId=PAGE_PHONE))
                        bluez.hang(paths[QUORVIN + "c2"], "org.bluez.GattCharacteristic1", "ReadValue", "a{sv}", "ay")
                    elif stall == "link":
                        bluez.hang(device, "org.bluez.Device1", "Connect", "", "")
                    started = time.monotonic()
                    bridge.send(request_body)
                    bridge.send(status("behind"))
                    answer = bridge.frame(timeout=90)
                    took = time.monotonic() - started
                    return answer, bridge.frame(), took
                finally:
                    bluez.kill_bluez()  # so that the bridge's end is not held up by it

    def test_each_request_waits_out_its_limit_then_answers_timed_out(self):
        (rows,) = tables("\n".join(section(self.page, "Time limits")), ("request", "waits at most"))
        rows = dict(rows)
        read = request("r", "read", deviceId=PAGE_PHONE, uuid=QUORVIN + "c2")
        connect = request("r", "connect", deviceId=PAGE_PHONE)
        # Each stall, the row of the page that gives its limit, and where in the row.
        cases = {"read": (read, "`subscribe`, `read`, `write`", r"(\d+) seconds"),
                 "link": (connect, "`connect`", r"(\d+) seconds for the link"),
                 "services": (connect, "`connect`", r".*then (\d+) seconds for bluetoothd to have found the phone's")}
        results = {}

        def run(stall):
            try:
                results[stall] = self.waited(stall, cases[stall][0])
            except BaseException as failure:  # reported below, on the test's own thread
                results[stall] = failure
        threads = [threading.Thread(target=run, args=(stall,)) for stall in cases]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for stall, (_, row, said) in cases.items():
            with self.subTest(stall):
                if isinstance(results[stall], BaseException):
                    raise results[stall]
                answer, behind, took = results[stall]
                limit = int(re.match(said, rows[row]).group(1))
                self.assertEqual(answer, error_answer(f"Timed out after {limit}s", "timed-out", "r"))
                self.assertEqual(behind, status_answer("behind"))
                self.assertGreaterEqual(took, limit - 1)
                self.assertLess(took, limit + 15)


if __name__ == "__main__":
    run_with_options(Config, ["bridge", "allowed-id", "manifest"])
