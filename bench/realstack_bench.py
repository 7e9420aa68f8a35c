#!/usr/bin/python3
"""The bridge on the real Linux Bluetooth stack against direct D-Bus use of the same bluetoothd,
in one QEMU guest run (tests/realstack/rig.py): notification to push and read round trip in
blocks taken in turns, their paired ratios, and the CPU time and wake-ups of each side per item.
With --trace-build, also the way of one notification through the bridge, hop by hop. See
bench/README.md.

Usage: bench/realstack_bench.py [--build DIR] [--trace-build DIR] [--json FILE]
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from turns import print_measure, ratio_text  # noqa: E402

RIG = os.path.join(HERE, '..', 'tests', 'realstack', 'rig.py')
COMPANION = 'quorvin-ble-bridge-bluez'
# One instruction a nanosecond: a guest as fast as a plain processor of today, whatever speed the
# emulator manages on a busy host.
ICOUNT_SHIFT = 0


def built_bridge(build):
    path = os.path.join(os.path.abspath(build), 'quorvin-ble-bridge')
    for program in (path, os.path.join(os.path.dirname(path), COMPANION)):
        if not os.access(program, os.X_OK):
            raise SystemExit(f'realstack_bench: {program} is not built')
    return path


def print_hops(hops):
    print("where a notification's time goes (traced build; median and mean in microseconds, share of the mean total):")
    for side in ('direct', 'bridge'):
        print(f'  {side}:')
        for row in hops[side]:
            print(f'    {row["hop"]:22} {row["median_us"]:10.1f} {row["mean_us"]:10.1f} {row["share"] * 100:7.2f} %')
    print(f'  traced bridge against its direct neighbours: {ratio_text(hops["notification to push"])}')


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--build', default=os.path.join(HERE, '..', 'build'))
    parser.add_argument('--trace-build', help='a build tree configured with -DQUORVIN_HOP_TRACE=ON')
    parser.add_argument('--extension-id', default='quorvin-extension@quorvin.app')
    parser.add_argument('--json', help='also write the figures to this file')
    parser.add_argument('--icount', type=int, default=ICOUNT_SHIFT,
                        help="the guest's clock counts instructions, 2**N ns each (default %(default)s); "
                             "-1: the guest's clock is the host's")
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)
    job = {'bridge': built_bridge(build), 'extension_id': arguments.extension_id, 'parts': ['bench'], 'quiet': True}
    if arguments.trace_build:
        job['traced_bridge'] = built_bridge(arguments.trace_build)
    work = os.path.join(build, 'bench-realstack')
    command = ['/usr/bin/python3', RIG, '--work', work, '--time-limit', '600', '--job', json.dumps(job)]
    if arguments.icount >= 0:
        command += ['--icount', str(arguments.icount)]
    status = subprocess.run(command).returncode
    if status != 0:
        return status
    with open(os.path.join(work, 'results', 'results.json'), encoding='utf-8') as f:
        results = json.load(f)
    for error in results['errors']:
        print(error, file=sys.stderr)
    bench = results.get('bench')
    if bench:
        if arguments.json:
            with open(arguments.json, 'w', encoding='utf-8') as f:
                json.dump(bench, f, indent=1)
        blocks = bench['blocks']
        print(f'{blocks["pairs"]} pairs of blocks taken in turns: {blocks["notifications per block"]} notifications '
              f'{blocks["interval_ms"]:.0f} ms apart, {blocks["reads per block"]} reads')
        print_measure('notification to push', bench['notification to push'], 'push', unit='ms')
        print_measure('read round trip', bench['read round trip'], 'read', unit='ms')
        idle = bench['bridge idle for 1 s']
        print(f'bridge idle for 1 s: {idle["cpu_us"]:.0f} us CPU, {idle["switches"]:.0f} wake-ups')
        if 'hops' in bench:
            print_hops(bench['hops'])
    return 1 if results['errors'] else 0


if __name__ == '__main__':
    sys.exit(main())
