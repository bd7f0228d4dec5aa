import math

import numpy as np
import pytest

import zorvik
from zorvik import (
    BayesianLocalLevel,
    BayesianRegressionFit,
    BayesianRegressionForecast,
    GaussianCoefficientPrior,
    InferenceError,
    InverseGammaPrior,
    fourier_design,
)

from helpers import LIMIT_TAIL, outputs_per_worker_count

NAN = float("nan")
FUTURE_EXOG = "invalid parameter: future exog must be nonempty, finite, and match training feature count/order"


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(30)
    n = 80
    x = np.column_stack([rng.normal(size=n), np.sin(np.arange(n) / 4.0)])
    y = 3.0 + np.cumsum(rng.normal(scale=0.2, size=n)) + x @ [0.8, -1.5] + rng.normal(scale=0.4, size=n)
    y[[2, 50]] = NAN
    return y, x


@pytest.fixture(scope="module")
def fit(data):
    y, x = data
    model = BayesianLocalLevel(InverseGammaPrior(2.0, 0.1), InverseGammaPrior(2.0, 0.2), initial_mean=3.0)
    prior = GaussianCoefficientPrior([0.0, 0.0], [[10.0, 0.0], [0.0, 10.0]])
    return model.fit(y, chains=2, draws=150, warmup=100, seed=9, exog=x, coefficient_prior=prior)


FUTURE = np.array([[0.5, 1.0], [-1.0, 0.0], [2.0, -1.0], [0.0, 0.5], [1.0, 1.0]])


@pytest.fixture(scope="module")
def forecast(fit):
    return fit.forecast(5, seed=1, exog=FUTURE)


def test_registration_order():
    names = zorvik.__all__
    start = names.index("GaussianCoefficientPrior")
    assert names[start : start + 4] == ["GaussianCoefficientPrior", "BayesianRegressionFit",
                                        "BayesianRegressionForecast", "fourier_design"]
    assert names.index("BayesianHurdleLogNormal") < start < names.index("BayesianLocalLevel")


# ----- GaussianCoefficientPrior


def test_prior_properties():
    prior = GaussianCoefficientPrior([1.0, -2.0], [[2.0, 0.5], [0.5, 1.0]])
    np.testing.assert_array_equal(prior.mean, [1.0, -2.0])
    np.testing.assert_array_equal(prior.covariance, [[2.0, 0.5], [0.5, 1.0]])
    prior.mean[0] = 7.0
    assert prior.mean[0] == 1.0
    # Only the number of covariance values counts; they are read row-major as k x k.
    flat = GaussianCoefficientPrior(np.array([0.0, 0.0]), np.array([[2.0, 0.5, 0.5, 1.0]]))
    assert flat.covariance.shape == (2, 2)
    np.testing.assert_array_equal(flat.covariance, [[2.0, 0.5], [0.5, 1.0]])
    assert GaussianCoefficientPrior.__text_signature__ == "(mean, covariance)"
    assert GaussianCoefficientPrior(mean=[0.0], covariance=[[1.0]]).mean.tolist() == [0.0]


@pytest.mark.parametrize(
    "mean, covariance, message",
    [
        ([], [], "invalid dimension: coefficient prior must not be empty"),
        ([0.0, 0.0], np.eye(3), "invalid dimension: coefficient prior covariance has 9 entries; expected 4"),
        ([NAN, 0.0], np.eye(2), "non-finite value: coefficient prior mean must contain only finite values"),
        ([0.0, 0.0], [[1.0, 0.0], [0.0, math.inf]],
         "non-finite value: coefficient prior covariance must contain only finite values"),
        ([0.0, 0.0], [[1.0, 0.5], [0.6, 1.0]],
         "matrix is not symmetric: coefficient prior covariance differs at (1, 0) and (0, 1)"),
        ([0.0, 0.0], [[1.0, 2.0], [2.0, 1.0]],
         "matrix is not positive definite: coefficient prior covariance must be strictly positive definite"),
    ],
)
def test_prior_refusals(mean, covariance, message):
    with pytest.raises(InferenceError) as raised:
        GaussianCoefficientPrior(mean, covariance)
    assert str(raised.value) == message


