"""Structural model (local linear trend + trigonometric seasonal of period 12 with 5 harmonics) on one series
of 500 points, side by side in one run:

- zorvik: the whole Bayesian posterior, 4 chains x 1,000 draws after 1,000 warm-up (Gibbs with forward
  filtering, backward sampling of the 12-dimensional state), timed by the engine bench binary on the same
  series; it also prints the cost of one Gibbs iteration against one Kalman filter pass and at 10x the length;
- statsmodels: the maximum-likelihood point estimate of
  UnobservedComponents(level="local linear trend", freq_seasonal=[{"period": 12, "harmonics": 5}]).fit().

Both best of several runs. Run by hand after building the benches (statsmodels belongs to the bench
environment):
    .venv/bin/python bench/structural_vs_statsmodels.py [build dir, default build/cpp] [runs, default 3]
"""
import sys

import numpy as np
import statsmodels.api as sm

from bench_support import best_ms, build_dir, reported_ms, run_bench_binary


def main():
    build = build_dir(sys.argv[1] if len(sys.argv) > 1 else None)
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    rng = np.random.default_rng(20240601)
    n = 500
    slope = 0.05 + np.cumsum(rng.normal(0.0, 0.01, n))
    level = 10.0 + np.cumsum(slope + rng.normal(0.0, np.sqrt(0.1), n))
    angle = 2.0 * np.pi * np.arange(n) / 12.0
    y = level + 2.0 * np.sin(angle) + 0.5 * np.cos(2.0 * angle) + rng.normal(0.0, 1.0, n)

    out = run_bench_binary(build, "structural_bench", runs, y)
    zorvik_ms = reported_ms(out, "structural fit")
    statsmodels_ms = best_ms(runs, lambda: sm.tsa.UnobservedComponents(
        y, level="local linear trend", freq_seasonal=[{"period": 12, "harmonics": 5}]).fit(disp=False))

    print(out.strip())
    print(f"zorvik posterior (4 x 1000 draws + 1000 warm-up): {zorvik_ms:10.2f} ms")
    print(f"statsmodels maximum likelihood fit:                {statsmodels_ms:10.2f} ms")
    print(f"ratio zorvik / statsmodels:                        {zorvik_ms / statsmodels_ms:10.2f}")


if __name__ == "__main__":
    main()
