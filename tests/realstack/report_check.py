#!/usr/bin/python3
"""Reports one named check of a scenario run: exit 0 when it passed, 1 when it failed or never
ran, 77 when the run was skipped on this machine.

Usage: report_check.py --work DIR NAME
"""

import argparse
import json
import os
import sys

SKIP = 77


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--work', required=True, help='the folder the run wrote into')
    parser.add_argument('name')
    arguments = parser.parse_args()

    skipped = os.path.join(arguments.work, 'skipped')
    if os.path.exists(skipped):
        with open(skipped, encoding='utf-8') as f:
            print(f'skipped: {f.read().strip()}')
        return SKIP
    try:
        with open(os.path.join(arguments.work, 'results', 'results.json'), encoding='utf-8') as f:
            results = json.load(f)
    except OSError as e:
        print(f'the run wrote no results: {e}')
        return 1
    for error in results.get('errors', []):
        print(f'the run failed: {error}')
    check = results['checks'].get(arguments.name)
    if check is None:
        print(f'{arguments.name} never ran')
        return 1
    print(f'{arguments.name}: {"passed" if check["ok"] else "FAILED"} in {check["seconds"]} s')
    if check['detail']:
        print(check['detail'])
    return 0 if check['ok'] else 1


if __name__ == '__main__':
    sys.exit(main())
