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

Every frame the bridge writes is also held to docs/protocol.schema.json.

Usage: protocol_page_test.py --bridge EXE --allowed-id ID [unittest arguments]
"""

import base64
import json
import os
import re
import struct
import subprocess
import sys
import unittest
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
import frame_schema  # noqa: E402
from script_options import run_with_options  # noqa: E402

PAGE = Path(__file__).resolve().parents[2] / "docs" / "protocol.md"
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

    def test_the_self_test_ignores_the_failure_setting(self):
        plain = subprocess.run([Config.bridge, "--self-test"], capture_output=True, timeout=60, check=False)
        told = subprocess.run([Config.bridge, "--self-test"], capture_output=True, timeout=60, check=False,
                              env={**os.environ, "QUORVIN_BLE_MOCK_FAIL": "read=internal"})
        self.assertEqual((told.returncode, told.stdout, told.stderr), (0, plain.stdout, plain.stderr))


if __name__ == "__main__":
    run_with_options(Config, ["bridge", "allowed-id"])
