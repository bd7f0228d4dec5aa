"""Compile once, bind many, from Python: binds per second of a compiled logistic regression (1,000 rows,
10 columns) against compiling the same ModelSpec per call; log-density calls per second; and the wall
time of a fit's evaluations and exports (pointwise log-likelihood, prediction, JSON round trip, ArviZ export)
for 4 chains x 1,000 draws. The best of three runs is reported.

Run: .venv/bin/python bench/compiled_models.py
"""

import time

import numpy as np

import zorvik


def logistic_builder(n=1000, k=10):
    rng = np.random.default_rng(0)
    X = rng.standard_normal((n, k))
    truth = rng.normal(0.0, 1.0, k)
    y = (rng.uniform(size=n) < 1.0 / (1.0 + np.exp(-(X @ truth - 0.5)))).astype(float)
    b = zorvik.ModelBuilder(data={"X": X, "y": y})
    w = b.vector_normal_prior("w", k, 0.0, 2.5)
    alpha = b.normal_prior("alpha", 0.0, 2.5)
    b.bernoulli_logit_likelihood("y_obs", w @ "X" + alpha, "y")
    return b, {"X": X, "y": y}


def best_of(runs, fn):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    builder, data = logistic_builder()
    model = builder.compile()
    spec = builder.build()
    position = np.zeros(len(model.param_names))

    count = 200
    t = best_of(3, lambda: [model.bind(data) for _ in range(count)])
    print(f"bind (1000 x 10 dataset):            {count / t:12.0f} binds/s")
    bound = model.bind(data)
    t = best_of(3, lambda: [model.log_density(bound, position) for _ in range(count)])
    print(f"log_density, BoundModel:             {count / t:12.0f} calls/s")
    t = best_of(3, lambda: [model.log_density(data, position) for _ in range(count)])
    print(f"log_density, dict (binds each call): {count / t:12.0f} calls/s")

    short = dict(chains=1, draws=20, warmup=20, show_progress=False)
    t_bound = best_of(3, lambda: [model.sample(bound, seed=i, **short) for i in range(20)])
    t_spec = best_of(3, lambda: [zorvik.sample(spec, data, seed=i, **short) for i in range(20)])
    print(f"short fits, compiled + bound:        {20 / t_bound:12.1f} fits/s")
    print(f"short fits, sample(spec) per call:   {20 / t_spec:12.1f} fits/s")

    fit = model.sample(bound, chains=4, draws=1000, warmup=500, seed=1, show_progress=False)
    t = best_of(3, fit.log_likelihood)
    print(f"log_likelihood (4000 draws x 1000):  {t * 1e3:12.1f} ms")
    t = best_of(3, fit.predict)
    print(f"predict (4000 draws x 1000):         {t * 1e3:12.1f} ms")
    text = fit.to_json()
    t = best_of(3, fit.to_json)
    print(f"to_json ({len(text) / 1e6:.1f} MB):                {t * 1e3:12.1f} ms")
    t = best_of(3, lambda: zorvik.FitResult.from_json(text))
    print(f"from_json (full validation):         {t * 1e3:12.1f} ms")
    try:
        import arviz  # noqa: F401
    except ImportError:
        return
    t = best_of(3, lambda: fit.to_arviz(include_ppc=True))
    print(f"to_arviz with ppc:                   {t * 1e3:12.1f} ms")


if __name__ == "__main__":
    main()
