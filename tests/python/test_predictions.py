import numpy as np
import pytest

from zorvik import ModelBuilder

N = 30


@pytest.fixture(scope="module")
def regression():
    """4 chains x 250 draws of a regression with 30 observations, a scalar and a vector deterministic."""
    rng = np.random.default_rng(11)
    x = rng.normal(size=N)
    y = 0.5 + 1.5 * x + rng.normal(scale=0.4, size=N)
    b = ModelBuilder(data={"x": x, "y": y})
    a = b.normal_prior("a", 0.0, 5.0)
    slope = b.normal_prior("b", 0.0, 5.0)
    s = b.half_normal_prior("s", 1.0)
    b.deterministic("total", a + slope)
    b.deterministic("line", a + slope * "x")
    b.normal_likelihood("obs", a + slope * "x", s, "y")
    fit = b.compile().sample({}, chains=4, draws=250, warmup=200, seed=2, show_progress=False)
    return fit, x, y


def draws2d(fit):
    d = fit.get_samples_2d()
    return d["a"][..., None], d["b"][..., None], d["s"][..., None]


# ----- log-likelihood and expected values per family, against SciPy and closed forms


def family_cases():
    stats = pytest.importorskip("scipy.stats")
    special = pytest.importorskip("scipy.special")
    rng = np.random.default_rng(4)
    x = rng.normal(scale=0.5, size=12)
    eta_true = 0.3 + 0.8 * x
    return x, [
        ("normal_likelihood", True, eta_true + rng.normal(scale=0.3, size=12),
         lambda y, eta, s: stats.norm.logpdf(y, eta, s), lambda eta, s: eta),
        ("log_normal_likelihood", True, np.exp(eta_true + rng.normal(scale=0.3, size=12)),
         lambda y, eta, s: stats.lognorm.logpdf(y, s, scale=np.exp(eta)), lambda eta, s: np.exp(eta + s * s / 2)),
        ("bernoulli_logit_likelihood", False, (rng.uniform(size=12) < special.expit(eta_true)).astype(float),
         lambda y, eta, s: stats.bernoulli.logpmf(y, special.expit(eta)), lambda eta, s: special.expit(eta)),
        ("poisson_log_likelihood", False, rng.poisson(np.exp(eta_true)).astype(float),
         lambda y, eta, s: stats.poisson.logpmf(y, np.exp(eta)), lambda eta, s: np.exp(eta)),
        ("exponential_likelihood", False, rng.exponential(np.exp(-eta_true)),
         lambda y, eta, s: stats.expon.logpdf(y, scale=np.exp(-eta)), lambda eta, s: np.exp(-eta)),
        ("negative_binomial_likelihood", True, rng.poisson(np.exp(eta_true)).astype(float),
         lambda y, eta, s: stats.nbinom.logpmf(y, s, s / (s + np.exp(eta))), lambda eta, s: np.exp(eta)),
    ]


@pytest.mark.parametrize("index", range(6))
def test_pointwise_log_likelihood_and_expected_values(index):
    x, cases = family_cases()
    method, scaled, y, logp, mean = cases[index]
    b = ModelBuilder(data={"x": x, "y": y})
    a = b.normal_prior("a", 0.0, 1.0)
    slope = b.normal_prior("b", 0.0, 1.0)
    s = b.half_normal_prior("s", 1.0) if scaled else None
    args = ("lik", a + slope * "x") + ((s,) if scaled else ()) + ("y",)
    getattr(b, method)(*args)
    fit = b.compile().sample({}, chains=2, draws=40, warmup=60, seed=1, show_progress=False)
    d = fit.get_samples_2d()
    eta = d["a"][..., None] + d["b"][..., None] * x
    scale = d["s"][..., None] if scaled else None

    pointwise = fit.log_likelihood()
    assert list(pointwise) == ["lik"] and pointwise["lik"].shape == (2, 40, 12)
    np.testing.assert_allclose(pointwise["lik"], logp(y, eta, scale), rtol=1e-9, atol=1e-11)

    expected = fit.predict(expected=True, seed=1)["lik"]
    np.testing.assert_allclose(expected, mean(eta, scale), rtol=1e-12)
    np.testing.assert_array_equal(expected, fit.predict(expected=True, seed=99)["lik"])
    flat = fit.posterior_predictive(expected=True)["lik"]
    np.testing.assert_array_equal(flat, expected.reshape(80, 12))  # rows in (chain, draw) order


# ----- shapes, seeds and new data


def test_shapes_and_seeds(regression):
    fit, x, _ = regression
    predicted = fit.predict(seed=7)
    assert list(predicted) == ["obs"] and predicted["obs"].shape == (4, 250, N)
    np.testing.assert_array_equal(predicted["obs"], fit.predict(seed=7)["obs"])
    assert not np.array_equal(predicted["obs"], fit.predict(seed=8)["obs"])
    for n_samples, rows in ((None, 1000), (100, 100), (5000, 1000), (0, 0)):
        sims = fit.posterior_predictive(n_samples=n_samples)
        assert sims["obs"].shape == (rows, N) and sims["obs"].dtype == np.float64
    # The simulated noise has the posterior's scale around the line of each draw.
    a, slope, s = draws2d(fit)
    z = (predicted["obs"] - (a + slope * x)) / s
    assert abs(z.mean()) < 0.02 and abs(z.std() - 1.0) < 0.02