def test_prior_conversion_errors():
    with pytest.raises(ValueError, match=r"^mean must be one-dimensional; got 2 dimension\(s\)$"):
        GaussianCoefficientPrior([[0.0]], [[1.0]])
    with pytest.raises(ValueError, match=r"^covariance must be two-dimensional; got 1 dimension\(s\)$"):
        GaussianCoefficientPrior([0.0], [1.0])
    with pytest.raises(TypeError):
        GaussianCoefficientPrior([0.0])


# ----- fourier_design


def fourier_reference(count, period, harmonics, start):
    rows = []
    for t in range(count):
        s = float((start + t) % period)
        row = []
        for i in range(1, harmonics + 1):
            angle = ((i * 6.283185307179586) * s) / float(period)
            if 2 * i != period:
                row.append(math.sin(angle))
            row.append(math.cos(angle))
        rows.append(row)
    return np.array(rows, dtype=np.float64).reshape(count, -1)


def test_fourier_design_documented_rows():
    design = fourier_design(4, 4, 2)
    assert design.shape == (4, 3) and design.dtype == np.float64
    np.testing.assert_array_equal(design, [
        [0.0, 1.0, 1.0],
        [1.0, 6.123233995736766e-17, -1.0],
        [1.2246467991473532e-16, -1.0, 1.0],
        [-1.0, -1.8369701987210297e-16, -1.0],
    ])
    np.testing.assert_array_equal(fourier_design(3, 12, 1, start=-1), fourier_reference(3, 12, 1, -1))
    np.testing.assert_array_equal(fourier_design(3, 12, 1, start=-1)[1], [0.0, 1.0])  # s = 11, 0, 1
    assert fourier_design(0, 12, 6).shape == (0, 11)
    assert fourier_design.__text_signature__ == "(count, period, harmonics, start=0)"


@pytest.mark.parametrize(
    "count, period, harmonics, start",
    [
        (9, 2, 1, -5),
        (20, 7, 3, -13),
        (30, 12, 6, -100),
        (30, 12, 2, 7),
        (60, 52, 26, -1),
        (60, 52, 5, 10**6),
        # Starts near the ends of the signed 64-bit range and periods near their cap: the phase is exact.
        (8, 12, 6, -(2**63)),
        (8, 12, 6, 2**63 - 5),
        (6, 2**64 - 1, 1, -(2**63)),
        (6, 2**64 - 2, 3, 2**63 - 3),
        (6, 2**63 + 1, 2, 2**63 - 1),
    ],
)
def test_fourier_design_matches_the_formula(count, period, harmonics, start):
    np.testing.assert_array_equal(fourier_design(count, period, harmonics, start),
                                  fourier_reference(count, period, harmonics, start))


@pytest.mark.parametrize(
    "args, message",
    [
        ((5, 1, 1), "invalid parameter: period must be at least two; harmonics must be between one and "
                    "floor(period/2)"),
        ((5, 12, 0), "invalid parameter: period must be at least two; harmonics must be between one and "
                     "floor(period/2)"),
        ((5, 12, 7), "invalid parameter: period must be at least two; harmonics must be between one and "
                     "floor(period/2)"),
        ((12_500_001, 12, 1), "invalid parameter: Fourier design would materialize 25000002 values, above the "
                              "safety limit of 25 million" + LIMIT_TAIL),
        ((2**63, 4, 1), "invalid parameter: Fourier design size overflows and exceeds the safety limit of 25 "
                        "million values" + LIMIT_TAIL),
    ],
)
def test_fourier_design_refusals_are_plain_value_errors(args, message):
    with pytest.raises(ValueError) as raised:
        fourier_design(*args)
    assert type(raised.value) is ValueError
    assert str(raised.value) == message


def test_fourier_design_argument_conversion():
    with pytest.raises(OverflowError):
        fourier_design(-1, 12, 1)
    with pytest.raises(OverflowError):
        fourier_design(3, 12, 1, start=2**63)
    with pytest.raises(TypeError, match=r"^argument 'harmonics': "):
        fourier_design(3, 12, 1.5)


# ----- the fit


