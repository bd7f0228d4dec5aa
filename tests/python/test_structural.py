import inspect
import json
import math
import re
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import zorvik
from zorvik import (
    InferenceError,
    StateSpaceError,
    StructuralComponent,
    StructuralFit,
    StructuralForecast,
    StructuralModel,
    VarianceParameter,
)

from helpers import LIMIT_TAIL as ADVICE
from helpers import outputs_per_worker_count, raises

NAN = float("nan")
INF = float("inf")
V = VarianceParameter
C = StructuralComponent

VARIANCE = "invalid parameter: variance requires a finite nonnegative fixed value or positive inverse-gamma shape and scale"
COMPONENTS = (
    "invalid parameter: components require unique nonempty names, positive dimensions and one variance per coordinate"
)
DAMPING = "invalid parameter: trend damping must lie in (0,1]"
SEASONALITY = "invalid parameter: seasonality requires finite period > 2*harmonics > 0"
AR_VALUES = "invalid parameter: AR coefficients must be finite and nonempty"
AR_STABLE = "invalid parameter: AR coefficients must define a stable process"
SQUARE = "initial covariance must be square and match initial mean"
STUDENT = (
    "invalid parameter: Student-t degrees of freedom must be finite and greater than one for conditional mean forecasts"
)
DESIGN = "invalid parameter: design must have one finite row per time and match total regression features"
LIMIT_TAIL = " values, above the safety limit of 25 million" + ADVICE
QUICK = dict(chains=2, draws=40, warmup=30)


def level(name="level", innovation=None, mean=0.0, variance=10.0):
    return C.level(name, innovation or V.inverse_gamma(2.0, 0.1), mean, variance)


def saved_components(*components):
    """The engine's own record of the components, read back from a saved model."""
    model = StructuralModel(list(components), V.fixed(1.0))
    return json.loads(model.to_json())["model"]["components"]


# ----- registration and signatures


def test_the_five_classes_follow_the_regression_names_in_order():
    names = zorvik.__all__
    start = names.index("VarianceParameter")
    assert names[start - 1] == "fourier_design"
    assert names[start : start + 5] == [
        "VarianceParameter", "StructuralComponent", "StructuralModel", "StructuralFit", "StructuralForecast",
    ]
    assert start + 5 < names.index("LinearGaussianStateSpace")


@pytest.mark.parametrize("cls", [VarianceParameter, StructuralComponent, StructuralFit, StructuralForecast])
def test_result_and_building_block_classes_cannot_be_called(cls):
    with raises(TypeError, f"No constructor defined for {cls.__name__}"):
        cls()


def test_signatures_and_docstrings():
    assert str(inspect.signature(StructuralModel)) == "(components, observation_variance, student_df=None)"
    assert str(inspect.signature(StructuralModel.fit)) == (
        "(self, /, observations, *, exog=None, chains=4, draws=1000, warmup=500, thin=1, seed=42, store_states=False)"
    )
    assert str(inspect.signature(StructuralModel.prior_predict)) == "(self, /, steps, *, exog=None, draws=1000, seed=43)"
    assert str(inspect.signature(StructuralFit.forecast)) == "(self, /, steps, *, exog=None, seed=43)"
    assert str(inspect.signature(C.trend)) == (
        "(name, level_innovation, slope_innovation, initial_mean, initial_covariance, damping=1.0)"
    )
    assert C.regression.__doc__.endswith(
        "innovations=None makes all coefficients static; provide one variance per\n"
        "coefficient to allow dynamic coefficients. Exog columns follow component order."
    )
    assert VarianceParameter.__doc__ == "An explicit fixed variance or independent inverse-gamma prior (shape, scale)."
    assert StructuralComponent.__doc__ == "A named additive component with a proper initial Gaussian state prior."
    assert StructuralFit.states.__doc__ == "Historical states include x[-1] at index zero."
    assert StructuralFit.variance_draws.__doc__ == "Variance draws, shape (chain, draw, state_dimension+1)."
    # No repr of their own: the interpreter's default applies.
    assert repr(V.fixed(1.0)).startswith("<zorvik.VarianceParameter object at ")
    assert repr(level()).startswith("<zorvik.StructuralComponent object at ")


# ----- VarianceParameter


@pytest.mark.parametrize("make", [lambda: V.fixed(0.0), lambda: V.fixed(-0.0), lambda: V.fixed(2.5),
                                  lambda: V.inverse_gamma(2.0, 1.0), lambda: V.inverse_gamma(shape=1e-300, scale=1e300)])
def test_valid_variance_parameters(make):
    assert isinstance(make(), VarianceParameter)


@pytest.mark.parametrize("make", [lambda: V.fixed(-1e-300), lambda: V.fixed(INF), lambda: V.fixed(NAN),
                                  lambda: V.inverse_gamma(2.0, 0.0), lambda: V.inverse_gamma(0.0, 1.0),
                                  lambda: V.inverse_gamma(NAN, 1.0), lambda: V.inverse_gamma(1.0, INF)])
def test_invalid_variance_parameters(make):
    with raises(StateSpaceError, VARIANCE):
        make()


def test_variance_parameter_argument_types():
    with raises(TypeError, "argument 'value': must be real number, not str"):
        V.fixed("1")
    with pytest.raises(TypeError, match="^argument 'scale': "):
        V.inverse_gamma(1.0, None)


# ----- StructuralComponent


