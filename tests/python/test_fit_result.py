import contextlib
import io
import math

import numpy as np
import pytest

import zorvik
from zorvik import ModelBuilder

from test_sampling import eight_schools


@pytest.fixture(scope="module")
def fit():
    return zorvik.sample(eight_schools(), chains=4, draws=300, warmup=300, seed=3, show_progress=False)


@pytest.fixture(scope="module")
def hierarchical_fit():
    # theta's Normal prior takes earlier parameters, so the compiler samples it non-centred; it is still
    # shown under its own name.
    b = ModelBuilder(data={"y": [0.5, 1.5, 1.0]})
    mu = b.normal_prior("mu", 0.0, 1.0)
    tau = b.half_normal_prior("tau", 1.0)
    theta = b.normal_prior("theta", mu, tau)
    b.normal_likelihood("obs", theta, 1.0, "y")
    return zorvik.sample(b.build(), chains=3, draws=200, warmup=200, seed=9, show_progress=False)


# ----- arrays and per-chain values


def test_draw_arrays_agree_with_each_other(fit):
    flat, by_chain = fit.get_samples(), fit.get_samples_2d()
    names = ["mu", "tau"] + [f"theta_raw[{j}]" for j in range(8)]
    assert list(flat) == names and list(by_chain) == names
    for name in names:
        assert by_chain[name].shape == (4, 300) and by_chain[name].dtype == np.float64
        np.testing.assert_array_equal(flat[name], by_chain[name].reshape(-1))
    assert fit.get_samples()["mu"] is not flat["mu"]  # a new array on every call
    means, stds = fit.mean(), fit.std()
    assert list(means) == names
    for name in names:
        assert means[name] == pytest.approx(flat[name].mean(), rel=1e-12, abs=1e-14)
        assert stds[name] == pytest.approx(flat[name].std(ddof=1), rel=1e-10)
    assert np.all(flat["tau"] > 0)


def test_per_chain_values(fit):
    for values, kind in ((fit.accept_rates(), float), (fit.step_sizes(), float), (fit.divergences(), int)):
        assert isinstance(values, list) and len(values) == 4
        assert all(type(v) is kind for v in values)
    assert all(0.0 < a <= 1.0 for a in fit.accept_rates())
    assert sum(fit.divergences()) == fit.transition_diagnostics()["total_divergences"]


def test_hierarchical_parameters_are_shown_under_their_names(hierarchical_fit):
    assert list(hierarchical_fit.get_samples()) == ["mu", "tau", "theta"]
    assert [d["name"] for d in hierarchical_fit.diagnostics()] == ["mu", "tau", "theta"]
    assert hierarchical_fit.metadata["dimensions"] == {"obs": 3}


# ----- summary, diagnostics, telemetry, metadata, repr

DIAGNOSTIC_KEYS = ["name", "mean", "std", "hdi_3%", "hdi_97%", "ess_bulk", "ess_tail", "r_hat", "mcse_mean"]


def test_summary_is_the_table_and_prints_nothing(fit):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        text = fit.summary()
    assert out.getvalue() == ""
    lines = text.split("\n")
    assert lines[0] == "4 chains × 300 draws per chain" and lines[1] == ""
    assert lines[2].split() == ["Parameter", "mean", "std", "hdi_3%", "hdi_97%", "ess_bulk", "ess_tail", "r_hat", "mcse_mean"]
    assert set(lines[3]) == {"─"}
    assert lines[4].split()[0] == "mu" and len(lines) >= 16
    assert any(line.startswith("Mean accept rate: ") and "│  Divergences: " in line for line in lines)


def test_diagnostics_match_arviz_on_the_same_draws(fit):
    az = pytest.importorskip("arviz")
    draws = fit.get_samples_2d()
    dataset = az.convert_to_dataset(draws)
    reference = {
        "r_hat": az.rhat(dataset, method="rank"),
        "ess_bulk": az.ess(dataset, method="bulk"),
        "ess_tail": az.ess(dataset, method="tail"),
        "mcse_mean": az.mcse(dataset, method="mean"),
    }
    rows = fit.diagnostics()
    assert [r["name"] for r in rows] == list(draws)
    for row in rows:
        assert list(row) == DIAGNOSTIC_KEYS
        assert row["mean"] == pytest.approx(draws[row["name"]].mean(), rel=1e-12, abs=1e-14)
        for key, values in reference.items():
            assert row[key] == pytest.approx(float(values[row["name"]]), rel=1e-8), (row["name"], key)


