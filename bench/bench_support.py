"""Shared pieces of the bench scripts that compare zorvik with statsmodels: the best-of-several timer, the
build directory named on the command line, and the run of a C++ bench binary on series written to files with
the reading of the times it reports. Not a bench of its own."""
import pathlib
import re
import subprocess
import tempfile
import time


def timed(runs, fn):
    """The smallest wall time of `runs` calls of fn, in ms, and the last call's result."""
    best, out = float("inf"), None
    for _ in range(runs):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best * 1e3, out


def best_ms(runs, fn):
    """The smallest wall time of `runs` calls of fn, in ms."""
    return timed(runs, fn)[0]


def build_dir(name=None):
    """The build directory `name` (relative to the repository root), build/cpp when none is given."""
    return pathlib.Path(__file__).resolve().parent.parent / (name or "build/cpp")


def run_bench_binary(build, name, runs, *series):
    """The standard output of build/bench_<name> [runs] [files...], each series written to a file of its own,
    one value per line ("nan" for a missing one)."""
    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for i, y in enumerate(series):
            path = pathlib.Path(tmp) / f"series_{i}.txt"
            path.write_text("\n".join(repr(float(v)) for v in y))
            paths.append(str(path))
        return subprocess.run([str(pathlib.Path(build) / f"bench_{name}"), str(runs), *paths], check=True,
                              capture_output=True, text=True).stdout


def reported_ms(out, head):
    """The time in ms that a bench binary's output `out` reports after `head` and the next colon."""
    return float(re.search(head + r".*?:\s+([0-9.]+) ms", out).group(1))
