"""Posterior sampling from Python: wall time and the smallest bulk ESS per second of two reference models,
4 chains x 1000 draws (1000 warm-up iterations each), NUTS with the automatic metric, so the figures can be
set beside other samplers on the same machine. The time covers the whole `zorvik.sample` call: data
conversion, compilation, binding, warm-up and sampling. Each model runs once on all workers and once on one
worker; the best of three runs is reported.

Run: .venv/bin/python bench/sample_models.py
"""

import time

import numpy as np

import zorvik


def eight_schools():
    effects = np.array([28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0])
    std_errors = np.array([15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0])
    b = zorvik.ModelBuilder(data={"z": effects / std_errors, "se": std_errors, "school": np.arange(8.0)})
    mu = b.normal_prior("mu", 0.0, 5.0)
    tau = b.half_normal_prior("tau", 5.0)
    theta_raw = b.vector_normal_prior("theta_raw", 8)
    theta = b.deterministic("theta", mu + tau * theta_raw["school"])
    b.normal_likelihood("effects", theta / "se", 1.0, "z")
    return b.build()


def logistic_regression(n=1000, k=10):
    rng = np.random.default_rng(0)
    X = rng.standard_normal((n, k))
    truth = rng.normal(0.0, 1.0, k)
    y = (rng.uniform(size=n) < 1.0 / (1.0 + np.exp(-(X @ truth - 0.5)))).astype(float)
    b = zorvik.ModelBuilder(data={"X": X, "y": y})
    w = b.vector_normal_prior("w", k, 0.0, 2.5)
    alpha = b.normal_prior("alpha", 0.0, 2.5)
    b.bernoulli_logit_likelihood("y_obs", w @ "X" + alpha, "y")
    return b.build()


def run(name, spec, threads):
    best, fit = float("inf"), None
    for _ in range(3):
        start = time.perf_counter()
        fit = zorvik.sample(spec, chains=4, draws=1000, warmup=1000, seed=1, threads=threads, show_progress=False)
        best = min(best, time.perf_counter() - start)
    rows = fit.diagnostics()
    min_ess = min(row["ess_bulk"] for row in rows if row["ess_bulk"] is not None)
    leapfrog = fit.transition_diagnostics()["total_leapfrog_steps"]
    workers = "all workers" if threads == 0 else f"{threads} worker"
    print(f"{name:<34} {workers:<11} {best * 1e3:9.1f} ms   min bulk ESS {min_ess:7.0f}   "
          f"{min_ess / best:10.0f} ESS/s   {leapfrog / best / 1e6:6.2f} M gradients/s")


def main():
    models = [("eight schools (non-centred)", eight_schools()),
              ("logistic regression 1000 x 10", logistic_regression())]
    for name, spec in models:
        for threads in (0, 1):
            run(name, spec, threads)


if __name__ == "__main__":
    main()
