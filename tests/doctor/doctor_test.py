#!/usr/bin/python3
"""quorvin-ble-bridge-doctor as a user runs it: against the simulated BlueZ on a private bus,
and against host manifests in temporary HOMEs. Each case starts and stops what it needs; the
doctor itself is always reaped (it runs under a time limit).

Usage: doctor_test.py --doctor PATH --bridge PATH --installer PATH --manifest PATH
                      --host-name NAME --extension-id ID --origin-tree DIR --origin ORIGIN
                      [unittest arguments]
The origin tree is a build allowing the Chromium extension ORIGIN: its doctor, bridge and
manifests judge the Chromium family's (DoctorOnChromiumManifests).
"""

import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
import simulated_bluez  # noqa: E402
from script_options import run_with_options  # noqa: E402
from simulated_bluez import SimulatedBluez  # noqa: E402

# A safety net against a hung doctor, never a measure of speed.
DOCTOR_TIMEOUT_S = 60
ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied"


class Config:
    doctor = bridge = installer = manifest = host_name = extension_id = origin_tree = origin = ""


def installer_env(home):
    """The installer's environment for a user whose home is `home`, configuration folder included."""
    env = {**os.environ, "HOME": str(home)}
    env.pop("XDG_CONFIG_HOME", None)
    return env


def statuses(report):
    """subject -> status, for the checks whose subject is unique enough to look up."""
    return {check["subject"]: check["status"] for check in report["checks"]}


class DoctorFixture(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="quorvin-doctor-"))
        self.home = self.tmp / "home"
        self.home.mkdir()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def register(self):
        """The bridge of this build, registered for Firefox the way a user does it."""
        result = subprocess.run([Config.installer, "--user", "--force", "--executable", os.path.abspath(Config.bridge),
                                 "--manifest", Config.manifest], env=installer_env(self.home),
                                capture_output=True, text=True, timeout=DOCTOR_TIMEOUT_S)
        self.assertEqual(result.returncode, 0, result.stderr)
        return self.home / ".mozilla" / "native-messaging-hosts" / f"{Config.host_name}.json"

    def doctor(self, bus_address, *, user=None, extra_args=(), doctor=None, env=None):
        """Runs the doctor with --json; returns (exit status, report, text output)."""
        env = {"PATH": "/usr/bin:/bin", "HOME": str(self.home), "DBUS_SYSTEM_BUS_ADDRESS": bus_address, **(env or {})}
        command = [doctor or Config.doctor, "--json", *extra_args]
        if user is not None:
            command = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups", "--", *command]
        result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=DOCTOR_TIMEOUT_S,
                                stdin=subprocess.DEVNULL)
        try:
            report = json.loads(result.stdout)
        except ValueError:
            self.fail(f"not JSON:\n{result.stdout}\n{result.stderr}")
        self.assertEqual(report["ok"], result.returncode == 0, report)
        return result.returncode, report, json.dumps(report, indent=1)

    def assert_check(self, report, subject, status, *, detail_has="", next_has=""):
        matching = [check for check in report["checks"] if check["subject"] == subject]
        self.assertEqual(len(matching), 1, json.dumps(report, indent=1))
        (check,) = matching
        self.assertEqual(check["status"], status, check)
        self.assertIn(detail_has, check["detail"], check)
        self.assertIn(next_has, check["next"], check)
        if status == "problem":
            self.assertTrue(check["next"], f"a problem without a next step: {check}")


