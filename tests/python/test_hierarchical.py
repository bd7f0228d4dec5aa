import itertools
import math

import numpy as np
import pytest

import zorvik
from zorvik import BayesianHierarchicalMean, InferenceError, InverseGammaPrior

from helpers import outputs_per_worker_count

NAN = float("nan")


def make_model(**keywords):
    p = InverseGammaPrior(2.0, 1.0)
    return BayesianHierarchicalMean(p, InverseGammaPrior(3.0, 0.5), InverseGammaPrior(2.5, 2.0), **keywords)


def ragged_series():
    # Three programs with clearly separated means, of lengths 5, 8 (two missing) and 30.
    rng = np.random.default_rng(7)
    second = rng.normal(0.0, 1.0, 8)
    second[[2, 5]] = NAN
    return [rng.normal(-6.0, 1.0, 5), second, rng.normal(6.0, 1.0, 30)]


@pytest.fixture(scope="module")
def fit():
    return make_model().fit(ragged_series(), [1, 0, 1], chains=2, draws=150, warmup=100, seed=3)


@pytest.fixture(scope="module")
def forecast(fit):
    return fit.forecast(6, seed=5)


# ----- the model


def test_model_priors_and_repr():
    m = make_model(population_mean_prior=1.5, population_variance_prior=4)
    assert (m.population_mean_prior, m.population_variance_prior) == (1.5, 4.0)
    prior = m.program_variance_prior
    assert isinstance(prior, InverseGammaPrior) and (prior.shape, prior.scale) == (3.0, 0.5)
    assert m.group_variance_prior is not m.group_variance_prior  # a new object on every access
    assert (m.observation_variance_prior.shape, m.observation_variance_prior.scale) == (2.5, 2.0)
    assert repr(m) == (
        "BayesianHierarchicalMean(population_mean_prior=1.5, population_variance_prior=4, "
        "group_variance_prior=(2, 1), program_variance_prior=(3, 0.5), observation_variance_prior=(2.5, 2))")
    assert make_model().population_variance_prior == 100.0
    assert BayesianHierarchicalMean.__doc__.startswith(
        "Joint population -> group -> program Gaussian partial-pooling model.")


@pytest.mark.parametrize(
    "keywords, message",
    [
        ({"population_mean_prior": math.inf}, "population mean prior must be finite"),
        ({"population_mean_prior": NAN}, "population mean prior must be finite"),
        ({"population_variance_prior": 0.0}, "population variance prior must be finite and strictly positive"),
        ({"population_variance_prior": math.inf}, "population variance prior must be finite and strictly positive"),
    ],
)
def test_model_refusals(keywords, message):
    with pytest.raises(InferenceError) as raised:
        make_model(**keywords)
    assert str(raised.value) == "invalid configuration: " + message


def test_model_argument_conversion():
    p = InverseGammaPrior(2.0, 1.0)
    with pytest.raises(TypeError, match=r"^argument 'observation_variance_prior': 'tuple' object cannot be converted"):
        BayesianHierarchicalMean(p, p, (2.0, 1.0))
    with pytest.raises(TypeError, match=r"^argument 'population_mean_prior': "):
        BayesianHierarchicalMean(p, p, p, "0")


# ----- fit arguments