def test_component_blocks():
    ig = V.inverse_gamma(2.0, 0.5)
    trend, damped, seasonal, regression, ar = saved_components(
        C.trend("trend", ig, V.fixed(0.0), [1.0, 0.0], [[2.0, 0.1], [0.1, 1.0]]),
        C.trend("damped", ig, ig, [0.0, 0.0], np.eye(2), damping=0.5),
        C.seasonal("seasonal", 4.5, 2, ig, 3.0),
        C.regression("beta", [0.0, 1.0, 2.0], np.eye(3)),
        C.ar("ar", [0.5, 0.2], ig, [0.0, 0.0], np.eye(2)),
    )
    assert trend["transition"] == [1.0, 1.0, 0.0, 1.0]
    assert trend["observation"] == [1.0, 0.0]
    assert trend["initial_covariance"] == [2.0, 0.1, 0.1, 1.0]
    assert trend["innovations"] == [{"InverseGamma": {"shape": 2.0, "scale": 0.5}}, {"Fixed": 0.0}]
    assert damped["transition"] == [1.0, 0.5, 0.0, 0.5]

    assert len(seasonal["initial_mean"]) == 4 and seasonal["initial_mean"] == [0.0] * 4
    assert seasonal["observation"] == [1.0, 0.0, 1.0, 0.0]
    assert seasonal["initial_covariance"] == list((3.0 * np.eye(4)).ravel())
    expected = np.zeros((4, 4))
    for j in (1, 2):
        w = (j * 6.283185307179586) / 4.5
        expected[2 * j - 2 : 2 * j, 2 * j - 2 : 2 * j] = [[math.cos(w), math.sin(w)], [-math.sin(w), math.cos(w)]]
    assert seasonal["transition"] == list(expected.ravel())
    assert seasonal["innovations"] == [{"InverseGamma": {"shape": 2.0, "scale": 0.5}}] * 4

    assert regression["regression"] is True and not trend["regression"]
    assert regression["transition"] == list(np.eye(3).ravel())
    assert regression["observation"] == [0.0] * 3
    assert regression["innovations"] == [{"Fixed": 0.0}] * 3

    assert ar["transition"] == [0.5, 0.2, 1.0, 0.0]
    assert ar["observation"] == [1.0, 0.0]
    assert ar["innovations"] == [{"InverseGamma": {"shape": 2.0, "scale": 0.5}}, {"Fixed": 0.0}]


def test_dynamic_regression_keeps_its_innovations_and_the_name_property():
    (block,) = saved_components(C.regression("beta", [0.0, 0.0], np.eye(2), innovations=(V.fixed(0.1), V.fixed(0.2))))
    assert block["innovations"] == [{"Fixed": 0.1}, {"Fixed": 0.2}]
    assert C.seasonal("weekly", 7.0, 3, V.fixed(0.0), 1.0).name == "weekly"


@pytest.mark.parametrize("damping", [5e-324, 1.0])
def test_trend_damping_accepted(damping):
    C.trend("t", V.fixed(0.1), V.fixed(0.1), [0.0, 0.0], np.eye(2), damping)


