"""A real Chromium, headless, drives the bridge through native messaging from a Manifest V3
service worker: the client module's Chromium example (clients/js/chromium-example), loaded
unpacked with a module of the test's that reports the steps it announces.

Each case makes a fresh user-data folder, registers the bridge in its NativeMessagingHosts the way
a user does (scripts/install-host --user --browser chromium, with XDG_CONFIG_HOME pointing there),
and serves the reports on 127.0.0.1. Chromium runs in a session of its own and is killed with
everything it started at the end of every case, whatever happened.

    --mode mock  the simulated phone: status, scan, connect, subscribe, the write's echo pushed,
                 the write; then a quiet spell longer than Chromium lets an idle service worker
                 live, after which the bridge must still be there, and its end reaches the worker
                 as the client's closed error with Chromium's text
    --mode real  the same over a simulated BlueZ on a private bus, the phone notifying once the
                 subscription is made
    --refused    a bridge built without the example's origin: its refusal reaches the worker
"""

import argparse
import base64
import hashlib
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
import frame_schema  # noqa: E402
from browser_test import EXAMPLE_REPORTER, MARKER, ReportServer, processes_with_marker, stop_everything  # noqa: E402

SERVICE = "ae55be01-c0de-e5c1-b1e1-000000000001"
WRITTEN = "ae55be01-c0de-e5c1-b1e1-0000000000c1"
ECHOED = "ae55be01-c0de-e5c1-b1e1-0000000000c2"
PHONE = "AA:BB:CC:DD:EE:01"
PHONE_NAME = "Quorvin Phone"
PHONE_RSSI = -70
PUSHED_VALUE = b"PHONE-SAYS:hi"
# Chromium stops a Manifest V3 service worker after 30 seconds without an event unless something
# keeps it alive; the quiet spell outlasts that by a margin.
WORKER_IDLE_LIMIT_S = 30
QUIET_SPELL_S = WORKER_IDLE_LIMIT_S + 6
# Safety nets against a hung browser, never measures of speed.
RUN_TIMEOUT_S = 60
HOST_EXITED = "Native host has exited."


class Settings:
    bridge = installer = manifest = example = module = chromium = version = ""
    mode = "mock"
    refused = False


def extension_id(key_b64):
    """The id Chromium gives an extension whose manifest carries `key`: the first 128 bits of the
    key's SHA-256, each hexadecimal digit written as a letter from a to p."""
    digest = hashlib.sha256(base64.b64decode(key_b64)).hexdigest()[:32]
    return "".join(chr(ord("a") + int(digit, 16)) for digit in digest)


def load_example(target, config):
    """The example as a developer loads it unpacked, the client module copied in, with a worker
    module that starts the test's reporter before the example, and the permission to report."""
    source = Path(Settings.example)
    shutil.copytree(source, target, ignore=shutil.ignore_patterns("*.d.ts", ".gitignore", "quorvin-bridge.js"))
    shutil.copyfile(Settings.module, target / "quorvin-bridge.js")
    manifest = json.loads((source / "manifest.json").read_text(encoding="utf-8"))
    worker = manifest["background"]["service_worker"]
    manifest["background"]["service_worker"] = "test-worker.js"
    manifest["host_permissions"] = ["http://127.0.0.1/*"]
    (target / "manifest.json").write_text(json.dumps(manifest, indent=2), encoding="utf-8")
    (target / "test-reporter.js").write_text(f"globalThis.QUORVIN_TEST = {json.dumps(config)};\n{EXAMPLE_REPORTER}",
                                             encoding="utf-8")
    # Modules run in the order they are imported: the reporter listens before the example starts.
    (target / "test-worker.js").write_text(f'import "./test-reporter.js";\nimport "./{worker}";\n', encoding="utf-8")
    return extension_id(manifest["key"])


