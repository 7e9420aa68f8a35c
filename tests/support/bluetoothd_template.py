"""A dbusmock template that answers on org.bluez the way bluetoothd 5.66 (Debian 12) does.

Loaded by file path: python3 -m dbusmock --template tests/support/bluetoothd_template.py
-p '{"temporary_timeout": 30}'. The BlueZ objects answer with real Python methods; the test
controls the radio and the phone through org.bluez.Mock on "/" (adapters, devices, the phone's
GATT database, advertisements, notifications, link loss, power, Service Changed) and reads back
the state bluetoothd would hold (notify sessions per client, acquired sockets, discovery
sessions, the last write that reached the phone).

Each behaviour carries a comment naming what bluetoothd does; the source is BlueZ's D-Bus API
documentation and the behaviour of its src/adapter.c, src/device.c and src/gatt-client.c.
"""

import json
import socket
import time

import dbus
import dbus.service
from gi.repository import GLib

from dbusmock import OBJECT_MANAGER_IFACE, mockobject

BUS_NAME = 'org.bluez'
MAIN_OBJ = '/'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

MOCK = 'org.bluez.Mock'
AGENT_MANAGER = 'org.bluez.AgentManager1'
ADAPTER = 'org.bluez.Adapter1'
DEVICE = 'org.bluez.Device1'
SERVICE = 'org.bluez.GattService1'
CHARACTERISTIC = 'org.bluez.GattCharacteristic1'
ERROR = 'org.bluez.Error.'

# The ATT errors a phone answers with, and the D-Bus errors bluetoothd turns them into
# (create_gatt_dbus_error in src/gatt-client.c).
ATT_READ_NOT_PERMITTED = 0x02
ATT_WRITE_NOT_PERMITTED = 0x03
ATT_INSUFFICIENT_AUTHENTICATION = 0x05
ATT_REQUEST_NOT_SUPPORTED = 0x06
ATT_INVALID_OFFSET = 0x07
ATT_INSUFFICIENT_AUTHORIZATION = 0x08
ATT_INVALID_VALUE_LENGTH = 0x0d
ATT_INSUFFICIENT_ENCRYPTION = 0x0f

TEMPORARY_TIMEOUT_S = 30.0  # bluetoothd's TemporaryTimeout default (main.conf)
DEFAULT_MTU = 517           # what bluetoothd asks for and current phones accept

# path -> state held beside the mock object (or staged until bluetoothd exports the object)
ADAPTERS = {}
DEVICES = {}
PHONES = {}   # device path -> the phone itself, which outlives bluetoothd's object for it
CHARACTERISTICS = {}
AIR = {}  # address -> advertisement the phone keeps sending
SETTINGS = {'temporary_timeout': TEMPORARY_TIMEOUT_S, 'pairing_step': 30.0, 'link_report_delay': 0.0, 'bus': None}
# Registered agents, in the order of bluetoothd's list of default agents (default_agents in
# src/agent.c): the head is the one asked about a pairing no Device1.Pair started.
AGENTS = []
DEFAULT_REQUESTS = []  # who called RequestDefaultAgent
AGENT_QUESTIONS = []   # every question put to an agent: owner, method, device, answer
AGENT_CAPABILITIES = ('', 'DisplayOnly', 'DisplayYesNo', 'KeyboardOnly', 'NoInputNoOutput', 'KeyboardDisplay')
AGENT_REQUEST_TIMEOUT_S = 60  # REQUEST_TIMEOUT in src/agent.c


def _error(name, message):
    return dbus.exceptions.DBusException(message, name=ERROR + name)


def att_error(code):
    """The D-Bus error bluetoothd answers for the ATT error a phone sent."""
    if code == ATT_READ_NOT_PERMITTED:
        return _error('NotPermitted', 'Read not permitted')
    if code == ATT_WRITE_NOT_PERMITTED:
        return _error('NotPermitted', 'Write not permitted')
    if code in (ATT_INSUFFICIENT_AUTHENTICATION, ATT_INSUFFICIENT_ENCRYPTION, 0x0c):
        return _error('NotPermitted', 'Not paired')
    if code == ATT_INVALID_OFFSET:
        return _error('InvalidArguments', 'Invalid offset')
    if code == ATT_INVALID_VALUE_LENGTH:
        return _error('InvalidArguments', 'Invalid Length')
    if code == ATT_INSUFFICIENT_AUTHORIZATION:
        return _error('NotAuthorized', 'Operation Not Authorized')
    if code == ATT_REQUEST_NOT_SUPPORTED:
        return _error('NotSupported', 'Operation is not supported')
    return _error('Failed', f'Operation failed with ATT error: 0x{code:02x}')


def _not_ready():
    return _error('NotReady', 'Resource Not Ready')


def _bytes(data):
    return dbus.Array([dbus.Byte(b) for b in data], signature='y')


def _root():
    return mockobject.objects['/']


# Signals


def _properties_changed(path, interface, changed, invalidated=()):
    obj = mockobject.objects[path]
    obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', [
        interface, dbus.Dictionary(changed, signature='sv'), dbus.Array(list(invalidated), signature='s')])


def _set(path, interface, **changes):
    """Stores and announces the properties that changed, as gdbus does (nothing when equal)."""
    props = mockobject.objects[path].props[interface]
    changed = {k: v for k, v in changes.items() if k not in props or props[k] != v}
    if changed:
        props.update(changed)
        _properties_changed(path, interface, changed)


def _invalidate(path, interface, name):
    """A property that stops existing: bluetoothd sends it as invalidated, with no value."""
    props = mockobject.objects[path].props[interface]
    if name in props:
        del props[name]
        _properties_changed(path, interface, {}, [name])


# Objects and their methods


def _dbus_method(interface, name, in_sig, out_sig, impl):
    """A D-Bus method that hands the caller's unique name to `impl(obj, sender, *args)`."""
    def prototype(self, sender):  # gives dbus-python the keyword layout to copy
        pass
    dbus.service.method(interface, out_signature=out_sig, sender_keyword='sender')(prototype)

    def call(self, *args, sender=None):
        return impl(self, sender, *args)
    call.__dict__.update(prototype.__dict__)
    call.__name__ = name
    call._dbus_in_signature = in_sig
    call._dbus_args = [f'arg{i}' for i in range(len(list(dbus.Signature(in_sig))))]
    return call


def _dbus_async_method(interface, name, in_sig, out_sig, impl):
    """A D-Bus method answered later: `impl(obj, sender, *args, reply=..., error=...)`."""
    def prototype(self, sender, reply, error):
        pass
    dbus.service.method(interface, out_signature=out_sig, sender_keyword='sender',
                        async_callbacks=('reply', 'error'))(prototype)

    def call(self, *args, sender=None, reply=None, error=None):
        try:
            impl(self, sender, *args, reply=reply, error=error)
        except dbus.exceptions.DBusException as e:
            error(e)
    call.__dict__.update(prototype.__dict__)
    call.__name__ = name
    call._dbus_in_signature = in_sig
    call._dbus_args = [f'arg{i}' for i in range(len(list(dbus.Signature(in_sig))))]
    return call


def _add_methods(obj, interface, methods):
    """Methods given as name -> (in, out, impl), or (in, out, impl, 'later') for one answered
    later through its reply and error callbacks."""
    for name, (in_sig, out_sig, impl, *answered_later) in methods.items():
        make = _dbus_async_method if answered_later else _dbus_method
        method = mockobject.loggedmethod(obj, make(interface, name, in_sig, out_sig, impl))
        obj.methods.setdefault(interface, {})[name] = (in_sig, out_sig, '', method)


