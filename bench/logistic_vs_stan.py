"""Logistic regression side by side with Stan: the same model, priors and data (N = 5,000 and N = 50,000 rows,
K = 20 columns), 4 chains x 1,000 draws after 1,000 warm-up iterations, NUTS in both. Prints the smallest bulk
ESS over all parameters (ArviZ's estimator for both, so they are measured alike), the sampling time and the
min bulk ESS per second of each, and their ratio.

Times are chain time, so that the figures do not depend on how a shared machine schedules parallel work:
zorvik's is the wall time of `CompiledModel.sample` on a bound dataset with one worker (the 4 chains one
after the other, warm-up included); Stan's is the sum over its 4 chains of its own elapsed time (warm-up +
sampling) as Stan reports it, its chains also run one after the other, and PyStan's start-up and its
transport of the draws are outside the ratio. The wall time of zorvik's 4 chains on 4 workers is printed as
well. Stan's model uses `bernoulli_logit_glm`, its fused GLM
likelihood, and its default diagonal metric; zorvik runs with its default metric ("auto") and with "diag".

Also printed: zorvik's time per gradient evaluation (one-worker sampling time / leapfrog steps) and the
time of one `CompiledModel.log_density(bound, x)` call.

PyStan is installed for this bench only (`.venv/bin/python -m pip install pystan`), never in CI; without it
the script prints zorvik's figures alone. Each configuration runs `--repeats` times (default 2) and the
fastest run is reported.

Run: .venv/bin/python bench/logistic_vs_stan.py [--rows 5000 50000] [--repeats 2]
"""

import argparse
import re
import time

import numpy as np

import zorvik

K = 20
CHAINS, DRAWS, WARMUP = 4, 1000, 1000
PRIOR_SCALE = 2.5

STAN_CODE = """
data {
  int<lower=0> N;
  int<lower=1> K;
  matrix[N, K] X;
  array[N] int<lower=0, upper=1> y;
}
parameters {
  real alpha;
  vector[K] w;
}
model {
  alpha ~ normal(0, 2.5);
  w ~ normal(0, 2.5);
  y ~ bernoulli_logit_glm(X, alpha, w);
}
"""


def dataset(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, K))
    truth = rng.normal(0.0, 0.5, K)
    y = (rng.uniform(size=n) < 1.0 / (1.0 + np.exp(-(X @ truth - 0.5)))).astype(float)
    return X, y


def min_bulk_ess(chains_by_name):
    """chains_by_name: name -> array (chains, draws)."""
    import arviz

    ess = arviz.ess(arviz.from_dict(posterior=chains_by_name), method="bulk")
    return min(float(ess[name].min()) for name in chains_by_name)


def run_zorvik(X, y, metric, repeats, threads):
    b = zorvik.ModelBuilder(data={"X": X, "y": y})
    w = b.vector_normal_prior("w", K, 0.0, PRIOR_SCALE)
    alpha = b.normal_prior("alpha", 0.0, PRIOR_SCALE)
    b.bernoulli_logit_likelihood("y_obs", w @ "X" + alpha, "y")
    model = b.compile()
    bound = model.bind({"X": X, "y": y})
    best, fit = float("inf"), None
    for seed in range(1, repeats + 1):
        start = time.perf_counter()
        f = model.sample(bound, chains=CHAINS, draws=DRAWS, warmup=WARMUP, seed=seed, threads=threads,
                         metric=metric, show_progress=False)
        elapsed = time.perf_counter() - start
        if elapsed < best:
            best, fit = elapsed, f
    by_name = {name.replace("[", "_").replace("]", ""): values for name, values in fit.get_samples_2d().items()}
    leapfrog = fit.transition_diagnostics()["total_leapfrog_steps"]
    position = np.full(K + 1, 0.01)
    model.log_density(bound, position)
    calls, start = 20, time.perf_counter()
    for _ in range(calls):
        model.log_density(bound, position)
    log_density_time = (time.perf_counter() - start) / calls
    return {
        "time": best,
        "ess": min_bulk_ess(by_name),
        "gradient": best * threads / leapfrog,
        "leapfrog": leapfrog,
        "log_density": log_density_time,
    }


