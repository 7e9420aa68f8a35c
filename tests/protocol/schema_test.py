#!/usr/bin/python3
"""docs/protocol.schema.json against what it describes: the examples of docs/protocol.md, the
error codes and allowlist of the sources, and frames that break the protocol in one way each.
The tests that drive the executable hold every frame it writes to the same schema.

Usage: schema_test.py [unittest arguments]
"""

import json
import re
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
import frame_schema  # noqa: E402

SOURCE = Path(__file__).resolve().parents[2]
PAGE = SOURCE / "docs" / "protocol.md"
PUSH = {"id": "", "ok": True, "type": "notify", "deviceId": "AA:BB:CC:DD:EE:01", "valueB64": "Kgw=",
        "uuid": "ae55be01-c0de-e5c1-b1e1-0000000000c2"}
STATUS = {"id": "1", "ok": True, "bridgeVersion": "0.4.0", "os": "macos", "powered": True}


def request_problems(request):
    return [error.message for error in frame_schema.validator("Request").iter_errors(request)]


class Examples(unittest.TestCase):
    def test_every_example_of_the_protocol_page_is_a_request_or_frame_of_the_schema(self):
        requests, frames = [], []
        for number, line in enumerate(PAGE.read_text(encoding="utf-8").splitlines(), 1):
            if line.startswith("→ "):
                requests.append((number, json.loads(line[2:])))
            elif line.startswith("← "):
                frames.append((number, line[2:]))
        self.assertGreater(len(requests), 10)
        self.assertGreater(len(frames), 15)
        for number, request in requests:
            self.assertEqual(request_problems(request), [], f"protocol.md line {number}")
        for number, frame in frames:
            self.assertEqual(frame_schema.problems(frame), [], f"protocol.md line {number}")


class Sources(unittest.TestCase):
    def schema(self):
        return json.loads(frame_schema.SCHEMA.read_text(encoding="utf-8"))["$defs"]

    def test_the_error_codes_are_those_the_bridge_can_write(self):
        op_error_source = (SOURCE / "src/protocol/op_error.cpp").read_text(encoding="utf-8")
        written = re.findall(r'return "([a-z0-9-]+)";', op_error_source)
        self.assertEqual(sorted(set(written)), sorted(self.schema()["ErrorCode"]["enum"]))

    def test_the_characteristics_are_those_of_the_allowlist(self):
        header = (SOURCE / "src/protocol/allowlist.h").read_text(encoding="utf-8")
        listed = header[header.index("CHAR_ALLOWLIST"):]
        allowlist = re.findall(r'"(ae55be01-[0-9a-f-]{27})"', listed)
        self.assertEqual(len(allowlist), 12)
        self.assertEqual(sorted(allowlist), sorted(self.schema()["CharacteristicUuid"]["enum"]))


