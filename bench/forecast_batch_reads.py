"""Reading the results of a batch forecast against making it: a 1,000-cell local-level batch (60-point series,
1 chain x 500 draws after 500 warm-up, forecast 12 steps, so 500 paths of 12 steps per cell), on one worker.

Three layouts of the forecast values, since what an interval costs must not hinge on where they sit:
- near 10: the series of the batch benches, whose forecasts sit near 10;
- crossing zero: the same series, each shifted by the mean of its last ten points (and the model's initial
  mean set to 0), so every cell's forecast spreads across zero;
- one outlier per step: no posterior of a local-level fit puts a single draw far from the other 499 at every
  step (each draw's variances come from conditionals that 60 points pin down, and a jump in a series moves
  every draw alike), so this case takes the near-10 forecast's own paths and sets one draw per step, a
  different draw at each step, to +-1e300 (the sign drawn per step). They are read through the interval
  generic that `interval()` runs, the test build's `_test_hooks.forecast_quantiles(paths, "interval",
  [level])`, which also copies the paths in from NumPy; the same call over the untouched paths is printed as
  the reference for that copy. This case needs a build with ZORVIK_TEST_HOOKS=ON and is skipped otherwise.

For each layout: times the forecast call, then the read of `observation_mean` and `interval(0.9)` of every
cell by id, and prints the read's cost as a share of the forecast's (the goal is at most 0.3), with the parts
of the read (subscripts alone, means alone, intervals alone). Each figure is the best of several runs. Run by
hand with the module built and installed:
    PYTHONPATH=<dir holding zorvik> .venv/bin/python bench/forecast_batch_reads.py [--cells 1000] [--runs 5]
"""
import argparse
import os
import pathlib
import sys

# One BLAS thread: only the zorvik pools should run.
for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(name, "1")

import numpy as np  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_support import best_ms  # noqa: E402
from forecast_batch_vs_statsmodels import DRAWS, LENGTH, STEPS, WARMUP, make_series  # noqa: E402

OUTLIER = 1e300


def forecast_batch(zorvik, series, ids, initial_mean, runs):
    """The batch forecast of the series and the best time of the forecast call, in ms."""
    model = zorvik.BayesianLocalLevel(zorvik.InverseGammaPrior(2.0, 0.1), zorvik.InverseGammaPrior(2.0, 1.0),
                                      initial_mean=initial_mean)
    fit = model.fit_batch(series, ids, chains=1, draws=DRAWS, warmup=WARMUP, seed=7, threads=1,
                          chunk_size=len(ids), errors="collect")

    def forecast():
        return fit.forecast(STEPS, seed=8, threads=1, chunk_size=len(ids), errors="collect")

    return forecast(), best_ms(runs, forecast)


def report(title, forecast_ms, read, read_ms, parts, cells):
    print(f"{title}:")
    print(f"  forecast call:                                   {forecast_ms:8.1f} ms")
    print(f"  read {read} of every cell: {read_ms:8.1f} ms  "
          f"({read_ms / forecast_ms:.2f}x the forecast; goal at most 0.3x)")
    print(f"    of which, each alone: {parts}")
    print(f"  per cell: forecast {forecast_ms * 1e3 / cells:.1f} us, read {read_ms * 1e3 / cells:.1f} us")


def read_case(title, forecast, forecast_ms, ids, runs, level):
    def read_all():
        for cell in ids:
            result = forecast[cell]
            result.observation_mean
            result.interval(level)

    cells = forecast.results
    read_ms = best_ms(runs, read_all)
    subscript_ms = best_ms(runs, lambda: [forecast[cell] for cell in ids])
    mean_ms = best_ms(runs, lambda: [cell.observation_mean for cell in cells])
    interval_ms = best_ms(runs, lambda: [cell.interval(level) for cell in cells])
    report(title, forecast_ms, f"observation_mean + interval({level:g})", read_ms,
           f"subscripts {subscript_ms:.1f} ms, means {mean_ms:.1f} ms, intervals {interval_ms:.1f} ms", len(ids))


def outlier_case(zorvik, forecast, forecast_ms, ids, runs, level):
    hooks = getattr(zorvik._zorvik, "_test_hooks", None)
    if hooks is None:
        print("one outlier per step: skipped (needs a build with ZORVIK_TEST_HOOKS=ON)")
        return
    rng = np.random.default_rng(5)
    tidy = [forecast[cell].observation_samples for cell in ids]
    far = []
    for paths in tidy:
        paths = paths.copy()
        chains, draws, steps = paths.shape
        flat = paths.reshape(chains * draws, steps)
        flat[rng.integers(0, chains * draws, steps), np.arange(steps)] = OUTLIER * rng.choice([-1.0, 1.0], steps)
        far.append(paths)
    asked = [level]
    read_ms = best_ms(runs, lambda: [hooks.forecast_quantiles(paths, "interval", asked) for paths in far])
    tidy_ms = best_ms(runs, lambda: [hooks.forecast_quantiles(paths, "interval", asked) for paths in tidy])
    report(f"one outlier per step (+-{OUTLIER:g})", forecast_ms, f"interval({level:g}) through the generic", read_ms,
           f"the same generic over the untouched paths {tidy_ms:.1f} ms", len(ids))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=1000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--level", type=float, default=0.9)
    args = parser.parse_args()

    import zorvik

    series = make_series(args.cells)
    ids = [f"series-{i:05d}" for i in range(args.cells)]
    print(f"{args.cells} local-level cells of {LENGTH} points; 1 chain x {DRAWS} draws; forecast {STEPS} steps; "
          f"one worker; best of {args.runs}")

    near, near_ms = forecast_batch(zorvik, list(series), ids, 10.0, args.runs)
    read_case("near 10", near, near_ms, ids, args.runs, args.level)

    shifted = series - series[:, -10:].mean(axis=1, keepdims=True)
    crossing, crossing_ms = forecast_batch(zorvik, list(shifted), ids, 0.0, args.runs)
    read_case("crossing zero", crossing, crossing_ms, ids, args.runs, args.level)

    outlier_case(zorvik, near, near_ms, ids, args.runs, args.level)


if __name__ == "__main__":
    main()
