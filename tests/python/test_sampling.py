import math
import os
import time

import numpy as np
import pytest

import zorvik
from zorvik import ModelBuilder, ParameterError

from helpers import process_threads, sigint_after, threads_after_settling

QUICK = dict(chains=2, draws=200, warmup=200, show_progress=False)
LEAPFROG_REFUSAL = (
    "num_leapfrog_steps must be at most 1048576 (2^20, as many leapfrog steps as a NUTS trajectory of tree depth "
    "20): one transition of a longer trajectory could not finish in practical time"
)


@pytest.fixture(scope="module")
def prior_only():
    b = ModelBuilder()
    b.normal_prior("mu", 1.0, 2.0)
    b.half_normal_prior("s", 1.5)
    return b.build()


def eight_schools():
    y = np.array([28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0])
    sigma = np.array([15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0])
    # Known per-school standard errors: the standardised effect z = y / sigma has unit scale.
    b = ModelBuilder(data={"z": y / sigma, "sigma": sigma, "school": np.arange(8.0)})
    mu = b.normal_prior("mu", 0.0, 5.0)
    tau = b.half_normal_prior("tau", 5.0)
    theta_raw = b.vector_normal_prior("theta_raw", 8)
    theta = b.deterministic("theta", mu + tau * theta_raw["school"])
    b.normal_likelihood("obs", theta / "sigma", 1.0, "z")
    return b.build()


# ----- options


@pytest.mark.parametrize(
    "options, error, message",
    [
        (dict(metric="Dense", chains=0), ValueError, "metric must be 'auto', 'diag' or 'dense', not 'Dense'"),
        (dict(chains=0), ValueError, "chains must be >= 1"),
        (dict(draws=0), ValueError, "draws must be >= 1"),
        (dict(warmup=0), ValueError, "warmup must be >= 1"),
        (dict(step_size=-1e-300), ValueError, "step_size must be finite and >= 0 (0 enables adaptation)"),
        (dict(step_size=float("nan")), ValueError, "step_size must be finite and >= 0 (0 enables adaptation)"),
        (dict(target_accept=1.0), ValueError, "target_accept must be finite and strictly between 0 and 1"),
        (dict(target_accept=0.0), ValueError, "target_accept must be finite and strictly between 0 and 1"),
        (dict(max_tree_depth=64), ValueError, "max_tree_depth must be between 1 and 63"),
        (dict(max_tree_depth=0), ValueError, "max_tree_depth must be between 1 and 63"),
        (dict(num_leapfrog_steps=0), ValueError, "num_leapfrog_steps must be >= 1"),
        (dict(num_leapfrog_steps=2**64 - 1), ValueError, LEAPFROG_REFUSAL),
        (dict(sampler="hmc", num_leapfrog_steps=2**20 + 1), ValueError, LEAPFROG_REFUSAL),
        (dict(sampler="Nuts", max_tree_depth=64), ValueError, "max_tree_depth must be between 1 and 63"),
        (dict(sampler="Nuts"), ValueError, "Unknown sampler 'Nuts'. Use 'nuts' or 'hmc'."),
        (dict(chains=-1), OverflowError, None),
        (dict(chains=1.0), TypeError, "argument 'chains': "),
        (dict(init="abc", chains=0), TypeError, "argument 'init': "),
        (dict(init=["ab"], chains=0), TypeError, "argument 'init': "),
        (dict(show_progress=1), TypeError, "argument 'show_progress': "),
        (dict(data=[1.0]), TypeError, "argument 'data': 'list' object cannot be converted to 'PyDict'"),
        # Arguments convert in signature order: data comes before chains.
        (dict(data=[1.0], chains=1.0), TypeError, "argument 'data': 'list' object cannot be converted to 'PyDict'"),
        (dict(init=[[0.0, 0.0]]), ValueError, "init must contain one finite unconstrained parameter vector per chain"),
        (dict(init=[[0.0, float("nan")]] * 2), ValueError, "init must contain one finite unconstrained parameter vector per chain"),
    ],
)
def test_option_and_argument_refusals(prior_only, options, error, message):
    kwargs = dict(QUICK, **options)
    with pytest.raises(error) as raised:
        zorvik.sample(prior_only, **kwargs)
    assert type(raised.value) is error
    if message is not None and message.endswith(": "):
        assert str(raised.value).startswith(message)
    elif message is not None:
        assert raised.value.args == (message,)


