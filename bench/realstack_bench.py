#!/usr/bin/python3
"""The bridge on the real Linux Bluetooth stack against direct D-Bus use of the same bluetoothd,
in one QEMU guest run (tests/realstack/rig.py): read round trip and notification-to-push latency,
and their ratios. See bench/README.md.

Usage: bench/realstack_bench.py [--build DIR]
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
RIG = os.path.join(HERE, '..', 'tests', 'realstack', 'rig.py')


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--build', default=os.path.join(HERE, '..', 'build'))
    parser.add_argument('--extension-id', default='quorvin-extension@quorvin.app')
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)
    work = os.path.join(build, 'bench-realstack')
    status = subprocess.run(['/usr/bin/python3', RIG, '--work', work, '--parts', 'bench', '--time-limit', '300',
                             '--bridge', os.path.join(build, 'quorvin-ble-bridge'),
                             '--extension-id', arguments.extension_id]).returncode
    if status != 0:
        return status
    with open(os.path.join(work, 'results', 'results.json'), encoding='utf-8') as f:
        results = json.load(f)
    for error in results['errors']:
        print(error, file=sys.stderr)
    for name, figure in results.get('bench', {}).items():
        print(f'{name:55} {figure}')
    return 1 if results['errors'] else 0


if __name__ == '__main__':
    sys.exit(main())
