"""One scenario of the bridge against a Bluetooth world: the real stack in the guest
(guest_world.py) or the simulated bluetoothd (simulated_world.py).

The bridge runs as Firefox starts it (manifest path and extension id as arguments, frames on
its standard input and output). Each step is a named check; `run` returns
{name: {"ok", "detail", "seconds"}} in the order the steps ran. A step that fails leaves the
next ones to set up what they need again, so one fault does not hide the others.

A world offers (see GuestWorld for the real meaning of each):
  bus_address, phone_id, phone_name, central_id
  keeps_order: whether the stack hands over one characteristic's notifications in the order the
    phone sent them
  set_phone_value(uuid, hex), stream(uuids, count, wait_for), phone_writes(uuid),
  write_procedures(hex) -> the ATT procedures that carried that value ('request', 'command')
  notifying(uuid) -> whether the phone's characteristic is notifying
  other_subscribe(uuid), other_connect(), other_disconnect(), linked()
  drop_link(), power(on), restart_bluetoothd(), service_changed()
"""

import base64
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from bridge_driver import Bridge  # noqa: E402
from named_checks import expect, expect_equal, ordered_steps, run_checks, wait_until  # noqa: E402
import two_bridges  # noqa: E402

SERVICE = 'ae55be01-c0de-e5c1-b1e1-000000000001'
AUTH = 'ae55be01-c0de-e5c1-b1e1-000000000002'        # read, notify
REQUEST = 'ae55be01-c0de-e5c1-b1e1-000000000003'     # write, indicate
COMMAND = 'ae55be01-c0de-e5c1-b1e1-000000000010'     # write, write-without-response, notify
EVENTS = 'ae55be01-c0de-e5c1-b1e1-000000000011'      # notify: allowlisted, never subscribed by the bridge
WRITE_ONLY = 'ae55be01-c0de-e5c1-b1e1-0000000000c1'  # write
HIDDEN = 'ae55be01-c0de-e5c1-b1e1-0000000000ff'      # read, notify: not on the allowlist
BATTERY_LEVEL = '00002a19-0000-1000-8000-00805f9b34fb'  # read, notify: another service
ALLOWLISTED_ON_THE_PHONE = sorted([AUTH, REQUEST, COMMAND, EVENTS, WRITE_ONLY])
# Characteristics another application listens to, so that the phone sends their values too.
OTHERS_LISTEN_TO = [EVENTS, HIDDEN, BATTERY_LEVEL]

MANIFEST = '/usr/lib/mozilla/native-messaging-hosts/app.quorvin.ble_bridge.json'
NOT_CONNECTED = (False, 'not-connected', 'Not connected')
STREAM_COUNT = 100
# How long a step waits for pushes that must come, and listens for pushes that must not.
PUSH_WAIT_S = 20.0
QUIET_S = 1.0
# A lost link must be noticed within this: the controller's supervision timeout is the bound.
LINK_LOSS_NOTICED_S = 10.0


def b64(hex_text):
    return base64.b64encode(bytes.fromhex(hex_text)).decode()


def counter(value_b64):
    return int.from_bytes(base64.b64decode(value_b64), 'big')


