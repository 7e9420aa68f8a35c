"""The real Bluetooth stack inside the guest: system bus, btvirt's controllers, bluetoothd and
the phone, each started, watched and stopped from here.

Programs start slowly under emulation (a fraction of a second each), so waits poll files and
D-Bus from this process rather than by running tools in a loop.
"""

import json
import os
import re
import signal
import subprocess
import sys

import dbus

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from named_checks import CheckFailed, wait_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
BLUETOOTHD = '/usr/libexec/bluetooth/bluetoothd'
DEBUGFS = '/sys/kernel/debug/bluetooth'
SYSTEM_BUS_SOCKET = '/run/dbus/system_bus_socket'
BLUEZ = 'org.bluez'
OBJECT_MANAGER = 'org.freedesktop.DBus.ObjectManager'
PROPERTIES = 'org.freedesktop.DBus.Properties'
ADAPTER = 'org.bluez.Adapter1'
DEVICE = 'org.bluez.Device1'
CONTROLLER_ATTEMPTS = 4
CONTROLLER_SETUP_S = 8.0
START_TIMEOUT_S = 30.0


def uptime():
    with open('/proc/uptime', encoding='ascii') as f:
        return float(f.read().split()[0])


class Stack:
    """Everything the guest runs besides the scenario, in the order it starts."""

    def __init__(self, log_dir):
        self.log_dir = log_dir
        self.processes = {}
        self.bus = None
        self.timings = {}
        self.bluetoothd_config = None
        self.bluetoothd_debug = True

    def _start(self, name, command, **options):
        log = open(os.path.join(self.log_dir, f'{name}.log'), 'ab')
        options.setdefault('stdout', log)
        options.setdefault('stderr', log)
        process = subprocess.Popen(command, stdin=options.pop('stdin', subprocess.DEVNULL), **options)
        self.processes[name] = (process, log)
        return process

    def _stop(self, name, sig=signal.SIGTERM, timeout=10):
        process, log = self.processes.pop(name, (None, None))
        if process is None:
            return None
        if process.poll() is None:
            process.send_signal(sig)
            try:
                process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        log.close()
        return process.returncode

    def close(self):
        for name in reversed(list(self.processes)):
            self._stop(name)

    # The system bus

    def start_bus(self):
        os.makedirs('/run/dbus', exist_ok=True)
        self._start('dbus-daemon', ['dbus-daemon', '--system', '--nofork', '--nopidfile'])
        wait_until(lambda: os.path.exists(SYSTEM_BUS_SOCKET), 'the system bus', START_TIMEOUT_S)
        self.bus = dbus.SystemBus()
        self.timings['bus up'] = uptime()

    # Controllers

    def _controllers_ready(self):
        return all(os.path.exists(f'{DEBUGFS}/{hci}/features') for hci in ('hci0', 'hci1'))

    def start_controllers(self):
        """Two emulated LE controllers that hear each other. The kernel's set-up of a vhci
        controller sometimes fails (btvirt takes the kernel's first HCI Reset for its own reply);
        debugfs shows a controller's features only after a good set-up, so a failure shows there
        and btvirt starts again."""
        for attempt in range(1, CONTROLLER_ATTEMPTS + 1):
            self._start('btvirt', ['btvirt', '-l2'])
            try:
                wait_until(self._controllers_ready, 'controller set-up', CONTROLLER_SETUP_S)
                self.timings['controllers up'] = uptime()
                self.timings['controller attempts'] = attempt
                return
            except CheckFailed:
                self._stop('btvirt', signal.SIGKILL)
                wait_until(lambda: not os.path.exists(f'{DEBUGFS}/hci0'), 'the failed controllers to go', 10)
        raise RuntimeError(f'btvirt controllers failed to set up {CONTROLLER_ATTEMPTS} times')

    # bluetoothd

    def adapters(self):
        """Adapter path -> properties, as bluetoothd exports them now."""
        try:
            objects = self.bus.get_object(BLUEZ, '/').GetManagedObjects(dbus_interface=OBJECT_MANAGER)
        except dbus.DBusException:
            return {}
        return {str(path): interfaces[ADAPTER] for path, interfaces in objects.items() if ADAPTER in interfaces}

    def start_bluetoothd(self, config=None, debug=None):
        if config is not None:
            self.bluetoothd_config = config
        if debug is not None:
            self.bluetoothd_debug = debug
        command = [BLUETOOTHD, '--nodetach'] + (['--debug'] if self.bluetoothd_debug else [])
        if self.bluetoothd_config is not None:
            command += ['--configfile', self.bluetoothd_config]
        self._start('bluetoothd', command)
        wait_until(lambda: {'/org/bluez/hci0', '/org/bluez/hci1'} <= set(self.adapters()), 'both adapters on D-Bus',
                   START_TIMEOUT_S)
        self.timings.setdefault('bluetoothd up', uptime())

    def stop_bluetoothd(self):
        self._stop('bluetoothd')
        wait_until(lambda: not self.bus.name_has_owner(BLUEZ), 'bluetoothd to leave the bus', START_TIMEOUT_S)

    def adapter_address(self, hci):
        return str(self.adapters()[f'/org/bluez/{hci}']['Address'])

    # btmon: what goes over the air, from the central's controller

    def start_monitor(self):
        path = os.path.join(self.log_dir, 'btmon.txt')
        # Unbuffered, so that a frame is in the file as soon as btmon decoded it.
        self._start('btmon', ['stdbuf', '-o0', 'btmon', '-i', 'hci0'], stdout=open(path, 'wb'))
        self.monitor_path = path

    def monitor_text(self):
        with open(self.monitor_path, encoding='utf-8', errors='replace') as f:
            return f.read()

    # Links, as the phone's side sees them

    def link_handles(self, hci='hci1'):
        listing = subprocess.run(['hcitool', '-i', hci, 'con'], capture_output=True, text=True).stdout
        return [int(handle) for handle in re.findall(r'handle (\d+)', listing)]

    def drop_links(self, hci='hci1', reason=0x08):
        """The phone's side ends its links with `reason` (0x08: connection timeout), as when the
        phone walks out of range."""
        handles = self.link_handles(hci)
        for handle in handles:
            subprocess.run(['hcitool', '-i', hci, 'ledc', str(handle), str(reason)], check=True,
                           capture_output=True)
        return handles

    # The phone

    def start_phone(self):
        command = ['/usr/bin/python3', os.path.join(HERE, 'phone.py'), '--adapter', 'hci1', '--central-adapter', 'hci0']
        process = self._start('phone', command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = process.stdout.readline().decode().strip()
        if line != 'ready':
            raise RuntimeError(f'the phone did not start: {line!r}')
        self.timings['phone up'] = uptime()

    def phone(self, op, **arguments):
        process, _ = self.processes['phone']
        process.stdin.write((json.dumps(dict(op=op, **arguments)) + '\n').encode())
        process.stdin.flush()
        line = process.stdout.readline().decode().strip()
        if line.startswith('ok '):
            return json.loads(line[3:])
        raise RuntimeError(f'the phone refused {op}: {line}')