def test_fit_properties_posterior_and_summary(fit, data):
    assert (fit.chains, fit.draws, fit.warmup, fit.thin, fit.time_count, fit.observed_count) == (2, 150, 100, 1, 80, 78)
    assert repr(fit).startswith("<zorvik.BayesianRegressionFit object")
    stats = fit.sampler_stats
    assert stats["sampler"] == "joint conjugate Gibbs/FFBS"
    assert stats["diagnostic_coverage"] == (
        "all variance parameters, regression coefficients and terminal structural states; historical states are "
        "not retained"
    )
    samples = fit.get_samples_2d()
    assert list(samples) == ["process_variance", "observation_variance", "coefficients", "terminal_state"]
    assert samples["process_variance"].shape == samples["observation_variance"].shape == (2, 150)
    assert samples["coefficients"].shape == (2, 150, 2) and samples["terminal_state"].shape == (2, 150, 1)
    coefficients = samples["coefficients"].reshape(-1, 2)
    assert np.all(np.abs(coefficients.mean(axis=0) - [0.8, -1.5]) < 4 * coefficients.std(axis=0) + 0.05)
    assert [row["name"] for row in fit.diagnostics()] == ["process_variance", "observation_variance",
                                                          "coefficient[0]", "coefficient[1]", "terminal_state[0]"]
    assert "Sampler: joint conjugate Gibbs/FFBS; acceptance and divergences unavailable" in fit.summary()
    with pytest.raises(TypeError, match="No constructor defined for BayesianRegressionFit"):
        BayesianRegressionFit()
    with pytest.raises(TypeError, match="No constructor defined for BayesianRegressionForecast"):
        BayesianRegressionForecast()


def test_fit_refusals(data):
    y, x = data
    model = BayesianLocalLevel(InverseGammaPrior(2.0, 0.1), InverseGammaPrior(2.0, 0.2))
    prior = GaussianCoefficientPrior([0.0, 0.0], np.eye(2))
    with pytest.raises(ValueError, match=r"^exog must be two-dimensional; got 1 dimension\(s\)$"):
        model.fit(y, exog=x[:, 0], coefficient_prior=prior)
    bad = y.copy()
    bad[3] = math.inf
    with pytest.raises(InferenceError) as raised:
        model.fit(bad, exog=x, coefficient_prior=prior)
    assert str(raised.value) == "invalid parameter: observations may be finite or NaN, but not infinite"
    with pytest.raises(InferenceError) as raised:
        model.fit(y, thin=0, exog=x, coefficient_prior=prior)
    assert str(raised.value) == "invalid parameter: thinning must be positive"


def test_to_arviz(fit, data):
    pytest.importorskip("arviz")
    exported = fit.to_arviz()
    assert list(exported.posterior.data_vars) == list(fit.get_samples_2d())
    np.testing.assert_array_equal(exported.observed_data["y"].values, data[0])


# ----- the forecast