def test_transition_diagnostics_layout(fit):
    t = fit.transition_diagnostics()
    assert list(t) == ["total_transitions", "total_warmup_transitions", "total_draw_transitions", "total_divergences",
                       "total_leapfrog_steps", "mean_accept_prob", "mean_energy_error", "max_abs_energy_error", "chains"]
    assert (t["total_transitions"], t["total_warmup_transitions"], t["total_draw_transitions"]) == (2400, 1200, 1200)
    assert [c["chain"] for c in t["chains"]] == [0, 1, 2, 3]
    assert list(t["chains"][0]) == ["chain", "transitions", "warmup_transitions", "draw_transitions", "divergences",
                                    "accepted_transitions", "mean_accept_prob", "mean_energy_error",
                                    "max_abs_energy_error", "mean_step_size", "max_tree_depth", "total_leapfrog_steps"]
    assert sum(c["total_leapfrog_steps"] for c in t["chains"]) == t["total_leapfrog_steps"]
    assert t["mean_accept_prob"] == pytest.approx(
        sum(c["mean_accept_prob"] * c["draw_transitions"] for c in t["chains"]) / 1200, rel=1e-12)


def test_metadata(fit):
    meta = fit.metadata
    assert meta == {"kernel": "graph_mcmc", "chains": 4, "draws": 300,
                    "prediction_axes": ("chain", "draw", "observation"), "dimensions": {"obs": 8}}
    assert list(meta) == ["kernel", "chains", "draws", "prediction_axes", "dimensions"]
    b = ModelBuilder()
    b.normal_prior("a", 0.0, 1.0)
    prior_only = zorvik.sample(b.build(), chains=1, draws=10, warmup=10, show_progress=False)
    assert prior_only.metadata["dimensions"] == {}
    t = ModelBuilder(data={"y": [1.0, 2.0, 3.0]}, dims={"y": "time"})
    t.normal_likelihood("y_obs", t.normal_prior("m", 0.0, 1.0), 1.0, "y")
    timed = zorvik.sample(t.build(), chains=1, draws=10, warmup=10, show_progress=False)
    assert timed.metadata["dimensions"] == {"time": 3}


def test_repr(fit):
    text = repr(fit)
    lines = text.split("\n")
    assert lines[0] == "zorvik FitResult (4 chains × 300 draws)"
    means, stds = fit.mean(), fit.std()
    assert lines[1] == f"  mu: mean={means['mu']:.4f}, std={stds['mu']:.4f}"
    assert len(lines) == 11 and not text.endswith("\n")


# ----- the shared helpers on hand-made results


def test_helpers_on_empty_and_odd_results(hooks):
    flat, by_chain, diag, telemetry = hooks.result_views(["a", "b"], [])
    assert [v.shape for v in flat.values()] == [(0,), (0,)]
    assert [v.shape for v in by_chain.values()] == [(0, 0), (0, 0)]
    assert telemetry["total_transitions"] == 0 and telemetry["mean_accept_prob"] == 0.0 and telemetry["chains"] == []
    assert hooks.result_views([], [[[], []]])[:3] == ({}, {}, [])
    flat, by_chain, _, _ = hooks.result_views(["a", "b"], [[[1.0, 2.0], [3.0, 4.0]], [[5.0, 6.0], [7.0, 8.0]]])
    np.testing.assert_array_equal(flat["a"], [1.0, 3.0, 5.0, 7.0])
    np.testing.assert_array_equal(by_chain["b"], [[2.0, 4.0], [6.0, 8.0]])
    assert hooks.named_values(["a", "b", "c"], [1.0, 2.0]) == {"a": 1.0, "b": 2.0}


def test_diagnostics_list_keeps_infinite_r_hat_only(hooks):
    nan, inf = float("nan"), float("inf")
    rows = hooks.diagnostics_rows(
        ["nan_ess", "inf_rhat", "nan_rhat", "neg_inf_rhat"],
        [[1.0, 2.0, 0.0, 3.0, nan, 5.0, 1.0, 0.1],
         [1.0, inf, 0.0, 3.0, 4.0, 5.0, inf, 0.1],
         [1.0, 2.0, 0.0, 3.0, 4.0, 5.0, nan, -inf],
         [1.0, 2.0, 0.0, 3.0, 4.0, 5.0, -inf, 0.1]],
    )
    assert all(list(r) == DIAGNOSTIC_KEYS for r in rows)
    assert rows[0]["ess_bulk"] is None and rows[0]["r_hat"] == 1.0
    assert rows[1]["r_hat"] == inf and rows[1]["std"] is None
    assert rows[2]["r_hat"] is None and rows[2]["mcse_mean"] is None
    assert rows[3]["r_hat"] == -inf


def test_sampler_stats_head(hooks):
    stats = hooks.sampler_stats("gibbs", 1, 5, "full")
    assert stats == {"sampler": "gibbs", "chains": 1, "draws": 5, "divergences": None, "acceptance_rate": None,
                     "numerical_failures": 0, "diagnostic_coverage": "full",
                     "r_hat_method": "rank-normalized folded split", "independent_chain_comparison": False,
                     "diagnostics_available": False}
    assert list(stats)[-1] == "diagnostics_available"
    later = hooks.sampler_stats("gibbs", 2, 6, "full")
    assert later["independent_chain_comparison"] is True and later["diagnostics_available"] is True