@pytest.mark.parametrize(
    "make, cls, text",
    [
        (lambda: C.trend("t", V.fixed(1), V.fixed(1), [0, 0], np.eye(2), 0.0), StateSpaceError, DAMPING),
        (lambda: C.trend("t", V.fixed(1), V.fixed(1), [0, 0], np.eye(2), 1.0000001), StateSpaceError, DAMPING),
        (lambda: C.trend("t", V.fixed(1), V.fixed(1), [0, 0], np.eye(2), NAN), StateSpaceError, DAMPING),
        (lambda: C.trend("t", V.fixed(1), V.fixed(1), [0, 0], np.eye(2), -0.5), StateSpaceError, DAMPING),
        # The square check passes; the validation counts two innovations for three coordinates.
        (lambda: C.trend("t", V.fixed(1), V.fixed(1), [0, 0, 0], np.eye(3)), StateSpaceError, COMPONENTS),
        (lambda: C.trend("t", V.fixed(1), V.fixed(1), [0, 0], np.ones((2, 3))), StateSpaceError, SQUARE),
        (lambda: C.trend("t", V.fixed(1), V.fixed(1), [0, 0], []), StateSpaceError, SQUARE),
        (lambda: C.seasonal("s", 4.0, 2, V.fixed(1), 1.0), StateSpaceError, SEASONALITY),
        (lambda: C.seasonal("s", 12.0, 0, V.fixed(1), 1.0), StateSpaceError, SEASONALITY),
        (lambda: C.seasonal("s", INF, 2, V.fixed(1), 1.0), StateSpaceError, SEASONALITY),
        (lambda: C.seasonal("s", NAN, 2, V.fixed(1), 1.0), StateSpaceError, SEASONALITY),
        (lambda: C.seasonal("s", 1e300, 2**63, V.fixed(1), 1.0), StateSpaceError, "invalid parameter: too many harmonics"),
        (lambda: C.seasonal("s", 1e9, 1444, V.fixed(1), 1.0), StateSpaceError,
         "invalid parameter: seasonal component would materialize 25021632" + LIMIT_TAIL),
        # Within the seasonal block's own limit, but 4 d^2 exceeds the component limit.
        (lambda: C.seasonal("s", 1e9, 1443, V.fixed(1), 1.0), StateSpaceError,
         "invalid parameter: structural component would materialize 33315984" + LIMIT_TAIL),
        (lambda: C.regression("r", [0, 0, 0], np.eye(3), innovations=[]), StateSpaceError, COMPONENTS),
        (lambda: C.regression("r", [], []), StateSpaceError, COMPONENTS),
        (lambda: C.ar("a", [1.0], V.fixed(1), [0], [[1]]), StateSpaceError, AR_STABLE),
        (lambda: C.ar("a", [0.5, -1.0], V.fixed(1), [0, 0], np.eye(2)), StateSpaceError, AR_STABLE),
        (lambda: C.ar("a", [], V.fixed(1), [], []), StateSpaceError, AR_VALUES),
        (lambda: C.ar("a", [0.5, NAN], V.fixed(1), [0, 0], np.eye(2)), StateSpaceError, AR_VALUES),
        (lambda: C.ar("a", [0.5, 0.2], V.fixed(1), [0], [[1]]), StateSpaceError, COMPONENTS),
        (lambda: C.level("", V.fixed(1), 0.0, 1.0), StateSpaceError, COMPONENTS),
        (lambda: C.level("l", V.fixed(1), 0.0, 0.0), StateSpaceError,
         "matrix is not positive definite: initial covariance must be strictly positive definite"),
        (lambda: C.level("l", V.fixed(1), 0.0, -1.0), StateSpaceError,
         "matrix is not positive definite: initial covariance must be strictly positive definite"),
        (lambda: C.level("l", V.fixed(1), 0.0, INF), StateSpaceError,
         "non-finite value: initial covariance must contain only finite values"),
        (lambda: C.level("l", V.fixed(1), NAN, 1.0), StateSpaceError,
         "non-finite value: initial mean must contain only finite values"),
        (lambda: C.trend("t", V.fixed(1), V.fixed(1), [0, 0], [[1, 0.5], [0, 1]]), StateSpaceError,
         "matrix is not symmetric: initial covariance differs at (1, 0) and (0, 1)"),
        (lambda: C.trend("t", V.fixed(1), V.fixed(1), [0, 0], [1, 0]), ValueError,
         "initial_covariance must be two-dimensional; got 1 dimension(s)"),
        (lambda: C.trend("t", V.fixed(1), V.fixed(1), [[0, 0]], np.eye(2)), ValueError,
         "initial_mean must be one-dimensional; got 2 dimension(s)"),
        (lambda: C.ar("a", 0.5, V.fixed(1), [0], [[1]]), ValueError,
         "coefficients must be one-dimensional; got 0 dimension(s)"),
    ],
)
def test_component_refusals(make, cls, text):
    with raises(cls, text):
        make()


def test_component_refusals_keep_the_argument_order():
    # The variance parameter is converted before any array is read, the coefficients after the moments.
    with raises(TypeError, "argument 'innovation': 'float' object cannot be converted to 'VarianceParameter'"):
        C.ar("a", [NAN], 1.0, [[0]], [])
    with raises(StateSpaceError, SQUARE):
        C.ar("a", "not read yet", V.fixed(1), [0], [])
    with raises(TypeError, "argument 'damping': must be real number, not str"):
        C.trend("t", V.fixed(1), V.fixed(1), "x", "y", damping="1")
    with raises(TypeError, "argument 'harmonics': 'float' object cannot be interpreted as an integer"):
        C.seasonal("s", 12.0, 2.0, V.fixed(1), 1.0)
    with pytest.raises(OverflowError):
        C.seasonal("s", 12.0, -1, V.fixed(1), 1.0)
    with pytest.raises(OverflowError):
        C.seasonal("s", 12.0, 2**64, V.fixed(1), 1.0)
    with raises(TypeError, "argument 'innovations': a str is not accepted where a sequence is expected"):
        C.regression("r", [0], [[1]], innovations="ab")
    with raises(TypeError, "argument 'innovations': 'float' object cannot be converted to 'VarianceParameter'"):
        C.regression("r", [0], [[1]], innovations=[1.0])
    with pytest.raises(TypeError, match="^argument 'name': "):
        C.level(3, V.fixed(1), 0.0, 1.0)


# ----- StructuralModel


def test_model_dimension_names_and_accepted_settings():
    model = StructuralModel(
        [level(), C.trend("trend", V.fixed(0.1), V.fixed(0.0), [0, 0], np.eye(2)),
         C.seasonal("seasonal", 12.0, 3, V.fixed(0.01), 1.0)],
        V.inverse_gamma(2.0, 1.0),
    )
    assert model.dimension == 1 + 2 + 6
    assert model.component_names == ["level", "trend", "seasonal"]
    assert model.component_names is not model.component_names
    for df in (None, 1.5, 4):
        StructuralModel((level(),), V.fixed(1.0), student_df=df)
    assert json.loads(StructuralModel([level()], V.fixed(1.0), 4).to_json())["model"]["student_df"] == 4.0


@pytest.mark.parametrize(
    "components, noise, df, text",
    [
        ([], V.fixed(1.0), None, "invalid parameter: at least one component is required"),
        ([level("a"), level("a")], V.fixed(1.0), None, COMPONENTS),
        ([level("a"), level("b")], V.fixed(0.0), None, "invalid parameter: observation variance must be positive"),
        ([level()], V.fixed(1.0), 1.0, STUDENT),
        ([level()], V.fixed(1.0), NAN, STUDENT),
        ([level()], V.fixed(1.0), INF, STUDENT),
        ([level("c%d" % i, V.fixed(1.0)) for i in range(2501)], V.fixed(1.0), None,
         "invalid parameter: structural state would materialize 25020004" + LIMIT_TAIL),
    ],
)
def test_model_refusals(components, noise, df, text):
    with raises(StateSpaceError, text):
        StructuralModel(components, noise, df)