class DoctorOverBluez(DoctorFixture):
    """The Bluetooth side: each cause the bridge's one no-adapter line covers, told apart."""

    def test_each_bluez_cause_is_named_with_its_next_step(self):
        self.register()
        # (case, how the bus is set up, subject expected to be the problem, words in its detail)
        cases = [
            ("no bus", None, "system bus", "cannot be opened", "systemctl status dbus"),
            ("no org.bluez", "kill_bluez", "org.bluez", "not on the system bus", "apt install bluez"),
            ("no adapter", "empty", "adapters", "no Bluetooth adapter", "rfkill"),
            ("adapter off", "off", "Bluetooth for the bridge", "no adapter is powered", "bluetoothctl power on"),
        ]
        for label, setup, subject, detail, next_step in cases:
            with self.subTest(label):
                if setup is None:
                    status, report, _ = self.doctor(f"unix:path={self.tmp}/no-bus")
                else:
                    with SimulatedBluez() as bluez:
                        if setup == "kill_bluez":
                            bluez.kill_bluez()
                        elif setup == "off":
                            bluez.add_adapter("hci0", powered=False)
                        status, report, _ = self.doctor(bluez.address)
                self.assertEqual(status, 1)
                self.assert_check(report, subject, "problem", detail_has=detail, next_has=next_step)
                # Only the Bluetooth side is wrong: the browser side of the launch is in place.
                self.assert_check(report, f"{os.path.abspath(Config.bridge)} --self-test", "ok")

    def test_working_case_exits_zero_and_reports_the_powered_adapter(self):
        self.register()
        with SimulatedBluez() as bluez:
            bluez.add_adapter("hci1", powered=False)
            bluez.add_adapter("hci0")
            status, report, text = self.doctor(bluez.address)
        self.assertEqual(status, 0, text)
        self.assertNotIn("problem", [check["status"] for check in report["checks"]], text)
        self.assert_check(report, "system bus", "ok")
        self.assert_check(report, "org.bluez", "ok")
        self.assert_check(report, "access to org.bluez", "ok")
        self.assert_check(report, "adapter /org/bluez/hci0", "ok", detail_has="powered")
        self.assert_check(report, "adapter /org/bluez/hci1", "note", detail_has="switched off")
        self.assert_check(report, "Bluetooth for the bridge", "ok")

    def test_a_bus_policy_that_denies_org_bluez_is_named(self):
        if os.geteuid() != 0:
            self.skipTest("running the doctor as another user needs root (setpriv)")
        nobody = pwd.getpwnam("nobody")
        if not self.reachable_by(nobody, Config.doctor):
            self.skipTest(f"{Config.doctor} cannot be run by {nobody.pw_name}: a folder above it is closed")
        self.register()
        self.home.chmod(0o755)
        # The same private bus, with a system-bus-like rule: nobody may not talk to BlueZ.
        denying = simulated_bluez.BUS_CONFIG.replace(
            '<policy context="default">',
            '<policy context="default">\n    <allow user="*"/>').replace(
            '</busconfig>',
            f'  <policy user="{nobody.pw_name}">\n    <deny send_destination="org.bluez"/>\n  </policy>\n</busconfig>')
        original = simulated_bluez.BUS_CONFIG
        simulated_bluez.BUS_CONFIG = denying
        try:
            with SimulatedBluez() as bluez:
                bluez.add_adapter("hci0")
                os.chmod(Path(bluez.address.split("=", 1)[1]).parent, 0o755)
                status, report, text = self.doctor(bluez.address, user=nobody)
                root_status, root_report, root_text = self.doctor(bluez.address)
        finally:
            simulated_bluez.BUS_CONFIG = original
        self.assertEqual(status, 1, text)
        self.assert_check(report, "org.bluez", "ok")
        self.assert_check(report, "access to org.bluez", "problem", detail_has=ACCESS_DENIED, next_has="bus policy")
        # The policy is what differs: root on the same bus is let through.
        self.assert_check(root_report, "access to org.bluez", "ok")
        self.assertEqual(root_status, 0, root_text)

    @staticmethod
    def reachable_by(user, path):
        result = subprocess.run(["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups", "--",
                                 "test", "-x", path], capture_output=True, timeout=DOCTOR_TIMEOUT_S)
        return result.returncode == 0


def linux_browsers(family):
    """The installer's Linux browsers of one family, from the one list of folders."""
    listed = json.loads((Path(Config.installer).parent / "manifest-folders.json").read_text(encoding="utf-8"))
    return {row["browser"] for row in listed["folders"]
            if row["platform"] == "linux" and "browser" in row and row.get("family", "firefox") == family}


