"""How the bridge gets to a user: the host manifest, the install rules, the per-user installer
and the Debian package, each checked on what it leaves on disk."""

import gzip
import json
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
import frame_schema  # noqa: E402
from script_options import run_with_options  # noqa: E402

# Safety net against a hung tool, never a measure of speed.
TIMEOUT_S = 120
MANIFEST_KEYS = {"name", "description", "path", "type", "allowed_extensions"}
SYSTEM_MANIFEST_DIR = "usr/lib/mozilla/native-messaging-hosts"


class Config:
    source = build = bridge = installer = manifest = cmake = cpack = ""
    host_name = extension_id = version = static_cxx_runtime = companion = ""
    origin_tree = origin = ""  # a build allowing the Chromium extension `origin`, for the Chromium groups

    @classmethod
    def origin_manifest(cls):
        return str(Path(cls.origin_tree) / "native-host" / f"{cls.host_name}.json")

    @classmethod
    def executables(cls):
        """The executables installed, relative to the prefix: the bridge, and where BlueZ is built
        the doctor beside it and the companion in the bridge's libexec folder."""
        if not cls.companion:
            return ["bin/quorvin-ble-bridge"]
        return sorted(["bin/quorvin-ble-bridge", "bin/quorvin-ble-bridge-doctor",
                       f"libexec/quorvin-ble-bridge/{cls.companion}"])

    @classmethod
    def documents(cls):
        """Man pages, Debian's changelog and copyright, lintian's overrides: relative to the prefix."""
        pages = ["quorvin-ble-bridge.1.gz"] + (["quorvin-ble-bridge-doctor.1.gz"] if cls.companion else [])
        return sorted([*(f"share/man/man1/{page}" for page in pages),
                       "share/doc/quorvin-ble-bridge/changelog.Debian.gz",
                       "share/doc/quorvin-ble-bridge/copyright",
                       "share/lintian/overrides/quorvin-ble-bridge"])


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT_S,
                          stdin=subprocess.DEVNULL, **kwargs)


def packaged(build_tree, prefix):
    """The build tree's Debian package, made in a temporary folder, and its files unpacked there:
    (the folder, the package, the unpacked root). The folder is the caller's to remove."""
    tmp = Path(tempfile.mkdtemp(prefix=prefix))
    result = run([Config.cpack, "--config", str(Path(build_tree) / "CPackConfig.cmake"), "-B", str(tmp / "out")])
    if result.returncode != 0:
        shutil.rmtree(tmp)
        raise AssertionError(f"cpack failed:\n{result.stdout}\n{result.stderr}")
    (deb,) = (tmp / "out").glob("*.deb")
    extracted = tmp / "root"
    subprocess.run(["dpkg-deb", "-x", str(deb), str(extracted)], check=True, timeout=TIMEOUT_S)
    return tmp, deb, extracted


def tree(root):
    """Every path below root, relative, with a trailing / on directories."""
    root = Path(root)
    return sorted(str(p.relative_to(root)) + ("/" if p.is_dir() else "") for p in root.rglob("*"))


def snapshot(root):
    """Paths and file contents below root, to show that nothing changed."""
    root = Path(root)
    return {str(p.relative_to(root)): (p.read_bytes() if p.is_file() else None) for p in root.rglob("*")}


def words(text):
    """CMake wraps its error messages; compare them with the line breaks taken out."""
    return " ".join(text.split())


def files_of(root):
    """Every file below root, relative."""
    return sorted(str(p.relative_to(root)) for p in Path(root).rglob("*") if not p.is_dir())


def read_manifest(path):
    return json.loads(Path(path).read_text(encoding="utf-8"))


class ManifestChecks(unittest.TestCase):
    def assert_bridge_manifest(self, manifest, expected_path):
        self.assertEqual(set(manifest), MANIFEST_KEYS)
        self.assertEqual(manifest["name"], Config.host_name)
        self.assertEqual(manifest["path"], expected_path)
        self.assertEqual(manifest["type"], "stdio")
        self.assertEqual(manifest["allowed_extensions"], [Config.extension_id])
        self.assertIsInstance(manifest["description"], str)
        self.assertTrue(manifest["description"].strip())


