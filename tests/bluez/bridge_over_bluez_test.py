#!/usr/bin/python3
"""The built bridge in its real mode, driving a simulated BlueZ on a private bus.

Each case starts its own bus, BlueZ and bridge, talks native-messaging frames to the bridge and
checks the answers, the pushes and what BlueZ was asked to do. Everything started is stopped on
every path, also when a check fails or the case runs out of time.

Usage: bridge_over_bluez_test.py --bridge PATH --extension-id ID CASE
"""

import argparse
import base64
import contextlib
import os
import re
import shutil
import signal
import sys
import tempfile

import dbus

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from bridge_driver import Bridge, by_characteristic  # noqa: E402
from named_checks import expect, expect_equal, wait_until  # noqa: E402
from pairing_texts import FORGOTTEN, NOT_ACCEPTED_IN_TIME, REFUSED  # noqa: E402
from simulated_bluez import SimulatedBluez, plain  # noqa: E402

SERVICE = 'ae55be01-c0de-e5c1-b1e1-000000000001'
AUTH = 'ae55be01-c0de-e5c1-b1e1-000000000002'     # read, notify
REQUEST = 'ae55be01-c0de-e5c1-b1e1-000000000003'  # write, indicate
COMMAND = 'ae55be01-c0de-e5c1-b1e1-000000000010'  # write, write-without-response, notify
EVENTS = 'ae55be01-c0de-e5c1-b1e1-000000000011'   # notify; allowlisted, never subscribed here
HIDDEN = 'ae55be01-c0de-e5c1-b1e1-0000000000ff'   # in the service, not on the allowlist
HEART_RATE = '0000180d-0000-1000-8000-00805f9b34fb'
HEART_RATE_MEASUREMENT = '00002a37-0000-1000-8000-00805f9b34fb'
BATTERY = '0000180f-0000-1000-8000-00805f9b34fb'
BATTERY_LEVEL = '00002a19-0000-1000-8000-00805f9b34fb'
OBJECT_MANAGER = 'org.freedesktop.DBus.ObjectManager'
ADAPTER = 'org.bluez.Adapter1'
CHARACTERISTIC = 'org.bluez.GattCharacteristic1'
HCI0 = '/org/bluez/hci0'

PHONE = 'AA:BB:CC:DD:EE:01'
UNNAMED_PHONE = 'AA:BB:CC:DD:EE:02'
WATCH = 'AA:BB:CC:DD:EE:03'
IMPOSTOR = 'AA:BB:CC:DD:EE:04'  # advertises the service, publishes none
SECOND_PHONE = 'AA:BB:CC:DD:EE:05'
BONDED_PHONE = 'AA:BB:CC:DD:EE:06'
STALE_PHONE = 'AA:BB:CC:DD:EE:07'
STRANGER = 'AA:BB:CC:DD:EE:08'  # a device of someone else's that another application pairs with

NO_ADAPTER_BANNER = b'[quorvin-ble-bridge] no Bluetooth adapter found'
WAIT_TIMEOUT_S = 10.0
CASE_TIMEOUT_S = 100
# How often an advertising phone sends an advertisement; a scan hears it many times.
ADVERTISING_INTERVAL_MS = 100
NOT_CONNECTED = (False, 'not-connected', 'Not connected')
AGENT_PATH = '/app/quorvin/ble_bridge/agent'
REJECTED = 'org.bluez.Error.Rejected'
# The kernel's limit on a step of a pairing (SMP_TIMEOUT), which the bridge waits out.
PAIRING_STEP_S = 30.0


def expect_failure(answer, expected, what):
    expect_equal((answer.get('ok'), answer.get('code'), answer.get('error')), expected, f'{what}: {answer}')


def wait_for(condition, what):
    """Awaits a state of the simulated BlueZ that follows from the bridge's calls."""
    wait_until(condition, what, WAIT_TIMEOUT_S, interval=0.01)


def b64(hex_text):
    return base64.b64encode(bytes.fromhex(hex_text)).decode()


def add_gatt(bluez, device):
    """The phone's GATT database: the Quorvin service and a battery service beside it."""
    service = bluez.add_service(device, 'service0010', SERVICE)
    paths = {
        AUTH: bluez.add_characteristic(service, 'char0011', AUTH, ['read', 'notify'], '0102a0ff'),
        REQUEST: bluez.add_characteristic(service, 'char0013', REQUEST, ['write', 'indicate']),
        # Reported in upper case: the bridge still keys, answers and pushes it in lower case.
        COMMAND: bluez.add_characteristic(service, 'char0015', COMMAND.upper(),
                                          ['write-without-response', 'write', 'notify']),
        HIDDEN: bluez.add_characteristic(service, 'char0017', HIDDEN, ['read', 'notify']),
        EVENTS: bluez.add_characteristic(service, 'char0019', EVENTS, ['notify']),
    }
    battery = bluez.add_service(device, 'service0030', BATTERY)
    paths[BATTERY_LEVEL] = bluez.add_characteristic(battery, 'char0031', BATTERY_LEVEL, ['read', 'notify'], '64')
    return paths


def add_phone(bluez, address, name='Quorvin Phone', rssi=-70, services=(SERVICE,), adapter='hci0'):
    """A phone in range that keeps advertising; BlueZ creates its object when a scan hears it."""
    device = bluez.device_path(adapter, address)
    paths = add_gatt(bluez, device)
    bluez.advertise(adapter, address, name, rssi, list(services), interval_ms=ADVERTISING_INTERVAL_MS)
    return device, paths


def add_impostor(bluez, address, name='Impostor', rssi=-80, connected=False):
    """Advertises the Quorvin service, publishes only a heart-rate service."""
    device = bluez.device_path('hci0', address)
    if connected:
        bluez.add_device('hci0', address, name, None, [SERVICE], connected=True)
    service = bluez.add_service(device, 'service0010', HEART_RATE)
    bluez.add_characteristic(service, 'char0011', HEART_RATE_MEASUREMENT, ['notify'])
    bluez.advertise('hci0', address, name, rssi, [SERVICE], interval_ms=ADVERTISING_INTERVAL_MS)
    return device


