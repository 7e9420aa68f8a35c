"""The doctor on the real stack: all in place when it is, and the cause named when the adapters
are switched off and when bluetoothd is stopped. It runs as root in the guest, with the host
manifest registered for root (HOME is a tmpfs there)."""

import json
import os
import subprocess
import sys

import dbus

from guest_stack import ADAPTER, BLUEZ, PROPERTIES

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from named_checks import CheckFailed, run_checks, wait_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
INSTALL_HOST = os.path.join(HERE, '..', '..', 'scripts', 'install-host')
CHECKS = (
    'reports_everything_in_place_on_a_working_stack',
    'names_the_adapters_switched_off',
    'names_bluetoothd_stopped',
)


class DoctorChecks:
    def __init__(self, stack, job):
        self.stack = stack
        self.doctor = job['doctor']
        subprocess.run([INSTALL_HOST, '--user', '--force', '--executable', job['bridge'],
                        '--manifest', job['manifest']],
                       check=True, capture_output=True, env=dict(os.environ, HOME='/root'))

    def report(self):
        """(exit status, {subject: check}) of one doctor run."""
        run = subprocess.run([self.doctor, '--json'], capture_output=True, text=True,
                             env=dict(os.environ, HOME='/root'), timeout=60)
        report = json.loads(run.stdout)
        return run.returncode, {check['subject']: check for check in report['checks']}

    def expect_problem(self, checks, subject, words):
        check = checks.get(subject)
        if check is None or check['status'] != 'problem' or words not in check['detail']:
            raise CheckFailed(f'{subject}: expected a problem naming "{words}", got {check}')

    def power_all(self, on):
        for path in ('/org/bluez/hci0', '/org/bluez/hci1'):
            adapter = self.stack.bus.get_object(BLUEZ, path)
            adapter.Set(ADAPTER, 'Powered', dbus.Boolean(on), dbus_interface=PROPERTIES)
        wait_until(lambda: all(bool(a['Powered']) == on for a in self.stack.adapters().values()), f'Powered {on}', 10)

    def reports_everything_in_place_on_a_working_stack(self):
        status, checks = self.report()
        problems = {subject: c for subject, c in checks.items() if c['status'] == 'problem'}
        if status != 0 or problems:
            raise CheckFailed(f'exit status {status}, problems {problems}')
        for subject in ('system bus', 'org.bluez', 'access to org.bluez', 'adapter /org/bluez/hci0',
                        'Bluetooth for the bridge'):
            if checks.get(subject, {}).get('status') != 'ok':
                raise CheckFailed(f'{subject}: {checks.get(subject)}')

    def names_the_adapters_switched_off(self):
        self.power_all(False)
        try:
            status, checks = self.report()
            if status != 1:
                raise CheckFailed(f'exit status {status}')
            self.expect_problem(checks, 'Bluetooth for the bridge', 'no adapter is powered')
            if checks.get('adapter /org/bluez/hci0', {}).get('detail') != 'switched off':
                raise CheckFailed(f'hci0: {checks.get("adapter /org/bluez/hci0")}')
        finally:
            self.power_all(True)

    def names_bluetoothd_stopped(self):
        self.stack.stop_bluetoothd()
        try:
            status, checks = self.report()
            if status != 1:
                raise CheckFailed(f'exit status {status}')
            self.expect_problem(checks, 'org.bluez', 'not on the system bus')
        finally:
            self.stack.start_bluetoothd()

    def run(self):
        return run_checks([('doctor.' + name, getattr(self, name)) for name in CHECKS])


if __name__ == '__main__':
    if sys.argv[1:] == ['--list']:
        print(';'.join('doctor.' + name for name in CHECKS))