class GeneratedManifest(ManifestChecks):
    def test_build_tree_manifest_is_named_after_the_host_and_names_this_build(self):
        path = Path(Config.manifest)
        self.assertEqual(path.name, f"{Config.host_name}.json")
        self.assertEqual(sorted(p.name for p in path.parent.iterdir()), [path.name])
        self.assert_bridge_manifest(read_manifest(path), os.path.abspath(Config.bridge))

    def test_host_names_outside_the_firefox_rule_are_refused(self):
        probe = Path(Config.source) / "tests" / "install" / "native_manifest_probe.cmake"
        cases = [
            ("app.quorvin.ble_bridge", True),
            ("a", True),
            ("org_9.x1.y_2", True),
            ("", False),
            ("App.quorvin.ble_bridge", False),
            ("app.quorvin.ble-bridge", False),
            (".app.quorvin", False),
            ("app.quorvin.", False),
            ("app..quorvin", False),
            ("app quorvin", False),
            ("app/quorvin", False),
            ("caf\u00e9.bridge", False),
        ]
        for name, accepted in cases:
            with self.subTest(name=name):
                result = run([Config.cmake, f"-DNAME={name}", "-P", str(probe)])
                self.assertEqual(result.returncode == 0, accepted, result.stderr)
                if not accepted:
                    self.assertIn("is not a usable native-messaging host name", words(result.stderr))

    def test_manifest_text_stays_valid_json_for_awkward_paths_and_refuses_relative_ones(self):
        probe = Path(Config.source) / "tests" / "install" / "native_manifest_probe.cmake"
        cases = [
            ("/opt/quorvin bridge/bin/quorvin-ble-bridge", True),
            ('/opt/we"ird\\dir/quorvin-ble-bridge', True),
            ("/opt/\u00e9t\u00e9/quorvin-ble-bridge", True),
            ("bin/quorvin-ble-bridge", False),
            ("./quorvin-ble-bridge", False),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for index, (exe, accepted) in enumerate(cases):
                with self.subTest(exe=exe):
                    out = Path(tmp) / f"{index}.json"
                    result = run([Config.cmake, "-DNAME=probe.host", f"-DEXE={exe}", f"-DOUT={out}", "-P",
                                  str(probe)])
                    self.assertEqual(result.returncode == 0, accepted, result.stderr)
                    if accepted:
                        manifest = read_manifest(out)
                        self.assertEqual(manifest["path"], exe)
                        self.assertEqual(manifest["description"], 'probe "quoted" \\ text')
                        self.assertEqual(set(manifest), MANIFEST_KEYS)
                    else:
                        self.assertFalse(out.exists())

    def test_configure_takes_the_host_name_setting_and_refuses_a_bad_one(self):
        common = ["-G", "Ninja", "-DQUORVIN_BUILD_TESTS=OFF", "-DQUORVIN_BUILD_BENCH=OFF"]
        with tempfile.TemporaryDirectory() as tmp:
            good = Path(tmp) / "good"
            result = run([Config.cmake, "-S", Config.source, "-B", str(good), *common,
                          "-DQUORVIN_NATIVE_HOST_NAME=org.example.other_host"])
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(tree(good / "native-host"), ["org.example.other_host.json"])
            manifest = read_manifest(good / "native-host" / "org.example.other_host.json")
            self.assertEqual(manifest["name"], "org.example.other_host")
            # Firefox reads system-wide manifests only below /usr, so that is the default prefix.
            cache = (good / "CMakeCache.txt").read_text(encoding="utf-8")
            self.assertIn("CMAKE_INSTALL_PREFIX:PATH=/usr\n", cache)

            bad = Path(tmp) / "bad"
            result = run([Config.cmake, "-S", Config.source, "-B", str(bad), *common,
                          "-DQUORVIN_NATIVE_HOST_NAME=Org.Example"])
            self.assertNotEqual(result.returncode, 0)
            self.assertIn('QUORVIN_NATIVE_HOST_NAME "Org.Example" is not a usable', words(result.stderr))
            self.assertFalse((bad / "native-host").exists())


# Where the package and an install to /usr put the Chromium family's manifests: the first system-wide
# folder of each browser (Brave reads Chromium's, Opera Google Chrome's).
CHROMIUM_SYSTEM_DIRS = ["etc/chromium/native-messaging-hosts", "etc/opt/chrome/native-messaging-hosts",
                        "etc/opt/edge/native-messaging-hosts"]
ORIGIN_SETTING = "QUORVIN_CHROMIUM_EXTENSION_ORIGINS"


class ChromiumManifestChecks(ManifestChecks):
    def assert_chromium_manifest(self, manifest, expected_path):
        self.assertEqual(set(manifest), {"name", "description", "path", "type", "allowed_origins"})
        self.assertEqual(manifest["name"], Config.host_name)
        self.assertEqual(manifest["path"], expected_path)
        self.assertEqual(manifest["type"], "stdio")
        self.assertEqual(manifest["allowed_origins"], [Config.origin])
        self.assertTrue(manifest["description"].strip())


class ChromiumSetting(ChromiumManifestChecks):
    def test_origins_other_than_chrome_extension_ids_are_refused(self):
        probe = Path(Config.source) / "tests" / "install" / "native_manifest_probe.cmake"
        good = "chrome-extension://gkafgpcgccicfmoenkjphbjpedpboodk/"
        other = "chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/"
        cases = [
            ("", True), (good, True), (f"{good};{other}", True),
            ("chrome-extension://GKAFGPCGCCICFMOENKJPHBJPEDPBOODK/", False),
            ("chrome-extension://gkafgpcgccicfmoenkjphbjpedpbood/", False),     # 31 letters
            ("chrome-extension://gkafgpcgccicfmoenkjphbjpedpboodkk/", False),   # 33
            ("chrome-extension://gkafgpcgccicfmoenkjphbjpedpboodq/", False),    # q is past p
            ("chrome-extension://gkafgpcgccicfmoenkjphbjpedpboodk", False),     # no slash
            ("chrome-extension://gkafgpcgccicfmoenkjphbjpedpboodk/x", False),
            ("gkafgpcgccicfmoenkjphbjpedpboodk", False),
            ("https://gkafgpcgccicfmoenkjphbjpedpboodk/", False),
            (f" {good}", False),
            (f"{good};;{other}", False),                                        # an empty entry
            (f"{good},{other}", False),
        ]
        for origins, accepted in cases:
            with self.subTest(origins=origins):
                result = run([Config.cmake, f"-DORIGINS={origins}", "-P", str(probe)])
                self.assertEqual(result.returncode == 0, accepted, result.stderr)
                if not accepted:
                    self.assertIn("is not a Chromium extension origin", words(result.stderr))

    def test_configure_refuses_a_malformed_origin_and_a_default_build_writes_no_chromium_manifest(self):
        self.assertFalse((Path(Config.manifest).parent / "chromium").exists())
        with tempfile.TemporaryDirectory() as tmp:
            bad = Path(tmp) / "bad"
            result = run([Config.cmake, "-S", Config.source, "-B", str(bad), "-G", "Ninja", "-DQUORVIN_BUILD_TESTS=OFF",
                          "-DQUORVIN_BUILD_BENCH=OFF", f"-D{ORIGIN_SETTING}=chrome-extension://not-an-id/"])
            self.assertNotEqual(result.returncode, 0)
            self.assertIn(f'{ORIGIN_SETTING}: "chrome-extension://not-an-id/" is not a Chromium extension origin',
                          words(result.stderr))
            self.assertFalse((bad / "native-host").exists())

    def test_a_build_with_an_origin_writes_its_chromium_manifest_beside_the_firefox_one(self):
        tree = Path(Config.origin_tree)
        (chromium,) = (tree / "native-host" / "chromium").iterdir()
        self.assertEqual(chromium.name, f"{Config.host_name}.json")
        self.assert_chromium_manifest(read_manifest(chromium), str(tree / "quorvin-ble-bridge"))
        self.assert_bridge_manifest(read_manifest(Config.origin_manifest()), str(tree / "quorvin-ble-bridge"))

    def test_install_to_usr_puts_the_chromium_manifests_in_etc_and_elsewhere_says_how_to_register(self):
        for prefix in ("/usr", None):
            with self.subTest(prefix=prefix), tempfile.TemporaryDirectory() as tmp:
                env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
                if prefix:
                    env["DESTDIR"] = tmp
                target = prefix or str(Path(tmp) / "prefix")
                result = run([Config.cmake, "--install", Config.origin_tree, "--prefix", target], env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                written = [f for f in files_of(tmp) if f.startswith("etc/")]
                if prefix:
                    self.assertEqual(written, [f"{d}/{Config.host_name}.json" for d in CHROMIUM_SYSTEM_DIRS])
                    for file in written:
                        self.assert_chromium_manifest(read_manifest(Path(tmp) / file), "/usr/bin/quorvin-ble-bridge")
                    self.assertNotIn("Chromium-family browsers read", result.stderr)
                else:
                    self.assertEqual(written, [])
                    self.assertEqual([f for f in files_of(tmp) if "/etc/" in f], [])
                    self.assertIn("Chromium-family browsers read system-wide host manifests only from /etc",
                                  words(result.stderr))
                    self.assertIn(f"scripts/install-host --user --browser chrome --executable {target}/bin/"
                                  "quorvin-ble-bridge", words(result.stderr))


class InstallRules(ManifestChecks):
    def test_install_puts_the_executable_and_a_manifest_naming_its_final_place(self):
        manifest_name = f"{Config.host_name}.json"
        # (prefix, staged with DESTDIR, whether Firefox would read the manifest there)
        cases = [("/usr", True, True), (None, False, False)]
        for prefix, staged, firefox_reads in cases:
            with self.subTest(prefix=prefix, staged=staged), tempfile.TemporaryDirectory() as tmp:
                env = dict(os.environ)
                env.pop("DESTDIR", None)
                if staged:
                    env["DESTDIR"] = tmp
                    root, final_prefix = Path(tmp) / prefix.lstrip("/"), prefix
                else:
                    root = final_prefix = Path(tmp) / "prefix"
                result = run([Config.cmake, "--install", Config.build, "--prefix", str(prefix or root)], env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                manifest_file = f"lib/mozilla/native-messaging-hosts/{manifest_name}"
                self.assertEqual(files_of(root), sorted([*Config.executables(), *Config.documents(), manifest_file]))
                for name in Config.executables():
                    installed = root / name
                    self.assertTrue(os.access(installed, os.X_OK))
                    built = Path(Config.bridge).parent / Path(name).name
                    self.assertEqual(installed.read_bytes(), built.read_bytes())
                # A scripted uninstall removes what install_manifest.txt lists (final paths, without
                # DESTDIR): the manifest too.
                recorded = (Path(Config.build) / "install_manifest.txt").read_text(encoding="utf-8").splitlines()
                self.assertEqual(sorted(recorded), sorted(f"{final_prefix}/{name}" for name in files_of(root)))
                manifest = read_manifest(root / "lib" / "mozilla" / "native-messaging-hosts" / manifest_name)
                self.assert_bridge_manifest(manifest, f"{final_prefix}/bin/quorvin-ble-bridge")
                notice = "Firefox does not read host manifests from"
                if firefox_reads:
                    self.assertNotIn(notice, result.stderr)
                else:
                    self.assertIn(notice, result.stderr)
                    hint = f"scripts/install-host --user --executable {final_prefix}/bin/quorvin-ble-bridge"
                    self.assertIn(hint, result.stderr)


FLATPAK_HOSTS = ".var/app/org.mozilla.firefox/.mozilla/native-messaging-hosts"
TOR_HOSTS = "Browser/TorBrowser/Data/Browser/.mozilla/native-messaging-hosts"
MACOS_HOSTS = "Library/Application Support/Mozilla/NativeMessagingHosts"
FLATPAK_OVERRIDE = "flatpak override --user --talk-name=org.freedesktop.Flatpak org.mozilla.firefox"


def framed(body):
    data = json.dumps(body).encode()
    return len(data).to_bytes(4, sys.byteorder) + data


def answers_status(test, command, env):
    """Runs command as a browser's host with one status request; checks the answer."""
    result = subprocess.run(command, env=env, cwd="/", input=framed({"id": "1", "type": "status"}),
                            capture_output=True, timeout=TIMEOUT_S)
    test.assertEqual(result.returncode, 0, result.stderr)
    length = int.from_bytes(result.stdout[:4], sys.byteorder)
    answer = frame_schema.check(result.stdout[4:4 + length])
    test.assertEqual((answer["id"], answer["ok"], answer["bridgeVersion"]), ("1", True, Config.version))


class InstallerFixture(ManifestChecks):
    """A temporary HOME, system root, Tor Browser bundle and spare folder, all below one directory."""

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="quorvin-install-"))
        self.home = self.tmp / "home"
        self.root = self.tmp / "root"
        self.tor = self.tmp / "tor-browser"
        self.other = self.tmp / "other"
        for directory in (self.home, self.root, self.tor, self.other):
            directory.mkdir()
        self.hosts = self.home / ".mozilla" / "native-messaging-hosts"
        self.target = self.hosts / f"{Config.host_name}.json"

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def installer(self, *args, manifest=True, force=True, env=None, program=None):
        # The user's configuration folder is below this HOME unless a case says otherwise.
        inherited = {k: v for k, v in os.environ.items() if k != "XDG_CONFIG_HOME"}
        env = {**inherited, "HOME": str(self.home), **(env or {})}
        extra = ["--manifest", Config.manifest] if manifest else []
        extra += ["--force"] if force else []
        return run([program or Config.installer, *args, "--root", str(self.root), *extra], env=env)

    def copy_bridge(self, name, mode, companion=True):
        """A copy of the bridge, with its companion beside it as in a build tree."""
        directory = self.tmp / f"{name}.d"
        directory.mkdir()
        path = directory / name
        shutil.copyfile(Config.bridge, path)
        path.chmod(mode)
        if companion and Config.companion:
            shutil.copy2(Path(Config.bridge).parent / Config.companion, directory / Config.companion)
        return path

    def mach_o_file(self):
        """What the installer sees of a macOS bridge from here: a 64-bit arm64 Mach-O executable's header."""
        path = self.tmp / "mac" / "quorvin-ble-bridge"
        path.parent.mkdir(exist_ok=True)
        path.write_bytes(struct.pack("<IiiIIIII", 0xFEEDFACF, 0x0100000C, 0, 2, 0, 0, 0x200085, 0).ljust(4096, b"\0"))
        path.chmod(0o755)
        return path

    def files(self):
        return files_of(self.tmp)


class UserInstaller(InstallerFixture):
    def test_user_install_replace_and_uninstall(self):
        first = os.path.abspath(Config.bridge)
        result = self.installer("--user", "--executable", first)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(tree(self.hosts), [self.target.name])
        self.assert_bridge_manifest(read_manifest(self.target), first)
        self.assertEqual({k: v for k, v in read_manifest(self.target).items() if k != "path"},
                         {k: v for k, v in read_manifest(Config.manifest).items() if k != "path"})
        self.assertEqual(stat.S_IMODE(self.target.stat().st_mode), 0o644)

        # Installing again points the same registration at the new executable.
        second = self.copy_bridge("elsewhere", 0o755)
        result = self.installer("--user", "--executable", str(second))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(tree(self.hosts), [self.target.name])
        self.assertEqual(read_manifest(self.target)["path"], str(second))

        # Uninstalling removes only this host's manifest, and needs no build tree: the installer
        # runs here from a copy of scripts/ with no build/ beside it.
        neighbour = self.hosts / "org.example.other.json"
        neighbour.write_text("{}\n", encoding="utf-8")
        alone = self.tmp / "unpacked" / "scripts" / "install-host"
        shutil.copytree(Path(Config.installer).parent, alone.parent)
        result = self.installer("--user", "--uninstall", manifest=False, program=str(alone))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(tree(self.hosts), [neighbour.name])
        self.assertEqual(neighbour.read_text(encoding="utf-8"), "{}\n")
        result = self.installer("--user", "--uninstall", manifest=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("nothing to remove", result.stdout)

    def test_refusals_change_nothing(self):
        not_executable = self.copy_bridge("not-executable", 0o644)
        without_companion = self.copy_bridge("alone", 0o755, companion=False)
        foreign = self.tmp / "foreign"
        foreign.write_text("#!/bin/sh\necho 'some-other-host 1.0.0'\n", encoding="utf-8")
        foreign.chmod(0o755)
        bridge = os.path.abspath(Config.bridge)
        cases = [
            ("relative path", ["--user", "--executable", os.path.relpath(Config.bridge)], {}, "must be absolute"),
            ("missing file", ["--user", "--executable", str(self.tmp / "missing")], {}, "no such file"),
            ("not executable", ["--user", "--executable", str(not_executable)], {}, "not executable"),
            ("a directory", ["--user", "--executable", str(self.tmp)], {}, "not a regular file"),
            ("bad template", ["--user", "--executable", bridge, "--manifest", str(not_executable)], {},
             "cannot read the manifest"),
            ("not our --version", ["--user", "--executable", str(foreign)], {}, "is not the bridge"),
            ("root without --force", ["--user", "--executable", bridge], {"force": False}, "--user as root"),
            ("unknown browser", ["--user", "--browser", "netscape", "--executable", bridge], {}, "unknown browser"),
            ("tor without its folder", ["--user", "--browser", "tor-browser", "--executable", bridge], {},
             "needs its bundle's folder"),
            ("flatpak system-wide", ["--system", "--browser", "flatpak-firefox", "--executable", bridge], {},
             "no system-wide folder"),
            ("a Linux browser on macOS", ["--user", "--platform", "macos", "--browser", "librewolf", "--executable",
                                          bridge], {}, "unknown browser"),
            ("relative folder", ["--user", "--dir", "hosts", "--executable", bridge], {}, "must be absolute"),
            # macOS asks for Bluetooth on behalf of the program Firefox starts: a wrapper would be refused it.
            ("a script on macOS", ["--user", "--platform", "macos", "--executable", str(foreign)], {},
             "is not a Mach-O executable"),
            ("a Linux bridge on macOS", ["--user", "--platform", "macos", "--executable", bridge], {},
             "is not a Mach-O executable"),
        ]
        if Config.companion:
            cases.append(("companion missing", ["--user", "--executable", str(without_companion)], {},
                          "companion is missing"))
        if os.geteuid() != 0:
            cases = [case for case in cases if case[0] != "root without --force"]
        earlier = {"path": "/opt/earlier/quorvin-ble-bridge", "kept": True}
        for already_registered in (False, True):
            for label, args, options, reason in cases:
                with self.subTest(label, already_registered=already_registered):
                    shutil.rmtree(self.home)
                    self.home.mkdir()
                    if already_registered:
                        self.hosts.mkdir(parents=True)
                        self.target.write_text(json.dumps(earlier), encoding="utf-8")
                    before = snapshot(self.tmp)
                    result = self.installer(*args, manifest="--manifest" not in args, **options)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn("install-host: refused:", result.stderr)
                    self.assertIn(reason, result.stderr)
                    self.assertEqual(result.stdout, "")
                    self.assertEqual(snapshot(self.tmp), before)

    def test_usage_errors_change_nothing(self):
        cases = [["--executable", os.path.abspath(Config.bridge)],                      # no --user
                 ["--user"],                                                             # nothing to do
                 ["--user", "--uninstall", "--executable", os.path.abspath(Config.bridge)]]
        for args in cases:
            with self.subTest(args=args):
                result = self.installer(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(tree(self.home), [])


class BrowserVariants(InstallerFixture):
    """Each Firefox variant: exactly its files, listed where they are, and nothing left after uninstall."""

    def cases(self):
        name = f"{Config.host_name}.json"
        wrapper = f"{Config.host_name}.flatpak-wrapper"
        return [
            # (label, scope and selection, files written relative to self.tmp)
            ("firefox", ["--user"], [f"home/.mozilla/native-messaging-hosts/{name}"]),
            ("firefox by name", ["--user", "--browser", "firefox"], [f"home/.mozilla/native-messaging-hosts/{name}"]),
            ("flatpak-firefox", ["--user", "--browser", "flatpak-firefox"],
             [f"home/{FLATPAK_HOSTS}/{name}", f"home/{FLATPAK_HOSTS}/{wrapper}"]),
            ("librewolf", ["--user", "--browser", "librewolf"], [f"home/.librewolf/native-messaging-hosts/{name}"]),
            ("waterfox", ["--user", "--browser", "waterfox"], [f"home/.waterfox/native-messaging-hosts/{name}"]),
            ("tor-browser", ["--user", "--browser", f"tor-browser={self.tor}"], [f"tor-browser/{TOR_HOSTS}/{name}"]),
            ("any folder", ["--user", "--dir", str(self.other)], [f"other/{name}"]),
            ("several at once", ["--user", "--browser", "firefox", "--browser", "librewolf"],
             [f"home/.mozilla/native-messaging-hosts/{name}", f"home/.librewolf/native-messaging-hosts/{name}"]),
            ("firefox system-wide", ["--system"], [f"root/usr/lib/mozilla/native-messaging-hosts/{name}"]),
            ("librewolf system-wide", ["--system", "--browser", "librewolf"],
             [f"root/usr/lib/librewolf/native-messaging-hosts/{name}"]),
            ("waterfox system-wide", ["--system", "--browser", "waterfox"],
             [f"root/usr/lib/waterfox/native-messaging-hosts/{name}"]),
            # What the installer does on macOS, asked for here on Linux.
            ("macOS firefox", ["--user", "--platform", "macos"],
             [f"home/{MACOS_HOSTS}/{name}"]),
            ("macOS firefox by name", ["--user", "--platform", "macos", "--browser", "firefox"],
             [f"home/{MACOS_HOSTS}/{name}"]),
            ("macOS firefox system-wide", ["--system", "--platform", "macos"], [f"root/{MACOS_HOSTS}/{name}"]),
        ]

    def test_each_variant_writes_exactly_its_files_lists_them_and_uninstall_leaves_none(self):
        for label, selection, expected in self.cases():
            with self.subTest(label):
                bridge = str(self.mach_o_file()) if "macos" in selection else os.path.abspath(Config.bridge)
                before = self.files()
                result = self.installer(*selection, "--executable", bridge)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.files(), sorted(before + expected))
                for file in expected:
                    path = self.tmp / file
                    if path.suffix == ".json":
                        manifest = read_manifest(path)
                        wrapped = path.with_name(f"{Config.host_name}.flatpak-wrapper")
                        self.assert_bridge_manifest(manifest, str(wrapped) if wrapped.exists() else bridge)
                        self.assertEqual(stat.S_IMODE(path.stat().st_mode), 0o644)
                    else:
                        self.assertEqual(stat.S_IMODE(path.stat().st_mode), 0o755)
                        self.assertIn(FLATPAK_OVERRIDE, result.stdout)

                # --list names every manifest written, with the executable it starts.
                listing = self.installer("--list", *selection, manifest=False, force=False)
                self.assertEqual(listing.returncode, 0, listing.stderr)
                for file in expected:
                    if file.endswith(".json"):
                        self.assertIn(f"{self.tmp / file} -> ", listing.stdout)

                result = self.installer(*selection, "--uninstall", manifest=False)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.files(), before)

    def test_uninstall_without_names_removes_every_variant_of_its_scope_only(self):
        bridge = os.path.abspath(Config.bridge)
        every_user_variant = ["--browser", "firefox", "--browser", "flatpak-firefox", "--browser", "librewolf",
                              "--browser", "waterfox"]
        self.assertEqual(self.installer("--user", *every_user_variant, "--executable", bridge).returncode, 0)
        self.assertEqual(self.installer("--system", "--executable", bridge).returncode, 0)
        system_files = [f for f in self.files() if f.startswith("root/")]
        self.assertEqual(len(system_files), 1)
        result = self.installer("--user", "--uninstall", manifest=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.files(), system_files)
        result = self.installer("--system", "--uninstall", manifest=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.files(), [])

    def test_flatpak_wrapper_starts_the_bridge_through_flatpak_spawn_with_firefoxs_arguments(self):
        result = self.installer("--user", "--browser", "flatpak-firefox",
                                "--executable", os.path.abspath(Config.bridge))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.count(FLATPAK_OVERRIDE), 1)
        manifest_path = self.home / FLATPAK_HOSTS / f"{Config.host_name}.json"
        wrapper = read_manifest(manifest_path)["path"]
        # A flatpak-spawn that, like the real one with --host, runs the rest outside: here, in place.
        fake_bin = self.tmp / "bin"
        fake_bin.mkdir()
        (fake_bin / "flatpak-spawn").write_text(
            '#!/bin/sh\n[ "$1" = --host ] || exit 97\nshift\nexec "$@"\n', encoding="utf-8")
        (fake_bin / "flatpak-spawn").chmod(0o755)
        env = {"PATH": f"{fake_bin}:/usr/bin:/bin", "QUORVIN_BLE_MOCK": "1"}
        answers_status(self, [wrapper, str(manifest_path), Config.extension_id], env)

    def test_list_without_a_build_tree_or_registrations_says_so(self):
        result = self.installer("--list", manifest=False, force=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("registered nowhere", result.stdout)


LINUX_USER_CHROMIUM = {
    "chrome": "google-chrome/NativeMessagingHosts", "chromium": "chromium/NativeMessagingHosts",
    "edge": "microsoft-edge/NativeMessagingHosts", "brave": "BraveSoftware/Brave-Browser/NativeMessagingHosts",
    "vivaldi": "vivaldi/NativeMessagingHosts"}
LINUX_SYSTEM_CHROMIUM = {
    "chrome": "etc/opt/chrome/native-messaging-hosts", "chromium": "etc/chromium/native-messaging-hosts",
    "edge": "etc/opt/edge/native-messaging-hosts", "brave": "etc/chromium/native-messaging-hosts",
    "opera": "etc/opt/chrome/native-messaging-hosts"}
MACOS_SUPPORT = "Library/Application Support"
MACOS_USER_CHROMIUM = {
    "chrome": f"{MACOS_SUPPORT}/Google/Chrome/NativeMessagingHosts",
    "chromium": f"{MACOS_SUPPORT}/Chromium/NativeMessagingHosts",
    "edge": f"{MACOS_SUPPORT}/Microsoft Edge/NativeMessagingHosts",
    "brave": f"{MACOS_SUPPORT}/BraveSoftware/Brave-Browser/NativeMessagingHosts",
    "vivaldi": f"{MACOS_SUPPORT}/Vivaldi/NativeMessagingHosts",
    "opera": f"{MACOS_SUPPORT}/Google/Chrome/NativeMessagingHosts"}
MACOS_SYSTEM_CHROMIUM = {
    "chrome": "Library/Google/Chrome/NativeMessagingHosts",
    "chromium": f"{MACOS_SUPPORT}/Chromium/NativeMessagingHosts",
    "edge": "Library/Microsoft/Edge/NativeMessagingHosts",
    "brave": f"{MACOS_SUPPORT}/Chromium/NativeMessagingHosts"}


class ChromiumRegistration(InstallerFixture, ChromiumManifestChecks):
    """Each Chromium-family browser on Linux and macOS, registered from a build that allows the
    extension; a build that allows none is refused them."""

    def chromium_installer(self, *args, **options):
        return self.installer(*args, "--manifest", Config.origin_manifest(), manifest=False, **options)

    def cases(self):
        name = f"{Config.host_name}.json"
        cases = []
        for platform, user, system in (("linux", LINUX_USER_CHROMIUM, LINUX_SYSTEM_CHROMIUM),
                                       ("macos", MACOS_USER_CHROMIUM, MACOS_SYSTEM_CHROMIUM)):
            below_user = "home/.config" if platform == "linux" else "home"
            platform_args = ["--platform", "macos"] if platform == "macos" else []
            for browser, folder in user.items():
                cases.append((f"{platform} {browser}", ["--user", *platform_args, "--browser", browser],
                              [f"{below_user}/{folder}/{name}"]))
            for browser, folder in system.items():
                cases.append((f"{platform} {browser} system-wide", ["--system", *platform_args, "--browser", browser],
                              [f"root/{folder}/{name}"]))
        # Browsers that share a folder get one manifest there.
        cases.append(("opera and chrome", ["--system", "--browser", "opera", "--browser", "chrome"],
                      [f"root/etc/opt/chrome/native-messaging-hosts/{name}"]))
        return cases

    def test_every_listed_chromium_browser_has_its_case(self):
        listed = json.loads((Path(Config.installer).parent / "manifest-folders.json").read_text(encoding="utf-8"))
        for platform, user, system in (("linux", LINUX_USER_CHROMIUM, LINUX_SYSTEM_CHROMIUM),
                                       ("macos", MACOS_USER_CHROMIUM, MACOS_SYSTEM_CHROMIUM)):
            rows = [row for row in listed["folders"] if row["platform"] == platform and row.get("family") == "chromium"]
            with self.subTest(platform):
                self.assertEqual(set(user), {row["browser"] for row in rows if row["base"] in ("home", "config")})
                self.assertEqual(set(system), {row["browser"] for row in rows if row["base"] == "root"})
                for row in rows:
                    self.assertTrue(row.get("source"), f"a folder without its source: {row}")

    def test_each_chromium_browser_writes_exactly_its_manifest_lists_it_and_uninstall_leaves_none(self):
        for label, selection, expected in self.cases():
            with self.subTest(label):
                macos = "macos" in selection
                bridge = str(self.mach_o_file()) if macos else str(Path(Config.origin_tree) / "quorvin-ble-bridge")
                before = self.files()
                result = self.chromium_installer(*selection, "--executable", bridge)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.files(), sorted(before + expected))
                for file in expected:
                    self.assert_chromium_manifest(read_manifest(self.tmp / file), bridge)
                    self.assertEqual(stat.S_IMODE((self.tmp / file).stat().st_mode), 0o644)
                listing = self.installer("--list", *selection, manifest=False, force=False)
                self.assertEqual(listing.returncode, 0, listing.stderr)
                for file in expected:
                    self.assertIn(f"{self.tmp / file} -> {bridge}", listing.stdout)
                result = self.installer(*selection, "--uninstall", manifest=False)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.files(), before)

    def test_the_user_folder_follows_xdg_config_home(self):
        bridge = str(Path(Config.origin_tree) / "quorvin-ble-bridge")
        result = self.chromium_installer("--user", "--browser", "chrome", "--executable", bridge,
                                         env={"XDG_CONFIG_HOME": str(self.other)})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.files(), [f"other/google-chrome/NativeMessagingHosts/{Config.host_name}.json"])

    def test_all_means_every_browser_of_the_scope_that_needs_no_step_of_its_own(self):
        name = f"{Config.host_name}.json"
        firefox_user = [f"home/.mozilla/native-messaging-hosts/{name}",
                        f"home/.librewolf/native-messaging-hosts/{name}",
                        f"home/.waterfox/native-messaging-hosts/{name}"]
        firefox_system = [f"root/usr/lib/mozilla/native-messaging-hosts/{name}",
                          f"root/usr/lib/librewolf/native-messaging-hosts/{name}",
                          f"root/usr/lib/waterfox/native-messaging-hosts/{name}"]
        chromium_user = sorted({f"home/.config/{folder}/{name}" for folder in LINUX_USER_CHROMIUM.values()})
        chromium_system = sorted({f"root/{folder}/{name}" for folder in LINUX_SYSTEM_CHROMIUM.values()})
        origin_bridge = str(Path(Config.origin_tree) / "quorvin-ble-bridge")
        cases = [
            ("user, a build that allows the extension", "--user", True, sorted(firefox_user + chromium_user)),
            ("system, a build that allows the extension", "--system", True, sorted(firefox_system + chromium_system)),
            ("user, a build that allows none", "--user", False, sorted(firefox_user)),
            ("system, a build that allows none", "--system", False, sorted(firefox_system)),
        ]
        for label, scope, allowing, expected in cases:
            with self.subTest(label):
                if allowing:
                    result = self.chromium_installer(scope, "--browser", "all", "--executable", origin_bridge)
                else:
                    result = self.installer(scope, "--browser", "all", "--executable", os.path.abspath(Config.bridge))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.files(), expected)
                self.assertEqual(self.installer(scope, "--browser", "all", "--uninstall", manifest=False).returncode, 0)
                self.assertEqual(self.files(), [])

    def test_refusals_change_nothing(self):
        bridge = os.path.abspath(Config.bridge)
        origin_bridge = str(Path(Config.origin_tree) / "quorvin-ble-bridge")
        cases = [
            # A build that allows no Chromium extension: a manifest would only lead to its refusal.
            *((f"{browser} from a build without origins", ["--user", "--browser", browser, "--executable", bridge],
               True, ORIGIN_SETTING) for browser in ("chrome", "chromium", "edge", "brave", "vivaldi")),
            ("opera from a build without origins", ["--system", "--browser", "opera", "--executable", bridge], True,
             "allows no Chromium-family extension"),
            ("firefox and chrome together", ["--user", "--browser", "firefox", "--browser", "chrome", "--executable",
                                             bridge], True, ORIGIN_SETTING),
            ("opera per user on Linux", ["--user", "--browser", "opera", "--executable", origin_bridge], False,
             "no per-user folder"),
            ("vivaldi system-wide", ["--system", "--browser", "vivaldi", "--executable", origin_bridge], False,
             "no system-wide folder"),
            ("opera system-wide on macOS", ["--system", "--platform", "macos", "--browser", "opera", "--executable",
                                            str(self.mach_o_file())], False, "no system-wide folder"),
            ("a Linux bridge for Chrome on macOS",
             ["--user", "--platform", "macos", "--browser", "chrome", "--executable", origin_bridge], False,
             "is not a Mach-O executable"),
        ]
        for label, args, default_build, reason in cases:
            with self.subTest(label):
                before = snapshot(self.tmp)
                result = self.installer(*args) if default_build else self.chromium_installer(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("install-host: refused:", result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertEqual(snapshot(self.tmp), before)


class ChromiumPackage(ChromiumManifestChecks):
    """The package of a build that allows the extension: the system-wide Chromium manifests too."""

    @classmethod
    def setUpClass(cls):
        cls.tmp, cls.deb, cls.extracted = packaged(Config.origin_tree, "quorvin-deb-chromium-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_the_chromium_manifests_are_conffiles_in_each_browsers_system_wide_folder(self):
        manifests = [f"{folder}/{Config.host_name}.json" for folder in CHROMIUM_SYSTEM_DIRS]
        self.assertEqual([f for f in files_of(self.extracted) if f.startswith("etc/")], manifests)
        for manifest in manifests:
            self.assert_chromium_manifest(read_manifest(self.extracted / manifest), "/usr/bin/quorvin-ble-bridge")
        self.assert_bridge_manifest(read_manifest(self.extracted / SYSTEM_MANIFEST_DIR / f"{Config.host_name}.json"),
                                    "/usr/bin/quorvin-ble-bridge")
        control = self.tmp / "control"
        subprocess.run(["dpkg-deb", "-e", str(self.deb), str(control)], check=True, timeout=TIMEOUT_S)
        self.assertEqual(sorted((control / "conffiles").read_text(encoding="utf-8").split()),
                         [f"/{manifest}" for manifest in manifests])

    def test_lintian_finds_no_error_and_no_warning(self):
        result = run(["lintian", "--fail-on", "error,warning", "--display-level", ">=warning", "--no-tag-display-limit",
                      str(self.deb)])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotRegex(result.stdout, r"(?m)^[EW]: ", result.stdout)
        # The one override more than a build without origins has, with its reason.
        overrides = (self.extracted / "usr/share/lintian/overrides/quorvin-ble-bridge").read_text(encoding="utf-8")
        self.assertRegex(overrides,
                         r"# [^\n]*/etc/opt/chrome[^\n]*\n# [^\n]*\nquorvin-ble-bridge: dir-or-file-in-etc-opt ")


class PortalLaunch(unittest.TestCase):
    """Ubuntu's snap Firefox: the desktop portal starts the host outside the sandbox, with an
    environment of its own, and either no arguments (older portals) or the manifest path and the
    extension id. Either way the bridge must pass its caller check and answer."""

    def test_bridge_started_as_the_portal_starts_it_answers_status(self):
        manifest = f"/home/someone/.mozilla/native-messaging-hosts/{Config.host_name}.json"
        cases = [("older portal, no arguments", []), ("newer portal", [manifest, Config.extension_id])]
        for label, arguments in cases:
            with self.subTest(label), tempfile.TemporaryDirectory() as tmp:
                # Nothing inherited from Firefox or from this test: no HOME, no PATH, no display.
                env = {"DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={tmp}/no-bus"}
                answers_status(self, [os.path.abspath(Config.bridge), *arguments], env)


class DebianPackage(ManifestChecks):
    @classmethod
    def setUpClass(cls):
        cls.tmp, cls.deb, cls.extracted = packaged(Config.build, "quorvin-deb-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def field(self, name):
        result = run(["dpkg-deb", "-f", str(self.deb), name])
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.strip()

    def test_contents_are_the_executable_and_the_system_wide_manifest(self):
        listing = run(["dpkg-deb", "-c", str(self.deb)]).stdout.splitlines()
        entries = {line.split()[-1]: (line.split()[0], line.split()[1]) for line in listing}
        manifest = f"./{SYSTEM_MANIFEST_DIR}/{Config.host_name}.json"
        executables = [f"./usr/{name}" for name in Config.executables()]
        documents = [f"./usr/{name}" for name in Config.documents()]
        self.assertEqual(sorted(path for path in entries if not path.endswith("/")),
                         sorted(executables + documents + [manifest]))
        for executable in executables:
            self.assertEqual(entries[executable], ("-rwxr-xr-x", "root/root"))
        for document in [*documents, manifest]:
            self.assertEqual(entries[document], ("-rw-r--r--", "root/root"))
        for directory in (path for path in entries if path.endswith("/")):
            self.assertEqual(entries[directory], ("drwxr-xr-x", "root/root"))
        self.assert_bridge_manifest(read_manifest(self.extracted / manifest), "/usr/bin/quorvin-ble-bridge")

    def test_control_fields(self):
        architecture = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(self.field("Package"), "quorvin-ble-bridge")
        # A Debian revision after the upstream version: the packaging has a changelog of its own.
        self.assertEqual(self.field("Version"), f"{Config.version}-1")
        self.assertEqual(self.field("Architecture"), architecture)
        self.assertRegex(self.field("Maintainer"), r"\S+ <[^>]+@[^>]+>")
        self.assertEqual(self.field("Recommends"), "bluez")
        synopsis, *extended = self.field("Description").splitlines()
        self.assertTrue(synopsis)
        self.assertTrue(extended)
        self.assertNotIn(synopsis.strip(), " ".join(line.strip() for line in extended))

    def test_lintian_finds_no_error_and_no_warning(self):
        result = run(["lintian", "--fail-on", "error,warning", "--display-level", ">=warning", "--no-tag-display-limit",
                      str(self.deb)])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotRegex(result.stdout, r"(?m)^[EW]: ", result.stdout)

    def test_every_override_gives_its_reason(self):
        overrides = (self.extracted / "usr/share/lintian/overrides/quorvin-ble-bridge").read_text(encoding="utf-8")
        lines = overrides.splitlines()
        for index, line in enumerate(lines):
            if line and not line.startswith("#"):
                with self.subTest(override=line):
                    self.assertTrue(index > 0 and lines[index - 1].startswith("# "), "an override without a reason")

    def test_man_pages_and_changelog_read_cleanly(self):
        man1 = self.extracted / "usr/share/man/man1"
        for page in sorted(man1.iterdir()):
            with self.subTest(page=page.name):
                result = run(["man", "--warnings", "-l", str(page)], env={**os.environ, "MANWIDTH": "80"})
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                self.assertIn(page.name.removesuffix(".1.gz"), result.stdout)
        changelog = self.tmp / "changelog"
        changelog.write_bytes(gzip.decompress(
            (self.extracted / "usr/share/doc/quorvin-ble-bridge/changelog.Debian.gz").read_bytes()))
        result = run(["dpkg-parsechangelog", "-l", str(changelog), "-S", "Version"])
        self.assertEqual((result.returncode, result.stdout.strip()), (0, f"{Config.version}-1"), result.stderr)

    def needed(self, name):
        dynamic = run(["readelf", "-d", str(self.extracted / "usr" / name)]).stdout
        needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
        self.assertTrue(needed, dynamic)
        return needed

    def test_depends_names_exactly_the_packages_of_the_linked_libraries(self):
        needed = set().union(*(self.needed(name) for name in Config.executables()))
        depends = [entry.strip() for entry in self.field("Depends").split(",") if entry.strip()]
        self.assertTrue(depends)
        covered = set()
        for entry in depends:
            with self.subTest(depends=entry):
                # dpkg-shlibdeps writes a lower bound taken from the symbols actually used.
                self.assertRegex(entry, r"^[a-z0-9.+-]+(:[a-z0-9]+)? \(>= [^)]+\)$")
                package = entry.split()[0].split(":")[0]
                files = run(["dpkg-query", "-L", package]).stdout.splitlines()
                ships = {os.path.basename(f) for f in files} & needed
                self.assertTrue(ships, f"{package} ships none of {sorted(needed)}")
                covered |= ships
        self.assertEqual(covered, needed)
        bridge_needs = self.needed("bin/quorvin-ble-bridge")
        self.assertEqual("libstdc++.so.6" not in bridge_needs, Config.static_cxx_runtime == "ON")
        # Every start that is not the real mode stays clear of the D-Bus stack.
        self.assertFalse({"libsdbus-c++.so.1", "libsystemd.so.0"} & bridge_needs, bridge_needs)

    def test_executables_carry_debians_hardening(self):
        for name in Config.executables():
            with self.subTest(executable=name):
                path = str(self.extracted / "usr" / name)
                header = run(["readelf", "-hW", path]).stdout
                dynamic = run(["readelf", "-dW", path]).stdout
                segments = run(["readelf", "-lW", path]).stdout
                symbols = run(["readelf", "-sW", "--dyn-syms", path]).stdout
                self.assertRegex(header, r"Type:\s+DYN", "not position-independent")
                self.assertIn("GNU_RELRO", segments)
                self.assertRegex(dynamic, r"\(FLAGS(_1)?\)\s+Flags:.*\bNOW\b", "no BIND_NOW: RELRO is partial")
                self.assertIn("__stack_chk_fail", symbols)
                self.assertRegex(symbols, r"__\w+_chk\b", "no fortified function")

    def test_packaged_executable_runs_and_keeps_its_property_list(self):
        executable = self.extracted / "usr" / "bin" / "quorvin-ble-bridge"
        result = run([str(executable), "--version"])
        self.assertEqual((result.returncode, result.stdout), (0, f"quorvin-ble-bridge {Config.version}\n"))
        result = run([str(executable), "--self-test"])
        self.assertEqual(result.returncode, 0, result.stderr)
        plist = self.tmp / "plist.xml"
        result = run(["objcopy", "--dump-section", f"__info_plist={plist}", str(executable),
                      str(self.tmp / "copy")])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("<key>CFBundleIdentifier</key>", plist.read_text(encoding="utf-8"))

    def test_packaged_real_mode_finds_its_companion(self):
        if not Config.companion:
            self.skipTest("built without the BlueZ companion")
        executable = self.extracted / "usr" / "bin" / "quorvin-ble-bridge"
        body = b'{"id":"1","type":"status"}'
        # No system bus here: the companion starts, finds no adapter and still answers.
        env = {**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={self.tmp}/no-bus"}
        env.pop("QUORVIN_BLE_MOCK", None)
        result = subprocess.run([str(executable)], input=len(body).to_bytes(4, sys.byteorder) + body,
                                capture_output=True, timeout=TIMEOUT_S, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"no Bluetooth adapter found", result.stderr)
        self.assertNotIn(b"companion", result.stderr)
        answer = json.loads(result.stdout[4:])
        self.assertEqual((answer["id"], answer["ok"], answer["powered"]), ("1", True, False))


if __name__ == "__main__":
    run_with_options(Config, ("source", "build", "bridge", "installer", "manifest", "cmake", "cpack", "host-name",
                              "extension-id", "version", "static-cxx-runtime", "companion", "origin-tree", "origin"))