class Frames(unittest.TestCase):
    """Each frame breaks the protocol in one way; each must be refused, and the frames around
    the edges of each kind accepted."""

    REFUSED = [
        ("status on another os", {**STATUS, "os": "linux"}),
        ("status without powered", {k: v for k, v in STATUS.items() if k != "powered"}),
        ("a member no frame has", {"id": "1", "ok": True, "extra": 1}),
        ("ok as a string", {"id": "1", "ok": "true"}),
        ("a code the bridge never writes", {"id": "1", "ok": False, "error": "x", "code": "oops"}),
        ("an error without its text", {"id": "1", "ok": False, "code": "internal"}),
        ("missing-arg with another text", {"id": "1", "ok": False, "error": "read needs uuid", "code": "missing-arg"}),
        ("bad-json with the request's id", {"id": "7", "ok": False, "code": "bad-json",
                                            "error": "invalid request JSON: trailing comma at line 1 column 9"}),
        ("bad-json without its position", {"id": "", "ok": False, "code": "bad-json",
                                           "error": "invalid request JSON: trailing comma"}),
        ("a push with an answer's id", {**PUSH, "id": "3"}),
        ("a push in capitals", {**PUSH, "uuid": PUSH["uuid"].upper()}),
        ("a push of a characteristic off the allowlist", {**PUSH, "uuid": "ae55be01-c0de-e5c1-b1e1-0000000000ff"}),
        ("a push without its device", {k: v for k, v in PUSH.items() if k != "deviceId"}),
        ("Base64 without padding", {**PUSH, "valueB64": "Kgw"}),
        ("Base64 with stray bits", {**PUSH, "valueB64": "Kgx="}),
        ("URL-safe Base64", {**PUSH, "valueB64": "-_8="}),
        ("a device without its id", {"id": "2", "ok": True, "devices": [{"name": "x"}]}),
        ("rssi as text", {"id": "2", "ok": True, "devices": [{"deviceId": "a", "rssi": "-42"}]}),
        ("rssi beyond 32 bits", {"id": "2", "ok": True, "devices": [{"deviceId": "a", "rssi": 2 ** 31}]}),
        ("chars in capitals", {"id": "3", "ok": True, "chars": ["AE55BE01-C0DE-E5C1-B1E1-0000000000C2"]}),
        ("a read of the service",
         {"id": "6", "ok": True, "valueB64": "", "uuid": "ae55be01-c0de-e5c1-b1e1-000000000001"}),
        ("success and failure at once", {"id": "1", "ok": True, "error": "x", "code": "internal"}),
    ]
    ACCEPTED = [
        ("status unpowered", {**STATUS, "powered": False}),
        ("an empty scan", {"id": "2", "ok": True, "devices": []}),
        ("a device with neither name nor signal", {"id": "2", "ok": True, "devices": [{"deviceId": "a"}]}),
        ("a connect to a phone without allowlisted characteristics", {"id": "3", "ok": True, "chars": []}),
        ("a read of zero bytes, its uuid as sent", {"id": "6", "ok": True, "valueB64": "",
                                                    "uuid": "AE55BE01-c0de-E5C1-b1e1-0000000000C2"}),
        ("the fallback when an answer cannot be written",
         '{"id":"","ok":false,"code":"internal","error":"serialize failed"}'),
        ("a text with the system's words", {"id": "5", "ok": False, "code": "not-supported",
                                            "error": "The operation is not supported: Read not permitted"}),
        ("an unknown op with a line break",
         {"id": "9", "ok": False, "code": "unknown-op", "error": "unknown op 'a\nb'"}),
        ("the refusal", {"id": "", "ok": False, "code": "caller-not-allowed",
                         "error": "browser launch without an extension id"}),
    ]

    def test_each_frame_that_breaks_the_protocol_is_refused(self):
        for label, frame in self.REFUSED:
            with self.subTest(label):
                self.assertNotEqual(frame_schema.problems(frame), [])
                with self.assertRaises(AssertionError):
                    frame_schema.check(json.dumps(frame))

    def test_frames_at_the_edges_of_each_kind_pass(self):
        for label, frame in self.ACCEPTED:
            with self.subTest(label):
                self.assertEqual(frame_schema.problems(frame), [])

    def test_a_body_that_is_not_utf8_json_is_refused(self):
        for body in (b'{"id":"1","ok":true,"devices":[{"deviceId":"\xff"}]}', b'{"id":"1","ok":true', b""):
            with self.subTest(body=body):
                self.assertNotEqual(frame_schema.problems(body), [])

    def test_requests_need_what_their_operation_needs(self):
        uuid = "ae55be01-c0de-e5c1-b1e1-0000000000c1"
        cases = [
            ({"id": "1", "type": "status"}, True),
            ({"id": "1", "type": "write", "deviceId": "d", "uuid": uuid, "valueB64": "", "withResponse": False}, True),
            ({"id": "1", "type": "read", "deviceId": "d", "uuid": uuid.upper()}, True),
            ({"id": "1", "type": "Status"}, False),
            ({"type": "status"}, False),
            ({"id": "1", "type": "connect"}, False),
            ({"id": "1", "type": "read", "deviceId": "d"}, False),
            ({"id": "1", "type": "read", "deviceId": "d", "uuid": "{" + uuid + "}"}, False),
            ({"id": "1", "type": "write", "deviceId": "d", "uuid": uuid}, False),
            ({"id": "1", "type": "write", "deviceId": "d", "uuid": uuid, "valueB64": "", "withResponse": "yes"}, False),
        ]
        for request, valid in cases:
            with self.subTest(request=request):
                self.assertEqual(request_problems(request) == [], valid, request_problems(request))


if __name__ == "__main__":
    unittest.main(verbosity=2)
