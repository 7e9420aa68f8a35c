"""A real Firefox ESR, headless, drives the bridge through native messaging.

Each case builds a fresh profile with the test extension (tests/browser/extension, packed here
into an .xpi, or the client module's example extension, clients/js/example, with a module of
the test's that reports the steps it announces), a temporary HOME holding the per-user host
manifest, and a small HTTP server on 127.0.0.1 to which the extension reports every event in
order. Firefox runs in a session of its
own and is killed with everything it started at the end of every case, whatever happened.

The bridge's mode is a parameter (--mode, --env): a run against another backend adds a MODES
entry with its environment, what its phone answers and the extension's plan. In the real mode
the bridge talks D-Bus to a simulated BlueZ (tests/support/simulated_bluez.py) on a private bus,
which the case starts and stops around Firefox.
"""

import argparse
import base64
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid
import zipfile
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
import frame_schema  # noqa: E402

SERVICE = "ae55be01-c0de-e5c1-b1e1-000000000001"
WRITTEN = "ae55be01-c0de-e5c1-b1e1-0000000000c1"
ECHOED = "ae55be01-c0de-e5c1-b1e1-0000000000c2"
# Safety nets against a hung browser, never measures of speed.
RUN_TIMEOUT_S = 45
KILL_WAIT_S = 10
MARKER = "QUORVIN_BROWSER_TEST_RUN"


# The steps the extension takes in order: requests by type, and "push", which waits for a push.
MOCK_PLAN = ["status", "scan", "connect", "subscribe", "write", "read"]
REAL_PLAN = [*MOCK_PLAN, "push"]

# The simulated phone of the real mode; Firefox's environment names its bus at run time.
PHONE = "AA:BB:CC:DD:EE:01"
PHONE_NAME = "Quorvin Phone"
PHONE_RSSI = -70
ECHOED_VALUE = bytes.fromhex("51b0a7ff00")
PUSHED_VALUE = bytes.fromhex("2a0c")


@dataclass
class Mode:
    env: dict
    device_id: str
    echo: callable  # what the phone sets the echoed characteristic to after a write, if it does
    plan: list


MODES = {
    "mock": Mode(env={"QUORVIN_BLE_MOCK": "1"}, device_id="mock-phone-0001",
                 echo=lambda written: b"MOCK-RESP:" + written, plan=MOCK_PLAN),
    # No QUORVIN_BLE_MOCK: Firefox's environment is built from nothing, so it cannot leak in.
    "real": Mode(env={}, device_id=PHONE, echo=None, plan=REAL_PLAN),
}


@dataclass
class Settings:
    bridge: str = ""
    installer: str = ""
    manifest: str = ""
    extension: str = ""
    example: str = ""  # clients/js/example: the example extension, driving the client module
    firefox: str = ""
    allowed_id: str = ""
    version: str = ""
    mode: Mode = None
    extra_env: dict = field(default_factory=dict)
    system_manifest: str = ""  # when set, Firefox finds the host there and nothing is installed per user


SETTINGS = Settings()

PREFS = {
    # Let an unsigned extension dropped into the profile load, enabled, without a prompt.
    "xpinstall.signatures.required": False,
    "extensions.autoDisableScopes": 0,
    "extensions.enabledScopes": 15,
    # Keep a fresh profile from reaching out or showing first-run pages; there is no network.
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.aboutwelcome.enabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "app.update.disabledForTesting": True,
    "app.normandy.enabled": False,
    "extensions.update.enabled": False,
    "extensions.getAddons.cache.enabled": False,
    "extensions.blocklist.enabled": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "browser.newtabpage.enabled": False,
    "browser.region.network.url": "",
    "browser.region.update.enabled": False,
}


