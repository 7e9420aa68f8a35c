"""Pairing on the real stack: the release bridge against the guest's phone, whose characteristic
a1 needs an encrypted link and a2 one encrypted with an authenticated key.

One bluetoothd serves both sides here, and bluetoothd asks the head of its list of default
agents about any pairing no Device1.Pair started (agent_get in src/agent.c), whichever adapter
it is on. So the cases arrange who is asked:
- the bridge's agent alone, when the bridge pairs by reading (bluetoothd raises the link's
  security itself): it is asked about the phone's own side (hci1's device object for the
  computer) first, and must refuse, so this pairing fails, plainly answered;
- the phone's app asking to pair as the link comes up (Device1.Pair on hci1, as apps that bond
  on connection do): bluetoothd confirms the phone's side itself (a bonding is under way there,
  device_confirm_passkey) and asks only the head agent about the computer's side: the bridge's,
  the one agent on the computer's side. That is the desktop without an agent of its own;
- the phone's user as the default agent refusing: the phone refuses.

Each case is a named check ("pairing_..."); `run` returns them in order, as scenario.py does.
"""

import base64
import os
import re
import subprocess
import sys
import time

import dbus

import scenario
import two_bridges
from guest_world import GuestWorld

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from named_checks import expect, expect_equal, ordered_steps, run_checks, wait_until  # noqa: E402
from pairing_texts import FORGOTTEN, NEEDS_CODE, REFUSED  # noqa: E402

ENCRYPTED = 'ae55be01-c0de-e5c1-b1e1-0000000000a1'
AUTHENTICATED = 'ae55be01-c0de-e5c1-b1e1-0000000000a2'
AGENT_PATH = '/app/quorvin/ble_bridge/agent'
AGENT = 'org.bluez.Agent1'
PAIRED_WAIT_S = 10.0
# A connect waits up to 30 s for the phone's services: its answer is awaited past that.
CONNECT_ANSWER_S = 45.0


def b64(hex_text):
    return base64.b64encode(bytes.fromhex(hex_text)).decode()


