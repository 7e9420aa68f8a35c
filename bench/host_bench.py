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

from process_cost import process_usage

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

def client_run(client_command, mode, argvs, count, warmup, answer):
    """Runs roundtrip_client (the command that starts it) against the hosts `argvs` (lists of
    arguments).

    Returns, per host, the nanoseconds it measured (one figure per round trip, or the elapsed
    time of a pipelined run) and the host's whole CPU time in nanoseconds.
    """
    command = client_command + [mode, str(count), str(warmup), answer.decode()]
    for argv in argvs:
        command += ["--"] + argv
    # subprocess.run kills the client when the timeout passes, and the hosts die with it.
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=Host.DEADLINE_SECONDS + 10)
    except subprocess.TimeoutExpired:
        raise BenchError(f"roundtrip_client {mode} did not finish") from None
    if done.returncode != 0:
        raise BenchError(f"roundtrip_client {mode} {argvs}: exit {done.returncode}, "
                         f"stderr {done.stderr.decode(errors='replace').strip()!r}")
    measured = [[] for _ in argvs]
    cpu_ns = [0] * len(argvs)
    for line in done.stdout.decode().splitlines():
        fields = line.split()
        if fields[0] == "cpu":
            cpu_ns[int(fields[1])] = int(fields[2])
        else:
            measured[int(fields[0])].append(int(fields[1]))
    return measured, cpu_ns


def pipelined(client_command, argv, count, answer):
    """Requests per second with all requests written at once while answers are read, and the
    host's CPU time per request in microseconds (start-up included, spread over `count`)."""
    ([elapsed_ns],), (cpu_ns,) = client_run(client_command, "pipe", [argv], count, 0, answer)
    return count / (elapsed_ns / 1e9), cpu_ns / count / 1000.0


def ping_pong(client_command, hosts, warmup, count, answer):
    """Round-trip times in microseconds per host, one request in flight at a time; the hosts
    take turns every few round trips."""
    measured, _ = client_run(client_command, "ping", list(hosts.values()), count, warmup, answer)
    return {name: [ns / 1000.0 for ns in trips] for name, trips in zip(hosts, measured)}


def idle_cpu_ms(name, argv, answer, seconds):
    """CPU time a serving host spends over `seconds` without a request, after one answer."""
    with Host(name, argv) as host:
        host.send(frame(STATUS_BODY))
        if host.read_frame() != answer:
            host.fail("unexpected answer")
        time.sleep(0.2)  # whatever follows the answer (a writer looking for more work) is over
        before = process_usage(host.proc.pid)
        time.sleep(seconds)
        after = process_usage(host.proc.pid)
        host.finish()
    return (after - before).stat_cpu_s * 1000.0


def isolated_request_cpu_us(name, argv, answer, count, gap_seconds):
    """CPU time per request when requests come alone, `gap_seconds` apart.

    The process's whole CPU time (wait4's rusage, which is exact, unlike /proc's ticks) with
    `count` such requests, less the same with one, over the requests in between.
    """
    def total_cpu(requests):
        with Host(name, argv) as host:
            for _ in range(requests):
                host.send(frame(STATUS_BODY))
                if host.read_frame() != answer:
                    host.fail("unexpected answer")
                time.sleep(gap_seconds)
            usage = host.finish()
        return usage.ru_utime + usage.ru_stime
    one = min(total_cpu(1) for _ in range(3))
    return (total_cpu(count) - one) / (count - 1) * 1e6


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


def placement_rows(table, client_command, hosts, bridges, answer, count, cores):
    """Round trips with the client held on the first of `cores`: each host held on the client's
    core, then on the other one, and each bridge left free on both. Shows what a wake-up on the
    other core costs against a hand-over on the same core, and compares the bridges with the
    floor where each is placed alike, which free placement leaves to chance."""
    taskset = "/usr/bin/taskset"
    if os.cpu_count() < 2 or not os.access(taskset, os.X_OK):
        print("placement: needs two cores and /usr/bin/taskset; skipped")
        return
    own, other = cores
    placed = {"floor on the client's core": [taskset, "-c", own] + hosts["floor"],
              "floor on the other core": [taskset, "-c", other] + hosts["floor"]}
    for name in bridges:
        placed[f"{name} on the client's core"] = [taskset, "-c", own] + hosts[name]
        placed[f"{name} on the other core"] = [taskset, "-c", other] + hosts[name]
        placed[f"{name} free"] = [taskset, "-c", f"{own},{other}"] + hosts[name]
    trips = ping_pong([taskset, "-c", own] + client_command, placed, 500, count, answer)
    p50 = {name: statistics.median(sorted(values)) for name, values in trips.items()}
    for name, value in p50.items():
        # Against the floor placed alike; a free bridge against the floor on the client's core.
        base = p50["floor on the other core"] if name.endswith("other core") else p50["floor on the client's core"]
        table.row(f"  p50, client held on core {own}: {name}", f"{value:.1f}", f"{base:.1f}", "us",
                  f"{value / base:.2f}")


