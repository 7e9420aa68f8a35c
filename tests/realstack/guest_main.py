#!/usr/bin/python3
"""The guest's job: bring the real stack up, run what the job asks for, write results.json.

The job (JSON, written by rig.py into the results share) names the bridge, the doctor and what
to run; results.json holds the timings, each named check's verdict and any benchmark figures.
Everything started here is stopped before the guest powers off.
"""

import json
import os
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from guest_stack import Stack, uptime  # noqa: E402

RESULTS_DIR = '/run/results'


def main():
    with open(sys.argv[1], encoding='utf-8') as f:
        job = json.load(f)
    results = {'timings': {'guest_main started': uptime()}, 'checks': {}, 'errors': []}
    stack = Stack(RESULTS_DIR)
    try:
        stack.start_bus()
        stack.start_controllers()
        # A benchmark wants the stack quiet: btmon and bluetoothd's debug log write every packet
        # out through the results share, which the guest's one processor pays for.
        quiet = job.get('quiet', False)
        if not quiet:
            stack.start_monitor()
        stack.start_bluetoothd(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'main.conf'), debug=not quiet)
        stack.start_phone()
        results['timings'].update(stack.timings)
        for part in job.get('parts', []):
            started = time.monotonic()
            if part == 'script':
                with open(job['script'], encoding='utf-8') as f:
                    code = compile(f.read(), job['script'], 'exec')
                exec(code, {'stack': stack, 'job': job, 'results': results})  # noqa: S102 - the rig's own probes
            elif part == 'scenario':
                import scenario
                import guest_world
                world = guest_world.GuestWorld(stack)
                results['checks'].update(scenario.run(world, job['bridge'], job['extension_id']))
            elif part == 'pairing':
                import pairing
                results['checks'].update(pairing.run(stack, job['bridge'], job['extension_id']))
            elif part == 'doctor':
                import doctor_checks
                results['checks'].update(doctor_checks.DoctorChecks(stack, job).run())
            elif part == 'bench':
                sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'bench'))
                import realstack_guest_bench
                results['bench'] = realstack_guest_bench.run(stack, job)
            elif part == 'calibration':
                import calibration
                results['checks'].update(calibration.Calibration(stack).run())
            results['timings'][f'{part} seconds'] = round(time.monotonic() - started, 1)
    except Exception:  # every failure ends up in the results, which the host reports
        results['errors'].append(traceback.format_exc())
    finally:
        stack.close()
        results['timings']['guest_main ended'] = uptime()
        with open(os.path.join(RESULTS_DIR, 'results.json.partial'), 'w', encoding='utf-8') as f:
            json.dump(results, f, indent=1, sort_keys=True)
        os.replace(os.path.join(RESULTS_DIR, 'results.json.partial'), os.path.join(RESULTS_DIR, 'results.json'))


if __name__ == '__main__':
    main()
