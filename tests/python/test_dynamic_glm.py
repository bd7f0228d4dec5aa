import json
import math
import re

import numpy as np
import pytest
from scipy import stats

import zorvik
from zorvik import (
    BayesianDynamicGLM,
    BayesianDynamicHurdleLogNormal,
    BayesianDynamicNegativeBinomial,
    BayesianDynamicPoisson,
    BayesianHierarchicalDynamicRegression,
    DynamicGLMFit,
    DynamicGLMForecast,
    InferenceError,
)

from helpers import outputs_per_worker_count, raises

NAN = float("nan")
SCALES = (
    "initial_mean=0.0, occurrence_initial_mean=0.0, coefficient_sd=1.0, group_sd=0.5, process_sd=0.1, "
    "shared_process_sd=0.0, observation_sd=1.0, dispersion=5.0"
)
FAMILY_ERROR = "family must be poisson, negative_binomial, hurdle_lognormal, or gaussian"
PANEL_ERROR = "invalid configuration: y must be a nonempty rectangular group-by-time panel"
OBSERVATION_ERROR = (
    "invalid configuration: observations must be supported finite values or NaN; counts must be exact nonnegative "
    "integers below 2^53"
)
SCHEDULE_ERROR = "invalid configuration: finite initial means and positive chains/draws/thin required"
EXOG_ERROR = "invalid configuration: exog must have shape [group,time,feature] with finite values"
EXPOSURE_FAMILY_ERROR = "invalid configuration: exposure is supported only for count families"
LEVEL_ERROR = "level must be finite and strictly between 0 and 1"
QUICK = dict(chains=2, draws=50, warmup=50)


def count_panel(groups=2, times=20, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(groups, times, 1))
    level = 1.0 + 0.4 * x[..., 0] + np.cumsum(rng.normal(scale=0.1, size=(groups, times)), axis=1)
    y = rng.poisson(np.exp(level)).astype(float)
    y[0, 3] = NAN
    return y, x


@pytest.fixture(scope="module")
def poisson_data():
    return count_panel()


@pytest.fixture(scope="module")
def poisson_fit(poisson_data):
    y, x = poisson_data
    return BayesianDynamicPoisson().fit(y, exog=x, seed=3, **QUICK)


@pytest.fixture(scope="module")
def hurdle_fit():
    rng = np.random.default_rng(2)
    y = np.where(rng.random((3, 20)) < 0.6, rng.lognormal(0.5, 0.4, size=(3, 20)), 0.0)
    y[2, 7] = NAN
    return BayesianDynamicHurdleLogNormal(observation_sd=0.5).fit(y, seed=4, **QUICK)


@pytest.fixture(scope="module")
def gaussian_fit():
    rng = np.random.default_rng(3)
    y = 2.0 + np.cumsum(rng.normal(scale=0.2, size=(3, 15)), axis=1) + rng.normal(scale=0.5, size=(3, 15))
    return BayesianHierarchicalDynamicRegression(initial_mean=2.0, observation_sd=0.5).fit(y, seed=5, **QUICK)


# ----- registration and the model class


def test_names_are_registered_first_in_order():
    assert zorvik.__all__[:7] == [
        "BayesianDynamicGLM",
        "DynamicGLMFit",
        "DynamicGLMForecast",
        "BayesianDynamicPoisson",
        "BayesianDynamicNegativeBinomial",
        "BayesianDynamicHurdleLogNormal",
        "BayesianHierarchicalDynamicRegression",
    ]


def test_signatures_and_docstrings():
    assert BayesianDynamicGLM.__text_signature__ == f'(family="poisson", *, {SCALES})'
    assert len(BayesianDynamicGLM.__doc__.splitlines()) == 4
    assert BayesianDynamicGLM.fit.__text_signature__ == (
        "($self, y, *, exog=None, exposure=None, chains=4, draws=1000, warmup=1000, thin=1, seed=42)"
    )
    assert BayesianDynamicGLM.prior_predictive.__text_signature__ == (
        "($self, steps, *, groups=1, exog=None, exposure=None, chains=1, draws=1000, seed=42)"
    )
    assert BayesianDynamicGLM.fit.__doc__ is None
    for factory in (BayesianDynamicPoisson, BayesianDynamicNegativeBinomial, BayesianDynamicHurdleLogNormal,
                    BayesianHierarchicalDynamicRegression):
        assert factory.__text_signature__ == f"(*, {SCALES})"
        assert factory.__doc__ is None
    assert DynamicGLMFit.state_samples.__text_signature__ == "($self, component=0)"
    assert DynamicGLMFit.state_samples.__doc__ == (
        "Training state paths [chain,draw,group,time]. Component 0 is severity or\n"
        "the count/Gaussian linear predictor; component 1 is hurdle occurrence."
    )
    assert DynamicGLMFit.from_json.__text_signature__ == "(json)"
    assert DynamicGLMFit.forecast.__text_signature__ == "($self, steps, *, exog=None, exposure=None, seed=43)"
    assert DynamicGLMForecast.interval.__text_signature__ == "($self, level=0.95)"
    assert DynamicGLMForecast.aggregate_observation_samples.__doc__ == (
        "Sum groups within each aligned posterior draw, preserving dependence."
    )


