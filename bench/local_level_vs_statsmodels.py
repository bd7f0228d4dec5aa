"""Local level model on one series of 1,000 points, side by side in one run:

- zorvik: the whole Bayesian posterior, 4 chains x 1,000 draws after 1,000 warm-up (Gibbs with forward
  filtering, backward sampling), timed by the engine bench binary on the same series;
- statsmodels: the maximum-likelihood point estimate of UnobservedComponents(level="llevel").fit().

Both best of several runs. Run by hand after scripts/test.sh (statsmodels belongs to the bench environment):
    .venv/bin/python -m pip install statsmodels
    .venv/bin/python bench/local_level_vs_statsmodels.py [build dir, default build/cpp]
"""
import sys

import numpy as np
import statsmodels.api as sm

from bench_support import best_ms, build_dir, reported_ms, run_bench_binary

RUNS = 7


def main():
    build = build_dir(sys.argv[1] if len(sys.argv) > 1 else None)
    rng = np.random.default_rng(20240601)
    n = 1000
    level = 10.0 + np.cumsum(rng.normal(0.0, np.sqrt(0.1), n))
    y = level + rng.normal(0.0, 1.0, n)

    out = run_bench_binary(build, "local_level_bench", RUNS, y)
    zorvik_ms = reported_ms(out, "fit ")
    statsmodels_ms = best_ms(RUNS, lambda: sm.tsa.UnobservedComponents(y, level="llevel").fit(disp=False))

    print(out.strip())
    print(f"zorvik posterior (4 x 1000 draws + 1000 warm-up): {zorvik_ms:8.2f} ms")
    print(f"statsmodels maximum likelihood fit:                {statsmodels_ms:8.2f} ms")
    print(f"ratio statsmodels / zorvik:                        {statsmodels_ms / zorvik_ms:8.2f}")


if __name__ == "__main__":
    main()