class DoctorOnManifests(DoctorFixture):
    """The browser side, in temporary HOMEs, with no bus at all."""

    def hosts(self, relative):
        directory = self.home / relative
        directory.mkdir(parents=True, exist_ok=True)
        return directory / f"{Config.host_name}.json"

    def test_manifest_faults_are_named_and_fail_the_launch(self):
        bridge = os.path.abspath(Config.bridge)
        good = {"name": Config.host_name, "description": "d", "path": bridge, "type": "stdio",
                "allowed_extensions": [Config.extension_id]}
        user_folder = ".mozilla/native-messaging-hosts"
        cases = [
            # (case, folder below HOME, manifest text, status of that manifest, words in the detail)
            ("valid", user_folder, json.dumps(good), "ok", "read by Firefox"),
            ("not JSON", user_folder, '{"name": ', "problem", "not JSON"),
            ("name differs from the file", user_folder, json.dumps({**good, "name": "other.host"}), "problem",
             "not the file's name"),
            ("relative path", user_folder, json.dumps({**good, "path": "bin/quorvin-ble-bridge"}), "problem",
             "is not absolute"),
            ("missing executable", user_folder, json.dumps({**good, "path": str(self.tmp / "gone")}), "problem",
             "is not an executable file"),
            ("type", user_folder, json.dumps({**good, "type": "stdin"}), "problem", '"type" is not "stdio"'),
            ("extension missing", user_folder, json.dumps({**good, "allowed_extensions": ["x@y"]}), "problem",
             f"does not list {Config.extension_id}"),
            ("LibreWolf", ".librewolf/native-messaging-hosts", json.dumps(good), "ok", "read by LibreWolf"),
            ("snap's own folder", "snap/firefox/common/.mozilla/native-messaging-hosts", json.dumps(good), "warning",
             "never reads this folder"),
        ]
        for label, folder, text, status, detail in cases:
            with self.subTest(label):
                shutil.rmtree(self.home)
                self.home.mkdir()
                manifest = self.hosts(folder)
                manifest.write_text(text, encoding="utf-8")
                exit_status, report, _ = self.doctor(f"unix:path={self.tmp}/no-bus")
                self.assertEqual(exit_status, 1)  # there is no bus in any of these
                self.assert_check(report, f"manifest {manifest}", status, detail_has=detail)
                usable = status == "ok"
                self.assertEqual("manifests" in statuses(report), not usable, report)
                self.assertEqual(f"{bridge} --version" in statuses(report), True, report)

    def test_every_browser_the_installer_registers_for_is_read_by_the_doctor(self):
        root = self.tmp / "root"
        tor = self.tmp / "tor-browser"
        tor_hosts = tor / "Browser/TorBrowser/Data/Browser/.mozilla/native-messaging-hosts"
        cases = [
            # (installer's selection, folder it writes, who the doctor says reads it, extra doctor arguments)
            (["--user"], self.home / ".mozilla/native-messaging-hosts", "Firefox", []),
            (["--system"], root / "usr/lib/mozilla/native-messaging-hosts", "Firefox", []),
            (["--user", "--browser", "flatpak-firefox"],
             self.home / ".var/app/org.mozilla.firefox/.mozilla/native-messaging-hosts", "Flatpak Firefox", []),
            (["--user", "--browser", "librewolf"], self.home / ".librewolf/native-messaging-hosts", "LibreWolf", []),
            (["--system", "--browser", "librewolf"], root / "usr/lib/librewolf/native-messaging-hosts", "LibreWolf",
             []),
            (["--user", "--browser", "waterfox"], self.home / ".waterfox/native-messaging-hosts", "Waterfox", []),
            (["--system", "--browser", "waterfox"], root / "usr/lib/waterfox/native-messaging-hosts", "Waterfox", []),
            # The doctor finds a bundle's folder only when given it, as its usage says.
            (["--user", "--browser", f"tor-browser={tor}"], tor_hosts, "given folder", ["--dir", str(tor_hosts)]),
        ]
        # A Firefox added to the installer's list needs its row here (the Chromium family's are in
        # DoctorOnChromiumManifests).
        known = linux_browsers("firefox")
        covered = {"firefox"} | {selection[2].partition("=")[0] for selection, *_ in cases if len(selection) > 2}
        self.assertEqual(covered, known)
        for selection, folder, reader, doctor_args in cases:
            with self.subTest(" ".join(selection)):
                for directory in (self.home, root, tor):
                    shutil.rmtree(directory, ignore_errors=True)
                    directory.mkdir()
                result = subprocess.run([Config.installer, *selection, "--force", "--root", str(root), "--executable",
                                         os.path.abspath(Config.bridge), "--manifest", Config.manifest],
                                        env=installer_env(self.home), capture_output=True, text=True,
                                        timeout=DOCTOR_TIMEOUT_S)
                self.assertEqual(result.returncode, 0, result.stderr)
                manifest = folder / f"{Config.host_name}.json"
                self.assertTrue(manifest.is_file(), result.stdout)
                _, report, _ = self.doctor(f"unix:path={self.tmp}/no-bus",
                                           extra_args=["--root", str(root), *doctor_args])
                self.assert_check(report, f"manifest {manifest}", "ok", detail_has=f"read by {reader}, starts ")
                self.assertNotIn("manifests", statuses(report), "the doctor found no usable manifest")

    def test_flatpak_registration_needs_its_override(self):
        result = subprocess.run([Config.installer, "--user", "--force", "--browser", "flatpak-firefox", "--executable",
                                 os.path.abspath(Config.bridge), "--manifest", Config.manifest],
                                env=installer_env(self.home), capture_output=True, text=True,
                                timeout=DOCTOR_TIMEOUT_S)
        self.assertEqual(result.returncode, 0, result.stderr)
        _, report, _ = self.doctor(f"unix:path={self.tmp}/no-bus")
        self.assert_check(report, "Flatpak override", "problem", next_has="flatpak override --user")
        overrides = self.home / ".local/share/flatpak/overrides"
        overrides.mkdir(parents=True)
        (overrides / "org.mozilla.firefox").write_text("[Session Bus Policy]\norg.freedesktop.Flatpak=talk\n",
                                                       encoding="utf-8")
        _, report, _ = self.doctor(f"unix:path={self.tmp}/no-bus")
        self.assert_check(report, "Flatpak override", "ok")

    def test_a_foreign_executable_and_a_missing_companion_are_named(self):
        foreign = self.tmp / "foreign"
        foreign.write_text("#!/bin/sh\necho 'something-else 9'\n", encoding="utf-8")
        foreign.chmod(0o755)
        alone_dir = self.tmp / "alone"
        alone_dir.mkdir()
        alone = alone_dir / "quorvin-ble-bridge"
        shutil.copyfile(Config.bridge, alone)
        alone.chmod(0o755)
        for label, executable, subject, detail in [
                ("foreign", foreign, f"{foreign} --version", "something-else 9"),
                ("companion missing", alone, "BlueZ companion", "missing")]:
            with self.subTest(label):
                manifest = self.hosts(".mozilla/native-messaging-hosts")
                manifest.write_text(json.dumps({"name": Config.host_name, "description": "d", "path": str(executable),
                                                "type": "stdio", "allowed_extensions": [Config.extension_id]}),
                                    encoding="utf-8")
                status, report, _ = self.doctor(f"unix:path={self.tmp}/no-bus")
                self.assertEqual(status, 1)
                self.assert_check(report, subject, "problem", detail_has=detail)

    def test_text_output_gives_each_problem_its_next_step_and_usage_errors_exit_two(self):
        env = {"PATH": "/usr/bin:/bin", "HOME": str(self.home), "DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={self.tmp}/x"}
        result = subprocess.run([Config.doctor], env=env, capture_output=True, text=True, timeout=DOCTOR_TIMEOUT_S)
        self.assertEqual(result.returncode, 1)
        lines = result.stdout.splitlines()
        problems = [i for i, line in enumerate(lines) if line.startswith("problem ")]
        self.assertTrue(problems, result.stdout)
        for index in problems:
            self.assertTrue(lines[index + 1].startswith("        next: "), result.stdout)
        for arguments in (["--bogus"], ["--dir"], ["--dir", "relative/folder"]):
            with self.subTest(arguments=arguments):
                result = subprocess.run([Config.doctor, *arguments], env=env, capture_output=True, text=True,
                                        timeout=DOCTOR_TIMEOUT_S)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("usage:", result.stderr)