class ReportServer:
    """Collects the extension's reports, in arrival order, on 127.0.0.1."""

    def __init__(self):
        self.reports = queue.Queue()
        reports = self.reports

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                try:
                    reports.put(json.loads(body))
                except ValueError:
                    reports.put({"kind": "unreadable-report", "data": body.decode("utf-8", "replace")})
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}/report"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()

    def collect(self, deadline, firefox, on_report):
        """Reports up to and including the "end" one; stops early when Firefox has exited.
        on_report sees each report as it arrives, so the test can act at a point of the run."""
        got = []
        while time.monotonic() < deadline:
            try:
                report = self.reports.get(timeout=0.2)
            except queue.Empty:
                if firefox.poll() is not None:
                    break
                continue
            got.append(report)
            on_report(report)
            if report.get("kind") == "end":
                break
        return sorted(got, key=lambda report: report.get("sequence", -1))


def pack_extension(extension_id, config, xpi):
    source = Path(SETTINGS.extension)
    manifest = json.loads((source / "manifest.json").read_text(encoding="utf-8"))
    manifest["browser_specific_settings"]["gecko"]["id"] = extension_id
    with zipfile.ZipFile(xpi, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("manifest.json", json.dumps(manifest, indent=2))
        archive.writestr("config.js", f"globalThis.QUORVIN_TEST = {json.dumps(config)};\n")
        for path in sorted(source.iterdir()):
            if path.name != "manifest.json":
                archive.write(path, path.name)


# Follows the example extension through the events its background script announces, and reports
# them to the test; the run ends once every awaited step has come, or the example failed.
EXAMPLE_REPORTER = """\
const { reportUrl, awaited } = globalThis.QUORVIN_TEST;
const waiting = new Set(awaited);
let reported = Promise.resolve();
let sequence = 0;
function report(kind, data) {
  const body = JSON.stringify({ sequence: sequence++, kind, data });
  reported = reported.then(() => fetch(reportUrl, { method: "POST", body })).catch(() => {});
}
globalThis.addEventListener("quorvin-example", ({ detail }) => {
  report("example", detail);
  waiting.delete(detail.step);
  if (waiting.size === 0 || detail.step === "error" || detail.step === "closed") report("end", null);
});
"""


def pack_example(extension_id, config, xpi):
    """The example extension as a developer loads it, the client module copied in, with a module
    ahead of its background script that reports its steps, and the permission to report them."""
    source = Path(SETTINGS.example)
    module = source.parent / "quorvin-bridge.js"
    manifest = json.loads((source / "manifest.json").read_text(encoding="utf-8"))
    manifest["browser_specific_settings"]["gecko"]["id"] = extension_id
    manifest["permissions"].append("http://127.0.0.1/*")
    manifest["background"]["scripts"].insert(0, "test-reporter.js")
    with zipfile.ZipFile(xpi, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("manifest.json", json.dumps(manifest, indent=2))
        archive.writestr("test-reporter.js",
                         f"globalThis.QUORVIN_TEST = {json.dumps(config)};\n{EXAMPLE_REPORTER}")
        archive.write(module, module.name)
        for path in sorted(source.iterdir()):
            # Declarations are for tsc only; a copy of the module left there by hand is not the one
            # under test.
            if path.name not in ("manifest.json", module.name, ".gitignore") and not path.name.endswith(".d.ts"):
                archive.write(path, path.name)


def processes_with_marker(marker):
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            environ = (entry / "environ").read_bytes()
        except OSError:
            continue
        if f"{MARKER}={marker}".encode() in environ.split(b"\0"):
            found.append(int(entry.name))
    return found


def stop_everything(firefox, marker):
    """Kills Firefox's process group, then anything else that carries this run's marker."""
    try:
        os.killpg(firefox.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    try:
        firefox.wait(timeout=KILL_WAIT_S)
    except subprocess.TimeoutExpired:
        pass
    # A child that left the group (a host started in a session of its own) still has the marker.
    deadline = time.monotonic() + KILL_WAIT_S
    while (left := [pid for pid in processes_with_marker(marker) if pid != os.getpid()]):
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if time.monotonic() > deadline:
            return left
        time.sleep(0.1)
    return []


def run_firefox(extension_id, manifest_allows, listen_only=False, env=None, on_report=lambda report: None,
                pack=pack_extension):
    """Runs one case; returns (reports, firefox output). env adds to Firefox's environment; pack
    builds the extension from its id, its test configuration and the .xpi's path."""
    with tempfile.TemporaryDirectory(prefix="quorvin-browser-") as root, ReportServer() as server:
        root = Path(root)
        home, profile, tmp = root / "home", root / "profile", root / "tmp"
        for directory in (home, profile / "extensions", tmp):
            directory.mkdir(parents=True)

        if SETTINGS.system_manifest:
            # Firefox finds the host through the system-wide manifest alone; HOME has none.
            host = json.loads(Path(SETTINGS.system_manifest).read_text(encoding="utf-8"))
            if manifest_allows != host["allowed_extensions"]:
                raise AssertionError("a system-wide manifest cannot be changed for one case")
        else:
            host = register_for_user(home, manifest_allows)
        return run_firefox_with_host(host, root, home, profile, tmp, server, extension_id, listen_only, env,
                                     on_report, pack)


def register_for_user(home, manifest_allows):
    """The per-user registration, made the way a user makes it; returns the manifest written."""
    env_for_install = {**os.environ, "HOME": str(home)}
    # --force: the tests may run as root, and this HOME is a temporary one, not root's.
    subprocess.run([SETTINGS.installer, "--user", "--force", "--executable", SETTINGS.bridge,
                    "--manifest", SETTINGS.manifest],
                   env=env_for_install, check=True, capture_output=True, timeout=30)
    host_dir = home / ".mozilla" / "native-messaging-hosts"
    (installed,) = host_dir.glob("*.json")
    host = json.loads(installed.read_text(encoding="utf-8"))
    if manifest_allows != host["allowed_extensions"]:
        # Firefox itself keeps other extensions away from a host; a manifest that lets one
        # through is what leaves the bridge's own check as the last line.
        host["allowed_extensions"] = manifest_allows
        installed.write_text(json.dumps(host, indent=2), encoding="utf-8")
    return host


def run_firefox_with_host(host, root, home, profile, tmp, server, extension_id, listen_only, env, on_report, pack):
    """Starts Firefox on a profile holding the test extension, with `host` registered."""
    config = {"hostName": host["name"], "reportUrl": server.url, "listenOnly": listen_only,
              "plan": SETTINGS.mode.plan, "awaited": ["push", "write"]}
    pack(extension_id, config, profile / "extensions" / f"{extension_id}.xpi")
    (profile / "user.js").write_text(
        "".join(f"user_pref({json.dumps(k)}, {json.dumps(v)});\n" for k, v in PREFS.items()),
        encoding="utf-8")

    marker = uuid.uuid4().hex
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(home),
        "TMPDIR": str(tmp),
        "LANG": "C.UTF-8",
        "MOZ_HEADLESS": "1",
        "MOZ_CRASHREPORTER_DISABLE": "1",
        MARKER: marker,
        **SETTINGS.mode.env,
        **SETTINGS.extra_env,
        **(env or {}),
    }
    log_path = root / "firefox.log"
    with open(log_path, "wb") as log:
        firefox = subprocess.Popen(
            [SETTINGS.firefox, "--headless", "--no-remote", "--profile", str(profile), "about:blank"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env,
            start_new_session=True)
        try:
            reports = server.collect(time.monotonic() + RUN_TIMEOUT_S, firefox, on_report)
        finally:
            left = stop_everything(firefox, marker)
    output = log_path.read_text(encoding="utf-8", errors="replace")
    if left:
        raise AssertionError(f"processes {left} of this run survived SIGKILL")
    return reports, output


def b64(data):
    return base64.b64encode(data).decode("ascii")


class FirefoxDrivesBridge(unittest.TestCase):
    def run_case(self, extension_id, manifest_allows, listen_only=False, **options):
        reports, output = run_firefox(extension_id, manifest_allows, listen_only, **options)
        context = ("reports:\n" + "\n".join(json.dumps(r) for r in reports)
                   + "\nfirefox output (tail):\n" + output[-4000:])
        self.assertTrue(reports and reports[-1]["kind"] == "end", "the extension never finished\n" + context)
        self.assertEqual([r["sequence"] for r in reports], list(range(len(reports))),
                         "reports are missing\n" + context)
        for report in reports:
            if report["kind"] == "message":
                self.assertEqual(frame_schema.problems(report["data"]), [], context)
        return reports, output, context

    def require_mode(self, name):
        if SETTINGS.mode is not MODES[name]:
            self.fail(f"this case needs --mode {name}")

    def test_allowed_extension_drives_status_scan_connect_subscribe_write_read(self):
        self.require_mode("mock")
        mode = SETTINGS.mode
        reports, _, context = self.run_case(SETTINGS.allowed_id, [SETTINGS.allowed_id])
        received = [r["data"] for r in reports if r["kind"] == "message"]
        sent = [r["data"] for r in reports if r["kind"] == "sent"]
        self.assertNotIn("disconnect", [r["kind"] for r in reports], "the bridge went away\n" + context)
        self.assertEqual([s["type"] for s in sent], ["status", "scan", "connect", "subscribe", "write", "read"],
                         context)
        self.assertTrue(all(s.get("deviceId") == mode.device_id for s in sent[2:]), context)

        echo = b64(mode.echo(b"hello"))
        push = {"id": "", "ok": True, "type": "notify", "deviceId": mode.device_id, "valueB64": echo,
                "uuid": ECHOED}
        answers = [m for m in received if m.get("id") != ""]
        self.assertEqual([m["id"] for m in answers], ["1", "2", "3", "4", "5", "6"], context)
        status, scan, connect, subscribe, write, read = answers
        self.assertEqual(status, {"id": "1", "ok": True, "bridgeVersion": SETTINGS.version, "os": "macos",
                                  "powered": True}, context)
        self.assertIs(scan["ok"], True, context)
        self.assertIn(mode.device_id, [d["deviceId"] for d in scan["devices"]], context)
        self.assertIs(connect["ok"], True, context)
        self.assertTrue({WRITTEN, ECHOED} <= set(connect["chars"]), context)
        self.assertEqual(subscribe, {"id": "4", "ok": True}, context)
        self.assertEqual(write, {"id": "5", "ok": True}, context)
        self.assertEqual(read, {"id": "6", "ok": True, "valueB64": echo, "uuid": ECHOED}, context)
        # The subscription had nothing to push yet; the write's echo is pushed before its answer.
        self.assertEqual(received[3:6], [subscribe, push, write], context)
        self.assertEqual(len(received), 7, context)

    def test_allowed_extension_drives_the_bridge_over_simulated_bluez_and_receives_a_push(self):
        self.require_mode("real")
        from simulated_bluez import SimulatedBluez  # needs python3-dbus, which the mock mode does without

        with SimulatedBluez() as bluez:
            adapter = bluez.add_adapter("hci0")
            # The phone keeps advertising: BlueZ lists it once the bridge's scan hears it.
            phone = bluez.device_path("hci0", PHONE)
            bluez.advertise("hci0", PHONE, PHONE_NAME, PHONE_RSSI, [SERVICE], interval_ms=100)
            service = bluez.add_service(phone, "service0010", SERVICE)
            written = bluez.add_characteristic(service, "char0011", WRITTEN, ["write", "write-without-response"])
            echoed = bluez.add_characteristic(service, "char0013", ECHOED, ["read", "notify"], ECHOED_VALUE.hex())
            cues = []

            def on_report(report):
                # Reports trail the extension, which may be requests ahead of the last one seen;
                # at this cue it stands still after the read's answer, so the push's place among
                # the answers is fixed.
                if report.get("kind") == "awaiting":
                    cues.append(report)
                    bluez.notify(echoed, PUSHED_VALUE.hex())

            reports, _, context = self.run_case(SETTINGS.allowed_id, [SETTINGS.allowed_id],
                                                env={"DBUS_SYSTEM_BUS_ADDRESS": bluez.address},
                                                on_report=on_report)
            asked = {
                "StartDiscovery": bluez.call_count(adapter, "StartDiscovery"),
                "StopDiscovery": bluez.call_count(adapter, "StopDiscovery"),
                "Connect": bluez.call_count(phone, "Connect"),
                # StartNotify, or AcquireNotify where BlueZ hands out a socket.
                "notify sessions": bluez.call_count(echoed, "StartNotify") + bluez.call_count(echoed, "AcquireNotify"),
                "ReadValue": bluez.call_count(echoed, "ReadValue"),
            }
            writes = bluez.writes(written)
            with open(bluez.log_path, encoding="utf-8", errors="replace") as log:
                context += "\nsimulated BlueZ log (tail):\n" + log.read()[-4000:]

        received = [r["data"] for r in reports if r["kind"] == "message"]
        sent = [r["data"] for r in reports if r["kind"] == "sent"]
        self.assertNotIn("disconnect", [r["kind"] for r in reports], "the bridge went away\n" + context)
        self.assertEqual(len(cues), 1, "the extension never waited for the push\n" + context)
        self.assertEqual([s["type"] for s in sent], ["status", "scan", "connect", "subscribe", "write", "read"],
                         context)
        self.assertTrue(all(s.get("deviceId") == PHONE for s in sent[2:]), context)

        self.assertEqual(len(received), 7, context)
        status, scan, connect, subscribe, write, read, push = received
        self.assertEqual(status, {"id": "1", "ok": True, "bridgeVersion": SETTINGS.version, "os": "macos",
                                  "powered": True}, context)
        self.assertEqual(scan, {"id": "2", "ok": True,
                                "devices": [{"deviceId": PHONE, "name": PHONE_NAME, "rssi": PHONE_RSSI}]},
                         context)
        # The bridge lists characteristics in no particular order.
        self.assertEqual({**connect, "chars": sorted(connect.get("chars", []))},
                         {"id": "3", "ok": True, "chars": sorted([WRITTEN, ECHOED])}, context)
        self.assertEqual(subscribe, {"id": "4", "ok": True}, context)
        self.assertEqual(write, {"id": "5", "ok": True}, context)
        self.assertEqual(read, {"id": "6", "ok": True, "valueB64": b64(ECHOED_VALUE), "uuid": ECHOED}, context)
        self.assertEqual(push, {"id": "", "ok": True, "type": "notify", "deviceId": PHONE,
                                "valueB64": b64(PUSHED_VALUE), "uuid": ECHOED}, context)
        # What BlueZ was asked, seen from its side of the bus.
        self.assertEqual(asked, {"StartDiscovery": 1, "StopDiscovery": 1, "Connect": 1, "notify sessions": 1,
                                 "ReadValue": 1}, context)
        self.assertEqual(writes, [b"hello".hex() + ":request"], context)

    def test_example_extension_scans_connects_subscribes_and_receives_a_push(self):
        # The example of clients/js as an extension developer loads it, its client module included.
        self.require_mode("mock")
        mode = SETTINGS.mode
        if not SETTINGS.example:
            self.fail("this case needs --example")
        reports, _, context = self.run_case(SETTINGS.allowed_id, [SETTINGS.allowed_id], pack=pack_example)
        steps = [r["data"] for r in reports if r["kind"] == "example"]
        self.assertEqual([s["step"] for s in steps], ["status", "scan", "connect", "subscribe", "push", "write"],
                         context)
        status, scan, connect, subscribe, push, write = (s["detail"] for s in steps)
        for frame in (status, scan, connect, subscribe, write, {k: v for k, v in push.items() if k != "text"}):
            self.assertEqual(frame_schema.problems(frame), [], context)
        self.assertIs(status["powered"], True, context)
        self.assertEqual(scan["devices"], [{"deviceId": mode.device_id, "name": "Quorvin (mock)", "rssi": -42}],
                         context)
        self.assertTrue({WRITTEN, ECHOED} <= set(connect["chars"]), context)
        self.assertEqual(subscribe, {"id": "4", "ok": True}, context)
        # The echo of the example's write, pushed before the write's answer.
        self.assertEqual(push, {"id": "", "ok": True, "type": "notify", "deviceId": mode.device_id,
                                "valueB64": b64(mode.echo(b"hello")), "uuid": ECHOED,
                                "text": mode.echo(b"hello").decode()}, context)
        self.assertEqual(write, {"id": "5", "ok": True}, context)

    def test_extension_missing_from_the_bridge_allowlist_is_refused_and_disconnected(self):
        other = "not-quorvin@example.org"
        self.assertNotEqual(other, SETTINGS.allowed_id)
        # The extension waits for the bridge to speak, so the refusal is the first thing on the port.
        reports, _, context = self.run_case(other, [SETTINGS.allowed_id, other], listen_only=True)
        received = [r["data"] for r in reports if r["kind"] == "message"]
        self.assertEqual(received, [{"id": "", "ok": False, "error": f"extension {other} is not allowed",
                                     "code": "caller-not-allowed"}], context)
        kinds = [r["kind"] for r in reports]
        self.assertEqual(kinds[-2:], ["disconnect", "end"], context)
        self.assertLess(kinds.index("message"), kinds.index("disconnect"), context)

    def test_refused_extension_that_posts_at_once_receives_the_refusal_then_a_disconnect(self):
        # What an extension does: connectNative, then its first request straight away. The bridge
        # keeps its input open, unread, until Firefox has taken the refusal and let go.
        other = "not-quorvin@example.org"
        reports, _, context = self.run_case(other, [SETTINGS.allowed_id, other])
        kinds = [r["kind"] for r in reports]
        self.assertEqual(kinds[0], "sent", context)
        received = [r["data"] for r in reports if r["kind"] == "message"]
        self.assertEqual(received, [{"id": "", "ok": False, "error": f"extension {other} is not allowed",
                                     "code": "caller-not-allowed"}], context)
        self.assertEqual(kinds[-2:], ["disconnect", "end"], context)
        self.assertLess(kinds.index("message"), kinds.index("disconnect"), context)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--installer", required=True)
    parser.add_argument("--manifest", required=True, help="the build tree's host manifest")
    parser.add_argument("--extension", required=True, help="directory of the test extension")
    parser.add_argument("--example", default="", help="directory of the client module's example extension")
    parser.add_argument("--allowed-id", required=True, help="the extension id the bridge accepts")
    parser.add_argument("--version", required=True, help="the version the bridge reports")
    parser.add_argument("--firefox", default=shutil.which("firefox-esr") or "/usr/bin/firefox-esr")
    parser.add_argument("--mode", choices=sorted(MODES), default="mock")
    parser.add_argument("--system-manifest", default="",
                        help="rely on this system-wide host manifest instead of a per-user registration")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="extra environment for Firefox and so for the bridge")
    args, rest = parser.parse_known_args()
    SETTINGS.bridge, SETTINGS.installer, SETTINGS.manifest = args.bridge, args.installer, args.manifest
    SETTINGS.extension, SETTINGS.firefox, SETTINGS.allowed_id = args.extension, args.firefox, args.allowed_id
    SETTINGS.example = args.example
    SETTINGS.version, SETTINGS.mode = args.version, MODES[args.mode]
    SETTINGS.extra_env = dict(item.split("=", 1) for item in args.env)
    SETTINGS.system_manifest = args.system_manifest
    if not os.access(SETTINGS.firefox, os.X_OK):
        sys.exit(f"browser test: no Firefox at {SETTINGS.firefox} (scripts/install-deps installs firefox-esr)")
    # A terminated driver still runs its cleanup, so Firefox goes down with it.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(129))
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