def test_the_same_component_twice_is_a_repeated_name():
    component = level()
    with raises(StateSpaceError, COMPONENTS):
        StructuralModel([component, component], V.fixed(1.0))


@pytest.mark.parametrize(
    "args, text",
    [
        (("ab", V.fixed(1.0)), "argument 'components': a str is not accepted where a sequence is expected"),
        (([level(), 1], V.fixed(1.0)), "argument 'components': 'int' object cannot be converted to 'StructuralComponent'"),
        (([V.fixed(1.0)], V.fixed(1.0)),
         "argument 'components': 'VarianceParameter' object cannot be converted to 'StructuralComponent'"),
        (([level()], 1.0), "argument 'observation_variance': 'float' object cannot be converted to 'VarianceParameter'"),
        (([level()], V.fixed(1.0), "4"), "argument 'student_df': must be real number, not str"),
    ],
)
def test_model_argument_types(args, text):
    with raises(TypeError, text):
        StructuralModel(*args)


# ----- saved model


# A one-component model and its saved text, byte for byte.
SAVED_MODEL = (
    '{"format":"zorvik.structural.model","version":1,"model":{"components":[{"name":"level","transition":[1.0],'
    '"observation":[1.0],"initial_mean":[0.0],"initial_covariance":[10.0],"innovations":[{"InverseGamma":{"shape":2.0,'
    '"scale":0.5}}],"regression":false}],"observation_variance":{"Fixed":1.0},"student_df":null}}'
)


def test_saved_model_text_and_round_trip():
    model = StructuralModel([C.level("level", V.inverse_gamma(2.0, 0.5), 0.0, 10.0)], V.fixed(1.0))
    assert model.to_json() == SAVED_MODEL
    loaded = StructuralModel.from_json(SAVED_MODEL)
    assert loaded.to_json() == SAVED_MODEL

    rich = StructuralModel(
        [C.trend("trend", V.inverse_gamma(2.0, 0.1), V.fixed(0.0), [0.1, -0.2], [[1.0, 0.3], [0.3, 2.0]], 0.9),
         C.seasonal("s", 7.25, 3, V.fixed(1e-7), 0.5),
         C.regression("x", [0.0, 0.0], np.eye(2), [V.fixed(0.0), V.inverse_gamma(3.0, 0.01)]),
         C.ar("ar", [0.6, -0.3], V.fixed(0.2), [0.0, 0.0], np.eye(2))],
        V.inverse_gamma(2.5, 0.3), student_df=5.5,
    )
    text = rich.to_json()
    again = StructuralModel.from_json(text)
    assert again.to_json() == text
    assert again.dimension == rich.dimension and again.component_names == ["trend", "s", "x", "ar"]


@pytest.mark.parametrize(
    "text, message",
    [
        (SAVED_MODEL.replace('"version":1', '"version":2'), "invalid parameter: unsupported structural model format/version"),
        (SAVED_MODEL.replace("zorvik.structural.model", "zorvik.structural"),
         "invalid parameter: unsupported structural model format/version"),
        (SAVED_MODEL.replace('"student_df":null', '"student_df":null,"extra":1'), None),
        (SAVED_MODEL + " x", None),
        (SAVED_MODEL.replace('"initial_covariance":[10.0]', '"initial_covariance":[0.0]'),
         "matrix is not positive definite: initial covariance must be strictly positive definite"),
    ],
)
def test_saved_model_refusals(text, message):
    with pytest.raises(StateSpaceError) as caught:
        StructuralModel.from_json(text)
    if message is None:
        assert re.fullmatch(r"invalid parameter: .+ at line 1 column \d+", str(caught.value))
    else:
        assert str(caught.value) == message


def test_saved_model_needs_a_str():
    with raises(TypeError, "argument 'value': 'int' object cannot be converted to 'PyString'"):
        StructuralModel.from_json(3)
    with pytest.raises(TypeError, match="^argument 'value': "):
        StructuralFit.from_json(SAVED_MODEL.encode())


# ----- fitting


@pytest.fixture(scope="module")
def regression_data():
    rng = np.random.default_rng(11)
    n = 48
    x = rng.normal(size=(n, 3))
    t = np.arange(n)
    y = 2.0 + np.cumsum(rng.normal(scale=0.1, size=n)) + np.sin(2 * np.pi * t / 12) + x @ [0.5, -1.0, 2.0]
    y = y + rng.normal(scale=0.2, size=n)
    y[[5, 30]] = NAN
    return y, x


@pytest.fixture(scope="module")
def regression_model():
    # Regression blocks around the level: "x" reads exog column 0, "w" columns 1 and 2.
    return StructuralModel(
        [C.regression("x", [0.0], [[4.0]]),
         C.level("level", V.fixed(0.01), 2.0, 4.0),
         C.seasonal("seasonal", 12.0, 2, V.inverse_gamma(2.0, 0.01), 1.0),
         C.regression("w", [0.0, 0.0], 4.0 * np.eye(2), [V.fixed(0.0), V.inverse_gamma(3.0, 0.001)])],
        V.inverse_gamma(2.0, 0.1),
    )


@pytest.fixture(scope="module")
def regression_fit(regression_model, regression_data):
    y, x = regression_data
    return regression_model.fit(y, exog=x, chains=2, draws=30, warmup=40, seed=5, store_states=True)


