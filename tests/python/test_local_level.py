import math

import numpy as np
import pytest

import zorvik
from zorvik import (
    BayesianForecastResult,
    BayesianLocalLevel,
    BayesianLocalLevelFit,
    BayesianRegressionFit,
    GaussianCoefficientPrior,
    InferenceError,
    InverseGammaPrior,
)

from helpers import LIMIT_TAIL, check_forecast_refusals, outputs_per_worker_count

NAN = float("nan")


def make_model(**keywords):
    return BayesianLocalLevel(InverseGammaPrior(2.0, 1.0), InverseGammaPrior(2.0, 0.5), **keywords)


@pytest.fixture(scope="module")
def series():
    rng = np.random.default_rng(17)
    y = np.cumsum(rng.normal(scale=0.5, size=60)) + rng.normal(size=60)
    y[[4, 20, 21]] = NAN
    return y


@pytest.fixture(scope="module")
def fit(series):
    return make_model().fit(series, chains=3, draws=80, warmup=40, thin=2, seed=11)


@pytest.fixture(scope="module")
def forecast(fit):
    return fit.forecast(7, seed=5)


# ----- registration and the model


def test_registration_order():
    names = zorvik.__all__
    start = names.index("BayesianLocalLevel")
    assert names[start : start + 3] == ["BayesianLocalLevel", "BayesianLocalLevelFit", "BayesianForecastResult"]
    # The seasonal and trend classes follow, in that order.
    assert names.index("BayesianSeasonalLocalLevel") == start + 3
    assert names.index("BayesianLocalLinearTrend") == start + 6


def test_model_defaults_properties_and_repr():
    m = make_model()
    assert (m.initial_mean, m.initial_variance) == (0.0, 100.0)
    assert repr(m) == (
        "BayesianLocalLevel(initial_mean=0, initial_variance=100, process_variance_prior=(2, 1), "
        "observation_variance_prior=(2, 0.5))"
    )
    m = make_model(initial_mean=-1.25, initial_variance=1e-7)
    assert repr(m).startswith("BayesianLocalLevel(initial_mean=-1.25, initial_variance=0.0000001,")
    first, second = m.process_variance_prior, m.process_variance_prior
    assert first is not second and (first.shape, first.scale) == (2.0, 1.0)
    assert (m.observation_variance_prior.shape, m.observation_variance_prior.scale) == (2.0, 0.5)
    assert BayesianLocalLevel.__text_signature__ == (
        "(process_variance_prior, observation_variance_prior, initial_mean=0.0, initial_variance=100.0)"
    )
    assert BayesianLocalLevel.__doc__ == (
        "Bayesian scalar Gaussian local-level model fitted with conjugate\n"
        "forward-filtering/backward-sampling Gibbs updates."
    )


@pytest.mark.parametrize(
    "keywords, message",
    [
        ({"initial_mean": NAN, "initial_variance": 0.0}, "initial mean must be finite"),  # the mean first
        ({"initial_mean": math.inf}, "initial mean must be finite"),
        ({"initial_variance": -0.0}, "initial variance must be finite and strictly positive"),
        ({"initial_variance": -1.0}, "initial variance must be finite and strictly positive"),
        ({"initial_variance": math.inf}, "initial variance must be finite and strictly positive"),
        ({"initial_variance": NAN}, "initial variance must be finite and strictly positive"),
    ],
)
def test_model_refusals(keywords, message):
    with pytest.raises(InferenceError) as raised:
        make_model(**keywords)
    assert str(raised.value) == "invalid configuration: " + message