def _export(path, interface, props, methods):
    """Registers the object and announces it with InterfacesAdded, as bluetoothd does for
    every object it exports."""
    root = _root()
    root.AddObject(path, interface, dbus.Dictionary(props, signature='sv'), [])
    obj = mockobject.objects[path]
    _add_methods(obj, interface, methods)
    root.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}', [
        dbus.ObjectPath(path), dbus.Dictionary({interface: dbus.Dictionary(props, signature='sv')},
                                               signature='sa{sv}')])
    return obj


def _unexport(path, interface):
    """Unregisters the object and announces it with InterfacesRemoved."""
    root = _root()
    root.RemoveObject(path)
    root.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas', [
        dbus.ObjectPath(path), dbus.Array([interface], signature='s')])


# Adapter


class AdapterState:
    def __init__(self, path):
        self.path = path
        self.filters = {}    # sender -> filter it set (SetDiscoveryFilter), kept per client
        self.sessions = {}   # sender -> filter of its running discovery

    @property
    def powered(self):
        return bool(mockobject.objects[self.path].props[ADAPTER]['Powered'])


def _set_discovery_filter(adapter, sender, discovery_filter):
    state = ADAPTERS[adapter.path]
    # bluetoothd refuses discovery calls while the adapter is off.
    if not state.powered:
        raise _not_ready()
    transport = str(discovery_filter.get('Transport', 'auto'))
    if transport not in ('auto', 'bredr', 'le'):
        raise _error('InvalidArguments', 'Invalid arguments in method call')
    # An empty filter clears the client's filter; each client has a filter of its own.
    if discovery_filter:
        state.filters[sender] = {'UUIDs': [str(u).lower() for u in discovery_filter.get('UUIDs', [])]}
    else:
        state.filters.pop(sender, None)
    if sender in state.sessions:
        state.sessions[sender] = state.filters.get(sender, {})


def _start_discovery(adapter, sender):
    state = ADAPTERS[adapter.path]
    if not state.powered:
        raise _not_ready()
    # One discovery session per D-Bus client: a second one is refused as busy.
    if sender in state.sessions:
        raise _error('InProgress', 'Operation already in progress')
    state.sessions[sender] = state.filters.get(sender, {})
    _set(adapter.path, ADAPTER, Discovering=dbus.Boolean(True))
    # The radio hears the phones that keep advertising right after the scan starts; the
    # reply goes out first.
    GLib.idle_add(_hear_all_advertisers, adapter.path)


def _stop_discovery(adapter, sender):
    state = ADAPTERS[adapter.path]
    if not state.powered:
        raise _not_ready()
    # Stopping a discovery this client never started is an error, not a no-op.
    if sender not in state.sessions:
        raise _error('Failed', 'No discovery started')
    del state.sessions[sender]
    if not state.sessions:
        _discovery_ended(adapter.path)


def _discovery_ended(adapter_path):
    """The last session ended: Discovering goes false and bluetoothd invalidates the RSSI of
    the devices it heard, then removes the temporary devices whose last advertisement was not
    connectable (discovery_cleanup in src/adapter.c)."""
    _set(adapter_path, ADAPTER, Discovering=dbus.Boolean(False))
    for device in _devices_of(adapter_path):
        _invalidate(device.path, DEVICE, 'RSSI')
    for device in _devices_of(adapter_path):
        if device.temporary and not device.connectable:
            _forget_device(device)


def _remove_device(adapter, sender, device_path):
    device_path = str(device_path)
    device = DEVICES.get(device_path)
    if device is None or device.adapter != adapter.path:
        raise _error('DoesNotExist', 'Does Not Exist')
    # RemoveDevice drops the link and the bonding, then the object.
    if device.connected:
        _link_down(device)
    _forget_device(device)


ADAPTER_METHODS = {
    'SetDiscoveryFilter': ('a{sv}', '', _set_discovery_filter),
    'StartDiscovery': ('', '', _start_discovery),
    'StopDiscovery': ('', '', _stop_discovery),
    'RemoveDevice': ('o', '', _remove_device),
    'GetDiscoveryFilters': ('', 'as', lambda adapter, sender: dbus.Array(
        ['UUIDs', 'RSSI', 'Pathloss', 'Transport', 'DuplicateData', 'Discoverable', 'Pattern'], signature='s')),
}


def _devices_of(adapter_path):
    return [d for d in DEVICES.values() if d.adapter == adapter_path]


def _client_left(name, old_owner, new_owner):
    """bluetoothd watches every client it holds state for: when one leaves the bus, its
    discovery session and its notify sessions go (discovery_disconnect, notify_client_disconnect)."""
    if new_owner or not name.startswith(':'):
        return
    # agent_disconnect: an agent goes with its client.
    AGENTS[:] = [agent for agent in AGENTS if agent['owner'] != name]
    for adapter in ADAPTERS.values():
        adapter.filters.pop(name, None)
        if adapter.sessions.pop(name, None) is not None and not adapter.sessions:
            _discovery_ended(adapter.path)
    for chrc in CHARACTERISTICS.values():
        if chrc.sessions.pop(name, None) is not None:
            chrc.update_notifying()


# Device


class PhoneState:
    """The peripheral: its GATT database, how it answers a connection, its ATT MTU."""
    def __init__(self):
        self.services = []        # ServiceState, in handle order
        self.connect_mode = 'resolves'
        self.mtu = DEFAULT_MTU
        # How the phone's user answers a pairing: 'accept', 'refuse' or 'ignore' (never answers).
        self.user = 'accept'
        # Whether the phone keeps the bond it made with this computer.
        self.keeps_bond = True


def _phone(device_path):
    return PHONES.setdefault(str(device_path), PhoneState())


class DeviceState:
    def __init__(self, path, adapter, address, temporary, connectable):
        self.path = path
        self.adapter = adapter
        self.address = address
        self.temporary = temporary
        # Whether its last advertisement was connectable (device_update_last_seen).
        self.connectable = connectable
        self.phone = _phone(path)
        self.gatt_exported = False
        self.expiry = None
        self.attempt = None  # (reply, error) of the Connect under way
        self.key = None            # the bond's key ('unauthenticated' or 'authenticated'), when bonded
        self.link_security = None  # the key the current link is encrypted with

    @property
    def services(self):
        return self.phone.services

    @property
    def connect_mode(self):
        return self.phone.connect_mode

    @property
    def mtu(self):
        return self.phone.mtu

    @property
    def props(self):
        return mockobject.objects[self.path].props[DEVICE]

    @property
    def connected(self):
        return bool(self.props['Connected'])

    def characteristics(self):
        return [c for s in self.services for c in s.characteristics]

    def restart_expiry(self):
        """bluetoothd removes a temporary device TemporaryTimeout seconds after it last heard it."""
        self.stop_expiry()
        if self.temporary:
            self.expiry = GLib.timeout_add(int(SETTINGS['temporary_timeout'] * 1000), self._expire)

    def stop_expiry(self):
        if self.expiry is not None:
            GLib.source_remove(self.expiry)
            self.expiry = None

    def _expire(self):
        self.expiry = None
        expire(self)
        return False


