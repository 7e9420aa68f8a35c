#!/usr/bin/python3
"""The built bridge in its real mode, driving a simulated BlueZ on a private bus.

Each case starts its own bus, BlueZ and bridge, talks native-messaging frames to the bridge and
checks the answers, the pushes and what BlueZ was asked to do. Everything started is stopped on
every path, also when a check fails or the case runs out of time.

Usage: bridge_over_bluez_test.py --bridge PATH --extension-id ID CASE
"""

import argparse
import base64
import json
import os
import queue
import signal
import struct
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simulated_bluez import SimulatedBluez, _die_with_parent, _plain  # noqa: E402

SERVICE = 'ae55be01-c0de-e5c1-b1e1-000000000001'
AUTH = 'ae55be01-c0de-e5c1-b1e1-000000000002'     # read, notify
REQUEST = 'ae55be01-c0de-e5c1-b1e1-000000000003'  # write
COMMAND = 'ae55be01-c0de-e5c1-b1e1-000000000010'  # write, write-without-response, notify
HIDDEN = 'ae55be01-c0de-e5c1-b1e1-0000000000ff'   # in the service, not on the allowlist
HEART_RATE = '0000180d-0000-1000-8000-00805f9b34fb'
HEART_RATE_MEASUREMENT = '00002a37-0000-1000-8000-00805f9b34fb'

PHONE = 'AA:BB:CC:DD:EE:01'
UNNAMED_PHONE = 'AA:BB:CC:DD:EE:02'
WATCH = 'AA:BB:CC:DD:EE:03'
IMPOSTOR = 'AA:BB:CC:DD:EE:04'  # advertises the service, publishes none

NO_ADAPTER_BANNER = b'[quorvin-ble-bridge] no Bluetooth adapter found'
# A scan listens for 2.5 s; every other answer comes in milliseconds.
ANSWER_TIMEOUT_S = 20.0
CASE_TIMEOUT_S = 100


class Bridge:
    """The bridge as a browser runs it, with DBUS_SYSTEM_BUS_ADDRESS naming the private bus."""

    def __init__(self, path, extension_id, bus_address):
        env = {k: v for k, v in os.environ.items() if k != 'QUORVIN_BLE_MOCK'}
        env['DBUS_SYSTEM_BUS_ADDRESS'] = bus_address
        self._process = subprocess.Popen(
            [path, '/usr/lib/mozilla/native-messaging-hosts/quorvin.json', extension_id],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=_die_with_parent)
        self._frames = queue.Queue()
        self._pushes = []
        self.stderr = b''
        self._next_id = 0
        self._reader = threading.Thread(target=self._read_frames, daemon=True)
        self._reader.start()
        self._error_reader = threading.Thread(target=self._read_errors, daemon=True)
        self._error_reader.start()

    def _read_frames(self):
        out = self._process.stdout
        while True:
            header = out.read(4)
            if len(header) < 4:
                self._frames.put(None)
                return
            (length,) = struct.unpack('=I', header)
            self._frames.put(json.loads(out.read(length)))

    def _read_errors(self):
        self.stderr = self._process.stderr.read()

    def _next_frame(self):
        try:
            frame = self._frames.get(timeout=ANSWER_TIMEOUT_S)
        except queue.Empty:
            raise AssertionError('the bridge did not answer in time') from None
        if frame is None:
            raise AssertionError('the bridge closed its output')
        return frame

    def send(self, request_type, **members):
        """Sends one request; returns its id."""
        self._next_id += 1
        request = dict(id=str(self._next_id), type=request_type, **members)
        body = json.dumps(request).encode()
        self._process.stdin.write(struct.pack('=I', len(body)) + body)
        self._process.stdin.flush()
        return request['id']

    def answer(self, request_id):
        """The answer to the request; pushes that come first are kept."""
        while True:
            frame = self._next_frame()
            if frame.get('id') == request_id:
                return frame
            if frame.get('id') != '':
                raise AssertionError(f'answer to another request: {frame}')
            self._pushes.append(frame)

    def request(self, request_type, **members):
        return self.answer(self.send(request_type, **members))

    def push(self):
        """The next notification push."""
        if self._pushes:
            return self._pushes.pop(0)
        frame = self._next_frame()
        if frame.get('id') != '':
            raise AssertionError(f'expected a push, got {frame}')
        return frame

    def close(self):
        """Ends serving the way a browser does (end of input); the exit status is returned."""
        if self._process.poll() is None:
            try:
                self._process.stdin.close()
            except OSError:
                pass
            try:
                self._process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        self._reader.join(timeout=5)
        self._error_reader.join(timeout=5)
        return self._process.returncode