@pytest.mark.parametrize(
    "series, group_index, keywords, message",
    [
        ([[1.0], [2.0], [3.0]], [0, 1], {}, "series and group_index must have the same length"),
        ([[1.0], [2.0], [3.0]], [0, 0, 2], {}, "group indices must be contiguous from zero with no empty groups"),
        ([[1.0], [2.0], [3.0]], [0, 0, 3], {}, "group indices must be contiguous from zero with no empty groups"),
        ([[1.0], [2.0], [3.0]], [0, 0, 0], {"program_names": ["a", "b"]}, "program_names must contain exactly 3 entries"),
        ([[1.0], [2.0], [3.0]], [0, 0, 0], {"program_names": ["a", "a", "b"]}, "program_names entries must be unique"),
        ([[1.0], [2.0], [3.0]], [0, 1, 0], {"group_names": ["g"]}, "group_names must contain exactly 2 entries"),
        ([[1.0], [2.0], [3.0]], [0, 1, 0], {"group_names": ["g", "g"]}, "group_names entries must be unique"),
        ([], [], {}, "invalid observations: at least one program is required"),
        ([[1.0], []], [0, 0], {}, "invalid observations: every program series must contain at least one position"),
        ([[1.0], [NAN, NAN]], [0, 0], {}, "invalid observations: every program must contain at least one finite observation"),
        ([[1.0], [2.0, math.inf]], [0, 0], {}, "invalid observations: observations may be finite or NaN, but not infinite"),
        ([[1.0], [2.0]], [0, 0], {"chains": 0}, "invalid configuration: number of chains must be positive"),
        ([[1.0], [2.0]], [0, 0], {"thin": 0}, "invalid configuration: thinning must be positive"),
        ([[1.0], [2.0]], [0, 1], {"chains": 5, "draws": 1_250_001},
         "invalid configuration: hierarchical posterior would materialize 50000040 values, above the safety limit "
         "of 50 million; reduce whichever of its dimensions is large (chains, draws, series length, forecast "
         "horizon, or the model's state, component or group size)"),
    ],
)
def test_fit_refusals(series, group_index, keywords, message):
    with pytest.raises(InferenceError) as raised:
        make_model().fit(series, group_index, **{"chains": 1, "draws": 5, "warmup": 0, **keywords})
    assert str(raised.value) == message


def test_fit_argument_conversion():
    m = make_model()
    with pytest.raises(TypeError, match=r"^argument 'program_names': "):
        m.fit([[1.0]], [0], program_names="a")
    with pytest.raises(TypeError, match=r"^argument 'group_index': "):
        m.fit([[1.0]], [0.5])
    with pytest.raises(OverflowError):
        m.fit([[1.0]], [-1])
    # Every named argument is converted before the series are read.
    with pytest.raises(TypeError, match=r"^argument 'seed': "):
        m.fit([[[1.0]]], [0], seed="1")
    with pytest.raises(ValueError, match=r"^series\[1\] must be one-dimensional; got 2 dimension\(s\)$"):
        m.fit([[1.0], [[1.0]]], [0, 0])
    with pytest.raises(TypeError):
        m.fit(5, [0])  # not iterable


def test_endless_series_stop_at_the_group_count():
    with pytest.raises(InferenceError) as raised:
        make_model().fit(itertools.repeat([1.0]), [0, 0])
    assert str(raised.value) == "series and group_index must have the same length"


def test_fit_reads_any_iterable_of_series():
    m = make_model()
    rows = np.arange(12.0).reshape(3, 4)
    a = m.fit(rows, [0, 1, 0], chains=1, draws=10, warmup=5, seed=1)
    b = m.fit((list(r) for r in rows), [0, 1, 0], chains=1, draws=10, warmup=5, seed=1)
    assert a.time_counts == [4, 4, 4] and b.time_counts == [4, 4, 4]
    np.testing.assert_array_equal(a.get_samples()["program_mean"], b.get_samples()["program_mean"])


# ----- the posterior


def test_fit_layout(fit):
    assert (fit.chains, fit.draws, fit.warmup, fit.thin) == (2, 150, 100, 1)
    assert (fit.program_count, fit.group_count) == (3, 2)
    assert fit.time_counts == [5, 8, 30]
    assert fit.observed_counts == [5, 6, 30] and fit.total_observed_count == 41
    assert fit.group_index == [1, 0, 1]
    assert fit.program_names == ["program_0", "program_1", "program_2"]
    assert fit.group_names == ["group_0", "group_1"]
    assert fit.inference_method == "conjugate_gibbs"
    assert repr(fit) == "BayesianHierarchicalMeanFit(chains=2, draws=150, programs=3, groups=2, observations=41)"
    named = make_model().fit([[1.0], [2.0]], [0, 0], program_names=("x", "y"), group_names=["all"], chains=1, draws=5)
    assert named.program_names == ["x", "y"] and named.group_names == ["all"]
    with pytest.raises(TypeError, match="No constructor defined for BayesianHierarchicalMeanFit"):
        type(fit)()