def expire(device):
    """A temporary device that is not connected goes with InterfacesRemoved; a connected one
    stays (its timer starts again when the link goes)."""
    if not device.temporary or device.connected or device.path not in DEVICES:
        return False
    _forget_device(device)
    return True


def _forget_device(device):
    device.stop_expiry()
    for service in device.services:
        service.unexport()
    _unexport(device.path, DEVICE)
    del DEVICES[device.path]


def _connect(device_obj, sender, reply, error):
    device = DEVICES[device_obj.path]
    # Connecting on a powered-off adapter is refused before any radio work.
    if not ADAPTERS[device.adapter].powered:
        raise _not_ready()
    # An LE Connect on a connected device answers at once.
    if device.connected:
        reply()
        return
    # One attempt at a time (device_connect_le: -EALREADY while its ATT socket connects), whoever
    # started it.
    if device.attempt is not None:
        raise _error('Failed', 'Operation already in progress')
    # dev_connect makes the device permanent before it tries (btd_device_set_temporary false).
    device.temporary = False
    device.stop_expiry()
    if device.connect_mode.startswith('error:'):
        _, name, message = device.connect_mode.split(':', 2)
        raise dbus.exceptions.DBusException(message, name=name)
    if device.connect_mode == 'waits':
        # Kept until the phone is heard (FinishConnect). bluetoothd holds the request with no watch
        # on its caller: an attempt whose caller left the bus goes on, and brings the link up.
        device.attempt = (reply, error)
        return
    _link_up(device)
    # The Connect reply follows service resolution.
    reply()


def _link_up(device):
    if device.props['Paired']:
        # device_connect_le asks the kernel for an encrypted link to a bonded device
        # (BT_IO_SEC_MEDIUM). A phone that forgot the bond refuses the key: the link comes up
        # and goes at once (authentication failure), and att_connect_cb answers any failure of
        # the ATT connection with ECONNABORTED's words, before the kernel reports the link that
        # came up and went. Up and down within one turn of its loop, gdbus then announces
        # Connected once, with the value it has by then: false. The kernel's report comes in its
        # own time (link_report_delay): in the guest some 30 ms after the Connect's reply,
        # before bluetoothd answered the caller's next call, which nothing guarantees.
        if not device.phone.keeps_bond:
            announce = {'Connected': dbus.Boolean(False)}

            def report():
                _properties_changed(device.path, DEVICE, announce)
                return False
            delay = SETTINGS['link_report_delay']
            if delay > 0:
                GLib.timeout_add(int(delay * 1000), report)
            else:
                GLib.idle_add(report)
            raise _error('Failed', 'le-connection-abort-by-local')
        device.link_security = device.key or 'unauthenticated'
    _set(device.path, DEVICE, Connected=dbus.Boolean(True))
    if device.connect_mode != 'connect_only':
        resolve_services(device)


def _disconnect(device_obj, sender):
    device = DEVICES[device_obj.path]
    # Disconnect drops the link for every application using it.
    if device.connected:
        _link_down(device)


DEVICE_METHODS = {
    'Connect': ('', '', _connect, 'answers later'),
    'Disconnect': ('', '', _disconnect),
}


def resolve_services(device):
    """GATT discovery done: bluetoothd exports the services and characteristics (kept from then
    on, its default cache), registers the notify sessions queued while the link was down, then
    sets ServicesResolved."""
    if not device.gatt_exported:
        device.gatt_exported = True
        for service in device.services:
            service.export()
    for chrc in device.characteristics():
        chrc.link_up()
    _set(device.path, DEVICE, ServicesResolved=dbus.Boolean(True))


def _link_down(device):
    """The link is gone: ServicesResolved and Connected go false; GATT objects stay, acquired
    notify sockets are closed, StartNotify sessions are kept but hear nothing until the next
    connection (btd_gatt_client_disconnected)."""
    for chrc in device.characteristics():
        chrc.link_down()
    device.link_security = None
    _set(device.path, DEVICE, ServicesResolved=dbus.Boolean(False))
    _set(device.path, DEVICE, Connected=dbus.Boolean(False))
    device.restart_expiry()


# GATT


def _handle_name(name, shift):
    """The name bluetoothd gives an attribute moved by `shift` handles (paths end in the handle
    in hex: service%04x, char%04x)."""
    digits = len(name) - len(name.rstrip('0123456789abcdef'))
    if digits < 4:
        return name + '_moved'
    return name[:-4] + f'{int(name[-4:], 16) + shift:04x}'


class ServiceState:
    def __init__(self, device_path, name, uuid):
        self.device_path = device_path
        self.name = name
        self.uuid = uuid
        self.characteristics = []
        self.exported = False

    @property
    def path(self):
        return f'{self.device_path}/{self.name}'

    @property
    def device(self):
        return DEVICES.get(self.device_path)

    def export(self):
        _export(self.path, SERVICE, {
            'UUID': dbus.String(self.uuid),
            'Device': dbus.ObjectPath(self.device_path),
            'Primary': dbus.Boolean(True),
            'Includes': dbus.Array([], signature='o'),
        }, {})
        self.exported = True
        for chrc in self.characteristics:
            chrc.export()

    def unexport(self):
        if not self.exported:
            return
        for chrc in self.characteristics:
            chrc.unexport()
        _unexport(self.path, SERVICE)
        self.exported = False


class Session:
    """One client's StartNotify: registered with the phone while the link is up, queued otherwise."""
    def __init__(self, registered):
        self.registered = registered