def test_fit_shapes_and_names(regression_fit, regression_data):
    fit = regression_fit
    n, d = len(regression_data[0]), 1 + 1 + 4 + 2
    assert (fit.chains, fit.draws) == (2, 30)
    assert fit.component_names == ["x", "level", "seasonal", "w"]
    variance_names = (["x.innovation[0]", "level.innovation[0]"] + [f"seasonal.innovation[{i}]" for i in range(4)]
                      + ["w.innovation[0]", "w.innovation[1]"])
    assert fit.variance_names == variance_names + ["observation_variance"]
    assert fit.param_names == variance_names + ["observation_variance"] + [f"terminal_state[{i}]" for i in range(d)]
    assert fit.variance_draws.shape == (2, 30, d + 1)
    assert fit.terminal_states.shape == (2, 30, d)
    assert fit.states.shape == (2, 30, n + 1, d)
    assert fit.historical_components.shape == (2, 30, n, 4)
    assert isinstance(fit.model, StructuralModel)
    assert fit.model.to_json() == fit.model.to_json() and fit.model is not fit.model


def test_samples_and_draw_arrays_agree(regression_fit):
    fit = regression_fit
    flat, by_chain = fit.get_samples(), fit.get_samples_2d()
    assert list(flat) == fit.param_names and list(by_chain) == fit.param_names
    for name in fit.param_names:
        assert flat[name].shape == (60,) and by_chain[name].shape == (2, 30)
        np.testing.assert_array_equal(flat[name], by_chain[name].ravel())  # chain 0 first
    variances = fit.variance_draws
    np.testing.assert_array_equal(variances[..., -1], by_chain["observation_variance"])
    for j, name in enumerate(fit.variance_names):
        np.testing.assert_array_equal(variances[..., j], by_chain[name])
    # Fixed innovations keep their value in every draw; inferred ones vary.
    assert np.all(variances[..., 0] == 0.0) and np.all(variances[..., 1] == 0.01) and np.all(variances[..., 6] == 0.0)
    assert np.unique(variances[..., 7]).size > 1 and np.all(variances[..., 7] > 0)
    for i in range(fit.terminal_states.shape[-1]):
        np.testing.assert_array_equal(fit.terminal_states[..., i], by_chain[f"terminal_state[{i}]"])
    np.testing.assert_array_equal(fit.states[:, :, -1, :], fit.terminal_states)


def test_historical_components_sum_to_the_fitted_signal(regression_fit, regression_data):
    _, x = regression_data
    states = regression_fit.states[:, :, 1:, :]  # x_t paired with observation t
    parts = regression_fit.historical_components
    seasonal_row = np.array([1.0, 0.0, 1.0, 0.0])
    expected = np.stack(
        [x[:, 0] * states[..., 0], states[..., 1], states[..., 2:6] @ seasonal_row,
         np.einsum("tk,cdtk->cdt", x[:, 1:], states[..., 6:8])],
        axis=-1,
    )
    np.testing.assert_allclose(parts, expected, rtol=1e-12, atol=1e-12)
    signal = states[..., 1] + states[..., 2:6] @ seasonal_row + np.einsum("tk,cdtk->cdt", x, states[..., [0, 6, 7]])
    np.testing.assert_allclose(parts.sum(axis=-1), signal, rtol=1e-12, atol=1e-12)


def test_fit_without_stored_states(regression_model, regression_data):
    y, x = regression_data
    fit = regression_model.fit(y, exog=x, chains=1, draws=3, warmup=2)
    with raises(InferenceError, "fit with store_states=True"):
        fit.states
    with raises(InferenceError, "invalid parameter: fit with store_states=true to obtain historical components"):
        fit.historical_components
    assert json.loads(fit.to_json())["posterior"]["chains"][0][0]["states"] is None


@pytest.fixture(scope="module")
def level_model():
    return StructuralModel([level()], V.inverse_gamma(2.0, 1.0))


@pytest.mark.parametrize(
    "observations, kwargs, cls, text",
    [
        ([1.0, INF, 2.0], {}, InferenceError, "invalid parameter: observations may be finite or NaN, but not infinite"),
        ([1.0, NAN], {}, InferenceError,
         "invalid parameter: a structural fit needs at least 2 finite observations, one per inferred variance (2); got 1"),
        ([1.0, 2.0], {"chains": 0}, InferenceError, "invalid parameter: number of chains must be positive"),
        ([1.0, 2.0], {"draws": 0}, InferenceError, "invalid parameter: number of posterior draws must be positive"),
        ([1.0, 2.0], {"thin": 0}, InferenceError, "invalid parameter: thinning must be positive"),
        ([1.0, 2.0], {"chains": 100_000, "draws": 1000}, InferenceError,
         "invalid parameter: structural posterior would materialize 300000000" + LIMIT_TAIL),
        ([1.0, 2.0], {"exog": [[1.0], [2.0]]}, InferenceError, DESIGN),
        ([1.0, 2.0], {"exog": []}, InferenceError, DESIGN),
        ([[1.0, 2.0]], {}, ValueError, "observations must be one-dimensional; got 2 dimension(s)"),
        ([1.0, 2.0], {"exog": [1.0, 2.0]}, ValueError, "exog must be two-dimensional; got 1 dimension(s)"),
        ([1.0, 2.0], {"seed": 1.5}, TypeError, "argument 'seed': 'float' object cannot be interpreted as an integer"),
        ([1.0, 2.0], {"store_states": 1}, TypeError, "argument 'store_states': 'int' object cannot be converted to 'PyBool'"),
        # Numbers are converted before the arrays are read.
        ("not an array", {"chains": "4"}, TypeError, "argument 'chains': 'str' object cannot be interpreted as an integer"),
    ],
)
def test_fit_refusals(level_model, observations, kwargs, cls, text):
    with raises(cls, text):
        level_model.fit(observations, **kwargs)


