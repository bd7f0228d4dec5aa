"""Local linear trend and seasonal local level (period 12) on one series of 500 points, side by side in one
run:

- zorvik: the whole Bayesian posterior, 4 chains x 1,000 draws after 1,000 warm-up (Gibbs with forward
  filtering, backward sampling), through the Python classes when the installed package has them, else
  timed by the engine bench binary on the same series;
- statsmodels: the maximum-likelihood point estimate of UnobservedComponents(...).fit(), with
  level="lltrend" for the trend and level="llevel", seasonal=12 for the seasonal model.

Both best of several runs. Run by hand after building the benches (statsmodels belongs to the bench
environment):
    .venv/bin/python bench/trend_seasonal_vs_statsmodels.py [build dir, default build/cpp] [--engine]
--engine times the bench binary even when the Python classes are importable.
"""
import sys

import numpy as np
import statsmodels.api as sm

from bench_support import best_ms, build_dir, reported_ms, run_bench_binary

RUNS = 3
N = 500
PERIOD = 12


def series():
    rng = np.random.default_rng(20240601)
    slope = 0.05 + np.cumsum(rng.normal(0.0, np.sqrt(0.001), N))
    level = 10.0 + np.cumsum(slope + rng.normal(0.0, np.sqrt(0.1), N))
    season = 2.0 * np.sin(2.0 * np.pi * (np.arange(N) % PERIOD) / PERIOD)
    return level + season + rng.normal(0.0, 1.0, N)


def zorvik_python(y):
    """(trend ms, seasonal ms) through the Python classes, or None when they are not available."""
    try:
        import zorvik
        trend_cls = zorvik.BayesianLocalLinearTrend
        seasonal_cls = zorvik.BayesianSeasonalLocalLevel
        prior = zorvik.InverseGammaPrior
    except (ImportError, AttributeError):
        return None
    trend = trend_cls(prior(2.0, 0.1), prior(2.0, 0.01), prior(2.0, 1.0), initial_level_variance=100.0,
                      initial_slope_variance=1.0)
    seasonal = seasonal_cls(PERIOD, prior(2.0, 0.1), prior(2.0, 0.01), prior(2.0, 1.0), initial_level_variance=100.0,
                            initial_seasonal_variance=10.0)
    fit = dict(chains=4, draws=1000, warmup=1000, seed=42)
    return best_ms(RUNS, lambda: trend.fit(y, **fit)), best_ms(RUNS, lambda: seasonal.fit(y, **fit))


def zorvik_engine(y, build):
    """(trend ms, seasonal ms, the bench's own report) from the C++ bench binary on the same series."""
    out = run_bench_binary(build, "trend_seasonal_bench", RUNS, y)
    return reported_ms(out, "trend fit "), reported_ms(out, "seasonal fit "), out.strip()


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    build = build_dir(args[0] if args else None)
    y = series()

    timed = None if "--engine" in sys.argv else zorvik_python(y)
    if timed is not None:
        source = "Python classes"
        trend_ms, seasonal_ms = timed
    else:
        source = "engine bench binary"
        trend_ms, seasonal_ms, report = zorvik_engine(y, build)
        print(report)

    sm_trend = best_ms(RUNS, lambda: sm.tsa.UnobservedComponents(y, level="lltrend").fit(disp=False))
    sm_seasonal = best_ms(
        RUNS, lambda: sm.tsa.UnobservedComponents(y, level="llevel", seasonal=PERIOD).fit(disp=False))

    print(f"n = {N}; zorvik through the {source}: whole posterior, 4 chains x 1000 draws + 1000 warm-up")
    print(f"{'model':<24}{'zorvik ms':>12}{'statsmodels ms':>16}{'zorvik / statsmodels':>22}")
    for name, z, s in (("local linear trend", trend_ms, sm_trend),
                       (f"seasonal({PERIOD}) local level", seasonal_ms, sm_seasonal)):
        print(f"{name:<24}{z:>12.1f}{s:>16.1f}{z / s:>22.2f}")


if __name__ == "__main__":
    main()