def test_result_classes_have_no_constructor():
    for cls in (DynamicGLMFit, DynamicGLMForecast):
        with raises(TypeError, f"No constructor defined for {cls.__name__}"):
            cls()


def fingerprint(model, y=((1.0, 0.0, 2.0),)):
    """What a model does with its settings: the fixed scales and a tiny fit's draws."""
    fit = model.fit([list(row) for row in y], chains=1, draws=3, warmup=2, seed=8)
    return fit.sampler_stats["fixed_parameters"], fit.to_json()


def test_factories_and_family_spellings_build_the_same_models():
    assert fingerprint(BayesianDynamicGLM()) == fingerprint(BayesianDynamicGLM("poisson"))
    assert fingerprint(BayesianDynamicGLM()) == fingerprint(BayesianDynamicPoisson())
    assert fingerprint(BayesianDynamicGLM("gaussian")) == fingerprint(BayesianDynamicGLM(family="gaussian"))
    assert fingerprint(BayesianDynamicGLM("gaussian")) == fingerprint(BayesianHierarchicalDynamicRegression())
    assert fingerprint(BayesianDynamicGLM("negative_binomial", dispersion=2.0)) == fingerprint(
        BayesianDynamicNegativeBinomial(dispersion=2.0))
    assert fingerprint(BayesianDynamicGLM("hurdle_lognormal")) == fingerprint(BayesianDynamicHurdleLogNormal())
    # The family is part of the saved configuration, and the keywords reach the configuration.
    assert '"family":"Gaussian"' in fingerprint(BayesianDynamicGLM("gaussian"))[1]
    fixed, _ = fingerprint(BayesianDynamicPoisson(coefficient_sd=2, group_sd=0, process_sd=0.25,
                                                  shared_process_sd=0.5, observation_sd=3, dispersion=7))
    assert fixed == {"coefficient_sd": 2.0, "group_sd": 0.0, "process_sd": 0.25, "shared_process_sd": 0.5,
                     "observation_sd": 3.0, "dispersion": 7.0}


@pytest.mark.parametrize(
    "args, keywords, message",
    [
        (("Poisson",), {}, FAMILY_ERROR),
        (("lognormal",), {}, FAMILY_ERROR),
        (("normal",), {"coefficient_sd": 0.0}, FAMILY_ERROR),  # the family is tested first
        ((), {"coefficient_sd": 0.0}, "invalid configuration: coefficient_sd must be finite and positive"),
        ((), {"coefficient_sd": 0.0, "process_sd": -1.0},
         "invalid configuration: coefficient_sd must be finite and positive"),
        ((), {"observation_sd": math.inf}, "invalid configuration: observation_sd must be finite and positive"),
        (("gaussian",), {"dispersion": 0.0}, "invalid configuration: dispersion must be finite and positive"),
        ((), {"group_sd": NAN}, "invalid configuration: group_sd must be finite and nonnegative"),
        ((), {"process_sd": -0.1}, "invalid configuration: process_sd must be finite and nonnegative"),
        ((), {"shared_process_sd": -1e-300},
         "invalid configuration: shared_process_sd must be finite and nonnegative"),
        ((), {"initial_mean": NAN}, SCHEDULE_ERROR),
        (("hurdle_lognormal",), {"occurrence_initial_mean": -math.inf}, SCHEDULE_ERROR),
    ],
)
def test_model_refusals(args, keywords, message):
    with raises(InferenceError, message):
        BayesianDynamicGLM(*args, **keywords)


def test_model_argument_errors():
    BayesianDynamicGLM(group_sd=0.0, process_sd=0.0, shared_process_sd=-0.0)  # zero scales are accepted
    with pytest.raises(TypeError, match=r"^argument 'family': "):
        BayesianDynamicGLM(3)
    with pytest.raises(TypeError, match=r"^argument 'dispersion': "):
        BayesianDynamicGLM(dispersion="5")
    with pytest.raises(TypeError):
        BayesianDynamicGLM("poisson", 0.0)  # the scales are keyword-only
    with pytest.raises(TypeError):
        BayesianDynamicPoisson(0.0)
    with pytest.raises(TypeError):
        BayesianDynamicPoisson(family="poisson")


# ----- fit refusals