def expect(condition, what):
    if not condition:
        raise AssertionError(what)


def expect_equal(actual, expected, what):
    if actual != expected:
        raise AssertionError(f'{what}: expected {expected!r}, got {actual!r}')


def b64(hex_text):
    return base64.b64encode(bytes.fromhex(hex_text)).decode()


def add_phone(bluez, address, name='Quorvin Phone', rssi=-70):
    device = bluez.add_device('hci0', address, name, rssi, [SERVICE])
    service = bluez.add_service(device, 'service0010', SERVICE)
    paths = {
        AUTH: bluez.add_characteristic(service, 'char0011', AUTH, ['read', 'notify'], '0102a0ff'),
        REQUEST: bluez.add_characteristic(service, 'char0013', REQUEST, ['write']),
        # Reported in upper case: the bridge still keys, answers and pushes it in lower case.
        COMMAND: bluez.add_characteristic(service, 'char0015', COMMAND.upper(),
                                          ['write-without-response', 'write', 'notify']),
        HIDDEN: bluez.add_characteristic(service, 'char0017', HIDDEN, ['read']),
    }
    return device, paths


def serves_a_phone_end_to_end(bridge_path, extension_id):
    with SimulatedBluez() as bluez:
        bluez.add_adapter('hci0')
        phone, chars = add_phone(bluez, PHONE)
        add_phone(bluez, UNNAMED_PHONE, name=None, rssi=None)
        watch = bluez.add_device('hci0', WATCH, 'Watch', -60, [HEART_RATE])
        bluez.add_characteristic(bluez.add_service(watch, 'service0010', HEART_RATE), 'char0011',
                                 HEART_RATE_MEASUREMENT, ['notify'])
        impostor = bluez.add_device('hci0', IMPOSTOR, 'Impostor', -80, [SERVICE])
        bluez.add_characteristic(bluez.add_service(impostor, 'service0010', HEART_RATE), 'char0011',
                                 HEART_RATE_MEASUREMENT, ['notify'])
        bridge = Bridge(bridge_path, extension_id, bluez.address)
        try:
            status = bridge.request('status')
            expect_equal(status.get('powered'), True, 'status powered')

            scan = bridge.request('scan')
            expect_equal(scan.get('ok'), True, f'scan answer {scan}')
            expect_equal(sorted(scan['devices'], key=lambda d: d['deviceId']), [
                {'deviceId': PHONE, 'name': 'Quorvin Phone', 'rssi': -70},
                {'deviceId': UNNAMED_PHONE},
                {'deviceId': IMPOSTOR, 'name': 'Impostor', 'rssi': -80},
            ], 'scanned devices (the watch does not advertise the service)')
            expect_equal(_plain(bluez.calls('/org/bluez/hci0', 'SetDiscoveryFilter')),
                         [[{'DuplicateData': True, 'Transport': 'le', 'UUIDs': [SERVICE]}]], 'discovery filter')
            expect_equal(bluez.call_count('/org/bluez/hci0', 'StartDiscovery'), 1, 'StartDiscovery calls')
            expect_equal(bluez.call_count('/org/bluez/hci0', 'StopDiscovery'), 1, 'StopDiscovery calls')

            refused = bridge.request('connect', deviceId=IMPOSTOR)
            expect_equal(refused.get('code'), 'no-quorvin-service', f'connect to the impostor: {refused}')
            expect_equal(bluez.call_count(impostor, 'Disconnect'), 1, 'impostor disconnected')

            connected = bridge.request('connect', deviceId=PHONE)
            expect_equal(connected.get('ok'), True, f'connect answer {connected}')
            expect_equal(sorted(connected['chars']), sorted([AUTH, REQUEST, COMMAND]), 'allowlisted chars')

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

            subscribed = bridge.request('subscribe', deviceId=PHONE, uuid=AUTH)
            expect_equal(subscribed.get('ok'), True, f'subscribe answer {subscribed}')
            expect_equal(bluez.call_count(chars[AUTH], 'StartNotify'), 1, 'StartNotify calls')
            subscribed = bridge.request('subscribe', deviceId=PHONE, uuid=COMMAND)
            expect_equal(subscribed.get('ok'), True, f'subscribe answer {subscribed}')
            bluez.notify(chars[AUTH], '2a')
            bluez.notify(chars[AUTH], '')
            bluez.notify(chars[COMMAND], '0e')
            for uuid, value in ((AUTH, '2a'), (AUTH, ''), (COMMAND, '0e')):
                push = bridge.push()
                expect_equal((push.get('type'), push.get('deviceId'), push.get('uuid'), push.get('valueB64')),
                             ('notify', PHONE, uuid, b64(value)), 'push')

            disconnected = bridge.request('disconnect', deviceId=PHONE)
            expect_equal(disconnected.get('ok'), True, f'disconnect answer {disconnected}')
            expect_equal(bluez.call_count(phone, 'Disconnect'), 1, 'phone disconnected')
            after = bridge.request('read', deviceId=PHONE, uuid=AUTH)
            expect_equal(after.get('code'), 'not-connected', 'read after disconnect')
        finally:
            status = bridge.close()
        expect_equal(status, 0, 'exit status')
        expect(NO_ADAPTER_BANNER not in bridge.stderr, 'no banner with an adapter')


