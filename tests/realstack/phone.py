#!/usr/bin/python3
"""A Quorvin phone served by the real bluetoothd from one of its adapters.

It publishes a GATT application through GattManager1 and an advertisement through
LEAdvertisingManager1 on its adapter, and is driven over standard input: one JSON command per
line, answered on standard output by one line, "ok <JSON result>" or "error <text>". It prints
"ready" once both are registered.

What it keeps doing by itself:
- notifications carry a counter per characteristic (4 bytes, big-endian), so loss and
  duplicates show;
- it advertises again whenever the central's adapter starts discovering (btvirt reports an
  advertisement only when advertising or scanning is switched on, and that report can reach the
  kernel before discovery is active; a real phone advertises all the time);
- when bluetoothd restarts it registers everything again.

The central's adapter and its own are given on the command line (hci0 and hci1 in the rig).
"""

import argparse
import json
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BLUEZ = 'org.bluez'
OBJECT_MANAGER = 'org.freedesktop.DBus.ObjectManager'
PROPERTIES = 'org.freedesktop.DBus.Properties'
ADAPTER = 'org.bluez.Adapter1'
GATT_MANAGER = 'org.bluez.GattManager1'
ADVERTISING_MANAGER = 'org.bluez.LEAdvertisingManager1'
ADVERTISEMENT = 'org.bluez.LEAdvertisement1'
SERVICE = 'org.bluez.GattService1'
CHARACTERISTIC = 'org.bluez.GattCharacteristic1'

QUORVIN_SERVICE = 'ae55be01-c0de-e5c1-b1e1-000000000001'
BATTERY_SERVICE = '0000180f-0000-1000-8000-00805f9b34fb'
# A service the phone puts in front of the others when it announces Service Changed, so that
# every handle behind it moves.
EXTRA_SERVICE = '0000180a-0000-1000-8000-00805f9b34fb'
EXTRA_CHARACTERISTIC = '00002a29-0000-1000-8000-00805f9b34fb'

# (service, characteristic, flags, initial value); the roles the Quorvin app gives them.
CHARACTERISTICS = [
    (QUORVIN_SERVICE, 'ae55be01-c0de-e5c1-b1e1-000000000002', ['read', 'notify'], '0102a0ff'),       # auth
    (QUORVIN_SERVICE, 'ae55be01-c0de-e5c1-b1e1-000000000003', ['write', 'indicate'], ''),            # request
    (QUORVIN_SERVICE, 'ae55be01-c0de-e5c1-b1e1-000000000010',
     ['write-without-response', 'write', 'notify'], ''),                                             # command
    (QUORVIN_SERVICE, 'ae55be01-c0de-e5c1-b1e1-000000000011', ['notify'], ''),                       # events
    (QUORVIN_SERVICE, 'ae55be01-c0de-e5c1-b1e1-0000000000c1', ['write'], ''),                        # write-only
    (QUORVIN_SERVICE, 'ae55be01-c0de-e5c1-b1e1-0000000000ff', ['read', 'notify'], '77'),             # not allowlisted
    (BATTERY_SERVICE, '00002a19-0000-1000-8000-00805f9b34fb', ['read', 'notify'], '64'),             # battery level
]

# Kept behind an encrypted link, as a phone app keeps sign-in data: bluetoothd answers reads and
# writes of the first with Insufficient Encryption until the link is encrypted, and of the second
# with Insufficient Authentication until it is encrypted with a key made by authenticated (MITM)
# pairing, which a central without display or keyboard cannot make. Added on request
# ("encrypted"), so that the phone's other characteristics stay as they were.
ENCRYPTED_CHARACTERISTICS = [
    (QUORVIN_SERVICE, 'ae55be01-c0de-e5c1-b1e1-0000000000a1',
     ['read', 'write', 'notify', 'encrypt-read', 'encrypt-write', 'encrypt-notify'], 'c0ffee'),
    (QUORVIN_SERVICE, 'ae55be01-c0de-e5c1-b1e1-0000000000a2',
     ['read', 'write', 'encrypt-authenticated-read', 'encrypt-authenticated-write'], 'beef'),
]

