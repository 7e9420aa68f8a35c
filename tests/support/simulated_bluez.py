#!/usr/bin/python3
"""A simulated BlueZ on a private D-Bus bus, for the tests of the BlueZ central.

It starts its own dbus-daemon and, on it, dbusmock with our own template
(bluetoothd_template.py), which answers as bluetoothd 5.66 does; the test builds adapters, phones
and their GATT databases and plays the radio (advertisements, notifications, link loss, power,
Service Changed) through the template's org.bluez.Mock interface. Used two ways:

- as a module: `with SimulatedBluez() as bluez: ...` (the end-to-end tests);
- as a program driven over pipes (the C++ tests): it prints "ready <bus address>", then
  answers one JSON command per input line with "ok <result>" or "error <text>". End of input,
  {"op": "quit"}, SIGTERM or the lifetime limit stop everything it started.

Both processes it starts die with it: they get SIGKILL when it dies (PR_SET_PDEATHSIG) and
share its process group, which the C++ side kills as a whole on every path.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

import dbus

from child_lifetime import die_with_parent
from named_checks import wait_until

MOCK = 'org.freedesktop.DBus.Mock'
BLUEZ_MOCK = 'org.bluez.Mock'
ADAPTER = 'org.bluez.Adapter1'
DEVICE = 'org.bluez.Device1'
SERVICE = 'org.bluez.GattService1'
CHARACTERISTIC = 'org.bluez.GattCharacteristic1'
OBJECT_MANAGER = 'org.freedesktop.DBus.ObjectManager'

TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'bluetoothd_template.py')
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


def _raise_code(name, message):
    return f'raise dbus.exceptions.DBusException({message!r}, name={name!r})'


def _bytes(hex_text):
    return dbus.Array([dbus.Byte(b) for b in bytes.fromhex(hex_text)], signature='y')


def plain(value):
    """D-Bus values as JSON-ready Python values."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return float(value)
    return str(value)


def _wait_until(condition, what, timeout=WAIT_TIMEOUT_S):
    wait_until(condition, what, timeout, interval=0.01)


