"""The scenario's world on the real stack in the guest: the phone on hci1, the bridge's central
on hci0, one bluetoothd for both, and this process as "another application" on the bus."""

import os
import re
import sys

import dbus

from guest_stack import ADAPTER, BLUEZ, DEVICE, OBJECT_MANAGER, PROPERTIES

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from named_checks import wait_until  # noqa: E402

CHARACTERISTIC = 'org.bluez.GattCharacteristic1'
CENTRAL = '/org/bluez/hci0'
RESOLVE_TIMEOUT_S = 20.0


class GuestWorld:
    def __init__(self, stack):
        self.stack = stack
        self.bus_address = None  # the system bus
        self.phone_id = stack.adapter_address('hci1')
        self.central_id = stack.adapter_address('hci0')
        self.phone_name = 'Quorvin Phone'
        # bluetoothd 5.66 sends notifications over every ATT bearer of the link (EATT's channels
        # and the fixed one) and the receiving bluetoothd handles each bearer as its data comes:
        # under load, values of one characteristic arrive out of the order the phone sent them.
        self.keeps_order = False
        self.device = f'{CENTRAL}/dev_{self.phone_id.replace(":", "_")}'
        self.counters = {}

    # The phone

    def set_phone_value(self, uuid, value):
        self.stack.phone('set_value', uuid=uuid, value=value)

    def counter(self, uuid):
        return self.counters.get(uuid, 0)

    def stream(self, uuids, count, wait_for):
        self.counters.update(self.stack.phone('stream', uuids=uuids, count=count, wait_for=wait_for))

    def phone_writes(self, uuid):
        return self.stack.phone('writes', uuid=uuid)

    def notifying(self, uuid):
        return bool(self.stack.phone('status')['notifying'].get(uuid))

    def service_changed(self):
        self.stack.phone('service_changed')

    def write_procedures(self, value):
        """The ATT procedures that carried `value` from the central, read off btmon's capture
        of hci0: bluetoothd does not tell the phone's application which one it was."""
        text = self.stack.monitor_text()
        procedures = []
        write_pattern = r'ATT: Write (Request|Command) \(0x[0-9a-f]+\).*?\n.*?\n\s+Data: ([0-9a-f]*)'
        for kind, data in re.findall(write_pattern, text):
            if data == value:
                procedures.append(kind.lower())
        return procedures

    # Another application on the central's side

    def _central_objects(self):
        return self.stack.bus.get_object(BLUEZ, '/').GetManagedObjects(dbus_interface=OBJECT_MANAGER)

    def _characteristic_path(self, uuid):
        def find():
            for path, interfaces in self._central_objects().items():
                chrc = interfaces.get(CHARACTERISTIC)
                if chrc is not None and str(path).startswith(self.device + '/') and str(chrc['UUID']) == uuid:
                    return str(path)
            return None
        return wait_until(find, f'{uuid} on the central', RESOLVE_TIMEOUT_S)

    def other_subscribe(self, uuid):
        path = self._characteristic_path(uuid)
        self.stack.bus.get_object(BLUEZ, path).StartNotify(dbus_interface=CHARACTERISTIC)

    def _device(self):
        return self.stack.bus.get_object(BLUEZ, self.device)

    def other_connect(self):
        self._device().Connect(dbus_interface=DEVICE, timeout=30)
        wait_until(lambda: self._device_property('ServicesResolved'), 'the services resolved', RESOLVE_TIMEOUT_S)

    def other_disconnect(self):
        try:
            self._device().Disconnect(dbus_interface=DEVICE, timeout=30)
        except dbus.DBusException:
            pass  # already down

    def _device_property(self, name):
        try:
            return bool(self._device().Get(DEVICE, name, dbus_interface=PROPERTIES))
        except dbus.DBusException:
            return False  # no device object: no link either

    def linked(self):
        return self._device_property('Connected')

    # The radio, the adapter and bluetoothd

    def drop_link(self):
        """The phone walks out of range: its controller ends the link with reason 0x08
        (connection timeout)."""
        handles = self.stack.drop_links('hci1')
        if not handles:
            raise RuntimeError('no link to drop')

    def hold_connections(self):
        """The phone stops advertising: an LE connection attempt waits to hear it (for up to the
        controller's 20 s)."""
        self.stack.phone('stop_advertising')

    def release_connections(self):
        self.stack.phone('start_advertising')

    def connection_attempts(self):
        """The LE connection attempts bluetoothd began, from its debug log (device_connect_le)."""
        with open(os.path.join(self.stack.log_dir, 'bluetoothd.log'), encoding='utf-8', errors='replace') as f:
            return f.read().count(f'Connection attempt to: {self.phone_id}')

    def power(self, on):
        adapter = self.stack.bus.get_object(BLUEZ, CENTRAL)
        adapter.Set(ADAPTER, 'Powered', dbus.Boolean(on), dbus_interface=PROPERTIES)
        wait_until(lambda: bool(adapter.Get(ADAPTER, 'Powered', dbus_interface=PROPERTIES)) == on,
                   f'Powered {on}', 10)

    def restart_bluetoothd(self):
        registrations = self.stack.phone('status')['registrations']
        self.stack.stop_bluetoothd()
        self.stack.start_bluetoothd()
        # The phone registers its application and advertisement again by itself.
        wait_until(lambda: self.stack.phone('status')['registrations'] > registrations,
                   'the phone to register again', 20)
