"""Two bridges of one user on one phone (two browser profiles, or Firefox and Chrome), run from
scenario.py after its own steps, against the same world (see scenario.py), which also offers:
  hold_connections(): the phone cannot be reached: a connection attempt stays under way;
  release_connections(): it can again, and the attempt under way brings the link up;
  connection_attempts(): how many connection attempts bluetoothd has begun so far.

Both bridges run as Firefox starts them, in real mode, with XDG_RUNTIME_DIR naming one folder
of the user's (0700) where they share their links. Each step starts from the link down and no
bridge using it, and ends, whatever happened, with the same; every bridge it kills or closes is
gone before the next step.
"""

import contextlib
import os
import shutil
import stat
import tempfile

from bridge_driver import Bridge
from named_checks import expect, expect_equal, ordered_steps, run_checks, wait_until

AUTH = 'ae55be01-c0de-e5c1-b1e1-000000000002'  # read, notify
MANIFEST = '/usr/lib/mozilla/native-messaging-hosts/app.quorvin.ble_bridge.json'
SHARES = 'quorvin-ble-bridge'
# The controller gives up an LE connection attempt after 20 s; everything here is quicker.
LINK_CHANGE_S = 15.0


def make_runtime_dir():
    """A folder of the user's as XDG_RUNTIME_DIR is: 0700, for this run alone."""
    return tempfile.mkdtemp(prefix='quorvin-runtime-')


class Peer:
    """One bridge and what the steps know of it."""

    def __init__(self, world, bridge_path, extension_id, runtime_dir, name):
        self.world = world
        self.name = name
        self.bridge = Bridge(bridge_path, extension_id, world.bus_address, manifest=MANIFEST,
                             environment={'XDG_RUNTIME_DIR': runtime_dir})
        self.scanned = False

    def ok(self, request_type, what, **members):
        answer = self.bridge.request(request_type, **members)
        expect_equal(answer.get('ok'), True, f'{self.name}: {what}: {answer}')
        return answer

    def scan(self):
        ids = [device['deviceId'] for device in self.ok('scan', 'scan')['devices']]
        expect(self.world.phone_id in ids, f'{self.name}: the scan lists the phone: {ids}')
        self.scanned = True

    def connect(self):
        if not self.scanned:
            self.scan()
        self.ok('connect', 'connect', deviceId=self.world.phone_id)

    def reads(self, what):
        self.world.set_phone_value(AUTH, 'c0ffee')
        answer = self.ok('read', what, deviceId=self.world.phone_id, uuid=AUTH)
        expect_equal(answer.get('valueB64'), 'wP/u', f'{self.name}: {what}')

    def disconnect(self):
        self.ok('disconnect', 'disconnect', deviceId=self.world.phone_id)


class Pair:
    """The two bridges the steps share, started again when a step killed one."""

    def __init__(self, world, bridge_path, extension_id, runtime_dir):
        self.world = world
        self.start = lambda name: Peer(world, bridge_path, extension_id, runtime_dir, name)
        self.shares = os.path.join(runtime_dir, SHARES)
        self.a = self.start('A')
        self.b = self.start('B')

    def replace(self, peer):
        """`peer` was killed: a new bridge takes its place."""
        fresh = self.start(peer.name)
        if peer is self.a:
            self.a = fresh
        else:
            self.b = fresh
        return fresh

    def link_goes_down(self, what):
        wait_until(lambda: not self.world.linked(), what, LINK_CHANGE_S)

    def nothing_left_behind(self):
        left = sorted(os.listdir(self.shares)) if os.path.isdir(self.shares) else []
        expect_equal(left, [], 'the shares once every bridge let go')

    def settle(self):
        """No bridge uses the link, and it is down: what every step starts from."""
        for peer in (self.a, self.b):
            try:
                peer.bridge.request('disconnect', deviceId=self.world.phone_id)
            except AssertionError:  # it died, or stopped answering
                peer.bridge.kill()
                self.replace(peer)
        if self.world.linked():
            self.world.other_disconnect()
            self.link_goes_down('the link down before the next step')

    def close(self):
        for peer in (self.a, self.b):
            peer.bridge.close()