def test_fit_schedule_and_rank_refusals():
    model = BayesianDynamicPoisson()
    y = [[1.0, 2.0, 3.0]]
    for keywords in ({"chains": 0}, {"thin": 0}, {"draws": 0}):
        with raises(InferenceError, SCHEDULE_ERROR):
            model.fit(y, **keywords)
    with raises(InferenceError, "invalid configuration: iteration count overflow"):
        model.fit(y, warmup=2**64 - 1, draws=1, thin=1)
    assert model.fit(y, chains=1, draws=2, warmup=0).draws == 2
    with pytest.raises(OverflowError):
        model.fit(y, chains=-1)
    with pytest.raises(TypeError, match=r"^argument 'seed': "):
        model.fit(y, seed=1.5)
    with raises(ValueError, "y must be two-dimensional; got 1 dimension(s)"):
        model.fit([1, 2, 3])
    with raises(ValueError, "exog must be three-dimensional; got 2 dimension(s)"):
        model.fit(y, exog=[[1.0, 2.0, 3.0]])
    with raises(ValueError, "exposure must be two-dimensional; got 1 dimension(s)"):
        model.fit(y, exposure=[1.0, 1.0, 1.0])
    with pytest.raises(TypeError):
        model.fit(y, [[[0.0]] * 3])  # exog is keyword-only


@pytest.mark.parametrize("y", [[], [[]], np.zeros((0, 3)), np.zeros((2, 0))])
def test_fit_refuses_empty_panels(y):
    with raises(InferenceError, PANEL_ERROR):
        BayesianDynamicPoisson().fit(y)


def test_ragged_rows_are_refused_while_reading_y():
    # Rows of unequal length never form a matrix, so the array reader refuses them, naming y.
    with pytest.raises(ValueError, match=r"^y "):
        BayesianDynamicPoisson().fit([[1.0, 2.0, 3.0], [1.0, 2.0, 3.0, 4.0]])


@pytest.mark.parametrize(
    "family, value, accepted",
    [
        ("poisson", 0.0, True), ("poisson", 2.0**53 - 1, True), ("poisson", 2.5, False), ("poisson", -1.0, False),
        ("poisson", 2.0**53, False), ("poisson", math.inf, False),
        ("negative_binomial", 4.0, True), ("negative_binomial", 0.5, False),
        ("hurdle_lognormal", 0.0, True), ("hurdle_lognormal", 3.7, True), ("hurdle_lognormal", -0.5, False),
        ("gaussian", -123.25, True), ("gaussian", math.inf, False), ("gaussian", -math.inf, False),
    ],
)
def test_fit_observation_support(family, value, accepted):
    # One cell carries the value under test; NaN anywhere else is a missing value.
    y = [[value, NAN, 1.0]]
    model = BayesianDynamicGLM(family, initial_mean=20.0 if value > 1e6 else 0.0, coefficient_sd=0.1)
    if accepted:
        fit = model.fit(y, chains=1, draws=2, warmup=1)
        assert fit.observed_count == 2
    else:
        with raises(InferenceError, OBSERVATION_ERROR):
            model.fit(y, chains=1, draws=2, warmup=1)


def test_fit_design_refusals():
    y = [[1.0, 0.0, 2.0], [0.0, 1.0, 3.0]]
    poisson = BayesianDynamicPoisson()
    good_exog = np.zeros((2, 3, 2))
    poisson.fit(y, exog=good_exog, chains=1, draws=2, warmup=1)
    for exog in (good_exog[:1], good_exog[:, :2], np.full((2, 3, 2), math.inf), good_exog[..., :1] + [[[1.0]] * 3,
                                                                                         [[-math.inf]] * 3]):
        with raises(InferenceError, EXOG_ERROR):
            poisson.fit(y, exog=exog, chains=1, draws=2, warmup=1)
    with raises(InferenceError, "invalid configuration: exposure must have shape [group,time] with finite "
                                "nonnegative values"):
        poisson.fit(y, exposure=[[1.0, 1.0, -1.0], [1.0, 1.0, 1.0]])
    for family in ("gaussian", "hurdle_lognormal"):
        with raises(InferenceError, EXPOSURE_FAMILY_ERROR):
            BayesianDynamicGLM(family).fit(y, exposure=np.ones((2, 3)))
    # A positive count where nothing is exposed is impossible; a zero count (or a missing one) is not.
    with raises(InferenceError, "invalid configuration: positive counts are impossible at zero exposure"):
        poisson.fit([[3.0, 1.0]], exposure=[[0.0, 1.0]])
    for value in (0.0, NAN):
        assert poisson.fit([[value, 1.0]], exposure=[[0.0, 1.0]], chains=1, draws=2, warmup=1).chains == 1


def test_fit_size_limit_and_chain_failures():
    limit_head = "invalid configuration: dynamic GLM would materialize 25000004 values, above the safety limit"
    with pytest.raises(InferenceError, match="^" + re.escape(limit_head)):
        # n = (1 + 1) x (1 + 1) = 4 latent values per draw.
        BayesianDynamicPoisson().fit([[1.0]], chains=1, draws=6_250_001)
    with raises(InferenceError,
                "numerical failure: initial likelihood is not finite; review data and prior scales"):
        BayesianDynamicPoisson(initial_mean=1000.0).fit([[1.0, 2.0]], chains=3, draws=2, warmup=1)


# ----- the panel likelihood against SciPy


def softplus(q):
    return np.logaddexp(0.0, q)