def listening(bluez, path):
    """Whether the bridge (anyone but the simulation's own client) holds notifications of `path`."""
    sessions = bluez.sessions(path)
    others = [s for s in sessions['notify'] if s['owner'] != bluez.client_name and s['registered']]
    return bool(others) or sessions['acquired'] not in ('', bluez.client_name)


def scanned(bridge, what='scan'):
    answer = bridge.request('scan')
    expect_equal(answer.get('ok'), True, f'{what}: {answer}')
    return sorted(answer['devices'], key=lambda d: d['deviceId'])


@contextlib.contextmanager
def serving(bluez, bridge_path, extension_id, connected_to=None, what='', environment=None):
    """A bridge on the simulation's bus, connected to `connected_to` after a scan that heard it
    when one is given; ends the way a browser ends it and expects exit status 0."""
    bridge = Bridge(bridge_path, extension_id, bluez.address, environment=environment)
    try:
        if connected_to is not None:
            expect(any(d['deviceId'] == connected_to for d in scanned(bridge)), f'{connected_to} heard by the scan')
            answer = bridge.request('connect', deviceId=connected_to)
            expect_equal(answer.get('ok'), True, f'connect to {connected_to}: {answer}')
        yield bridge
    finally:
        status = bridge.close()
    expect_equal(status, 0, f'{what} exit status'.strip())


def expect_pushes(bridge, bluez, paths, notifications, what):
    """The phone sends each (uuid, hex value); the bridge pushes each once."""
    for uuid, value in notifications:
        bluez.notify(paths[uuid], value)
    expect_equal(bridge.pushes(len(notifications), PHONE), by_characteristic(notifications), what)


def serves_a_phone_end_to_end(bridge_path, extension_id):
    with SimulatedBluez() as bluez:
        bluez.add_adapter('hci0')
        phone, chars = add_phone(bluez, PHONE)
        # Names are optional in advertisements; a heard device always has a signal strength.
        add_phone(bluez, UNNAMED_PHONE, name=None, rssi=-75)
        watch = bluez.device_path('hci0', WATCH)
        bluez.add_characteristic(bluez.add_service(watch, 'service0010', HEART_RATE), 'char0011',
                                 HEART_RATE_MEASUREMENT, ['notify'])
        bluez.advertise('hci0', WATCH, 'Watch', -60, [HEART_RATE], interval_ms=ADVERTISING_INTERVAL_MS)
        impostor = add_impostor(bluez, IMPOSTOR)
        with serving(bluez, bridge_path, extension_id) as bridge:
            status = bridge.request('status')
            expect_equal(status.get('powered'), True, 'status powered')

            expect_equal(scanned(bridge), [
                {'deviceId': PHONE, 'name': 'Quorvin Phone', 'rssi': -70},
                {'deviceId': UNNAMED_PHONE, 'rssi': -75},
                {'deviceId': IMPOSTOR, 'name': 'Impostor', 'rssi': -80},
            ], 'scanned devices (the watch does not advertise the service)')
            expect_equal(plain(bluez.calls(HCI0, 'SetDiscoveryFilter')),
                         [[{'DuplicateData': True, 'Transport': 'le', 'UUIDs': [SERVICE]}]], 'discovery filter')
            expect_equal(bluez.call_count(HCI0, 'StartDiscovery'), 1, 'StartDiscovery calls')
            expect_equal(bluez.call_count(HCI0, 'StopDiscovery'), 1, 'StopDiscovery calls')

            refused = bridge.request('connect', deviceId=IMPOSTOR)
            expect_equal(refused.get('code'), 'no-quorvin-service', f'connect to the impostor: {refused}')
            expect_equal(bluez.call_count(impostor, 'Disconnect'), 1, 'impostor disconnected')

            connected = bridge.request('connect', deviceId=PHONE)
            expect_equal(connected.get('ok'), True, f'connect answer {connected}')
            expect_equal(sorted(connected['chars']), sorted([AUTH, REQUEST, COMMAND, EVENTS]), 'allowlisted chars')

            read = bridge.request('read', deviceId=PHONE, uuid=AUTH.upper())
            expect_equal((read.get('valueB64'), read.get('uuid')), (b64('0102a0ff'), AUTH.upper()), 'read answer')

            for uuid, value, with_response in ((REQUEST, '0a', None), (REQUEST, '0b', False),
                                               (COMMAND, '0c0d', False), (COMMAND, '', True)):
                members = dict(deviceId=PHONE, uuid=uuid, valueB64=b64(value))
                if with_response is not None:
                    members['withResponse'] = with_response
                written = bridge.request('write', **members)
                expect_equal(written.get('ok'), True, f'write answer {written}')
            expect_equal(bluez.writes(chars[REQUEST]), ['0a:request', '0b:request'], 'writes without the command flag')
            expect_equal(bluez.writes(chars[COMMAND]), ['0c0d:command', ':request'], 'writes with the command flag')
            expect_equal(bluez.last_write(chars[COMMAND]), ':request', 'what reached the phone last')

            for uuid in (AUTH, COMMAND):
                subscribed = bridge.request('subscribe', deviceId=PHONE, uuid=uuid)
                expect_equal(subscribed.get('ok'), True, f'subscribe answer {subscribed}')
                expect(listening(bluez, chars[uuid]), f'the bridge listens to {uuid}')
            expect_pushes(bridge, bluez, chars, [(AUTH, '2a'), (AUTH, ''), (COMMAND, '0e')],
                          'pushes, in order for each characteristic')

            disconnected = bridge.request('disconnect', deviceId=PHONE)
            expect_equal(disconnected.get('ok'), True, f'disconnect answer {disconnected}')
            expect_equal(bluez.call_count(phone, 'Disconnect'), 1, 'phone disconnected')
            after = bridge.request('read', deviceId=PHONE, uuid=AUTH)
            expect_equal(after.get('code'), 'not-connected', 'read after disconnect')
        expect(NO_ADAPTER_BANNER not in bridge.stderr, 'no banner with an adapter')