def test_fit_exog_rules(level_model, regression_model, regression_data):
    y, x = regression_data
    with pytest.raises(OverflowError):
        level_model.fit([1.0, 2.0], draws=-1)
    # A model without regression components takes exog only as rows of zero length.
    assert level_model.fit([1.0, NAN, 3.0], exog=np.zeros((3, 0)), chains=1, draws=2, warmup=0).draws == 2
    for exog in (None, x[:-1], x[:, :2], np.where(np.arange(3) == 1, NAN, x)):
        with raises(InferenceError, DESIGN):
            regression_model.fit(y, exog=exog, chains=1, draws=2)


def test_summary_and_sampler_stats_follow_the_noise(level_model):
    y = np.sin(np.arange(30) / 3.0)
    student = StructuralModel([level()], V.inverse_gamma(2.0, 1.0), student_df=4.0)
    for model, sampler, line, df in [
        (level_model, "gibbs_ffbs_structural", "Sampler: conjugate Gibbs/FFBS", None),
        (student, "gibbs_ffbs_student_t", "Sampler: Gibbs/FFBS with Student-t Gamma precision updates", 4.0),
    ]:
        fit = model.fit(y, chains=2, draws=10, warmup=10)
        stats = fit.sampler_stats
        assert list(stats) == [
            "sampler", "chains", "draws", "divergences", "acceptance_rate", "numerical_failures", "diagnostic_coverage",
            "r_hat_method", "independent_chain_comparison", "diagnostics_available", "student_df",
        ]
        assert stats["sampler"] == sampler and stats["student_df"] == df
        assert (stats["chains"], stats["draws"], stats["diagnostics_available"]) == (2, 10, True)
        assert stats["diagnostic_coverage"] == (
            "innovation/noise variances and terminal states; not every historical state or Student-t precision"
        )
        lines = fit.summary().split("\n")
        assert lines[0] == "2 chains × 10 draws per chain"
        rules = [i for i, text in enumerate(lines) if text and set(text) == {"─"}]
        assert lines[rules[1] + 1] == line
        rows = lines[rules[0] + 1 : rules[1]]
        assert [row.split()[0] for row in rows] == fit.param_names
        diagnostics = fit.diagnostics()
        assert [entry["name"] for entry in diagnostics] == fit.param_names
        assert list(diagnostics[0]) == ["name", "mean", "std", "hdi_3%", "hdi_97%", "ess_bulk", "ess_tail", "r_hat",
                                        "mcse_mean"]


def test_student_t_keeps_the_level_through_gross_outliers():
    rng = np.random.default_rng(7)
    n = 80
    true_level = 10.0 + np.cumsum(rng.normal(scale=0.1, size=n))
    y = true_level + rng.normal(scale=0.3, size=n)
    outliers = [15, 35, 55, n - 1]
    y[outliers] += 25.0
    estimates = {}
    for df in (None, 4.0):
        model = StructuralModel([C.level("level", V.inverse_gamma(2.0, 0.02), 10.0, 25.0)], V.inverse_gamma(2.0, 0.1),
                                student_df=df)
        fit = model.fit(y, chains=2, draws=300, warmup=200, seed=3, store_states=True)
        smoothed = fit.historical_components[..., 0].mean(axis=(0, 1))
        estimates[df] = (np.abs(smoothed[outliers] - true_level[outliers]),
                         np.median(fit.variance_draws[..., -1]),
                         fit.terminal_states[..., 0].mean() - true_level[-1])
    gaussian, student = estimates[None], estimates[4.0]
    # The Gaussian fit is pulled toward the last outlier and inflates its noise to absorb the others.
    assert gaussian[2] > 1.0 and gaussian[1] > 5.0
    assert abs(student[2]) < 0.5 and student[1] < 0.3 and student[0].max() < 0.5
    assert np.abs(student[0]).mean() < 0.5 * np.abs(gaussian[0]).mean()


# ----- forecasting


FUTURE = np.array([[0.5, 1.0, -1.0], [0.0, -2.0, 0.5], [1.5, 0.0, 0.0], [-1.0, 1.0, 1.0]])


@pytest.fixture(scope="module")
def regression_forecast(regression_fit):
    return regression_fit.forecast(4, exog=FUTURE, seed=8)


