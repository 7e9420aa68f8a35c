"""Drives scripts/console against the real bridge executable, as a person or a script would."""

import json
import os
import signal
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
import frame_schema  # noqa: E402
from script_options import run_with_options  # noqa: E402

DEVICE = "mock-phone-0001"
WRITTEN = "ae55be01-c0de-e5c1-b1e1-0000000000c1"
ECHOED = "ae55be01-c0de-e5c1-b1e1-0000000000c2"
# A safety net against a hung child, never a measure of speed.
TIMEOUT_S = 30


class Config:
    console = bridge = ""


def run_console(extra_args, stdin_data=None, stdin_fd=None):
    """Runs the console to completion; returns (status, stdout, stderr)."""
    env = dict(os.environ)
    env.pop("QUORVIN_BLE_MOCK", None)
    # Its own session, so a failing run can take the console and the bridge down together.
    proc = subprocess.Popen(
        [Config.console, "--bridge", Config.bridge, *extra_args],
        stdin=subprocess.PIPE if stdin_fd is None else stdin_fd,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env,
        start_new_session=True,
    )
    try:
        out, err = proc.communicate(stdin_data, timeout=TIMEOUT_S)
        return proc.returncode, out.decode("utf-8"), err.decode("utf-8")
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
        else:
            # The console is gone; make sure nothing it started outlived it.
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def request(**fields):
    return json.dumps(fields, separators=(",", ":"))


class ConsoleTest(unittest.TestCase):
    def test_pipes_requests_and_marks_pushes(self):
        malformed = '{"id":"m","type":"status"'
        lines = [
            request(id="c", type="connect", deviceId=DEVICE),
            "",
            request(id="s", type="subscribe", deviceId=DEVICE, uuid=ECHOED),
            malformed,
            request(id="w", type="write", deviceId=DEVICE, uuid=WRITTEN, valueB64="aGVsbG8="),
            request(id="last", type="status"),
        ]
        status, out, err = run_console([], stdin_data=("\n".join(lines) + "\n").encode("utf-8"))

        self.assertEqual(status, 0, err)
        got = out.split("\n")
        self.assertEqual(got[-1], "", "output must end with a line break")
        got = got[:-1]
        self.assertEqual(len(got), 5, out)
        for line in got:
            frame_schema.check(line.removeprefix("push "))

        connected = json.loads(got[0])
        self.assertEqual(connected["id"], "c")
        self.assertIs(connected["ok"], True)
        self.assertIn(WRITTEN, connected["chars"])
        self.assertIn(ECHOED, connected["chars"])
        # A blank line sent to the bridge or the malformed line would each add an error answer here.
        self.assertEqual(got[1:], [
            '{"id":"s","ok":true}',
            'push {"id":"","ok":true,"type":"notify","deviceId":"mock-phone-0001",'
            '"valueB64":"TU9DSy1SRVNQOmhlbGxv","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2"}',
            '{"id":"w","ok":true}',
            '{"id":"last","ok":true,"bridgeVersion":"0.4.0","os":"macos","powered":true}',
        ])
        refusals = [line for line in err.splitlines() if line.startswith("console: not sent (invalid JSON")]
        self.assertEqual(len(refusals), 1, err)
        self.assertTrue(refusals[0].endswith(malformed), refusals[0])
        self.assertNotIn("Traceback", err)

    def test_relays_a_bridge_that_exits_while_input_is_still_open(self):
        # What the bridge does without --mock, run directly, is the reference the console must relay.
        env = dict(os.environ)
        env.pop("QUORVIN_BLE_MOCK", None)
        direct = subprocess.run([Config.bridge], stdin=subprocess.DEVNULL, capture_output=True, env=env,
                                timeout=TIMEOUT_S)
        for body in frame_schema.split_frames(direct.stdout):
            frame_schema.check(body)
        if direct.returncode == 0:
            self.skipTest("the real backend serves in this build")

        read_end, write_end = os.pipe()
        try:
            # The write end stays open throughout: only the bridge's own exit may end the console.
            status, out, err = run_console(["--real"], stdin_fd=read_end)
        finally:
            os.close(read_end)
            os.close(write_end)

        self.assertEqual(status, direct.returncode, err)
        self.assertEqual(out, direct.stdout.decode("utf-8"))
        self.assertIn(direct.stderr.decode("utf-8"), err)
        self.assertNotIn("Traceback", err)


if __name__ == "__main__":
    run_with_options(Config, ("console", "bridge"))