def serves_without_an_adapter(bridge_path, extension_id):
    def no_bluez(bluez):
        bluez.kill_bluez()

    def adapter_off(bluez):
        bluez.add_adapter('hci0', powered=False)

    for name, set_up in (('no BlueZ on the bus', no_bluez), ('adapter switched off', adapter_off)):
        with SimulatedBluez() as bluez:
            set_up(bluez)
            with serving(bluez, bridge_path, extension_id, what=f'{name}:') as bridge:
                expect_equal(bridge.request('status').get('powered'), False, f'{name}: powered')
                scan = bridge.request('scan')
                expect_equal((scan.get('code'), scan.get('error')), ('ble-powered-off', 'no Bluetooth adapter'),
                             f'{name}: scan')
            expect_equal(bridge.stderr.count(NO_ADAPTER_BANNER), 1, f'{name}: banner lines')


def outlives_bluez(bridge_path, extension_id):
    with SimulatedBluez() as bluez:
        bluez.add_adapter('hci0')
        _, chars = add_phone(bluez, PHONE)
        with serving(bluez, bridge_path, extension_id, connected_to=PHONE) as bridge:
            expect_equal(bridge.request('subscribe', deviceId=PHONE, uuid=AUTH).get('ok'), True, 'subscribe')

            bluez.hang(chars[AUTH], CHARACTERISTIC, 'ReadValue', 'a{sv}', 'ay')
            # The read is in flight when BlueZ dies; the bus answers it for the dead at once,
            # and with BlueZ gone so is the link.
            read_id = bridge.send('read', deviceId=PHONE, uuid=AUTH)
            bluez.wait_call('ReadValue')
            bluez.kill_bluez()
            expect_failure(bridge.answer(read_id), NOT_CONNECTED, 'read in flight')

            # Serving goes on: every request still gets its answer.
            expect_equal(bridge.request('status').get('powered'), True, 'status after BlueZ died')
            expect_failure(bridge.request('read', deviceId=PHONE, uuid=AUTH), NOT_CONNECTED, 'read after')
            scan = bridge.request('scan')
            expect_equal(scan.get('ok'), False, f'scan after: {scan}')
            expect_equal(bridge.request('disconnect', deviceId=PHONE).get('ok'), True, 'disconnect after')


# Ways a link ends that nobody asked for.
LINK_ENDS = (
    ('the phone walks away', lambda bluez, phone: bluez.drop_link(phone)),
    ('the adapter is switched off', lambda bluez, phone: bluez.power_off('hci0')),
    ('bluetoothd leaves the bus', lambda bluez, phone: bluez.kill_bluez()),
)


def answers_not_connected_once_the_link_is_gone(bridge_path, extension_id):
    for name, end_link in LINK_ENDS:
        with SimulatedBluez() as bluez:
            bluez.add_adapter('hci0')
            phone, _ = add_phone(bluez, PHONE)
            with serving(bluez, bridge_path, extension_id, connected_to=PHONE, what=f'{name}:') as bridge:
                expect_equal(bridge.request('subscribe', deviceId=PHONE, uuid=AUTH).get('ok'), True,
                             f'{name}: subscribe while linked')
                end_link(bluez, phone)
                for request_type, members in (('read', dict(uuid=AUTH)),
                                              ('write', dict(uuid=REQUEST, valueB64=b64('0a'))),
                                              ('subscribe', dict(uuid=COMMAND))):
                    answer = bridge.request(request_type, deviceId=PHONE, **members)
                    expect_failure(answer, NOT_CONNECTED, f'{name}: {request_type}')


def pushes_only_what_the_bridge_subscribed_to_once(bridge_path, extension_id):
    with SimulatedBluez() as bluez:
        bluez.add_adapter('hci0')
        device = bluez.device_path('hci0', PHONE)
        bluez.add_device('hci0', PHONE, uuids=[SERVICE], mtu=247)  # heard before; links at MTU 247
        chars = add_gatt(bluez, device)
        bluez.advertise('hci0', PHONE, 'Quorvin Phone', -70, [SERVICE], interval_ms=ADVERTISING_INTERVAL_MS)
        with serving(bluez, bridge_path, extension_id, connected_to=PHONE) as bridge:
            # Another application listens to what the bridge leaves alone, and to COMMAND too,
            # which keeps BlueZ from handing out COMMAND's notifications on a socket.
            for uuid in (HIDDEN, BATTERY_LEVEL, EVENTS, COMMAND):
                bluez.client_start_notify(chars[uuid])
            for uuid in (AUTH, REQUEST, COMMAND):
                answer = bridge.request('subscribe', deviceId=PHONE, uuid=uuid)
                expect_equal(answer.get('ok'), True, f'subscribe {uuid}: {answer}')
            bluez.client_stop_notify(chars[COMMAND])

            # What BlueZ was asked: AUTH can notify, so its notifications come on a socket of
            # the bridge's own; REQUEST only indicates and COMMAND's socket was refused, so
            # those fall back to StartNotify.
            expect_equal(bluez.call_count(chars[AUTH], 'AcquireNotify'), 1, 'AcquireNotify on AUTH')
            expect_equal(bluez.call_count(chars[AUTH], 'StartNotify'), 0, 'StartNotify on AUTH')
            expect(bluez.sessions(chars[AUTH])['acquired'] not in ('', bluez.client_name),
                   f'the bridge holds AUTH\'s socket: {bluez.sessions(chars[AUTH])}')
            for uuid in (REQUEST, COMMAND):
                expect(listening(bluez, chars[uuid]), f'the bridge has a StartNotify session on {uuid}')

            # Value changes the bridge must not push: another application's read, the bridge's
            # own read, notifications of characteristics it never subscribed to (outside the
            # allowlist, of another service, allowlisted but not subscribed).
            expect_equal(bluez.client_read(chars[AUTH]), '0102a0ff', 'another application reads')
            expect_equal(bluez.client_read(chars[BATTERY_LEVEL]), '64', 'another application reads the battery')
            read = bridge.request('read', deviceId=PHONE, uuid=AUTH)
            expect_equal(read.get('valueB64'), b64('0102a0ff'), f'read: {read}')
            for uuid, value in ((HIDDEN, 'e1'), (BATTERY_LEVEL, 'e2'), (EVENTS, 'e3')):
                expect_equal(bluez.notify(chars[uuid], value), 'signal x1', f'{uuid} notifies the other application')

            # Notifications it asked for: each pushed once, whole (MTU 247 carries 244 bytes).
            large = bytes(range(244)).hex()
            expect_pushes(bridge, bluez, chars, [(AUTH, large), (REQUEST, '0b'), (COMMAND, '0c'), (AUTH, '2a')],
                          'pushes of the subscribed characteristics')
            # Whatever was pushed twice shows up before these.
            expect_pushes(bridge, bluez, chars, [(REQUEST, '0d'), (AUTH, '2b')], 'later pushes')