def scipy_group_log_likelihoods(family, y, eta, q=None, exposure=None, sd=1.0, dispersion=5.0):
    y = np.asarray(y, float)
    e = np.ones_like(y) if exposure is None else np.asarray(exposure, float)
    observed = ~np.isnan(y)
    terms = np.zeros_like(y)
    with np.errstate(divide="ignore"):
        if family == "poisson":
            terms = np.where(e > 0, stats.poisson.logpmf(np.nan_to_num(y), np.exp(eta) * e), 0.0)
        elif family == "negative_binomial":
            mu = np.exp(eta) * e
            terms = np.where(e > 0, stats.nbinom.logpmf(np.nan_to_num(y), dispersion, dispersion / (dispersion + mu)),
                             0.0)
        elif family == "gaussian":
            terms = stats.norm.logpdf(y, loc=eta, scale=sd)
        else:
            positive = np.nan_to_num(y) > 0
            log_p = -softplus(-q)
            amount = stats.lognorm.logpdf(np.where(positive, y, 1.0), s=sd, scale=np.exp(eta))
            terms = np.where(positive, log_p + amount, -softplus(q))
    return np.where(observed, terms, 0.0).sum(axis=1)


@pytest.mark.parametrize("family", ["poisson", "negative_binomial", "gaussian", "hurdle_lognormal"])
def test_group_log_likelihood_is_scipys_sum_over_observed_cells(hooks, family):
    rng = np.random.default_rng(11)
    groups, times = 3, 8
    eta = rng.normal(0.5, 1.0, size=(groups, times))
    q = rng.normal(0.0, 1.5, size=(groups, times)) if family == "hurdle_lognormal" else None
    if family in ("poisson", "negative_binomial"):
        y = rng.poisson(3.0, size=(groups, times)).astype(float)
        y[0, 0] = 0.0
        exposure = rng.uniform(0.5, 3.0, size=(groups, times))
        exposure[1, 2] = 0.0
        y[1, 2] = 0.0
    elif family == "gaussian":
        y, exposure = rng.normal(1.0, 2.0, size=(groups, times)), None
    else:
        y = np.where(rng.random((groups, times)) < 0.5, rng.lognormal(0.3, 0.8, size=(groups, times)), 0.0)
        exposure = None
    y[2, 5] = NAN
    y[1, 1] = NAN
    got = hooks.dynamic_glm_group_log_likelihoods(family, y, eta, occurrence=q, exposure=exposure,
                                                  observation_sd=0.7, dispersion=2.5)
    want = scipy_group_log_likelihoods(family, y, eta, q=q, exposure=exposure, sd=0.7, dispersion=2.5)
    np.testing.assert_allclose(got, want, rtol=1e-11, atol=1e-11)


def test_group_log_likelihood_edges(hooks):
    f = hooks.dynamic_glm_group_log_likelihoods
    # A group with nothing observed contributes 0.
    assert f("gaussian", [[NAN, NAN]], [[0.0, 0.0]]) == [0.0]
    # Zero exposure: a zero count contributes nothing, a positive one is impossible.
    assert f("poisson", [[0.0]], [[1.0]], exposure=[[0.0]]) == [0.0]
    assert f("negative_binomial", [[2.0]], [[1.0]], exposure=[[0.0]]) == [-math.inf]
    # A rate that underflows to 0 is scored on the log scale, not as an impossible count.
    assert f("poisson", [[2.0]], [[-800.0]]) == [pytest.approx(-1600.0 - math.log(2.0), abs=1e-9)]
    # Hurdle with an even occurrence logit: a zero costs ln 2; a positive amount ln 2 plus its density.
    assert f("hurdle_lognormal", [[0.0]], [[0.0]], occurrence=[[0.0]]) == [pytest.approx(-math.log(2.0))]
    assert f("hurdle_lognormal", [[2.0]], [[0.3]], occurrence=[[0.0]], observation_sd=0.5) == [
        pytest.approx(-math.log(2.0) + stats.lognorm.logpdf(2.0, s=0.5, scale=math.exp(0.3)))]
    # Extreme occurrence logits stay finite (the softplus is evaluated stably).
    got = f("hurdle_lognormal", [[0.0, 1.0]], [[0.0, 0.0]], occurrence=[[-800.0, 800.0]])
    assert got == [pytest.approx(stats.lognorm.logpdf(1.0, s=1.0), rel=1e-15)]


# ----- fit results


def test_parameter_names(poisson_fit, hurdle_fit):
    assert poisson_fit.param_names == [
        "population_beta[0,0]", "population_beta[0,1]", "beta[0,0,0]", "beta[0,0,1]", "terminal_state[0,0]",
        "beta[0,1,0]", "beta[0,1,1]", "terminal_state[0,1]",
    ]
    names = hurdle_fit.param_names
    assert len(names) == 2 * (1 + 3 * 2)
    assert names[:7] == ["population_beta[0,0]", "beta[0,0,0]", "terminal_state[0,0]", "beta[0,1,0]",
                         "terminal_state[0,1]", "beta[0,2,0]", "terminal_state[0,2]"]
    assert names[7:] == [name.replace("[0", "[1", 1) for name in names[:7]]


