"""Shared pieces of the bench scripts that compare zorvik with statsmodels: the best-of-several timer and the
run of a C++ bench binary on series written to files. Not a bench of its own."""
import pathlib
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