def scans_list_only_phones_heard_advertising(bridge_path, extension_id):
    with SimulatedBluez() as bluez:
        bluez.add_adapter('hci0')
        # Bonded long ago: BlueZ loads it at start with its services and no signal strength.
        bonded = bluez.add_device('hci0', BONDED_PHONE, 'Bonded Phone', None, [SERVICE], paired=True)
        add_gatt(bluez, bonded)
        # Heard by another application's scan a moment ago, switched off since.
        stale = bluez.add_device('hci0', STALE_PHONE, 'Stale Phone', None, [SERVICE])
        add_gatt(bluez, stale)
        add_phone(bluez, PHONE, 'Quorvin Phone', -70)
        with serving(bluez, bridge_path, extension_id) as bridge:
            expect_equal(scanned(bridge, 'first scan'), [{'deviceId': PHONE, 'name': 'Quorvin Phone', 'rssi': -70}],
                         'first scan: only the phone heard advertising')

            bluez.stop_advertising(PHONE)
            add_phone(bluez, SECOND_PHONE, 'Second Phone', -60)
            expect_equal(scanned(bridge, 'second scan'), [
                {'deviceId': PHONE, 'name': 'Quorvin Phone', 'rssi': -70},
                {'deviceId': SECOND_PHONE, 'name': 'Second Phone', 'rssi': -60},
            ], 'second scan: what this process heard, in this scan or before')

            bluez.stop_advertising(SECOND_PHONE)
            bluez.advertise('hci0', PHONE, 'Quorvin Phone 2', -55, [SERVICE], interval_ms=ADVERTISING_INTERVAL_MS)
            expect_equal(scanned(bridge, 'third scan'), [
                {'deviceId': PHONE, 'name': 'Quorvin Phone 2', 'rssi': -55},
                {'deviceId': SECOND_PHONE, 'name': 'Second Phone', 'rssi': -60},
            ], 'third scan: the latest name and signal strength, remembered after BlueZ cleared them')


def stops_discovery_on_every_way_out_of_a_scan(bridge_path, extension_id):
    with SimulatedBluez() as bluez:
        bluez.add_adapter('hci0')
        add_phone(bluez, PHONE)
        with serving(bluez, bridge_path, extension_id) as bridge:
            expect_equal(bridge.request('status').get('powered'), True, 'status')

            # The listing fails while discovery runs.
            scan_id = bridge.send('scan')
            bluez.wait_call('StartDiscovery')
            bluez.fail_next('/', OBJECT_MANAGER, 'GetManagedObjects', 'org.freedesktop.DBus.Error.NoMemory',
                            'Not enough memory')
            bridge.answer(scan_id)
            wait_for(lambda: not bluez.discovery_sessions('hci0'),
                     'discovery stopped after a scan whose listing failed')

            # BlueZ refuses to stop: the session is still ours when the next scan starts, and
            # BlueZ answers that scan's StartDiscovery with InProgress.
            bluez.fail_next(HCI0, ADAPTER, 'StopDiscovery', 'org.bluez.Error.InProgress',
                            'Operation already in progress')
            expect_equal([d['deviceId'] for d in scanned(bridge, 'scan whose StopDiscovery fails')], [PHONE],
                         'scan whose StopDiscovery fails')
            expect_equal([d['deviceId'] for d in scanned(bridge, 'scan after it')], [PHONE], 'scan after it')
            wait_for(lambda: not bluez.discovery_sessions('hci0'), 'discovery stopped after the last scan')


def connect_to_an_expired_phone_answers_no_device(bridge_path, extension_id):
    with SimulatedBluez() as bluez:
        bluez.add_adapter('hci0')
        phone, _ = add_phone(bluez, PHONE)
        with serving(bluez, bridge_path, extension_id) as bridge:
            expect_equal([d['deviceId'] for d in scanned(bridge)], [PHONE], 'scan')
            bluez.stop_advertising(PHONE)  # switched off
            expect_equal(bluez.expire(phone), 'removed', 'BlueZ forgets the phone')
            expect_failure(bridge.request('connect', deviceId=PHONE), (False, 'no-device', 'Device not found'),
                           'connect to the forgotten phone')


def follows_gatt_objects_that_move(bridge_path, extension_id):
    with SimulatedBluez() as bluez:
        bluez.add_adapter('hci0')
        phone, chars = add_phone(bluez, PHONE)
        with serving(bluez, bridge_path, extension_id, connected_to=PHONE) as bridge:
            for uuid in (AUTH, REQUEST):
                expect_equal(bridge.request('subscribe', deviceId=PHONE, uuid=uuid).get('ok'), True,
                             f'subscribe {uuid}')
            moved = bluez.service_changed(phone)  # the phone's app restarted
            moved_chars = {uuid: moved[path] for uuid, path in chars.items()}

            read = bridge.request('read', deviceId=PHONE, uuid=AUTH)
            expect_equal((read.get('ok'), read.get('valueB64')), (True, b64('0102a0ff')),
                         f'read after the move: {read}')
            written = bridge.request('write', deviceId=PHONE, uuid=REQUEST, valueB64=b64('0a'))
            expect_equal(written.get('ok'), True, f'write after the move: {written}')
            expect_equal(bluez.last_write(moved_chars[REQUEST]), '0a:request', 'the write reached the moved object')
            for uuid in (AUTH, REQUEST):
                wait_for(lambda uuid=uuid: listening(bluez, moved_chars[uuid]),
                         f'the bridge listens to {uuid} at its new path again')
            expect_pushes(bridge, bluez, moved_chars, [(AUTH, '31'), (REQUEST, '32')], 'pushes after the move')


