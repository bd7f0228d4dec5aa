import sys
import types

import numpy as np
import pytest

import zorvik
from zorvik import (
    BayesianAR,
    BayesianARFit,
    BayesianARForecast,
    BayesianAutoRegression,
    InferenceError,
    NormalInverseGammaPrior,
)

from helpers import LIMIT_TAIL, outputs_per_worker_count


def prior(p, mean=None, precision=1.0, shape=2.0, scale=1.0):
    k = p + 1
    return NormalInverseGammaPrior(
        [0.0] * k if mean is None else mean, (np.eye(k) * precision).tolist(), shape, scale
    )


@pytest.fixture(scope="module")
def series():
    rng = np.random.default_rng(21)
    y = np.empty(120)
    y[:2] = [0.3, -0.1]
    for t in range(2, len(y)):
        y[t] = 0.4 + 0.5 * y[t - 1] - 0.2 * y[t - 2] + rng.normal(scale=0.8)
    return y


@pytest.fixture(scope="module")
def fit(series):
    return BayesianAR(2, prior(2, precision=0.01)).fit(series, chains=3, draws=400, seed=5)


@pytest.fixture(scope="module")
def forecast(fit):
    return fit.forecast(6, seed=9)


# ----- registration and the prior


def test_alias_and_registration_order():
    assert BayesianAR is BayesianAutoRegression
    names = zorvik.__all__
    start = names.index("NormalInverseGammaPrior")
    assert names[start : start + 5] == [
        "NormalInverseGammaPrior",
        "BayesianAutoRegression",
        "BayesianAR",
        "BayesianARFit",
        "BayesianARForecast",
    ]


def test_prior_properties_and_repr():
    p = NormalInverseGammaPrior([0.0, 0.5], np.array([[1.0, 0.25], [0.25, 2.0]]), 2.0, 0.5)
    assert repr(p) == "NormalInverseGammaPrior(coefficient_count=2, variance_shape=2, variance_scale=0.5)"
    assert p.coefficient_count == 2
    assert p.variance_shape == 2.0 and p.variance_scale == 0.5
    np.testing.assert_array_equal(p.coefficient_mean, [0.0, 0.5])
    np.testing.assert_array_equal(p.coefficient_precision, [[1.0, 0.25], [0.25, 2.0]])
    # Each read is a new array; changing one leaves the prior as it was.
    p.coefficient_mean[0] = 9.0
    p.coefficient_precision[0, 0] = 9.0
    assert p.coefficient_mean[0] == 0.0 and p.coefficient_precision[0, 0] == 1.0
    assert NormalInverseGammaPrior.__text_signature__ == (
        "(coefficient_mean, coefficient_precision, variance_shape, variance_scale)"
    )
    assert NormalInverseGammaPrior.__doc__.startswith("Conjugate prior for a Gaussian autoregression.")


@pytest.mark.parametrize(
    "mean, precision, shape, scale, message",
    [
        ([0.0], [[1.0]], 2.0, 1.0, "coefficient prior must include an intercept and at least one lag"),
        ([0.0, float("nan")], np.eye(2), 2.0, 1.0, "coefficient prior mean must contain only finite values"),
        ([0.0, 0.0], np.eye(3), 2.0, 1.0, "coefficient prior precision must have shape 2 by 2"),
        ([0.0, 0.0], [], 2.0, 1.0, "coefficient prior precision must have shape 2 by 2"),
        ([0.0, 0.0], [[1.0, np.inf], [np.inf, 1.0]], 2.0, 1.0, "coefficient prior precision must contain only finite values"),
        ([0.0, 0.0], [[1.0, 0.5], [0.6, 1.0]], 2.0, 1.0, "coefficient prior precision must be symmetric"),
        ([0.0, 0.0], np.eye(2), 0.0, 1.0, "variance prior shape must be finite and strictly positive"),
        ([0.0, 0.0], np.eye(2), 2.0, float("inf"), "variance prior scale must be finite and strictly positive"),
        ([0.0, 0.0], [[1.0, 2.0], [2.0, 1.0]], 2.0, 1.0, "coefficient prior precision must be positive definite"),
    ],
)
def test_prior_refusals(mean, precision, shape, scale, message):
    with pytest.raises(InferenceError) as caught:
        NormalInverseGammaPrior(mean, precision, shape, scale)
    assert str(caught.value) == "invalid configuration: " + message