def serves_without_an_adapter(bridge_path, extension_id):
    def no_bluez(bluez):
        bluez.kill_bluez()

    def adapter_off(bluez):
        bluez.add_adapter('hci0', powered=False)

    for name, set_up in (('no BlueZ on the bus', no_bluez), ('adapter switched off', adapter_off)):
        with SimulatedBluez() as bluez:
            set_up(bluez)
            bridge = Bridge(bridge_path, extension_id, bluez.address)
            try:
                expect_equal(bridge.request('status').get('powered'), False, f'{name}: powered')
                scan = bridge.request('scan')
                expect_equal((scan.get('code'), scan.get('error')), ('ble-powered-off', 'no Bluetooth adapter'),
                             f'{name}: scan')
            finally:
                status = bridge.close()
            expect_equal(status, 0, f'{name}: exit status')
            expect_equal(bridge.stderr.count(NO_ADAPTER_BANNER), 1, f'{name}: banner lines')


def outlives_bluez(bridge_path, extension_id):
    with SimulatedBluez() as bluez:
        bluez.add_adapter('hci0')
        _, chars = add_phone(bluez, PHONE)
        bridge = Bridge(bridge_path, extension_id, bluez.address)
        try:
            expect_equal(len(bridge.request('scan').get('devices', [])), 1, 'scan')
            expect_equal(bridge.request('connect', deviceId=PHONE).get('ok'), True, 'connect')
            expect_equal(bridge.request('subscribe', deviceId=PHONE, uuid=AUTH).get('ok'), True, 'subscribe')

            bluez.hang(chars[AUTH], 'org.bluez.GattCharacteristic1', 'ReadValue', 'a{sv}', 'ay')
            # The read is in flight when BlueZ dies; the bus answers it for the dead.
            read_id = bridge.send('read', deviceId=PHONE, uuid=AUTH)
            bluez.wait_call('ReadValue')
            bluez.kill_bluez()
            answer = bridge.answer(read_id)
            expect_equal((answer.get('ok'), answer.get('code')), (False, 'timed-out'), f'read in flight: {answer}')

            # Serving goes on: every request still gets its answer.
            expect_equal(bridge.request('status').get('powered'), True, 'status after BlueZ died')
            again = bridge.request('read', deviceId=PHONE, uuid=AUTH)
            expect_equal((again.get('ok'), again.get('code')), (False, 'internal'), f'read after: {again}')
            expect('ServiceUnknown' in again.get('error', ''), f'read after names the cause: {again}')
            scan = bridge.request('scan')
            expect_equal(scan.get('ok'), False, f'scan after: {scan}')
            expect_equal(bridge.request('disconnect', deviceId=PHONE).get('ok'), True, 'disconnect after')
        finally:
            status = bridge.close()
        expect_equal(status, 0, 'exit status')


CASES = {
    'serves_a_phone_end_to_end': serves_a_phone_end_to_end,
    'serves_without_an_adapter': serves_without_an_adapter,
    'outlives_bluez': outlives_bluez,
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
    except AssertionError as e:
        print(f'FAILED: {e}', file=sys.stderr)
        sys.exit(1)
    print('passed')


if __name__ == '__main__':
    main()