def register(config_home, origin):
    """The bridge in Chromium's per-user folder, as install-host writes it; for a build that allows
    no Chromium extension (which install-host refuses to register) the same manifest by hand."""
    env = {**os.environ, "HOME": str(config_home.parent), "XDG_CONFIG_HOME": str(config_home)}
    result = subprocess.run([Settings.installer, "--user", "--force", "--browser", "chromium", "--executable",
                             Settings.bridge, "--manifest", Settings.manifest], env=env, capture_output=True,
                            text=True, timeout=30)
    hosts = config_home / "chromium" / "NativeMessagingHosts"
    if Settings.refused:
        if result.returncode != 2 or "QUORVIN_CHROMIUM_EXTENSION_ORIGINS" not in result.stderr:
            raise AssertionError(f"install-host should refuse Chromium for this build: {result.stderr}")
        template = json.loads(Path(Settings.manifest).read_text(encoding="utf-8"))
        host = {key: template[key] for key in ("name", "description", "type")}
        host.update(path=Settings.bridge, allowed_origins=[origin])
        hosts.mkdir(parents=True)
        (hosts / f"{host['name']}.json").write_text(json.dumps(host, indent=2), encoding="utf-8")
        return host
    if result.returncode != 0:
        raise AssertionError(f"install-host failed: {result.stderr}")
    (installed,) = hosts.glob("*.json")
    host = json.loads(installed.read_text(encoding="utf-8"))
    if origin not in host["allowed_origins"]:
        raise AssertionError(f"this build does not allow the example's origin {origin}: {host}")
    return host


def bridge_processes(marker):
    """The bridge's processes of this run (the BlueZ companion after the hand-over)."""
    found = []
    for pid in processes_with_marker(marker):
        try:
            executable = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            continue
        if Path(executable).name.startswith("quorvin-ble-bridge"):
            found.append(pid)
    return found


def chromium_command(user_data, extension):
    command = [Settings.chromium, "--headless=new", f"--user-data-dir={user_data}",
               f"--load-extension={extension}", f"--disable-extensions-except={extension}",
               "--no-first-run", "--no-default-browser-check", "--disable-gpu", "--disable-quic",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--enable-logging=stderr", "about:blank"]
    # Chromium's sandbox will not start as root; a user's Chromium runs with it.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        command.append("--no-sandbox")
    return command


class Run:
    """One case's Chromium, its reports, and what the test does at points of the run."""

    def __init__(self, root, env, on_report):
        self.root, self.env, self.on_report = root, env, on_report
        self.reports = []
        self.marker = None
        self.log = ""

    def kill_bridge(self):
        """Ends the bridge as a crash would; returns how many processes it had."""
        pids = bridge_processes(self.marker)
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return len(pids)

    def go(self, quiet_then_kill):
        config_home = self.root / "home" / ".config"
        extension = self.root / "extension"
        tmp = self.root / "tmp"
        for directory in (config_home, tmp):
            directory.mkdir(parents=True)
        with ReportServer() as server:
            config = {"reportUrl": server.url, "awaited": ["push", "write", "closed"]}
            origin = f"chrome-extension://{load_example(extension, config)}/"
            self.host = register(config_home, origin)
            self.origin = origin
            self.marker = os.urandom(16).hex()
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.root / "home"),
                   "XDG_CONFIG_HOME": str(config_home), "TMPDIR": str(tmp), "LANG": "C.UTF-8",
                   MARKER: self.marker, **self.env}
            log_path = self.root / "chromium.log"
            with open(log_path, "wb") as log:
                chromium = subprocess.Popen(chromium_command(config_home / "chromium", extension),
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env,
                                            start_new_session=True)
                try:
                    self.collect(server, chromium, quiet_then_kill)
                finally:
                    left = stop_everything(chromium, self.marker)
            self.log = log_path.read_text(encoding="utf-8", errors="replace")
            if left:
                raise AssertionError(f"processes {left} of this run survived SIGKILL")

    def collect(self, server, chromium, quiet_then_kill):
        """Reports until the example's last one; once the push and the write are in, waits the
        quiet spell (when asked), notes whether the bridge outlived it, and ends it."""
        deadline = time.monotonic() + RUN_TIMEOUT_S + (QUIET_SPELL_S if quiet_then_kill else 0)
        seen = set()
        kill_at = None
        self.bridge_outlived_quiet = None
        while time.monotonic() < deadline:
            if kill_at is not None and time.monotonic() >= kill_at:
                kill_at = None
                self.bridge_outlived_quiet = self.kill_bridge() > 0
            try:
                report = server.reports.get(timeout=0.2)
            except queue.Empty:
                if chromium.poll() is not None:
                    return
                continue
            self.reports.append(report)
            step = (report.get("data") or {}).get("step")
            self.on_report(report)
            seen.add(step)
            if report.get("kind") == "end":
                return
            if {"push", "write"} <= seen and kill_at is None and self.bridge_outlived_quiet is None:
                kill_at = time.monotonic() + (QUIET_SPELL_S if quiet_then_kill else 0)


