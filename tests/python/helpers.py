"""Setup shared by several test modules; the assertions stay in the tests themselves."""

import contextlib
import os
import pathlib
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

# The advice every safety-limit refusal ends with.
LIMIT_TAIL = (
    "; reduce whichever of its dimensions is large (chains, draws, series length, forecast horizon, "
    "or the model's state, component or group size)"
)

# Under AddressSanitizer (the sanitizer run preloads its runtime) a failed allocation ends the process with a
# report instead of throwing, so the tests of out-of-memory texts cannot run there.
skip_under_address_sanitizer = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer aborts on a failed allocation")


def check_forecast_refusals(fit, steps, head):
    """fit.forecast refuses a zero horizon, and `steps` steps with the size-limit refusal `head` + LIMIT_TAIL."""
    from zorvik import InferenceError

    with pytest.raises(InferenceError) as raised:
        fit.forecast(0)
    assert str(raised.value) == "invalid configuration: forecast horizon must be positive"
    with pytest.raises(InferenceError) as raised:
        fit.forecast(steps)
    assert str(raised.value) == head + LIMIT_TAIL


def raises(cls, text):
    """pytest.raises for exactly this message."""
    return pytest.raises(cls, match="^" + re.escape(text) + "$")


def outputs_per_worker_count(script):
    """The distinct standard outputs of `script` run in a fresh interpreter with one and with three workers."""
    outputs = set()
    for threads in ("1", "3"):
        env = dict(os.environ, ZORVIK_NUM_THREADS=threads)
        run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
        outputs.add(run.stdout)
    return outputs


def run_python(args, cwd):
    """A fresh interpreter running `args` in `cwd` that imports the package under test: its folder goes ahead
    of PYTHONPATH, so a relative PYTHONPATH or another installed copy cannot take its place. The rest of the
    environment, sanitizer settings included, is inherited."""
    import zorvik

    package_root = str(pathlib.Path(zorvik.__file__).resolve().parents[1])
    path = os.pathsep.join(filter(None, [package_root, os.environ.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, *args], cwd=cwd, env=dict(os.environ, PYTHONPATH=path),
                          capture_output=True, text=True, timeout=600)


def process_threads():
    return len(os.listdir("/proc/self/task"))


def threads_after_settling(count, seconds=5.0):
    """The process's thread count once it has fallen to `count`, or after `seconds` if it does not.

    Compare the result with `<=`: a pool built by an earlier call shuts its detached workers down without
    waiting for them, so one of them may still be counted before a run and be gone after it."""
    deadline = time.monotonic() + seconds
    while process_threads() > count and time.monotonic() < deadline:
        time.sleep(0.01)
    return process_threads()


@contextlib.contextmanager
def sigint_after(seconds):
    """Sends Ctrl-C to the main thread `seconds` into the block; a timer that has not fired is called off.

    Python's own Ctrl-C handler is installed for the block: a shell starts a background job with SIGINT
    ignored, and the interpreter then keeps ignoring it, so the signal would never arrive."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(seconds, signal.pthread_kill, args=(threading.main_thread().ident, signal.SIGINT))
    timer.start()
    try:
        yield
    finally:
        timer.cancel()
        timer.join()
        if previous is not None:
            signal.signal(signal.SIGINT, previous)
