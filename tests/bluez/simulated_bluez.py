#!/usr/bin/python3
"""A simulated BlueZ on a private D-Bus bus, for the tests of the BlueZ central.

It starts its own dbus-daemon and python-dbusmock's bluez5 template on it, then builds adapters,
devices and the GATT objects the template lacks through dbusmock's org.freedesktop.DBus.Mock
interface. Used two ways:

- as a module: `with SimulatedBluez() as bluez: ...` (the end-to-end tests);
- as a program driven over pipes (the C++ tests): it prints "ready <bus address>", then
  answers one JSON command per input line with "ok <result>" or "error <text>". End of input,
  {"op": "quit"}, SIGTERM or the lifetime limit stop everything it started.

Both processes it starts die with it: they get SIGKILL when it dies (PR_SET_PDEATHSIG) and
share its process group, which the C++ side kills as a whole on every path.
"""

import argparse
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import dbus

MOCK = 'org.freedesktop.DBus.Mock'
BLUEZ_MOCK = 'org.bluez.Mock'
ADAPTER = 'org.bluez.Adapter1'
DEVICE = 'org.bluez.Device1'
SERVICE = 'org.bluez.GattService1'
CHARACTERISTIC = 'org.bluez.GattCharacteristic1'
OBJECT_MANAGER = 'org.freedesktop.DBus.ObjectManager'

START_TIMEOUT_S = 10.0
WAIT_TIMEOUT_S = 10.0