APP_PATH = '/app/quorvin/phone'
AGENT_PATH = '/app/quorvin/user'
AGENT = 'org.bluez.Agent1'
AGENT_MANAGER = 'org.bluez.AgentManager1'
ADVERTISEMENT_PATH = '/app/quorvin/advertisement'
REGISTER_TIMEOUT_S = 20


def _say(line):
    sys.stdout.write(line + '\n')
    sys.stdout.flush()


def _wait_call(method, *args):
    """Calls `method` and runs the main loop until it answers: bluetoothd calls back into this
    process (GetManagedObjects, the advertisement's properties) before it answers a
    registration, so a blocking call would never see the answer."""
    outcome = []
    method(*args, reply_handler=lambda *reply: outcome.append(('ok', reply)),
           error_handler=lambda error: outcome.append(('error', error)), timeout=REGISTER_TIMEOUT_S)
    context = GLib.MainContext.default()
    while not outcome:
        context.iteration(True)
    kind, value = outcome[0]
    if kind == 'error':
        raise value
    return value


def _log(text):
    sys.stderr.write(f'phone: {text}\n')
    sys.stderr.flush()


class Characteristic(dbus.service.Object):
    def __init__(self, bus, path, service_path, uuid, flags, value):
        super().__init__(bus, path)
        self.path = path
        self.service_path = service_path
        self.uuid = uuid
        self.flags = flags
        self.value = bytes.fromhex(value)
        self.notifying = False
        self.counter = 0
        self.writes = []

    def properties(self):
        return {CHARACTERISTIC: {
            'UUID': self.uuid,
            'Service': dbus.ObjectPath(self.service_path),
            'Flags': dbus.Array(self.flags, signature='s'),
        }}

    @dbus.service.method(CHARACTERISTIC, in_signature='a{sv}', out_signature='ay')
    def ReadValue(self, options):
        return dbus.Array(self.value, signature='y')

    @dbus.service.method(CHARACTERISTIC, in_signature='aya{sv}')
    def WriteValue(self, value, options):
        self.writes.append(bytes(value).hex())
        self.value = bytes(value)

    @dbus.service.method(CHARACTERISTIC)
    def StartNotify(self):
        self.notifying = True

    @dbus.service.method(CHARACTERISTIC)
    def StopNotify(self):
        self.notifying = False

    @dbus.service.signal(PROPERTIES, signature='sa{sv}as')
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def notify_next(self):
        self.counter += 1
        value = self.counter.to_bytes(4, 'big')
        self.PropertiesChanged(CHARACTERISTIC, {'Value': dbus.Array(value, signature='y')}, [])


class Service(dbus.service.Object):
    def __init__(self, bus, path, uuid):
        super().__init__(bus, path)
        self.path = path
        self.uuid = uuid

    def properties(self):
        return {SERVICE: {'UUID': self.uuid, 'Primary': dbus.Boolean(True)}}


class Application(dbus.service.Object):
    """The GATT application: an object manager over its services and characteristics."""

    def __init__(self, bus, path, generation, extra_service, encrypted):
        super().__init__(bus, path)
        self.path = path
        self.objects = []
        layout = []
        if extra_service:
            layout.append((EXTRA_SERVICE, EXTRA_CHARACTERISTIC, ['read'], '51756f7276696e'))
        layout.extend(CHARACTERISTICS)
        if encrypted:
            layout.extend(ENCRYPTED_CHARACTERISTICS)
        services = {}
        for service_uuid, uuid, flags, value in layout:
            if service_uuid not in services:
                services[service_uuid] = Service(bus, f'{path}/g{generation}/service{len(services)}', service_uuid)
                self.objects.append(services[service_uuid])
            service = services[service_uuid]
            index = sum(1 for o in self.objects if isinstance(o, Characteristic))
            self.objects.append(Characteristic(bus, f'{service.path}/char{index}', service.path, uuid, flags, value))

    def characteristics(self):
        return {o.uuid: o for o in self.objects if isinstance(o, Characteristic)}

    def withdraw(self):
        for o in self.objects:
            o.remove_from_connection()
        self.remove_from_connection()

    @dbus.service.method(OBJECT_MANAGER, out_signature='a{oa{sa{sv}}}')
    def GetManagedObjects(self):
        return {dbus.ObjectPath(o.path): o.properties() for o in self.objects}


