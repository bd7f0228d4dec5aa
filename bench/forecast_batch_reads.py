"""Reading the results of a batch forecast against making it: a 1,000-cell local-level batch (60-point series,
1 chain x 500 draws after 500 warm-up, forecast 12 steps, so 500 paths of 12 steps per cell), on one worker.

Times the forecast call, then the read of `observation_mean` and `interval(0.9)` of every cell by id, and
prints the read's cost as a share of the forecast's (the goal is at most 0.3), with the parts of the read
(subscripts alone, means alone, intervals alone). Each figure is the best of several runs. Run by hand with
the module built and installed:
    PYTHONPATH=<dir holding zorvik> .venv/bin/python bench/forecast_batch_reads.py [--cells 1000] [--runs 5]
"""
import argparse
import os
import pathlib
import sys

# One BLAS thread: only the zorvik pools should run.
for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(name, "1")

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_support import best_ms  # noqa: E402
from forecast_batch_vs_statsmodels import DRAWS, LENGTH, STEPS, WARMUP, make_series  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=1000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--level", type=float, default=0.9)
    args = parser.parse_args()

    import zorvik

    series = list(make_series(args.cells))
    ids = [f"series-{i:05d}" for i in range(args.cells)]
    model = zorvik.BayesianLocalLevel(zorvik.InverseGammaPrior(2.0, 0.1), zorvik.InverseGammaPrior(2.0, 1.0),
                                      initial_mean=10.0)
    fit = model.fit_batch(series, ids, chains=1, draws=DRAWS, warmup=WARMUP, seed=7, threads=1,
                          chunk_size=args.cells, errors="collect")
    forecast_ms = best_ms(args.runs, lambda: fit.forecast(STEPS, seed=8, threads=1, chunk_size=args.cells,
                                                          errors="collect"))
    forecast = fit.forecast(STEPS, seed=8, threads=1, chunk_size=args.cells, errors="collect")
    level = args.level

    def read_all():
        for cell in ids:
            result = forecast[cell]
            result.observation_mean
            result.interval(level)

    cells = forecast.results
    read_ms = best_ms(args.runs, read_all)
    subscript_ms = best_ms(args.runs, lambda: [forecast[cell] for cell in ids])
    mean_ms = best_ms(args.runs, lambda: [cell.observation_mean for cell in cells])
    interval_ms = best_ms(args.runs, lambda: [cell.interval(level) for cell in cells])

    print(f"{args.cells} local-level cells of {LENGTH} points; 1 chain x {DRAWS} draws; forecast {STEPS} steps; "
          f"one worker; best of {args.runs}")
    print(f"forecast call:                                   {forecast_ms:8.1f} ms")
    print(f"read observation_mean + interval({level:g}) of every cell: {read_ms:8.1f} ms  "
          f"({read_ms / forecast_ms:.2f}x the forecast; goal at most 0.3x)")
    print(f"  of which, each alone: subscripts {subscript_ms:.1f} ms, means {mean_ms:.1f} ms, "
          f"intervals {interval_ms:.1f} ms")
    print(f"per cell: forecast {forecast_ms * 1e3 / args.cells:.1f} us, read {read_ms * 1e3 / args.cells:.1f} us")


if __name__ == "__main__":
    main()
