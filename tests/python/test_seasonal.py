import math

import numpy as np
import pytest

import zorvik
from zorvik import (
    BayesianRegressionFit,
    BayesianSeasonalForecast,
    BayesianSeasonalLocalLevel,
    BayesianSeasonalLocalLevelFit,
    GaussianCoefficientPrior,
    InferenceError,
    InverseGammaPrior,
)

from helpers import LIMIT_TAIL, check_forecast_refusals

NAN = float("nan")
CYCLE = np.array([2.0, -1.0, 0.5, -1.5])


def make_model(period=4, **keywords):
    return BayesianSeasonalLocalLevel(
        period, InverseGammaPrior(2.0, 0.1), InverseGammaPrior(2.0, 0.05), InverseGammaPrior(2.0, 0.5), **keywords
    )


@pytest.fixture(scope="module")
def series():
    rng = np.random.default_rng(12)
    n = 64
    level = 10.0 + np.cumsum(rng.normal(scale=0.1, size=n))
    y = level + CYCLE[np.arange(n) % 4] + rng.normal(scale=0.3, size=n)
    y[[7, 8, 40]] = NAN
    return y


@pytest.fixture(scope="module")
def fit(series):
    return make_model(initial_level=10.0).fit(series, chains=2, draws=100, warmup=100, thin=2, seed=4)


@pytest.fixture(scope="module")
def forecast(fit):
    return fit.forecast(8, seed=7)


def test_registration_order():
    names = zorvik.__all__
    start = names.index("BayesianSeasonalLocalLevel")
    assert names[start : start + 3] == ["BayesianSeasonalLocalLevel", "BayesianSeasonalLocalLevelFit",
                                        "BayesianSeasonalForecast"]


def test_model_defaults_properties_and_repr():
    m = make_model(12)
    assert repr(m) == "BayesianSeasonalLocalLevel(period=12, initial_level=0)"
    assert m.period == 12
    effects = m.initial_seasonal_effects
    np.testing.assert_array_equal(effects, np.zeros(12))
    effects[0] = 5.0
    assert m.initial_seasonal_effects[0] == 0.0
    m = make_model(initial_level=-2.5, initial_seasonal_effects=CYCLE)
    assert repr(m) == "BayesianSeasonalLocalLevel(period=4, initial_level=-2.5)"
    np.testing.assert_array_equal(m.initial_seasonal_effects, CYCLE)
    assert BayesianSeasonalLocalLevel.__text_signature__ == (
        "(period, level_variance_prior, seasonal_variance_prior, observation_variance_prior, initial_level=0.0, "
        "initial_seasonal_effects=None, initial_level_variance=100.0, initial_seasonal_variance=10.0)"
    )
    assert BayesianSeasonalLocalLevel.__doc__ == (
        "Bayesian structural seasonal local-level model using conjugate Gibbs/FFBS."
    )
    # Only the period and the cycle can be read back.
    assert not hasattr(m, "initial_level") and not hasattr(m, "level_variance_prior")


@pytest.mark.parametrize(
    "period, keywords, message",
    [
        (1, {}, "invalid parameter: seasonal period must be at least 2"),
        (0, {"initial_level": NAN}, "invalid parameter: seasonal period must be at least 2"),
        (4, {"initial_seasonal_effects": [1.0, -1.0, 0.0]},
         "invalid dimension: initial seasonal effects has 3 entries; expected 4"),
        (4, {"initial_seasonal_effects": [1.0, NAN, -1.0, 0.0]},
         "non-finite value: initial seasonal effects must contain only finite values"),
        (4, {"initial_seasonal_effects": [1.0, 1.0, -1.0, -0.5]},
         "invalid parameter: initial seasonal effects must sum to zero; sum is 0.5"),
        (4, {"initial_level_variance": 0.0},
         "invalid variance: initial level variance must be finite and strictly positive"),
        (4, {"initial_seasonal_variance": math.inf},
         "invalid variance: initial seasonal variance must be finite and strictly positive"),
        (4, {"initial_level": NAN}, "non-finite value: initial mean must contain only finite values"),
    ],
)
def test_model_refusals(period, keywords, message):
    with pytest.raises(InferenceError) as raised:
        make_model(period, **keywords)
    assert str(raised.value) == message


def test_cycle_sum_tolerance():
    make_model(initial_seasonal_effects=[1e-11, 0.0, 0.0, 0.0])  # within 1e-10 x max(sum |e|, 1)
    with pytest.raises(InferenceError, match="must sum to zero; sum is 0.0000000002$"):
        make_model(initial_seasonal_effects=[2e-10, 0.0, 0.0, 0.0])