def leaves_links_it_did_not_bring_up_alone(bridge_path, extension_id):
    with SimulatedBluez() as bluez:
        bluez.add_adapter('hci0')
        # Linked before the bridge starts, by another application that listens to AUTH.
        linked = bluez.add_device('hci0', PHONE, 'Quorvin Phone', None, [SERVICE], connected=True)
        chars = add_gatt(bluez, linked)
        bluez.advertise('hci0', PHONE, 'Quorvin Phone', -70, [SERVICE], interval_ms=ADVERTISING_INTERVAL_MS)
        bluez.client_start_notify(chars[AUTH])
        linked_impostor = add_impostor(bluez, IMPOSTOR, connected=True)
        own, _ = add_phone(bluez, SECOND_PHONE, 'Second Phone', -60)
        with serving(bluez, bridge_path, extension_id) as bridge:
            expect_equal([d['deviceId'] for d in scanned(bridge)], [PHONE, IMPOSTOR, SECOND_PHONE], 'scan')

            refused = bridge.request('connect', deviceId=IMPOSTOR)
            expect_equal(refused.get('code'), 'no-quorvin-service', f'connect to the linked impostor: {refused}')
            expect_equal(bluez.call_count(linked_impostor, 'Disconnect'), 0,
                         'Device1.Disconnect on the impostor someone else linked')

            expect_equal(bridge.request('connect', deviceId=PHONE).get('ok'), True, 'connect to the linked phone')
            expect_equal(bridge.request('subscribe', deviceId=PHONE, uuid=COMMAND).get('ok'), True, 'subscribe')
            expect(listening(bluez, chars[COMMAND]), 'the bridge listens to COMMAND')
            expect_equal(bridge.request('disconnect', deviceId=PHONE).get('ok'), True, 'disconnect')
            expect_equal(bluez.call_count(linked, 'Disconnect'), 0, 'Device1.Disconnect after a disconnect request')
            wait_for(lambda: not listening(bluez, chars[COMMAND]), 'the bridge released its notifications')
            expect_equal(bluez.sessions(chars[AUTH])['notify'], [{'owner': bluez.client_name, 'registered': True}],
                         "the other application's session")

            # A link the bridge brought up is the bridge's to drop.
            expect_equal(bridge.request('connect', deviceId=SECOND_PHONE).get('ok'), True, 'connect to the own phone')
            expect_equal(bridge.request('disconnect', deviceId=SECOND_PHONE).get('ok'), True, 'disconnect it')
            expect_equal(bluez.call_count(own, 'Disconnect'), 1, 'Device1.Disconnect on the link the bridge made')

            expect_equal(bridge.request('connect', deviceId=PHONE).get('ok'), True, 'connect to the linked phone again')
        expect_equal(bluez.call_count(linked, 'Disconnect'), 0, 'Device1.Disconnect at the end of serving')


def trusts_no_claim_a_bridge_killed_alone_left_behind(bridge_path, extension_id):
    """A bridge killed while its connect waited, with no other bridge beside it, left a claim that
    nobody watched over: its attempt failed, another application brought the link up, and the
    next bridge must leave that link alone."""
    runtime = tempfile.mkdtemp(prefix='quorvin-runtime-')
    environment = {'XDG_RUNTIME_DIR': runtime}
    try:
        with SimulatedBluez() as bluez:
            bluez.add_adapter('hci0')
            phone, _ = add_phone(bluez, PHONE)
            killed = Bridge(bridge_path, extension_id, bluez.address, environment=environment)
            try:
                expect_equal([d['deviceId'] for d in scanned(killed)], [PHONE], 'the scan')
                bluez.set_connect_mode(phone, 'waits')
                killed.send('connect', deviceId=PHONE)
                wait_for(lambda: bluez.connect_under_way(phone), 'the connect under way')
            finally:
                killed.kill()
            expect(os.listdir(os.path.join(runtime, 'quorvin-ble-bridge')), 'the killed bridge left its share behind')
            bluez.finish_connect(phone, 'error:org.bluez.Error.Failed:le-connection-abort-by-local')
            bluez.set_connect_mode(phone, 'resolves')
            bluez.client_connect(phone)
            with serving(bluez, bridge_path, extension_id, connected_to=PHONE, environment=environment) as bridge:
                expect_equal(bridge.request('disconnect', deviceId=PHONE).get('ok'), True, 'disconnect')
            expect_equal(bluez.call_count(phone, 'Disconnect'), 0, "Device1.Disconnect of another application's link")
            expect(bluez.client_get(phone, 'org.bluez.Device1', 'Connected'), 'the link is still up')
            expect_equal(os.listdir(os.path.join(runtime, 'quorvin-ble-bridge')), [], 'the shares once all let go')
    finally:
        shutil.rmtree(runtime, ignore_errors=True)


def follows_an_adapter_that_comes_back_under_another_index(bridge_path, extension_id):
    with SimulatedBluez() as bluez:
        bluez.add_adapter('hci0')
        add_phone(bluez, PHONE)
        with serving(bluez, bridge_path, extension_id, connected_to=PHONE) as bridge:
            # The USB adapter is pulled out: the link goes with it, and with no adapter left a
            # scan fails, but never as if the phone were unknown.
            bluez.remove_adapter('hci0')
            expect_failure(bridge.request('read', deviceId=PHONE, uuid=AUTH), NOT_CONNECTED, 'read without the adapter')
            scan = bridge.request('scan')
            expect_equal((scan.get('ok'), scan.get('code'), scan.get('error')),
                         (False, 'internal', 'Runtime Error: No Bluetooth adapter'), 'scan without an adapter')

            # Plugged in again, it comes back as hci1: the bridge follows it.
            bluez.add_adapter('hci1', powered=False)
            scan = bridge.request('scan')
            expect_equal((scan.get('ok'), scan.get('code'), scan.get('error')),
                         (False, 'internal', 'Runtime Error: Resource Not Ready'), 'scan while it is off')
            bluez.power_on('hci1')
            _, chars = add_phone(bluez, PHONE, adapter='hci1')
            expect_equal([d['deviceId'] for d in scanned(bridge, 'scan on hci1')], [PHONE], 'scan on hci1')
            expect_equal(bluez.call_count('/org/bluez/hci1', 'StartDiscovery'), 1, 'discovery on hci1')
            expect_equal(bridge.request('connect', deviceId=PHONE).get('ok'), True, 'connect through hci1')
            read = bridge.request('read', deviceId=PHONE, uuid=AUTH)
            expect_equal(read.get('valueB64'), b64('0102a0ff'), f'read through hci1: {read}')
            expect_equal(bridge.request('status').get('powered'), True, 'status')