# ----- compiled log densities against SciPy


def logistic(u):
    return 1.0 / (1.0 + math.exp(-u))


def prior_cases():
    st = pytest.importorskip("scipy.stats")
    return [
        (lambda b: b.normal_prior("a", 1.0, 2.0), lambda u: st.norm(1.0, 2.0).logpdf(u)),
        (lambda b: b.half_normal_prior("a", 2.0), lambda u: st.halfnorm(scale=2.0).logpdf(math.exp(u)) + u),
        (lambda b: b.exponential_prior("a", 1.5), lambda u: st.expon(scale=1 / 1.5).logpdf(math.exp(u)) + u),
        (lambda b: b.log_normal_prior("a", 0.3, 0.7),
         lambda u: st.lognorm(s=0.7, scale=math.exp(0.3)).logpdf(math.exp(u)) + u),
        (lambda b: b.student_t_prior("a", 3.0, 1.0, 2.0), lambda u: st.t(3.0, loc=1.0, scale=2.0).logpdf(u)),
        (lambda b: b.uniform_prior("a", -1.0, 3.0),
         lambda u: st.uniform(-1.0, 4.0).logpdf(-1.0 + 4.0 * logistic(u)) + math.log(4.0 * logistic(u) * (1 - logistic(u)))),
        (lambda b: b.gamma_prior("a", 2.0, 3.0), lambda u: st.gamma(2.0, scale=1 / 3.0).logpdf(math.exp(u)) + u),
        (lambda b: b.beta_prior("a", 1.5, 2.5),
         lambda u: st.beta(1.5, 2.5).logpdf(logistic(u)) + math.log(logistic(u) * (1 - logistic(u)))),
    ]


def check_density(hooks, spec, x, expected):
    value, gradient, _ = hooks.spec_log_density(spec, x)
    assert value == pytest.approx(expected(np.array(x)), rel=1e-10, abs=1e-10)
    h = 1e-6
    for i in range(len(x)):
        up, down = list(x), list(x)
        up[i] += h
        down[i] -= h
        numeric = (hooks.spec_log_density(spec, up)[0] - hooks.spec_log_density(spec, down)[0]) / (2 * h)
        assert gradient[i] == pytest.approx(numeric, rel=1e-5, abs=1e-6)


@pytest.mark.parametrize("point", [-0.7, 0.4, 1.3])
def test_prior_log_densities_match_scipy_with_jacobians(hooks, point):
    for declare, expected in prior_cases():
        b = ModelBuilder()
        declare(b)
        check_density(hooks, b.build(), [point], lambda x: expected(float(x[0])))


def test_vector_normal_log_density(hooks):
    st = pytest.importorskip("scipy.stats")
    b = ModelBuilder()
    b.vector_normal_prior("w", 3, 0.5, 2.0)
    check_density(hooks, b.build(), [0.1, -1.0, 2.0], lambda x: st.norm(0.5, 2.0).logpdf(x).sum())


def test_likelihood_log_densities_match_scipy(hooks):
    st = pytest.importorskip("scipy.stats")
    x = np.array([0.2, -0.5, 1.0, 0.7])
    prior = st.norm(0.0, 1.0).logpdf
    families = [
        ("normal_likelihood", [1.5, -0.3, 0.8, 2.0], (0.7,), lambda eta, y: st.norm(eta, 0.7).logpdf(y)),
        ("bernoulli_logit_likelihood", [1.0, 0.0, 1.0, 1.0], (),
         lambda eta, y: st.bernoulli(1 / (1 + np.exp(-eta))).logpmf(y)),
        ("poisson_log_likelihood", [0.0, 3.0, 1.0, 2.0], (), lambda eta, y: st.poisson(np.exp(eta)).logpmf(y)),
        ("exponential_likelihood", [0.5, 2.0, 0.1, 1.0], (), lambda eta, y: st.expon(scale=np.exp(-eta)).logpdf(y)),
        ("log_normal_likelihood", [0.5, 2.0, 0.1, 1.0], (0.6,),
         lambda eta, y: st.lognorm(s=0.6, scale=np.exp(eta)).logpdf(y)),
        ("negative_binomial_likelihood", [0.0, 3.0, 1.0, 7.0], (2.5,),
         lambda eta, y: st.nbinom(2.5, 2.5 / (2.5 + np.exp(eta))).logpmf(y)),
    ]
    for method, y, scale, logp in families:
        b = ModelBuilder(data={"x": x, "y": y})
        beta = b.normal_prior("beta", 0.0, 1.0)
        getattr(b, method)("obs", beta * "x" + 0.25, *scale, "y")
        check_density(hooks, b.build(), [0.9],
                      lambda p: prior(p[0]) + logp(p[0] * x + 0.25, np.array(y)).sum())
