#!/usr/bin/python3
"""Runs the real stack's scenario against the simulated bluetoothd on a private bus, and writes
its verdicts where report_check.py reads them (DIR/results/results.json).

Usage: simulated_scenario.py --work DIR --bridge PATH --extension-id ID
"""

import argparse
import json
import os
import signal
import sys
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, '..', 'support')]
import scenario  # noqa: E402
from simulated_bluez import SimulatedBluez  # noqa: E402
from simulated_world import SimulatedWorld  # noqa: E402

TIME_LIMIT_S = 200


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--work', required=True)
    parser.add_argument('--bridge', required=True)
    parser.add_argument('--extension-id', required=True)
    arguments = parser.parse_args()

    def stop(signum, _frame):
        raise SystemExit(f'stopped by signal {signum}')
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGALRM, stop)
    signal.alarm(TIME_LIMIT_S)

    results = {'checks': {}, 'errors': []}
    try:
        # bluetoothd's TemporaryTimeout in the guest's main.conf.
        with SimulatedBluez(temporary_timeout=10) as bluez:
            results['checks'] = scenario.run(SimulatedWorld(bluez), arguments.bridge, arguments.extension_id)
    except Exception:  # reported with the checks
        results['errors'].append(traceback.format_exc())
    folder = os.path.join(arguments.work, 'results')
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, 'results.json'), 'w', encoding='utf-8') as f:
        json.dump(results, f, indent=1)
    failed = [name for name, check in results['checks'].items() if not check['ok']]
    for name in failed:
        print(f'{name}: {results["checks"][name]["detail"]}')
    for error in results['errors']:
        print(error)
    # The verdicts are the checks' own tests; this run fails only when it could not run them.
    return 1 if results['errors'] else 0


if __name__ == '__main__':
    sys.exit(main())