# What the phone refuses with, what BlueZ makes of it, and what the bridge answers. NotPermitted
# and NotAuthorized carry the phone's ATT error; none of them is a missing link.
REFUSALS = (
    # ATT Read Not Permitted: the characteristic is never readable.
    ('read', AUTH, 0x02, (False, 'not-supported', 'The operation is not supported: Read not permitted')),
    # ATT Write Not Permitted: the characteristic is never writable.
    ('write', REQUEST, 0x03, (False, 'not-supported', 'The operation is not supported: Write not permitted')),
    # ATT Insufficient Authentication: the phone wants a bonded link; BlueZ says "Not paired".
    ('read', AUTH, 0x05, (False, 'internal', 'Runtime Error: Not paired')),
    # ATT Insufficient Authorization: the phone's application refuses this central. Not the
    # system's Bluetooth permission, which "ble-permission" names.
    ('read', AUTH, 0x08, (False, 'internal', 'Runtime Error: Operation Not Authorized')),
)


def sorts_refusals_and_bluetoothd_leaving(bridge_path, extension_id):
    with SimulatedBluez() as bluez:
        bluez.add_adapter('hci0')
        _, chars = add_phone(bluez, PHONE)
        with serving(bluez, bridge_path, extension_id, connected_to=PHONE) as bridge:
            for operation, uuid, att_code, expected in REFUSALS:
                bluez.refuse(chars[uuid], operation, att_code)
                members = dict(valueB64=b64('0a')) if operation == 'write' else {}
                answer = bridge.request(operation, deviceId=PHONE, uuid=uuid, **members)
                expect_failure(answer, expected, f'{operation} refused with ATT error 0x{att_code:02x}')
                bluez.refuse(chars[uuid], operation, 0)

            writes_so_far = bluez.call_count(chars[REQUEST], 'WriteValue')
            bluez.hang(chars[REQUEST], CHARACTERISTIC, 'WriteValue', 'aya{sv}', '')
            write_id = bridge.send('write', deviceId=PHONE, uuid=REQUEST, valueB64=b64('0b'))
            bluez.wait_call('WriteValue', writes_so_far + 1)
            bluez.kill_bluez()
            expect_failure(bridge.answer(write_id), NOT_CONNECTED, 'write in flight when bluetoothd leaves the bus')


def add_encrypted_phone(bluez, address, name='Quorvin Phone'):
    """A phone whose app keeps AUTH, REQUEST and COMMAND behind an encrypted link (encrypt-read,
    encrypt-write, encrypt-notify), whose user accepts a pairing."""
    device, chars = add_phone(bluez, address, name)
    for uuid in (AUTH, REQUEST, COMMAND):
        bluez.require_security(chars[uuid], 'unauthenticated')
    return device, chars


def the_bridges_agent(bluez):
    """The unique name of the bridge's agent, which must be the only one, registered with no
    input and no output and never made the default agent."""
    agents = bluez.agents()
    expect_equal([(a['path'], a['capability']) for a in agents['agents']], [(AGENT_PATH, 'NoInputNoOutput')],
                 f'the agents registered: {agents}')
    expect_equal(agents['default_requests'], [], 'who asked to be the default agent')
    return agents['agents'][0]['owner']


def questions_about(bluez, device):
    """What bluetoothd asked an agent about `device`: [(owner, method, answer)]."""
    return [(q['owner'], q['method'], q['answer']) for q in bluez.agents()['questions'] if q['device'] == device]


def paired(bluez, device):
    return bluez.client_get(device, 'org.bluez.Device1', 'Paired')


def connect_to(bridge, device_id):
    expect(any(d['deviceId'] == device_id for d in scanned(bridge, f'scan for {device_id}')),
           f'{device_id} heard by the scan')
    answer = bridge.request('connect', deviceId=device_id)
    expect_equal(answer.get('ok'), True, f'connect to {device_id}: {answer}')


def pairs_an_encrypted_characteristic_in_the_first_request_of_each_kind(bridge_path, extension_id):
    """No agent on the desktop but the bridge's: the first read, write and subscription of a
    characteristic the phone keeps behind an encrypted link each pair in that one request (the
    bridge's agent is asked once, about that phone) and then complete. Each on a phone of its own,
    so that each pairs."""
    with SimulatedBluez() as bluez:
        bluez.add_adapter('hci0')
        phones = {kind: (address,) + add_encrypted_phone(bluez, address, f'Quorvin Phone {kind}')
                  for kind, address in (('read', PHONE), ('write', SECOND_PHONE), ('subscribe', UNNAMED_PHONE))}
        with serving(bluez, bridge_path, extension_id) as bridge:
            wait_for(lambda: bluez.agents()['agents'], 'the bridge to register its agent')
            agent = the_bridges_agent(bluez)
            for kind, (address, device, chars) in phones.items():
                connect_to(bridge, address)
                expect(not paired(bluez, device), f'{kind}: no bond before the first request')
                if kind == 'read':
                    answer = bridge.request('read', deviceId=address, uuid=AUTH)
                    expect_equal((answer.get('ok'), answer.get('valueB64')), (True, b64('0102a0ff')),
                                 f'the read: {answer}')
                elif kind == 'write':
                    answer = bridge.request('write', deviceId=address, uuid=REQUEST, valueB64=b64('5a'))
                    expect_equal(answer.get('ok'), True, f'the write: {answer}')
                    expect_equal(bluez.phone_writes(chars[REQUEST]), ['5a:request'], 'what reached the phone')
                else:
                    answer = bridge.request('subscribe', deviceId=address, uuid=AUTH)
                    expect_equal(answer.get('ok'), True, f'the subscription: {answer}')
                    for value in ('2a', '2b'):
                        bluez.notify(chars[AUTH], value)
                    expect_equal(bridge.pushes(2, address), [(AUTH, '2a'), (AUTH, '2b')], 'the pushes')
                expect_equal(questions_about(bluez, device), [(agent, 'RequestAuthorization', 'accepted')],
                             f'{kind}: what the bridge\'s agent was asked')
                expect(paired(bluez, device), f'{kind}: bonded')
                # Later requests of any kind ask nothing more.
                expect_equal(bridge.request('read', deviceId=address, uuid=AUTH).get('ok'), True, f'{kind}: a read')
                expect_equal(bridge.request('write', deviceId=address, uuid=COMMAND, valueB64=b64('0c')).get('ok'),
                             True, f'{kind}: a write')
                expect_equal(len(questions_about(bluez, device)), 1, f'{kind}: questions after more requests')