def main():
    here = Path(__file__).resolve().parent
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", type=Path, default=here.parent / "build-bench",
                        help="build tree holding the programs (default: build-bench)")
    parser.add_argument("--bridge", type=Path, help="bridge executable (default: BUILD_DIR/quorvin-ble-bridge)")
    parser.add_argument("--floor", type=Path, help="floor program (default: BUILD_DIR/bench/floor_host)")
    parser.add_argument("--client", type=Path,
                        help="round-trip client (default: BUILD_DIR/bench/roundtrip_client)")
    parser.add_argument("--earlier", type=Path,
                        help="an earlier bridge build, measured in the same runs for a before-and-after")
    parser.add_argument("--requests", type=int, default=50_000, help="pipelined requests per run")
    parser.add_argument("--round-trips", type=int, default=5_000, help="ping-pong round trips per host and run")
    parser.add_argument("--start-ups", type=int, default=50, help="--version runs per program")
    parser.add_argument("--large-frames", type=int, default=20, help="1 MiB frames per peak-RSS run")
    parser.add_argument("--runs", type=int, default=5, help="runs for throughput and round trips")
    parser.add_argument("--idle-seconds", type=float, default=10.0, help="how long the idle bridge is watched")
    parser.add_argument("--isolated", type=int, default=200, help="isolated requests, 10 ms apart")
    parser.add_argument("--placement", action="store_true",
                        help="also time round trips with the client held on one core and each host held on the "
                             "same core or the other one (needs taskset and two cores)")
    parser.add_argument("--cores", default="0,1",
                        help="the two cores --placement holds the processes on, the client's first (default 0,1)")
    args = parser.parse_args()

    if len(args.cores.split(",")) != 2:
        sys.exit(f"host_bench: --cores takes two cores, not {args.cores!r}")
    bridge = args.bridge or args.build_dir / "quorvin-ble-bridge"
    floor = args.floor or args.build_dir / "bench" / "floor_host"
    client = args.client or args.build_dir / "bench" / "roundtrip_client"
    for path in (bridge, floor, client) + ((args.earlier,) if args.earlier else ()):
        if not os.access(path, os.X_OK):
            sys.exit(f"host_bench: {path} is not an executable; build it first (see bench/README.md)")

    version_run = run_version([str(bridge)])
    version_line = version_run.stdout
    if version_run.returncode != 0 or not version_line.startswith(b"quorvin-ble-bridge "):
        raise BenchError(f"{bridge} --version printed {version_line[:200]!r} (exit {version_run.returncode})")
    version = version_line.split()[1]
    answer = status_answer(version)
    hosts = {"bridge": [str(bridge), "--mock"], "floor": [str(floor)],
             "python": [sys.executable, str(here / "python_host.py"), version.decode()]}
    # The bridges: this one, and the earlier build when one is given (it must answer alike).
    bridges = ["bridge"]
    if args.earlier:
        hosts["earlier"] = [str(args.earlier), "--mock"]
        bridges.append("earlier")
    print(f"bridge:  {bridge} ({version_line.decode().strip()})")
    if args.earlier:
        print(f"earlier: {args.earlier}")
    print(f"floor:   {floor}")
    print(f"python:  {here / 'python_host.py'} (a plain single-threaded host, under {sys.executable})")
    print(f"client:  {client}")
    client_command = [str(client)]
    print(f"{args.runs} runs; in each, the hosts take turns for throughput, and every few round trips")
    print()

    table = Table()

    def earlier_row(label, values, unit, text, ratio=None):
        # The earlier build's figure under the row it belongs to, with its own ratio to the floor.
        if args.earlier:
            shown = "" if ratio is None else f"{ratio:.2f}"
            table.row(f"  {label}: earlier bridge", text(values["earlier"]), text(values["floor"]), unit, shown)

    # --- pipelined throughput and round trips ---------------------------------------------
    throughput = {name: [] for name in hosts}
    pipelined_cpu = {name: [] for name in hosts}
    samples = {name: [] for name in hosts}
    rounds = []  # per run and host: (throughput, round trip p50, p99)
    for _ in range(args.runs):
        for name, argv in hosts.items():
            rate, cpu = pipelined(client_command, argv, args.requests, answer)
            throughput[name].append(rate)
            pipelined_cpu[name].append(cpu)
        run = {}
        for name, trips in ping_pong(client_command, hosts, 500, args.round_trips, answer).items():
            trips.sort()
            run[name] = (throughput[name][-1], statistics.median(trips), percentile(trips, 0.99))
            samples[name] += trips
        rounds.append(run)

    def run_ratios(name, column):
        return [run[name][column] / run["floor"][column] for run in rounds]

    # Throughput moves with whatever else the machine does, by up to 2x between runs: the
    # verdict takes the median of the ratios of runs next to each other in time.
    paired = {name: statistics.median(run_ratios(name, 0)) for name in bridges + ["python"]}
    rate = {name: statistics.median(values) for name, values in throughput.items()}
    label = f"pipelined status, {args.requests} requests (median of run ratios)"
    table.row(label, f"{rate['bridge']:,.0f}", f"{rate['floor']:,.0f}", "req/s", f"{paired['bridge']:.2f}",
              ">= 0.95x floor", verdict(paired["bridge"] >= 0.95))
    earlier_row("throughput", rate, "req/s", lambda v: f"{v:,.0f}", paired.get("earlier"))
    table.row("  throughput: the plain Python host", f"{rate['python']:,.0f}", f"{rate['floor']:,.0f}", "req/s",
              f"{paired['python']:.2f}")
    cpu = {name: statistics.median(values) for name, values in pipelined_cpu.items()}
    table.row("  host CPU per pipelined request (median)", f"{cpu['bridge']:.2f}", f"{cpu['floor']:.2f}", "us",
              f"{cpu['bridge'] / cpu['floor']:.2f}")
    earlier_row("CPU per pipelined request", cpu, "us", lambda v: f"{v:.2f}", cpu.get("earlier", 0) / cpu["floor"])

    for trips in samples.values():
        trips.sort()
    p50 = {name: statistics.median(trips) for name, trips in samples.items()}
    p99 = {name: percentile(trips, 0.99) for name, trips in samples.items()}
    total = args.runs * args.round_trips
    table.row(f"ping-pong round trip p50 ({total} trips each)", f"{p50['bridge']:.1f}", f"{p50['floor']:.1f}", "us",
              f"{p50['bridge'] / p50['floor']:.2f}", "<= 1.00x floor and below Python",
              verdict(p50["bridge"] <= p50["floor"] and p50["bridge"] < p50["python"]))
    earlier_row("p50", p50, "us", lambda v: f"{v:.1f}", p50.get("earlier", 0) / p50["floor"])
    table.row("  p50: the plain Python host", f"{p50['python']:.1f}", f"{p50['floor']:.1f}", "us",
              f"{p50['python'] / p50['floor']:.2f}")
    table.row(f"ping-pong round trip p99 ({total} trips each)", f"{p99['bridge']:.1f}", f"{p99['floor']:.1f}", "us",
              f"{p99['bridge'] / p99['floor']:.2f}", "<= 1.30x floor", verdict(p99["bridge"] <= 1.3 * p99["floor"]))
    earlier_row("p99", p99, "us", lambda v: f"{v:.1f}", p99.get("earlier", 0) / p99["floor"])
    table.row("  p99: the plain Python host", f"{p99['python']:.1f}", f"{p99['floor']:.1f}", "us",
              f"{p99['python'] / p99['floor']:.2f}")

    if args.placement:
        placement_rows(table, client_command, hosts, bridges, answer, args.round_trips, args.cores.split(","))

    # --- CPU when requests are rare ---------------------------------------------------------
    idle = {name: idle_cpu_ms(name, hosts[name], answer, args.idle_seconds) for name in bridges + ["floor"]}
    table.row(f"CPU while idle for {args.idle_seconds:g} s", f"{idle['bridge']:.0f}", f"{idle['floor']:.0f}", "ms",
              "", "0 ms", verdict(idle["bridge"] == 0))
    earlier_row("idle CPU", idle, "ms", lambda v: f"{v:.0f}")
    isolated = {name: isolated_request_cpu_us(name, hosts[name], answer, args.isolated, 0.01)
                for name in bridges + ["floor"]}
    target, ok = "<= floor + 150 us", isolated["bridge"] <= isolated["floor"] + 150
    if args.earlier:
        target, ok = "<= earlier + 150 us", isolated["bridge"] <= isolated["earlier"] + 150
    table.row("CPU per isolated request (10 ms apart)", f"{isolated['bridge']:.0f}", f"{isolated['floor']:.0f}",
              "us", f"{isolated['bridge'] / max(isolated['floor'], 1e-9):.2f}", target, verdict(ok))
    earlier_row("isolated request CPU", isolated, "us", lambda v: f"{v:.0f}",
                isolated.get("earlier", 0) / max(isolated["floor"], 1e-9))

    # --- start-up ---------------------------------------------------------------------------
    start_ups = {name: [] for name in bridges + ["floor"]}
    for name in start_ups:  # page cache and loader warm for each before timing
        for _ in range(5):
            start_up_seconds([hosts[name][0]])
    for _ in range(args.start_ups):
        for name in start_ups:
            start_ups[name].append(start_up_seconds([hosts[name][0]]))
    median = {name: statistics.median(t) * 1000 for name, t in start_ups.items()}
    table.row(f"--version start-up, median of {args.start_ups}", f"{median['bridge']:.2f}", f"{median['floor']:.2f}",
              "ms", f"{median['bridge'] / median['floor']:.2f}", "<= 1.50x floor",
              verdict(median["bridge"] <= 1.5 * median["floor"]))
    earlier_row("start-up", median, "ms", lambda v: f"{v:.2f}", median.get("earlier", 0) / median["floor"])

    # --- peak RSS ---------------------------------------------------------------------------
    # A 1 MiB status request whose answer is exactly 1 MiB too: the id leaves room for the
    # answer's other members and the request is padded with whitespace to 1 MiB.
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
        ("peak RSS, 1 small status request", STATUS_BODY, 1, answer, 4 * 1024, False),
        (f"peak RSS, {n} x 1 MiB status, 1 MiB answers", big_status, n, big_answer, 6 * 1024, False),
        (f"peak RSS, {n} x 1 MiB with skipped string", skipped, n, answer, 6 * 1024, False),
        # No target: how far memory grows when the browser is slow to read answers.
        (f"peak RSS, {n} x 1 MiB status, late reader", big_status, n, big_answer, None, True),
    ]
    inherited = []
    for label, body, count, bridge_answer, limit, late in cases:
        requests = frame(body) * count
        hwm, maxrss = {}, {}
        for name in bridges:
            hwm[name], maxrss[name] = peak_rss(name, hosts[name], requests, [bridge_answer] * count, late)
        hwm["floor"], maxrss["floor"] = peak_rss("floor", hosts["floor"], requests, [answer] * count, late)
        inherited.append((label, maxrss["bridge"], maxrss["floor"]))
        target = f"<= {limit / 1024:.0f} MiB" if limit else ""
        table.row(label, f"{hwm['bridge'] / 1024:.2f}", f"{hwm['floor'] / 1024:.2f}", "MiB",
                  f"{hwm['bridge'] / hwm['floor']:.2f}", target, verdict(hwm["bridge"] <= limit) if limit else "")
        earlier_row("peak RSS", hwm, "MiB", lambda v: f"{v / 1024:.2f}", hwm.get("earlier", 0) / hwm["floor"])
        del requests

    table.print()
    print()
    print("Each run, host/floor: pipelined throughput, round trip p50 and p99")
    for name in bridges + ["python"]:
        for label, column in (("throughput", 0), ("p50", 1), ("p99", 2)):
            values = run_ratios(name, column)
            print(f"  {name:8} {label:10} median {statistics.median(values):.2f}, range {min(values):.2f} to "
                  f"{max(values):.2f}: {' '.join(f'{v:.2f}' for v in values)}")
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