def test_posterior_arrays(fit):
    s = fit.get_samples()
    assert list(s) == ["population_mean", "group_variance", "program_variance", "observation_variance", "group_sd",
                       "program_sd", "observation_sd", "group_mean", "program_mean"]
    for key in list(s)[:7]:
        assert s[key].shape == (2, 150) and s[key].dtype == np.float64
    assert s["group_mean"].shape == (2, 150, 2) and s["program_mean"].shape == (2, 150, 3)
    for name in ("group", "program", "observation"):
        np.testing.assert_array_equal(s[f"{name}_sd"], np.sqrt(s[f"{name}_variance"]))
    # Program means land on their own series, in program order.
    series = ragged_series()
    posterior_means = s["program_mean"].mean(axis=(0, 1))
    for i, values in enumerate(series):
        assert abs(posterior_means[i] - np.nanmean(values)) < 1.0


def test_reporting(fit):
    names = ["population_mean", "group_variance", "program_variance", "observation_variance", "group_mean[0]",
             "group_mean[1]", "program_mean[0]", "program_mean[1]", "program_mean[2]"]
    assert [d["name"] for d in fit.diagnostics()] == names
    summary = fit.summary()
    assert summary.startswith("2 chains × 150 draws per chain")
    assert "\nSampler: conjugate Gibbs (acceptance and divergences unavailable)\n" in summary
    stats = fit.sampler_stats
    assert (stats["sampler"], stats["chains"], stats["draws"]) == ("conjugate Gibbs", 2, 150)
    assert stats["diagnostic_coverage"] == "all retained hierarchical parameters"
    assert list(stats)[-1] == "diagnostics_available"
    assert not hasattr(fit, "to_arviz")


# ----- forecasting


def test_forecast_shapes(fit, forecast):
    assert (forecast.chains, forecast.draws, forecast.steps) == (2, 150, 6)
    assert (forecast.program_count, forecast.group_count) == (3, 2)
    assert forecast.group_index == [1, 0, 1]
    assert forecast.program_names == fit.program_names and forecast.group_names == fit.group_names
    assert repr(forecast) == "BayesianHierarchicalForecast(chains=2, draws=150, programs=3, groups=2, steps=6)"
    for name, shape in [("state_samples", (2, 150, 3, 6)), ("observation_samples", (2, 150, 3, 6)),
                        ("group_observation_samples", (2, 150, 2, 6)), ("total_observation_samples", (2, 150, 6)),
                        ("state_mean", (3, 6)), ("observation_mean", (3, 6))]:
        value = getattr(forecast, name)
        assert value.shape == shape and value.dtype == np.float64, name
    for a in (forecast.state_quantile(0.3), forecast.observation_quantile(0.3), *forecast.interval(),
              *forecast.state_interval()):
        assert a.shape == (3, 6)
    assert forecast.interval_kind == "pointwise_equal_tailed"
    assert forecast.uncertainty_kind == "parameter_integrated_posterior_predictive"


def test_forecast_states_are_the_posterior_program_means(fit, forecast):
    states = forecast.state_samples
    assert np.all(states == states[..., :1])  # constant over the horizon
    np.testing.assert_array_equal(states[..., 0], fit.get_samples()["program_mean"])
    np.testing.assert_allclose(forecast.state_mean, np.repeat(states[..., 0].mean(axis=(0, 1))[:, None], 6, axis=1),
                               rtol=1e-12)