def keeps_the_bond_for_the_next_connection(bridge_path, extension_id):
    with SimulatedBluez() as bluez:
        bluez.add_adapter('hci0')
        phone, chars = add_encrypted_phone(bluez, PHONE)
        with serving(bluez, bridge_path, extension_id, connected_to=PHONE) as bridge:
            wait_for(lambda: bluez.agents()['agents'], 'the bridge to register its agent')
            agent = the_bridges_agent(bluez)
            expect_equal(bridge.request('read', deviceId=PHONE, uuid=AUTH).get('ok'), True, 'the first read')
            expect_equal(bridge.request('disconnect', deviceId=PHONE).get('ok'), True, 'disconnect')
            expect_equal(bluez.client_get(phone, 'org.bluez.Device1', 'Connected'), False, 'the link is down')
            connect_to(bridge, PHONE)  # a scan lists the bonded phone as before
            answer = bridge.request('read', deviceId=PHONE, uuid=AUTH)
            expect_equal((answer.get('ok'), answer.get('valueB64')), (True, b64('0102a0ff')), f'the read: {answer}')
            expect_equal(bridge.request('subscribe', deviceId=PHONE, uuid=COMMAND).get('ok'), True, 'subscribe')
            bluez.notify(chars[COMMAND], '0e')
            expect_equal(bridge.pushes(1, PHONE), [(COMMAND, '0e')], 'the push')
            expect_equal(questions_about(bluez, phone), [(agent, 'RequestAuthorization', 'accepted')],
                         'one pairing only')


# A request that makes the phone pair, and what to send for it.
PAIRING_REQUESTS = (
    ('read', dict(uuid=AUTH)),
    ('write', dict(uuid=REQUEST, valueB64=b64('0a'))),
    ('subscribe', dict(uuid=AUTH)),
)


def says_plainly_that_the_phones_user_refused_to_pair(bridge_path, extension_id):
    with SimulatedBluez() as bluez:
        bluez.add_adapter('hci0')
        phone, chars = add_encrypted_phone(bluez, PHONE)
        bluez.set_phone_user(phone, 'refuse')
        with serving(bluez, bridge_path, extension_id) as bridge:
            wait_for(lambda: bluez.agents()['agents'], 'the bridge to register its agent')
            agent = the_bridges_agent(bluez)
            for request_type, members in PAIRING_REQUESTS:
                connect_to(bridge, PHONE)
                answer = bridge.request(request_type, deviceId=PHONE, **members)
                expect_failure(answer, (False, 'internal', REFUSED), f'{request_type} the phone refused to pair for')
                # The failed pairing took the link down with it: the extension connects again.
                expect_failure(bridge.request('read', deviceId=PHONE, uuid=AUTH), NOT_CONNECTED,
                               f'the request after the refused {request_type}')
                expect(not paired(bluez, phone), f'no bond after the refused {request_type}')
            # The bridge's agent allowed each pairing; the phone refused it.
            expect_equal(questions_about(bluez, phone), [(agent, 'RequestAuthorization', 'accepted')] * 3,
                         'what the bridge\'s agent was asked')
            expect_equal(bluez.phone_writes(chars[REQUEST]), [], 'nothing written')


def says_plainly_that_nobody_accepted_the_pairing_in_time(bridge_path, extension_id):
    """The phone shows its dialog and nobody taps it: the kernel gives the pairing up after its
    30 s, and so the read answers after that long. The wait is the executable's own limit."""
    with SimulatedBluez() as bluez:
        bluez.add_adapter('hci0')
        phone, _ = add_encrypted_phone(bluez, PHONE)
        bluez.set_phone_user(phone, 'ignore')
        with serving(bluez, bridge_path, extension_id, connected_to=PHONE) as bridge:
            answer = bridge.request('read', deviceId=PHONE, uuid=AUTH, timeout=PAIRING_STEP_S + 20)
            expect_equal((answer.get('ok'), answer.get('code')), (False, 'timed-out'), f'the read: {answer}')
            text = answer.get('error', '')
            waited = re.fullmatch(r'Timed out after ([0-9.]+)s: (.*)', text)
            expect(waited and float(waited.group(1)) >= PAIRING_STEP_S,
                   f'the time waited, {PAIRING_STEP_S} s or more, and what did not complete: {text!r}')
            expect_equal(waited.group(2), NOT_ACCEPTED_IN_TIME, 'what did not complete')
            expect_failure(bridge.request('read', deviceId=PHONE, uuid=AUTH), NOT_CONNECTED, 'the request after it')
            expect(not paired(bluez, phone), 'no bond')