@pytest.mark.parametrize(
    "options",
    [dict(sampler="NUTS"), dict(sampler="HMC"), dict(sampler="hmc", num_leapfrog_steps=5), dict(metric="diagonal"),
     dict(metric="dense"), dict(step_size=-0.0), dict(step_size=0.1), dict(max_tree_depth=63),
     dict(num_leapfrog_steps=2**20),
     dict(show_progress=np.bool_(False)), dict(init=[[0.5, 0.0], (1.0, -1.0)])],
)
def test_accepted_options(prior_only, options):
    fit = zorvik.sample(prior_only, **dict(QUICK, **options))
    assert fit.get_samples()["mu"].shape == (400,)


def test_hmc_reports_no_tree_depth(prior_only):
    fit = zorvik.sample(prior_only, sampler="hmc", **QUICK)
    assert [c["max_tree_depth"] for c in fit.transition_diagnostics()["chains"]] == [None, None]
    nuts = zorvik.sample(prior_only, **QUICK)
    assert all(isinstance(c["max_tree_depth"], int) for c in nuts.transition_diagnostics()["chains"])


# ----- what sample refuses


def test_sample_refusals():
    b = ModelBuilder()
    mu = b.normal_prior("mu", 0.0, 1.0)
    b.normal_likelihood("obs", mu, 1.0, "y")
    spec = b.build()
    no_data = "No data provided. Pass data= to sample() or bind it via ModelBuilder(data=...)."
    for data in (None, {}):
        with pytest.raises(ValueError) as raised:
            zorvik.sample(spec, data=data, **QUICK)
        assert raised.value.args == (no_data,)
    with pytest.raises(ValueError, match=r"^data key 'y' contains non-finite value NaN at flat index 1$"):
        zorvik.sample(spec, data={"y": [1.0, float("nan")]}, **QUICK)
    with pytest.raises(ValueError, match=r"^Missing observed data key: y$"):
        zorvik.sample(spec, data={"x": [1.0]}, **QUICK)

    d = ModelBuilder()
    d.normal_prior("mu", 0.0, 1.0)
    d.bernoulli_prior("flag", 0.3)
    d.poisson_prior("count", 2.0)
    discrete = d.build()
    with pytest.raises(ValueError) as raised:
        zorvik.sample(discrete, **QUICK)
    assert raised.value.args[0].startswith("Discrete prior parameter(s) [flag, count] cannot be sampled with HMC/NUTS.")
    draws = zorvik.sample_prior_predictive(discrete, n_samples=2000, seed=3)
    assert set(np.unique(draws["flag"])) <= {0.0, 1.0} and abs(draws["count"].mean() - 2.0) < 0.2


def test_sizes_from_outside_input_are_refused_before_allocation():
    b = ModelBuilder()
    w = b.vector_normal_prior("w", 10**15)
    b.deterministic("wsum", w["g"].sum())
    with pytest.raises(ValueError, match=r"above the safety limit of 25000000"):
        zorvik.sample(b.build(), data={"g": [0.0]}, **QUICK)
    p = ModelBuilder()
    p.normal_prior("mu", 0.0, 1.0)
    with pytest.raises(ValueError) as raised:
        zorvik.sample_prior_predictive(p.build(), n_samples=2**62)
    assert "above the safety limit of 1000000000" in str(raised.value) or "overflows" in str(raised.value)
    with pytest.raises(ValueError, match=r"would hold .* above the safety limit"):
        zorvik.sample(p.build(), chains=1000, draws=10**6, warmup=1, show_progress=False)


# ----- reproducibility


def test_same_seed_same_draws_for_any_thread_count():
    spec = eight_schools()
    runs = [zorvik.sample(spec, seed=11, threads=t, **QUICK).get_samples() for t in (1, 4, 0)]
    for other in runs[1:]:
        assert all(np.array_equal(runs[0][k], other[k]) for k in runs[0])
    different = zorvik.sample(spec, seed=12, threads=1, **QUICK).get_samples()
    assert not np.array_equal(runs[0]["mu"], different["mu"])


# ----- prior predictive


def test_prior_predictive_dict():
    b = ModelBuilder(data={"x": np.linspace(0.0, 1.0, 10), "y": np.zeros(10)})
    a = b.normal_prior("a", 0.0, 1.0)
    c = b.half_normal_prior("b", 1.0)
    b.normal_likelihood("y_obs", a + c * "x", 1.0, "y")
    b.deterministic("d", a * 2.0)
    b.deterministic("line", a + c * "x")
    spec = b.build()
    out = zorvik.sample_prior_predictive(spec, n_samples=5)
    assert list(out) == ["a", "b", "y_obs", "d", "line"]
    assert {k: v.shape for k, v in out.items()} == {"a": (5,), "b": (5,), "y_obs": (5, 10), "d": (5,), "line": (5, 10)}
    assert all(v.dtype == np.float64 and v.flags.c_contiguous for v in out.values())
    np.testing.assert_array_equal(out["d"], out["a"] * 2.0)
    again = zorvik.sample_prior_predictive(spec, n_samples=5)
    assert all(np.array_equal(out[k], again[k]) for k in out)
    # Call data replaces the bound columns.
    wider = zorvik.sample_prior_predictive(spec, data={"x": np.ones(3), "y": np.zeros(3)}, n_samples=4, seed=1)
    assert wider["y_obs"].shape == (4, 3)