def test_forecast_paths_fit_together(fit, forecast):
    assert (forecast.chains, forecast.draws, forecast.steps) == (2, 150, 5)
    assert repr(forecast).startswith("<zorvik.BayesianRegressionForecast object")
    names = ["level_samples", "state_samples", "regression_samples", "mean_samples", "observation_samples",
             "cumulative_observation_samples"]
    for name in names:
        assert getattr(forecast, name).shape == (2, 150, 5)
    np.testing.assert_array_equal(forecast.state_samples, forecast.level_samples)
    coefficients = fit.get_samples_2d()["coefficients"]
    np.testing.assert_allclose(forecast.regression_samples, np.einsum("cdk,sk->cds", coefficients, FUTURE),
                               rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(forecast.mean_samples, forecast.level_samples + forecast.regression_samples,
                               rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(forecast.cumulative_observation_samples,
                               np.cumsum(forecast.observation_samples, axis=2), rtol=1e-12, atol=1e-12)
    with pytest.raises(InferenceError, match="^model has no slope component$"):
        forecast.slope_samples
    with pytest.raises(InferenceError, match="^model has no stochastic seasonal component$"):
        forecast.seasonal_samples
    assert forecast.interval_kind == "pointwise_equal_tailed"
    assert forecast.uncertainty_kind == "parameter_integrated_posterior_predictive"


def test_forecast_summaries(forecast):
    for samples, mean, interval, probability_interval in [
        (forecast.observation_samples, forecast.observation_mean, forecast.interval, forecast.observation_interval),
        (forecast.cumulative_observation_samples, forecast.cumulative_observation_mean,
         forecast.cumulative_interval, forecast.cumulative_observation_interval),
    ]:
        pooled = samples.reshape(-1, 5)
        np.testing.assert_allclose(mean, pooled.mean(axis=0), rtol=1e-12, atol=1e-9)
        lower, upper = interval()
        np.testing.assert_allclose(lower, np.quantile(pooled, 0.025, axis=0), rtol=1e-12, atol=1e-9)
        np.testing.assert_allclose(upper, np.quantile(pooled, 0.975, axis=0), rtol=1e-12, atol=1e-9)
        lower, upper = probability_interval()  # probability 0.9
        np.testing.assert_allclose(lower, np.quantile(pooled, 0.05, axis=0), rtol=1e-12, atol=1e-9)
        np.testing.assert_allclose(upper, np.quantile(pooled, 0.95, axis=0), rtol=1e-12, atol=1e-9)
        lower, upper = probability_interval(0.0)
        np.testing.assert_array_equal(lower, upper)
        np.testing.assert_allclose(lower, np.median(pooled, axis=0), rtol=1e-12, atol=1e-9)
        lower, upper = probability_interval(1.0)
        np.testing.assert_array_equal(lower, pooled.min(axis=0))
        np.testing.assert_array_equal(upper, pooled.max(axis=0))
        for bad in (1.5, -0.1, NAN):
            with pytest.raises(ValueError, match="^probability must be finite and between zero and one$"):
                probability_interval(bad)
        with pytest.raises(ValueError, match="^level must be finite and strictly between 0 and 1$"):
            interval(1.0)
    assert BayesianRegressionForecast.observation_interval.__doc__ == (
        "Equal-tailed interval holding `probability` of the draws; unlike\n`interval`, zero and one are accepted."
    )


def test_forecast_exog_checks(fit, forecast):
    with pytest.raises(InferenceError) as raised:
        fit.forecast(3)
    assert str(raised.value) == "future exog is required for regression forecasts"
    with pytest.raises(InferenceError) as raised:
        fit.forecast(3, exog=FUTURE[:4])
    assert str(raised.value) == "future exog row count must equal steps"
    with pytest.raises(ValueError, match=r"^exog must be two-dimensional; got 1 dimension\(s\)$"):
        fit.forecast(2, exog=[1.0, 2.0])
    for steps, exog in [(0, []), (2, np.ones((2, 3))), (2, [[1.0, NAN], [0.0, 0.0]])]:
        with pytest.raises(InferenceError) as raised:
            fit.forecast(steps, exog=exog)
        assert str(raised.value) == FUTURE_EXOG
    with pytest.raises(TypeError):
        fit.forecast(5, 1, FUTURE)  # exog is keyword-only
    again = fit.forecast(5, seed=1, exog=FUTURE)
    np.testing.assert_array_equal(again.observation_samples, forecast.observation_samples)
    assert not np.array_equal(fit.forecast(5, exog=FUTURE).observation_samples, forecast.observation_samples)
    with pytest.raises(InferenceError) as raised:
        fit.forecast(13_889, exog=np.zeros((13_889, 2)))  # 6 x 300 draws x 13,889 steps
    assert str(raised.value) == (
        "invalid parameter: regression forecast would materialize 25000200 values, above the safety limit of 25 "
        "million" + LIMIT_TAIL
    )


def test_results_do_not_depend_on_the_worker_count():
    script = (
        "import numpy as np, zorvik\n"
        "x = np.column_stack([np.sin(np.arange(40.0)), np.ones(40)])\n"
        "y = 0.1 * np.arange(40.0) + x @ [2.0, 0.0]\n"
        "y[[5, 6]] = np.nan\n"
        "P = zorvik.InverseGammaPrior\n"
        "m = zorvik.BayesianSeasonalLocalLevel(3, P(2, 1), P(2, 1), P(2, 1))\n"
        "f = m.fit(y, chains=4, draws=30, warmup=20, seed=3, exog=x,\n"
        "          coefficient_prior=zorvik.GaussianCoefficientPrior([0.0, 0.0], np.eye(2)))\n"
        "print(repr(f.get_samples_2d()['coefficients'].tolist()),\n"
        "      repr(f.forecast(3, seed=8, exog=x[:3]).observation_samples.tolist()))\n"
    )
    assert len(outputs_per_worker_count(script)) == 1