class DoctorOnChromiumManifests(DoctorFixture):
    """The Chromium family's folders, judged by a doctor of a build that allows one extension."""

    def origin_tree(self, name):
        return str(Path(Config.origin_tree) / name)

    def test_every_chromium_browser_the_installer_registers_for_is_read_by_the_doctor(self):
        root = self.tmp / "root"
        config = self.home / ".config"
        cases = [
            # (installer's selection, folder it writes, who the doctor says reads it)
            (["--user", "--browser", "chrome"], config / "google-chrome/NativeMessagingHosts", "Google Chrome"),
            (["--system", "--browser", "chrome"], root / "etc/opt/chrome/native-messaging-hosts", "Google Chrome"),
            (["--user", "--browser", "chromium"], config / "chromium/NativeMessagingHosts", "Chromium"),
            (["--system", "--browser", "chromium"], root / "etc/chromium/native-messaging-hosts", "Chromium"),
            (["--user", "--browser", "edge"], config / "microsoft-edge/NativeMessagingHosts", "Microsoft Edge"),
            (["--system", "--browser", "edge"], root / "etc/opt/edge/native-messaging-hosts", "Microsoft Edge"),
            (["--user", "--browser", "brave"], config / "BraveSoftware/Brave-Browser/NativeMessagingHosts", "Brave"),
            # Brave reads Chromium's system-wide folder: the doctor names the first browser of that folder.
            (["--system", "--browser", "brave"], root / "etc/chromium/native-messaging-hosts", "Chromium"),
            (["--user", "--browser", "vivaldi"], config / "vivaldi/NativeMessagingHosts", "Vivaldi"),
            (["--system", "--browser", "opera"], root / "etc/opt/chrome/native-messaging-hosts", "Google Chrome"),
        ]
        self.assertEqual({selection[2] for selection, *_ in cases}, linux_browsers("chromium"))
        bridge = self.origin_tree("quorvin-ble-bridge")
        for selection, folder, reader in cases:
            with self.subTest(" ".join(selection)):
                for directory in (self.home, root):
                    shutil.rmtree(directory, ignore_errors=True)
                    directory.mkdir()
                result = subprocess.run([Config.installer, *selection, "--force", "--root", str(root), "--executable",
                                         bridge, "--manifest",
                                         self.origin_tree(f"native-host/{Config.host_name}.json")],
                                        env=installer_env(self.home), capture_output=True, text=True,
                                        timeout=DOCTOR_TIMEOUT_S)
                self.assertEqual(result.returncode, 0, result.stderr)
                manifest = folder / f"{Config.host_name}.json"
                self.assertEqual(json.loads(manifest.read_text(encoding="utf-8"))["allowed_origins"], [Config.origin])
                _, report, text = self.doctor(f"unix:path={self.tmp}/no-bus", extra_args=["--root", str(root)],
                                              doctor=self.origin_tree("quorvin-ble-bridge-doctor"))
                self.assert_check(report, f"manifest {manifest}", "ok", detail_has=f"read by {reader}, starts {bridge}")
                self.assertNotIn("manifests", statuses(report), text)
                self.assert_check(report, f"{bridge} --self-test", "ok")
                # This tree's doctor, whose bridge allows no Chromium extension, warns about the same manifest.
                _, report, _ = self.doctor(f"unix:path={self.tmp}/no-bus", extra_args=["--root", str(root)])
                self.assert_check(report, f"manifest {manifest}", "warning",
                                  detail_has="allows no Chromium-family extension",
                                  next_has="-DQUORVIN_CHROMIUM_EXTENSION_ORIGINS=")
                self.assert_check(report, "manifests", "problem")

    def test_a_manifest_missing_the_builds_origin_is_named_and_xdg_config_home_is_followed(self):
        config = self.tmp / "elsewhere"
        hosts = config / "google-chrome" / "NativeMessagingHosts"
        hosts.mkdir(parents=True)
        manifest = hosts / f"{Config.host_name}.json"
        good = {"name": Config.host_name, "description": "d", "path": self.origin_tree("quorvin-ble-bridge"),
                "type": "stdio", "allowed_origins": [Config.origin]}
        cases = [
            ("valid", good, "ok", "read by Google Chrome"),
            ("another extension's origin", {**good, "allowed_origins": ["chrome-extension://" + "a" * 32 + "/"]},
             "problem", f"does not list {Config.origin}"),
            ("a malformed entry", {**good, "allowed_origins": [Config.origin, "gkafgpcgccicfmoenkjphbjpedpboodk"]},
             "problem", "Chromium refuses the whole manifest"),
            ("a Firefox manifest", {**{k: v for k, v in good.items() if k != "allowed_origins"},
                                    "allowed_extensions": [Config.extension_id]}, "problem", "allowed_origins"),
        ]
        for label, text, status, detail in cases:
            with self.subTest(label):
                manifest.write_text(json.dumps(text), encoding="utf-8")
                _, report, _ = self.doctor(f"unix:path={self.tmp}/no-bus",
                                           doctor=self.origin_tree("quorvin-ble-bridge-doctor"),
                                           env={"XDG_CONFIG_HOME": str(config)})
                self.assert_check(report, f"manifest {manifest}", status, detail_has=detail,
                                  next_has="" if status == "ok" else "--browser chrome")

    def test_a_snap_or_flatpak_chromium_is_said_to_start_no_host_outside_its_sandbox(self):
        root = self.tmp / "root"
        (root / "snap/chromium").mkdir(parents=True)
        (self.home / ".local/share/flatpak/app/org.chromium.Chromium").mkdir(parents=True)
        _, report, _ = self.doctor(f"unix:path={self.tmp}/no-bus", extra_args=["--root", str(root)],
                                   doctor=self.origin_tree("quorvin-ble-bridge-doctor"))
        for subject in (f"snap Chromium ({root / 'snap/chromium'})",
                        f"Flatpak Chromium ({self.home / '.local/share/flatpak/app/org.chromium.Chromium'})"):
            self.assert_check(report, subject, "warning", detail_has="portal", next_has=".deb")


if __name__ == "__main__":
    run_with_options(Config, ("doctor", "bridge", "installer", "manifest", "host-name", "extension-id", "origin-tree",
                              "origin"))