def test_prior_predictive_draws_follow_the_priors():
    b = ModelBuilder()
    b.normal_prior("a", 2.0, 3.0)
    b.gamma_prior("g", 2.0, 4.0)
    out = zorvik.sample_prior_predictive(b.build(), n_samples=20000, seed=7)
    assert abs(out["a"].mean() - 2.0) < 5 * 3.0 / math.sqrt(20000)
    assert abs(out["g"].mean() - 0.5) < 5 * math.sqrt(2.0) / 4.0 / math.sqrt(20000)


def test_prior_predictive_refusals(prior_only):
    with pytest.raises(TypeError, match=r"^argument 'seed': "):
        zorvik.sample_prior_predictive(prior_only, n_samples=0, seed="x")
    with pytest.raises(TypeError, match=r"^argument 'data': 'tuple' object cannot be converted to 'PyDict'$"):
        zorvik.sample_prior_predictive(prior_only, data=(), seed="x")
    with pytest.raises(ValueError, match=r"^n_samples must be >= 1$"):
        zorvik.sample_prior_predictive(prior_only, n_samples=0)
    b = ModelBuilder()
    mu = b.normal_prior("mu", 0.0, 1.0)
    b.potential("pull", mu * 2.0)
    with pytest.raises(ValueError) as raised:
        zorvik.sample_prior_predictive(b.build())
    assert raised.value.args == (
        "prior predictive simulation is not defined for models with potentials; custom density terms do not supply "
        "a prior random generator",
    )


def test_deep_linear_predictor_compiles_and_runs():
    b = ModelBuilder(data={"x": [0.5, 1.0], "y": [0.0, 1.0]})
    beta = b.normal_prior("beta", 0.0, 1.0)
    b.normal_likelihood("obs", sum(beta * "x" for _ in range(100_000)), 1.0, "y")
    out = zorvik.sample_prior_predictive(b.build(), n_samples=3)
    assert out["obs"].shape == (3, 2)
    # A chain of 10^5 functions compiles, evaluates and samples as a potential and an output.
    d = ModelBuilder()
    deep = a = d.normal_prior("a", 0.0, 1.0)
    for _ in range(100_000):
        deep = deep.sin()
    d.deterministic("deep", deep)
    d.potential("flat", deep * 0.0)
    fit = zorvik.sample(d.build(), chains=1, draws=20, warmup=20, show_progress=False)
    assert fit.get_samples()["a"].shape == (20,)
    del a


# ----- the three reference models


def test_logistic_regression_with_a_design_matrix():
    rng = np.random.default_rng(0)
    n, k = 400, 3
    X = rng.normal(size=(n, k))
    truth = np.array([1.0, -2.0, 0.5])
    y = (rng.uniform(size=n) < 1.0 / (1.0 + np.exp(-(X @ truth + 0.3)))).astype(float)
    b = ModelBuilder(data={"X": X, "y": y})
    w = b.vector_normal_prior("w", k, 0.0, 2.5)
    alpha = b.normal_prior("alpha", 0.0, 2.5)
    b.bernoulli_logit_likelihood("y_obs", w @ "X" + alpha, "y")
    fit = zorvik.sample(b.build(), chains=2, draws=400, warmup=300, seed=5, show_progress=False)
    means = fit.mean()
    assert list(means) == ["w[0]", "w[1]", "w[2]", "alpha"]
    sds = fit.std()
    for name, target in zip(means, [1.0, -2.0, 0.5, 0.3]):
        assert abs(means[name] - target) < 4 * sds[name]


def test_poisson_glm_with_group_indexing():
    rng = np.random.default_rng(1)
    groups = np.repeat(np.arange(4), 50).astype(float)
    rates = np.array([1.0, 3.0, 6.0, 10.0])
    counts = rng.poisson(rates[groups.astype(int)]).astype(float)
    b = ModelBuilder(data={"g": groups, "count": counts})
    eff = b.vector_normal_prior("eff", 4, 0.0, 3.0)
    b.poisson_log_likelihood("counts", eff["g"], "count")
    fit = zorvik.sample(b.build(), chains=2, draws=300, warmup=300, seed=2, show_progress=False)
    means = fit.mean()
    for j in range(4):
        expected = math.log(counts[groups == j].mean())
        assert abs(means[f"eff[{j}]"] - expected) < 0.1
    assert fit.metadata["dimensions"] == {"obs": 200}


