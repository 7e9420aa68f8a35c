#!/usr/bin/python3
"""The simulated bluetoothd answers as bluetoothd 5.66 does: each test is one behaviour, seen
from a D-Bus client on the private bus, the way the bridge sees it.

Usage: simulated_bluez_test.py [unittest arguments]
"""

import os
import socket
import sys
import unittest

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from simulated_bluez import SimulatedBluez  # noqa: E402

SERVICE = 'ae55be01-c0de-e5c1-b1e1-000000000001'
NOTIFYING = 'ae55be01-c0de-e5c1-b1e1-000000000002'
INDICATING = 'ae55be01-c0de-e5c1-b1e1-000000000003'
WRITABLE = 'ae55be01-c0de-e5c1-b1e1-000000000010'
PHONE = 'AA:BB:CC:DD:EE:01'
ADAPTER = 'org.bluez.Adapter1'
DEVICE = 'org.bluez.Device1'
CHARACTERISTIC = 'org.bluez.GattCharacteristic1'
OBJECT_MANAGER = 'org.freedesktop.DBus.ObjectManager'
NO_OPTIONS = dbus.Dictionary(signature='sv')
WAIT_MS = 10_000


class Client:
    """An application on the bus with a connection of its own; records the signals it hears."""

    def __init__(self, address):
        self.bus = dbus.bus.BusConnection(address, mainloop=dbus.mainloop.glib.DBusGMainLoop())
        self.signals = []
        self.bus.add_signal_receiver(self._heard, sender_keyword='sender', path_keyword='path',
                                     member_keyword='member', bus_name='org.bluez')

    def _heard(self, *args, sender=None, path=None, member=None):
        self.signals.append((str(path), str(member), args))

    def drain(self):
        """Hands over every signal that reached this connection so far; the round trip to BlueZ
        makes sure those it sent before answering have arrived."""
        self.bus.get_object('org.bluez', '/').GetManagedObjects(dbus_interface=OBJECT_MANAGER)
        context = GLib.MainContext.default()
        while context.pending():
            context.iteration(False)
        heard, self.signals = self.signals, []
        return heard

    def wait_for(self, wanted, what):
        """Runs the main loop until a signal `wanted(path, member, args)` has come."""
        expired = []
        timer = GLib.timeout_add(WAIT_MS, lambda: expired.append(True) or False)
        context = GLib.MainContext.default()
        while not any(wanted(*signal) for signal in self.signals):
            if expired:
                raise AssertionError(f'no signal: {what}')
            context.iteration(True)
        if not expired:
            GLib.source_remove(timer)

    def call(self, path, interface, method, *args):
        return getattr(self.bus.get_object('org.bluez', path, introspect=False), method)(
            *args, dbus_interface=interface)

    def objects(self):
        return {str(k): v for k, v in self.call('/', OBJECT_MANAGER, 'GetManagedObjects').items()}

    def close(self):
        self.bus.close()


def value_changes(signals, path):
    return [bytes(args[1]['Value']).hex() for p, member, args in signals
            if p == path and member == 'PropertiesChanged' and 'Value' in args[1]]