def test_posterior_arrays(poisson_fit):
    assert (poisson_fit.chains, poisson_fit.draws, poisson_fit.groups) == (2, 50, 2)
    assert poisson_fit.observed_count == 39  # one of the 40 cells is missing
    two = poisson_fit.get_samples_2d()
    flat = poisson_fit.get_samples()
    assert list(two) == poisson_fit.param_names == list(flat)
    for name in two:
        assert two[name].shape == (2, 50) and two[name].dtype == np.float64
        assert flat[name].shape == (100,)
        np.testing.assert_array_equal(flat[name][:50], two[name][0])
        np.testing.assert_array_equal(flat[name], two[name].ravel())
    # Each call builds new arrays.
    two["beta[0,0,0]"][:] = 0.0
    assert not np.all(poisson_fit.get_samples_2d()["beta[0,0,0]"] == 0.0)


def test_state_samples(poisson_fit, hurdle_fit):
    states = poisson_fit.state_samples()
    assert states.shape == (2, 50, 2, 20)
    two = poisson_fit.get_samples_2d()
    for g in range(2):
        np.testing.assert_array_equal(states[:, :, g, -1], two[f"terminal_state[0,{g}]"])
    with raises(InferenceError, "invalid component index 1; this model has 1 state component(s)"):
        poisson_fit.state_samples(1)
    occurrence = hurdle_fit.state_samples(1)
    assert occurrence.shape == (2, 50, 3, 20)
    np.testing.assert_array_equal(occurrence[:, :, 2, -1], hurdle_fit.get_samples_2d()["terminal_state[1,2]"])
    assert not np.array_equal(occurrence, hurdle_fit.state_samples(component=0))
    with raises(InferenceError, "invalid component index 2; this model has 2 state component(s)"):
        hurdle_fit.state_samples(2)
    with pytest.raises(OverflowError):
        hurdle_fit.state_samples(-1)
    with pytest.raises(TypeError, match=r"^argument 'component': "):
        hurdle_fit.state_samples("0")


def test_sampler_stats_summary_and_diagnostics(poisson_fit):
    stats_ = poisson_fit.sampler_stats
    assert list(stats_) == [
        "sampler", "chains", "draws", "divergences", "acceptance_rate", "numerical_failures", "diagnostic_coverage",
        "r_hat_method", "independent_chain_comparison", "diagnostics_available", "likelihood_evaluations",
        "likelihood_evaluations_include_warmup", "fixed_parameters", "joint_group_draws",
    ]
    assert stats_["sampler"] == "block_elliptical_slice"
    assert stats_["diagnostic_coverage"] == (
        "population and group coefficients and terminal states; not every historical state")
    assert (stats_["chains"], stats_["draws"]) == (2, 50)
    evaluations = stats_["likelihood_evaluations"]
    # At least one proposal for each of the 2 (G + 1) blocks of every iteration, plus the initial fill.
    assert len(evaluations) == 2 and all(type(n) is int and n >= 1 + 100 * 6 for n in evaluations)
    assert stats_["likelihood_evaluations_include_warmup"] is True
    assert list(stats_["fixed_parameters"]) == [
        "coefficient_sd", "group_sd", "process_sd", "shared_process_sd", "observation_sd", "dispersion"]
    assert stats_["joint_group_draws"] is True

    summary = poisson_fit.summary()
    assert summary.startswith("2 chains × 50 draws per chain")
    assert "Sampler: block elliptical slice (latent Gaussian prior); scales and dispersion fixed" in summary
    diagnostics = poisson_fit.diagnostics()
    assert [d["name"] for d in diagnostics] == poisson_fit.param_names
    assert list(diagnostics[0]) == ["name", "mean", "std", "hdi_3%", "hdi_97%", "ess_bulk", "ess_tail", "r_hat",
                                    "mcse_mean"]
    mean = poisson_fit.get_samples()["population_beta[0,1]"].mean()
    assert diagnostics[1]["mean"] == pytest.approx(mean, rel=1e-12)


def test_entirely_missing_panel_counts_every_block_once():
    fit = BayesianDynamicGLM("gaussian").fit([[NAN, NAN, NAN], [NAN, NAN, NAN]], chains=2, draws=4, warmup=3)
    assert fit.observed_count == 0
    # Every first proposal is accepted: 1 + iterations x 2K(G + 1) evaluations per chain.
    assert fit.sampler_stats["likelihood_evaluations"] == [1 + 7 * 6] * 2


def test_to_arviz(poisson_fit, poisson_data):
    pytest.importorskip("arviz")
    data = poisson_fit.to_arviz()
    posterior = data["posterior"] if not hasattr(data, "posterior") else data.posterior
    observed = data["observed_data"] if not hasattr(data, "observed_data") else data.observed_data
    assert set(posterior.data_vars) == set(poisson_fit.param_names)
    assert list(observed.data_vars) == ["y"]
    np.testing.assert_array_equal(observed["y"].values, poisson_data[0])  # NaN kept


