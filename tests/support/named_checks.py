"""What the drivers of the bridge and the real stack's checks share: a failed expectation, a
bounded wait, and running checks one after the other so that one failure does not hide the next."""

import time
import traceback


class CheckFailed(AssertionError):
    pass


def expect(condition, what):
    if not condition:
        raise CheckFailed(what)


def expect_equal(actual, expected, what):
    if actual != expected:
        raise CheckFailed(f'{what}: expected {expected!r}, got {actual!r}')


def wait_until(condition, what, timeout, interval=0.05):
    """The condition's first true value; CheckFailed when none comes within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise CheckFailed(f'gave up waiting ({timeout} s): {what}')
        time.sleep(interval)


def ordered_steps():
    """A list of (name, function) and a decorator that adds a function to it under its own name,
    so that a scenario's checks run, and are listed, in the order they are written."""
    steps = []

    def step(function):
        steps.append((function.__name__, function))
        return function
    return steps, step


def run_checks(checks):
    """Runs each (name, function) in order; returns {name: {"ok", "detail", "seconds"}}. A check
    that fails by CheckFailed reports its text, one that fails otherwise its traceback; one that
    passes may return what it could not show, which becomes its detail."""
    results = {}
    for name, function in checks:
        started = time.monotonic()
        try:
            results[name] = {'ok': True, 'detail': function() or ''}
        except Exception as e:  # each check reports; the next goes on
            detail = str(e) if isinstance(e, CheckFailed) else traceback.format_exc()
            results[name] = {'ok': False, 'detail': detail}
        results[name]['seconds'] = round(time.monotonic() - started, 2)
    return results