class Pairing:
    def __init__(self, stack, bridge_path, extension_id):
        self.stack = stack
        self.world = GuestWorld(stack)
        self.calls_path = os.path.join(stack.log_dir, 'agent-manager-calls.txt')
        # What the bridge asks of bluetoothd's agent manager, as the bus carries it.
        self.monitor = subprocess.Popen(
            ['stdbuf', '-o0', 'dbus-monitor', '--system', "type='method_call',interface='org.bluez.AgentManager1'"],
            stdout=open(self.calls_path, 'wb'), stderr=subprocess.DEVNULL)
        try:
            stack.phone('encrypted', on=True)
            # A runtime folder as a desktop session gives, where the bridge records its links.
            self.session = scenario.Session(self.world, bridge_path, extension_id, two_bridges.make_runtime_dir())
        except BaseException:
            self.monitor.terminate()
            self.monitor.wait()
            raise
        self.bridge_name = None
        self.log_mark = 0

    def close(self):
        status = self.session.bridge.close()
        try:
            # The bridge gives its registration back as it ends (the phone's own agent comes and
            # goes on the same interface, under its own name).
            wait_until(lambda: self.bridge_name is not None and f'sender={self.bridge_name} -> destination=org.bluez'
                       in self._unregistrations(), 'UnregisterAgent', 10)
            unregistered = True
        except AssertionError:
            unregistered = False
        self.monitor.terminate()
        self.monitor.wait()
        self.stack.phone('encrypted', on=False)
        self.stack.phone('user', answer=None)
        return status, unregistered

    # What the guest shows

    def _calls(self):
        with open(self.calls_path, encoding='utf-8', errors='replace') as f:
            return f.read()

    def _unregistrations(self):
        return '\n'.join(line for line in self._calls().splitlines() if 'member=UnregisterAgent' in line)

    def mark(self):
        """From here, bluetoothd's log is read afresh."""
        self.log_mark = os.path.getsize(os.path.join(self.stack.log_dir, 'bluetoothd.log'))

    def log(self):
        with open(os.path.join(self.stack.log_dir, 'bluetoothd.log'), 'rb') as f:
            f.seek(self.log_mark)
            return f.read().decode('utf-8', errors='replace')

    def registrations(self):
        """How often the bridge has called RegisterAgent, as the bus carried it."""
        return sum(1 for line in self._calls().splitlines()
                   if f'sender={self.bridge_name} -> destination=org.bluez' in line and 'member=RegisterAgent' in line)

    def ask_the_bridges_agent(self, method, signature, args):
        """Asks the bridge's agent as bluetoothd would (root may call any agent on the system
        bus); 'accepted' or the error's name."""
        try:
            self.stack.bus.call_blocking(self.bridge_name, AGENT_PATH, AGENT, method, signature, args, timeout=10)
            return 'accepted'
        except dbus.DBusException as e:
            return e.get_dbus_name()

    def phone_dropped_its_att_channel(self):
        """Whether the rig's phone, bluetoothd itself as a peripheral, gave up the link's ATT
        channel: the computer had encrypted the link with the bond's key before the phone's side
        asked for that security on the channel it accepted, the kernel refuses a level the link
        has already (EINVAL), and device_attach_att (src/device.c) drops the channel. The phone
        then never answers the computer's MTU exchange, and the services resolve only after
        bluetoothd's 30 s ATT time-out: a connect answers timed-out. A phone's own stack keeps
        its channel."""
        return 'device_attach_att() bt_io_set: setsockopt(BT_SECURITY): Invalid argument' in self.log()

    def asked_the_bridge(self):
        return f'Calling Agent.RequestAuthorization: name={self.bridge_name}, path={AGENT_PATH}' in self.log()

    def paired_here(self):
        try:
            device = self.stack.bus.get_object('org.bluez', self.world.device)
            return bool(device.Get('org.bluez.Device1', 'Paired', dbus_interface='org.freedesktop.DBus.Properties'))
        except dbus.DBusException:
            return False

    def forget_here(self):
        """The test (never the bridge) removes the computer's side of the bond."""
        adapter = dbus.Interface(self.stack.bus.get_object('org.bluez', '/org/bluez/hci0'), 'org.bluez.Adapter1')
        try:
            adapter.RemoveDevice(dbus.ObjectPath(self.world.device))
        except dbus.DBusException:
            pass
        self.stack.phone('forget', address=self.world.central_id)
        self.session.connected = False

    def expect_failure(self, answer, text, what):
        expect_equal((answer.get('ok'), answer.get('code'), answer.get('error')), (False, 'internal', text), what)

    def expect_link_gone(self, what):
        answer = self.session.request('read', deviceId=self.world.phone_id, uuid=ENCRYPTED)
        expect_equal((answer.get('ok'), answer.get('code')), (False, 'not-connected'), f'{what}: the next request')
        self.session.connected = False

    def read(self, uuid):
        return self.session.request('read', deviceId=self.world.phone_id, uuid=uuid)