# ----- the artifact


def test_artifact_round_trip(poisson_fit, poisson_data):
    text = poisson_fit.to_json()
    document = json.loads(text)
    assert list(document) == ["version", "posterior", "observations"] and document["version"] == 1
    assert list(document["posterior"])[0] == "config" and list(document["posterior"]["config"])[0] == "family"
    assert document["observations"][0][3] is None
    restored = DynamicGLMFit.from_json(text)
    assert restored.to_json() == text
    assert restored.param_names == poisson_fit.param_names
    assert (restored.chains, restored.draws, restored.groups, restored.observed_count) == (2, 50, 2, 39)
    for name, values in poisson_fit.get_samples_2d().items():
        np.testing.assert_array_equal(restored.get_samples_2d()[name], values)
    np.testing.assert_array_equal(restored.state_samples(), poisson_fit.state_samples())
    assert restored.sampler_stats == poisson_fit.sampler_stats
    assert restored.summary() == poisson_fit.summary()
    # A restored fit forecasts exactly as the original.
    future = np.zeros((2, 4, 1))
    for seed in (43, 7):
        original = poisson_fit.forecast(4, exog=future, seed=seed)
        again = restored.forecast(4, exog=future, seed=seed)
        np.testing.assert_array_equal(again.observation_samples, original.observation_samples)
        np.testing.assert_array_equal(again.mean_samples, original.mean_samples)


def test_artifact_refusals(poisson_fit):
    text = poisson_fit.to_json()
    document = json.loads(text)
    with raises(InferenceError, "invalid configuration: unsupported dynamic GLM artifact version"):
        DynamicGLMFit.from_json(json.dumps(dict(document, version=2)))
    with pytest.raises(InferenceError, match=r"^invalid configuration: unknown field `format`"):
        DynamicGLMFit.from_json(json.dumps(dict(document, format="zorvik.dynamic_glm")))
    with pytest.raises(InferenceError, match=r"^invalid configuration: .* at line 1 column \d+$"):
        DynamicGLMFit.from_json(text + "x")
    edited = json.loads(text)
    edited["observations"][0][0] = 2.5  # not a count
    with raises(InferenceError, "invalid configuration: saved observations do not match fitted metadata"):
        DynamicGLMFit.from_json(json.dumps(edited))
    edited = json.loads(text)
    edited["observations"][0][0] = None  # one observation fewer than observed_count
    with raises(InferenceError, "invalid configuration: saved observations do not match fitted metadata"):
        DynamicGLMFit.from_json(json.dumps(edited))
    with pytest.raises(TypeError, match=r"^argument 'json': "):
        DynamicGLMFit.from_json(3)


def test_artifact_record_forms_and_declared_sizes(poisson_fit):
    document = json.loads(poisson_fit.to_json())
    # A record may also be written as the array of its field values, and nothing may follow it.
    as_array = [document["version"], document["posterior"], document["observations"]]
    assert DynamicGLMFit.from_json(json.dumps(as_array)).to_json() == poisson_fit.to_json()
    with pytest.raises(InferenceError, match=r"^invalid configuration: trailing characters at line 1 column \d+$"):
        DynamicGLMFit.from_json(json.dumps(as_array + [0]))
    # Declared sizes are multiplied with overflow checks before anything is sized from them.
    document["posterior"]["groups"] = document["posterior"]["time_count"] = 2**63
    with pytest.raises(InferenceError, match=r"^invalid configuration: dynamic GLM size overflows and exceeds the "
                                             r"safety limit of 25 million values"):
        DynamicGLMFit.from_json(json.dumps(document))


def test_artifact_refuses_group_coefficients_that_break_a_zero_group_sd():
    fit = BayesianDynamicGLM("gaussian", group_sd=0.0).fit([[0.5, 1.0], [0.2, NAN]], chains=1, draws=2, warmup=1)
    document = json.loads(fit.to_json())
    beta = document["posterior"]["chains"][0][0]["coefficients"][0][1]
    population = document["posterior"]["chains"][0][0]["population_coefficients"][0]
    assert beta == population
    beta[0] += 0.5
    with raises(InferenceError, "invalid configuration: zero group_sd requires group coefficients to equal "
                                "population coefficients"):
        DynamicGLMFit.from_json(json.dumps(document))


# ----- forecasts


@pytest.fixture(scope="module")
def poisson_forecast(poisson_fit):
    return poisson_fit.forecast(6, exog=np.zeros((2, 6, 1)))


