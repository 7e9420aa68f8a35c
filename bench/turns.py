"""What the benchmarks of notifications share: the bridge and a direct socket reader, each with a
thread that stamps what arrives, and blocks of measurements taken in turns with their figures.

On a shared or emulated machine whatever else runs moves every time by tens of percent within
seconds, so a benchmark never measures one side and then the other: it alternates blocks of the
two, the side that goes first changing every pair, and compares each block with its neighbour
of the other kind. Beside the times it counts what the machine's timing hardly moves: the CPU
time and the wake-ups of each side per item (process_cost.py).
"""

import base64
import json
import socket
import statistics
import struct
import subprocess
import threading
import time

from process_cost import paired_ratios, per_item, process_usage, thread_usage

SO_TIMESTAMPNS = 35  # from <asm-generic/socket.h>; Python's socket module does not name it


def counter(value):
    """The number a notification carries: its bytes, big-endian."""
    return int.from_bytes(bytes(value), 'big')


class Bridge:
    """The bridge over pipes, with each frame stamped when it arrives."""

    def __init__(self, command, env=None, preexec_fn=None):
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=env, preexec_fn=preexec_fn)
        self.frames = []
        self.arrived = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.next_id = 0

    def _read(self):
        out = self.process.stdout
        while True:
            header = out.read(4)
            if len(header) < 4:
                return
            body = out.read(struct.unpack('=I', header)[0])
            arrived = time.monotonic()
            with self.arrived:
                self.frames.append((arrived, json.loads(body)))
                self.arrived.notify_all()

    def usage(self):
        return process_usage(self.process.pid)

    def request(self, request_type, **members):
        """Sends one request and waits for its answer, which must be a success."""
        self.next_id += 1
        request_id = str(self.next_id)
        body = json.dumps(dict(id=request_id, type=request_type, **members)).encode()
        self.process.stdin.write(struct.pack('=I', len(body)) + body)
        self.process.stdin.flush()
        with self.arrived:
            while True:
                for index, (_, frame) in enumerate(self.frames):
                    if frame.get('id') == request_id:
                        del self.frames[index]
                        if not frame.get('ok'):
                            raise RuntimeError(f'{request_type} failed: {frame}')
                        return frame
                if not self.arrived.wait(timeout=30):
                    raise RuntimeError(f'no answer to {request_type}')

    def pushes(self, count, timeout=30):
        """The next `count` pushes as (arrival, counter), in the order they arrived."""
        deadline = time.monotonic() + timeout
        with self.arrived:
            while sum(1 for _, f in self.frames if f.get('id') == '') < count:
                if time.monotonic() > deadline:
                    raise RuntimeError('pushes missing')
                self.arrived.wait(timeout=0.5)
            pushes = [(t, counter(base64.b64decode(f['valueB64']))) for t, f in self.frames if f.get('id') == '']
            self.frames = [(t, f) for t, f in self.frames if f.get('id') != '']
            return pushes

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class SocketReader:
    """An AcquireNotify socket read by a thread of its own, as a program without the bridge would:
    a blocking read, the arrival time, and back. With `stamped`, it also asks the kernel when
    the socket's other end wrote each value (for the hop table; it costs a little more per value)."""

    def __init__(self, fd, stamped=False):
        self.sock = socket.socket(fileno=fd)
        self.sock.setblocking(True)  # bluetoothd hands it over non-blocking
        self.arrivals = []  # (arrival, counter, written into the socket or None)
        self.lock = threading.Condition()
        self.tid = None
        started = threading.Event()

        def receive():
            self.tid = threading.get_native_id()
            started.set()
            while True:
                data = self.sock.recv(512)
                arrived = time.monotonic()
                if not data:
                    return
                with self.lock:
                    self.arrivals.append((arrived, counter(data), None))
                    self.lock.notify_all()

        def receive_stamped():
            self.tid = threading.get_native_id()
            self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
            offset = time.time() - time.monotonic()
            started.set()
            while True:
                data, ancillary, _, _ = self.sock.recvmsg(512, 64)
                arrived = time.monotonic()
                if not data:
                    return
                written = None
                for level, kind, stamp in ancillary:
                    if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                        seconds, nanoseconds = struct.unpack('qq', stamp[:16])
                        written = seconds + nanoseconds / 1e9 - offset
                with self.lock:
                    self.arrivals.append((arrived, counter(data), written))
                    self.lock.notify_all()

        self.thread = threading.Thread(target=receive_stamped if stamped else receive, daemon=True)
        self.thread.start()
        started.wait()

    def usage(self):
        return thread_usage(self.tid)

    def values(self, count, timeout=30):
        """The next `count` values as (arrival, counter, written)."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while len(self.arrivals) < count:
                if time.monotonic() > deadline:
                    raise RuntimeError('direct values missing')
                self.lock.wait(timeout=0.5)
            taken, self.arrivals = self.arrivals[:count], self.arrivals[count:]
            return taken

    def close(self):
        # Wakes the reading thread, which a close alone would leave blocked on the socket.
        self.sock.shutdown(socket.SHUT_RDWR)
        self.thread.join(timeout=10)
        self.sock.close()


def latencies(sent, arrivals):
    """Seconds from each value's sending to its arrival: `sent` holds (counter, time), `arrivals`
    start with (arrival, counter)."""
    sent_at = dict(sent)
    return [arrival[0] - sent_at[arrival[1]] for arrival in arrivals]


def this_thread_usage():
    return thread_usage(threading.get_native_id())


def in_turns(pairs, block, sides=('direct', 'bridge')):
    """`pairs` pairs of blocks, `block(side)` each, the side that goes first changing every pair."""
    blocks = {side: [] for side in sides}
    for pair in range(pairs):
        for side in (sides if pair % 2 == 0 else tuple(reversed(sides))):
            blocks[side].append(block(side))
    return blocks


def microseconds(seconds):
    return round(seconds * 1e6)


def summary(blocks, per_block):
    """The figures of one measure from blocks {'latencies': seconds, 'usage': Usage} taken in
    turns: the paired ratios of block medians and of block CPU, and per side the pooled median
    and 90th percentile and the usage per item."""
    result = {}
    medians = {side: [statistics.median(b['latencies']) for b in blocks[side]] for side in blocks}
    result['ratio bridge/direct'] = paired_ratios(medians['bridge'], medians['direct'])
    cpu = {side: [b['usage'].cpu_ns for b in blocks[side]] for side in blocks}
    result['cpu ratio bridge/direct'] = paired_ratios(cpu['bridge'], cpu['direct'])
    for side in ('direct', 'bridge'):
        pooled = sorted(x for b in blocks[side] for x in b['latencies'])
        used = sum((b['usage'] for b in blocks[side][1:]), blocks[side][0]['usage'])
        result[side] = {'median_us': microseconds(statistics.median(pooled)),
                        'p90_us': microseconds(pooled[int(len(pooled) * 0.9)]), 'count': len(pooled),
                        'per item': per_item(used, len(blocks[side]) * per_block)}
    return result


def ratio_text(figures):
    return (f'{figures["median"]:.2f}x (middle half {figures["quartiles"][0]:.2f}-{figures["quartiles"][1]:.2f}, '
            f'range {figures["range"][0]:.2f}-{figures["range"][1]:.2f}, {figures["pairs"]} pairs)')


def print_measure(name, figures, item, unit='ms'):
    """One measure of summary() as a few lines: the paired ratios, then a row per side."""
    scale = 1e3 if unit == 'ms' else 1
    print(f'{name}:')
    print(f'  time, median of paired ratios bridge/direct: {ratio_text(figures["ratio bridge/direct"])}')
    print(f'  CPU, median of paired ratios bridge/direct:  {ratio_text(figures["cpu ratio bridge/direct"])}')
    print(f'  {"":8} {"median":>9} {"p90":>9} {"CPU/" + item:>12} {"(ticks)":>9} {"wake-ups/" + item:>17}')
    for side in ('direct', 'bridge'):
        side_figures = figures[side]
        per = side_figures['per item']
        print(f'  {side:8} {side_figures["median_us"] / scale:7.2f}{unit} {side_figures["p90_us"] / scale:7.2f}{unit} '
              f'{per["cpu_us"]:10.1f}us {per["stat_cpu_us"]:7.0f}us '
              f'{per["switches"]:8.2f} ({per["voluntary"]:.2f} + {per["involuntary"]:.2f})')