BUS_CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
'''

# Device1.Connect as BlueZ does it for an LE device: the link comes up, and ServicesResolved
# follows once GATT discovery is done ('connect_only' leaves that to the test).
CONNECT_CODE = {
    'resolves': "self.UpdateProperties('org.bluez.Device1', "
                "{'Connected': dbus.Boolean(True), 'ServicesResolved': dbus.Boolean(True)})",
    'connect_only': "self.UpdateProperties('org.bluez.Device1', {'Connected': dbus.Boolean(True)})",
}
DISCONNECT_CODE = ("self.UpdateProperties('org.bluez.Device1', "
                   "{'Connected': dbus.Boolean(False), 'ServicesResolved': dbus.Boolean(False)})")


def _die_with_parent():
    """Runs in the child before exec: SIGKILL when the fixture dies, however it dies."""
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_pdeathsig = 1
    libc.prctl(pr_set_pdeathsig, signal.SIGKILL)


def _raise_code(name, message):
    return f'raise dbus.exceptions.DBusException({message!r}, name={name!r})'


def _bytes(hex_text):
    return dbus.Array([dbus.Byte(b) for b in bytes.fromhex(hex_text)], signature='y')


def _plain(value):
    """D-Bus values as JSON-ready Python values."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return float(value)
    return str(value)


def _wait_until(condition, what, timeout=WAIT_TIMEOUT_S):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(f'timed out waiting for {what}')
        time.sleep(0.01)


class SimulatedBluez:
    def __init__(self):
        self._dir = tempfile.mkdtemp(prefix='quorvin-bluez-')
        self._daemon = None
        self._mock = None
        self._bus = None
        self.log_path = os.path.join(self._dir, 'dbusmock.log')
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    # Processes

    def _start(self):
        socket = os.path.join(self._dir, 'bus')
        config = os.path.join(self._dir, 'bus.conf')
        with open(config, 'w', encoding='utf-8') as f:
            f.write(BUS_CONFIG.format(socket=socket))
        daemon_log = os.path.join(self._dir, 'dbus-daemon.log')
        with open(daemon_log, 'ab') as log:
            self._daemon = subprocess.Popen(
                ['dbus-daemon', '--nofork', '--nopidfile', f'--config-file={config}', '--print-address'],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log, preexec_fn=_die_with_parent)
        self.address = self._daemon.stdout.readline().decode().strip()
        if not self.address:
            with open(daemon_log, encoding='utf-8', errors='replace') as log:
                raise RuntimeError('dbus-daemon did not start: ' + log.read())
        self._bus = dbus.bus.BusConnection(self.address)
        self.start_bluez()

    def start_bluez(self):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        with open(self.log_path, 'ab') as log:
            self._mock = subprocess.Popen(
                ['/usr/bin/python3', '-m', 'dbusmock', '--template', 'bluez5', '--logfile', self.log_path],
                env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        _wait_until(lambda: self._bus.name_has_owner('org.bluez'), 'org.bluez on the bus', START_TIMEOUT_S)

    def kill_bluez(self):
        """BlueZ dies: its name leaves the bus and calls in flight get no reply."""
        self._mock.kill()
        self._mock.wait()
        _wait_until(lambda: not self._bus.name_has_owner('org.bluez'), 'org.bluez to leave the bus')

    def kill_bus(self):
        """The system bus itself dies, and BlueZ with it."""
        self._daemon.kill()
        self._daemon.wait()
        self._mock.wait(timeout=WAIT_TIMEOUT_S)

    def close(self):
        for process in (self._mock, self._daemon):
            if process is not None and process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        if self._daemon is not None and self._daemon.stdout is not None:
            self._daemon.stdout.close()
        self._mock = self._daemon = None
        shutil.rmtree(self._dir, ignore_errors=True)

    # Objects

    def _object(self, path):
        return self._bus.get_object('org.bluez', path)

    def _add_object(self, path, interface, properties, methods):
        self._object('/').AddObject(path, interface, properties, methods, dbus_interface=MOCK)
        self._object('/').EmitSignal(OBJECT_MANAGER, 'InterfacesAdded', 'oa{sa{sv}}',
                                     [dbus.ObjectPath(path),
                                      dbus.Dictionary({interface: dbus.Dictionary(properties, signature='sv')},
                                                      signature='sa{sv}')],
                                     dbus_interface=MOCK)
        return path

    def add_adapter(self, name, powered=True):
        path = self._object('/').AddAdapter(name, 'quorvin-test', dbus_interface=BLUEZ_MOCK)
        if not powered:
            self.set_property(path, ADAPTER, 'Powered', False)
        return str(path)

    def add_device(self, adapter, address, name=None, rssi=None, uuids=(), connect='resolves',
                   connected=False):
        """A device as BlueZ lists it after advertisements: Name and RSSI only when heard.

        connect: 'resolves', 'connect_only', or 'error:<D-Bus error name>:<message>'."""
        adapter_path = f'/org/bluez/{adapter}'
        path = f'{adapter_path}/dev_{address.replace(":", "_").upper()}'
        properties = {
            'Address': dbus.String(address),
            'AddressType': dbus.String('random'),
            'Alias': dbus.String(name or address.replace(':', '-')),
            'Adapter': dbus.ObjectPath(adapter_path),
            'UUIDs': dbus.Array(list(uuids), signature='s'),
            'Paired': dbus.Boolean(False),
            'Connected': dbus.Boolean(connected),
            'ServicesResolved': dbus.Boolean(connected),
            'Trusted': dbus.Boolean(False),
            'Blocked': dbus.Boolean(False),
            'LegacyPairing': dbus.Boolean(False),
        }
        if name is not None:
            properties['Name'] = dbus.String(name)
        if rssi is not None:
            properties['RSSI'] = dbus.Int16(rssi)
        if connect.startswith('error:'):
            _, error_name, message = connect.split(':', 2)
            connect_code = _raise_code(error_name, message)
        else:
            connect_code = CONNECT_CODE[connect]
        return self._add_object(path, DEVICE, properties, [
            ('Connect', '', '', connect_code),
            ('Disconnect', '', '', DISCONNECT_CODE),
        ])

    def add_service(self, device, name, uuid):
        path = f'{device}/{name}'
        return self._add_object(path, SERVICE, {
            'UUID': dbus.String(uuid),
            'Primary': dbus.Boolean(True),
            'Device': dbus.ObjectPath(device),
        }, [])

    def add_characteristic(self, service, name, uuid, flags, value='', read_echo='after'):
        """`read_echo`: when ReadValue announces the value it read as a change of Value, as BlueZ
        does (it keeps a read's result as the cached Value): 'after' the reply, which is what
        BlueZ's idle-time property signals do, 'before' it, or None for never."""
        path = f'{service}/{name}'
        read_code = f"ret = self.props['{CHARACTERISTIC}']['Value']"
        if read_echo == 'before':
            read_code += f"\nself.UpdateProperties('{CHARACTERISTIC}', {{'Value': ret}})"
        elif read_echo == 'after':
            # Defaults bind the names: a lambda made in exec'd code sees no exec locals.
            read_code += ("\nfrom gi.repository import GLib"
                          f"\nGLib.idle_add(lambda o=self, v=ret: o.UpdateProperties('{CHARACTERISTIC}', "
                          "{'Value': v}) and False)")
        return self._add_object(path, CHARACTERISTIC, {
            'UUID': dbus.String(uuid),
            'Service': dbus.ObjectPath(service),
            'Value': _bytes(value),
            'Notifying': dbus.Boolean(False),
            'Flags': dbus.Array(list(flags), signature='s'),
        }, [
            ('ReadValue', 'a{sv}', 'ay', read_code),
            ('WriteValue', 'aya{sv}', '', ''),
            ('StartNotify', '', '', f"self.UpdateProperties('{CHARACTERISTIC}', {{'Notifying': dbus.Boolean(True)}})"),
            ('StopNotify', '', '', f"self.UpdateProperties('{CHARACTERISTIC}', {{'Notifying': dbus.Boolean(False)}})"),
        ])

    # Behaviour

    def notify(self, path, value):
        """The phone notifies: the characteristic's Value changes."""
        self.set_property(path, CHARACTERISTIC, 'Value', value)

    def set_property(self, path, interface, name, value):
        if interface == CHARACTERISTIC and name == 'Value':
            value = _bytes(value)
        self._object(path).UpdateProperties(interface, {name: value}, dbus_interface=MOCK)

    def remove_device(self, adapter, device):
        self._object(f'/org/bluez/{adapter}').RemoveDevice(dbus.ObjectPath(device), dbus_interface=ADAPTER)

    def fail(self, path, interface, method, in_signature, out_signature, error_name, message):
        """From now on `method` answers with the given D-Bus error."""
        self._object(path).AddMethod(interface, method, in_signature, out_signature,
                                     _raise_code(error_name, message), dbus_interface=MOCK)

    def hang(self, path, interface, method, in_signature, out_signature):
        """From now on `method` never answers (and BlueZ stops answering anything)."""
        self._object(path).AddMethod(interface, method, in_signature, out_signature,
                                     'import time; time.sleep(3600)', dbus_interface=MOCK)

    def calls(self, path, method):
        return [list(args) for _, args in self._object(path).GetMethodCalls(method, dbus_interface=MOCK)]

    def call_count(self, path, method):
        return len(self.calls(path, method))

    def writes(self, path):
        """Each WriteValue as "<hex value>:<type option>"."""
        return [bytes(args[0]).hex() + ':' + str(args[1].get('type', '')) for args in self.calls(path, 'WriteValue')]

    def wait_call(self, method, count=1):
        """Waits until BlueZ has received `count` calls of `method`, even one it is still
        running; dbusmock logs each call before it runs it."""
        def seen():
            with open(self.log_path, 'rb') as log:
                return sum(1 for line in log if line.split(b' ', 2)[1:2] == [method.encode()]) >= count
        _wait_until(seen, f'{count} call(s) of {method}')


def _serve(bluez, lines, out):
    operations = {
        'adapter': lambda c: bluez.add_adapter(c['name'], c.get('powered', True)),
        'device': lambda c: bluez.add_device(c['adapter'], c['address'], c.get('name'), c.get('rssi'),
                                             c.get('uuids', []), c.get('connect', 'resolves'),
                                             c.get('connected', False)),
        'service': lambda c: bluez.add_service(c['device'], c['name'], c['uuid']),
        'characteristic': lambda c: bluez.add_characteristic(c['service'], c['name'], c['uuid'], c['flags'],
                                                             c.get('value', ''), c.get('read_echo', 'after')),
        'notify': lambda c: bluez.notify(c['path'], c['value']),
        'set': lambda c: bluez.set_property(c['path'], c['interface'], c['name'], c['value']),
        'remove_device': lambda c: bluez.remove_device(c['adapter'], c['device']),
        'fail': lambda c: bluez.fail(c['path'], c['interface'], c['method'], c['in'], c['out'], c['error'],
                                     c['message']),
        'hang': lambda c: bluez.hang(c['path'], c['interface'], c['method'], c['in'], c['out']),
        'call_count': lambda c: bluez.call_count(c['path'], c['method']),
        'calls': lambda c: json.dumps(_plain(bluez.calls(c['path'], c['method'])), sort_keys=True),
        'writes': lambda c: ','.join(bluez.writes(c['path'])),
        'wait_call': lambda c: bluez.wait_call(c['method'], c.get('count', 1)),
        'kill_bluez': lambda c: bluez.kill_bluez(),
        'kill_bus': lambda c: bluez.kill_bus(),
    }
    for line in lines:
        command = json.loads(line)
        if command['op'] == 'quit':
            break
        try:
            result = operations[command['op']](command)
            out.write(f'ok {"" if result is None else result}\n')
        except Exception as e:  # the test sees the reason and decides
            out.write(f'error {type(e).__name__}: {e}'.replace('\n', ' ') + '\n')
        out.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--lifetime', type=int, default=600, help='seconds before giving up on its driver')
    arguments = parser.parse_args()

    def stop(signum, _frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGALRM, stop)
    signal.alarm(arguments.lifetime)

    with SimulatedBluez() as bluez:
        sys.stdout.write(f'ready {bluez.address}\n')
        sys.stdout.flush()
        _serve(bluez, sys.stdin, sys.stdout)


if __name__ == '__main__':
    main()