class Session:
    """The bridge and what the scenario knows of it."""

    def __init__(self, world, bridge_path, extension_id, runtime_dir):
        self.world = world
        # With a runtime folder, as a desktop session gives, where bridges share their links.
        self.bridge = Bridge(bridge_path, extension_id, world.bus_address, manifest=MANIFEST,
                             environment={'XDG_RUNTIME_DIR': runtime_dir})
        self.connected = False
        # The last counter pushed for each characteristic: a stream must continue from it.
        self.last_pushed = {}

    def request(self, request_type, **members):
        return self.bridge.request(request_type, **members)

    def ok(self, request_type, what=None, **members):
        answer = self.request(request_type, **members)
        expect_equal(answer.get('ok'), True, f'{what or request_type}: {answer}')
        return answer

    def scan(self):
        answer = self.ok('scan')
        return answer['devices']

    def connect(self):
        """Scans and connects, as the extension does after a link was lost."""
        ids = [device['deviceId'] for device in self.scan()]
        expect(self.world.phone_id in ids, f'the scan lists the phone: {ids}')
        answer = self.ok('connect', deviceId=self.world.phone_id)
        self.connected = True
        return answer

    def disconnect(self):
        self.ok('disconnect', deviceId=self.world.phone_id)
        self.connected = False

    def ensure_connected(self):
        if not self.connected:
            self.connect()

    def subscribe(self, uuid):
        self.ok('subscribe', f'subscribe {uuid}', deviceId=self.world.phone_id, uuid=uuid)

    def pushes_for(self, expected_counts, timeout=PUSH_WAIT_S):
        """Takes pushes until each characteristic of `expected_counts` has that many more, then
        listens QUIET_S longer. Returns {uuid: [counters]} of everything pushed."""
        got = {}
        deadline = time.monotonic() + timeout

        def complete():
            return all(len(got.get(uuid, [])) >= count for uuid, count in expected_counts.items())

        while not complete() and time.monotonic() < deadline:
            self._take_push(got, deadline - time.monotonic())
        quiet_end = time.monotonic() + QUIET_S
        while time.monotonic() < quiet_end:
            self._take_push(got, quiet_end - time.monotonic())
        return got

    def _take_push(self, got, timeout):
        push = self.bridge.push_within(max(timeout, 0.0))
        if push is None:
            return
        expect_equal((push.get('type'), push.get('deviceId')), ('notify', self.world.phone_id), f'push {push}')
        got.setdefault(push['uuid'], []).append(counter(push['valueB64']))

    def expect_stream(self, subscribed, count, what, unsubscribed=OTHERS_LISTEN_TO):
        """The phone notifies `count` values on every characteristic of `subscribed` and
        `unsubscribed`; the bridge pushes exactly the next `count` counters of each subscribed
        one, in order, and nothing else."""
        before = {uuid: self.world.counter(uuid) for uuid in subscribed}
        self.world.stream(list(subscribed) + list(unsubscribed), count, wait_for=list(subscribed))
        got = self.pushes_for({uuid: count for uuid in subscribed})
        for uuid in subscribed:
            expected = list(range(before[uuid] + 1, before[uuid] + count + 1))
            pushed = got.get(uuid, [])
            if not self.world.keeps_order:
                # Each value once, none lost: the order is the stack's (see keeps_order).
                pushed = sorted(pushed)
            expect_equal(pushed, expected, f'{what}: the counters pushed for {uuid}')
        strays = {uuid: values for uuid, values in got.items() if uuid not in subscribed}
        expect_equal(strays, {}, f'{what}: pushes of characteristics the bridge did not subscribe to')

    def expect_no_pushes(self, uuids, what):
        self.world.stream(uuids, 5, wait_for=[])
        got = self.pushes_for({})
        expect_equal(got, {}, what)


