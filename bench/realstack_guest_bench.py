"""Runs inside the real-stack guest (tests/realstack, part "bench"): the bridge against direct
D-Bus use of the same bluetoothd, on the same phone and link, in blocks taken in turns (turns.py).

- notification to push: the phone hands a value to bluetoothd and the bridge pushes it, against
  a value of another characteristic of the same kind read from an AcquireNotify socket that
  this process holds directly (a blocking read in a thread of its own);
- read round trip: a `read` request through the bridge, against ReadValue called directly.

Beside the times: the CPU time and the wake-ups (context switches) of the bridge process per
push and per read, against those of the direct reader's thread.

With a second bridge built with -DQUORVIN_HOP_TRACE=ON (job key `traced_bridge`), a last round
follows each traced notification through the bridge, hop by hop (bench/README.md).
"""

import os
import statistics
import sys
import time

import dbus

from guest_stack import ADAPTER, BLUEZ, DEVICE, OBJECT_MANAGER, PROPERTIES

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from process_cost import per_item  # noqa: E402
from turns import Bridge, SocketReader, in_turns, latencies, summary, this_thread_usage  # noqa: E402

CHARACTERISTIC = 'org.bluez.GattCharacteristic1'
SERVICE = 'ae55be01-c0de-e5c1-b1e1-000000000001'
AUTH = 'ae55be01-c0de-e5c1-b1e1-000000000002'
# Two characteristics of the same kind (notify, 4-byte values), one for each side, so that both
# listen at once and neither has to let go of its subscription between blocks.
BRIDGE_NOTIFIES = 'ae55be01-c0de-e5c1-b1e1-000000000011'
DIRECT_NOTIFIES = 'ae55be01-c0de-e5c1-b1e1-000000000010'
MANIFEST = '/usr/lib/mozilla/native-messaging-hosts/app.quorvin.ble_bridge.json'
TRACE_FILE = '/tmp/hop-trace.txt'

PAIRS = 16
NOTIFICATIONS_PER_BLOCK = 12
# Well above a notification's way through the guest (25 ms typical), so that each one travels
# alone and none waits behind the one before.
NOTIFICATION_INTERVAL_S = 0.05
READS_PER_BLOCK = 12
TRACED_PAIRS = 8
IDLE_S = 1.0
HOPS = ['sent', 'woken', 'read', 'forwarded', 'queued', 'taken', 'written']


def start_bridge(path, extension_id, env=None):
    return Bridge([path, MANIFEST, extension_id], env=env)


def direct_reader(characteristic, stamped=False):
    fd, _mtu = characteristic.AcquireNotify(dbus.Dictionary({}, signature='sv'), dbus_interface=CHARACTERISTIC)
    return SocketReader(fd.take(), stamped)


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


def wait_resolved(device_object):
    # As the bridge does: nothing of the GATT client is ready before ServicesResolved.
    deadline = time.monotonic() + 20
    while not device_object.Get(DEVICE, 'ServicesResolved', dbus_interface=PROPERTIES):
        if time.monotonic() > deadline:
            raise RuntimeError('services never resolved')
        time.sleep(0.05)


def characteristic_path(bus, device, uuid):
    objects = bus.get_object(BLUEZ, '/').GetManagedObjects(dbus_interface=OBJECT_MANAGER)
    return next(str(p) for p, i in objects.items()
                if CHARACTERISTIC in i and str(p).startswith(device + '/') and str(i[CHARACTERISTIC]['UUID']) == uuid)


class Round:
    """One bridge and one direct reader on the same link, and their blocks."""

    def __init__(self, stack, bridge, direct, reads=None):
        self.stack = stack
        self.bridge = bridge
        self.direct = direct
        self.reads = reads  # {'direct': ReadValue, 'bridge': a read request}, each a callable

    def notification_block(self, side):
        uuid, reader, take = ((BRIDGE_NOTIFIES, self.bridge, self.bridge.pushes) if side == 'bridge'
                              else (DIRECT_NOTIFIES, self.direct, self.direct.values))
        before = reader.usage()
        sent = self.stack.phone('timed_stream', uuid=uuid, count=NOTIFICATIONS_PER_BLOCK,
                                interval_s=NOTIFICATION_INTERVAL_S)
        arrivals = take(NOTIFICATIONS_PER_BLOCK)
        used = reader.usage() - before
        return {'latencies': latencies(sent, arrivals), 'usage': used, 'sent': sent, 'arrivals': arrivals}

    def read_block(self, side):
        usage = self.bridge.usage if side == 'bridge' else this_thread_usage
        call = self.reads[side]
        samples = []
        before = usage()
        for _ in range(READS_PER_BLOCK):
            started = time.monotonic()
            call()
            samples.append(time.monotonic() - started)
        return {'latencies': samples, 'usage': usage() - before}