class SimulatedBluez:
    """A private bus with a simulated bluetoothd on it.

    `temporary_timeout`: seconds after which a device nobody bonded or connected is removed
    once it was last heard (bluetoothd's TemporaryTimeout, 30 s; tests shorten it)."""

    def __init__(self, temporary_timeout=30.0):
        self._dir = tempfile.mkdtemp(prefix='quorvin-bluez-')
        self._daemon = None
        self._mock = None
        self._bus = None
        self._acquired = {}
        self.temporary_timeout = temporary_timeout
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
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log, preexec_fn=die_with_parent)
        self.address = self._daemon.stdout.readline().decode().strip()
        if not self.address:
            with open(daemon_log, encoding='utf-8', errors='replace') as log:
                raise RuntimeError('dbus-daemon did not start: ' + log.read())
        self._bus = dbus.bus.BusConnection(self.address)
        self.start_bluez()

    def start_bluez(self):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        parameters = json.dumps({'temporary_timeout': self.temporary_timeout})
        with open(self.log_path, 'ab') as log:
            self._mock = subprocess.Popen(
                ['/usr/bin/python3', '-m', 'dbusmock', '--template', TEMPLATE, '-p', parameters,
                 '--logfile', self.log_path],
                env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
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
        for fd in self._acquired.values():
            os.close(fd)
        self._acquired = {}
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

    def _control(self, method, *args):
        return getattr(self._object('/'), method)(*args, dbus_interface=BLUEZ_MOCK)

    def add_adapter(self, name, powered=True):
        return str(self._control('AddAdapter', name, powered))

    def add_device(self, adapter, address, name=None, rssi=None, uuids=(), connect='resolves',
                   connected=False, paired=False, mtu=None, manufacturer_data=None):
        """A device bluetoothd already holds when the test begins: bonded (`paired`: loaded from
        storage, never expires) or heard by someone before (temporary). Name and RSSI only when
        given; a device holds an RSSI only while a discovery hears it.

        connect: 'resolves', 'connect_only' (ServicesResolved left to the test), or
        'error:<D-Bus error name>:<message>'."""
        options = {'UUIDs': dbus.Array(list(uuids), signature='s'), 'Connect': connect,
                   'Connected': dbus.Boolean(connected), 'Paired': dbus.Boolean(paired)}
        if name is not None:
            options['Name'] = name
        if rssi is not None:
            options['RSSI'] = dbus.Int16(rssi)
        if mtu is not None:
            options['MTU'] = dbus.UInt16(mtu)
        if manufacturer_data:
            options['ManufacturerData'] = dbus.Dictionary(
                {dbus.UInt16(int(k)): v for k, v in manufacturer_data.items()}, signature='qs')
        return str(self._control('AddDevice', adapter, address, dbus.Dictionary(options, signature='sv')))

    @staticmethod
    def device_path(adapter, address):
        """Where BlueZ puts the device object for `address`, once it holds one."""
        return f'/org/bluez/{adapter}/dev_{address.upper().replace(":", "_")}'

    def add_service(self, device, name, uuid):
        """A primary service of the phone whose device object is (or will be) at `device`; BlueZ
        exports it once it has resolved the phone's GATT (at the first connection), at
        `<device>/<name>`. The phone keeps it when BlueZ forgets the device."""
        return str(self._control('AddService', device, name, uuid))

    def add_characteristic(self, service, name, uuid, flags, value='', read_echo='before'):
        """`read_echo`: when ReadValue announces the value it read as a change of Value: 'before'
        the reply, as bluetoothd does (it flushes the cache's signal first), 'after' it, or None
        for never."""
        return str(self._control('AddCharacteristic', service, name, uuid, dbus.Array(list(flags), signature='s'),
                                 _bytes(value), read_echo or ''))

    # Behaviour

    def notify(self, path, value):
        """The phone notifies; returns what BlueZ did with it: 'socket', 'signal xN' (one Value
        signal per StartNotify session) or 'dropped: <why>'."""
        return str(self._control('Notify', path, _bytes(value)))

    def notify_during_next_read(self, path, value):
        """The phone notifies between the next read of the characteristic and its answer."""
        self._control('NotifyDuringNextRead', path, _bytes(value))

    def set_phone_value(self, path, value):
        """What the phone answers the next read with."""
        self._control('SetPhoneValue', path, _bytes(value))

    def refuse(self, path, operation, att_code):
        """From now on the phone answers `operation` ('read', 'write', 'notify') with this ATT
        error code (0 accepts again); BlueZ turns it into its D-Bus error."""
        self._control('Refuse', path, operation, dbus.Byte(att_code))

    # Pairing

    def require_security(self, path, key):
        """The phone keeps the characteristic behind a link encrypted with `key`
        ('unauthenticated', 'authenticated', or '' for none)."""
        self._control('RequireSecurity', path, key)

    def set_phone_user(self, device, answer):
        """How the phone's user answers a pairing: 'accept', 'refuse' or 'ignore'."""
        self._control('SetPhoneUser', device, answer)

    def phone_forgets_bond(self, device):
        self._control('PhoneForgetsBond', device)

    def set_pairing_step(self, seconds):
        self._control('SetPairingStep', dbus.Double(seconds))

    def set_link_report_delay(self, seconds):
        """How long after a Connect that failed on a forgotten bond the kernel reports the link
        that came up and went (0: before bluetoothd answers another call)."""
        self._control('SetLinkReportDelay', dbus.Double(seconds))

    def agents(self):
        """{'agents': [...], 'default_requests': [...], 'questions': [...]}"""
        return json.loads(str(self._control('Agents')))

    def ask_agent(self, device, method):
        """bluetoothd asks the head agent about `device`: 'accepted' or the error it answered."""
        return str(self._object('/').AskAgent(device, method, dbus_interface=BLUEZ_MOCK, timeout=70))

    def set_property(self, path, interface, name, value):
        if interface == CHARACTERISTIC and name == 'Value':
            value = _bytes(value)
        elif isinstance(value, bool):
            value = dbus.Boolean(value)
        self._control('SetProperty', path, interface, name, value)

    def remove_device(self, adapter, device):
        self._object(f'/org/bluez/{adapter}').RemoveDevice(dbus.ObjectPath(device), dbus_interface=ADAPTER)

    def advertise(self, adapter, address, name=None, rssi=None, uuids=(), manufacturer_data=None, interval_ms=0,
                  service_data=None, connectable=True):
        """The phone advertises once (interval_ms 0) or keeps advertising every interval_ms until
        stop_advertising; heard only while a discovery runs. Returns 'heard' or 'unheard' for
        the advertisement sent now. manufacturer_data: {company id: hex}; service_data:
        {uuid: hex}; connectable: False for an advertisement that takes no connection (a
        beacon's)."""
        adv = {'UUIDs': dbus.Array(list(uuids), signature='s')}
        if not connectable:
            adv['Connectable'] = dbus.Boolean(False)
        if name is not None:
            adv['Name'] = name
        if rssi is not None:
            adv['RSSI'] = dbus.Int16(rssi)
        if manufacturer_data:
            adv['ManufacturerData'] = dbus.Dictionary(
                {dbus.UInt16(int(k)): v for k, v in manufacturer_data.items()}, signature='qs')
        if service_data:
            adv['ServiceData'] = dbus.Dictionary(service_data, signature='ss')
        return str(self._control('Advertise', adapter, address, dbus.Dictionary(adv, signature='sv'),
                                 dbus.UInt32(interval_ms)))

    def stop_advertising(self, address):
        self._control('StopAdvertising', address)

    def drop_link(self, device):
        """The phone walks away: the link drops without anyone asking."""
        self._control('DropLink', device)

    def set_connect_mode(self, device, mode):
        """How the phone answers the next connections: 'resolves', 'connect_only', 'waits' (each
        attempt stays under way until finish_connect, as a phone out of range) or
        'error:<D-Bus error name>:<message>'."""
        self._control('SetConnectMode', device, mode)

    def connect_under_way(self, device):
        return bool(self._control('ConnectUnderWay', device))

    def finish_connect(self, device, outcome=''):
        """The attempt under way ends: '' brings the link up, 'error:<name>:<message>' fails it."""
        self._control('FinishConnect', device, outcome)

    def power_off(self, adapter):
        self._control('PowerOff', adapter)

    def power_on(self, adapter):
        self._control('PowerOn', adapter)

    def remove_adapter(self, adapter):
        """The controller goes away, as a USB adapter that is unplugged."""
        self._control('RemoveAdapter', adapter)

    def service_changed(self, device):
        """The phone's app restarted: its services and characteristics move; returns old -> new paths."""
        return json.loads(str(self._control('ServiceChanged', device)))

    def expire(self, device):
        """The temporary timeout runs out now: 'removed', or 'kept' (bonded or connected)."""
        return str(self._control('Expire', device))

    def set_temporary_timeout(self, seconds):
        self._control('SetTemporaryTimeout', float(seconds))

    def sessions(self, path):
        """{'notify': [{'owner', 'registered'}], 'acquired': owner or '', 'notifying': bool}."""
        return json.loads(str(self._control('Sessions', path)))

    def discovery_sessions(self, adapter):
        """The unique names of the clients whose discovery runs."""
        return json.loads(str(self._control('DiscoverySessions', adapter)))

    def wait_discovery_stopped(self, adapter):
        _wait_until(lambda: not self.discovery_sessions(adapter), f'discovery on {adapter} to stop')

    def phone_writes(self, path):
        """Every write that reached the phone, as "<hex>:<procedure>"."""
        return json.loads(str(self._control('PhoneWrites', path)))

    def last_write(self, path):
        """The last write that reached the phone, "<hex>:<procedure>", or ''."""
        return str(self._control('LastWrite', path))

    def fail(self, path, interface, method, in_signature, out_signature, error_name, message):
        """From now on `method` answers with the given D-Bus error."""
        self._object(path).AddMethod(interface, method, in_signature, out_signature,
                                     _raise_code(error_name, message), dbus_interface=MOCK)

    def fail_next(self, path, interface, method, error_name, message, count=1):
        """The next `count` calls of `method` answer the given D-Bus error and change nothing;
        later ones behave as before."""
        self._control('FailNext', path, interface, method, error_name, message, dbus.UInt32(count))

    def drop_link_during_next(self, path, interface, method):
        """The link drops while the next call of `method` on `path` is with BlueZ."""
        self._control('DropLinkDuringNext', path, interface, method)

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
                return sum(1 for line in log if line.split(None, 2)[1:2] == [method.encode()]) >= count
        _wait_until(seen, f'{count} call(s) of {method}')

    # Another application on the same bus (this fixture's own connection)

    @property
    def client_name(self):
        return str(self._bus.get_unique_name())

    def client_connect(self, device):
        self._object(device).Connect(dbus_interface='org.bluez.Device1')

    def client_disconnect(self, device):
        self._object(device).Disconnect(dbus_interface='org.bluez.Device1')

    def client_get(self, path, interface, name):
        """A property as another application reads it; None when the object is gone."""
        try:
            return plain(self._object(path).Get(interface, name, dbus_interface='org.freedesktop.DBus.Properties'))
        except dbus.DBusException:
            return None

    def client_read(self, path):
        value = self._object(path).ReadValue(dbus.Dictionary(signature='sv'), dbus_interface=CHARACTERISTIC,
                                             byte_arrays=True)
        return bytes(value).hex()

    def client_start_notify(self, path):
        self._object(path).StartNotify(dbus_interface=CHARACTERISTIC)

    def client_stop_notify(self, path):
        self._object(path).StopNotify(dbus_interface=CHARACTERISTIC)

    def client_acquire_notify(self, path):
        """Acquires the characteristic's notifications; returns the MTU. The socket is kept
        until client_release or the end."""
        fd, mtu = self._object(path).AcquireNotify(dbus.Dictionary(signature='sv'), dbus_interface=CHARACTERISTIC)
        self._acquired[path] = fd.take()
        return int(mtu)

    def client_receive(self, path, size=1024):
        """The next notification on the acquired socket of `path` as bytes; b'' once BlueZ closed it."""
        return os.read(self._acquired[path], size)

    def client_release(self, path):
        os.close(self._acquired.pop(path))


def _serve(bluez, lines, out):
    operations = {
        'adapter': lambda c: bluez.add_adapter(c['name'], c.get('powered', True)),
        'device': lambda c: bluez.add_device(c['adapter'], c['address'], c.get('name'), c.get('rssi'),
                                             c.get('uuids', []), c.get('connect', 'resolves'),
                                             c.get('connected', False), c.get('paired', False), c.get('mtu')),
        'service': lambda c: bluez.add_service(c['device'], c['name'], c['uuid']),
        'characteristic': lambda c: bluez.add_characteristic(c['service'], c['name'], c['uuid'], c['flags'],
                                                             c.get('value', ''), c.get('read_echo', 'before')),
        'notify': lambda c: bluez.notify(c['path'], c['value']),
        'set_phone_value': lambda c: bluez.set_phone_value(c['path'], c['value']),
        'notify_during_next_read': lambda c: bluez.notify_during_next_read(c['path'], c['value']),
        'refuse': lambda c: bluez.refuse(c['path'], c['operation'], c['att']),
        'set': lambda c: bluez.set_property(c['path'], c['interface'], c['name'], c['value']),
        'remove_device': lambda c: bluez.remove_device(c['adapter'], c['device']),
        'advertise': lambda c: bluez.advertise(c.get('adapter', 'hci0'), c['address'], c.get('name'), c.get('rssi'),
                                               c.get('uuids', []), c.get('manufacturer_data'),
                                               c.get('interval_ms', 0), c.get('service_data')),
        'stop_advertising': lambda c: bluez.stop_advertising(c['address']),
        'drop_link': lambda c: bluez.drop_link(c['device']),
        'set_connect_mode': lambda c: bluez.set_connect_mode(c['device'], c['mode']),
        'connect_under_way': lambda c: 'true' if bluez.connect_under_way(c['device']) else 'false',
        'finish_connect': lambda c: bluez.finish_connect(c['device'], c.get('outcome', '')),
        'power_off': lambda c: bluez.power_off(c.get('adapter', 'hci0')),
        'power_on': lambda c: bluez.power_on(c.get('adapter', 'hci0')),
        'remove_adapter': lambda c: bluez.remove_adapter(c['adapter']),
        'service_changed': lambda c: json.dumps(bluez.service_changed(c['device']), sort_keys=True),
        'expire': lambda c: bluez.expire(c['device']),
        'set_temporary_timeout': lambda c: bluez.set_temporary_timeout(c['seconds']),
        'sessions': lambda c: json.dumps(bluez.sessions(c['path']), sort_keys=True),
        'discovery_sessions': lambda c: json.dumps(bluez.discovery_sessions(c.get('adapter', 'hci0'))),
        'wait_discovery_stopped': lambda c: bluez.wait_discovery_stopped(c.get('adapter', 'hci0')),
        'last_write': lambda c: bluez.last_write(c['path']),
        'fail': lambda c: bluez.fail(c['path'], c['interface'], c['method'], c['in'], c['out'], c['error'],
                                     c['message']),
        'fail_next': lambda c: bluez.fail_next(c['path'], c['interface'], c['method'], c['error'], c['message'],
                                               c.get('count', 1)),
        'drop_link_during_next': lambda c: bluez.drop_link_during_next(c['path'], c['interface'], c['method']),
        'hang': lambda c: bluez.hang(c['path'], c['interface'], c['method'], c['in'], c['out']),
        'call_count': lambda c: bluez.call_count(c['path'], c['method']),
        'calls': lambda c: json.dumps(plain(bluez.calls(c['path'], c['method'])), sort_keys=True),
        'writes': lambda c: ','.join(bluez.writes(c['path'])),
        'wait_call': lambda c: bluez.wait_call(c['method'], c.get('count', 1)),
        'client_name': lambda c: bluez.client_name,
        'client_connect': lambda c: bluez.client_connect(c['device']),
        'client_read': lambda c: bluez.client_read(c['path']),
        'client_start_notify': lambda c: bluez.client_start_notify(c['path']),
        'client_stop_notify': lambda c: bluez.client_stop_notify(c['path']),
        'client_acquire_notify': lambda c: bluez.client_acquire_notify(c['path']),
        'client_receive': lambda c: bluez.client_receive(c['path']).hex(),
        'client_release': lambda c: bluez.client_release(c['path']),
        'require_security': lambda c: bluez.require_security(c['path'], c['key']),
        'set_phone_user': lambda c: bluez.set_phone_user(c['device'], c['answer']),
        'phone_forgets_bond': lambda c: bluez.phone_forgets_bond(c['device']),
        'set_pairing_step': lambda c: bluez.set_pairing_step(c['seconds']),
        'set_link_report_delay': lambda c: bluez.set_link_report_delay(c['seconds']),
        'agents': lambda c: json.dumps(bluez.agents(), sort_keys=True),
        'ask_agent': lambda c: bluez.ask_agent(c['device'], c['method']),
        'start_bluez': lambda c: bluez.start_bluez(),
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
    parser.add_argument('--temporary-timeout', type=float, default=30.0,
                        help="seconds before BlueZ removes a device it no longer hears (bluetoothd's TemporaryTimeout)")
    arguments = parser.parse_args()

    def stop(signum, _frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGALRM, stop)
    signal.alarm(arguments.lifetime)

    with SimulatedBluez(arguments.temporary_timeout) as bluez:
        sys.stdout.write(f'ready {bluez.address}\n')
        sys.stdout.flush()
        _serve(bluez, sys.stdin, sys.stdout)


if __name__ == '__main__':
    main()