def run_stan(X, y, repeats):
    import stan
    import stan.fit

    captured = []
    original_init = stan.fit.Fit.__init__

    def capture(self, stan_outputs, *args, **kwargs):
        captured.append(stan_outputs)
        original_init(self, stan_outputs, *args, **kwargs)

    stan.fit.Fit.__init__ = capture
    try:
        data = {"N": X.shape[0], "K": K, "X": X, "y": y.astype(int).tolist()}
        best = None
        for repeat in range(repeats):
            # One chain at a time, as zorvik's chain time is measured: chains side by side would compete for
            # the machine and lengthen each other's elapsed time.
            totals, fits = [], []
            for chain in range(CHAINS):
                captured.clear()
                model = stan.build(STAN_CODE, data=data, random_seed=1000 * repeat + chain + 1)
                fits.append(model.sample(num_chains=1, num_samples=DRAWS, num_warmup=WARMUP))
                totals += stan_elapsed_totals(captured[0])
            run = {"time": sum(totals), "totals": totals, "fits": fits}
            if best is None or run["time"] < best["time"]:
                best = run
    finally:
        stan.fit.Fit.__init__ = original_init
    fits = best["fits"]
    by_name = {"alpha": np.stack([np.asarray(f["alpha"]).reshape(DRAWS) for f in fits])}
    for j in range(K):
        by_name[f"w_{j}"] = np.stack([np.asarray(f["w"])[j].reshape(DRAWS) for f in fits])
    return {"time": best["time"], "totals": best["totals"], "ess": min_bulk_ess(by_name)}


def stan_elapsed_totals(stan_outputs):
    """Each chain's total elapsed time from Stan's own "Elapsed Time" report."""
    totals = []
    pattern = re.compile(rb"([0-9.eE+-]+) seconds \(Total\)")
    for output in stan_outputs:
        found = pattern.findall(output)
        if not found:
            raise RuntimeError("Stan's elapsed time was not found in its output")
        totals.append(float(found[-1]))
    return totals


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, nargs="+", default=[5000, 50000])
    parser.add_argument("--repeats", type=int, default=2)
    args = parser.parse_args()
    try:
        import stan  # noqa: F401

        have_stan = True
    except ImportError:
        have_stan = False
        print("PyStan is not installed: zorvik's figures only")
    for n in args.rows:
        X, y = dataset(n)
        print(f"\nlogistic regression N = {n}, K = {K}: {CHAINS} chains x {DRAWS} draws after {WARMUP} warm-up")
        results = {}
        for metric in ("auto", "diag"):
            z = run_zorvik(X, y, metric, args.repeats, threads=1)
            results[metric] = z
            print(f"  zorvik ({metric:>4} metric)     {z['time']:8.2f} s chain time   min bulk ESS {z['ess']:7.0f}   "
                  f"{z['ess'] / z['time']:8.0f} ESS/s   {z['gradient'] * 1e6:7.1f} us per gradient "
                  f"({z['leapfrog']} gradients)")
        wall = run_zorvik(X, y, "auto", args.repeats, threads=CHAINS)
        print(f"  zorvik (auto, {CHAINS} workers)    {wall['time']:8.2f} s wall time   min bulk ESS {wall['ess']:7.0f}")
        print(f"  zorvik log_density(bound, x): {results['auto']['log_density'] * 1e3:.3f} ms per call")
        if not have_stan:
            continue
        s = run_stan(X, y, args.repeats)
        chains = ", ".join(f"{t:.2f}" for t in s["totals"])
        print(f"  Stan (bernoulli_logit_glm)  {s['time']:8.2f} s chain time   min bulk ESS {s['ess']:7.0f}   "
              f"{s['ess'] / s['time']:8.0f} ESS/s   (Stan's own elapsed time per chain: {chains} s)")
        for metric in ("auto", "diag"):
            z = results[metric]
            ratio = (z["ess"] / z["time"]) / (s["ess"] / s["time"])
            print(f"  ratio zorvik ({metric}) / Stan, min bulk ESS per second of chain time: {ratio:.2f}")


if __name__ == "__main__":
    main()
