"""Batch forecasting of 10,000 local-level series of 60 points, side by side in one run:

- zorvik: `BayesianLocalLevel.fit_batch` (1 chain x 500 draws after 500 warm-up, the whole posterior of every
  series) and `ForecastBatchFit.forecast(12)` (500 simulated paths per series), on 1, 2, 4 and all workers, in
  calls of 1,000 cells: one forecast call may hold at most 25,000,000 values, and 1,000 cells x 500 draws x
  12 steps x 3 values stay below it. Each worker count runs in a fresh process, so its peak resident memory
  is its own;
- statsmodels: a Python loop of UnobservedComponents(level="llevel").fit() + forecast(12) (maximum-likelihood
  point forecasts) on a subset of the same series, scaled to 10,000.

Prints cells per second, parallel efficiency against one worker, the ratio to the statsmodels loop, and the
peak memory growth next to the values one call retains. Run by hand with the module built and installed:
    PYTHONPATH=<dir holding zorvik> .venv/bin/python bench/forecast_batch_vs_statsmodels.py [--cells 10000]
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

LENGTH = 60
STEPS = 12
CALL = 1000
DRAWS = 500
WARMUP = 500


def make_series(cells, seed=20240611):
    rng = np.random.default_rng(seed)
    level = 10.0 + np.cumsum(rng.normal(0.0, np.sqrt(0.1), (cells, LENGTH)), axis=1)
    return level + rng.normal(0.0, 1.0, (cells, LENGTH))


def peak_rss_bytes():
    # ru_maxrss is in kilobytes on Linux.
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def run_workers(workers, cells, chunk_size):
    """One worker count in this process; prints its figures as JSON."""
    import zorvik

    series = make_series(cells)
    ids = [f"series-{i:05d}" for i in range(cells)]
    model = zorvik.BayesianLocalLevel(zorvik.InverseGammaPrior(2.0, 0.1), zorvik.InverseGammaPrior(2.0, 1.0),
                                      initial_mean=10.0)
    # Warm the pool machinery and the page cache before timing.
    model.fit_batch(list(series[:8]), ids[:8], chains=1, draws=10, warmup=10, threads=workers)
    baseline = peak_rss_bytes()
    fit_seconds = forecast_seconds = 0.0
    failed = 0
    for lo in range(0, cells, CALL):
        rows = list(series[lo : lo + CALL])
        start = time.perf_counter()
        fit = model.fit_batch(rows, ids[lo : lo + CALL], chains=1, draws=DRAWS, warmup=WARMUP, seed=7,
                              threads=workers, chunk_size=chunk_size, errors="collect")
        middle = time.perf_counter()
        forecast = fit.forecast(STEPS, seed=8, threads=workers, chunk_size=chunk_size, errors="collect")
        end = time.perf_counter()
        fit_seconds += middle - start
        forecast_seconds += end - middle
        failed += len(fit.errors) + len(forecast.errors)
        del fit, forecast
    print(json.dumps({"workers": workers, "fit": fit_seconds, "forecast": forecast_seconds, "failed": failed,
                      "peak_growth": peak_rss_bytes() - baseline}))


def run_statsmodels(subset):
    """The statsmodels loop in this process; prints series per second."""
    import warnings

    import statsmodels.api as sm

    series = make_series(subset)
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for y in series:
            result = sm.tsa.UnobservedComponents(y, level="llevel").fit(disp=False)
            result.forecast(STEPS)
    print(subset / (time.perf_counter() - start))


# Every child runs on one BLAS thread: the statsmodels loop is a one-core loop, and the zorvik runs use only
# their own worker pools.
CHILD_ENV = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")


def child(*arguments):
    out = subprocess.run([sys.executable, __file__, *arguments], check=True, capture_output=True, text=True,
                         env=CHILD_ENV)
    return out.stdout.strip().splitlines()[-1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=10_000)
    parser.add_argument("--chunk-size", type=int, default=CALL)  # one chunk per call: no barrier inside it
    parser.add_argument("--statsmodels-subset", type=int, default=300)
    parser.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--statsmodels-only", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker is not None:
        run_workers(args.worker, args.cells, args.chunk_size)
        return
    if args.statsmodels_only:
        run_statsmodels(args.statsmodels_subset)
        return

    cores = len(os.sched_getaffinity(0))
    counts = sorted({1, 2, 4, cores})
    # Values one call retains: the fits (series + 3 values per draw) and the forecasts (3 paths per draw).
    retained = CALL * (LENGTH + 3 * DRAWS) + CALL * DRAWS * STEPS * 3
    print(f"{args.cells} local-level series of {LENGTH} points; 1 chain x {DRAWS} draws after {WARMUP} warm-up; "
          f"forecast {STEPS} steps; calls of {CALL} cells, chunk_size {args.chunk_size}; {cores} processors")
    print(f"values retained by one call: {retained:,} ({retained * 8 / 2**20:.0f} MiB as float64)\n")
    print(f"{'workers':>7} {'fit cells/s':>12} {'forecast cells/s':>17} {'total cells/s':>14} {'efficiency':>11} "
          f"{'peak growth MiB':>16}")
    rows = []
    for workers in counts:
        row = json.loads(child("--worker", str(workers), "--cells", str(args.cells), "--chunk-size",
                               str(args.chunk_size)))
        row["total"] = row["fit"] + row["forecast"]
        rows.append(row)
        one = rows[0]
        efficiency = (one["total"] / row["total"]) / workers
        print(f"{workers:>7} {args.cells / row['fit']:>12.0f} {args.cells / row['forecast']:>17.0f} "
              f"{args.cells / row['total']:>14.0f} {efficiency:>10.0%} {row['peak_growth'] / 2**20:>16.0f}"
              + (f"  ({row['failed']} failed cells)" if row["failed"] else ""))

    rate = float(child("--statsmodels-only", "--statsmodels-subset", str(args.statsmodels_subset)))
    best = args.cells / rows[-1]["total"]
    print(f"\nstatsmodels UnobservedComponents loop (fit + forecast({STEPS}), point forecasts): {rate:.0f} series/s; "
          f"{args.cells / rate:.1f} s for {args.cells} series (measured on {args.statsmodels_subset})")
    print(f"zorvik on {rows[-1]['workers']} workers (whole posteriors): {best:.0f} series/s; "
          f"{rows[-1]['total']:.1f} s; ratio {best / rate:.1f}x")


if __name__ == "__main__":
    main()