class CharacteristicState:
    def __init__(self, service, name, uuid, flags, value, read_echo):
        self.service = service
        self.name = name
        self.uuid = uuid
        self.flags = [str(f) for f in flags]
        self.phone_value = bytes(value)   # what the phone holds and answers a read with
        self.read_echo = read_echo
        self.sessions = {}                # sender -> Session
        self.acquired = None              # (owner, our socket end, watch id)
        self.refusals = {}                # 'read' / 'write' / 'notify' -> ATT error code
        self.notify_during_read = []      # values the phone notifies between a read and its answer
        # 'read' / 'write' / 'notify' -> the key the phone wants the link encrypted with first
        # ('unauthenticated' for encrypt-*, 'authenticated' for encrypt-authenticated-*)
        self.requires = {}
        self.last_write = None
        self.phone_writes = []
        self.exported = False

    @property
    def path(self):
        return f'{self.service.path}/{self.name}'

    @property
    def device(self):
        return self.service.device

    def can_notify(self):
        return 'notify' in self.flags or 'indicate' in self.flags

    def export(self):
        props = {
            'UUID': dbus.String(self.uuid),
            'Service': dbus.ObjectPath(self.service.path),
            'Value': _bytes(b''),   # bluetoothd's cache starts empty: only reads and notifications fill it
            'Flags': dbus.Array(self.flags, signature='s'),
        }
        # Notifying exists only for notify/indicate characteristics, NotifyAcquired only for notify
        # ones (characteristic_notifying_exists, characteristic_notify_acquired_exists).
        if self.can_notify():
            props['Notifying'] = dbus.Boolean(False)
        if 'notify' in self.flags:
            props['NotifyAcquired'] = dbus.Boolean(False)
        if 'write-without-response' in self.flags:
            props['WriteAcquired'] = dbus.Boolean(False)
        obj = _export(self.path, CHARACTERISTIC, props, CHARACTERISTIC_METHODS)
        obj.sim_state = self
        CHARACTERISTICS[self.path] = self
        self.exported = True

    def unexport(self):
        """Service Changed or removal: bluetoothd frees the characteristic with its notify
        sessions and closes an acquired socket (characteristic_free)."""
        if not self.exported:
            return
        self.release_acquired()
        self.sessions.clear()
        CHARACTERISTICS.pop(self.path, None)
        _unexport(self.path, CHARACTERISTIC)
        self.exported = False

    def update_notifying(self):
        """Notifying is true while any StartNotify session is registered with the phone
        (register_notify_cb, update_notifying); a queued one does not count."""
        if not self.exported or not self.can_notify():
            return
        on = any(s.registered for s in self.sessions.values())
        _set(self.path, CHARACTERISTIC, Notifying=dbus.Boolean(on))

    def link_up(self):
        """A new link: bluetoothd registers every queued session with the phone."""
        for session in self.sessions.values():
            session.registered = True
        self.update_notifying()

    def link_down(self):
        self.release_acquired()
        for session in self.sessions.values():
            session.registered = False

    def release_acquired(self):
        if self.acquired is None:
            return
        _, ours, watch = self.acquired
        self.acquired = None
        GLib.source_remove(watch)
        ours.close()
        if self.exported:
            _set(self.path, CHARACTERISTIC, NotifyAcquired=dbus.Boolean(False))

    def receive_write(self, value, procedure):
        """A write reached the phone, by this ATT procedure."""
        self.last_write = (value, procedure)
        self.phone_writes.append(f'{value.hex()}:{procedure}')

    def cache(self, value):
        """bluetoothd writes a read's or a notification's value into its cache and flushes the
        Value signal at once, even when the value did not change (write_characteristic_cb)."""
        obj = mockobject.objects[self.path]
        obj.props[CHARACTERISTIC]['Value'] = _bytes(value)
        _properties_changed(self.path, CHARACTERISTIC, {'Value': _bytes(value)})

    def phone_notifies(self, value):
        """The phone sends a notification; returns what became of it."""
        value = bytes(value)
        if not self.exported or self.device is None or not self.device.connected:
            return 'dropped: no link'
        self.phone_value = value
        if self.acquired is not None:
            if len(value) > self.device.mtu - 3:
                raise ValueError(f'a notification carries at most {self.device.mtu - 3} bytes at this MTU')
            # An acquired characteristic's notifications go to its socket alone (notify_io_cb);
            # bluetoothd drops one the socket cannot take.
            try:
                self.acquired[1].send(value, socket.MSG_NOSIGNAL)
            except OSError:
                return 'dropped: socket full'
            return 'socket'
        registered = [s for s in self.sessions.values() if s.registered]
        if not registered:
            return 'dropped: not subscribed'  # no CCCD written: the phone sends nothing
        # Each registered session has its own callback in bluetoothd, and each one rewrites the
        # cache and signals Value: one PropertiesChanged per session, seen by every listener.
        for _ in registered:
            self.cache(value)
        return f'signal x{len(registered)}'


def _state(chrc_obj):
    return chrc_obj.sim_state


def _read_value(chrc_obj, sender, options):
    chrc = _state(chrc_obj)
    # Every GATT call first checks that the link is up.
    if not chrc.device.connected:
        raise _error('Failed', 'Not connected')
    # bluetoothd sends the read to the phone whatever the flags say; the phone refuses it.
    refusal = chrc.refusals.get('read') or (ATT_READ_NOT_PERMITTED if 'read' not in chrc.flags else 0)
    if refusal:
        raise att_error(refusal)
    value = chrc.phone_value
    if chrc.notify_during_read:
        # The phone took the read's answer, then notified, then answered: the notification
        # travels ahead of the reply.
        chrc.phone_notifies(chrc.notify_during_read.pop(0))
    if chrc.read_echo == 'before':
        # The read's value lands in the cache and its Value signal is flushed before the reply.
        chrc.cache(value)
    elif chrc.read_echo == 'after':
        GLib.idle_add(lambda: chrc.exported and chrc.cache(value) and False)
    return _bytes(value)


def _write_value(chrc_obj, sender, value, options):
    chrc = _state(chrc_obj)
    if not chrc.device.connected:
        raise _error('Failed', 'Not connected')
    kind = str(options.get('type', '')).lower() or None
    # bluetoothd picks the procedure from the type option, else from the flags: a write request
    # when "write" is set, a write command when only "write-without-response" is.
    if kind == 'request' or (kind is None and 'write' in chrc.flags):
        procedure = 'request'
    elif kind == 'command' or (kind is None and 'write-without-response' in chrc.flags):
        procedure = 'command'
    elif kind == 'reliable':
        procedure = 'reliable'
    else:
        raise _error('NotSupported', 'Operation is not supported')
    if procedure == 'command':
        # A write command has no response: refusals never reach the caller.
        if 'write-without-response' in chrc.flags:
            chrc.receive_write(bytes(value), procedure)
        return
    refusal = chrc.refusals.get('write') or (ATT_WRITE_NOT_PERMITTED if 'write' not in chrc.flags else 0)
    if refusal:
        raise att_error(refusal)
    chrc.receive_write(bytes(value), procedure)


def _start_notify(chrc_obj, sender):
    chrc = _state(chrc_obj)
    if chrc.acquired is not None:
        raise _error('NotPermitted', 'Notify acquired')
    if not chrc.can_notify():
        raise _error('NotSupported', 'Operation is not supported')
    # One session per client: a repeat answers success once registered, InProgress while queued.
    if sender in chrc.sessions:
        if chrc.sessions[sender].registered:
            return
        raise _error('InProgress', 'In Progress')
    refusal = chrc.refusals.get('notify', 0)
    if chrc.device.connected and refusal:
        raise att_error(refusal)
    # While the link is down the session is queued and the call succeeds; it is registered
    # with the phone on the next connection.
    chrc.sessions[sender] = Session(registered=chrc.device.connected)
    chrc.update_notifying()


def _stop_notify(chrc_obj, sender):
    chrc = _state(chrc_obj)
    # StopNotify on an acquired characteristic closes the socket, whoever asks.
    if chrc.acquired is not None:
        chrc.release_acquired()
        return
    if sender not in chrc.sessions:
        raise _error('Failed', 'No notify session started')
    del chrc.sessions[sender]
    chrc.update_notifying()


def _acquire_notify(chrc_obj, sender, options):
    chrc = _state(chrc_obj)
    if not chrc.device.connected:
        raise _error('Failed', 'Not connected')
    if chrc.acquired is not None:
        raise _error('NotPermitted', 'Notify acquired')
    # Any StartNotify session, of any client, rules out acquiring.
    if chrc.sessions:
        raise _error('InProgress', 'In Progress')
    # Only "notify" qualifies: an indication needs a confirmation a socket cannot give.
    if 'notify' not in chrc.flags:
        raise _error('NotSupported', 'Operation is not supported')
    refusal = chrc.refusals.get('notify', 0)
    if refusal:
        raise att_error(refusal)
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    ours.setblocking(False)
    # The acquisition ends when the client closes its end.
    watch = GLib.io_add_watch(ours.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_ERR,
                              lambda *_: chrc.release_acquired() and False)
    chrc.acquired = (sender, ours, watch)
    _set(chrc.path, CHARACTERISTIC, NotifyAcquired=dbus.Boolean(True))
    fd = dbus.types.UnixFd(theirs.fileno())
    theirs.close()
    return (fd, dbus.UInt16(chrc.device.mtu))


