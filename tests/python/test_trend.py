import math

import numpy as np
import pytest

import zorvik
from zorvik import (
    BayesianLocalLinearTrend,
    BayesianLocalLinearTrendFit,
    BayesianRegressionFit,
    BayesianTrendForecast,
    GaussianCoefficientPrior,
    InferenceError,
    InverseGammaPrior,
)

from helpers import check_forecast_refusals

NAN = float("nan")


def make_model(**keywords):
    return BayesianLocalLinearTrend(
        InverseGammaPrior(2.0, 0.5), InverseGammaPrior(3.0, 0.01), InverseGammaPrior(2.0, 1.0), **keywords
    )


@pytest.fixture(scope="module")
def series():
    rng = np.random.default_rng(8)
    slope = 0.3 + np.cumsum(rng.normal(scale=0.02, size=70))
    y = 5.0 + np.cumsum(slope) + rng.normal(scale=0.8, size=70)
    y[[0, 33, 34, 35]] = NAN
    return y


@pytest.fixture(scope="module")
def fit(series):
    return make_model().fit(series, chains=2, draws=120, warmup=80, seed=6)


@pytest.fixture(scope="module")
def forecast(fit):
    return fit.forecast(9, seed=2)


def test_registration_order():
    names = zorvik.__all__
    start = names.index("BayesianLocalLinearTrend")
    assert names[start : start + 3] == ["BayesianLocalLinearTrend", "BayesianLocalLinearTrendFit",
                                        "BayesianTrendForecast"]
    assert names[start + 3] == "NormalInverseGammaPrior"


def test_model_defaults_properties_and_repr():
    m = make_model()
    assert repr(m) == "BayesianLocalLinearTrend(initial_level=0, initial_slope=0)"
    assert (m.initial_level, m.initial_slope) == (0.0, 0.0)
    covariance = m.initial_covariance
    assert covariance.shape == (2, 2) and covariance.dtype == np.float64
    np.testing.assert_array_equal(covariance, [[100.0, 0.0], [0.0, 10.0]])
    covariance[0, 0] = 1.0
    assert m.initial_covariance[0, 0] == 100.0
    priors = [m.level_variance_prior, m.slope_variance_prior, m.observation_variance_prior]
    assert [(p.shape, p.scale) for p in priors] == [(2.0, 0.5), (3.0, 0.01), (2.0, 1.0)]
    assert m.level_variance_prior is not m.level_variance_prior
    m = make_model(initial_level=2.5, initial_slope=-0.125, initial_level_variance=4.0, initial_slope_variance=1.0,
                   initial_level_slope_covariance=0.5)
    assert repr(m) == "BayesianLocalLinearTrend(initial_level=2.5, initial_slope=-0.125)"
    np.testing.assert_array_equal(m.initial_covariance, [[4.0, 0.5], [0.5, 1.0]])
    assert BayesianLocalLinearTrend.__text_signature__ == (
        "(level_variance_prior, slope_variance_prior, observation_variance_prior, initial_level=0.0, "
        "initial_slope=0.0, initial_level_variance=100.0, initial_slope_variance=10.0, "
        "initial_level_slope_covariance=0.0)"
    )
    assert BayesianLocalLinearTrend.__doc__ == "Bayesian local-linear-trend model with stochastic level and slope."


MEANS = "initial level and slope must be finite"
VARIANCES = "initial variances must be finite and positive and covariance must be finite"
DEFINITE = "initial state covariance must be positive definite"


@pytest.mark.parametrize(
    "keywords, message",
    [
        ({"initial_level": NAN, "initial_level_variance": -1.0}, MEANS),  # the means are tested first
        ({"initial_slope": math.inf}, MEANS),
        ({"initial_slope_variance": 0.0, "initial_level_slope_covariance": 100.0}, VARIANCES),
        ({"initial_level_variance": -0.0}, VARIANCES),
        ({"initial_level_slope_covariance": NAN}, VARIANCES),
        ({"initial_level_slope_covariance": math.inf}, VARIANCES),
        ({"initial_level_variance": 1.0, "initial_slope_variance": 1.0, "initial_level_slope_covariance": 1.0},
         DEFINITE),
        ({"initial_level_variance": 1.0, "initial_slope_variance": 1.0, "initial_level_slope_covariance": -2.0},
         DEFINITE),
        ({"initial_level_variance": 1e-300, "initial_slope_variance": 1.0, "initial_level_slope_covariance": 1e10},
         DEFINITE),  # the scaled covariance overflows: d is -inf
    ],
)
def test_model_refusals(keywords, message):
    with pytest.raises(InferenceError) as raised:
        make_model(**keywords)
    assert str(raised.value) == "invalid configuration: " + message


def test_model_argument_conversion():
    make_model(initial_level_variance=1.0, initial_slope_variance=1.0, initial_level_slope_covariance=0.5)
    with pytest.raises(TypeError) as raised:
        BayesianLocalLinearTrend(InverseGammaPrior(1, 1), 0.5, InverseGammaPrior(1, 1), initial_level=NAN)
    assert str(raised.value) == (
        "argument 'slope_variance_prior': 'float' object cannot be converted to 'InverseGammaPrior'"
    )
    with pytest.raises(TypeError, match=r"^argument 'initial_slope_variance': "):
        make_model(initial_slope_variance="1")
    with pytest.raises(TypeError, match="No constructor defined for BayesianLocalLinearTrendFit"):
        BayesianLocalLinearTrendFit()
    with pytest.raises(TypeError, match="No constructor defined for BayesianTrendForecast"):
        BayesianTrendForecast()