def test_prior_symmetry_tolerance_and_argument_order():
    NormalInverseGammaPrior([0.0, 0.0], [[1.0, 0.5], [0.5 + 1e-13, 1.0]], 2.0, 1.0)
    # The floats are converted before the arrays are read.
    with pytest.raises(TypeError, match="^argument 'variance_scale': "):
        NormalInverseGammaPrior("bad", [[1.0]], 1.0, "x")
    with pytest.raises(ValueError, match=r"^coefficient_mean must be one-dimensional; got 2 dimension\(s\)$"):
        NormalInverseGammaPrior([[0.0, 0.0]], np.eye(2), 1.0, 1.0)
    with pytest.raises(ValueError, match=r"^coefficient_precision must be two-dimensional; got 1 dimension\(s\)$"):
        NormalInverseGammaPrior([0.0, 0.0], [1.0, 1.0], 1.0, 1.0)


# ----- the model


def test_model_copies_its_prior():
    model = BayesianAutoRegression(order=1, prior=prior(1, mean=[0.1, 0.2], shape=3.0, scale=0.5))
    assert model.order == 1
    assert repr(model) == "BayesianAutoRegression(order=1, coefficient_count=2)"
    first, second = model.prior, model.prior
    assert first is not second
    assert repr(first) == repr(second) == "NormalInverseGammaPrior(coefficient_count=2, variance_shape=3, variance_scale=0.5)"
    np.testing.assert_array_equal(first.coefficient_mean, [0.1, 0.2])
    np.testing.assert_array_equal(first.coefficient_precision, np.eye(2))


@pytest.mark.parametrize(
    "order, coefficients, message",
    [
        (0, 5, "invalid configuration: AR order must be at least one"),
        (2**64 - 1, 2, "invalid configuration: AR order is too large to represent its coefficients"),
        (3, 3, "invalid configuration: AR(3) requires 4 coefficient prior entries (intercept plus 3 lags)"),
        (1, 3, "invalid configuration: AR(1) requires 2 coefficient prior entries (intercept plus 1 lags)"),
    ],
)
def test_model_refusals(order, coefficients, message):
    with pytest.raises(InferenceError) as caught:
        BayesianAutoRegression(order, prior(coefficients - 1))
    assert str(caught.value) == message


def test_model_argument_errors():
    with pytest.raises(TypeError, match="^argument 'prior': 'list' object cannot be converted to 'NormalInverseGammaPrior'$"):
        BayesianAutoRegression(1, [0.0, 0.0])
    with pytest.raises(OverflowError):
        BayesianAutoRegression(-1, prior(1))
    with pytest.raises(TypeError, match="^argument 'order': "):
        BayesianAutoRegression(1.0, prior(1))
    for cls in (BayesianARFit, BayesianARForecast):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()


# ----- fitting


@pytest.mark.parametrize(
    "order, y, kwargs, message",
    [
        (2, [1.0, 2.0], {}, "invalid observations: AR(2) requires more than 2 observations for its conditional likelihood"),
        (1, [1.0, float("nan"), 2.0], {}, "invalid observations: AR observations must all be finite; missing values are not currently supported"),
        (1, [1.0, 2.0, float("inf")], {}, "invalid observations: AR observations must all be finite; missing values are not currently supported"),
        (1, [1.0, 2.0, 3.0], {"chains": 0}, "invalid configuration: number of chains must be positive"),
        (1, [1.0, 2.0, 3.0], {"draws": 0}, "invalid configuration: number of posterior draws must be positive"),
        (
            1,
            [1.0, 2.0, 3.0],
            {"chains": 1, "draws": 10_000_000},
            "invalid configuration: AR posterior would materialize 30000000 values, above the safety limit of 25 million"
            + LIMIT_TAIL,
        ),
        (
            1,
            [1.0, 2.0, 3.0],
            {"chains": 2**64 - 1, "draws": 2**64 - 1},
            "invalid configuration: AR posterior size overflows and exceeds the safety limit of 25 million values"
            + LIMIT_TAIL,
        ),
    ],
)
def test_fit_refusals(order, y, kwargs, message):
    with pytest.raises(InferenceError) as caught:
        BayesianAR(order, prior(order)).fit(y, **kwargs)
    assert str(caught.value) == message


def test_fit_argument_errors():
    model = BayesianAR(1, prior(1))
    with pytest.raises(ValueError, match=r"^observations must be one-dimensional; got 2 dimension\(s\)$"):
        model.fit([[1.0, 2.0, 3.0]])
    with pytest.raises(TypeError, match="^argument 'chains': "):
        model.fit([1.0, 2.0, 3.0], chains="4")
    with pytest.raises(OverflowError):
        model.fit([1.0, 2.0, 3.0], seed=-1)


