"""Kalman filter + smoother, zorvik against statsmodels' KalmanSmoother, side by side in one run:

  (a) a local level, n = 100,000;
  (b) a 13-state local linear trend + dummy seasonal(12) model given as matrices, n = 10,000;

both with a known initialisation, on the same simulated series (every 50th value missing). zorvik runs through
its Python class `zorvik.LinearGaussianStateSpace` when the package on the path has it, otherwise through the
C++ bench binary on the same series written to files. Best of several runs each; the script also checks that
the two give the same smoothed means and log-likelihood, and times zorvik at 10x n to show linear scaling.

Run by hand (statsmodels belongs to the bench environment):
    .venv/bin/python bench/state_space_vs_statsmodels.py [build dir of the C++ bench, default build/cpp]
with PYTHONPATH pointing at a built package to time the Python class.
"""
import re
import sys

import numpy as np
from statsmodels.tsa.statespace.kalman_smoother import KalmanSmoother

from bench_support import build_dir, run_bench_binary, timed

RUNS = 7


def local_level():
    return dict(T=np.eye(1), Z=np.ones(1), Q=np.eye(1) * 0.1, H=1.0, a0=np.zeros(1), P0=np.eye(1) * 1e4)


def trend_seasonal():
    n = 13
    T = np.zeros((n, n))
    T[0, 0] = T[0, 1] = T[1, 1] = 1.0
    T[2, 2:] = -1.0
    for i in range(3, n):
        T[i, i - 1] = 1.0
    Z = np.zeros(n)
    Z[0] = Z[2] = 1.0
    Q = np.zeros((n, n))
    Q[0, 0], Q[1, 1], Q[2, 2] = 0.05, 0.001, 0.02
    return dict(T=T, Z=Z, Q=Q, H=1.0, a0=np.zeros(n), P0=np.eye(n) * 1e4)


def simulate(length, seasonal, seed):
    rng = np.random.default_rng(seed)
    level = 10.0 + np.cumsum(0.01 + 0.3 * rng.standard_normal(length))
    season = 2.0 * np.sin(2 * np.pi * (np.arange(length) % 12) / 12) if seasonal else 0.0
    y = level + season + rng.standard_normal(length)
    y[49::50] = np.nan
    return y


def statsmodels_smooth(m, y):
    n = len(m["a0"])
    ks = KalmanSmoother(k_endog=1, k_states=n, k_posdef=n)
    ks.bind(y)
    ks["design"] = m["Z"].reshape(1, n)
    ks["obs_cov"] = np.array([[m["H"]]])
    ks["transition"] = m["T"]
    ks["selection"] = np.eye(n)
    ks["state_cov"] = m["Q"]
    ks.initialize_known(m["a0"], m["P0"])
    return ks.smooth()


def zorvik_model(m):
    import zorvik

    return zorvik.LinearGaussianStateSpace(m["T"], m["Z"], m["Q"], m["H"], m["a0"], m["P0"])


def have_python_class():
    try:
        import zorvik
    except ImportError:
        return False
    return hasattr(zorvik, "LinearGaussianStateSpace")


def binary_times(build, ya, yb):
    out = run_bench_binary(build, "state_space_bench", RUNS, ya, yb)
    return [float(v) for v in re.findall(r"filter\+smoother: ([0-9.]+) ms", out)]


def main():
    build = build_dir(sys.argv[1] if len(sys.argv) > 1 else None)
    cases = [("local level", local_level(), simulate(100_000, False, 1)),
             ("trend+seasonal(12), 13 states", trend_seasonal(), simulate(10_000, True, 2))]
    python_class = have_python_class()
    if not python_class:
        zorvik_ms = binary_times(build, cases[0][2], cases[1][2])
    print(f"zorvik through {'the Python class' if python_class else 'the C++ bench binary (' + str(build) + ')'}")
    for i, (name, m, y) in enumerate(cases):
        sm_ms, ref = timed(RUNS, lambda: statsmodels_smooth(m, y))
        if python_class:
            model = zorvik_model(m)
            z_ms, res = timed(RUNS, lambda: model.smooth(y))
            dm = np.max(np.abs(np.asarray(res.smoothed_means) - ref.smoothed_state.T))
            dl = abs(res.log_likelihood - ref.llf)
            check = f"  max |smoothed mean diff| {dm:.2e}, |loglik diff| {dl:.2e}"
            long_ms, _ = timed(RUNS, lambda: model.smooth(np.tile(y, 10)))
            scale = f"  10x n: {long_ms:9.2f} ms ({long_ms / z_ms:.1f}x)"
        else:
            z_ms, check, scale = zorvik_ms[i], "", ""
        print(f"{name:32s} n={len(y):7d}  statsmodels {sm_ms:9.2f} ms  zorvik {z_ms:9.2f} ms  "
              f"ratio {sm_ms / z_ms:5.2f}x{check}{scale}")


if __name__ == "__main__":
    main()