def test_deterministics(regression):
    fit, x, _ = regression
    a, slope, _ = draws2d(fit)
    out = fit.deterministics()
    assert list(out) == ["total", "line"]
    assert out["total"].shape == (4, 250) and out["line"].shape == (4, 250, N)
    np.testing.assert_allclose(out["total"], (a + slope)[..., 0], rtol=1e-13)
    np.testing.assert_allclose(out["line"], a + slope * x, rtol=1e-12, atol=1e-14)
    new_x = np.array([-1.0, 0.0, 2.0])
    line = fit.deterministics(data={"x": new_x})["line"]
    assert line.shape == (4, 250, 3)
    np.testing.assert_allclose(line, a + slope * new_x, rtol=1e-12, atol=1e-14)


def test_prediction_for_new_data(regression):
    fit, _, _ = regression
    a, slope, _ = draws2d(fit)
    new_x = np.linspace(-2.0, 2.0, 5)
    means = fit.predict(data={"x": new_x}, expected=True)["obs"]
    assert means.shape == (4, 250, 5)
    np.testing.assert_allclose(means, a + slope * new_x, rtol=1e-12, atol=1e-14)
    assert fit.posterior_predictive(n_samples=10, data={"x": new_x})["obs"].shape == (10, 5)
    with pytest.raises(ValueError, match="^data key 'x' contains non-finite value"):
        fit.predict(data={"x": [0.0, np.inf]})


def test_sizes_of_a_model_without_covariates():
    b = ModelBuilder(data={"y": [0.2, -0.1, 0.4, 0.0]})
    mu = b.normal_prior("mu", 0.0, 1.0)
    b.normal_likelihood("obs", mu, 0.5, "y")
    fit = b.compile().sample({}, chains=4, draws=1000, warmup=50, seed=3, show_progress=False)
    assert fit.predict(sizes={"obs": 6})["obs"].shape == (4, 1000, 6)
    means = fit.predict(sizes={"obs": 2}, expected=True)["obs"]
    np.testing.assert_array_equal(means, np.repeat(fit.get_samples_2d()["mu"][..., None], 2, axis=2))
    with pytest.raises(ValueError, match="^prediction dimensions must be positive$"):
        fit.predict(sizes={"obs": 0})
    with pytest.raises(ValueError, match="^prediction would hold 4000000000000 values, above the safety limit of "
                                         "1000000000; reduce the draws used"):
        fit.predict(sizes={"obs": 10**9})


def test_model_without_likelihoods():
    b = ModelBuilder()
    mu = b.normal_prior("mu", 1.0, 1.0)
    b.deterministic("twice", mu * 2.0)
    fit = b.compile().sample({}, chains=2, draws=20, warmup=20, show_progress=False)
    assert fit.log_likelihood() == {}
    assert fit.predict() == {}
    np.testing.assert_allclose(fit.deterministics()["twice"], 2 * fit.get_samples_2d()["mu"])


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda f: f.posterior_predictive(n_samples=-1), OverflowError, None),
        (lambda f: f.predict(seed=1.5), TypeError, "^argument 'seed': "),
        (lambda f: f.predict(seed=2**64), OverflowError, None),
        (lambda f: f.predict(data=[1.0]), TypeError, "^argument 'data': 'list' object cannot be converted to 'PyDict'$"),
        (lambda f: f.deterministics(data=(1,)), TypeError, "PyDict"),
        (lambda f: f.predict(expected="yes"), TypeError, "^argument 'expected': .*'PyBool'$"),
        (lambda f: f.predict(sizes={"obs": -1}), OverflowError, None),
        (lambda f: f.predict(sizes={1: 2}), TypeError, "^argument 'sizes': "),
        (lambda f: f.predict(sizes={"obs": 2.5}), TypeError, "^argument 'sizes': "),
        (lambda f: f.predict(sizes=[("obs", 2)]), TypeError, "^argument 'sizes': .*'PyDict'$"),
        (lambda f: f.predict(unknown=1), TypeError, None),
        (lambda f: f.log_likelihood(1), TypeError, None),
        (lambda f: f.predict(data={"q": [1.0]}), ValueError, "^missing prediction data key 'x'$"),
    ],
)
def test_argument_refusals(regression, call, error, message):
    fit = regression[0]
    with pytest.raises(error, match=message):
        call(fit)


def test_numpy_bool_is_accepted(regression):
    fit = regression[0]
    np.testing.assert_array_equal(fit.predict(expected=np.True_)["obs"], fit.predict(expected=True)["obs"])


@pytest.mark.parametrize(
    "values, shape, expected",
    [
        ([1.0, 2.0, 3.0, 4.0], [2, 2], [[1.0, 2.0], [3.0, 4.0]]),
        ([], [5, 0], np.zeros((5, 0))),
        ([1.0, 2.0, 3.0], [2, 2], None),
        ([1.0], [2, 0], None),
    ],
)
def test_shaping_refuses_counts_that_do_not_fill_the_shape(hooks, values, shape, expected):
    # The one shaping step behind every result dict of predictions and prior predictive draws.
    if expected is None:
        with pytest.raises(ValueError) as raised:
            hooks.shaped_array(values, shape)
        assert raised.value.args == ("ShapeError/IncompatibleShape: incompatible shapes",)
    else:
        out = hooks.shaped_array(values, shape)
        assert out.dtype == np.float64 and out.shape == tuple(shape)
        np.testing.assert_array_equal(out, expected)