def _steps():
    steps, step = ordered_steps()

    @step
    def a_second_bridge_shares_the_link_and_keeps_it_when_the_first_lets_go(pair):
        a, b = pair.a, pair.b
        a.connect()
        b.connect()
        b.reads('read on the shared link')
        # bluetoothd hands a characteristic's notifications to one socket: A's, acquired first.
        a.ok('subscribe', 'subscribe', deviceId=pair.world.phone_id, uuid=AUTH)
        refused = b.bridge.request('subscribe', deviceId=pair.world.phone_id, uuid=AUTH)
        expect_equal((refused.get('ok'), refused.get('code'), refused.get('error')),
                     (False, 'internal', 'Runtime Error: Notify acquired'),
                     f'B subscribes to what A receives: {refused}')
        folder = os.stat(pair.shares)
        files = [os.stat(os.path.join(pair.shares, name)) for name in os.listdir(pair.shares)]
        expect_equal((stat.S_IMODE(folder.st_mode), [stat.S_IMODE(f.st_mode) for f in files]), (0o700, [0o600]),
                     'the modes of the shares folder and of its one file')
        a.disconnect()
        expect(pair.world.linked(), "the link is still up after A's disconnect")
        b.reads("read after A's disconnect")
        b.disconnect()
        pair.link_goes_down("the link to go down with B's disconnect")
        pair.nothing_left_behind()

    @step
    def the_bridge_that_brought_the_link_up_ends_it_when_it_lets_go_last(pair):
        a, b = pair.a, pair.b
        a.connect()
        b.connect()
        b.disconnect()
        expect(pair.world.linked(), "the link is still up after B's disconnect")
        a.reads("read after B's disconnect")
        a.disconnect()
        pair.link_goes_down("the link to go down with A's disconnect")
        pair.nothing_left_behind()

    @step
    def a_link_whose_bridge_was_killed_ends_with_the_last_bridge_that_used_it(pair):
        a, b = pair.a, pair.b
        a.connect()
        b.connect()
        a.bridge.kill()
        pair.replace(a)
        b.reads('read after A was killed')
        expect(pair.world.linked(), 'the link is still up after A was killed')
        b.disconnect()
        pair.link_goes_down("the link to go down with B's disconnect")
        pair.nothing_left_behind()

    @step
    def a_bridge_killed_while_it_connects_has_brought_the_link_up(pair):
        a, b = pair.a, pair.b
        a.scan()  # while the phone is heard
        b.connect()
        # The phone walks away and comes back; B, which used the link, holds on to its share.
        pair.world.drop_link()
        pair.link_goes_down('the link to drop')
        pair.world.hold_connections()
        try:
            attempts = pair.world.connection_attempts()
            a.bridge.send('connect', deviceId=pair.world.phone_id)
            wait_until(lambda: pair.world.connection_attempts() > attempts, "A's connection attempt", LINK_CHANGE_S)
            # bluetoothd makes one attempt at a time, whoever asked.
            refused = b.bridge.request('connect', deviceId=pair.world.phone_id)
            expect_equal((refused.get('ok'), refused.get('code'), refused.get('error')),
                         (False, 'internal', 'Runtime Error: Operation already in progress'),
                         f"B's connect while A's is under way: {refused}")
            a.bridge.kill()
            pair.replace(a)
        finally:
            pair.world.release_connections()
        wait_until(pair.world.linked, "the link A asked for to come up after A's death", LINK_CHANGE_S)
        b.connect()
        b.reads('read on the link the killed bridge brought up')
        b.disconnect()
        pair.link_goes_down("the link to go down with B's disconnect")
        pair.nothing_left_behind()

    @step
    def two_bridges_never_end_a_link_another_application_brought_up(pair):
        a, b = pair.a, pair.b
        pair.world.other_connect()
        try:
            a.connect()
            b.connect()
            a.disconnect()
            b.reads("read after A's disconnect")
            b.disconnect()
            # A Disconnect would have been answered once the link was down.
            expect(pair.world.linked(), "the other application's link is still up after both let go")
            pair.nothing_left_behind()
        finally:
            pair.world.other_disconnect()

    return steps


def check_names():
    return [name for name, _ in _steps()]


def run(world, bridge_path, extension_id, runtime_dir):
    """Runs the steps; removes `runtime_dir` at the end."""
    try:
        pair = Pair(world, bridge_path, extension_id, runtime_dir)
        try:
            def checked(function):
                try:
                    function(pair)
                finally:
                    # What a step leaves is the next one's start, whatever it came to.
                    with contextlib.suppress(Exception):
                        pair.settle()
            return run_checks([(name, lambda function=function: checked(function)) for name, function in _steps()])
        finally:
            pair.close()
    finally:
        shutil.rmtree(runtime_dir, ignore_errors=True)
