#!/usr/bin/python3
"""A real Firefox finds the bridge through the system-wide manifest of the built package.

The package is built and extracted into a temporary folder, then laid over /usr in a mount
namespace of this test's own (unshare -m, as root), so Firefox sees /usr as an installed
package leaves it while the machine's /usr is never touched. Inside, the mock-mode browser case
runs with no per-user manifest at all. Exits 77 (skipped) where mount namespaces or overlay
mounts are not allowed.

Usage: packaged_firefox_test.py --cpack-config FILE --host-name NAME -- BROWSER_TEST_ARGUMENTS...
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SKIPPED = 77
# Safety nets against a hung tool, never measures of speed.
PACKAGE_TIMEOUT_S = 300
BROWSER_TIMEOUT_S = 200

# Runs inside the namespace: the package's /usr above the machine's, read-only, then the case.
OVERLAY_THEN_RUN = '''
mount --make-rprivate / 2>/dev/null
mount -t overlay quorvin-package -o "lowerdir=$1/usr:/usr" /usr || exit 77
shift
exec "$@"
'''


def skip(reason):
    print(f"SKIPPED: {reason}", file=sys.stderr)
    sys.exit(SKIPPED)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpack-config", required=True)
    parser.add_argument("--host-name", required=True)
    parser.add_argument("browser_test", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    browser_test = [a for a in args.browser_test if a != "--"]

    if os.geteuid() != 0:
        skip("overlaying the package on /usr in a mount namespace needs root")
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True, text=True, timeout=30)
    if probe.returncode != 0:
        skip(f"mount namespaces are not allowed here: {probe.stderr.strip()}")

    tmp = Path(tempfile.mkdtemp(prefix="quorvin-packaged-firefox-"))
    try:
        built = subprocess.run(["cpack", "--config", args.cpack_config, "-B", str(tmp / "out")],
                               capture_output=True, text=True, timeout=PACKAGE_TIMEOUT_S, stdin=subprocess.DEVNULL)
        if built.returncode != 0:
            print(built.stdout + built.stderr, file=sys.stderr)
            return 1
        (deb,) = (tmp / "out").glob("*.deb")
        root = tmp / "root"
        subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True, timeout=PACKAGE_TIMEOUT_S)
        manifest = f"/usr/lib/mozilla/native-messaging-hosts/{args.host_name}.json"
        command = ["unshare", "-m", "--propagation", "private", "/bin/sh", "-c", OVERLAY_THEN_RUN, "sh", str(root),
                   *browser_test, "--bridge", "/usr/bin/quorvin-ble-bridge", "--system-manifest", manifest]
        result = subprocess.run(command, timeout=BROWSER_TIMEOUT_S, stdin=subprocess.DEVNULL)
        if result.returncode == SKIPPED:
            skip("the overlay mount of the package on /usr was refused")
        return result.returncode
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