# Pairing


KEY_LEVELS = {None: 0, 'unauthenticated': 1, 'authenticated': 2}


def _agent_call(agent, method, signature, args, on_reply, on_error):
    SETTINGS['bus'].call_async(agent['owner'], agent['path'], 'org.bluez.Agent1', method, signature, args,
                               on_reply, on_error, timeout=AGENT_REQUEST_TIMEOUT_S)


def _ask_agent(agent, method, device_path, done):
    """Puts a question to an agent and records its answer; `done(accepted)`."""
    record = {'owner': agent['owner'], 'method': method, 'device': device_path, 'answer': None}
    AGENT_QUESTIONS.append(record)
    signature, args = {
        'RequestAuthorization': ('o', (dbus.ObjectPath(device_path),)),
        'RequestConfirmation': ('ou', (dbus.ObjectPath(device_path), dbus.UInt32(123456))),
        'RequestPasskey': ('o', (dbus.ObjectPath(device_path),)),
        'RequestPinCode': ('o', (dbus.ObjectPath(device_path),)),
        'AuthorizeService': ('os', (dbus.ObjectPath(device_path), '0000110b-0000-1000-8000-00805f9b34fb')),
    }[method]

    def accepted(*_):
        record['answer'] = 'accepted'
        done(True)

    def refused(e):
        record['answer'] = e.get_dbus_name()
        done(False)
    _agent_call(agent, method, signature, args, accepted, refused)
    return record


def _pairing_failed(device, fail):
    """The kernel ends a failed pairing by taking the ATT bearer down ("disconnected: Permission
    denied"), and the link with it: bluetoothd answers the request first (0x0e, no PDU), then
    reports the link down."""
    fail()
    if device.path in DEVICES and device.connected:
        _link_down(device)


def _bonded(device):
    device.key = 'unauthenticated'
    device.link_security = 'unauthenticated'
    device.phone.keeps_bond = True
    device.temporary = False
    device.stop_expiry()
    _set(device.path, DEVICE, Paired=dbus.Boolean(True), Bonded=dbus.Boolean(True))


def _raise_security(device, needed, proceed, fail):
    """The phone answered Insufficient Encryption or Authentication: bluetoothd raises the
    link's security and repeats the request (change_security in src/shared/att.c)."""
    if device.link_security is not None:
        # Encrypted already, and not enough: only an authenticated key would do, which Just
        # Works pairing (the adapters' NoInputNoOutput) cannot make; the kernel refuses the
        # pairing (SMP Authentication Requirements) and the bearer goes.
        _pairing_failed(device, fail)
        return
    # new_auth (src/device.c): with no Device1.Pair under way the head of the default agents is
    # asked; without any, "No agent available for request type 2" and the pairing fails.
    if not AGENTS:
        _pairing_failed(device, fail)
        return
    answers = {'agent': None, 'phone': None}
    state = {'over': False, 'timer': None}
    agent = AGENTS[0]

    def end(paired):
        state['over'] = True
        if state['timer'] is not None:
            GLib.source_remove(state['timer'])
            state['timer'] = None
        if paired:
            _bonded(device)
            proceed()
            return
        if answers['agent'] is None:
            # agent_cancel: the question still open is withdrawn.
            _agent_call(agent, 'Cancel', '', (), lambda *_: None, lambda *_: None)
        _pairing_failed(device, fail)

    def settle():
        if state['over']:
            return
        if answers['agent'] is False or answers['phone'] is False:
            end(False)
        elif answers['agent'] and answers['phone']:
            end(True)

    def agent_answered(accepted):
        answers['agent'] = accepted
        settle()

    def phone_answered(accepted):
        answers['phone'] = accepted
        settle()
        return False

    def step_limit():
        # SMP's own limit on a step of the pairing (SMP_TIMEOUT, 30 s): nobody answered.
        state['timer'] = None
        if not state['over']:
            end(False)
        return False

    state['timer'] = GLib.timeout_add(int(SETTINGS['pairing_step'] * 1000), step_limit)
    # Just Works: device_confirm_passkey asks RequestAuthorization (a confirm_hint request).
    _ask_agent(agent, 'RequestAuthorization', device.path, agent_answered)
    if device.phone.user in ('accept', 'refuse'):
        GLib.idle_add(phone_answered, device.phone.user == 'accept')


def _secured(operation, impl):
    """A GATT method whose request the phone may refuse until the link is encrypted."""
    def run(chrc_obj, sender, *args, reply, error):
        chrc = _state(chrc_obj)

        def proceed():
            try:
                result = impl(chrc_obj, sender, *args)
            except dbus.exceptions.DBusException as e:
                error(e)
                return
            if result is None:
                reply()
            elif isinstance(result, tuple):
                reply(*result)
            else:
                reply(result)

        def attempt():
            # The request goes (again) to the phone, which refuses it until the link is secure.
            needed = chrc.requires.get(operation)
            if (not chrc.device.connected or needed is None
                    or KEY_LEVELS[chrc.device.link_security] >= KEY_LEVELS[needed]):
                proceed()
                return
            _raise_security(chrc.device, needed, attempt,
                            lambda: error(_error('Failed', 'Operation failed with ATT error: 0x0e')))
        attempt()
    return run


CHARACTERISTIC_METHODS = {
    'ReadValue': ('a{sv}', 'ay', _secured('read', _read_value), 'later'),
    'WriteValue': ('aya{sv}', '', _secured('write', _write_value), 'later'),
    'StartNotify': ('', '', _secured('notify', _start_notify), 'later'),
    'StopNotify': ('', '', _stop_notify),
    'AcquireNotify': ('a{sv}', 'hq', _secured('notify', _acquire_notify), 'later'),
}


# The agent manager (src/agent.c)


def _register_agent(obj, sender, path, capability):
    if any(agent['owner'] == sender for agent in AGENTS):
        raise _error('AlreadyExists', 'Already Exists')
    if str(capability) not in AGENT_CAPABILITIES:
        raise _error('InvalidArguments', 'Invalid arguments in method call')
    # agent_create: the first agent becomes the default one; later ones queue behind it.
    AGENTS.append({'owner': str(sender), 'path': str(path), 'capability': str(capability)})


def _find_agent(sender, path):
    for agent in AGENTS:
        if agent['owner'] == sender and agent['path'] == str(path):
            return agent
    raise _error('DoesNotExist', 'Does Not Exist')


def _unregister_agent(obj, sender, path):
    AGENTS.remove(_find_agent(sender, path))


def _request_default_agent(obj, sender, path):
    agent = _find_agent(sender, path)
    AGENTS.remove(agent)
    AGENTS.insert(0, agent)
    DEFAULT_REQUESTS.append(str(sender))


AGENT_MANAGER_METHODS = {
    'RegisterAgent': ('os', '', _register_agent),
    'UnregisterAgent': ('o', '', _unregister_agent),
    'RequestDefaultAgent': ('o', '', _request_default_agent),
}


# The control interface of the test