def test_forecast_shapes_and_summaries(poisson_forecast):
    f = poisson_forecast
    assert (f.chains, f.draws, f.groups, f.steps) == (2, 50, 2, 6)
    assert f.mean_samples.shape == f.observation_samples.shape == (2, 50, 2, 6)
    assert f.occurrence_samples is None and f.positive_mean_samples is None
    assert f.mean.shape == f.observation_mean.shape == (2, 6)
    np.testing.assert_allclose(f.mean, f.mean_samples.mean(axis=(0, 1)), rtol=1e-12)
    np.testing.assert_allclose(f.observation_mean, f.observation_samples.mean(axis=(0, 1)), rtol=1e-12)
    observations = f.observation_samples
    assert np.all(observations == np.round(observations)) and np.all(observations >= 0)
    assert f.interval_kind == "pointwise_equal_tailed"
    assert f.uncertainty_kind == "parameter_integrated_posterior_predictive_conditional_on_fixed_scales"


def test_forecast_intervals_pool_each_groups_draws(poisson_forecast):
    f = poisson_forecast
    for method, samples in ((f.interval, f.observation_samples), (f.mean_interval, f.mean_samples)):
        for level in (0.95, 0.5):
            lower, upper = method(level)
            assert lower.shape == upper.shape == (2, 6)
            assert np.all(lower <= upper)
            pooled = samples.reshape(-1, 2, 6)
            np.testing.assert_allclose(lower, np.quantile(pooled, (1 - level) * 0.5, axis=0), rtol=1e-12)
            np.testing.assert_allclose(upper, np.quantile(pooled, (level + 1) * 0.5, axis=0), rtol=1e-12)
    np.testing.assert_array_equal(f.interval()[0], f.interval(0.95)[0])
    for bad in (1.0, 0.0, -0.0, NAN, math.inf):
        with raises(ValueError, LEVEL_ERROR):
            f.interval(bad)
        with raises(ValueError, LEVEL_ERROR):
            f.mean_interval(bad)
    with pytest.raises(TypeError, match=r"^argument 'level': "):
        f.interval("0.5")


def test_forecast_aggregate_sums_groups_within_each_draw(poisson_forecast):
    aggregate = poisson_forecast.aggregate_observation_samples
    samples = poisson_forecast.observation_samples
    assert aggregate.shape == (2, 50, 6)
    np.testing.assert_array_equal(aggregate, samples[:, :, 0, :] + samples[:, :, 1, :])


def test_aggregate_overflow_is_refused():
    # Each group's values are finite, their sum is not.
    model = BayesianDynamicGLM("gaussian", initial_mean=1e308, coefficient_sd=1e-300, group_sd=0.0, process_sd=0.0)
    forecast = model.prior_predictive(2, groups=2, draws=3)
    assert np.all(np.isfinite(forecast.observation_samples))
    with raises(InferenceError, "aggregate predictive values overflowed"):
        forecast.aggregate_observation_samples


def test_forecast_arrays_are_read_only_views(poisson_forecast):
    samples = poisson_forecast.observation_samples
    assert not samples.flags.writeable
    with pytest.raises(ValueError):
        samples[0, 0, 0, 0] = 1.0
    np.testing.assert_array_equal(poisson_forecast.observation_samples, samples)


def test_forecast_seeds_and_refusals(poisson_fit, poisson_forecast):
    future = np.zeros((2, 6, 1))
    np.testing.assert_array_equal(poisson_fit.forecast(6, exog=future, seed=43).observation_samples,
                                  poisson_forecast.observation_samples)
    assert not np.array_equal(poisson_fit.forecast(6, exog=future, seed=44).observation_samples,
                              poisson_forecast.observation_samples)
    with raises(InferenceError, "invalid configuration: steps must be positive"):
        poisson_fit.forecast(0, exog=future)
    with raises(InferenceError, "invalid configuration: future exog required for every fitted feature"):
        poisson_fit.forecast(6)
    with raises(InferenceError, EXOG_ERROR):
        poisson_fit.forecast(6, exog=np.zeros((2, 5, 1)))
    with raises(InferenceError, EXOG_ERROR):
        poisson_fit.forecast(6, exog=np.zeros((2, 6, 2)))
    with raises(ValueError, "exog must be three-dimensional; got 2 dimension(s)"):
        poisson_fit.forecast(6, exog=np.zeros((2, 6)))
    with pytest.raises(TypeError):
        poisson_fit.forecast(6, future)  # exog is keyword-only
    # Exposure scales the count mean; zero exposure means a zero mean and a zero count. The count draws
    # then differ in number, so the streams agree only up to the first cell of each chain.
    exposure = np.ones((2, 6))
    exposure[1, 2] = 0.0
    exposure[0, 0] = 3.0
    exposed = poisson_fit.forecast(6, exog=future, exposure=exposure)
    assert np.all(exposed.mean_samples[:, :, 1, 2] == 0.0) and np.all(exposed.observation_samples[:, :, 1, 2] == 0)
    np.testing.assert_allclose(exposed.mean_samples[:, 0, 0, 0], 3.0 * poisson_forecast.mean_samples[:, 0, 0, 0],
                               rtol=1e-12)


def test_gaussian_forecast(gaussian_fit):
    f = gaussian_fit.forecast(3, seed=1)
    assert f.observation_samples.shape == (2, 50, 3, 3)
    assert f.occurrence_samples is None
    with raises(InferenceError, EXPOSURE_FAMILY_ERROR):
        gaussian_fit.forecast(3, exposure=np.ones((3, 3)))


