#!/usr/bin/python3
"""What a push and a read cost the bridge in mock mode, where no Bluetooth stack takes any share:
CPU time and wake-ups per item, in the terms bluez_bench.py and realstack_bench.py use for the
simulated and the real BlueZ, so that the three read side by side.

In mock mode a push comes from a write: a write to the characteristic ending in c1 pushes the
value of the one ending in c2 when it is subscribed. Two bridges serve the same writes, one
subscribed and one not, in blocks taken in turns (turns.py); what a push costs is the difference
between them. Reads go to a third block kind on the bridge that is not subscribed. Requests go
out one at a time, a few milliseconds apart, as a browser's do: every thread of the bridge has
gone to sleep before the next one comes.

Usage: bench/mock_push_bench.py [--bridge build-bench/quorvin-ble-bridge] [--pairs N] [--block N]
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from process_cost import per_item, spread  # noqa: E402
from turns import Bridge, in_turns  # noqa: E402

DEVICE = 'mock-phone-0001'
WRITTEN = 'ae55be01-c0de-e5c1-b1e1-0000000000c1'
PUSHED = 'ae55be01-c0de-e5c1-b1e1-0000000000c2'
GAP_S = 0.003


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--bridge', default=os.path.join(HERE, '..', 'build-bench', 'quorvin-ble-bridge'))
    parser.add_argument('--pairs', type=int, default=8, help='pairs of blocks taken in turns')
    parser.add_argument('--block', type=int, default=300, help='requests in one block')
    arguments = parser.parse_args()

    command = [os.path.abspath(arguments.bridge), '--mock']
    bridges = {'pushing': Bridge(command), 'quiet': Bridge(command)}
    try:
        for name, bridge in bridges.items():
            bridge.request('connect', deviceId=DEVICE)
            if name == 'pushing':
                bridge.request('subscribe', deviceId=DEVICE, uuid=PUSHED)

        def block(side):
            bridge = bridges['quiet' if side == 'read' else side]
            if side == 'read':
                ask = lambda: bridge.request('read', deviceId=DEVICE, uuid=PUSHED)  # noqa: E731
            else:
                ask = lambda: bridge.request('write', deviceId=DEVICE, uuid=WRITTEN, valueB64='aGVsbG8=')  # noqa: E731
            before = bridge.usage()
            for _ in range(arguments.block):
                ask()
                time.sleep(GAP_S)
            used = bridge.usage() - before
            if side == 'pushing':
                bridge.pushes(arguments.block)
            return used

        sides = ('quiet', 'pushing', 'read')
        in_turns(1, block, sides)  # warm-up
        blocks = in_turns(arguments.pairs, block, sides)
    finally:
        for bridge in bridges.values():
            bridge.close()

    count = arguments.block
    print(f'mock mode, {arguments.pairs} pairs of blocks taken in turns, {count} requests a block, '
          f'{GAP_S * 1e3:.0f} ms apart:')
    rows = (('a read', 'read'), ('a write that pushes nothing', 'quiet'), ('a write and its push', 'pushing'))
    for label, side in rows:
        used = sum(blocks[side][1:], blocks[side][0])
        per = per_item(used, len(blocks[side]) * count)
        print(f'  {label:28} CPU {per["cpu_us"]:6.1f} us (ticks {per["stat_cpu_us"]:6.1f} us), '
              f'wake-ups {per["switches"]:.2f} ({per["voluntary"]:.2f} + {per["involuntary"]:.2f})')
    cpu = spread([(p.cpu_ns - q.cpu_ns) / count / 1e3 for p, q in zip(blocks['pushing'], blocks['quiet'])])
    switches = spread([(p.switches - q.switches) / count for p, q in zip(blocks['pushing'], blocks['quiet'])])
    print(f'  a push (paired differences)  CPU {cpu["median"]:6.1f} us (middle half {cpu["quartiles"][0]:.1f} to '
          f'{cpu["quartiles"][1]:.1f}), wake-ups {switches["median"]:.2f}')
    read_cpu = [u.cpu_ns / count / 1e3 for u in blocks['read']]
    print(f'  (read CPU per block: median {statistics.median(read_cpu):.1f} us, '
          f'standard deviation {statistics.pstdev(read_cpu):.1f} us)')


if __name__ == '__main__':
    main()