def test_minimal_fit_and_its_counts():
    fit = BayesianAR(2, prior(2)).fit([0.1, 0.4, -0.2], chains=1, draws=3, seed=7)
    assert (fit.order, fit.chains, fit.draws, fit.time_count, fit.regression_count, fit.seed) == (2, 1, 3, 3, 1, 7)
    assert repr(fit) == "BayesianARFit(order=2, chains=1, draws=3, time_count=3)"
    stats = fit.sampler_stats
    assert stats["independent_chain_comparison"] is False
    assert stats["diagnostics_available"] is False


def test_posterior_arrays(fit):
    samples = fit.get_samples()
    assert list(samples) == ["coefficient", "innovation_variance", "innovation_sd"]
    assert samples["coefficient"].shape == (3, 400, 3)
    assert samples["innovation_variance"].shape == (3, 400)
    np.testing.assert_array_equal(samples["innovation_sd"], np.sqrt(samples["innovation_variance"]))
    assert fit.get_samples() is not samples
    assert fit.get_samples()["coefficient"] is not samples["coefficient"]


def test_posterior_matches_the_conjugate_closed_form(series, fit):
    # beta | sigma2, y ~ N(m_n, sigma2 L_n^-1) with L_n = L0 + X'X; sigma2 ~ IG(a0 + n/2, b_n).
    p, k = 2, 3
    x = np.column_stack([np.ones(len(series) - p)] + [series[p - j : len(series) - j] for j in range(1, p + 1)])
    y = series[p:]
    l0 = np.eye(k) * 0.01
    ln = l0 + x.T @ x
    mn = np.linalg.solve(ln, x.T @ y)
    an = 2.0 + len(y) / 2
    bn = 1.0 + 0.5 * (y @ y - mn @ ln @ mn)
    variance_mean = bn / (an - 1)
    variance_sd = variance_mean / np.sqrt(an - 2)
    coefficient_sd = np.sqrt(np.diag(np.linalg.inv(ln)) * variance_mean)

    samples = fit.get_samples()
    n = samples["innovation_variance"].size  # exact, independent draws
    coefficients = samples["coefficient"].reshape(-1, k).mean(axis=0)
    assert np.all(np.abs(coefficients - mn) < 4.5 * coefficient_sd / np.sqrt(n))
    assert abs(samples["innovation_variance"].mean() - variance_mean) < 4.5 * variance_sd / np.sqrt(n)


def test_same_seed_same_draws(series, fit):
    again = BayesianAR(2, prior(2, precision=0.01)).fit(series, chains=3, draws=400, seed=5)
    np.testing.assert_array_equal(again.get_samples()["coefficient"], fit.get_samples()["coefficient"])
    other = BayesianAR(2, prior(2, precision=0.01)).fit(series, chains=3, draws=400, seed=6)
    assert not np.array_equal(other.get_samples()["coefficient"], fit.get_samples()["coefficient"])


# ----- reporting


def test_summary_diagnostics_and_sampler_stats(fit):
    text = fit.summary()
    assert "Sampler: exact conjugate independent draws; acceptance and divergences unavailable" in text
    rows = [line.split()[0] for line in text.splitlines() if line.split() and line.split()[0] in
            ("intercept", "lag_1", "lag_2", "innovation_variance")]
    assert rows == ["intercept", "lag_1", "lag_2", "innovation_variance"]
    diagnostics = fit.diagnostics()
    assert [d["name"] for d in diagnostics] == ["intercept", "lag_1", "lag_2", "innovation_variance"]
    assert list(diagnostics[0]) == ["name", "mean", "std", "hdi_3%", "hdi_97%", "ess_bulk", "ess_tail", "r_hat", "mcse_mean"]
    lag_1 = fit.get_samples()["coefficient"][:, :, 1]
    assert diagnostics[1]["mean"] == pytest.approx(lag_1.mean(), rel=1e-12)
    assert diagnostics[1]["r_hat"] < 1.05
    assert fit.sampler_stats == {
        "sampler": "exact conjugate independent draws",
        "chains": 3,
        "draws": 400,
        "divergences": None,
        "acceptance_rate": None,
        "numerical_failures": 0,
        "diagnostic_coverage": "coefficients and innovation variance",
        "r_hat_method": "rank-normalized folded split",
        "independent_chain_comparison": True,
        "diagnostics_available": True,
    }