def test_model_argument_conversion():
    assert make_model(initial_variance=5e-324).initial_variance == 5e-324
    with pytest.raises(TypeError) as raised:
        BayesianLocalLevel(1.0, InverseGammaPrior(2.0, 0.5), initial_mean=NAN)
    assert str(raised.value) == (
        "argument 'process_variance_prior': 'float' object cannot be converted to 'InverseGammaPrior'"
    )
    with pytest.raises(TypeError, match=r"^argument 'observation_variance_prior': "):
        BayesianLocalLevel(InverseGammaPrior(2.0, 1.0), None)
    with pytest.raises(TypeError, match=r"^argument 'initial_mean': "):
        make_model(initial_mean="0")
    with pytest.raises(TypeError, match="No constructor defined for BayesianLocalLevelFit"):
        BayesianLocalLevelFit()
    with pytest.raises(TypeError, match="No constructor defined for BayesianForecastResult"):
        BayesianForecastResult()


# ----- fitting


@pytest.mark.parametrize(
    "series, keywords, message",
    [
        ([], {}, "invalid observations: a local-level fit needs at least 2 finite observations, one per inferred "
                 "variance (2); got 0"),
        ([NAN, NAN, NAN], {}, "invalid observations: a local-level fit needs at least 2 finite observations, one "
                              "per inferred variance (2); got 0"),
        ([1.0, NAN], {}, "invalid observations: a local-level fit needs at least 2 finite observations, one per "
                         "inferred variance (2); got 1"),
        ([1.0, math.inf, 2.0], {}, "invalid observations: observations may be finite or NaN, but not infinite"),
        ([1.0, 2.0], {"thin": 0}, "invalid configuration: thinning must be positive"),
        ([1.0, 2.0], {"chains": 0}, "invalid configuration: number of chains must be positive"),
        ([1.0, 2.0], {"draws": 0}, "invalid configuration: number of posterior draws must be positive"),
        ([1.0, 2.0], {"warmup": 2**64 - 1},
         "invalid configuration: warmup, draws, and thinning imply too many iterations"),
        ([1.0, 2.0], {"chains": 5, "draws": 1_666_667},
         "invalid configuration: local-level fit would materialize 25000005 values, above the safety limit of 25 "
         "million" + LIMIT_TAIL),
    ],
)
def test_fit_refusals(series, keywords, message):
    with pytest.raises(InferenceError) as raised:
        make_model().fit(series, **keywords)
    assert str(raised.value) == message


def test_fit_argument_order():
    prior = GaussianCoefficientPrior([0.0], [[1.0]])
    with pytest.raises(InferenceError) as raised:
        make_model().fit([1.0, 2.0, 3.0], coefficient_prior=prior)
    assert str(raised.value) == "coefficient_prior requires exog"
    # The observations are converted before exog and coefficient_prior are looked at.
    with pytest.raises(ValueError) as raised:
        make_model().fit([[1.0, 2.0]], coefficient_prior=prior)
    assert str(raised.value) == "observations must be one-dimensional; got 2 dimension(s)"
    with pytest.raises(TypeError, match=r"^argument 'coefficient_prior': "):
        make_model().fit([1.0, 2.0], coefficient_prior=InverseGammaPrior(1.0, 1.0))
    with pytest.raises(OverflowError):
        make_model().fit([1.0, 2.0], chains=-1)
    with pytest.raises(TypeError):
        make_model().fit([1.0, 2.0], 4, 10, 10, 1, 1, None)  # exog is keyword-only
    assert isinstance(make_model().fit([1.0, 2.0, 1.5], chains=1, draws=5, warmup=0, exog=None), BayesianLocalLevelFit)


def test_fit_properties_and_repr(fit, series):
    assert (fit.chains, fit.draws, fit.warmup, fit.thin) == (3, 80, 40, 2)
    assert (fit.time_count, fit.observed_count) == (60, 57)
    assert repr(fit) == "BayesianLocalLevelFit(chains=3, draws=80, time_count=60, observed_count=57)"
    stats = fit.sampler_stats
    assert list(stats) == [
        "sampler", "chains", "draws", "divergences", "acceptance_rate", "numerical_failures",
        "diagnostic_coverage", "r_hat_method", "independent_chain_comparison", "diagnostics_available",
    ]
    assert stats["sampler"] == "conjugate Gibbs/FFBS"
    assert stats["diagnostic_coverage"] == "variance parameters and terminal level; historical states are not retained"
    assert (stats["chains"], stats["draws"]) == (3, 80)