def test_period_size_limit():
    m = make_model(5000)
    assert m.period == 5000 and m.initial_seasonal_effects.shape == (5000,)
    refusal = (
        "invalid parameter: seasonal state-space matrices would materialize 25010001 values, above the safety "
        "limit of 25 million" + LIMIT_TAIL
    )
    for keywords in ({}, {"initial_seasonal_effects": np.zeros(5001)}):
        with pytest.raises(InferenceError) as raised:
            make_model(5001, **keywords)
        assert str(raised.value) == refusal
    # A period whose square overflows is refused at once, without building its default cycle; the variance
    # checks the builder runs before the size still come first.
    with pytest.raises(InferenceError) as raised:
        make_model(2**63)
    assert str(raised.value) == (
        "invalid parameter: seasonal state-space matrices size overflows and exceeds the safety limit of 25 "
        "million values" + LIMIT_TAIL
    )
    with pytest.raises(InferenceError) as raised:
        make_model(2**40, initial_level_variance=-1.0)
    assert str(raised.value) == "invalid variance: initial level variance must be finite and strictly positive"
    with pytest.raises(InferenceError) as raised:
        make_model(2**20, initial_level=NAN)  # the size comes before the initial level
    assert str(raised.value).startswith(
        "invalid parameter: seasonal state-space matrices would materialize 1099511627776 values"
    )


def test_model_argument_conversion():
    with pytest.raises(OverflowError):
        make_model(-1)
    with pytest.raises(TypeError, match=r"^argument 'seasonal_variance_prior': "):
        BayesianSeasonalLocalLevel(4, InverseGammaPrior(1, 1), 1.0, InverseGammaPrior(1, 1))
    with pytest.raises(ValueError, match=r"^initial_seasonal_effects must be one-dimensional; got 2 dimension\(s\)$"):
        make_model(initial_seasonal_effects=[[0.0, 0.0, 0.0, 0.0]])
    assert make_model(initial_seasonal_effects=None).initial_seasonal_effects.tolist() == [0.0] * 4
    with pytest.raises(TypeError, match="No constructor defined for BayesianSeasonalLocalLevelFit"):
        BayesianSeasonalLocalLevelFit()
    with pytest.raises(TypeError, match="No constructor defined for BayesianSeasonalForecast"):
        BayesianSeasonalForecast()