@pytest.mark.parametrize(
    "series, keywords, message",
    [
        ([1.0, NAN, 2.0], {}, "invalid observations: a local-linear-trend fit needs at least 3 finite "
                              "observations, one per inferred variance (3); got 2"),
        ([1.0, -math.inf, 2.0, 3.0], {}, "invalid observations: observations may be finite or NaN, but not infinite"),
        ([1.0, 2.0, 3.0], {"thin": 0}, "invalid configuration: thinning must be positive"),
        ([1.0, 2.0, 3.0], {"chains": 0}, "invalid configuration: number of chains must be positive"),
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
    with pytest.raises(ValueError, match=r"^observations must be one-dimensional; got 0 dimension\(s\)$"):
        make_model().fit(1.0, coefficient_prior=prior)


def test_fit_properties_posterior_and_summary(fit):
    assert (fit.chains, fit.draws, fit.warmup, fit.thin, fit.time_count, fit.observed_count) == (2, 120, 80, 1, 70, 66)
    assert repr(fit) == "BayesianLocalLinearTrendFit(chains=2, draws=120, time_count=70, observed_count=66)"
    stats = fit.sampler_stats
    assert stats["sampler"] == "conjugate Gibbs/FFBS"
    assert stats["diagnostic_coverage"] == (
        "variance parameters, terminal level and slope; historical states are not retained"
    )
    samples = fit.get_samples_2d()
    assert list(samples) == ["level_variance", "slope_variance", "observation_variance", "level_sd", "slope_sd",
                             "observation_sd", "terminal_level", "terminal_slope"]
    for values in samples.values():
        assert values.shape == (2, 120)
    for name in ("level", "slope", "observation"):
        np.testing.assert_array_equal(samples[name + "_sd"], np.sqrt(samples[name + "_variance"]))
    # The slope of the simulated series is about 0.3 per step at its end.
    assert abs(samples["terminal_slope"].mean() - 0.3) < 0.25
    assert [row["name"] for row in fit.diagnostics()] == ["level_variance", "slope_variance", "observation_variance",
                                                          "terminal_level", "terminal_slope"]
    assert "Sampler: conjugate Gibbs/FFBS; acceptance and divergences unavailable" in fit.summary()
    assert BayesianLocalLinearTrendFit.summary.__doc__ == (
        "Rank-normalized folded split R-hat, bulk/tail ESS, MCSE and HDIs."
    )


def test_fit_is_reproducible(series, fit):
    again = make_model().fit(series, chains=2, draws=120, warmup=80, seed=6)
    np.testing.assert_array_equal(again.get_samples_2d()["terminal_slope"], fit.get_samples_2d()["terminal_slope"])


def test_forecast_shapes_and_summaries(fit, forecast):
    assert (forecast.chains, forecast.draws, forecast.steps) == (2, 120, 9)
    assert repr(forecast) == "BayesianTrendForecast(chains=2, draws=120, steps=9)"
    assert forecast.interval_kind == "pointwise_equal_tailed"
    assert forecast.uncertainty_kind == "parameter_integrated_posterior_predictive"
    for samples, mean, quantile, interval in [
        (forecast.level_samples, forecast.level_mean, forecast.level_quantile, forecast.level_interval),
        (forecast.slope_samples, forecast.slope_mean, forecast.slope_quantile, forecast.slope_interval),
        (forecast.observation_samples, forecast.observation_mean, forecast.observation_quantile, forecast.interval),
    ]:
        assert samples.shape == (2, 120, 9) and mean.shape == (9,)
        pooled = samples.reshape(-1, 9)
        np.testing.assert_allclose(mean, pooled.mean(axis=0), rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(quantile(0.3), np.quantile(pooled, 0.3, axis=0), rtol=1e-12, atol=1e-12)
        lower, upper = interval()
        np.testing.assert_array_equal(lower, quantile(0.025000000000000022))
        np.testing.assert_array_equal(upper, quantile(0.975))
    # Each step's level is the previous level plus the previous slope plus noise, so the mean level path
    # climbs by about the mean slope.
    steps = np.diff(forecast.level_mean)
    assert np.all(np.abs(steps - forecast.slope_mean[:-1]) < 0.5)
    again = fit.forecast(9, seed=2)
    np.testing.assert_array_equal(again.slope_samples, forecast.slope_samples)
    check_forecast_refusals(
        fit, 34_723,  # 3 x 240 draws x 34,723 steps
        "invalid configuration: local-linear-trend forecast would materialize 25000560 values, above the safety "
        "limit of 25 million",
    )


def test_exog_fit_is_a_regression_on_a_trend(series):
    x = np.column_stack([np.cos(np.arange(70.0)), np.ones(70)])
    y = series + x @ [2.0, 0.0]
    prior = GaussianCoefficientPrior([0.0, 0.0], [[25.0, 0.0], [0.0, 25.0]])
    fit = make_model().fit(y, chains=2, draws=100, warmup=100, exog=x, coefficient_prior=prior)
    assert isinstance(fit, BayesianRegressionFit)
    samples = fit.get_samples_2d()
    assert list(samples) == ["level_variance", "slope_variance", "observation_variance", "coefficients",
                             "terminal_state"]
    assert samples["terminal_state"].shape == (2, 100, 2)
    assert abs(samples["coefficients"][..., 0].mean() - 2.0) < 0.5
    forecast = fit.forecast(3, exog=x[:3])
    assert forecast.slope_samples.shape == (2, 100, 3)
    with pytest.raises(InferenceError, match="^model has no stochastic seasonal component$"):
        forecast.seasonal_samples