def test_forecast_shapes_and_identities(regression_fit, regression_forecast):
    forecast = regression_forecast
    assert isinstance(forecast, StructuralForecast)
    assert (forecast.chains, forecast.draws, forecast.steps) == (2, 30, 4)
    assert forecast.component_names == ["x", "level", "seasonal", "w"]
    assert forecast.uncertainty_kind == "parameter_integrated_posterior_predictive"
    for name in ("mean_paths", "mean_samples", "observation_paths", "observation_samples",
                 "cumulative_observation_paths"):
        assert getattr(forecast, name).shape == (2, 30, 4)
    states, parts = forecast.state_paths, forecast.component_paths
    assert states.shape == (2, 30, 4, 8) and parts.shape == (2, 30, 4, 4)
    # Every read is a new array over the stored paths, which no array can change.
    assert forecast.mean_paths is not forecast.mean_paths
    observations = forecast.observation_paths
    with pytest.raises(ValueError):
        observations[0, 0, 0] = 0.0
    np.testing.assert_array_equal(forecast.mean_samples, forecast.mean_paths)
    np.testing.assert_array_equal(forecast.observation_samples, forecast.observation_paths)
    np.testing.assert_allclose(forecast.cumulative_observation_paths, np.cumsum(forecast.observation_paths, axis=-1),
                               rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(parts.sum(axis=-1), forecast.mean_paths, rtol=1e-12, atol=1e-12)
    # Each regression block reads its own future exog columns.
    np.testing.assert_allclose(parts[..., 0], FUTURE[:, 0] * states[..., 0], rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(parts[..., 3], np.einsum("sk,cdsk->cds", FUTURE[:, 1:], states[..., 6:8]),
                               rtol=1e-12, atol=1e-12)
    # Static coefficients carry the terminal state forward unchanged.
    np.testing.assert_array_equal(states[..., 0], np.repeat(regression_fit.terminal_states[..., 0:1], 4, axis=-1))


def test_forecast_seeds(regression_fit, regression_forecast):
    again = regression_fit.forecast(4, exog=FUTURE, seed=8)
    for name in ("observation_paths", "state_paths", "component_paths", "cumulative_observation_paths"):
        np.testing.assert_array_equal(getattr(again, name), getattr(regression_forecast, name))
    other = regression_fit.forecast(4, exog=FUTURE, seed=9)
    assert not np.array_equal(other.observation_paths, regression_forecast.observation_paths)


def test_forecast_refusals(regression_fit, level_model):
    with raises(InferenceError, "invalid parameter: steps and posterior chains must be nonempty"):
        regression_fit.forecast(0, exog=FUTURE[:0])
    for exog in (None, FUTURE[:3], FUTURE[:, :2], np.where(FUTURE == 0.0, INF, FUTURE)):
        with raises(InferenceError, DESIGN):
            regression_fit.forecast(4, exog=exog)
    with raises(InferenceError, "invalid parameter: structural forecast would materialize 45000000" + LIMIT_TAIL):
        regression_fit.forecast(50_000, exog=np.zeros((50_000, 3)))
    with raises(ValueError, "exog must be two-dimensional; got 1 dimension(s)"):
        regression_fit.forecast(4, exog=[1.0])
    with raises(TypeError, "argument 'seed': 'str' object cannot be interpreted as an integer"):
        regression_fit.forecast(4, exog="not read", seed="1")
    with pytest.raises(OverflowError):
        regression_fit.forecast(-1)


def test_one_fit_serves_many_threads_at_once(regression_fit, regression_forecast):
    def work(_):
        return regression_fit.forecast(4, exog=FUTURE, seed=8).observation_paths, regression_fit.to_json()

    text = regression_fit.to_json()
    with ThreadPoolExecutor(max_workers=4) as pool:
        for paths, saved in pool.map(work, range(6)):
            np.testing.assert_array_equal(paths, regression_forecast.observation_paths)
            assert saved == text


# ----- saved posterior


# A saved one-draw posterior, byte for byte as the engine writes it.
SAVED_POSTERIOR = (
    '{"format":"zorvik.structural","version":1,"posterior":{"config":{"components":[{"name":"level","transition":[1.0],'
    '"observation":[1.0],"initial_mean":[0.0],"initial_covariance":[1.0],"innovations":[{"InverseGamma":{"shape":2.0,'
    '"scale":1.0}}],"regression":false}],"observation_variance":{"Fixed":1.0},"student_df":null},"chains":[[{'
    '"variances":[0.5],"observation_variance":1.0,"terminal_state":[2.5],"states":null}]],"training_rows":[[1.0],'
    '[1.0]]}}'
)


def test_saved_posterior_text():
    fit = StructuralFit.from_json(SAVED_POSTERIOR)
    assert fit.to_json() == SAVED_POSTERIOR
    assert (fit.chains, fit.draws) == (1, 1)
    assert fit.param_names == ["level.innovation[0]", "observation_variance", "terminal_state[0]"]
    np.testing.assert_array_equal(fit.variance_draws, [[[0.5, 1.0]]])
    forecast = fit.forecast(3, seed=1)
    # Level paths start from the terminal state: the first step's state is 2.5 plus one N(0, 0.5) step.
    assert forecast.state_paths.shape == (1, 1, 3, 1) and abs(forecast.state_paths[0, 0, 0, 0] - 2.5) < 5 * math.sqrt(0.5)


def test_saved_posterior_round_trip_forecasts_exactly(regression_fit, regression_forecast):
    text = regression_fit.to_json()
    loaded = StructuralFit.from_json(text)
    assert loaded.to_json() == text
    assert loaded.param_names == regression_fit.param_names
    assert loaded.model.to_json() == regression_fit.model.to_json()
    for name in ("variance_draws", "terminal_states", "states", "historical_components"):
        np.testing.assert_array_equal(getattr(loaded, name), getattr(regression_fit, name))
    for name, values in regression_fit.get_samples().items():
        np.testing.assert_array_equal(loaded.get_samples()[name], values)
    again = loaded.forecast(4, exog=FUTURE, seed=8)
    for name in ("observation_paths", "mean_paths", "state_paths", "component_paths", "cumulative_observation_paths"):
        np.testing.assert_array_equal(getattr(again, name), getattr(regression_forecast, name))


def test_student_t_posterior_round_trip():
    y = np.cos(np.arange(25) / 2.0)
    fit = StructuralModel([level()], V.inverse_gamma(2.0, 1.0), student_df=3.5).fit(y, chains=1, draws=5, warmup=5)
    loaded = StructuralFit.from_json(fit.to_json())
    assert loaded.sampler_stats == fit.sampler_stats and loaded.sampler_stats["student_df"] == 3.5
    np.testing.assert_array_equal(loaded.forecast(6, seed=2).observation_paths, fit.forecast(6, seed=2).observation_paths)


@pytest.mark.parametrize(
    "text, message",
    [
        (SAVED_MODEL, None),
        (SAVED_POSTERIOR.replace('"version":1', '"version":2'),
         "invalid parameter: unsupported structural posterior format/version"),
        (SAVED_POSTERIOR + "]", None),
        (SAVED_POSTERIOR.replace('"variances":[0.5]', '"variances":[0.5,1.0]'), "invalid parameter: "),
        (SAVED_POSTERIOR.replace('"variances":[0.5]', '"variances":[0.0]'), "invalid parameter: "),
        (SAVED_POSTERIOR.replace('"observation_variance":1.0,"terminal', '"observation_variance":2.0,"terminal'),
         "invalid parameter: "),
    ],
)
def test_saved_posterior_refusals(text, message):
    with pytest.raises(InferenceError) as caught:
        StructuralFit.from_json(text)
    if message is None:
        assert re.fullmatch(r"invalid parameter: .+ at line 1 column \d+", str(caught.value))
    else:
        assert str(caught.value).startswith(message)


def test_saved_fit_and_saved_model_are_not_interchangeable(regression_fit):
    with pytest.raises(StateSpaceError, match="^invalid parameter: "):
        StructuralModel.from_json(regression_fit.to_json())


# ----- prior prediction


def test_prior_predict_defaults_seeds_and_refusals(level_model, regression_model):
    forecast = level_model.prior_predict(5)
    assert (forecast.chains, forecast.draws, forecast.steps) == (1, 1000, 5)
    assert forecast.uncertainty_kind == "parameter_integrated_posterior_predictive"
    assert forecast.state_paths.shape == (1, 1000, 5, 1) and forecast.component_paths.shape == (1, 1000, 5, 1)
    np.testing.assert_array_equal(level_model.prior_predict(5).observation_paths, forecast.observation_paths)
    assert not np.array_equal(level_model.prior_predict(5, seed=44).observation_paths, forecast.observation_paths)
    for steps, draws in ((0, 10), (5, 0)):
        with raises(InferenceError, "invalid parameter: draws and steps must be positive"):
            level_model.prior_predict(steps, draws=draws)
    with raises(InferenceError, DESIGN):
        regression_model.prior_predict(4)
    assert regression_model.prior_predict(4, exog=FUTURE, draws=7).observation_paths.shape == (1, 7, 4)
    with raises(InferenceError, "invalid parameter: structural prior predictive would materialize 5000000000000" + LIMIT_TAIL):
        level_model.prior_predict(10**9)


def test_prior_predict_matches_the_level_prior_in_closed_form():
    # x_0 ~ N(m0, P0); x_h = x_0 + h innovations of variance q; y_h = x_h + noise of variance r.
    m0, p0, q, r = 1.5, 2.0, 0.3, 0.5
    model = StructuralModel([C.level("level", V.fixed(q), m0, p0)], V.fixed(r))
    n, steps = 20_000, 6
    forecast = model.prior_predict(steps, draws=n, seed=12)
    h = np.arange(1, steps + 1)
    for paths, variance in ((forecast.state_paths[0, :, :, 0], p0 + h * q), (forecast.observation_paths[0], p0 + h * q + r)):
        mean_se = np.sqrt(variance / n)
        variance_se = variance * np.sqrt(2.0 / (n - 1))
        assert np.all(np.abs(paths.mean(axis=0) - m0) < 4 * mean_se)
        assert np.all(np.abs(paths.var(axis=0, ddof=1) - variance) < 4 * variance_se)


# ----- determinism across worker counts


def test_same_seed_same_draws_for_every_worker_count():
    script = (
        "import hashlib, numpy as np, zorvik as z\n"
        "V, C = z.VarianceParameter, z.StructuralComponent\n"
        "m = z.StructuralModel([C.trend('t', V.inverse_gamma(2.0, 0.1), V.inverse_gamma(2.0, 0.01), [0.0, 0.0],"
        " np.eye(2)), C.seasonal('s', 12.0, 2, V.inverse_gamma(2.0, 0.01), 1.0)], V.inverse_gamma(2.0, 0.5),"
        " student_df=5.0)\n"
        "y = np.sin(np.arange(60) / 2.0) + np.arange(60) * 0.05\n"
        "f = m.fit(y, chains=4, draws=25, warmup=25, seed=17, store_states=True)\n"
        "p = f.forecast(6, seed=3)\n"
        "h = hashlib.sha256(f.to_json().encode())\n"
        "h.update(p.observation_paths.tobytes()); h.update(m.prior_predict(4, draws=50).state_paths.tobytes())\n"
        "print(h.hexdigest())\n"
    )
    assert len(outputs_per_worker_count(script)) == 1
