#!/usr/bin/python3
"""The bridge in its real mode over D-Bus, against the simulated bluetoothd on a private bus.

Prints, each beside a baseline measured in the same run:
- scan: answer time minus the 2.5 s listening window (target <= 50 ms), against the time of
  one GetManagedObjects call made directly to the simulated BlueZ;
- read: round trip of a read request through the bridge (p50, p99), against the same
  ReadValue call made directly to the simulated BlueZ;
- push: from the phone's notification to the push frame (p50, p99), against two direct
  clients of other characteristics of the same phone: one that hears the notification as a
  Value signal of its StartNotify session, one that reads it from the socket AcquireNotify
  gave it. Each baseline includes the call that makes the phone notify.

The simulated BlueZ is Python: its own cost dominates the absolute figures, so compare the
bridge's share (bridge minus baseline) across runs, not the raw numbers.

Usage: bench/bluez_bench.py [--bridge build-bench/quorvin-ble-bridge] [--reads N] [--pushes N] [--scans N]
"""

import argparse
import json
import os
import statistics
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'support'))
from child_lifetime import die_with_parent  # noqa: E402
from simulated_bluez import SimulatedBluez  # noqa: E402

import dbus  # noqa: E402
import dbus.mainloop.glib  # noqa: E402
from gi.repository import GLib  # noqa: E402

SERVICE = 'ae55be01-c0de-e5c1-b1e1-000000000001'
AUTH = 'ae55be01-c0de-e5c1-b1e1-000000000002'
HEART_RATE = '0000180d-0000-1000-8000-00805f9b34fb'
# Two more notifying characteristics of the phone, for the direct clients of the baselines.
SIGNAL_BASELINE = 'ae55be01-c0de-e5c1-b1e1-0000000000b1'
SOCKET_BASELINE = 'ae55be01-c0de-e5c1-b1e1-0000000000b2'
CHARACTERISTIC = 'org.bluez.GattCharacteristic1'
PHONE = 'AA:BB:CC:DD:EE:01'
SCAN_WINDOW_S = 2.5
SCAN_TARGET_MS = 50.0