def test_hurdle_forecast(hurdle_fit):
    f = hurdle_fit.forecast(4, seed=2)
    shape = (2, 50, 3, 4)
    assert f.occurrence_samples.shape == f.positive_mean_samples.shape == f.mean_samples.shape == shape
    p, m = f.occurrence_samples, f.positive_mean_samples
    assert np.all((p > 0) & (p < 1)) and np.all(m > 0)
    np.testing.assert_allclose(f.mean_samples, p * m, rtol=1e-15)
    observations = f.observation_samples
    assert np.all(observations >= 0) and np.any(observations == 0) and np.any(observations > 0)


def test_negative_binomial_fit_and_forecast():
    y, _ = count_panel(groups=2, times=12, seed=5)
    fit = BayesianDynamicNegativeBinomial(dispersion=3.0).fit(y, chains=1, draws=20, warmup=20, seed=1)
    f = fit.forecast(3)
    assert f.observation_samples.shape == (1, 20, 2, 3)
    assert np.all(f.observation_samples == np.round(f.observation_samples))


# ----- prior prediction


def test_prior_predictive_shapes_and_refusals():
    f = BayesianDynamicPoisson().prior_predictive(5)
    assert (f.chains, f.draws, f.groups, f.steps) == (1, 1000, 1, 5)
    g = BayesianDynamicHurdleLogNormal().prior_predictive(5, groups=4, chains=2, draws=3, seed=9)
    assert g.mean_samples.shape == g.occurrence_samples.shape == (2, 3, 4, 5)
    again = BayesianDynamicHurdleLogNormal().prior_predictive(5, groups=4, chains=2, draws=3, seed=9)
    np.testing.assert_array_equal(again.observation_samples, g.observation_samples)
    for args, keywords in (((0,), {}), ((5,), {"groups": 0})):
        with raises(InferenceError, "invalid configuration: groups and steps must be positive"):
            BayesianDynamicPoisson().prior_predictive(*args, **keywords)
    with raises(InferenceError, EXPOSURE_FAMILY_ERROR):
        BayesianDynamicGLM("gaussian").prior_predictive(2, exposure=[[1.0, 1.0]])
    with raises(InferenceError, EXOG_ERROR):
        BayesianDynamicPoisson().prior_predictive(2, groups=2, exog=np.zeros((1, 2, 1)))
    with pytest.raises(TypeError, match=r"^argument 'groups': "):
        BayesianDynamicPoisson().prior_predictive(2, groups="2")
    with pytest.raises(InferenceError, match=r"^invalid configuration: dynamic GLM would materialize 25000004 "):
        BayesianDynamicPoisson().prior_predictive(1, draws=6_250_001)


def test_gaussian_prior_predictive_moments_match_the_closed_form():
    # y_s = initial_mean + coefficient_sd z + group_sd z' + sum of s + 1 increments + observation_sd e.
    c, g, p, s, o = 0.7, 0.4, 0.3, 0.2, 0.5
    model = BayesianDynamicGLM("gaussian", initial_mean=1.5, coefficient_sd=c, group_sd=g, process_sd=p,
                               shared_process_sd=s, observation_sd=o)
    f = model.prior_predictive(4, chains=2, draws=4000, seed=3)
    n = 8000
    steps = np.arange(1, 5)
    mean_variance = c**2 + g**2 + steps * (p**2 + s**2)
    for samples, variance in ((f.mean_samples, mean_variance), (f.observation_samples, mean_variance + o**2)):
        pooled = samples.reshape(n, 4)
        assert np.all(np.abs(pooled.mean(axis=0) - 1.5) < 4 * np.sqrt(variance / n))
        assert np.all(np.abs(pooled.var(axis=0, ddof=1) - variance) < 4 * variance * np.sqrt(2 / (n - 1)))


# ----- determinism


def test_same_seed_same_draws_for_every_worker_count():
    script = (
        "import numpy as np, zorvik\n"
        "y = [[1.0, 0.0, 3.0, 2.0, float('nan')], [4.0, 2.0, 5.0, 1.0, 0.0]]\n"
        "fit = zorvik.BayesianDynamicNegativeBinomial().fit(y, chains=3, draws=20, warmup=10, seed=11)\n"
        "f = fit.forecast(3, seed=5)\n"
        "print(fit.to_json())\n"
        "print(f.observation_samples.tobytes().hex())\n"
    )
    assert len(outputs_per_worker_count(script)) == 1


def test_one_fit_serves_many_threads_at_once(poisson_fit, poisson_forecast):
    from concurrent.futures import ThreadPoolExecutor

    future = np.zeros((2, 6, 1))

    def work(_):
        return poisson_fit.forecast(6, exog=future).observation_samples, poisson_fit.to_json()

    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(work, range(6)))
    text = poisson_fit.to_json()
    for samples, saved in results:
        np.testing.assert_array_equal(samples, poisson_forecast.observation_samples)
        assert saved == text
