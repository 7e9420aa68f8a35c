"""What the simulated bluetoothd (tests/support/bluetoothd_template.py) assumes of bluetoothd,
checked against the real one in the guest. Each check is named for the behaviour and states
what the template does; a failure means the simulation is wrong there.

The phone (hci1) serves its GATT application; this process is a D-Bus client of the central's
side (hci0), and records the signals bluetoothd sends it.
"""

import os
import sys
import time

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

from guest_stack import ADAPTER, BLUEZ, DEVICE, OBJECT_MANAGER, PROPERTIES

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from named_checks import CheckFailed, expect_equal, run_checks  # noqa: E402

CHARACTERISTIC = 'org.bluez.GattCharacteristic1'
CENTRAL = '/org/bluez/hci0'
SERVICE = 'ae55be01-c0de-e5c1-b1e1-000000000001'
AUTH = 'ae55be01-c0de-e5c1-b1e1-000000000002'     # read, notify
REQUEST = 'ae55be01-c0de-e5c1-b1e1-000000000003'  # write, indicate
TIMEOUT_S = 20.0


class Client:
    """A D-Bus client of bluetoothd with a main loop, so that it sees signals in order."""

    def __init__(self):
        DBusGMainLoop(set_as_default=True)
        self.bus = dbus.SystemBus(private=True)
        self.signals = []
        self.bus.add_signal_receiver(self._on_properties, signal_name='PropertiesChanged', dbus_interface=PROPERTIES,
                                     bus_name=BLUEZ, path_keyword='path')
        self.bus.add_signal_receiver(self._on_removed, signal_name='InterfacesRemoved', dbus_interface=OBJECT_MANAGER,
                                     bus_name=BLUEZ)
        self.context = GLib.MainContext.default()

    def _on_properties(self, interface, changed, invalidated, path=None):
        self.signals.append(('changed', str(path), str(interface), {str(k): v for k, v in changed.items()},
                             [str(i) for i in invalidated]))

    def _on_removed(self, path, interfaces):
        self.signals.append(('removed', str(path), [str(i) for i in interfaces]))

    def call(self, path, interface, method, *args):
        """A call whose reply is taken in order with the signals: returns ('ok', reply) or
        ('error', name, message) and records ('reply', method) among the signals."""
        outcome = []
        proxy = self.bus.get_object(BLUEZ, path)
        getattr(proxy, method)(*args, dbus_interface=interface, timeout=TIMEOUT_S,
                               reply_handler=lambda *reply: outcome.append(('ok',) + reply),
                               error_handler=lambda e: outcome.append(('error', e.get_dbus_name(),
                                                                       e.get_dbus_message())))
        while not outcome:
            self.context.iteration(True)
        self.signals.append(('reply', method, outcome[0][0]))
        return outcome[0]

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.context.iteration(False)
            time.sleep(0.01)

    def wait_for(self, condition, what, timeout=TIMEOUT_S):
        end = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > end:
                raise CheckFailed(f'gave up waiting: {what}')
            self.context.iteration(False)
            time.sleep(0.01)

    def get(self, path, interface, name):
        try:
            return self.bus.get_object(BLUEZ, path).Get(interface, name, dbus_interface=PROPERTIES)
        except dbus.DBusException:
            return None

    def objects(self):
        return self.bus.get_object(BLUEZ, '/').GetManagedObjects(dbus_interface=OBJECT_MANAGER)


# In the order they run: each leaves the link and the phone as the next one expects.
CHECKS = (
    'a_second_discovery_of_one_client_answers_in_progress',
    'stopping_discovery_invalidates_the_rssi_of_devices_heard',
    'connect_on_a_connected_device_answers_success',
    'a_read_announces_its_value_before_the_reply',
    'acquire_notify_gives_a_socket_and_the_link_mtu',
    'acquire_notify_is_refused_for_an_indication_and_next_to_a_session',
    'start_notify_on_a_dead_link_is_queued_and_succeeds',
    'disconnect_of_a_device_not_connected_answers_success',
    'a_device_nobody_hears_expires_after_the_temporary_timeout',
)