class Bridge:
    """Synchronous frames to and from the bridge: one request in flight, nothing read ahead."""

    def __init__(self, path, bus_address):
        env = {k: v for k, v in os.environ.items() if k != 'QUORVIN_BLE_MOCK'}
        env['DBUS_SYSTEM_BUS_ADDRESS'] = bus_address
        self.process = subprocess.Popen([path], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        self.count = 0

    def send(self, request_type, **members):
        self.count += 1
        body = json.dumps(dict(id=str(self.count), type=request_type, **members)).encode()
        self.process.stdin.write(struct.pack('=I', len(body)) + body)
        self.process.stdin.flush()

    def frame(self):
        header = self.process.stdout.read(4)
        if len(header) < 4:
            raise SystemExit('bluez_bench: the bridge closed its output')
        return json.loads(self.process.stdout.read(struct.unpack('=I', header)[0]))

    def request(self, request_type, **members):
        self.send(request_type, **members)
        answer = self.frame()
        if not answer.get('ok'):
            raise SystemExit(f'bluez_bench: {request_type} failed: {answer}')
        return answer

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def percentiles(samples_s):
    ordered = sorted(samples_s)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    return statistics.median(ordered) * 1e3, p99 * 1e3


def timed(call, count):
    samples = []
    for _ in range(count):
        begun = time.perf_counter()
        call()
        samples.append(time.perf_counter() - begun)
    return samples


class SignalListener:
    """A direct client holding a StartNotify session: it hears each notification as a Value signal."""

    def __init__(self, address, path):
        self.bus = dbus.bus.BusConnection(address, mainloop=dbus.mainloop.glib.DBusGMainLoop())
        self.heard = 0
        self.bus.add_signal_receiver(self._changed, signal_name='PropertiesChanged', path=path,
                                     dbus_interface='org.freedesktop.DBus.Properties')
        self.bus.get_object('org.bluez', path, introspect=False).StartNotify(dbus_interface=CHARACTERISTIC)

    def _changed(self, interface, changed, _invalidated):
        if 'Value' in changed:
            self.heard += 1

    def wait(self, count):
        context = GLib.MainContext.default()
        while self.heard < count:
            context.iteration(True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--bridge', default=os.path.join(HERE, '..', 'build-bench', 'quorvin-ble-bridge'))
    parser.add_argument('--reads', type=int, default=2000)
    parser.add_argument('--pushes', type=int, default=2000)
    parser.add_argument('--scans', type=int, default=5)
    arguments = parser.parse_args()

    # Nothing the benchmark relies on may expire while it runs.
    with SimulatedBluez(temporary_timeout=3600) as bluez:
        bluez.add_adapter('hci0')
        device = bluez.device_path('hci0', PHONE)
        service = bluez.add_service(device, 'service0010', SERVICE)
        auth = bluez.add_characteristic(service, 'char0011', AUTH, ['read', 'notify'], '0102a0ff')
        by_signal = bluez.add_characteristic(service, 'char0013', SIGNAL_BASELINE, ['notify'])
        by_socket = bluez.add_characteristic(service, 'char0015', SOCKET_BASELINE, ['notify'])
        bluez.advertise('hci0', PHONE, 'Quorvin Phone', -70, [SERVICE], interval_ms=100)
        for n in range(8):  # neighbours a real scan also hears, of another service
            address = f'AA:BB:CC:DD:EF:{n:02X}'
            bluez.add_device('hci0', address, f'other {n}', None, [HEART_RATE])
            bluez.advertise('hci0', address, f'other {n}', -80, [HEART_RATE], interval_ms=100)

        direct = dbus.bus.BusConnection(bluez.address)
        root = direct.get_object('org.bluez', '/')
        characteristic = direct.get_object('org.bluez', auth, introspect=False)

        bridge = Bridge(os.path.abspath(arguments.bridge), bluez.address)
        try:
            bridge.request('status')  # start-up (runtime, bus, adapter listing) is not part of a scan
            scans = timed(lambda: bridge.request('scan'), arguments.scans)
            listing = timed(lambda: root.GetManagedObjects(dbus_interface='org.freedesktop.DBus.ObjectManager'),
                            50)
            # The direct client brings the link up and reads before the bridge connects: BlueZ
            # announces every read's value as a change of Value, which a bridge listening by
            # StartNotify must sort out from notifications.
            direct.get_object('org.bluez', device, introspect=False).Connect(dbus_interface='org.bluez.Device1')
            no_options = dbus.Dictionary(signature='sv')
            direct_reads = timed(lambda: characteristic.ReadValue(
                no_options, dbus_interface=CHARACTERISTIC, byte_arrays=True), arguments.reads)
            bridge.request('connect', deviceId=PHONE)
            bridge.request('subscribe', deviceId=PHONE, uuid=AUTH)

            timed(lambda: bridge.request('read', deviceId=PHONE, uuid=AUTH), 100)  # warm-up
            reads = timed(lambda: bridge.request('read', deviceId=PHONE, uuid=AUTH), arguments.reads)

            def push():
                bluez.notify(auth, '2a')
                frame = bridge.frame()
                if frame.get('type') != 'notify':
                    raise SystemExit(f'bluez_bench: expected a push, got {frame}')

            timed(push, 100)  # warm-up
            pushes = timed(push, arguments.pushes)

            listener = SignalListener(bluez.address, by_signal)

            def signalled():
                bluez.notify(by_signal, '2a')
                listener.wait(listener.heard + 1)

            signals = timed(signalled, arguments.pushes)
            bluez.client_acquire_notify(by_socket)

            def received():
                bluez.notify(by_socket, '2a')
                bluez.client_receive(by_socket)

            datagrams = timed(received, arguments.pushes)
        finally:
            bridge.close()

    over_window = [(s - SCAN_WINDOW_S) * 1e3 for s in scans]
    listing_ms = statistics.median(listing) * 1e3
    worst = max(over_window)
    print(f'scan, answer time minus the {SCAN_WINDOW_S} s window ({arguments.scans} scans, 10 devices known):')
    print(f'  median {statistics.median(over_window):.1f} ms, worst {worst:.1f} ms '
          f'(target <= {SCAN_TARGET_MS:.0f} ms: {"PASS" if worst <= SCAN_TARGET_MS else "ABOVE"}); '
          f'one direct GetManagedObjects: {listing_ms:.2f} ms')
    for name, bridge_samples, base_samples, base_name in (
            ('read round trip', reads, direct_reads, 'direct ReadValue'),
            ('push latency', pushes, signals, 'a direct Value signal'),
            ('push latency', pushes, datagrams, 'a direct AcquireNotify socket')):
        p50, p99 = percentiles(bridge_samples)
        b50, b99 = percentiles(base_samples)
        print(f'{name} ({len(bridge_samples)}): p50 {p50:.3f} ms, p99 {p99:.3f} ms; '
              f'{base_name}: p50 {b50:.3f} ms, p99 {b99:.3f} ms; '
              f'bridge share p50 {p50 - b50:.3f} ms, ratio {p50 / b50:.2f}x')


if __name__ == '__main__':
    main()