class Advertisement(dbus.service.Object):
    def __init__(self, bus, path, name):
        super().__init__(bus, path)
        self.name = name

    @dbus.service.method(PROPERTIES, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return {
            'Type': 'peripheral',
            'ServiceUUIDs': dbus.Array([QUORVIN_SERVICE], signature='s'),
            'LocalName': self.name,
        }

    @dbus.service.method(ADVERTISEMENT)
    def Release(self):
        pass


class User(dbus.service.Object):
    """The phone's user, as its pairing dialog asks them: an org.bluez.Agent1 of the phone's own
    process that answers only for devices of the phone's adapter and refuses anything else.

    `answer` is what the user does: "accept", "refuse" (taps Cancel) or "ignore" (leaves the
    dialog open: the request is never answered, and bluetoothd's or the link's limit ends it).
    Every request is recorded, with what was answered."""

    def __init__(self, bus, adapter_path):
        super().__init__(bus, AGENT_PATH)
        self.adapter_path = adapter_path
        self.answer = 'accept'
        self.requests = []
        self.held = []

    def _ours(self, device):
        return str(device).startswith(self.adapter_path + '/')

    def _decide(self, method, device, ok, error):
        if not self._ours(device):
            self.requests.append({'method': method, 'device': str(device), 'answer': 'not ours'})
            error(dbus.DBusException('not this phone\'s device', name='org.bluez.Error.Rejected'))
            return
        self.requests.append({'method': method, 'device': str(device), 'answer': self.answer})
        if self.answer == 'accept':
            ok()
        elif self.answer == 'refuse':
            error(dbus.DBusException('the user tapped Cancel', name='org.bluez.Error.Rejected'))
        else:
            self.held.append(error)

    @dbus.service.method(AGENT, in_signature='o', async_callbacks=('ok', 'error'))
    def RequestAuthorization(self, device, ok, error):
        self._decide('RequestAuthorization', device, ok, error)

    @dbus.service.method(AGENT, in_signature='ou', async_callbacks=('ok', 'error'))
    def RequestConfirmation(self, device, passkey, ok, error):
        self._decide('RequestConfirmation', device, ok, error)

    @dbus.service.method(AGENT, in_signature='os', async_callbacks=('ok', 'error'))
    def AuthorizeService(self, device, uuid, ok, error):
        self._decide('AuthorizeService', device, ok, error)

    @dbus.service.method(AGENT, in_signature='o', out_signature='s')
    def RequestPinCode(self, device):
        self.requests.append({'method': 'RequestPinCode', 'device': str(device), 'answer': 'refused'})
        raise dbus.DBusException('no PIN', name='org.bluez.Error.Rejected')

    @dbus.service.method(AGENT, in_signature='o', out_signature='u')
    def RequestPasskey(self, device):
        self.requests.append({'method': 'RequestPasskey', 'device': str(device), 'answer': 'refused'})
        raise dbus.DBusException('no passkey', name='org.bluez.Error.Rejected')

    @dbus.service.method(AGENT, in_signature='ouq')
    def DisplayPasskey(self, device, passkey, entered):
        self.requests.append({'method': 'DisplayPasskey', 'device': str(device), 'answer': 'shown'})

    @dbus.service.method(AGENT, in_signature='os')
    def DisplayPinCode(self, device, pincode):
        self.requests.append({'method': 'DisplayPinCode', 'device': str(device), 'answer': 'shown'})

    @dbus.service.method(AGENT)
    def Cancel(self):
        self.requests.append({'method': 'Cancel', 'device': '', 'answer': ''})
        self.held.clear()

    @dbus.service.method(AGENT)
    def Release(self):
        self.requests.append({'method': 'Release', 'device': '', 'answer': ''})


class Phone:
    def __init__(self, bus, adapter, central_adapter, name):
        self.bus = bus
        self.adapter_path = f'/org/bluez/{adapter}'
        self.central_path = f'/org/bluez/{central_adapter}'
        self.name = name
        self.generation = 0
        self.app = None
        self.values = {uuid: value for _, uuid, _, value in CHARACTERISTICS}
        # Counters go on across registrations, so that a value is never sent twice.
        self.counters = {}
        self.advertisement = Advertisement(bus, ADVERTISEMENT_PATH, name)
        self.encrypted = False
        self.user = User(bus, self.adapter_path)
        self.user_registered = False
        # Whether the phone's app asks to pair as soon as a central links up with it (as apps
        # that call createBond on connection do), and how each such request ended.
        self.pair_on_connect = False
        self.pairings = []
        self.registered = False
        self.registrations = 0
        self.advertising = True
        self.readvertising = 0  # re-registrations under way
        bus.add_signal_receiver(self._on_properties_changed, signal_name='PropertiesChanged',
                                dbus_interface=PROPERTIES, bus_name=BLUEZ, path_keyword='path')
        bus.add_signal_receiver(self._on_name_owner_changed, signal_name='NameOwnerChanged',
                                dbus_interface='org.freedesktop.DBus', arg0=BLUEZ)

    # Registration

    def _manager(self, interface):
        return dbus.Interface(self.bus.get_object(BLUEZ, self.adapter_path), interface)

    def register(self, extra_service=False):
        """Powers its adapter and registers the application and the advertisement, blocking."""
        adapter = dbus.Interface(self.bus.get_object(BLUEZ, self.adapter_path), PROPERTIES)
        _wait_call(adapter.Set, ADAPTER, 'Powered', dbus.Boolean(True))
        self.generation += 1
        self.app = Application(self.bus, APP_PATH, self.generation, extra_service, self.encrypted)
        for uuid, characteristic in self.app.characteristics().items():
            if uuid in self.values:
                characteristic.value = bytes.fromhex(self.values[uuid])
            characteristic.counter = self.counters.get(uuid, 0)
        _wait_call(self._manager(GATT_MANAGER).RegisterApplication, dbus.ObjectPath(APP_PATH), {})
        self._advertise()
        self.registered = True
        self.registrations += 1

    def unregister(self):
        if self.app is None:
            return
        try:
            _wait_call(self._manager(GATT_MANAGER).UnregisterApplication, dbus.ObjectPath(APP_PATH))
        except dbus.DBusException as e:
            _log(f'UnregisterApplication: {e}')
        self._keep_state()
        self.app.withdraw()
        self.app = None
        self.registered = False

    def _keep_state(self):
        for characteristic in self.app.characteristics().values():
            self.values[characteristic.uuid] = characteristic.value.hex()
            self.counters[characteristic.uuid] = characteristic.counter

    def _advertise(self):
        manager = self._manager(ADVERTISING_MANAGER)
        try:
            _wait_call(manager.UnregisterAdvertisement, dbus.ObjectPath(ADVERTISEMENT_PATH))
        except dbus.DBusException:
            pass  # nothing registered yet
        _wait_call(manager.RegisterAdvertisement, dbus.ObjectPath(ADVERTISEMENT_PATH), {})

    def _on_properties_changed(self, interface, changed, invalidated, path=None):
        if (self.pair_on_connect and interface == 'org.bluez.Device1' and bool(changed.get('Connected', False))
                and str(path).startswith(self.adapter_path + '/')):
            self._pair(str(path))
        if path == self.central_path and interface == ADAPTER and bool(changed.get('Discovering', False)):
            if self.registered and self.advertising:
                self._advertise_again()

    def _advertise_again(self):
        """From a signal handler, so without waiting: withdraws the advertisement and registers
        it again once bluetoothd has withdrawn it."""
        manager = self._manager(ADVERTISING_MANAGER)
        path = dbus.ObjectPath(ADVERTISEMENT_PATH)
        self.readvertising += 1

        def done(error=None):
            self.readvertising -= 1
            if error is not None:
                _log(f'advertising again: {error}')

        def register(*_):
            if not self.advertising:
                done()
                return
            manager.RegisterAdvertisement(path, {}, reply_handler=done, error_handler=done)
        manager.UnregisterAdvertisement(path, reply_handler=register, error_handler=register)

    def stop_advertising(self):
        """Switched off, as far as a central can tell: heard no more, once any registration
        under way has landed."""
        self.advertising = False
        context = GLib.MainContext.default()
        while self.readvertising:
            context.iteration(True)
        try:
            _wait_call(self._manager(ADVERTISING_MANAGER).UnregisterAdvertisement, dbus.ObjectPath(ADVERTISEMENT_PATH))
        except dbus.DBusException as e:
            if e.get_dbus_name() != 'org.bluez.Error.DoesNotExist':
                raise

    def _on_name_owner_changed(self, name, old_owner, new_owner):
        if new_owner == '':
            _log('bluetoothd left')
            # bluetoothd forgets its agents with its process (agent_disconnect).
            self.user_registered = False
            if self.app is not None:
                self._keep_state()
                self.app.withdraw()
                self.app = None
            self.registered = False
            return
        # bluetoothd is back: its adapters appear a moment after its name.
        GLib.timeout_add(200, self._register_again)

    def _register_again(self):
        try:
            self.register()
            _log('registered again')
            return False
        except dbus.DBusException as e:
            _log(f'registering again: {e}')
            return True  # try again on the next tick

    # Pairing, as the phone's user and the phone's own Bluetooth settings see it

    def set_user(self, answer, default, capability='DisplayYesNo'):
        """Registers the user's agent answering `answer` (None: the phone has no agent), as the
        default agent when `default` is true."""
        manager = dbus.Interface(self.bus.get_object(BLUEZ, '/org/bluez'), AGENT_MANAGER)
        if self.user_registered:
            _wait_call(manager.UnregisterAgent, dbus.ObjectPath(AGENT_PATH))
            self.user_registered = False
        if answer is None:
            return None
        self.user.answer = answer
        _wait_call(manager.RegisterAgent, dbus.ObjectPath(AGENT_PATH), capability)
        self.user_registered = True
        if default:
            _wait_call(manager.RequestDefaultAgent, dbus.ObjectPath(AGENT_PATH))
        return None

    def _pair(self, device_path):
        """Asks bluetoothd to pair with the central from the phone's side, without waiting: the
        phone's user agreed, so bluetoothd confirms the phone's side itself (device_confirm_passkey
        with a bonding under way) and only the central's side is asked."""
        record = {'device': device_path, 'result': None}
        self.pairings.append(record)
        device = dbus.Interface(self.bus.get_object(BLUEZ, device_path), 'org.bluez.Device1')

        def done():
            record['result'] = 'paired'

        def failed(error):
            record['result'] = f'{error.get_dbus_name()}: {error.get_dbus_message()}'
        device.Pair(reply_handler=done, error_handler=failed, timeout=60)

    def _device_path(self, address):
        return f'{self.adapter_path}/dev_' + address.upper().replace(':', '_')

    def forget(self, address):
        """The phone's user removes the computer from the phone's Bluetooth settings: its keys go
        on the phone's side only."""
        adapter = dbus.Interface(self.bus.get_object(BLUEZ, self.adapter_path), ADAPTER)
        try:
            _wait_call(adapter.RemoveDevice, dbus.ObjectPath(self._device_path(address)))
        except dbus.DBusException as e:
            return str(e)
        return None

    def paired(self, address):
        try:
            properties = dbus.Interface(self.bus.get_object(BLUEZ, self._device_path(address)), PROPERTIES)
            return bool(properties.Get('org.bluez.Device1', 'Paired'))
        except dbus.DBusException:
            return False

    # Commands

    def characteristic(self, uuid):
        if self.app is None:
            raise RuntimeError('not registered')
        return self.app.characteristics()[uuid]

    def stream(self, uuids, count, wait_for=(), timeout_s=20.0):
        """Sends `count` notifications on each of `uuids`, interleaved, once every characteristic
        of `wait_for` is notifying. Returns the counter of each characteristic afterwards."""
        deadline = GLib.get_monotonic_time() + int(timeout_s * 1e6)
        context = GLib.MainContext.default()
        while not all(self.characteristic(uuid).notifying for uuid in wait_for):
            if GLib.get_monotonic_time() > deadline:
                silent = [u for u in wait_for if not self.characteristic(u).notifying]
                raise RuntimeError('not notifying: ' + ','.join(silent))
            context.iteration(True)
        for _ in range(count):
            for uuid in uuids:
                self.characteristic(uuid).notify_next()
            # Lets bluetoothd's calls in between (a read, a CCC write) be answered.
            while context.pending():
                context.iteration(False)
        return {uuid: self.characteristic(uuid).counter for uuid in uuids}

    def timed_stream(self, uuid, count, interval_s):
        """Sends `count` notifications `interval_s` apart, once the characteristic is notifying;
        returns [counter, time] for each, the time when it was handed to bluetoothd
        (CLOCK_MONOTONIC, which every process of the guest shares). Between two notifications
        the phone sleeps in its main loop: a phone that polled would take the guest's one
        processor from what is being measured."""
        context = GLib.MainContext.default()
        deadline = time.monotonic() + 20
        while not self.characteristic(uuid).notifying:
            if time.monotonic() > deadline:
                raise RuntimeError(f'{uuid} not notifying')
            context.iteration(True)
        characteristic = self.characteristic(uuid)
        sent = []

        def send_next():
            sent.append([characteristic.counter + 1, time.monotonic()])
            characteristic.notify_next()
            self.bus.flush()
            return len(sent) < count  # keeps the timer until the last one

        if send_next():
            GLib.timeout_add(max(1, round(interval_s * 1000)), send_next)
        while len(sent) < count:
            context.iteration(True)
        return sent

    def handle(self, command):
        op = command['op']
        if op == 'status':
            chars = self.app.characteristics() if self.app else {}
            return {'registered': self.registered, 'registrations': self.registrations,
                    'notifying': {uuid: c.notifying for uuid, c in chars.items()}}
        if op == 'stream':
            return self.stream(command['uuids'], command['count'], command.get('wait_for', ()))
        if op == 'timed_stream':
            return self.timed_stream(command['uuid'], command['count'], command['interval_s'])
        if op == 'writes':
            return self.characteristic(command['uuid']).writes
        if op == 'set_value':
            self.characteristic(command['uuid']).value = bytes.fromhex(command['value'])
            return None
        if op == 'service_changed':
            # The app restarts with one more service in front: bluetoothd announces Service
            # Changed over the whole range and every handle behind the new service moves.
            self.unregister()
            self.register(extra_service=True)
            return None
        if op == 'stop_advertising':
            self.stop_advertising()
            return None
        if op == 'start_advertising':
            self.advertising = True
            self._advertise()
            return None
        if op == 'encrypted':
            # The app restarts with its encrypted characteristic, or without it.
            self.unregister()
            self.encrypted = bool(command['on'])
            self.register()
            return None
        if op == 'user':
            self.pair_on_connect = bool(command.get('pair_on_connect', False))
            return self.set_user(command.get('answer'), command.get('default', False),
                                 command.get('capability', 'DisplayYesNo'))
        if op == 'pairings':
            pairings = self.pairings
            if not command.get('keep', False):
                self.pairings = []
            return pairings
        if op == 'user_requests':
            requests = self.user.requests
            self.user.requests = []
            return requests
        if op == 'forget':
            return self.forget(command['address'])
        if op == 'paired':
            return self.paired(command['address'])
        raise RuntimeError(f'unknown command {op}')


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--adapter', default='hci1')
    parser.add_argument('--central-adapter', default='hci0')
    parser.add_argument('--name', default='Quorvin Phone')
    arguments = parser.parse_args()

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    phone = Phone(bus, arguments.adapter, arguments.central_adapter, arguments.name)
    phone.register()
    loop = GLib.MainLoop()

    def on_input(source, condition):
        line = source.readline()
        if not line:
            loop.quit()
            return False
        try:
            result = phone.handle(json.loads(line))
            _say('ok ' + json.dumps(result))
        except Exception as e:  # the driver sees the reason and decides
            _say(f'error {type(e).__name__}: {e}'.replace('\n', ' '))
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    _say('ready')
    loop.run()
    phone.unregister()


if __name__ == '__main__':
    main()