def _steps():
    """The scenario, in order: (name, function of the session)."""
    steps, step = ordered_steps()

    @step
    def status_reports_the_adapter_powered(s):
        answer = s.ok('status')
        expect_equal(answer.get('powered'), True, f'status: {answer}')

    @step
    def scan_lists_the_phone_with_its_name_and_nothing_else(s):
        devices = s.scan()
        phones = [d for d in devices if d['deviceId'] == s.world.phone_id]
        expect_equal(len(phones), 1, f'the phone in {devices}')
        expect_equal(phones[0].get('name'), s.world.phone_name, 'its name')
        # The emulated controller reports RSSI 127, HCI's "not available": no signal strength.
        expect('rssi' not in phones[0], f'no signal strength where the controller has none: {phones[0]}')
        # The central's own controller is never a phone, nor is anything else here.
        expect_equal([d['deviceId'] for d in devices], [s.world.phone_id], 'the devices listed')

    @step
    def connect_lists_exactly_the_allowlisted_characteristics_present(s):
        answer = s.connect()
        expect_equal(answer.get('chars'), ALLOWLISTED_ON_THE_PHONE, 'chars')

    @step
    def read_returns_the_phones_value(s):
        s.ensure_connected()
        s.world.set_phone_value(AUTH, '0102a0ff')
        answer = s.ok('read', deviceId=s.world.phone_id, uuid=AUTH.upper())
        expect_equal((answer.get('valueB64'), answer.get('uuid')), (b64('0102a0ff'), AUTH.upper()), 'read')

    @step
    def writes_reach_the_phone_as_request_and_command(s):
        s.ensure_connected()
        cases = ((REQUEST, 'a1a1', None, 'request'),
                 (COMMAND, 'c0c0c0', False, 'command'),
                 (COMMAND, 'c1c1c1', True, 'request'),
                 # Without the write-without-response property a write goes as a request.
                 (WRITE_ONLY, 'd0d0', False, 'request'))
        for uuid, value, with_response, procedure in cases:
            members = dict(deviceId=s.world.phone_id, uuid=uuid, valueB64=b64(value))
            if with_response is not None:
                members['withResponse'] = with_response
            s.ok('write', f'write {value} to {uuid}', **members)
        for uuid, value, _, procedure in cases:
            wait_until(lambda uuid=uuid, value=value: value in s.world.phone_writes(uuid),
                       f'{value} to reach {uuid} on the phone', 10)
            wait_until(lambda value=value: s.world.write_procedures(value), f'{value} on the air', 10)
            expect_equal(s.world.write_procedures(value), [procedure], f'the ATT procedure that carried {value}')

    @step
    def subscribed_notifications_stream_without_loss_duplicates_or_strays(s):
        s.ensure_connected()
        for uuid in OTHERS_LISTEN_TO:
            s.world.other_subscribe(uuid)
        for uuid in (AUTH, COMMAND):
            s.subscribe(uuid)
        s.expect_stream([AUTH, COMMAND], STREAM_COUNT, 'stream')

    @step
    def reads_are_never_pushed(s):
        s.ensure_connected()
        s.world.set_phone_value(AUTH, 'bead0001')
        for _ in range(3):
            answer = s.ok('read', deviceId=s.world.phone_id, uuid=AUTH)
            expect_equal(answer.get('valueB64'), b64('bead0001'), 'read')
        # Whatever the reads pushed would come among these, and break their count.
        s.expect_stream([AUTH], 10, 'after the reads')

    @step
    def link_loss_answers_not_connected_and_stops_pushes(s):
        s.ensure_connected()
        lost_at = time.monotonic()
        s.world.drop_link()
        # The link is gone whatever the bridge answers: a later step must bring it up again.
        s.connected = False
        wait_until(lambda: not s.world.linked(), 'the central to see the link down', LINK_LOSS_NOTICED_S)
        for request_type, members in (('read', dict(uuid=AUTH)),
                                      ('write', dict(uuid=REQUEST, valueB64=b64('0a'))),
                                      ('subscribe', dict(uuid=COMMAND))):
            answer = s.request(request_type, deviceId=s.world.phone_id, **members)
            expect_equal((answer.get('ok'), answer.get('code'), answer.get('error')), NOT_CONNECTED,
                         f'{request_type} after the link was lost: {answer}')
        expect(time.monotonic() - lost_at < LINK_LOSS_NOTICED_S, 'answered within seconds')
        got = s.pushes_for({})
        expect_equal(got, {}, 'pushes after the link was lost')

    @step
    def reconnecting_resumes_pushes_only_after_subscribing_again(s):
        s.connect()
        # The subscriptions went with the link: the phone's values do not come back by
        # themselves, and the bridge asks BlueZ again when the extension subscribes.
        expect(not s.world.notifying(AUTH), 'AUTH notifying again before anyone subscribed')
        s.subscribe(AUTH)
        s.expect_stream([AUTH], 20, 'after reconnecting')

    @step
    def service_changed_resumes_reads_and_pushes_without_a_new_subscribe(s):
        s.ensure_connected()
        s.world.service_changed()
        # The phone's values move to new handles; the bridge finds them by UUID, and turns its
        # own subscription back on.
        s.world.set_phone_value(AUTH, '5c5c')
        answer = wait_until(
            lambda: (lambda a: a if a.get('ok') else None)(s.request('read', deviceId=s.world.phone_id, uuid=AUTH)),
            'a read after Service Changed', 15)
        expect_equal(answer.get('valueB64'), b64('5c5c'), 'read after Service Changed')
        s.expect_stream([AUTH], 20, 'after Service Changed')

    @step
    def adapter_off_and_on_again(s):
        s.ensure_connected()
        s.world.power(False)
        s.connected = False
        try:
            answer = s.request('read', deviceId=s.world.phone_id, uuid=AUTH)
            expect_equal((answer.get('ok'), answer.get('code')), NOT_CONNECTED[:2],
                         f'read with the adapter off: {answer}')
            # The scan goes to the system's first powered adapter: in the rig the phone's own,
            # which hears no phone (and never lists its own host); without one it fails, never
            # as no-device.
            scan = s.request('scan')
            expect(scan.get('code') != 'no-device', f'a scan never answers no-device: {scan}')
            expect(scan.get('ok') is False or scan.get('devices') == [], f'scan with the adapter off: {scan}')
        finally:
            # Back on whatever was answered, so that the later steps have their adapter.
            s.world.power(True)
        s.connect()
        s.subscribe(AUTH)
        s.expect_stream([AUTH], 20, 'after the adapter came back')

    @step
    def bluetoothd_restarts(s):
        s.ensure_connected()
        s.world.restart_bluetoothd()
        s.connected = False
        answer = s.request('read', deviceId=s.world.phone_id, uuid=AUTH)
        expect_equal((answer.get('ok'), answer.get('code')), NOT_CONNECTED[:2], f'read after the restart: {answer}')
        expect_equal(s.ok('status').get('powered'), True, 'status after the restart')
        s.connect()
        for uuid in OTHERS_LISTEN_TO:
            s.world.other_subscribe(uuid)
        s.subscribe(AUTH)
        s.expect_stream([AUTH], 20, 'after bluetoothd came back')

    @step
    def disconnect_drops_a_link_the_bridge_brought_up(s):
        s.ensure_connected()
        expect(s.world.linked(), 'linked before the disconnect')
        s.disconnect()
        wait_until(lambda: not s.world.linked(), 'the link to go down', 10)

    @step
    def disconnect_leaves_a_link_another_client_brought_up(s):
        # Another client can connect only to a phone bluetoothd knows (after a restart, only a scan
        # finds it again): the bridge connects and lets go first.
        s.ensure_connected()
        s.disconnect()
        wait_until(lambda: not s.world.linked(), 'the bridge to drop its own link first', 10)
        s.world.other_connect()
        try:
            s.connect()
            s.subscribe(AUTH)
            s.expect_stream([AUTH], 5, 'on the shared link')
            s.disconnect()
            s.expect_no_pushes([AUTH], 'pushes after the disconnect')
            expect(s.world.linked(), 'the other client\'s link is still up after the disconnect')
        finally:
            s.world.other_disconnect()

    return steps


END_OF_INPUT = 'end_of_input_ends_the_bridge_with_status_0'


def check_names():
    """Every check `run` reports, in order."""
    return [name for name, _ in _steps()] + [END_OF_INPUT] + two_bridges.check_names()


def run(world, bridge_path, extension_id):
    results = {}
    runtime_dir = two_bridges.make_runtime_dir()
    session = Session(world, bridge_path, extension_id, runtime_dir)
    try:
        results.update(run_checks([(name, lambda function=function: function(session)) for name, function in _steps()]))
    finally:
        started = time.monotonic()
        status = session.bridge.close()
        results[END_OF_INPUT] = {
            'ok': status == 0, 'detail': f'exit status {status}; stderr: {session.bridge.stderr[-2000:]!r}',
            'seconds': round(time.monotonic() - started, 2)}
    results.update(two_bridges.run(world, bridge_path, extension_id, runtime_dir))
    return results


if __name__ == '__main__':
    if sys.argv[1:] == ['--list']:
        print(';'.join(check_names()))