def test_rollups_sum_programs(forecast):
    obs = forecast.observation_samples
    groups = forecast.group_observation_samples
    np.testing.assert_allclose(groups[:, :, 0], obs[:, :, 1], rtol=1e-14)
    np.testing.assert_allclose(groups[:, :, 1], obs[:, :, 0] + obs[:, :, 2], rtol=1e-14)
    np.testing.assert_allclose(forecast.total_observation_samples, obs.sum(axis=2), rtol=1e-12)
    np.testing.assert_allclose(forecast.observation_mean, obs.mean(axis=(0, 1)), rtol=1e-12, atol=1e-12)


def test_quantiles_and_intervals_pool_every_draw(forecast):
    obs = forecast.observation_samples.reshape(-1, 3, 6)
    states = forecast.state_samples.reshape(-1, 3, 6)
    for p in (0.0, 0.3, 1.0):
        np.testing.assert_allclose(forecast.observation_quantile(p), np.quantile(obs, p, axis=0), rtol=1e-12)
        np.testing.assert_allclose(forecast.state_quantile(p), np.quantile(states, p, axis=0), rtol=1e-12)
    lower, upper = forecast.interval()
    np.testing.assert_allclose(lower, np.quantile(obs, 0.025000000000000022, axis=0), rtol=1e-12)
    np.testing.assert_allclose(upper, np.quantile(obs, 0.975, axis=0), rtol=1e-12)
    lower, upper = forecast.state_interval(0.5)
    np.testing.assert_allclose(lower, np.quantile(states, 0.25, axis=0), rtol=1e-12)
    np.testing.assert_allclose(upper, np.quantile(states, 0.75, axis=0), rtol=1e-12)


def test_probability_and_level_refusals(forecast):
    for method in (forecast.state_quantile, forecast.observation_quantile):
        for p in (1.5, -0.1, NAN):
            with pytest.raises(ValueError, match=r"^probability must be finite and between zero and one$"):
                method(p)
    for method in (forecast.interval, forecast.state_interval):
        for level in (0.0, 1.0, math.inf):
            with pytest.raises(ValueError, match=r"^level must be finite and strictly between 0 and 1$"):
                method(level)


def test_forecast_refusals(fit):
    with pytest.raises(InferenceError) as raised:
        fit.forecast(0)
    assert str(raised.value) == "invalid configuration: forecast horizon must be positive"
    with pytest.raises(InferenceError, match=r"^invalid configuration: hierarchical forecast would materialize 25000200 "):
        fit.forecast(27_778)  # 300 draws * 3 programs * steps


def test_same_seed_same_paths(fit, forecast):
    again = fit.forecast(6, seed=5)
    np.testing.assert_array_equal(again.observation_samples, forecast.observation_samples)
    assert not np.array_equal(fit.forecast(6, seed=6).observation_samples, forecast.observation_samples)
    refit = make_model().fit(ragged_series(), [1, 0, 1], chains=2, draws=150, warmup=100, seed=3)
    np.testing.assert_array_equal(refit.get_samples()["program_mean"], fit.get_samples()["program_mean"])


_THREADED_RUN = """
import hashlib, zorvik
P = zorvik.InverseGammaPrior
m = zorvik.BayesianHierarchicalMean(P(2.0, 1.0), P(2.0, 1.0), P(2.0, 1.0))
f = m.fit([[1.0, 2.0, 1.5], [0.2, float("nan"), 0.4, 0.1], [3.0, 2.5]], [0, 0, 1], chains=5, draws=30, warmup=20,
          seed=4)
fc = f.forecast(3, seed=2)
print(hashlib.sha256(f.get_samples()["program_mean"].tobytes() + fc.observation_samples.tobytes()).hexdigest())
"""


def test_results_do_not_depend_on_thread_count():
    assert len(outputs_per_worker_count(_THREADED_RUN)) == 1
