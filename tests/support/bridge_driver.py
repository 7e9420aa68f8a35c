"""The built bridge as a browser runs it, driven frame by frame from a test.

It starts with the manifest path and the extension id as arguments and DBUS_SYSTEM_BUS_ADDRESS
naming the bus to use; each frame it writes is held to the protocol's schema. The bridge dies
with the test that started it.
"""

import base64
import json
import os
import queue
import struct
import subprocess
import threading

import frame_schema
from child_lifetime import die_with_parent
from named_checks import expect_equal

DEFAULT_MANIFEST = '/usr/lib/mozilla/native-messaging-hosts/quorvin.json'
# A scan listens for 2.5 s; every other answer comes in milliseconds, but where a test waits for
# one of the system's own limits (a pairing nobody accepts), which it names.
ANSWER_TIMEOUT_S = 20.0


def by_characteristic(pushes):
    """(uuid, value) pushes grouped by characteristic, each group in the order it came."""
    return sorted(pushes, key=lambda push: push[0])


class Bridge:
    """The bridge serving on `bus_address` (the system bus itself when it is None); `environment`
    adds to or replaces variables of the test's own environment."""

    def __init__(self, path, extension_id, bus_address, manifest=DEFAULT_MANIFEST, environment=None):
        env = {k: v for k, v in os.environ.items() if k != 'QUORVIN_BLE_MOCK'}
        if bus_address is not None:
            env['DBUS_SYSTEM_BUS_ADDRESS'] = bus_address
        env.update(environment or {})
        self._process = subprocess.Popen(
            [path, manifest, extension_id],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=die_with_parent)
        self._frames = queue.Queue()
        self._pushes = []
        self.stderr = b''
        self._next_id = 0
        self._reader = threading.Thread(target=self._read_frames, daemon=True)
        self._reader.start()
        self._error_reader = threading.Thread(target=self._read_errors, daemon=True)
        self._error_reader.start()

    def _read_frames(self):
        out = self._process.stdout
        while True:
            header = out.read(4)
            if len(header) < 4:
                self._frames.put(None)
                return
            (length,) = struct.unpack('=I', header)
            # Every frame is held to the protocol's schema; one that breaks it fails the test.
            try:
                self._frames.put(frame_schema.check(out.read(length)))
            except AssertionError as broken:
                self._frames.put(broken)

    def _read_errors(self):
        self.stderr = self._process.stderr.read()

    def _next_frame(self, timeout=ANSWER_TIMEOUT_S):
        try:
            frame = self._frames.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f'the bridge did not answer within {timeout} s') from None
        if frame is None:
            raise AssertionError('the bridge closed its output')
        if isinstance(frame, AssertionError):
            raise frame
        return frame

    def send(self, request_type, **members):
        """Sends one request; returns its id."""
        self._next_id += 1
        request = dict(id=str(self._next_id), type=request_type, **members)
        body = json.dumps(request).encode()
        self._process.stdin.write(struct.pack('=I', len(body)) + body)
        self._process.stdin.flush()
        return request['id']

    def answer(self, request_id, timeout=ANSWER_TIMEOUT_S):
        """The answer to the request, within `timeout` seconds of each frame; pushes that come
        first are kept."""
        while True:
            frame = self._next_frame(timeout)
            if frame.get('id') == request_id:
                return frame
            if frame.get('id') != '':
                raise AssertionError(f'answer to another request: {frame}')
            self._pushes.append(frame)

    def request(self, request_type, timeout=ANSWER_TIMEOUT_S, **members):
        return self.answer(self.send(request_type, **members), timeout)

    def push(self):
        """The next notification push."""
        if self._pushes:
            return self._pushes.pop(0)
        frame = self._next_frame()
        if frame.get('id') != '':
            raise AssertionError(f'expected a push, got {frame}')
        return frame

    def push_within(self, timeout):
        """The next notification push, or None when none comes within `timeout` seconds."""
        if self._pushes:
            return self._pushes.pop(0)
        try:
            frame = self._frames.get(timeout=timeout)
        except queue.Empty:
            return None
        if frame is None:
            raise AssertionError('the bridge closed its output')
        if isinstance(frame, AssertionError):
            raise frame
        if frame.get('id') != '':
            raise AssertionError(f'expected a push, got {frame}')
        return frame

    def pushes(self, count, device_id):
        """The next `count` pushes of `device_id` as (uuid, hex value), sorted: pushes of
        different characteristics travel separate ways and may come in either order, while
        those of one characteristic keep theirs."""
        got = []
        for _ in range(count):
            push = self.push()
            expect_equal((push.get('type'), push.get('deviceId')), ('notify', device_id), f'push {push}')
            got.append((push['uuid'], base64.b64decode(push['valueB64']).hex()))
        return by_characteristic(got)

    def kill(self):
        """Kills the bridge as a crashing browser takes its host with it: no end of serving."""
        if self._process.poll() is None:
            self._process.kill()
        self._process.wait()
        self._reader.join(timeout=5)
        self._error_reader.join(timeout=5)

    def close(self):
        """Ends serving the way a browser does (end of input); the exit status is returned."""
        if self._process.poll() is None:
            try:
                self._process.stdin.close()
            except OSError:
                pass
            try:
                self._process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        self._reader.join(timeout=5)
        self._error_reader.join(timeout=5)
        return self._process.returncode
