"""Throughput of the strict numeric conversion `real_numbers`: a 10^6-element float64 array and a
10^5-element Python list of floats. Needs a test build of the extension module (the conversion is reached
through its test hooks until the classes that use it land): `bash scripts/test.sh` installs one into .venv.

Run: .venv/bin/python bench/real_numbers.py
"""

import time

import numpy as np

import zorvik


def best_of(function, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    hooks = getattr(zorvik._zorvik, "_test_hooks", None)
    if hooks is None:
        raise SystemExit("this build has no test hooks; install a test build (bash scripts/test.sh)")
    cases = [
        ("float64 array, 10^6 elements", np.random.default_rng(1).standard_normal(1_000_000)),
        ("float64 array, 10^6 elements, strided", np.random.default_rng(2).standard_normal(2_000_000)[::2]),
        ("Python list of floats, 10^5 elements", [float(i) * 0.5 for i in range(100_000)]),
        ("Python list of ints, 10^5 elements", list(range(100_000))),
        ("int64 array, 10^6 elements", np.arange(1_000_000, dtype=np.int64)),
    ]
    print(f"numpy {np.__version__}")
    for label, value in cases:
        seconds = best_of(lambda: hooks.real_numbers_count(value, "bench"), 7)
        size = len(value)
        print(f"{label:42s} {seconds * 1e3:9.3f} ms  {size / seconds / 1e6:9.1f} M values/s")
    # For comparison: NumPy's own conversion of the same list, which real_numbers includes.
    as_list = cases[2][1]
    print(f"{'(numpy.asarray of the 10^5 float list)':42s} {best_of(lambda: np.asarray(as_list), 7) * 1e3:9.3f} ms")


if __name__ == "__main__":
    main()
