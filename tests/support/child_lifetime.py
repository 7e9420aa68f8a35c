"""Children that die with the test that started them, however it dies."""

import ctypes
import signal

PR_SET_PDEATHSIG = 1


def die_with_parent():
    """Runs in the child before exec (Popen's preexec_fn): SIGKILL when its parent dies."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