def test_eight_schools_non_centred():
    fit = zorvik.sample(eight_schools(), chains=4, draws=500, warmup=500, seed=42, show_progress=False)
    means = fit.mean()
    assert 2.0 < means["mu"] < 7.0 and 1.5 < means["tau"] < 5.0
    assert all(d["r_hat"] < 1.02 for d in fit.diagnostics())


# ----- lock release and progress


def test_other_threads_run_while_chains_sample():
    import threading

    rng = np.random.default_rng(3)
    X = rng.standard_normal((2000, 8))
    b = ModelBuilder(data={"X": X, "y": (X[:, 0] > 0).astype(float)})
    w = b.vector_normal_prior("w", 8)
    b.bernoulli_logit_likelihood("y_obs", w @ "X", "y")
    spec = b.build()
    worker = threading.Thread(
        target=lambda: zorvik.sample(spec, chains=2, draws=150, warmup=150, threads=2, show_progress=False))
    ticks = 0
    worker.start()
    while worker.is_alive():
        ticks += 1
    worker.join()
    assert ticks > 1000  # the main thread kept running Python code during the call


def test_progress_goes_to_stderr_only():
    import subprocess
    import sys

    code = (
        "import zorvik\n"
        "b = zorvik.ModelBuilder(); b.normal_prior('a', 0.0, 1.0)\n"
        "zorvik.sample(b.build(), chains=2, draws=50, warmup=50, show_progress={})\n"
    )
    shown = subprocess.run([sys.executable, "-c", code.format(True)], capture_output=True, text=True, check=True)
    quiet = subprocess.run([sys.executable, "-c", code.format(False)], capture_output=True, text=True, check=True)
    assert shown.stdout == "" and "200/200" in shown.stderr
    assert quiet.stdout == "" and quiet.stderr == ""


# ----- interruption


def slow_regression():
    # About 20 microseconds a gradient: each run below would take minutes if Ctrl-C were not seen.
    rng = np.random.default_rng(11)
    X = rng.standard_normal((4000, 10))
    b = ModelBuilder(data={"X": X, "y": X @ np.linspace(-1.0, 1.0, 10) + rng.standard_normal(4000)})
    w = b.vector_normal_prior("w", 10)
    b.normal_likelihood("obs", w @ "X", 1.0, "y")
    return b


LONG_RUNS = [
    pytest.param(lambda spec, model: zorvik.sample(spec, chains=4, draws=200_000, warmup=100, show_progress=False),
                 id="nuts"),
    pytest.param(lambda spec, model: zorvik.sample(spec, chains=2, draws=5, warmup=5, sampler="hmc", step_size=0.01,
                                                   num_leapfrog_steps=2**20, show_progress=False),
                 id="hmc-one-long-trajectory"),
    pytest.param(lambda spec, model: zorvik.batch_sample([(spec, {})] * 40, chains=2, draws=20_000, warmup=100,
                                                         show_progress=False),
                 id="batch_sample"),
    pytest.param(lambda spec, model: model.sample({}, chains=4, draws=200_000, warmup=100, show_progress=False),
                 id="compiled-model-sample"),
    pytest.param(lambda spec, model: model.sample_batch([{}] * 40, threads=2, draws=20_000, warmup=100,
                                                        show_progress=False),
                 id="sample_batch"),
]


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts threads through /proc")
@pytest.mark.parametrize("run", LONG_RUNS)
def test_ctrl_c_stops_sampling_promptly_and_the_module_keeps_working(run):
    builder = slow_regression()
    spec, model = builder.build(), builder.compile()
    reference = zorvik.sample(spec, **QUICK)
    threads_before = process_threads()
    started = time.monotonic()
    with sigint_after(0.3):
        with pytest.raises(KeyboardInterrupt):
            run(spec, model)
        elapsed = time.monotonic() - started
    assert elapsed < 3.0
    # Every chain and cell has stopped: the engine's own thread is gone and a batch's pool winds down.
    assert threads_after_settling(threads_before) <= threads_before
    again = zorvik.sample(spec, **QUICK)
    np.testing.assert_array_equal(again.get_samples()["w[3]"], reference.get_samples()["w[3]"])