def test_to_arviz_with_the_installed_arviz(series, fit):
    pytest.importorskip("arviz")
    idata = fit.to_arviz()
    groups = {}
    for name in ("posterior", "observed_data"):
        group = getattr(idata, name, None)
        groups[name] = group if group is not None else idata[name].dataset
    assert set(groups["posterior"].data_vars) == {"coefficient", "innovation_variance", "innovation_sd"}
    np.testing.assert_array_equal(groups["posterior"]["coefficient"].values, fit.get_samples()["coefficient"])
    assert list(groups["observed_data"].data_vars) == ["y"]
    np.testing.assert_array_equal(groups["observed_data"]["y"].values, series)


class Recorder:
    def __init__(self, version):
        self.module = types.ModuleType("arviz")
        self.module.__version__ = version
        self.calls = []

        def from_dict(*args, **kwargs):
            self.calls.append((args, kwargs))
            return "made"

        self.module.from_dict = from_dict


@pytest.mark.parametrize("version, positional", [("0.17.1", False), ("1.0.0rc1", True), ("+2.1", True)])
def test_to_arviz_passes_groups_by_generation(fit, monkeypatch, version, positional):
    recorder = Recorder(version)
    monkeypatch.setitem(sys.modules, "arviz", recorder.module)
    assert fit.to_arviz() == "made"
    (args, kwargs), = recorder.calls
    groups = args[0] if positional else kwargs
    assert (len(args), len(kwargs)) == ((1, 0) if positional else (0, 2))
    assert list(groups) == ["posterior", "observed_data"]
    assert list(groups["observed_data"]) == ["y"]
    assert groups["observed_data"]["y"].shape == (120,)


def test_to_arviz_failures(fit, monkeypatch):
    monkeypatch.setitem(sys.modules, "arviz", None)
    with pytest.raises(ModuleNotFoundError):
        fit.to_arviz()
    monkeypatch.setitem(sys.modules, "arviz", Recorder("x.1").module)
    with pytest.raises(ValueError, match=r"^cannot determine the ArviZ API generation from version 'x.1'$"):
        fit.to_arviz()


# ----- forecasting


def test_forecast_shapes_and_kinds(forecast):
    assert (forecast.chains, forecast.draws, forecast.steps) == (3, 400, 6)
    assert repr(forecast) == "BayesianARForecast(chains=3, draws=400, steps=6)"
    for samples in (forecast.conditional_mean_samples, forecast.observation_samples):
        assert samples.shape == (3, 400, 6) and samples.dtype == np.float64
    assert forecast.uncertainty_kind == "parameter_integrated_posterior_predictive"
    assert forecast.interval_kind == "pointwise_equal_tailed"


def test_forecast_samples_are_new_read_only_arrays(forecast):
    first = forecast.observation_samples
    assert forecast.observation_samples is not first
    with pytest.raises(ValueError):
        first[0, 0, 0] = 0.0
    np.testing.assert_array_equal(forecast.observation_samples, first)


def test_forecast_follows_the_recursion(series, fit, forecast):
    # Each step's conditional mean applies the draw's coefficients to the previous two values, the
    # simulated observations taking the place of the training series as they arrive.
    b = fit.get_samples()["coefficient"]
    mean = forecast.conditional_mean_samples
    observed = forecast.observation_samples
    np.testing.assert_allclose(mean[..., 0], b[..., 0] + b[..., 1] * series[-1] + b[..., 2] * series[-2], rtol=1e-12)
    np.testing.assert_allclose(
        mean[..., 1], b[..., 0] + b[..., 1] * observed[..., 0] + b[..., 2] * series[-1], rtol=1e-12, atol=1e-12
    )
    np.testing.assert_allclose(
        mean[..., 2], b[..., 0] + b[..., 1] * observed[..., 1] + b[..., 2] * observed[..., 0], rtol=1e-12, atol=1e-12
    )
    # The innovations around the conditional mean have the draw's variance.
    z = (observed - mean) / fit.get_samples()["innovation_sd"][..., None]
    assert abs(z.mean()) < 4.5 / np.sqrt(z.size)
    assert abs(z.var() - 1.0) < 4.5 * np.sqrt(2.0 / z.size)