def says_plainly_that_the_phone_forgot_the_bond(bridge_path, extension_id):
    with SimulatedBluez() as bluez:
        bluez.add_adapter('hci0')
        # Bonded long ago; the phone's user has removed this computer from the phone since.
        phone = bluez.add_device('hci0', BONDED_PHONE, 'Bonded Phone', None, [SERVICE], paired=True)
        chars = add_gatt(bluez, phone)
        bluez.require_security(chars[AUTH], 'unauthenticated')
        bluez.advertise('hci0', BONDED_PHONE, 'Bonded Phone', -60, [SERVICE], interval_ms=ADVERTISING_INTERVAL_MS)
        bluez.phone_forgets_bond(phone)
        with serving(bluez, bridge_path, extension_id) as bridge:
            # The kernel reports the link that came up and went before bluetoothd answers the
            # bridge's next call, or after it.
            for attempt, report_delay in (('the connect', 0), ('the connect after it, the link reported late', 0.3)):
                bluez.set_link_report_delay(report_delay)
                expect(any(d['deviceId'] == BONDED_PHONE for d in scanned(bridge)), 'the scan lists the phone')
                expect_failure(bridge.request('connect', deviceId=BONDED_PHONE), (False, 'internal', FORGOTTEN),
                               attempt)
                expect_failure(bridge.request('read', deviceId=BONDED_PHONE, uuid=AUTH),
                               (False, 'not-connected', 'connect to a device first'), f'a read after {attempt}')
            # The bond belongs to the system: the bridge removes none.
            expect(paired(bluez, phone), 'the computer keeps its bond')
            for path, method in ((HCI0, 'RemoveDevice'), (phone, 'CancelPairing')):
                expect_equal(bluez.call_count(path, method), 0, f'calls of {method}')


def its_agent_answers_for_the_phone_it_serves_alone(bridge_path, extension_id):
    """bluetoothd asks the bridge's agent about any pairing on the machine no default agent
    claims: while the bridge serves, it refuses every one but a Just Works pairing with the phone
    it is connected to, and a stranger's pairing another application starts fails."""
    with SimulatedBluez() as bluez:
        bluez.add_adapter('hci0')
        bluez.add_adapter('hci1')
        phone, _ = add_encrypted_phone(bluez, PHONE)
        # The same phone as the other adapter sees it.
        elsewhere = bluez.add_device('hci1', PHONE, 'Quorvin Phone', None, [SERVICE])
        # Someone else's device, linked by another application, that wants an encrypted link.
        stranger = bluez.add_device('hci0', STRANGER, 'Stranger', None, [HEART_RATE], connected=True)
        measurement = bluez.add_characteristic(bluez.add_service(stranger, 'service0010', HEART_RATE), 'char0011',
                                               HEART_RATE_MEASUREMENT, ['read'], '01')
        bluez.require_security(measurement, 'unauthenticated')
        with serving(bluez, bridge_path, extension_id) as bridge:
            wait_for(lambda: bluez.agents()['agents'], 'the bridge to register its agent')
            the_bridges_agent(bluez)
            expect_equal(bluez.ask_agent(phone, 'RequestAuthorization'), REJECTED, 'its phone before any connect')
            connect_to(bridge, PHONE)
            for device, method, expected in ((phone, 'RequestAuthorization', 'accepted'),
                                             (stranger, 'RequestAuthorization', REJECTED),
                                             (elsewhere, 'RequestAuthorization', REJECTED),
                                             (phone, 'RequestConfirmation', REJECTED),
                                             (phone, 'RequestPasskey', REJECTED),
                                             (phone, 'RequestPinCode', REJECTED),
                                             (phone, 'AuthorizeService', REJECTED)):
                expect_equal(bluez.ask_agent(device, method), expected, f'{method} about {device}')
            try:
                value = bluez.client_read(measurement)
                raise AssertionError(f"the stranger's characteristic was read after a pairing: {value}")
            except dbus.DBusException as failed:
                expect_equal(failed.get_dbus_message(), 'Operation failed with ATT error: 0x0e',
                             "the other application's read")
            expect(not paired(bluez, stranger), 'the stranger is not bonded')
            expect_equal(bridge.request('disconnect', deviceId=PHONE).get('ok'), True, 'disconnect')
            expect_equal(bluez.ask_agent(phone, 'RequestAuthorization'), REJECTED, 'its phone after the disconnect')


CASES = {
    'serves_a_phone_end_to_end': serves_a_phone_end_to_end,
    'serves_without_an_adapter': serves_without_an_adapter,
    'outlives_bluez': outlives_bluez,
    'answers_not_connected_once_the_link_is_gone': answers_not_connected_once_the_link_is_gone,
    'pushes_only_what_the_bridge_subscribed_to_once': pushes_only_what_the_bridge_subscribed_to_once,
    'scans_list_only_phones_heard_advertising': scans_list_only_phones_heard_advertising,
    'stops_discovery_on_every_way_out_of_a_scan': stops_discovery_on_every_way_out_of_a_scan,
    'connect_to_an_expired_phone_answers_no_device': connect_to_an_expired_phone_answers_no_device,
    'follows_gatt_objects_that_move': follows_gatt_objects_that_move,
    'leaves_links_it_did_not_bring_up_alone': leaves_links_it_did_not_bring_up_alone,
    'sorts_refusals_and_bluetoothd_leaving': sorts_refusals_and_bluetoothd_leaving,
    'follows_an_adapter_that_comes_back_under_another_index': follows_an_adapter_that_comes_back_under_another_index,
    'trusts_no_claim_a_bridge_killed_alone_left_behind': trusts_no_claim_a_bridge_killed_alone_left_behind,
    'pairs_an_encrypted_characteristic_in_the_first_request_of_each_kind':
        pairs_an_encrypted_characteristic_in_the_first_request_of_each_kind,
    'keeps_the_bond_for_the_next_connection': keeps_the_bond_for_the_next_connection,
    'says_plainly_that_the_phones_user_refused_to_pair': says_plainly_that_the_phones_user_refused_to_pair,
    'says_plainly_that_nobody_accepted_the_pairing_in_time': says_plainly_that_nobody_accepted_the_pairing_in_time,
    'says_plainly_that_the_phone_forgot_the_bond': says_plainly_that_the_phone_forgot_the_bond,
    'its_agent_answers_for_the_phone_it_serves_alone': its_agent_answers_for_the_phone_it_serves_alone,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--bridge', required=True)
    parser.add_argument('--extension-id', required=True)
    parser.add_argument('case', choices=sorted(CASES))
    arguments = parser.parse_args()

    def stop(signum, _frame):
        raise SystemExit(f'stopped by signal {signum}')
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGALRM, stop)
    signal.alarm(CASE_TIMEOUT_S)
    try:
        CASES[arguments.case](arguments.bridge, arguments.extension_id)
    except (AssertionError, TimeoutError) as e:
        print(f'FAILED: {e}', file=sys.stderr)
        sys.exit(1)
    print('passed')


if __name__ == '__main__':
    main()
