#!/usr/bin/python3
"""Process-level benchmark: quorvin-ble-bridge --mock against floor_host in the same run.

floor_host answers every frame with a fixed status answer and does nothing else, so each
bridge figure is printed as a ratio against it. Standard library only.
"""

import argparse
import os
import resource
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

MAX_FRAME_LEN = 1024 * 1024
MIB = 1024 * 1024
STATUS_BODY = b'{"id":"t1","type":"status"}'


def frame(body):
    # The browser writes the length in its own (native) byte order.
    return struct.pack("=I", len(body)) + body


def status_answer(version, request_id=b"t1"):
    return (b'{"id":"' + request_id + b'","ok":true,"bridgeVersion":"' + version +
            b'","os":"macos","powered":true}')


class BenchError(Exception):
    pass


class Host:
    """One host process on a pair of pipes; killed on the way out whatever happened."""

    # A host that stops answering is killed, which ends its output, so the benchmark fails
    # instead of waiting forever.
    DEADLINE_SECONDS = 120

    def __init__(self, name, argv):
        self.name = name
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr, bufsize=0)
        self.buf = bytearray()
        self.pos = 0
        self.writer = None
        self.writer_error = None
        self.reaped = False
        self.watchdog = threading.Timer(self.DEADLINE_SECONDS, self._expire)
        self.watchdog.daemon = True
        self.watchdog.start()

    def _expire(self):
        if self.proc.returncode is None and not self.reaped:
            try:
                self.proc.kill()  # not reaped yet, so the pid still names this host
            except ProcessLookupError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        return False

    def kill(self):
        self.watchdog.cancel()
        if not self.reaped and self.proc.returncode is None:
            try:
                self.proc.kill()
            except ProcessLookupError:
                pass
            self.proc.wait()
            self.reaped = True
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass
        if self.writer is not None:
            self.writer.join(timeout=5)
        self.stderr.close()

    def stderr_text(self):
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace").strip()

    def fail(self, what):
        raise BenchError(f"{self.name}: {what}; stderr: {self.stderr_text()!r}")

    # --- writing ---------------------------------------------------------------------

    def send(self, data):
        view = memoryview(data)
        fd = self.proc.stdin.fileno()
        while view:
            try:
                view = view[os.write(fd, view):]
            except OSError as e:
                self.fail(f"writing requests failed: {e}")

    def send_in_background(self, data):
        def run():
            try:
                self.send(data)
            except BenchError as e:  # the host went away; the reader reports it
                self.writer_error = e
        self.writer = threading.Thread(target=run, daemon=True)
        self.writer.start()

    def close_input(self):
        if self.writer is not None:
            self.writer.join()
            self.writer = None
        if self.writer_error is not None:
            raise self.writer_error
        self.proc.stdin.close()

    # --- reading ---------------------------------------------------------------------

    def _fill(self):
        if self.pos:
            del self.buf[:self.pos]
            self.pos = 0
        chunk = os.read(self.proc.stdout.fileno(), 1 << 20)
        if not chunk:
            return False
        self.buf += chunk
        return True

    def read_frame(self):
        while True:
            available = len(self.buf) - self.pos
            if available >= 4:
                (length,) = struct.unpack_from("=I", self.buf, self.pos)
                if available >= 4 + length:
                    start = self.pos + 4
                    self.pos = start + length
                    return bytes(self.buf[start:self.pos])
            if not self._fill():
                self.fail("output ended before an expected answer")

    def count_frames(self, count, expected):
        """Reads `count` frames, each of which must equal `expected`, with little work per frame."""
        seen = 0
        want = len(expected)
        while True:
            view = memoryview(self.buf)
            pos, end = self.pos, len(self.buf)
            while seen < count and end - pos >= 4:
                (length,) = struct.unpack_from("=I", view, pos)
                if end - pos < 4 + length:
                    break
                if length != want or view[pos + 4:pos + 4 + length] != expected:
                    self.fail(f"answer {seen} is {bytes(view[pos + 4:pos + 4 + min(length, 200)])!r}")
                pos += 4 + length
                seen += 1
            view.release()
            self.pos = pos
            if seen == count:
                return
            if not self._fill():
                self.fail(f"output ended after {seen} of {count} answers")

    def finish(self):
        """Ends input, expects a clean end of output and exit 0; returns wait4's rusage."""
        self.close_input()
        while self._fill():
            pass
        if len(self.buf) != self.pos:
            self.fail(f"{len(self.buf) - self.pos} unexpected bytes after the last answer")
        # Reaped here rather than by the watchdog's deadline, so that it never kills a pid
        # that has been reused; a host that hangs on the way out is killed all the same.
        self.watchdog.cancel()
        deadline = time.monotonic() + 30
        while True:
            pid, status, usage = os.wait4(self.proc.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                self.proc.kill()
                deadline = float("inf")
            time.sleep(0.001)
        self.reaped = True
        self.proc.returncode = os.waitstatus_to_exitcode(status)
        if self.proc.returncode != 0:
            self.fail(f"exit status {self.proc.returncode}")
        return usage

    def high_water_kib(self):
        # The peak of the process image the host exec'd, unlike wait4's ru_maxrss (see below).
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        self.fail("no VmHWM in /proc status")


# --- measurements --------------------------------------------------------------------

def pipelined(name, argv, count, answer):
    """Requests per second with all requests written at once while answers are read."""
    with Host(name, argv) as host:
        host.send(frame(STATUS_BODY))  # the first round trip proves the host is serving
        if host.read_frame() != answer:
            host.fail("unexpected first answer")
        requests = frame(STATUS_BODY) * count
        start = time.perf_counter()
        host.send_in_background(requests)
        host.count_frames(count, answer)
        elapsed = time.perf_counter() - start
        host.finish()
    return count / elapsed


def ping_pong(name, argv, warmup, count, answer):
    """Round-trip times in microseconds, one request in flight at a time."""
    request = frame(STATUS_BODY)
    samples = []
    with Host(name, argv) as host:
        for _ in range(warmup):
            host.send(request)
            if host.read_frame() != answer:
                host.fail("unexpected answer during warm-up")
        clock = time.perf_counter_ns
        for _ in range(count):
            start = clock()
            host.send(request)
            body = host.read_frame()
            samples.append((clock() - start) / 1000.0)
            if body != answer:
                host.fail(f"unexpected answer {body[:200]!r}")
        host.finish()
    return samples


def run_version(argv):
    # subprocess.run kills the child itself when the timeout passes or anything is raised.
    try:
        return subprocess.run(argv + ["--version"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    except subprocess.TimeoutExpired:
        raise BenchError(f"{argv[0]} --version did not finish in 30 s") from None


def start_up_seconds(argv):
    start = time.perf_counter()
    done = run_version(argv)
    elapsed = time.perf_counter() - start
    if done.returncode != 0 or not done.stdout.strip():
        raise BenchError(f"{argv[0]} --version: exit {done.returncode}, output {done.stdout!r} {done.stderr!r}")
    return elapsed


def peak_rss(name, argv, requests, answers, late_reader=False):
    """Peak RSS in KiB of a host fed `requests` (one buffer of frames) and answering `answers`.

    A late reader reads no answer until the requests are all written (or writing has been
    stuck for 2 s, as it is with a host that stops reading while its output is full).
    """
    with Host(name, argv) as host:
        host.send_in_background(requests)
        if late_reader:
            host.writer.join(timeout=2.0)
        for index, expected in enumerate(answers):
            body = host.read_frame()
            if body != expected:
                host.fail(f"answer {index} is {len(body)} bytes starting {body[:80]!r}")
        # Every answer is out and the host waits for more input: its peak is behind it.
        high_water = host.high_water_kib()
        usage = host.finish()
    return high_water, usage.ru_maxrss


# --- report --------------------------------------------------------------------------

def percentile(sorted_values, fraction):
    index = min(len(sorted_values) - 1, max(0, round(fraction * (len(sorted_values) - 1))))
    return sorted_values[index]


class Table:
    def __init__(self):
        self.rows = []
        self.verdicts = []

    def row(self, measure, bridge, floor, unit, ratio, target="", verdict=""):
        self.rows.append((measure, bridge, floor, unit, ratio, target, verdict))
        if verdict:
            self.verdicts.append(verdict)

    def print(self):
        header = ("measure", "bridge", "floor", "unit", "bridge/floor", "target", "verdict")
        widths = [max(len(str(r[i])) for r in self.rows + [header]) for i in range(len(header))]
        aligns = ["<", ">", ">", "<", ">", "<", "<"]
        for r in [header] + self.rows:
            print("  ".join(f"{str(v):{a}{w}}" for v, a, w in zip(r, aligns, widths)).rstrip())


def verdict(ok):
    return "PASS" if ok else "BELOW"


def main():
    here = Path(__file__).resolve().parent
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", type=Path, default=here.parent / "build-bench",
                        help="build tree holding both programs (default: build-bench)")
    parser.add_argument("--bridge", type=Path, help="bridge executable (default: BUILD_DIR/quorvin-ble-bridge)")
    parser.add_argument("--floor", type=Path, help="floor program (default: BUILD_DIR/bench/floor_host)")
    parser.add_argument("--requests", type=int, default=50_000, help="pipelined requests per run")
    parser.add_argument("--round-trips", type=int, default=5_000, help="ping-pong round trips per run")
    parser.add_argument("--start-ups", type=int, default=50, help="--version runs per program")
    parser.add_argument("--large-frames", type=int, default=20, help="1 MiB frames per peak-RSS run")
    parser.add_argument("--runs", type=int, default=3,
                        help="alternating runs per program for throughput and round trips")
    args = parser.parse_args()

    bridge = args.bridge or args.build_dir / "quorvin-ble-bridge"
    floor = args.floor or args.build_dir / "bench" / "floor_host"
    for path in (bridge, floor):
        if not os.access(path, os.X_OK):
            sys.exit(f"host_bench: {path} is not an executable; build it first (see bench/README.md)")
    hosts = {"bridge": [str(bridge), "--mock"], "floor": [str(floor)]}

    version_run = run_version([str(bridge)])
    version_line = version_run.stdout
    if version_run.returncode != 0 or not version_line.startswith(b"quorvin-ble-bridge "):
        raise BenchError(f"{bridge} --version printed {version_line[:200]!r} (exit {version_run.returncode})")
    version = version_line.split()[1]
    answer = status_answer(version)
    print(f"bridge: {bridge} ({version_line.decode().strip()})")
    print(f"floor:  {floor}")
    print(f"runs alternate between the two programs; {args.runs} runs each for throughput and round trips")
    print()

    table = Table()

    # Pipelined throughput: best run of each, runs alternating so load elsewhere hits both.
    throughput = {"bridge": 0.0, "floor": 0.0}
    for _ in range(args.runs):
        for name, argv in hosts.items():
            throughput[name] = max(throughput[name], pipelined(name, argv, args.requests, answer))
    ratio = throughput["bridge"] / throughput["floor"]
    table.row(f"pipelined status, {args.requests} requests (best run)", f"{throughput['bridge']:,.0f}",
              f"{throughput['floor']:,.0f}", "req/s", f"{ratio:.2f}", ">= 0.80x floor", verdict(ratio >= 0.8))

    samples = {"bridge": [], "floor": []}
    for _ in range(args.runs):
        for name, argv in hosts.items():
            samples[name] += ping_pong(name, argv, 500, args.round_trips, answer)
    for name in samples:
        samples[name].sort()
    p50 = {name: statistics.median(s) for name, s in samples.items()}
    p99 = {name: percentile(s, 0.99) for name, s in samples.items()}
    total = args.runs * args.round_trips
    table.row(f"ping-pong round trip p50 ({total} trips)", f"{p50['bridge']:.1f}", f"{p50['floor']:.1f}", "us",
              f"{p50['bridge'] / p50['floor']:.2f}", "<= 1.50x floor",
              verdict(p50["bridge"] <= 1.5 * p50["floor"]))
    table.row(f"ping-pong round trip p99 ({total} trips)", f"{p99['bridge']:.1f}", f"{p99['floor']:.1f}", "us",
              f"{p99['bridge'] / p99['floor']:.2f}")

    start_ups = {"bridge": [], "floor": []}
    for name in hosts:  # page cache and loader warm for both before timing
        for _ in range(5):
            start_up_seconds([hosts[name][0]])
    for _ in range(args.start_ups):
        for name in hosts:
            start_ups[name].append(start_up_seconds([hosts[name][0]]))
    median = {name: statistics.median(t) * 1000 for name, t in start_ups.items()}
    table.row(f"--version start-up, median of {args.start_ups}", f"{median['bridge']:.2f}", f"{median['floor']:.2f}",
              "ms", f"{median['bridge'] / median['floor']:.2f}", "<= 1.50x floor",
              verdict(median["bridge"] <= 1.5 * median["floor"]))

    # Peak RSS. A 1 MiB status request whose answer is exactly 1 MiB too: the id leaves room
    # for the answer's other members and the request is padded with whitespace to 1 MiB.
    answer_overhead = len(status_answer(version, b""))
    big_id = b"a" * (MAX_FRAME_LEN - answer_overhead)
    big_status = b'{"id":"' + big_id + b'","type":"status"}'
    big_status += b" " * (MAX_FRAME_LEN - len(big_status))
    skip_head = b'{"id":"t1","type":"status","x":"'
    skipped = skip_head + b"s" * (MAX_FRAME_LEN - len(skip_head) - 2) + b'"}'
    assert len(big_status) == MAX_FRAME_LEN and len(skipped) == MAX_FRAME_LEN
    n = args.large_frames
    big_answer = status_answer(version, big_id)
    assert len(big_answer) == MAX_FRAME_LEN
    cases = [
        ("peak RSS, 1 small status request", STATUS_BODY, 1, answer, None, False),
        (f"peak RSS, {n} x 1 MiB status, 1 MiB answers", big_status, n, big_answer, 6 * 1024, False),
        (f"peak RSS, {n} x 1 MiB with skipped string", skipped, n, answer, 6 * 1024, False),
        # No target: how far memory grows when the browser is slow to read answers.
        (f"peak RSS, {n} x 1 MiB status, late reader", big_status, n, big_answer, None, True),
    ]
    inherited = []
    for label, body, count, bridge_answer, limit, late in cases:
        requests = frame(body) * count
        bridge_hwm, bridge_maxrss = peak_rss("bridge", hosts["bridge"], requests, [bridge_answer] * count, late)
        floor_hwm, floor_maxrss = peak_rss("floor", hosts["floor"], requests, [answer] * count, late)
        inherited.append((label, bridge_maxrss, floor_maxrss))
        target = f"<= {limit / 1024:.0f} MiB" if limit else ""
        table.row(label, f"{bridge_hwm / 1024:.2f}", f"{floor_hwm / 1024:.2f}", "MiB",
                  f"{bridge_hwm / floor_hwm:.2f}", target, verdict(bridge_hwm <= limit) if limit else "")
        del requests

    table.print()
    print()
    print("Peak RSS is VmHWM of the host's own process image, read from /proc once every answer is")
    print("out. wait4's ru_maxrss cannot be used for it: Linux carries the high-water mark of the")
    print("address space a child replaces at exec (here this Python process) into the child's")
    print("ru_maxrss. This run, for reference:")
    print(f"  this Python process ru_maxrss: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.2f} MiB")
    for label, bridge_maxrss, floor_maxrss in inherited:
        print(f"  {label}: wait4 ru_maxrss bridge {bridge_maxrss / 1024:.2f} MiB, floor {floor_maxrss / 1024:.2f} MiB")
    print()
    below = sum(1 for v in table.verdicts if v == "BELOW")
    print(f"targets: {len(table.verdicts) - below} PASS, {below} BELOW")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as e:
        sys.exit(f"host_bench: {e}")
