"""The scenario's world on the simulated bluetoothd (tests/support), laid out as the guest is: the
central's adapter hci0, the phone's own adapter hci1 (powered, and never scanned by the bridge),
and the phone with the GATT database phone.py serves. The simulation's own bus connection plays
"another application". Running the scenario here and in the guest holds the simulation to what
the real bluetoothd does."""

import os
import sys

from phone import CHARACTERISTICS, QUORVIN_SERVICE

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from named_checks import wait_until  # noqa: E402

DEVICE = 'org.bluez.Device1'
ADVERTISING_INTERVAL_MS = 100
# btvirt's controllers report no signal strength: HCI's 127.
RSSI_NOT_AVAILABLE = 127
WAIT_S = 10.0


class SimulatedWorld:
    def __init__(self, bluez):
        self.bluez = bluez
        self.phone_name = 'Quorvin Phone'
        # One way for each characteristic's values: their order holds.
        self.keeps_order = True
        self.counters = {}
        self.values = {uuid: value for _, uuid, _, value in CHARACTERISTICS}
        self._set_up()

    def _set_up(self):
        """What bluetoothd shows when it starts: both adapters powered; the phone is heard once a
        discovery runs."""
        bluez = self.bluez
        bluez.add_adapter('hci0')
        bluez.add_adapter('hci1')
        self.central_id = bluez.client_get('/org/bluez/hci0', 'org.bluez.Adapter1', 'Address')
        self.phone_id = bluez.client_get('/org/bluez/hci1', 'org.bluez.Adapter1', 'Address')
        self.device = bluez.device_path('hci0', self.phone_id)
        self.paths = {}
        services = {}
        for service_uuid, uuid, flags, _ in CHARACTERISTICS:
            if service_uuid not in services:
                services[service_uuid] = bluez.add_service(self.device, f'service{0x10 * (len(services) + 1):04x}',
                                                           service_uuid)
            name = f'char{0x10 * len(services) + 1 + 2 * len(self.paths):04x}'
            self.paths[uuid] = bluez.add_characteristic(services[service_uuid], name, uuid, flags, self.values[uuid])
        bluez.advertise('hci0', self.phone_id, self.phone_name, RSSI_NOT_AVAILABLE, [QUORVIN_SERVICE],
                        interval_ms=ADVERTISING_INTERVAL_MS)

    @property
    def bus_address(self):
        return self.bluez.address

    # The phone

    def set_phone_value(self, uuid, value):
        self.values[uuid] = value
        self.bluez.set_phone_value(self.paths[uuid], value)

    def counter(self, uuid):
        return self.counters.get(uuid, 0)

    def notifying(self, uuid):
        sessions = self.bluez.sessions(self.paths[uuid])
        return sessions['notifying'] or sessions['acquired'] != ''

    def stream(self, uuids, count, wait_for):
        for uuid in wait_for:
            wait_until(lambda uuid=uuid: self.notifying(uuid), f'{uuid} notifying', WAIT_S, interval=0.01)
        for _ in range(count):
            for uuid in uuids:
                self.counters[uuid] = self.counter(uuid) + 1
                self.bluez.notify(self.paths[uuid], self.counters[uuid].to_bytes(4, 'big').hex())

    def phone_writes(self, uuid):
        return [entry.split(':')[0] for entry in self.bluez.phone_writes(self.paths[uuid])]

    def write_procedures(self, value):
        procedures = []
        for path in self.paths.values():
            for entry in self.bluez.phone_writes(path):
                written, procedure = entry.split(':')
                if written == value:
                    procedures.append(procedure)
        return procedures

    def service_changed(self):
        moved = self.bluez.service_changed(self.device)
        self.paths = {uuid: moved.get(path, path) for uuid, path in self.paths.items()}

    # Another application

    def other_subscribe(self, uuid):
        self.bluez.client_start_notify(self.paths[uuid])

    def other_connect(self):
        self.bluez.client_connect(self.device)

    def other_disconnect(self):
        self.bluez.client_disconnect(self.device)

    def linked(self):
        return bool(self.bluez.client_get(self.device, DEVICE, 'Connected'))

    # The radio, the adapter and bluetoothd

    def drop_link(self):
        self.bluez.drop_link(self.device)

    def hold_connections(self):
        self.bluez.set_connect_mode(self.device, 'waits')

    def release_connections(self):
        self.bluez.set_connect_mode(self.device, 'resolves')
        if self.bluez.connect_under_way(self.device):
            self.bluez.finish_connect(self.device)

    def connection_attempts(self):
        return self.bluez.call_count(self.device, 'Connect')

    def power(self, on):
        (self.bluez.power_on if on else self.bluez.power_off)('hci0')

    def restart_bluetoothd(self):
        """bluetoothd starts afresh: it knows the adapters again, and the phone once heard."""
        self.bluez.kill_bluez()
        self.bluez.start_bluez()
        self._set_up()