class SimulatedBluetoothdTest(unittest.TestCase):
    def setUp(self):
        self.bluez = SimulatedBluez(temporary_timeout=30.0)
        self.addCleanup(self.bluez.close)
        self.adapter = self.bluez.add_adapter('hci0')
        self.device = self.bluez.device_path('hci0', PHONE)
        service = self.bluez.add_service(self.device, 'service0010', SERVICE)
        self.notifying = self.bluez.add_characteristic(service, 'char0011', NOTIFYING, ['read', 'notify'], '0102')
        self.indicating = self.bluez.add_characteristic(service, 'char0013', INDICATING, ['read', 'indicate'])
        self.writable = self.bluez.add_characteristic(service, 'char0015', WRITABLE,
                                                      ['write', 'write-without-response'])
        self.app = self.client()
        self.other = self.client()

    def client(self):
        client = Client(self.bluez.address)
        self.addCleanup(client.close)
        return client

    def assertError(self, name, message, call, *args):
        with self.assertRaises(dbus.DBusException) as raised:
            call(*args)
        self.assertEqual((raised.exception.get_dbus_name(), raised.exception.get_dbus_message()), (name, message))

    def connect(self, **device):
        self.bluez.add_device('hci0', PHONE, 'Phone', None, [SERVICE], **device)
        self.app.call(self.device, DEVICE, 'Connect')

    # Discovery

    def test_each_client_has_one_discovery_session(self):
        self.app.call(self.adapter, ADAPTER, 'StartDiscovery')
        self.assertError('org.bluez.Error.InProgress', 'Operation already in progress',
                         self.app.call, self.adapter, ADAPTER, 'StartDiscovery')
        self.other.call(self.adapter, ADAPTER, 'StartDiscovery')
        self.app.call(self.adapter, ADAPTER, 'StopDiscovery')
        self.assertEqual(self.bluez.discovery_sessions('hci0'), [self.other.bus.get_unique_name()])
        self.assertTrue(self.app.objects()[self.adapter][ADAPTER]['Discovering'])
        self.assertError('org.bluez.Error.Failed', 'No discovery started',
                         self.app.call, self.adapter, ADAPTER, 'StopDiscovery')

    def test_a_client_that_leaves_the_bus_ends_its_discovery(self):
        self.other.call(self.adapter, ADAPTER, 'StartDiscovery')
        self.other.close()
        self.app.drain()
        self.bluez.wait_discovery_stopped('hci0')
        self.assertFalse(self.app.objects()[self.adapter][ADAPTER]['Discovering'])

    def test_advertisements_are_heard_only_while_discovering_and_through_the_filter(self):
        self.assertEqual(self.bluez.advertise('hci0', PHONE, 'Phone', -70, [SERVICE]), 'unheard')
        self.assertNotIn(self.device, self.app.objects())
        self.app.call(self.adapter, ADAPTER, 'SetDiscoveryFilter', dbus.Dictionary(
            {'UUIDs': dbus.Array([SERVICE], signature='s'), 'Transport': 'le'}, signature='sv'))
        self.app.call(self.adapter, ADAPTER, 'StartDiscovery')
        self.assertEqual(self.bluez.advertise('hci0', 'AA:BB:CC:DD:EE:09', 'Watch', -60, ['180d']), 'unheard')
        self.assertEqual(self.bluez.advertise('hci0', PHONE, 'Phone', -70, [SERVICE]), 'heard')
        added = [args for path, member, args in self.app.drain() if member == 'InterfacesAdded']
        self.assertEqual([str(args[0]) for args in added], [self.device])
        self.assertEqual(added[0][1][DEVICE]['RSSI'], -70)
        self.bluez.advertise('hci0', PHONE, 'Phone', -50, [SERVICE])
        self.assertIn((self.device, 'PropertiesChanged'),
                      [(path, member) for path, member, args in self.app.drain() if 'RSSI' in args[1]])

    def test_changed_advertised_data_is_signalled_and_the_same_is_not(self):
        self.bluez.add_device('hci0', PHONE, 'Phone', None, [SERVICE])
        self.app.call(self.adapter, ADAPTER, 'StartDiscovery')
        advertisement = dict(uuids=[SERVICE], manufacturer_data={0x004c: '0102'}, service_data={SERVICE: '0a'})
        self.bluez.advertise('hci0', PHONE, 'Phone', -70, **advertisement)
        self.app.drain()
        self.bluez.advertise('hci0', PHONE, 'Phone', -70, **advertisement)
        self.assertEqual([args for path, member, args in self.app.drain() if path == self.device], [])
        self.bluez.advertise('hci0', PHONE, 'Phone', -70, uuids=[SERVICE], service_data={SERVICE: '0b'})
        changed = [sorted(args[1]) for path, member, args in self.app.drain() if path == self.device]
        self.assertEqual(changed, [['ServiceData']])

    def test_rssi_is_invalidated_when_discovery_stops(self):
        self.app.call(self.adapter, ADAPTER, 'StartDiscovery')
        self.bluez.advertise('hci0', PHONE, 'Phone', -70, [SERVICE])
        self.app.drain()
        self.app.call(self.adapter, ADAPTER, 'StopDiscovery')
        invalidated = [list(args[2]) for path, member, args in self.app.drain()
                       if path == self.device and member == 'PropertiesChanged']
        self.assertEqual(invalidated, [['RSSI']])
        self.assertNotIn('RSSI', self.app.objects()[self.device][DEVICE])

    def test_bonded_devices_stay_and_temporary_ones_expire(self):
        bonded = self.bluez.add_device('hci0', 'AA:BB:CC:DD:EE:02', 'Bonded', None, [SERVICE], paired=True)
        self.bluez.add_device('hci0', PHONE, 'Phone', None, [SERVICE])
        self.assertEqual(self.bluez.expire(bonded), 'kept')
        self.assertEqual(self.bluez.expire(self.device), 'removed')
        removed = [str(args[0]) for path, member, args in self.app.drain() if member == 'InterfacesRemoved']
        self.assertEqual(removed, [self.device])
        properties = self.app.objects()[bonded][DEVICE]
        self.assertEqual((properties['Paired'], properties['Bonded'], 'RSSI' in properties), (True, True, False))

    def test_stopping_discovery_removes_the_temporary_devices_that_take_no_connection(self):
        self.app.call(self.adapter, ADAPTER, 'StartDiscovery')
        beacon = self.bluez.device_path('hci0', 'AA:BB:CC:DD:EE:02')
        self.assertEqual(self.bluez.advertise('hci0', 'AA:BB:CC:DD:EE:02', 'Beacon', -60, [SERVICE],
                                              connectable=False), 'heard')
        self.bluez.advertise('hci0', PHONE, 'Phone', -70, [SERVICE])
        self.app.drain()
        self.app.call(self.adapter, ADAPTER, 'StopDiscovery')
        removed = [str(args[0]) for path, member, args in self.app.drain() if member == 'InterfacesRemoved']
        self.assertEqual(removed, [beacon])
        self.assertIn(self.device, self.app.objects())

    def test_switching_the_adapter_off_removes_its_temporary_devices(self):
        bonded = self.bluez.add_device('hci0', 'AA:BB:CC:DD:EE:02', 'Bonded', None, [SERVICE], paired=True)
        linked = self.bluez.add_device('hci0', 'AA:BB:CC:DD:EE:03', 'Linked', None, [SERVICE], connected=True)
        self.bluez.add_device('hci0', PHONE, 'Phone', None, [SERVICE])
        self.app.drain()
        self.bluez.power_off('hci0')
        removed = [str(args[0]) for path, member, args in self.app.drain() if member == 'InterfacesRemoved']
        self.assertEqual(removed, [self.device])
        objects = self.app.objects()
        self.assertIn(bonded, objects)
        # Connected by another application, which made it permanent; the link went with the power.
        self.assertFalse(objects[linked][DEVICE]['Connected'])

    def test_a_device_no_one_hears_goes_after_the_temporary_timeout(self):
        self.bluez.set_temporary_timeout(0.05)
        self.bluez.add_device('hci0', PHONE, 'Phone', None, [SERVICE])
        self.app.wait_for(lambda path, member, args: member == 'InterfacesRemoved' and str(args[0]) == self.device,
                          'the device removed')
        self.assertNotIn(self.device, self.app.objects())

    # The link

    def test_gatt_objects_appear_at_the_first_connection_and_stay_after_it(self):
        self.bluez.add_device('hci0', PHONE, 'Phone', None, [SERVICE])
        self.assertNotIn(self.notifying, self.app.objects())
        self.app.call(self.device, DEVICE, 'Connect')
        device = self.app.objects()[self.device][DEVICE]
        self.assertEqual((device['Connected'], device['ServicesResolved']), (True, True))
        self.bluez.drop_link(self.device)
        objects = self.app.objects()
        self.assertEqual((objects[self.device][DEVICE]['Connected'], objects[self.device][DEVICE]['ServicesResolved']),
                         (False, False))
        self.assertIn(self.notifying, objects)

    def test_gatt_calls_without_the_link_fail_but_start_notify_queues(self):
        self.connect()
        self.bluez.drop_link(self.device)
        for method, args in (('ReadValue', (NO_OPTIONS,)), ('WriteValue', (dbus.Array([1], signature='y'), NO_OPTIONS)),
                             ('AcquireNotify', (NO_OPTIONS,))):
            self.assertError('org.bluez.Error.Failed', 'Not connected',
                             self.app.call, self.notifying if method != 'WriteValue' else self.writable,
                             CHARACTERISTIC, method, *args)
        self.app.call(self.notifying, CHARACTERISTIC, 'StartNotify')
        self.assertEqual(self.bluez.sessions(self.notifying)['notify'],
                         [{'owner': self.app.bus.get_unique_name(), 'registered': False}])
        self.assertEqual(self.bluez.notify(self.notifying, '01'), 'dropped: no link')
        self.app.call(self.device, DEVICE, 'Connect')
        self.assertEqual(self.bluez.notify(self.notifying, '01'), 'signal x1')

    def test_power_off_drops_links_and_discovery(self):
        self.connect()
        self.app.call(self.adapter, ADAPTER, 'StartDiscovery')
        self.bluez.power_off('hci0')
        objects = self.app.objects()
        self.assertEqual((objects[self.device][DEVICE]['Connected'], objects[self.adapter][ADAPTER]['Discovering'],
                          objects[self.adapter][ADAPTER]['Powered']), (False, False, False))
        for method in ('StartDiscovery', 'StopDiscovery'):
            self.assertError('org.bluez.Error.NotReady', 'Resource Not Ready', self.app.call, self.adapter, ADAPTER,
                             method)
        self.assertError('org.bluez.Error.NotReady', 'Resource Not Ready', self.app.call, self.device, DEVICE,
                         'Connect')

    def test_disconnect_drops_the_link_for_everyone(self):
        self.connect(connected=True)
        self.assertEqual(self.bluez.call_count(self.device, 'Connect'), 1)  # answered at once
        self.other.call(self.device, DEVICE, 'Disconnect')
        self.assertFalse(self.app.objects()[self.device][DEVICE]['Connected'])

    def test_a_connection_attempt_is_the_only_one_and_outlives_its_caller(self):
        self.bluez.add_device('hci0', PHONE, 'Phone', None, [SERVICE])
        self.bluez.set_connect_mode(self.device, 'waits')
        answers = []
        self.other.bus.get_object('org.bluez', self.device).Connect(
            dbus_interface=DEVICE, reply_handler=lambda: answers.append('ok'),
            error_handler=lambda e: answers.append(e.get_dbus_name()))
        self.other.drain()
        self.assertTrue(self.bluez.connect_under_way(self.device))
        self.assertError('org.bluez.Error.Failed', 'Operation already in progress',
                         self.app.call, self.device, DEVICE, 'Connect')
        # Its caller dies; bluetoothd keeps no watch on it, and the link comes up all the same.
        self.other.close()
        self.app.drain()
        self.bluez.finish_connect(self.device)
        props = self.app.objects()[self.device][DEVICE]
        self.assertEqual((props['Connected'], props['ServicesResolved']), (True, True))
        self.assertEqual(answers, [])

        self.app.call(self.device, DEVICE, 'Disconnect')
        self.app.bus.get_object('org.bluez', self.device).Connect(
            dbus_interface=DEVICE, reply_handler=lambda: answers.append('ok'),
            error_handler=lambda e: answers.append(e.get_dbus_message()))
        self.app.drain()
        self.bluez.finish_connect(self.device, 'error:org.bluez.Error.Failed:le-connection-abort-by-local')
        self.app.drain()
        self.assertEqual(answers, ['le-connection-abort-by-local'])
        self.assertFalse(self.app.objects()[self.device][DEVICE]['Connected'])

    # Notifications

    def test_start_notify_sessions_are_per_client_and_each_signals_value(self):
        self.connect()
        self.app.call(self.notifying, CHARACTERISTIC, 'StartNotify')
        self.app.call(self.notifying, CHARACTERISTIC, 'StartNotify')  # registered: answered ok
        self.other.call(self.notifying, CHARACTERISTIC, 'StartNotify')
        self.app.drain()
        self.assertEqual(self.bluez.notify(self.notifying, '2a'), 'signal x2')
        self.assertEqual(value_changes(self.app.drain(), self.notifying), ['2a', '2a'])
        self.app.call(self.notifying, CHARACTERISTIC, 'StopNotify')
        self.assertError('org.bluez.Error.Failed', 'No notify session started',
                         self.app.call, self.notifying, CHARACTERISTIC, 'StopNotify')
        self.assertTrue(self.app.objects()[self.notifying][CHARACTERISTIC]['Notifying'])
        self.other.call(self.notifying, CHARACTERISTIC, 'StopNotify')
        self.assertFalse(self.app.objects()[self.notifying][CHARACTERISTIC]['Notifying'])
        self.assertEqual(self.bluez.notify(self.notifying, '2b'), 'dropped: not subscribed')

    def test_a_read_signals_its_value_before_the_reply(self):
        self.connect()
        self.app.drain()
        self.assertEqual(bytes(self.other.call(self.notifying, CHARACTERISTIC, 'ReadValue', NO_OPTIONS)).hex(), '0102')
        self.assertEqual(value_changes(self.other.drain(), self.notifying), ['0102'])
        self.assertEqual(value_changes(self.app.drain(), self.notifying), ['0102'])

    def test_a_notification_between_a_read_and_its_reply_is_signalled_first(self):
        self.connect()
        self.app.call(self.notifying, CHARACTERISTIC, 'StartNotify')
        self.app.drain()
        self.bluez.notify_during_next_read(self.notifying, '77')
        # The reply carries what the phone held when the read arrived.
        self.assertEqual(bytes(self.app.call(self.notifying, CHARACTERISTIC, 'ReadValue', NO_OPTIONS)).hex(), '0102')
        self.assertEqual(value_changes(self.app.drain(), self.notifying), ['77', '0102'])
        self.assertEqual(bytes(self.app.call(self.notifying, CHARACTERISTIC, 'ReadValue', NO_OPTIONS)).hex(), '77')

    def test_acquire_notify_hands_out_a_socket_of_its_own(self):
        self.connect(mtu=247)
        fd, mtu = self.app.call(self.notifying, CHARACTERISTIC, 'AcquireNotify', NO_OPTIONS)
        self.assertEqual(mtu, 247)
        with socket.socket(fileno=fd.take()) as ours:
            self.assertEqual(ours.type, socket.SOCK_SEQPACKET)
            self.assertTrue(self.app.objects()[self.notifying][CHARACTERISTIC]['NotifyAcquired'])
            self.assertError('org.bluez.Error.NotPermitted', 'Notify acquired',
                             self.other.call, self.notifying, CHARACTERISTIC, 'StartNotify')
            self.assertError('org.bluez.Error.NotPermitted', 'Notify acquired',
                             self.other.call, self.notifying, CHARACTERISTIC, 'AcquireNotify', NO_OPTIONS)
            self.app.drain()
            for value in ('0a0b', ''):
                self.assertEqual(self.bluez.notify(self.notifying, value), 'socket')
                self.assertEqual(ours.recv(1024).hex(), value)
            self.assertEqual(value_changes(self.app.drain(), self.notifying), [])  # nothing on the bus
            self.bluez.drop_link(self.device)
            self.assertEqual(ours.recv(1024), b'')  # closed with the link
        self.assertFalse(self.app.objects()[self.notifying][CHARACTERISTIC]['NotifyAcquired'])

    def test_closing_the_socket_ends_the_acquisition(self):
        self.connect()
        fd, _ = self.app.call(self.notifying, CHARACTERISTIC, 'AcquireNotify', NO_OPTIONS)
        os.close(fd.take())
        self.app.wait_for(lambda path, member, args: member == 'PropertiesChanged' and path == self.notifying
                          and args[1].get('NotifyAcquired') is not None and not args[1]['NotifyAcquired'],
                          'NotifyAcquired false')
        self.other.call(self.notifying, CHARACTERISTIC, 'AcquireNotify', NO_OPTIONS)

    def test_acquire_notify_refusals(self):
        self.connect()
        self.assertError('org.bluez.Error.NotSupported', 'Operation is not supported',
                         self.app.call, self.indicating, CHARACTERISTIC, 'AcquireNotify', NO_OPTIONS)
        self.other.call(self.notifying, CHARACTERISTIC, 'StartNotify')
        self.assertError('org.bluez.Error.InProgress', 'In Progress',
                         self.app.call, self.notifying, CHARACTERISTIC, 'AcquireNotify', NO_OPTIONS)

    # Errors the phone causes

    def test_att_errors_become_bluez_errors(self):
        self.connect()
        rows = (
            (0x02, 'org.bluez.Error.NotPermitted', 'Read not permitted'),
            (0x05, 'org.bluez.Error.NotPermitted', 'Not paired'),
            (0x08, 'org.bluez.Error.NotAuthorized', 'Operation Not Authorized'),
            (0x06, 'org.bluez.Error.NotSupported', 'Operation is not supported'),
            (0x0e, 'org.bluez.Error.Failed', 'Operation failed with ATT error: 0x0e'),
        )
        for att, name, message in rows:
            with self.subTest(att=att):
                self.bluez.refuse(self.notifying, 'read', att)
                self.assertError(name, message, self.app.call, self.notifying, CHARACTERISTIC, 'ReadValue', NO_OPTIONS)
        self.assertError('org.bluez.Error.NotPermitted', 'Write not permitted', self.app.call, self.notifying,
                         CHARACTERISTIC, 'WriteValue', dbus.Array([1], signature='y'),
                         dbus.Dictionary({'type': 'request'}, signature='sv'))

    def test_writes_use_the_procedure_the_flags_allow(self):
        self.connect()
        for option, expected in (({}, '01:request'), ({'type': 'command'}, '02:command'),
                                 ({'type': 'request'}, '03:request')):
            value = expected[:2]
            self.app.call(self.writable, CHARACTERISTIC, 'WriteValue', dbus.Array(bytes.fromhex(value), signature='y'),
                          dbus.Dictionary(option, signature='sv'))
            self.assertEqual(self.bluez.last_write(self.writable), expected)

    # Pairing (src/agent.c, src/device.c, src/shared/att.c)

    def test_agents_queue_as_bluetoothd_keeps_them(self):
        manager = 'org.bluez.AgentManager1'
        self.app.call('/org/bluez', manager, 'RegisterAgent', dbus.ObjectPath('/a'), 'NoInputNoOutput')
        self.other.call('/org/bluez', manager, 'RegisterAgent', dbus.ObjectPath('/b'), 'DisplayYesNo')
        queue = [(a['path'], a['capability']) for a in self.bluez.agents()['agents']]
        self.assertEqual(queue, [('/a', 'NoInputNoOutput'), ('/b', 'DisplayYesNo')], 'the first one heads the list')
        self.assertError('org.bluez.Error.AlreadyExists', 'Already Exists', self.app.call, '/org/bluez', manager,
                         'RegisterAgent', dbus.ObjectPath('/c'), 'NoInputNoOutput')
        self.assertError('org.bluez.Error.DoesNotExist', 'Does Not Exist', self.other.call, '/org/bluez', manager,
                         'RequestDefaultAgent', dbus.ObjectPath('/a'))
        self.other.call('/org/bluez', manager, 'RequestDefaultAgent', dbus.ObjectPath('/b'))
        self.assertEqual([a['path'] for a in self.bluez.agents()['agents']], ['/b', '/a'])
        self.other.close()  # an agent goes with its client
        self.app.drain()
        self.assertEqual([a['path'] for a in self.bluez.agents()['agents']], ['/a'])
        self.app.call('/org/bluez', manager, 'UnregisterAgent', dbus.ObjectPath('/a'))
        self.assertEqual(self.bluez.agents()['agents'], [])

    def test_an_encrypted_characteristic_without_any_agent_fails_with_its_bearer_and_the_link(self):
        self.bluez.require_security(self.notifying, 'unauthenticated')
        self.connect()
        self.assertError('org.bluez.Error.Failed', 'Operation failed with ATT error: 0x0e', self.app.call,
                         self.notifying, CHARACTERISTIC, 'ReadValue', NO_OPTIONS)
        self.assertFalse(self.app.call(self.device, 'org.freedesktop.DBus.Properties', 'Get', DEVICE, 'Connected'))

    def test_a_bonded_phone_that_forgot_its_key_fails_the_connect(self):
        self.bluez.add_device('hci0', PHONE, 'Phone', None, [SERVICE], paired=True)
        self.bluez.phone_forgets_bond(self.device)

        def announced(heard):
            return [args[1]['Connected'] for path, member, args in heard
                    if path == self.device and member == 'PropertiesChanged' and 'Connected' in args[1]]
        for delay in (0, 0.3):
            self.bluez.set_link_report_delay(delay)
            self.app.drain()
            self.assertError('org.bluez.Error.Failed', 'le-connection-abort-by-local', self.app.call, self.device,
                             DEVICE, 'Connect')
            self.assertTrue(self.app.call(self.device, 'org.freedesktop.DBus.Properties', 'Get', DEVICE, 'Paired'))
            # At once the link is announced before bluetoothd answers the next call; later, after it.
            self.assertEqual(announced(self.app.drain()), [] if delay else [False], f'delay {delay}')
            if delay:
                self.app.wait_for(lambda path, member, args: path == self.device and member == 'PropertiesChanged'
                                  and 'Connected' in args[1], 'the link announced')
                self.assertEqual(announced(self.app.signals), [False])

    def test_service_changed_moves_the_objects_and_ends_their_sessions(self):
        self.connect()
        self.app.call(self.notifying, CHARACTERISTIC, 'StartNotify')
        self.app.drain()
        moved = self.bluez.service_changed(self.device)
        heard = self.app.drain()
        removed = {str(args[0]) for path, member, args in heard if member == 'InterfacesRemoved'}
        added = {str(args[0]): args[1] for path, member, args in heard if member == 'InterfacesAdded'}
        self.assertEqual(removed, set(moved))
        self.assertEqual(set(added), set(moved.values()))
        self.assertEqual(added[moved[self.notifying]][CHARACTERISTIC]['UUID'], NOTIFYING)
        self.assertEqual(self.bluez.sessions(moved[self.notifying])['notify'], [])


if __name__ == '__main__':
    unittest.main()