def test_means_quantiles_and_intervals_match_numpy(forecast):
    for samples, mean, quantile, interval in (
        (forecast.observation_samples, forecast.observation_mean, forecast.observation_quantile, forecast.interval),
        (
            forecast.conditional_mean_samples,
            forecast.conditional_mean,
            forecast.conditional_mean_quantile,
            forecast.conditional_mean_interval,
        ),
    ):
        pooled = samples.reshape(-1, samples.shape[-1])
        np.testing.assert_allclose(mean, pooled.mean(axis=0), rtol=1e-12, atol=1e-12)
        for q in (0.0, 0.1, 0.5, 0.9, 1.0):
            np.testing.assert_allclose(quantile(q), np.quantile(pooled, q, axis=0, method="linear"), atol=1e-13, rtol=0)
        lower, upper = interval(level=0.8)
        np.testing.assert_array_equal(lower, quantile((1 - 0.8) / 2))
        np.testing.assert_array_equal(upper, quantile((1 + 0.8) / 2))
        default = interval()
        np.testing.assert_array_equal(default[0], quantile(0.025000000000000022))
        np.testing.assert_array_equal(default[1], quantile(0.975))
    np.testing.assert_array_equal(forecast.observation_quantile(-0.0), forecast.observation_samples.reshape(-1, 6).min(axis=0))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: f.interval(1.0), "level must be finite and strictly between 0 and 1"),
        (lambda f: f.interval(0.0), "level must be finite and strictly between 0 and 1"),
        (lambda f: f.conditional_mean_interval(float("nan")), "level must be finite and strictly between 0 and 1"),
        (lambda f: f.observation_quantile(1.5), "probability must be finite and between zero and one"),
        (lambda f: f.conditional_mean_quantile(float("nan")), "probability must be finite and between zero and one"),
    ],
)
def test_quantile_refusals(forecast, call, message):
    with pytest.raises(ValueError) as caught:
        call(forecast)
    assert type(caught.value) is ValueError
    assert str(caught.value) == message


def test_quantile_argument_errors(forecast):
    with pytest.raises(TypeError, match="^argument 'probability': "):
        forecast.observation_quantile("0.5")
    with pytest.raises(TypeError, match="^argument 'level': "):
        forecast.interval(level=None)


def test_forecast_is_reproducible(fit, forecast):
    again = fit.forecast(6, seed=9)
    np.testing.assert_array_equal(again.observation_samples, forecast.observation_samples)
    np.testing.assert_array_equal(again.conditional_mean_samples, forecast.conditional_mean_samples)
    assert not np.array_equal(fit.forecast(6).observation_samples, forecast.observation_samples)
    one = fit.forecast(1)
    assert one.steps == 1 and one.observation_mean.shape == (1,) and one.interval()[0].shape == (1,)


@pytest.mark.parametrize(
    "steps, message",
    [
        (0, "invalid configuration: forecast horizon must be positive"),
        (
            20_833_334,
            "invalid configuration: AR forecast would materialize 50000001600 values, above the safety limit of "
            "25 million" + LIMIT_TAIL,
        ),
    ],
)
def test_forecast_refusals(fit, steps, message):
    with pytest.raises(InferenceError) as caught:
        fit.forecast(steps)
    assert str(caught.value) == message


def test_explosive_draws_fail_with_the_engine_text():
    explosive = NormalInverseGammaPrior([0.0, 3.0], [[1e12, 0.0], [0.0, 1e12]], 2.0, 1.0)
    fit = BayesianAR(1, explosive).fit([1.0, 3.0, 9.0, 27.0], chains=1, draws=2)
    with pytest.raises(InferenceError) as caught:
        fit.forecast(1000)
    text = str(caught.value)
    assert text.startswith("numerical failure: recursive AR forecast left the floating-point range at step ")
    assert "of 1000 for chain 0, draw 0 (coefficients [" in text
    assert fit.forecast(10).steps == 10


def test_results_do_not_depend_on_the_worker_count(fit, forecast):
    script = (
        "import numpy as np, zorvik\n"
        "y = np.sin(np.arange(40.0)) + 0.1 * np.arange(40.0)\n"
        "p = zorvik.NormalInverseGammaPrior([0.0, 0.0], np.eye(2), 2.0, 1.0)\n"
        "f = zorvik.BayesianAR(1, p).fit(y, chains=4, draws=50, seed=3)\n"
        "print(repr(f.get_samples()['coefficient'].sum()), repr(f.forecast(4, seed=8).observation_samples.sum()))\n"
    )
    assert len(outputs_per_worker_count(script)) == 1


def test_one_fit_serves_many_threads_at_once(fit, forecast):
    from concurrent.futures import ThreadPoolExecutor

    def work(_):
        made = fit.forecast(6, seed=9)
        return made.observation_samples, made.interval(), fit.get_samples()["coefficient"]

    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(work, range(8)))
    for samples, (lower, upper), coefficients in results:
        np.testing.assert_array_equal(samples, forecast.observation_samples)
        np.testing.assert_array_equal(lower, forecast.interval()[0])
        np.testing.assert_array_equal(coefficients, fit.get_samples()["coefficient"])