class Calibration:
    def __init__(self, stack):
        self.stack = stack
        self.client = Client()
        self.phone = stack.adapter_address('hci1')
        self.device = f'{CENTRAL}/dev_{self.phone.replace(":", "_")}'

    def chrc(self, uuid):
        for path, interfaces in self.client.objects().items():
            props = interfaces.get(CHARACTERISTIC)
            if props is not None and str(path).startswith(self.device + '/') and str(props['UUID']) == uuid:
                return str(path)
        raise CheckFailed(f'no {uuid} on the central')

    def discover(self):
        c = self.client
        c.call(CENTRAL, ADAPTER, 'SetDiscoveryFilter', {'UUIDs': dbus.Array([SERVICE], signature='s'),
                                                        'Transport': 'le'})
        expect_equal(c.call(CENTRAL, ADAPTER, 'StartDiscovery')[0], 'ok', 'StartDiscovery')
        c.wait_for(lambda: c.get(self.device, DEVICE, 'RSSI') is not None, 'the phone heard')

    def stop_discovery(self):
        self.client.call(CENTRAL, ADAPTER, 'StopDiscovery')

    def connect(self):
        c = self.client
        expect_equal(c.call(self.device, DEVICE, 'Connect')[0], 'ok', 'Connect')
        c.wait_for(lambda: c.get(self.device, DEVICE, 'ServicesResolved'), 'services resolved')

    def disconnect(self):
        c = self.client
        c.call(self.device, DEVICE, 'Disconnect')
        c.wait_for(lambda: not c.get(self.device, DEVICE, 'Connected'), 'the link down')

    # The checks, each what the template does.

    def a_second_discovery_of_one_client_answers_in_progress(self):
        self.discover()
        expect_equal(self.client.call(CENTRAL, ADAPTER, 'StartDiscovery')[:2], ('error', 'org.bluez.Error.InProgress'),
                     'a second StartDiscovery')

    def stopping_discovery_invalidates_the_rssi_of_devices_heard(self):
        c = self.client
        c.signals.clear()
        self.stop_discovery()
        c.wait_for(lambda: any(s[0] == 'changed' and s[1] == self.device and 'RSSI' in s[4] for s in c.signals),
                   'RSSI invalidated', 10)
        expect_equal(c.get(self.device, DEVICE, 'RSSI'), None, 'RSSI after discovery stopped')

    def connect_on_a_connected_device_answers_success(self):
        self.discover()
        self.stop_discovery()
        self.connect()
        expect_equal(self.client.call(self.device, DEVICE, 'Connect')[0], 'ok', 'Connect on a connected device')

    def a_read_announces_its_value_before_the_reply(self):
        c = self.client
        path = self.chrc(AUTH)
        c.signals.clear()
        outcome = c.call(path, CHARACTERISTIC, 'ReadValue', dbus.Dictionary({}, signature='sv'))
        expect_equal(outcome[0], 'ok', 'ReadValue')
        order = [s[0] for s in c.signals if s[0] == 'reply' or (s[0] == 'changed' and s[1] == path and 'Value' in s[3])]
        expect_equal(order, ['changed', 'reply'], 'the Value signal and the reply, in the order they came')

    def acquire_notify_gives_a_socket_and_the_link_mtu(self):
        c = self.client
        outcome = c.call(self.chrc(AUTH), CHARACTERISTIC, 'AcquireNotify', dbus.Dictionary({}, signature='sv'))
        expect_equal(outcome[0], 'ok', f'AcquireNotify: {outcome}')
        fd, mtu = outcome[1], int(outcome[2])
        os.close(fd.take())
        # The template hands out the link's ATT MTU (517 unless a test sets another).
        if not 23 <= mtu <= 517:
            raise CheckFailed(f'MTU {mtu}')
        self.mtu = mtu

    def acquire_notify_is_refused_for_an_indication_and_next_to_a_session(self):
        c = self.client
        expect_equal(c.call(self.chrc(REQUEST), CHARACTERISTIC, 'AcquireNotify',
                            dbus.Dictionary({}, signature='sv'))[:2],
                     ('error', 'org.bluez.Error.NotSupported'), 'AcquireNotify on an indicate-only characteristic')
        auth = self.chrc(AUTH)
        c.wait_for(lambda: not c.get(auth, CHARACTERISTIC, 'NotifyAcquired'), 'the socket released')
        expect_equal(c.call(auth, CHARACTERISTIC, 'StartNotify')[0], 'ok', 'StartNotify')
        expect_equal(c.call(auth, CHARACTERISTIC, 'AcquireNotify', dbus.Dictionary({}, signature='sv'))[:2],
                     ('error', 'org.bluez.Error.InProgress'), 'AcquireNotify beside a session')
        expect_equal(c.call(auth, CHARACTERISTIC, 'StartNotify')[0], 'ok', 'a second StartNotify of one client')
        c.call(auth, CHARACTERISTIC, 'StopNotify')

    def start_notify_on_a_dead_link_is_queued_and_succeeds(self):
        c = self.client
        path = self.chrc(REQUEST)
        self.disconnect()
        expect_equal(c.call(path, CHARACTERISTIC, 'StartNotify')[0], 'ok', 'StartNotify with the link down')
        expect_equal(c.call(path, CHARACTERISTIC, 'ReadValue', dbus.Dictionary({}, signature='sv'))[:3],
                     ('error', 'org.bluez.Error.Failed', 'Not connected'), 'ReadValue with the link down')
        c.call(path, CHARACTERISTIC, 'StopNotify')

    def disconnect_of_a_device_not_connected_answers_success(self):
        expect_equal(self.client.call(self.device, DEVICE, 'Disconnect')[0], 'ok', 'Disconnect when not connected')

    def a_device_nobody_hears_expires_after_the_temporary_timeout(self):
        """A device connected once is kept; one only heard goes TemporaryTimeout after it was
        last heard (main.conf here sets 10 s), and a call on its object then answers UnknownObject."""
        c = self.client
        c.call(CENTRAL, ADAPTER, 'RemoveDevice', dbus.ObjectPath(self.device))
        self.discover()
        self.stack.phone('stop_advertising')
        self.stop_discovery()
        heard_last = time.monotonic()
        c.signals.clear()
        c.wait_for(lambda: any(s[0] == 'removed' and s[1] == self.device for s in c.signals), 'the device removed', 40)
        waited = time.monotonic() - heard_last
        if not 5 <= waited <= 20:
            raise CheckFailed(f'removed {waited:.1f} s after it was last heard')
        # The central forgets a removed device it does not hold and leaves the answer to bluetoothd.
        expect_equal(c.call(self.device, DEVICE, 'Connect')[:2], ('error', 'org.freedesktop.DBus.Error.UnknownObject'),
                     'Connect on the removed device')

    def run(self):
        return run_checks([('bluetoothd.' + name, getattr(self, name)) for name in CHECKS])


if __name__ == '__main__':
    if sys.argv[1:] == ['--list']:
        print(';'.join('bluetoothd.' + name for name in CHECKS))