@pytest.mark.parametrize(
    "series, keywords, message",
    [
        ([1.0, NAN, 2.0, NAN, NAN], {}, "invalid observations: a seasonal local-level fit needs at least 3 finite "
                                        "observations, one per inferred variance (3); got 2"),
        ([1.0, 2.0, math.inf, 3.0], {}, "invalid observations: observations may be finite or NaN, but not infinite"),
        ([1.0, 2.0, 3.0], {"draws": 0}, "invalid configuration: number of posterior draws must be positive"),
        ([1.0, 2.0, 3.0], {"chains": 1, "draws": 3_571_429},
         "invalid configuration: seasonal fit would materialize 25000003 values, above the safety limit of 25 "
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
    with pytest.raises(ValueError, match="^observations must be one-dimensional"):
        make_model().fit([[1.0]], coefficient_prior=prior)
    plain = make_model().fit([1.0, 2.0, 3.0, 1.0, 2.0], chains=1, draws=4, warmup=2, exog=None, coefficient_prior=None)
    assert isinstance(plain, BayesianSeasonalLocalLevelFit)


def test_fit_properties_posterior_and_summary(fit):
    assert (fit.period, fit.chains, fit.draws, fit.warmup, fit.thin) == (4, 2, 100, 100, 2)
    assert (fit.time_count, fit.observed_count) == (64, 61)
    assert repr(fit) == "BayesianSeasonalLocalLevelFit(period=4, chains=2, draws=100, time_count=64, observed_count=61)"
    stats = fit.sampler_stats
    assert stats["sampler"] == "conjugate Gibbs/FFBS"
    assert stats["diagnostic_coverage"] == (
        "variance parameters and all terminal seasonal state coordinates; historical states are not retained"
    )
    samples = fit.get_samples_2d()
    assert list(samples) == ["level_variance", "seasonal_variance", "observation_variance", "level_sd",
                             "seasonal_sd", "observation_sd", "terminal_level", "terminal_seasonal"]
    for values in samples.values():
        assert values.shape == (2, 100)
    for name in ("level", "seasonal", "observation"):
        np.testing.assert_array_equal(samples[name + "_sd"], np.sqrt(samples[name + "_variance"]))
    # The last time (63) sits at position 3 of the cycle.
    assert abs(samples["terminal_seasonal"].mean() - CYCLE[3]) < 0.5
    assert [row["name"] for row in fit.diagnostics()] == [
        "level_variance", "seasonal_variance", "observation_variance", "terminal_level",
        "terminal_seasonal[0]", "terminal_seasonal[1]", "terminal_seasonal[2]",
    ]
    assert "Sampler: conjugate Gibbs/FFBS; acceptance and divergences unavailable" in fit.summary()


def test_fit_is_reproducible(series, fit):
    again = make_model(initial_level=10.0).fit(series, chains=2, draws=100, warmup=100, thin=2, seed=4)
    np.testing.assert_array_equal(again.get_samples_2d()["terminal_seasonal"],
                                  fit.get_samples_2d()["terminal_seasonal"])


def test_forecast_shapes_and_summaries(fit, forecast):
    assert (forecast.chains, forecast.draws, forecast.steps) == (2, 100, 8)
    assert repr(forecast) == "BayesianSeasonalForecast(chains=2, draws=100, steps=8)"
    assert forecast.interval_kind == "pointwise_equal_tailed"
    assert forecast.uncertainty_kind == "parameter_integrated_posterior_predictive"
    np.testing.assert_allclose(forecast.cumulative_observation_samples,
                               np.cumsum(forecast.observation_samples, axis=2), rtol=1e-12, atol=1e-12)
    for samples, mean, quantile in [
        (forecast.level_samples, forecast.level_mean, forecast.level_quantile),
        (forecast.seasonal_samples, forecast.seasonal_mean, forecast.seasonal_quantile),
        (forecast.observation_samples, forecast.observation_mean, forecast.observation_quantile),
        (forecast.cumulative_observation_samples, forecast.cumulative_observation_mean,
         forecast.cumulative_observation_quantile),
    ]:
        assert samples.shape == (2, 100, 8) and mean.shape == (8,)
        pooled = samples.reshape(-1, 8)
        np.testing.assert_allclose(mean, pooled.mean(axis=0), rtol=1e-12, atol=1e-9)
        np.testing.assert_allclose(quantile(0.7), np.quantile(pooled, 0.7, axis=0), rtol=1e-12, atol=1e-9)
    for interval, quantile in [(forecast.interval, forecast.observation_quantile),
                               (forecast.cumulative_interval, forecast.cumulative_observation_quantile)]:
        lower, upper = interval()
        np.testing.assert_array_equal(lower, quantile(0.025000000000000022))
        np.testing.assert_array_equal(upper, quantile(0.975))
    # The forecast carries the cycle on: steps 0..7 are times 64..71, cycle positions 0, 1, 2, 3, 0, ...
    np.testing.assert_allclose(forecast.seasonal_mean, CYCLE[np.arange(8) % 4], atol=0.6)
    with pytest.raises(ValueError, match="^level must be finite and strictly between 0 and 1$"):
        forecast.interval(level=1.0)


def test_forecast_reproducible_and_refusals(fit, forecast):
    again = fit.forecast(8, seed=7)
    np.testing.assert_array_equal(again.observation_samples, forecast.observation_samples)
    np.testing.assert_array_equal(again.seasonal_samples, forecast.seasonal_samples)
    check_forecast_refusals(
        fit, 31_251,  # 4 x 200 draws x 31,251 steps
        "invalid configuration: seasonal forecast would materialize 25000800 values, above the safety limit of "
        "25 million",
    )


def test_exog_fit_is_a_regression_on_a_seasonal_base(series):
    x = np.sin(np.arange(64.0) / 3.0)[:, None]
    y = series + 3.0 * x[:, 0]
    prior = GaussianCoefficientPrior([0.0], [[100.0]])
    fit = make_model(initial_level=10.0).fit(y, chains=2, draws=100, warmup=100, exog=x, coefficient_prior=prior)
    assert isinstance(fit, BayesianRegressionFit)
    samples = fit.get_samples_2d()
    assert list(samples) == ["level_variance", "seasonal_variance", "observation_variance", "coefficients",
                             "terminal_state"]
    assert samples["terminal_state"].shape == (2, 100, 4)
    assert abs(samples["coefficients"].mean() - 3.0) < 0.5
    forecast = fit.forecast(4, exog=np.zeros((4, 1)))
    assert forecast.seasonal_samples.shape == (2, 100, 4)
    with pytest.raises(InferenceError, match="^model has no slope component$"):
        forecast.slope_samples


def test_period_two_regression_has_no_slope():
    y = np.tile([1.0, -1.0], 10) + np.linspace(0.0, 1.0, 20)
    fit = make_model(2).fit(y, chains=1, draws=20, warmup=20, exog=np.ones((20, 1)),
                            coefficient_prior=GaussianCoefficientPrior([0.0], [[1.0]]))
    forecast = fit.forecast(2, exog=[[1.0], [1.0]])
    assert forecast.seasonal_samples.shape == (1, 20, 2)
    with pytest.raises(InferenceError, match="^model has no slope component$"):
        forecast.slope_samples