def hop_table(traced_blocks, trace_lines):
    """Each hop's median and mean in microseconds and its share of the mean total, for the bridge
    (from its trace) and for the direct reader (from the kernel's stamps)."""
    bridge_rows = {'phone to socket': []}
    bridge_rows.update({f'{a} to {b}': [] for a, b in zip(HOPS[:-1], HOPS[1:])})
    bridge_rows['written to client'] = []
    # The bridge writes its trace lines in the order of its frames, which is their order of arrival.
    pushes = [(arrived, dict(block['sent'])[value]) for block in traced_blocks['bridge']
              for arrived, value in block['arrivals']]
    if len(trace_lines) != len(pushes):
        raise RuntimeError(f'{len(trace_lines)} trace lines for {len(pushes)} pushes')
    for (arrived, sent), stamps in zip(pushes, trace_lines):
        at = [ns / 1e9 for ns in stamps]
        bridge_rows['phone to socket'].append(at[0] - sent)
        for index in range(len(HOPS) - 1):
            bridge_rows[f'{HOPS[index]} to {HOPS[index + 1]}'].append(at[index + 1] - at[index])
        bridge_rows['written to client'].append(arrived - at[-1])
    direct_rows = {'phone to socket': [], 'socket to reader': []}
    for block in traced_blocks['direct']:
        sent_at = dict(block['sent'])
        for arrived, value, written in block['arrivals']:
            direct_rows['phone to socket'].append(written - sent_at[value])
            direct_rows['socket to reader'].append(arrived - written)

    def table(rows):
        """Rows in the order of the way, as a list: the results are written with sorted keys."""
        total = sum(statistics.fmean(values) for values in rows.values())
        return [{'hop': name, 'median_us': round(statistics.median(values) * 1e6, 1),
                 'mean_us': round(statistics.fmean(values) * 1e6, 1),
                 'share': round(statistics.fmean(values) / total, 4)} for name, values in rows.items()]
    return {'bridge': table(bridge_rows), 'direct': table(direct_rows),
            'raw': {'bridge': [[sent] + stamps + [arrived] for (arrived, sent), stamps in zip(pushes, trace_lines)],
                    'direct': [[dict(b['sent'])[value], written, arrived] for b in traced_blocks['direct']
                               for arrived, value, written in b['arrivals']]}}


def run(stack, job):
    phone_id = stack.adapter_address('hci1')
    device = f'/org/bluez/hci0/dev_{phone_id.replace(":", "_")}'
    bus = stack.bus
    discover(bus, device)
    device_object = bus.get_object(BLUEZ, device)
    device_object.Connect(dbus_interface=DEVICE, timeout=30)
    wait_resolved(device_object)
    auth = bus.get_object(BLUEZ, characteristic_path(bus, device, AUTH))
    direct_notifies = bus.get_object(BLUEZ, characteristic_path(bus, device, DIRECT_NOTIFIES))
    results = {'blocks': {'pairs': PAIRS, 'notifications per block': NOTIFICATIONS_PER_BLOCK,
                          'interval_ms': NOTIFICATION_INTERVAL_S * 1e3, 'reads per block': READS_PER_BLOCK}}

    # The bridge finds the link this process brought up, as it finds a phone another application
    # holds.
    bridge = start_bridge(job['bridge'], job['extension_id'])
    direct = direct_reader(direct_notifies)
    try:
        bridge.request('scan')
        bridge.request('connect', deviceId=phone_id)
        bridge.request('subscribe', deviceId=phone_id, uuid=BRIDGE_NOTIFIES)
        reads = {'direct': lambda: auth.ReadValue(dbus.Dictionary({}, signature='sv'), dbus_interface=CHARACTERISTIC),
                 'bridge': lambda: bridge.request('read', deviceId=phone_id, uuid=AUTH)}
        measured = Round(stack, bridge, direct, reads)
        in_turns(1, measured.notification_block)  # warm-up: first values, first pages
        in_turns(1, measured.read_block)
        results['notification to push'] = summary(in_turns(PAIRS, measured.notification_block),
                                                  NOTIFICATIONS_PER_BLOCK)
        results['read round trip'] = summary(in_turns(PAIRS, measured.read_block), READS_PER_BLOCK)
        idle_from = bridge.usage()
        time.sleep(IDLE_S)
        results['bridge idle for 1 s'] = per_item(bridge.usage() - idle_from, 1)
    finally:
        direct.close()
        bridge.close()  # its disconnect takes the link down for both

    if job.get('traced_bridge'):
        results['hops'] = traced_round(stack, job, device_object, direct_notifies, phone_id)
    return results


def traced_round(stack, job, device_object, direct_notifies, phone_id):
    """The bridge built to trace its hops, in turns with a direct reader that asks the kernel
    when each value was written into its socket."""
    if os.path.exists(TRACE_FILE):
        os.remove(TRACE_FILE)
    env = dict(os.environ, QUORVIN_HOP_TRACE_FILE=TRACE_FILE)
    bridge = start_bridge(job['traced_bridge'], job['extension_id'], env)
    direct = None
    try:
        bridge.request('scan')
        bridge.request('connect', deviceId=phone_id)
        wait_resolved(device_object)
        bridge.request('subscribe', deviceId=phone_id, uuid=BRIDGE_NOTIFIES)
        direct = direct_reader(direct_notifies, stamped=True)
        traced = Round(stack, bridge, direct)
        in_turns(1, traced.notification_block)  # warm-up, whose trace lines are skipped
        blocks = in_turns(TRACED_PAIRS, traced.notification_block)
    finally:
        if direct is not None:
            direct.close()
        bridge.close()
    with open(TRACE_FILE, encoding='ascii') as f:
        lines = [[int(word) for word in line.split()] for line in f][NOTIFICATIONS_PER_BLOCK:]
    table = hop_table(blocks, lines)
    table['notification to push'] = summary(blocks, NOTIFICATIONS_PER_BLOCK)['ratio bridge/direct']
    table['traced pushes'] = len(lines)
    return table
