#!/usr/bin/python3
"""A refused bridge, launched as Firefox launches it, with the browser's side of standard input
still open and its first request already written: the refusal frame comes, the request stays
unread, and the bridge ends with status 1 once the browser lets go, or by itself soon after.

Usage: refusal_linger_test.py --bridge PATH [unittest arguments]
"""

import json
import os
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
import frame_schema  # noqa: E402
from script_options import run_with_options  # noqa: E402


class Config:
    bridge = ""


# Safety net against a hung bridge, never a measure of speed.
TIMEOUT_S = 30
REFUSED_ID = "not-quorvin@example.org"
REFUSAL = {"id": "", "ok": False, "error": f"extension {REFUSED_ID} is not allowed", "code": "caller-not-allowed"}


def framed(body):
    data = json.dumps(body).encode()
    return len(data).to_bytes(4, sys.byteorder) + data


def read_exactly(stream, count):
    data = b""
    while len(data) < count:
        chunk = stream.read(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


class RefusalLinger(unittest.TestCase):
    def launch(self):
        """The bridge with a pipe on standard input whose both ends this test keeps."""
        read_end, write_end = os.pipe()
        env = {k: v for k, v in os.environ.items() if k != "QUORVIN_BLE_MOCK"}
        bridge = subprocess.Popen([Config.bridge, "/home/u/.mozilla/native-messaging-hosts/x.json", REFUSED_ID],
                                  stdin=read_end, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.addCleanup(self.stop, bridge)
        return bridge, read_end, write_end

    @staticmethod
    def stop(bridge):
        if bridge.poll() is None:
            bridge.kill()
        bridge.wait()
        bridge.stdout.close()
        bridge.stderr.close()

    def expect_refusal(self, bridge):
        header = read_exactly(bridge.stdout, 4)
        self.assertEqual(len(header), 4)
        body = read_exactly(bridge.stdout, int.from_bytes(header, sys.byteorder))
        self.assertEqual(frame_schema.check(body), REFUSAL)

    def test_the_request_stays_unread_and_the_bridge_ends_when_the_browser_lets_go(self):
        bridge, read_end, write_end = self.launch()
        request = framed({"id": "1", "type": "status"})
        os.write(write_end, request)
        self.expect_refusal(bridge)
        os.close(write_end)
        self.assertEqual(bridge.wait(timeout=TIMEOUT_S), 1)
        self.assertEqual(bridge.stdout.read(), b"", "one frame only")
        self.assertEqual(bridge.stderr.read(), b"")
        # What the browser wrote is still in the pipe: the bridge never read it.
        self.assertEqual(os.read(read_end, 1 << 16), request)
        os.close(read_end)

    def test_a_browser_that_never_lets_go_does_not_keep_the_bridge(self):
        bridge, read_end, write_end = self.launch()
        self.expect_refusal(bridge)
        # Both ends stay open here until the bridge has ended on its own.
        self.assertEqual(bridge.wait(timeout=TIMEOUT_S), 1)
        self.assertEqual(bridge.stderr.read(), b"")
        os.close(write_end)
        os.close(read_end)


if __name__ == "__main__":
    run_with_options(Config, ("bridge",))
