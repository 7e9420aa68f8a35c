"""Runs inside the real-stack guest (tests/realstack, part "bench"): the bridge against direct
D-Bus use of the same bluetoothd, on the same phone and link.

- read round trip: a `read` request through the bridge, against ReadValue called directly;
- notification to push: the phone hands a value to bluetoothd and the bridge pushes it, against
  the same value read from an AcquireNotify socket held directly.

Every figure is taken in this one guest run; the result is their ratios.
"""

import base64
import json
import os
import statistics
import struct
import subprocess
import threading
import time

import dbus

from guest_stack import ADAPTER, BLUEZ, DEVICE, OBJECT_MANAGER, PROPERTIES

CHARACTERISTIC = 'org.bluez.GattCharacteristic1'
SERVICE = 'ae55be01-c0de-e5c1-b1e1-000000000001'
AUTH = 'ae55be01-c0de-e5c1-b1e1-000000000002'
READS = 200
NOTIFICATIONS = 100
NOTIFICATION_INTERVAL_S = 0.02
MANIFEST = '/usr/lib/mozilla/native-messaging-hosts/app.quorvin.ble_bridge.json'


class Bridge:
    """The bridge over pipes, with each frame stamped when it arrives."""

    def __init__(self, path, extension_id):
        self.process = subprocess.Popen([path, MANIFEST, extension_id], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.frames = []
        self.arrived = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.next_id = 0

    def _read(self):
        out = self.process.stdout
        while True:
            header = out.read(4)
            if len(header) < 4:
                return
            frame = json.loads(out.read(struct.unpack('=I', header)[0]))
            with self.arrived:
                self.frames.append((time.monotonic(), frame))
                self.arrived.notify_all()

    def request(self, request_type, **members):
        self.next_id += 1
        request_id = str(self.next_id)
        body = json.dumps(dict(id=request_id, type=request_type, **members)).encode()
        self.process.stdin.write(struct.pack('=I', len(body)) + body)
        self.process.stdin.flush()
        with self.arrived:
            while True:
                for index, (_, frame) in enumerate(self.frames):
                    if frame.get('id') == request_id:
                        del self.frames[index]
                        return frame
                if not self.arrived.wait(timeout=30):
                    raise RuntimeError(f'no answer to {request_type}')

    def pushes(self, count, timeout=30):
        deadline = time.monotonic() + timeout
        with self.arrived:
            while sum(1 for _, f in self.frames if f.get('id') == '') < count:
                if (not self.arrived.wait(timeout=max(deadline - time.monotonic(), 0.01))
                        and time.monotonic() > deadline):
                    raise RuntimeError('pushes missing')
            pushes = [(t, f) for t, f in self.frames if f.get('id') == '']
            self.frames = [(t, f) for t, f in self.frames if f.get('id') != '']
            return pushes

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


def summary(samples_s):
    samples = sorted(samples_s)
    return {'median_us': round(statistics.median(samples) * 1e6),
            'p90_us': round(samples[int(len(samples) * 0.9)] * 1e6),
            'count': len(samples)}


def latencies(sent, arrivals):
    """From each value's hand-over to bluetoothd to its arrival; `arrivals` are (time, counter)
    and the first value sent carries the lowest counter."""
    base = min(value for _, value in arrivals)
    return summary([arrived - sent[value - base] for arrived, value in arrivals])


def counter(value):
    return int.from_bytes(bytes(value), 'big')


def discover(bus, device):
    """A discovery that lasts until the phone is heard, so that BlueZ has its device object."""
    adapter = bus.get_object(BLUEZ, '/org/bluez/hci0')
    adapter.SetDiscoveryFilter({'UUIDs': dbus.Array([SERVICE], signature='s'), 'Transport': 'le'},
                               dbus_interface=ADAPTER)
    adapter.StartDiscovery(dbus_interface=ADAPTER)
    deadline = time.monotonic() + 20
    while True:
        try:
            bus.get_object(BLUEZ, device).Get(DEVICE, 'RSSI', dbus_interface=PROPERTIES)
            break
        except dbus.DBusException:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    adapter.StopDiscovery(dbus_interface=ADAPTER)


def run(stack, job):
    phone_id = stack.adapter_address('hci1')
    device = f'/org/bluez/hci0/dev_{phone_id.replace(":", "_")}'
    results = {}

    # Directly first, on a link of this process's own.
    bus = stack.bus
    discover(bus, device)
    dev = bus.get_object(BLUEZ, device)
    dev.Connect(dbus_interface=DEVICE, timeout=30)
    # As the bridge does: nothing of the GATT client is ready before ServicesResolved.
    deadline = time.monotonic() + 20
    while not dev.Get(DEVICE, 'ServicesResolved', dbus_interface=PROPERTIES):
        if time.monotonic() > deadline:
            raise RuntimeError('services never resolved')
        time.sleep(0.05)
    objects = bus.get_object(BLUEZ, '/').GetManagedObjects(dbus_interface=OBJECT_MANAGER)
    path = next(str(p) for p, i in objects.items()
                if CHARACTERISTIC in i and str(p).startswith(device + '/') and str(i[CHARACTERISTIC]['UUID']) == AUTH)
    chrc = bus.get_object(BLUEZ, path)
    samples = []
    for _ in range(READS):
        started = time.perf_counter()
        chrc.ReadValue(dbus.Dictionary({}, signature='sv'), dbus_interface=CHARACTERISTIC)
        samples.append(time.perf_counter() - started)
    results['ReadValue directly'] = summary(samples)

    fd, _mtu = chrc.AcquireNotify(dbus.Dictionary({}, signature='sv'), dbus_interface=CHARACTERISTIC)
    sock = fd.take()
    arrivals = []

    # bluetoothd hands the socket over non-blocking.
    os.set_blocking(sock, True)

    def receive():
        while len(arrivals) < NOTIFICATIONS:
            data = os.read(sock, 512)
            if not data:
                return
            arrivals.append((time.monotonic(), counter(data)))
    receiver = threading.Thread(target=receive, daemon=True)
    receiver.start()
    sent = stack.phone('timed_stream', uuid=AUTH, count=NOTIFICATIONS, interval_s=NOTIFICATION_INTERVAL_S)
    receiver.join(timeout=30)
    os.close(sock)
    results['notification on an AcquireNotify socket directly'] = latencies(sent, arrivals)
    dev.Disconnect(dbus_interface=DEVICE, timeout=30)

    # Then through the bridge, on a link it brings up itself.
    bridge = Bridge(job['bridge'], job['extension_id'])
    bridge.request('scan')
    assert bridge.request('connect', deviceId=phone_id).get('ok'), 'connect'
    samples = []
    for _ in range(READS):
        started = time.perf_counter()
        assert bridge.request('read', deviceId=phone_id, uuid=AUTH).get('ok'), 'read'
        samples.append(time.perf_counter() - started)
    results['read through the bridge'] = summary(samples)
    assert bridge.request('subscribe', deviceId=phone_id, uuid=AUTH).get('ok'), 'subscribe'
    sent = stack.phone('timed_stream', uuid=AUTH, count=NOTIFICATIONS, interval_s=NOTIFICATION_INTERVAL_S)
    pushes = [(arrived, counter(base64.b64decode(f['valueB64']))) for arrived, f in bridge.pushes(NOTIFICATIONS)]
    results['notification to push through the bridge'] = latencies(sent, pushes)
    bridge.close()

    results['ratio: read round trip, bridge / direct'] = round(
        results['read through the bridge']['median_us'] / results['ReadValue directly']['median_us'], 2)
    results['ratio: notification latency, bridge / direct'] = round(
        results['notification to push through the bridge']['median_us']
        / results['notification on an AcquireNotify socket directly']['median_us'], 2)
    return results