def load(mock, parameters):
    SETTINGS['temporary_timeout'] = float(parameters.get('temporary_timeout', TEMPORARY_TIMEOUT_S))
    mock.AddObject('/org/bluez', AGENT_MANAGER, {}, [])
    _add_methods(mockobject.objects['/org/bluez'], AGENT_MANAGER, AGENT_MANAGER_METHODS)
    SETTINGS['bus'] = mock.bus_name.get_bus()
    mock.bus_name.get_bus().add_signal_receiver(
        _client_left, signal_name='NameOwnerChanged', dbus_interface='org.freedesktop.DBus',
        bus_name='org.freedesktop.DBus', path='/org/freedesktop/DBus')


def _device(path):
    try:
        return DEVICES[str(path)]
    except KeyError:
        raise dbus.exceptions.DBusException(f'no device {path}', name=MOCK + '.NoSuchObject') from None


def _characteristic_anywhere(path):
    """An exported characteristic, or one of a phone's characteristics not exported yet."""
    path = str(path)
    if path in CHARACTERISTICS:
        return CHARACTERISTICS[path]
    for phone in PHONES.values():
        for service in phone.services:
            for chrc in service.characteristics:
                if chrc.path == path:
                    return chrc
    raise dbus.exceptions.DBusException(f'no characteristic {path}', name=MOCK + '.NoSuchObject')


@dbus.service.method(MOCK, in_signature='sb', out_signature='s')
def AddAdapter(self, name, powered):
    path = f'/org/bluez/{name}'
    digit = int(name[-1]) if name[-1].isdigit() else 0
    _export(path, ADAPTER, {
        'Address': dbus.String(':'.join(f'{digit + i:02d}' for i in range(6))),
        'AddressType': dbus.String('public'),
        'Name': dbus.String('quorvin-test'),
        'Alias': dbus.String('quorvin-test'),
        'Class': dbus.UInt32(0x6c010c),
        'Powered': dbus.Boolean(bool(powered)),
        'Discoverable': dbus.Boolean(False),
        'DiscoverableTimeout': dbus.UInt32(180),
        'Pairable': dbus.Boolean(True),
        'PairableTimeout': dbus.UInt32(0),
        'Discovering': dbus.Boolean(False),
        'UUIDs': dbus.Array(['00001800-0000-1000-8000-00805f9b34fb', '00001801-0000-1000-8000-00805f9b34fb'],
                            signature='s'),
        'Modalias': dbus.String('usb:v1D6Bp0246d0542'),
        'Roles': dbus.Array(['central', 'peripheral'], signature='s'),
    }, ADAPTER_METHODS)
    ADAPTERS[path] = AdapterState(path)
    return path


def _device_props(adapter_path, address, options):
    props = {
        'Address': dbus.String(address),
        'AddressType': dbus.String('random'),
        'Alias': dbus.String(str(options.get('Name', address.replace(':', '-')))),
        'Adapter': dbus.ObjectPath(adapter_path),
        'UUIDs': dbus.Array(sorted(str(u).lower() for u in options.get('UUIDs', [])), signature='s'),
        'Paired': dbus.Boolean(bool(options.get('Paired', False))),
        'Bonded': dbus.Boolean(bool(options.get('Paired', False))),
        'Trusted': dbus.Boolean(False),
        'Blocked': dbus.Boolean(False),
        'LegacyPairing': dbus.Boolean(False),
        'Connected': dbus.Boolean(bool(options.get('Connected', False))),
        'ServicesResolved': dbus.Boolean(bool(options.get('Connected', False))),
    }
    if 'Name' in options:
        props['Name'] = dbus.String(str(options['Name']))
    if 'RSSI' in options:
        props['RSSI'] = dbus.Int16(int(options['RSSI']))
    if 'ManufacturerData' in options:
        props['ManufacturerData'] = _manufacturer_data(options['ManufacturerData'])
    if 'ServiceData' in options:
        props['ServiceData'] = _service_data(options['ServiceData'])
    return props


def _manufacturer_data(data):
    return dbus.Dictionary({dbus.UInt16(int(k)): dbus.Array([dbus.Byte(b) for b in bytes.fromhex(str(v))],
                                                            signature='y', variant_level=1)
                            for k, v in dict(data).items()}, signature='qv')


def _service_data(data):
    return dbus.Dictionary({dbus.String(str(k).lower()):
                            dbus.Array([dbus.Byte(b) for b in bytes.fromhex(str(v))], signature='y', variant_level=1)
                            for k, v in dict(data).items()}, signature='sv')


def _create_device(adapter_path, address, options):
    path = f'{adapter_path}/dev_{address.upper().replace(":", "_")}'
    if path in DEVICES:
        raise dbus.exceptions.DBusException(f'device {path} exists', name=MOCK + '.Exists')
    paired = bool(options.get('Paired', False))
    connected = bool(options.get('Connected', False))
    phone = _phone(path)
    if 'Connect' in options:
        phone.connect_mode = str(options['Connect'])
    if 'MTU' in options:
        phone.mtu = int(options['MTU'])
    _export(path, DEVICE, _device_props(adapter_path, address, options), DEVICE_METHODS)
    # A device already linked was connected by another application, whose Connect made it
    # permanent (dev_connect); a bonded one never was temporary.
    device = DeviceState(path, adapter_path, address, temporary=not paired and not connected,
                         connectable=bool(options.get('Connectable', True)))
    device.gatt_exported = connected
    device.key = 'unauthenticated' if paired else None
    DEVICES[path] = device
    if not device.connected:
        device.restart_expiry()
    return device


@dbus.service.method(MOCK, in_signature='ssa{sv}', out_signature='s')
def AddDevice(self, adapter, address, options):
    """A device bluetoothd already holds: a bonded one loaded from storage at start (Paired,
    UUIDs from storage, no RSSI, never expires) or one heard before (temporary)."""
    return _create_device(f'/org/bluez/{adapter}', str(address), options).path


@dbus.service.method(MOCK, in_signature='sss', out_signature='s')
def AddService(self, device_path, name, uuid):
    """A primary service of the phone at `device_path` (its object need not exist yet); exported
    once bluetoothd has resolved the phone's GATT."""
    service = ServiceState(str(device_path), str(name), str(uuid).lower())
    _phone(device_path).services.append(service)
    device = DEVICES.get(str(device_path))
    if device is not None and device.gatt_exported:
        service.export()
    return service.path


@dbus.service.method(MOCK, in_signature='sssasays', out_signature='s')
def AddCharacteristic(self, service_path, name, uuid, flags, value, read_echo):
    service = next(s for s in _phone(str(service_path).rsplit('/', 1)[0]).services if s.path == str(service_path))
    chrc = CharacteristicState(service, str(name), str(uuid), flags, bytes(value), str(read_echo) or None)
    service.characteristics.append(chrc)
    if service.exported:
        chrc.export()
    return chrc.path


@dbus.service.method(MOCK, in_signature='ss', out_signature='')
def SetConnectMode(self, device_path, mode):
    """How the phone answers the next connections: 'resolves', 'connect_only', 'waits' (each
    attempt stays under way until FinishConnect, as a phone out of range) or
    'error:<D-Bus error name>:<message>'."""
    _phone(device_path).connect_mode = str(mode)


@dbus.service.method(MOCK, in_signature='s', out_signature='b')
def ConnectUnderWay(self, device_path):
    return _device(device_path).attempt is not None