def b64(data):
    return base64.b64encode(data).decode("ascii")


class ChromiumDrivesBridge(unittest.TestCase):
    def run_case(self, env, on_report=lambda report: None, quiet_then_kill=False):
        with tempfile.TemporaryDirectory(prefix="quorvin-chromium-") as root:
            run = Run(Path(root), env, on_report)
            run.go(quiet_then_kill)
        reports = sorted(run.reports, key=lambda report: report.get("sequence", -1))
        context = ("reports:\n" + "\n".join(json.dumps(r) for r in reports)
                   + "\nchromium output (tail):\n" + run.log[-6000:])
        self.assertTrue(reports and reports[-1]["kind"] == "end", "the example never finished\n" + context)
        self.assertEqual([r["sequence"] for r in reports], list(range(len(reports))), "reports are missing\n" + context)
        steps = [r["data"] for r in reports if r["kind"] == "example"]
        # The host Chromium was given is the one its manifest names, started for the example's origin.
        self.assertEqual(run.host["allowed_origins"], [run.origin], context)
        return steps, run, context

    def check_served_steps(self, steps, device_id, name, rssi, push_value, context):
        names = [s["step"] for s in steps]
        self.assertEqual([n for n in names if n != "push"], ["status", "scan", "connect", "subscribe", "write",
                                                             "closed"], context)
        self.assertEqual(names.count("push"), 1, context)
        by_step = {s["step"]: s["detail"] for s in steps}
        for step in ("status", "scan", "connect", "subscribe", "write"):
            self.assertEqual(frame_schema.problems(by_step[step]), [], context)
        self.assertEqual(by_step["status"], {"id": "1", "ok": True, "bridgeVersion": Settings.version, "os": "macos",
                                             "powered": True}, context)
        self.assertEqual(by_step["scan"]["devices"], [{"deviceId": device_id, "name": name, "rssi": rssi}], context)
        self.assertTrue({WRITTEN, ECHOED} <= set(by_step["connect"]["chars"]), context)
        self.assertEqual(by_step["subscribe"], {"id": "4", "ok": True}, context)
        self.assertEqual(by_step["write"], {"id": "5", "ok": True}, context)
        self.assertEqual(by_step["push"], {"id": "", "ok": True, "type": "notify", "deviceId": device_id,
                                           "valueB64": b64(push_value), "uuid": ECHOED,
                                           "text": push_value.decode()}, context)
        # The bridge ended by a crash: the worker hears Chromium's reason through the client.
        self.assertEqual(by_step["closed"], {"code": None, "message": f"the bridge's port closed: {HOST_EXITED}"},
                         context)

    def test_example_drives_the_simulated_phone_and_outlives_a_quiet_spell(self):
        if Settings.mode != "mock" or Settings.refused:
            self.skipTest("this case runs with --mode mock")
        steps, run, context = self.run_case({"QUORVIN_BLE_MOCK": "1"}, quiet_then_kill=True)
        self.check_served_steps(steps, "mock-phone-0001", "Quorvin (mock)", -42, b"MOCK-RESP:hello", context)
        # The open port kept the service worker, and so the bridge, running through the quiet spell.
        self.assertIs(run.bridge_outlived_quiet, True, context)

    def test_example_drives_the_bridge_over_simulated_bluez_and_receives_a_push(self):
        if Settings.mode != "real" or Settings.refused:
            self.skipTest("this case runs with --mode real")
        from simulated_bluez import SimulatedBluez  # needs python3-dbus, which the mock mode does without

        with SimulatedBluez() as bluez:
            adapter = bluez.add_adapter("hci0")
            phone = bluez.device_path("hci0", PHONE)
            bluez.advertise("hci0", PHONE, PHONE_NAME, PHONE_RSSI, [SERVICE], interval_ms=100)
            service = bluez.add_service(phone, "service0010", SERVICE)
            written = bluez.add_characteristic(service, "char0011", WRITTEN, ["write", "write-without-response"])
            echoed = bluez.add_characteristic(service, "char0013", ECHOED, ["read", "notify"], "00")

            def on_report(report):
                # Once subscribed, the phone says something of its own.
                if (report.get("data") or {}).get("step") == "subscribe":
                    bluez.notify(echoed, PUSHED_VALUE.hex())

            steps, run, context = self.run_case({"DBUS_SYSTEM_BUS_ADDRESS": bluez.address}, on_report)
            asked = {"StartDiscovery": bluez.call_count(adapter, "StartDiscovery"),
                     "Connect": bluez.call_count(phone, "Connect")}
            writes = bluez.writes(written)
            with open(bluez.log_path, encoding="utf-8", errors="replace") as log:
                context += "\nsimulated BlueZ log (tail):\n" + log.read()[-4000:]
        self.check_served_steps(steps, PHONE, PHONE_NAME, PHONE_RSSI, PUSHED_VALUE, context)
        self.assertEqual(asked, {"StartDiscovery": 1, "Connect": 1}, context)
        self.assertEqual(writes, [b"hello".hex() + ":request"], context)

    def test_refusal_reaches_the_worker_before_the_port_closes(self):
        if not Settings.refused:
            self.skipTest("this case runs with --refused, against a bridge that allows no Chromium extension")
        steps, run, context = self.run_case({"QUORVIN_BLE_MOCK": "1"})
        refusal = f"Chromium caller {run.origin} is not allowed"
        # The example sent its status request at once. Had Chromium reported the host's exit before
        # handing over the frame written just before it, the client would have closed with
        # Chromium's reason instead of the refusal's code.
        self.assertEqual(steps, [{"step": "closed", "detail": {"code": "caller-not-allowed", "message": refusal}}],
                         context)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--installer", required=True)
    parser.add_argument("--manifest", required=True, help="the build tree's Firefox host manifest")
    parser.add_argument("--example", required=True, help="clients/js/chromium-example")
    parser.add_argument("--module", required=True, help="clients/js/quorvin-bridge.js")
    parser.add_argument("--version", required=True)
    parser.add_argument("--chromium", default=shutil.which("chromium") or "/usr/bin/chromium")
    parser.add_argument("--mode", choices=("mock", "real"), default="mock")
    parser.add_argument("--refused", action="store_true", help="the bridge allows no Chromium extension")
    args, rest = parser.parse_known_args()
    for name in ("bridge", "installer", "manifest", "example", "module", "chromium", "version", "mode", "refused"):
        setattr(Settings, name, getattr(args, name))
    Settings.bridge = os.path.abspath(Settings.bridge)
    if not os.access(Settings.chromium, os.X_OK):
        sys.exit(f"browser test: no Chromium at {Settings.chromium} (scripts/install-deps installs chromium)")
    # A terminated driver still runs its cleanup, so Chromium goes down with it.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(129))
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
