#!/usr/bin/python3
"""The bridge in its real mode over D-Bus, against the simulated bluetoothd on a private bus.

Prints, each beside a baseline measured in the same run:
- scan: answer time minus the 2.5 s listening window (target <= 50 ms), against the time of
  one GetManagedObjects call made directly to the simulated BlueZ;
- read: round trip of a read request through the bridge, against the same ReadValue call made
  directly to the simulated BlueZ;
- push: from the phone's notification to the push frame, against two direct clients of other
  characteristics of the same phone: one that reads it from the socket AcquireNotify gave it
  (in a thread of its own), one that hears it as a Value signal of its StartNotify session.
  Each baseline includes the call that makes the phone notify.

Reads and pushes are taken in blocks, the bridge's and the baseline's in turns (turns.py), with
the CPU time and the wake-ups of the bridge process and of the direct socket reader's thread per
item. The simulated BlueZ is Python: its own cost dominates the absolute times, so compare the
bridge's share (bridge minus baseline) and the ratios across runs, not the raw numbers.

Usage: bench/bluez_bench.py [--bridge build-bench/quorvin-ble-bridge] [--pairs N] [--block N] [--scans N]
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'support'))
from child_lifetime import die_with_parent  # noqa: E402
from simulated_bluez import SimulatedBluez  # noqa: E402
sys.path.insert(0, HERE)
from process_cost import paired_ratios  # noqa: E402
from turns import (Bridge, SocketReader, counter, in_turns, print_measure, ratio_text, summary,  # noqa: E402
                   this_thread_usage)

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
        self.heard = []
        self.bus.add_signal_receiver(self._changed, signal_name='PropertiesChanged', path=path,
                                     dbus_interface='org.freedesktop.DBus.Properties')
        self.bus.get_object('org.bluez', path, introspect=False).StartNotify(dbus_interface=CHARACTERISTIC)

    def _changed(self, interface, changed, _invalidated):
        if 'Value' in changed:
            self.heard.append((time.monotonic(), counter(changed['Value'])))

    def values(self, count):
        context = GLib.MainContext.default()
        while len(self.heard) < count:
            context.iteration(True)
        taken, self.heard = self.heard[:count], self.heard[count:]
        return taken


class Pushes:
    """Blocks of notifications, one in flight: the phone notifies the characteristic of a side
    and the side's reader takes the value."""

    def __init__(self, bluez, per_block, sides):
        self.bluez = bluez
        self.per_block = per_block
        self.sides = sides  # side -> (characteristic path, values(count), usage() or None)
        self.counter = 0

    def block(self, side):
        path, values, usage = self.sides[side]
        before = usage() if usage else None
        samples = []
        for _ in range(self.per_block):
            self.counter += 1
            begun = time.monotonic()
            self.bluez.notify(path, f'{self.counter:08x}')
            arrived, value = values(1)[0][:2]
            if value != self.counter:
                raise SystemExit(f'bluez_bench: {side} got value {value}, expected {self.counter}')
            samples.append(arrived - begun)
        return {'latencies': samples, 'usage': usage() - before if usage else None}


def reads_block(calls, per_block):
    def block(side):
        call, usage = calls[side]
        before = usage()
        samples = timed(call, per_block)
        return {'latencies': samples, 'usage': usage() - before}
    return block


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--bridge', default=os.path.join(HERE, '..', 'build-bench', 'quorvin-ble-bridge'))
    parser.add_argument('--pairs', type=int, default=8, help='pairs of blocks taken in turns')
    parser.add_argument('--block', type=int, default=200, help='reads or pushes in one block')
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

        env = {k: v for k, v in os.environ.items() if k != 'QUORVIN_BLE_MOCK'}
        env['DBUS_SYSTEM_BUS_ADDRESS'] = bluez.address
        bridge = Bridge([os.path.abspath(arguments.bridge)], env=env, preexec_fn=die_with_parent)
        socket_reader = None
        try:
            bridge.request('status')  # start-up (runtime, bus, adapter listing) is not part of a scan
            scans = timed(lambda: bridge.request('scan'), arguments.scans)
            listing = timed(lambda: root.GetManagedObjects(dbus_interface='org.freedesktop.DBus.ObjectManager'),
                            50)
            # The direct client brings the link up and reads before the bridge connects: BlueZ
            # announces every read's value as a change of Value, which a bridge listening by
            # StartNotify must sort out from notifications.
            direct.get_object('org.bluez', device, introspect=False).Connect(dbus_interface='org.bluez.Device1')
            bridge.request('connect', deviceId=PHONE)
            bridge.request('subscribe', deviceId=PHONE, uuid=AUTH)

            no_options = dbus.Dictionary(signature='sv')
            read_block = reads_block({
                'direct': (lambda: characteristic.ReadValue(no_options, dbus_interface=CHARACTERISTIC,
                                                            byte_arrays=True), this_thread_usage),
                'bridge': (lambda: bridge.request('read', deviceId=PHONE, uuid=AUTH), bridge.usage)},
                arguments.block)
            in_turns(1, read_block)  # warm-up
            reads = summary(in_turns(arguments.pairs, read_block), arguments.block)

            fd, _mtu = direct.get_object('org.bluez', by_socket, introspect=False).AcquireNotify(
                no_options, dbus_interface=CHARACTERISTIC)
            socket_reader = SocketReader(fd.take())
            listener = SignalListener(bluez.address, by_signal)
            pushes = Pushes(bluez, arguments.block, {
                'bridge': (auth, bridge.pushes, bridge.usage),
                'direct': (by_socket, socket_reader.values, socket_reader.usage),
                'signal': (by_signal, listener.values, None)})
            in_turns(1, pushes.block, ('direct', 'bridge', 'signal'))  # warm-up
            by_socket_turns = in_turns(arguments.pairs, pushes.block)
            by_signal_turns = in_turns(arguments.pairs, pushes.block, ('signal', 'bridge'))
        finally:
            if socket_reader is not None:
                socket_reader.close()
            bridge.close()

    over_window = [(s - SCAN_WINDOW_S) * 1e3 for s in scans]
    listing_ms = statistics.median(listing) * 1e3
    worst = max(over_window)
    print(f'scan, answer time minus the {SCAN_WINDOW_S} s window ({arguments.scans} scans, 10 devices known):')
    print(f'  median {statistics.median(over_window):.1f} ms, worst {worst:.1f} ms '
          f'(target <= {SCAN_TARGET_MS:.0f} ms: {"PASS" if worst <= SCAN_TARGET_MS else "ABOVE"}); '
          f'one direct GetManagedObjects: {listing_ms:.2f} ms')
    print(f'{arguments.pairs} pairs of blocks taken in turns, {arguments.block} items a block, one in flight')
    print_measure('read round trip (direct: ReadValue)', reads, 'read', unit='us')
    print_measure('push latency (direct: an AcquireNotify socket)', summary(by_socket_turns, arguments.block),
                  'push', unit='us')
    by_signal_medians = {side: [statistics.median(b['latencies']) for b in blocks]
                         for side, blocks in by_signal_turns.items()}
    print('push latency against a direct Value signal (target: at or below it): median of paired ratios '
          + ratio_text(paired_ratios(by_signal_medians['bridge'], by_signal_medians['signal'])))


if __name__ == '__main__':
    main()
