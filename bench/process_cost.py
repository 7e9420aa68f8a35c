"""What a process, or one thread of it, has spent so far, read from /proc; and the figures the
benchmarks make of blocks of measurements taken in turns.

CPU time comes two ways: user + system time from /proc/<pid>/stat, which the kernel reports in
clock ticks (10 ms), and the time on CPU from /proc/<pid>/task/<tid>/schedstat, in nanoseconds.
The first is the usual figure; over a block of a few milliseconds only the second resolves
anything, so both are kept and compared over whole runs. Wake-ups are the voluntary and
involuntary context switches of /proc/<pid>/task/<tid>/status, summed over the threads.
"""

import os
import statistics

TICKS_PER_SECOND = os.sysconf('SC_CLK_TCK')


class Usage:
    """CPU and context switches spent so far; subtract two to get what lay between them."""

    def __init__(self, stat_cpu_s=0.0, cpu_ns=0, voluntary=0, involuntary=0):
        self.stat_cpu_s = stat_cpu_s
        self.cpu_ns = cpu_ns
        self.voluntary = voluntary
        self.involuntary = involuntary

    def __sub__(self, earlier):
        return Usage(self.stat_cpu_s - earlier.stat_cpu_s, self.cpu_ns - earlier.cpu_ns,
                     self.voluntary - earlier.voluntary, self.involuntary - earlier.involuntary)

    def __add__(self, other):
        return Usage(self.stat_cpu_s + other.stat_cpu_s, self.cpu_ns + other.cpu_ns,
                     self.voluntary + other.voluntary, self.involuntary + other.involuntary)

    @property
    def switches(self):
        return self.voluntary + self.involuntary


def _stat_cpu_s(path):
    with open(path, encoding='ascii') as f:
        # The command name may hold spaces and parentheses: the fields start after its last ')'.
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS_PER_SECOND  # utime, stime


def _task_counts(task_dir):
    with open(os.path.join(task_dir, 'schedstat'), encoding='ascii') as f:
        cpu_ns = int(f.read().split()[0])
    voluntary = involuntary = 0
    with open(os.path.join(task_dir, 'status'), encoding='ascii') as f:
        for line in f:
            if line.startswith('voluntary_ctxt_switches:'):
                voluntary = int(line.split()[1])
            elif line.startswith('nonvoluntary_ctxt_switches:'):
                involuntary = int(line.split()[1])
    return cpu_ns, voluntary, involuntary


def process_usage(pid):
    """The whole process: every thread it has, and in the ticks also the threads that ended."""
    usage = Usage(stat_cpu_s=_stat_cpu_s(f'/proc/{pid}/stat'))
    tasks = f'/proc/{pid}/task'
    for tid in os.listdir(tasks):
        try:
            cpu_ns, voluntary, involuntary = _task_counts(os.path.join(tasks, tid))
        except FileNotFoundError:  # the thread ended meanwhile
            continue
        usage.cpu_ns += cpu_ns
        usage.voluntary += voluntary
        usage.involuntary += involuntary
    return usage


def thread_usage(tid, pid=None):
    """One thread (`threading.get_native_id()` of a thread of this process by default)."""
    task = f'/proc/{pid or os.getpid()}/task/{tid}'
    cpu_ns, voluntary, involuntary = _task_counts(task)
    return Usage(_stat_cpu_s(os.path.join(task, 'stat')), cpu_ns, voluntary, involuntary)


def per_item(usage, count):
    """A block's or a run's usage per item: CPU in microseconds both ways, and wake-ups."""
    return {'cpu_us': round(usage.cpu_ns / count / 1e3, 1), 'stat_cpu_us': round(usage.stat_cpu_s / count * 1e6, 1),
            'switches': round(usage.switches / count, 2), 'voluntary': round(usage.voluntary / count, 2),
            'involuntary': round(usage.involuntary / count, 2)}


def spread(values):
    """Median, quartiles and range of a few figures, as the benchmarks report paired ratios."""
    ordered = sorted(values)
    if len(ordered) >= 4:
        low, _, high = statistics.quantiles(ordered, n=4, method='inclusive')
    else:
        low, high = ordered[0], ordered[-1]
    return {'median': round(statistics.median(ordered), 3), 'quartiles': [round(low, 3), round(high, 3)],
            'range': [round(ordered[0], 3), round(ordered[-1], 3)], 'pairs': len(ordered)}


def paired_ratios(numerators, denominators):
    """The ratio of each block to its neighbour of the other kind, taken in turns, with its spread."""
    return spread([n / d for n, d in zip(numerators, denominators)])