def test_posterior_dict(fit):
    samples = fit.get_samples_2d()
    assert list(samples) == ["process_variance", "observation_variance", "process_sd", "observation_sd",
                             "terminal_level"]
    for values in samples.values():
        assert values.shape == (3, 80) and values.dtype == np.float64
    np.testing.assert_array_equal(samples["process_sd"], np.sqrt(samples["process_variance"]))
    np.testing.assert_array_equal(samples["observation_sd"], np.sqrt(samples["observation_variance"]))
    assert (samples["process_variance"] > 0).all() and (samples["observation_variance"] > 0).all()
    samples["terminal_level"][0, 0] = 1e9  # a new dict and new arrays on every call
    assert fit.get_samples_2d()["terminal_level"][0, 0] != 1e9


def test_summary_and_diagnostics(fit):
    text = fit.summary()
    assert text.startswith("3 chains × 80 draws per chain\n")
    assert "Sampler: conjugate Gibbs/FFBS; acceptance and divergences unavailable" in text
    assert [row["name"] for row in fit.diagnostics()] == ["process_variance", "observation_variance",
                                                          "terminal_level"]
    assert BayesianLocalLevelFit.summary.__doc__ == "Rank-normalized folded split R-hat, bulk/tail ESS, MCSE and HDIs."


def test_fit_is_reproducible(series, fit):
    again = make_model().fit(series, chains=3, draws=80, warmup=40, thin=2, seed=11)
    for key, values in fit.get_samples_2d().items():
        np.testing.assert_array_equal(again.get_samples_2d()[key], values)
    other = make_model().fit(series, chains=3, draws=80, warmup=40, thin=2, seed=12)
    assert not np.array_equal(other.get_samples_2d()["terminal_level"], fit.get_samples_2d()["terminal_level"])


def test_to_arviz_keeps_missing_observations():
    az = pytest.importorskip("arviz")
    fit = make_model().fit([1.0, NAN, 2.0, 3.0], chains=2, draws=10, warmup=10)
    assert (fit.time_count, fit.observed_count) == (4, 3)
    data = fit.to_arviz()
    assert isinstance(data, az.InferenceData)
    assert sorted(data.posterior.data_vars) == sorted(fit.get_samples_2d())
    assert list(data.observed_data.data_vars) == ["y"]
    np.testing.assert_array_equal(data.observed_data["y"].values, [1.0, NAN, 2.0, 3.0])


# ----- forecasting


def test_forecast_shapes_and_repr(forecast):
    assert (forecast.chains, forecast.draws, forecast.steps) == (3, 80, 7)
    assert repr(forecast) == "BayesianForecastResult(chains=3, draws=80, steps=7)"
    assert forecast.state_samples.shape == forecast.observation_samples.shape == (3, 80, 7)
    assert forecast.state_mean.shape == forecast.observation_mean.shape == (7,)
    assert forecast.interval_kind == "pointwise_equal_tailed"
    assert forecast.uncertainty_kind == "parameter_integrated_posterior_predictive"


def test_forecast_summaries_are_read_off_the_paths(forecast):
    for samples, mean, quantile, interval in [
        (forecast.state_samples, forecast.state_mean, forecast.state_quantile, forecast.state_interval),
        (forecast.observation_samples, forecast.observation_mean, forecast.observation_quantile, forecast.interval),
    ]:
        pooled = samples.reshape(-1, 7)
        np.testing.assert_allclose(mean, pooled.mean(axis=0), rtol=1e-12, atol=1e-12)
        for p in (0.0, 0.1, 0.5, 0.9, 1.0):
            np.testing.assert_allclose(quantile(p), np.quantile(pooled, p, axis=0), rtol=1e-12, atol=1e-12)
        lower, upper = interval()
        np.testing.assert_array_equal(lower, quantile(0.025000000000000022))
        np.testing.assert_array_equal(upper, quantile(0.975))
        lower, upper = interval(level=0.5)
        np.testing.assert_array_equal(lower, quantile(0.25))
        assert (lower <= upper).all()
    # The level is a random walk: its spread grows with the horizon, and observations add noise to it.
    spread = forecast.state_samples.reshape(-1, 7).std(axis=0)
    assert spread[-1] > spread[0]
    assert (forecast.observation_samples.reshape(-1, 7).std(axis=0) > spread).all()