def _steps():
    steps, step = ordered_steps()

    @step
    def pairing_agent_registered_no_input_no_output_never_the_default(p):
        pattern = re.compile(r'sender=(:[0-9.]+) -> destination=org\.bluez serial=\d+ path=/org/bluez; '
                             r'interface=org\.bluez\.AgentManager1; member=RegisterAgent\n'
                             r'\s+object path "([^"]+)"\n\s+string "([^"]+)"')
        # dbus-monitor writes a call's arguments after its header line: the whole call is awaited.
        found = wait_until(lambda: pattern.search(p._calls()), 'RegisterAgent with its arguments', 10)
        calls = p._calls()
        p.bridge_name = found.group(1)
        expect_equal((found.group(2), found.group(3)), (AGENT_PATH, 'NoInputNoOutput'), 'the agent registered')
        expect('member=RequestDefaultAgent' not in calls, f'no RequestDefaultAgent: {calls!r}')

    @step
    def pairing_the_bridges_agent_alone_refuses_the_phones_own_side_and_the_read_says_so(p):
        p.mark()
        p.session.connect()
        answer = p.read(ENCRYPTED)
        p.expect_failure(answer, REFUSED, 'the read')
        expect(p.asked_the_bridge(), 'bluetoothd asked the bridge\'s agent')
        log = p.log()
        expect('agent error reply: org.bluez.Error.Rejected, the Quorvin bridge pairs only with the phone' in log,
               'the bridge refused')
        expect(re.search(r'btd_adapter_confirm_reply\(\) hci1 addr \S+ success 0', log),
               'bluetoothd refused the phone\'s side')
        p.expect_link_gone('after the refusal')
        expect(not p.paired_here(), 'no bond')

    @step
    def pairing_accepted_by_the_bridges_agent_read_write_and_subscribe_each_in_one_request(p):
        p.stack.phone('user', answer='accept', pair_on_connect=True, capability='NoInputNoOutput')
        p.stack.phone('pairings')
        p.mark()
        p.session.connect()
        wait_until(lambda: any(x['result'] for x in p.stack.phone('pairings', keep=True)), 'the phone\'s pairing',
                   PAIRED_WAIT_S)
        answer = p.read(ENCRYPTED)
        expect_equal((answer.get('ok'), answer.get('valueB64')), (True, b64('c0ffee')), f'the read: {answer}')
        p.session.ok('write', 'the write', deviceId=p.world.phone_id, uuid=ENCRYPTED, valueB64=b64('5a'))
        wait_until(lambda: '5a' in p.stack.phone('writes', uuid=ENCRYPTED), 'the write on the phone', 10)
        p.session.subscribe(ENCRYPTED)
        p.session.expect_stream([ENCRYPTED], 3, 'the encrypted characteristic', unsubscribed=[])
        log = p.log()
        expect(p.asked_the_bridge(), 'bluetoothd asked the bridge\'s agent about the computer\'s side')
        expect(re.search(r'btd_adapter_confirm_reply\(\) hci0 addr ' + re.escape(p.world.phone_id) + ' success 1',
                         log), 'the bridge\'s answer confirmed the computer\'s side')
        expect_equal(p.stack.phone('user_requests'), [], 'the phone\'s agent was asked nothing')
        expect(p.paired_here(), 'bonded')

    @step
    def pairing_while_linked_the_bridges_agent_allows_only_its_phone(p):
        p.session.ensure_connected()
        # The phone's own adapter holds a device object for this computer: another adapter's
        # device, which the bridge's agent must refuse as any other.
        computer_on_the_phones_side = f'/org/bluez/hci1/dev_{p.world.central_id.replace(":", "_")}'
        cases = [('RequestAuthorization', 'o', [p.world.device], 'accepted'),
                 ('RequestAuthorization', 'o', [computer_on_the_phones_side], 'org.bluez.Error.Rejected'),
                 ('RequestAuthorization', 'o', ['/org/bluez/hci0/dev_11_22_33_44_55_66'], 'org.bluez.Error.Rejected'),
                 ('RequestConfirmation', 'ou', [p.world.device, 123456], 'org.bluez.Error.Rejected')]
        for method, signature, args, expected in cases:
            expect_equal(p.ask_the_bridges_agent(method, signature, args), expected, f'{method} {args}')

    @step
    def pairing_an_authenticated_key_wanted_is_said_plainly(p):
        # On the link the pairing above encrypted: asking for more than its key gives.
        p.session.ensure_connected()
        p.expect_failure(p.read(AUTHENTICATED), NEEDS_CODE, 'the read of the authenticated characteristic')
        p.expect_link_gone('after it')
        expect(p.paired_here(), 'the bond stays')

    @step
    def pairing_reconnects_with_the_bond_kept(p):
        p.stack.phone('user', answer='accept', pair_on_connect=False, capability='NoInputNoOutput')
        if p.session.connected:
            p.session.disconnect()
        p.mark()
        ids = [device['deviceId'] for device in p.session.scan()]
        expect(p.world.phone_id in ids, f'the bonded phone is listed as before: {ids}')
        answer = p.session.request('connect', timeout=CONNECT_ANSWER_S, deviceId=p.world.phone_id)
        if answer.get('ok') is not True and p.phone_dropped_its_att_channel():
            # The rig's phone tripped over the link the computer had already encrypted with the
            # bond's key (see phone_dropped_its_att_channel): on a guest short of processor it
            # does so nearly every time. What the guest can show of the reconnect is then that
            # the bond's key was used at once, no pairing was asked for, and the bond stays.
            expect(not p.asked_the_bridge(), 'no second pairing')
            expect(p.paired_here(), 'the bond stays')
            p.world.other_disconnect()
            wait_until(lambda: not p.world.linked(), 'the link the rig\'s phone left without a channel to go', 10)
            return ('the rig\'s phone dropped its ATT channel on the encrypted link, so the read after the '
                    f'reconnect was not shown here; the connect answered {answer}')
        expect_equal(answer.get('ok'), True, f'the connect: {answer}')
        p.session.connected = True
        answer = p.read(ENCRYPTED)
        expect_equal((answer.get('ok'), answer.get('valueB64')), (True, b64('5a')), f'the read: {answer}')
        expect(not p.asked_the_bridge(), 'no second pairing')
        return None

    @step
    def pairing_a_bond_the_phone_forgot_is_said_plainly(p):
        # The phone's user removes the computer (a link up would go with the bond; the case
        # before left none).
        p.stack.phone('forget', address=p.world.central_id)
        wait_until(lambda: not p.world.linked(), 'no link', 10)
        p.session.connected = False
        answer = p.session.request('connect', deviceId=p.world.phone_id)
        p.expect_failure(answer, FORGOTTEN, 'the connect')
        expect(p.paired_here(), 'the bridge removed no bond')

    @step
    def pairing_refused_by_the_phones_user_is_said_plainly(p):
        p.forget_here()
        p.stack.phone('user', answer='refuse', default=True, capability='NoInputNoOutput')
        p.mark()
        p.session.connect()
        p.expect_failure(p.read(ENCRYPTED), REFUSED, 'the read')
        p.expect_link_gone('after the refusal')
        requests = p.stack.phone('user_requests')
        expect([r for r in requests if r['answer'] == 'refuse'], f'the phone\'s user refused: {requests}')
        p.stack.phone('user', answer=None)

    @step
    def pairing_the_bridges_agent_refuses_another_device_and_any_code(p):
        # As bluetoothd would ask it: root may call any agent on the system bus.
        cases = [('RequestAuthorization', 'o', ['/org/bluez/hci0/dev_11_22_33_44_55_66']),
                 ('RequestAuthorization', 'o', [p.world.device]),  # the phone, while not linked
                 ('RequestConfirmation', 'ou', [p.world.device, 123456]),
                 ('AuthorizeService', 'os', [p.world.device, '0000110b-0000-1000-8000-00805f9b34fb'])]
        for method, signature, args in cases:
            try:
                p.stack.bus.call_blocking(p.bridge_name, AGENT_PATH, AGENT, method, signature, args, timeout=10)
                raise AssertionError(f'{method} {args} accepted')
            except dbus.DBusException as e:
                expect_equal(e.get_dbus_name(), 'org.bluez.Error.Rejected', f'{method} {args}')

    @step
    def pairing_the_agent_is_registered_again_when_bluetoothd_restarts(p):
        before = p.registrations()
        p.mark()
        p.world.restart_bluetoothd()
        wait_until(lambda: p.registrations() > before, 'RegisterAgent again', 10)
        wait_until(lambda: f'register_agent() agent {p.bridge_name}' in p.log(), 'the new bluetoothd to take it', 10)
        expect_equal(p.ask_the_bridges_agent('RequestAuthorization', 'o', [p.world.device]), 'org.bluez.Error.Rejected',
                     'its phone while idle, after the restart')

    return steps


def check_names():
    return [name for name, _ in _steps()] + ['pairing_registration_given_back_at_the_end']


def run(stack, bridge_path, extension_id):
    results = {}
    pairing = Pairing(stack, bridge_path, extension_id)
    try:
        results.update(run_checks([(name, lambda function=function: function(pairing)) for name, function in _steps()]))
    finally:
        started = time.monotonic()
        status, unregistered = pairing.close()
        results['pairing_registration_given_back_at_the_end'] = {
            'ok': status == 0 and unregistered, 'detail': f'exit status {status}, UnregisterAgent sent: {unregistered}',
            'seconds': round(time.monotonic() - started, 2)}
    return results


if __name__ == '__main__':
    if sys.argv[1:] == ['--list']:
        print(';'.join(check_names()))