@dbus.service.method(MOCK, in_signature='ss', out_signature='')
def FinishConnect(self, device_path, outcome):
    """The attempt under way ends: '' brings the link up (and answers its caller, if still there),
    'error:<D-Bus error name>:<message>' fails it."""
    device = _device(device_path)
    if device.attempt is None:
        raise dbus.exceptions.DBusException('no connection attempt under way', name=MOCK + '.NoAttempt')
    reply, error = device.attempt
    device.attempt = None
    if str(outcome).startswith('error:'):
        _, name, message = str(outcome).split(':', 2)
        error(dbus.exceptions.DBusException(message, name=name))
        return
    try:
        _link_up(device)
    except dbus.exceptions.DBusException as failed:
        error(failed)
        return
    reply()


@dbus.service.method(MOCK, in_signature='say', out_signature='s')
def Notify(self, path, value):
    return _characteristic_anywhere(path).phone_notifies(bytes(value))


@dbus.service.method(MOCK, in_signature='say', out_signature='')
def NotifyDuringNextRead(self, path, value):
    """The phone notifies `value` after it received the next read and took that read's answer,
    before it answers."""
    _characteristic_anywhere(path).notify_during_read.append(bytes(value))


@dbus.service.method(MOCK, in_signature='say', out_signature='')
def SetPhoneValue(self, path, value):
    """What the phone answers the next read with, without notifying."""
    _characteristic_anywhere(path).phone_value = bytes(value)


@dbus.service.method(MOCK, in_signature='sssssu', out_signature='')
def FailNext(self, path, interface, method, error_name, message, count):
    """The next `count` calls of `method` answer this D-Bus error without doing anything; later
    calls behave as before. The failed calls are logged like any other."""
    obj = mockobject.objects[str(path)]
    in_sig, out_sig, code, original = obj.methods[str(interface)][str(method)]
    left = [int(count)]

    def failing(*args, **kwargs):
        if left[0] <= 0:
            return original(*args, **kwargs)
        left[0] -= 1
        call_args = mockobject._convert_args(in_sig, args[1:])  # pylint: disable=protected-access
        obj.log(str(method) + mockobject._format_args(call_args))  # pylint: disable=protected-access
        obj.call_log.append((int(time.time()), str(method), call_args))
        raise dbus.exceptions.DBusException(str(message), name=str(error_name))
    failing.__dict__.update(original.__dict__)
    failing.__name__ = original.__name__
    obj.methods[str(interface)][str(method)] = (in_sig, out_sig, code, failing)


@dbus.service.method(MOCK, in_signature='sss', out_signature='')
def DropLinkDuringNext(self, path, interface, method):
    """The link of the device `path` belongs to drops while the next call of `method` is with
    bluetoothd: the Connected change goes out first, then the call runs on the dead link as it
    would (StartNotify still succeeds: it queues its session for the next link)."""
    obj = mockobject.objects[str(path)]
    in_sig, out_sig, code, original = obj.methods[str(interface)][str(method)]
    armed = [True]

    def dropping(*args, **kwargs):
        if armed[0]:
            armed[0] = False
            device = next(d for d in DEVICES.values() if str(path).startswith(d.path + '/'))
            if device.connected:
                _link_down(device)
        return original(*args, **kwargs)
    dropping.__dict__.update(original.__dict__)
    dropping.__name__ = original.__name__
    obj.methods[str(interface)][str(method)] = (in_sig, out_sig, code, dropping)


@dbus.service.method(MOCK, in_signature='ssy', out_signature='')
def Refuse(self, path, operation, att_code):
    """From now on the phone answers `operation` (read, write, notify) with this ATT error (0: accept)."""
    chrc = _characteristic_anywhere(path)
    if att_code:
        chrc.refusals[str(operation)] = int(att_code)
    else:
        chrc.refusals.pop(str(operation), None)


@dbus.service.method(MOCK, in_signature='ss', out_signature='')
def RequireSecurity(self, path, key):
    """The phone keeps the characteristic behind an encrypted link: its reads, writes and
    notifications need a link encrypted with `key` ('unauthenticated': encrypt-read,
    encrypt-write, encrypt-notify; 'authenticated': encrypt-authenticated-*; '': none)."""
    chrc = _characteristic_anywhere(path)
    chrc.requires = {op: str(key) for op in ('read', 'write', 'notify')} if key else {}


@dbus.service.method(MOCK, in_signature='ss', out_signature='')
def SetPhoneUser(self, device_path, answer):
    """How the phone's user answers the next pairings: accept, refuse or ignore."""
    _phone(device_path).user = str(answer)


@dbus.service.method(MOCK, in_signature='s', out_signature='')
def PhoneForgetsBond(self, device_path):
    """The phone's user removes this computer from the phone; a link up goes with it."""
    _phone(device_path).keeps_bond = False
    device = DEVICES.get(str(device_path))
    if device is not None and device.connected:
        _link_down(device)


@dbus.service.method(MOCK, in_signature='d', out_signature='')
def SetPairingStep(self, seconds):
    """The kernel's limit on a step of a pairing (30 s); tests shorten it."""
    SETTINGS['pairing_step'] = float(seconds)


@dbus.service.method(MOCK, in_signature='d', out_signature='')
def SetLinkReportDelay(self, seconds):
    """How long after a failed Connect the kernel reports the link that came up and went (0: as
    soon as bluetoothd's loop turns, before it answers another call)."""
    SETTINGS['link_report_delay'] = float(seconds)


@dbus.service.method(MOCK, in_signature='', out_signature='s')
def Agents(self):
    """The registered agents in bluetoothd's order (the head is asked), who asked to be the
    default one, and every question put to an agent with its answer."""
    return json.dumps({'agents': AGENTS, 'default_requests': DEFAULT_REQUESTS, 'questions': AGENT_QUESTIONS})


def _ask_head_agent(self, sender, device_path, method, reply, error):
    """bluetoothd asks the head of its default agents about a device (as for a pairing or a
    profile connection that no Device1.Pair started); answers the agent's answer."""
    if not AGENTS:
        raise _error('Failed', 'no agent')
    asked = {}
    asked['record'] = _ask_agent(AGENTS[0], str(method), str(device_path),
                                 lambda accepted: reply('accepted' if accepted else asked['record']['answer']))


@dbus.service.method(MOCK, in_signature='ss', out_signature='s', async_callbacks=('reply', 'error'))
def AskAgent(self, device_path, method, reply, error):
    _ask_head_agent(self, None, device_path, method, reply, error)


@dbus.service.method(MOCK, in_signature='sssv', out_signature='')
def SetProperty(self, path, interface, name, value):
    """A property set from outside; a device's link and resolution go through what they cause."""
    path, interface, name = str(path), str(interface), str(name)
    if interface == DEVICE and path in DEVICES:
        device = DEVICES[path]
        if name == 'Connected' and not value and device.connected:
            _link_down(device)
            return
        if name == 'ServicesResolved' and value:
            _set(path, DEVICE, Connected=dbus.Boolean(True))
            resolve_services(device)
            return
    if interface == ADAPTER and name == 'Powered' and path in ADAPTERS:
        (PowerOn if value else PowerOff)(self, path.rsplit('/', 1)[1])
        return
    if interface == CHARACTERISTIC and name == 'Value':
        _characteristic_anywhere(path).cache(bytes(value))
        return
    mockobject.objects[path].props.setdefault(interface, {})[name] = value
    _properties_changed(path, interface, {name: value})


def _filter_matches(adapter, uuids):
    """bluetoothd reports a device only when some client's filter lets it through; a client
    without UUIDs in its filter hears every device."""
    for session in adapter.sessions.values():
        wanted = session.get('UUIDs', [])
        if not wanted or set(wanted) & set(uuids):
            return True
    return False