def test_forecast_reproducible_and_refusals(fit, forecast):
    again = fit.forecast(7, seed=5)
    np.testing.assert_array_equal(again.observation_samples, forecast.observation_samples)
    np.testing.assert_array_equal(again.state_samples, forecast.state_samples)
    assert not np.array_equal(fit.forecast(7).observation_samples, forecast.observation_samples)
    check_forecast_refusals(
        fit, 52_084,  # 2 x 240 draws x 52,084 steps
        "invalid configuration: local-level forecast would materialize 25000320 values, above the safety limit "
        "of 25 million",
    )
    with pytest.raises(ValueError, match="^level must be finite and strictly between 0 and 1$"):
        forecast.interval(1.0)
    with pytest.raises(ValueError, match="^probability must be finite and between zero and one$"):
        forecast.state_quantile(1.5)


def test_default_fit_and_forecast():
    y = np.sin(np.arange(30.0)) + 0.05 * np.arange(30.0)
    fit = make_model().fit(y)
    assert (fit.chains, fit.draws, fit.warmup, fit.thin) == (4, 1000, 500, 1)
    assert repr(fit.forecast(12)) == "BayesianForecastResult(chains=4, draws=1000, steps=12)"


def test_results_do_not_depend_on_the_worker_count():
    script = (
        "import numpy as np, zorvik\n"
        "y = np.sin(np.arange(40.0)) + 0.1 * np.arange(40.0)\n"
        "y[[3, 17]] = np.nan\n"
        "m = zorvik.BayesianLocalLevel(zorvik.InverseGammaPrior(2, 1), zorvik.InverseGammaPrior(2, 1))\n"
        "f = m.fit(y, chains=4, draws=50, warmup=20, seed=3)\n"
        "print(repr(f.get_samples_2d()['terminal_level'].tolist()),"
        " repr(f.forecast(4, seed=8).observation_samples.tolist()))\n"
    )
    assert len(outputs_per_worker_count(script)) == 1


# ----- with exogenous regressors


def test_exog_fit_is_a_regression_on_a_local_level():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(50, 2))
    y = np.cumsum(rng.normal(scale=0.3, size=50)) + x @ [1.5, -2.0] + rng.normal(scale=0.5, size=50)
    y[10] = NAN
    prior = GaussianCoefficientPrior([0.0, 0.0], np.eye(2) * 100.0)
    fit = make_model().fit(y, chains=2, draws=150, warmup=100, seed=2, exog=x, coefficient_prior=prior)
    assert isinstance(fit, BayesianRegressionFit)
    assert (fit.time_count, fit.observed_count, fit.warmup, fit.thin) == (50, 49, 100, 1)
    samples = fit.get_samples_2d()
    assert list(samples) == ["process_variance", "observation_variance", "coefficients", "terminal_state"]
    assert samples["coefficients"].shape == (2, 150, 2) and samples["terminal_state"].shape == (2, 150, 1)
    np.testing.assert_allclose(samples["coefficients"].mean(axis=(0, 1)), [1.5, -2.0], atol=0.3)
    # exog is required first, then converted; a missing prior is refused before exog is read.
    with pytest.raises(InferenceError) as raised:
        make_model().fit(y, exog="not a matrix")
    assert str(raised.value) == "exog requires an explicit GaussianCoefficientPrior via coefficient_prior"
    with pytest.raises(InferenceError) as raised:
        make_model().fit(y, exog=x[:-1], coefficient_prior=prior)
    assert str(raised.value) == (
        "invalid parameter: exog must have one row per observation, including missing observations"
    )
