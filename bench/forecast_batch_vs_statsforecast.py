"""Fit, forecast and read 10,000 local-level series of 60 points on 4 workers, side by side with statsforecast:

- zorvik: `BayesianLocalLevel.fit_batch` (1 chain x 500 draws after 500 warm-up, the whole posterior of every
  series), `ForecastBatchFit.forecast(12)` (500 simulated paths per series) and the read of `observation_mean`
  and `interval(0.9)` of every cell, on `threads=4`, in calls of 1,000 cells (one forecast call may hold at
  most 25,000,000 values);
- statsforecast: `StatsForecast(models=[AutoETS(model="ANN")], freq=1, n_jobs=4).forecast(h=12, level=[90])`,
  the maximum-likelihood simple exponential smoothing fit of every series with its mean forecast and 90%
  prediction interval. A first call on a few series runs before the timing, so compilation and the start of
  its worker processes are not counted.

Prints each phase's time, both totals and the ratio (the goal is at most 1.2x statsforecast). statsforecast
belongs to the bench environment only. Run by hand with the module built and installed:
    PYTHONPATH=<dir holding zorvik> .venv/bin/python bench/forecast_batch_vs_statsforecast.py [--cells 10000]
"""
import argparse
import os
import pathlib
import sys
import time

# One BLAS thread: only the zorvik pools and the statsforecast jobs should run.
for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(name, "1")

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from forecast_batch_vs_statsmodels import CALL, DRAWS, LENGTH, STEPS, WARMUP, make_series  # noqa: E402

LEVEL = 0.9


def run_zorvik(series, workers):
    """Seconds spent fitting, forecasting and reading, summed over the calls of CALL cells."""
    import zorvik

    ids = [f"series-{i:05d}" for i in range(len(series))]
    model = zorvik.BayesianLocalLevel(zorvik.InverseGammaPrior(2.0, 0.1), zorvik.InverseGammaPrior(2.0, 1.0),
                                      initial_mean=10.0)
    model.fit_batch(list(series[:8]), ids[:8], chains=1, draws=10, warmup=10, threads=workers)  # warm the pool
    fit_s = forecast_s = read_s = 0.0
    failed = 0
    for lo in range(0, len(series), CALL):
        cell_ids = ids[lo : lo + CALL]
        start = time.perf_counter()
        fit = model.fit_batch(list(series[lo : lo + CALL]), cell_ids, chains=1, draws=DRAWS, warmup=WARMUP, seed=7,
                              threads=workers, chunk_size=CALL, errors="collect")
        fitted = time.perf_counter()
        forecast = fit.forecast(STEPS, seed=8, threads=workers, chunk_size=CALL, errors="collect")
        forecasted = time.perf_counter()
        errors = forecast.errors
        failed += len(fit.errors) + len(errors)
        for cell in cell_ids:
            if cell in errors:
                continue
            result = forecast[cell]
            result.observation_mean
            result.interval(LEVEL)
        read = time.perf_counter()
        fit_s += fitted - start
        forecast_s += forecasted - fitted
        read_s += read - forecasted
    return fit_s, forecast_s, read_s, failed


def run_statsforecast(series, jobs):
    """Seconds of the timed statsforecast call, and of the untimed first call on a few series."""
    import numpy as np
    import pandas as pd
    from statsforecast import StatsForecast
    from statsforecast.models import AutoETS

    def frame(rows):
        cells, length = rows.shape
        return pd.DataFrame({"unique_id": np.repeat(np.arange(cells), length),
                             "ds": np.tile(np.arange(1, length + 1), cells), "y": rows.reshape(-1)})

    forecaster = StatsForecast(models=[AutoETS(model="ANN")], freq=1, n_jobs=jobs)
    start = time.perf_counter()
    forecaster.forecast(df=frame(series[: 4 * jobs]), h=STEPS, level=[round(LEVEL * 100)])
    warm_s = time.perf_counter() - start
    data = frame(series)
    start = time.perf_counter()
    out = forecaster.forecast(df=data, h=STEPS, level=[round(LEVEL * 100)])
    seconds = time.perf_counter() - start
    if len(out) != len(series) * STEPS:
        raise RuntimeError("statsforecast returned an unexpected number of rows")
    return seconds, warm_s


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=10_000)
    parser.add_argument("--workers", type=int, default=4)
    args = parser.parse_args()

    series = make_series(args.cells)
    print(f"{args.cells} local-level series of {LENGTH} points; forecast {STEPS} steps with a "
          f"{LEVEL:.0%} interval; {args.workers} workers / jobs; {len(os.sched_getaffinity(0))} processors\n")
    fit_s, forecast_s, read_s, failed = run_zorvik(series, args.workers)
    total = fit_s + forecast_s + read_s
    print(f"zorvik (1 chain x {DRAWS} draws after {WARMUP} warm-up, calls of {CALL} cells):")
    print(f"  fit {fit_s:.2f} s + forecast {forecast_s:.2f} s + read mean and interval {read_s:.2f} s "
          f"= {total:.2f} s" + (f"  ({failed} failed cells)" if failed else ""))
    print(f"  read / forecast: {read_s / forecast_s:.2f}x")
    sf_s, warm_s = run_statsforecast(series, args.workers)
    print(f"statsforecast AutoETS(model='ANN'), n_jobs={args.workers}: {sf_s:.2f} s "
          f"(untimed first call on {4 * args.workers} series: {warm_s:.2f} s)")
    print(f"\nzorvik / statsforecast: {total / sf_s:.2f}x (goal at most 1.2x); "
          f"the fit alone is {fit_s / sf_s:.2f}x")


if __name__ == "__main__":
    main()