def _heard(adapter_path, address, adv):
    """One advertisement received while discovery runs: a new device comes with InterfacesAdded,
    a known one has the advertised properties that changed signalled; the temporary timer restarts."""
    adapter = ADAPTERS[adapter_path]
    uuids = [str(u).lower() for u in adv.get('UUIDs', [])]
    if not adapter.sessions or not adapter.powered or not _filter_matches(adapter, uuids):
        return False
    path = f'{adapter_path}/dev_{address.upper().replace(":", "_")}'
    device = DEVICES.get(path)
    if device is None:
        _create_device(adapter_path, address, adv)
        return True
    changes = {}
    if 'RSSI' in adv:
        changes['RSSI'] = dbus.Int16(int(adv['RSSI']))
    if 'Name' in adv:
        changes['Name'] = dbus.String(str(adv['Name']))
        changes['Alias'] = dbus.String(str(adv['Name']))
    # UUIDs heard are added to those known; bluetoothd never drops one an advertisement omits.
    known = [str(u) for u in device.props['UUIDs']]
    merged = sorted(set(known) | set(uuids))
    if merged != sorted(known):
        changes['UUIDs'] = dbus.Array(merged, signature='s')
    # Advertised data is signalled only when it differs from what the device object holds.
    if 'ManufacturerData' in adv:
        changes['ManufacturerData'] = _manufacturer_data(adv['ManufacturerData'])
    if 'ServiceData' in adv:
        changes['ServiceData'] = _service_data(adv['ServiceData'])
    _set(path, DEVICE, **changes)
    device.connectable = bool(adv.get('Connectable', True))
    device.restart_expiry()
    return True


def _hear_all_advertisers(adapter_path):
    if adapter_path in ADAPTERS:
        for address, (adapter, adv, _) in list(AIR.items()):
            if adapter == adapter_path:
                _heard(adapter_path, address, adv)
    return False


@dbus.service.method(MOCK, in_signature='ssa{sv}u', out_signature='s')
def Advertise(self, adapter, address, adv, interval_ms):
    """The phone advertises once (interval 0) or keeps advertising every interval_ms; it is heard
    only while discovery runs, as a radio that does not scan reports nothing."""
    adapter_path = f'/org/bluez/{adapter}'
    address = str(address)
    adv = {str(k): v for k, v in adv.items()}
    StopAdvertising(self, address)
    if interval_ms:
        def again():
            _heard(adapter_path, address, adv)
            return True
        AIR[address] = (adapter_path, adv, GLib.timeout_add(int(interval_ms), again))
    return 'heard' if _heard(adapter_path, address, adv) else 'unheard'


@dbus.service.method(MOCK, in_signature='s', out_signature='')
def StopAdvertising(self, address):
    entry = AIR.pop(str(address), None)
    if entry is not None:
        GLib.source_remove(entry[2])


@dbus.service.method(MOCK, in_signature='s', out_signature='')
def DropLink(self, device_path):
    """The phone walks away: the link drops without anyone asking."""
    device = _device(device_path)
    if device.connected:
        _link_down(device)


@dbus.service.method(MOCK, in_signature='s', out_signature='')
def PowerOff(self, adapter):
    """The adapter is switched off (Powered set false): bluetoothd removes its temporary devices
    first (remove_temporary_devices), then every link drops, discovery stops for every client,
    and Powered goes false (adapter_stop)."""
    path = f'/org/bluez/{adapter}'
    state = ADAPTERS[path]
    for device in _devices_of(path):
        if device.temporary:
            if device.connected:
                _link_down(device)
            _forget_device(device)
    for device in _devices_of(path):
        if device.connected:
            _link_down(device)
    state.sessions.clear()
    _discovery_ended(path)
    _set(path, ADAPTER, Powered=dbus.Boolean(False))


@dbus.service.method(MOCK, in_signature='s', out_signature='')
def RemoveAdapter(self, adapter):
    """The controller goes (a USB adapter unplugged, its index removed): its links drop, its
    devices go with InterfacesRemoved, then the adapter object (adapter_remove)."""
    path = f'/org/bluez/{adapter}'
    for device in _devices_of(path):
        if device.connected:
            _link_down(device)
        _forget_device(device)
    ADAPTERS.pop(path)
    _unexport(path, ADAPTER)


@dbus.service.method(MOCK, in_signature='s', out_signature='')
def PowerOn(self, adapter):
    _set(f'/org/bluez/{adapter}', ADAPTER, Powered=dbus.Boolean(True))


@dbus.service.method(MOCK, in_signature='s', out_signature='s')
def ServiceChanged(self, device_path):
    """The phone's GATT database changed (its app restarted): bluetoothd removes the services
    and characteristics with InterfacesRemoved and exports them again at new handles, hence new
    paths, with InterfacesAdded; sessions on the old objects are gone. Returns old -> new paths."""
    device = _device(device_path)
    moved = {}
    for service in device.services:
        old_service = service.path
        was_exported = service.exported
        old_chars = [c.path for c in service.characteristics]
        service.unexport()
        service.name = _handle_name(service.name, 0x100)
        moved[old_service] = service.path
        for chrc, old in zip(service.characteristics, old_chars):
            chrc.name = _handle_name(chrc.name, 0x100)
            moved[old] = chrc.path
        if was_exported:
            service.export()
    return json.dumps(moved, sort_keys=True)


@dbus.service.method(MOCK, in_signature='s', out_signature='s')
def Expire(self, device_path):
    """The temporary timeout runs out now: 'removed', or 'kept' for a bonded or connected device."""
    return 'removed' if expire(_device(device_path)) else 'kept'


@dbus.service.method(MOCK, in_signature='d', out_signature='')
def SetTemporaryTimeout(self, seconds):
    SETTINGS['temporary_timeout'] = float(seconds)
    for device in DEVICES.values():
        if device.expiry is not None:
            device.restart_expiry()


@dbus.service.method(MOCK, in_signature='s', out_signature='s')
def Sessions(self, path):
    """Who listens to a characteristic: StartNotify sessions (owner, registered), the owner of an
    acquired socket, and Notifying."""
    chrc = _characteristic_anywhere(path)
    return json.dumps({
        'notify': [{'owner': owner, 'registered': s.registered} for owner, s in sorted(chrc.sessions.items())],
        'acquired': chrc.acquired[0] if chrc.acquired else '',
        'notifying': any(s.registered for s in chrc.sessions.values()),
    }, sort_keys=True)


@dbus.service.method(MOCK, in_signature='s', out_signature='s')
def DiscoverySessions(self, adapter):
    state = ADAPTERS[f'/org/bluez/{adapter}']
    return json.dumps(sorted(state.sessions))


@dbus.service.method(MOCK, in_signature='s', out_signature='s')
def PhoneWrites(self, path):
    """Every write that reached the phone, as a JSON list of "<hex>:<procedure>"."""
    return json.dumps(_characteristic_anywhere(path).phone_writes)


@dbus.service.method(MOCK, in_signature='s', out_signature='s')
def LastWrite(self, path):
    """The last write that reached the phone as "<hex>:<procedure>" (request, command, reliable)."""
    chrc = _characteristic_anywhere(path)
    if chrc.last_write is None:
        return ''
    return f'{chrc.last_write[0].hex()}:{chrc.last_write[1]}'
