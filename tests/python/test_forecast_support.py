import math

import numpy as np
import pytest

import zorvik
from zorvik import InferenceError, InverseGammaPrior, StateSpaceError, _empirical_quantiles
from helpers import skip_under_address_sanitizer


# ----- array input under the rank rule


@pytest.mark.parametrize(
    "value, rank, expected",
    [
        ([], 1, []),
        ([], 2, []),
        ([], 3, []),
        ((), 2, []),
        (np.array([]), 3, []),
        ([[]], 2, [[]]),
        ([[1.0, float("nan")]], 2, [[1.0, float("nan")]]),
        (np.arange(8.0).reshape(2, 2, 2), 3, [[[0.0, 1.0], [2.0, 3.0]], [[4.0, 5.0], [6.0, 7.0]]]),
    ],
)
def test_converters_accept_their_rank_and_an_empty_list(hooks, value, rank, expected):
    got = hooks.forecast_real_array(value, "x", rank)
    np.testing.assert_equal(got, expected)


@pytest.mark.parametrize(
    "value, rank, message",
    [
        (np.zeros((0, 3)), 1, "x must be one-dimensional; got 2 dimension(s)"),
        (3.0, 1, "x must be one-dimensional; got 0 dimension(s)"),
        ([1.0, 2.0], 2, "x must be two-dimensional; got 1 dimension(s)"),
        (np.zeros((1, 1, 1, 1)), 3, "x must be three-dimensional; got 4 dimension(s)"),
        ([[]], 3, "x must be three-dimensional; got 2 dimension(s)"),
    ],
)
def test_converters_refuse_other_ranks(hooks, value, rank, message):
    with pytest.raises(ValueError) as caught:
        hooks.forecast_real_array(value, "x", rank)
    assert type(caught.value) is ValueError
    assert str(caught.value) == message


def test_matrix_rows_follow_c_order_whatever_the_memory_layout(hooks):
    fortran = np.asfortranarray([[0.0, 2.0, 4.0], [6.0, 8.0, 10.0]])
    assert not fortran.flags.c_contiguous
    assert hooks.forecast_real_array(fortran, "x", 2) == [[0.0, 2.0, 4.0], [6.0, 8.0, 10.0]]
    strided = np.arange(24.0).reshape(4, 6)[::2, ::2]
    assert hooks.forecast_real_array(strided, "x", 2) == [[0.0, 2.0, 4.0], [12.0, 14.0, 16.0]]


def test_contents_refusals_name_the_subject(hooks):
    with pytest.raises((TypeError, ValueError), match="coefficients"):
        hooks.forecast_real_array([True, False], "coefficients", 1)


# ----- engine errors


@pytest.mark.parametrize(
    "converter, kind, cls, text",
    [
        ("bayesian_forecast", 0, InferenceError, "invalid configuration: m"),
        ("bayesian_forecast", 1, InferenceError, "invalid observations: m"),
        ("bayesian_forecast", 2, InferenceError, "numerical failure: m"),
        ("state_space", 0, StateSpaceError, "matrix is not positive definite: m"),
        ("inference", 0, InferenceError, "matrix is not positive definite: m"),
    ],
)
def test_error_converters_keep_the_display_text(hooks, converter, kind, cls, text):
    with pytest.raises(cls) as caught:
        hooks.forecast_error(converter, kind, "m")
    assert type(caught.value) is cls
    assert caught.value.args == (text,)


# ----- quantiles and intervals of paths


@pytest.fixture(scope="module")
def paths():
    rng = np.random.default_rng(3)
    return rng.normal(size=(3, 40, 4))


def pooled_quantile(paths, q):
    return np.quantile(paths.reshape(-1, paths.shape[-1]), q, axis=0, method="linear")


def test_quantile_array_and_interval_match_numpy(hooks, paths):
    asked, row = hooks.forecast_quantiles(paths, "array", [0.3])
    assert asked == [0.3]
    np.testing.assert_allclose(row, pooled_quantile(paths, 0.3), rtol=0, atol=1e-14)

    asked, (lower, upper) = hooks.forecast_quantiles(paths, "interval", [0.95])
    assert asked == [0.025000000000000022, 0.975]
    np.testing.assert_allclose(lower, pooled_quantile(paths, asked[0]), rtol=0, atol=1e-14)
    np.testing.assert_allclose(upper, pooled_quantile(paths, 0.975), rtol=0, atol=1e-14)
    assert lower.dtype == np.float64 and lower.shape == (4,)


def test_quantile_ends_are_the_extremes(hooks, paths):
    pooled = paths.reshape(-1, 4)
    _, low = hooks.forecast_quantiles(paths, "array", [-0.0])
    _, high = hooks.forecast_quantiles(paths, "array", [1.0])
    np.testing.assert_array_equal(low, pooled.min(axis=0))
    np.testing.assert_array_equal(high, pooled.max(axis=0))


def test_quantile_values_returns_plain_rows(hooks, paths):
    asked, rows = hooks.forecast_quantiles(paths, "values", [0.9, 0.1])
    assert asked == [0.9, 0.1]
    assert isinstance(rows, list) and len(rows) == 2
    np.testing.assert_allclose(rows[1], pooled_quantile(paths, 0.1), rtol=0, atol=1e-14)


@pytest.mark.parametrize(
    "mode, argument, message",
    [
        ("array", 1.5, "probability must be finite and between zero and one"),
        ("array", float("nan"), "probability must be finite and between zero and one"),
        ("array", -1e-300, "probability must be finite and between zero and one"),
        ("values", float("inf"), "probability must be finite and between zero and one"),
        ("interval", 0.0, "level must be finite and strictly between 0 and 1"),
        ("interval", -0.0, "level must be finite and strictly between 0 and 1"),
        ("interval", 1.0, "level must be finite and strictly between 0 and 1"),
        ("interval", float("inf"), "level must be finite and strictly between 0 and 1"),
        ("interval", float("nan"), "level must be finite and strictly between 0 and 1"),
    ],
)
def test_bad_probabilities_and_levels_never_reach_the_engine(hooks, paths, mode, argument, message):
    with pytest.raises(ValueError) as caught:
        hooks.forecast_quantiles(paths, mode, [argument])
    assert type(caught.value) is ValueError
    assert str(caught.value) == message


@pytest.mark.parametrize("mode, argument", [("array", [0.5]), ("interval", [0.9]), ("values", [0.2, 0.4])])
@pytest.mark.parametrize("extra", [1, -1])
def test_a_wrong_number_of_rows_is_refused(hooks, paths, mode, argument, extra):
    with pytest.raises(InferenceError, match="^core returned the wrong number of quantiles$"):
        hooks.forecast_quantiles(paths, mode, argument, extra)


@pytest.mark.parametrize(
    "bad, text",
    [
        (np.full((1, 2, 2), np.nan), "numerical failure: forecast contains a non-finite value"),
        (np.zeros((1, 2, 0)), "invalid configuration: forecast must contain at least one non-empty path per chain"),
    ],
)
def test_engine_refusals_become_inference_errors(hooks, bad, text):
    with pytest.raises(InferenceError) as caught:
        hooks.forecast_quantiles(bad, "interval", [0.5])
    assert str(caught.value) == text


# ----- _empirical_quantiles


@pytest.mark.parametrize(
    "draws, probabilities, expected",
    [
        ([[1.0, 10.0], [2.0, 20.0], [3.0, 30.0], [4.0, 40.0]], [0.5, 0.25], [[2.5, 25.0], [1.75, 17.5]]),
        ([[5.0]], [0.0, 0.3, 1.0], [[5.0], [5.0], [5.0]]),
        ([[-1e308], [1e308]], [0.5], [[0.0]]),
        ([[0.0], [-0.0]], (1.0,), [[0.0]]),  # -0 sorts before +0
        ([[-0.0], [3.0]], (0.0,), [[0.0]]),  # a + d * (b - a) with d = 0 gives +0
        (np.array([[2.0], [1.0]]), np.array([0.5]), [[1.5]]),
    ],
)
def test_empirical_quantiles_cases(draws, probabilities, expected):
    got = _empirical_quantiles(draws, probabilities)
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, expected)
    assert [math.copysign(1.0, v) for v in got.ravel()] == [math.copysign(1.0, v) for v in np.ravel(expected)]


def test_empirical_quantiles_match_numpy_linear():
    rng = np.random.default_rng(11)
    draws = rng.standard_t(3, size=(257, 5))
    probabilities = [0.0, 0.025, 0.1, 0.5, 0.77, 0.975, 1.0]
    np.testing.assert_allclose(
        _empirical_quantiles(draws, probabilities),
        np.quantile(draws, probabilities, axis=0, method="linear"),
        rtol=0,
        atol=1e-13,
    )


@pytest.mark.parametrize(
    "draws, probabilities, shape",
    [(np.zeros((3, 0)), [0.5], (1, 0)), ([[1.0]], [], (0, 1))],
)
def test_empirical_quantiles_empty_axes(draws, probabilities, shape):
    assert _empirical_quantiles(draws, probabilities).shape == shape


@skip_under_address_sanitizer
def test_empirical_quantiles_table_too_large_for_memory_is_named():
    # 8,000,000 probabilities of 8,000,000 columns: a table of 512 TB, beyond any address space.
    with pytest.raises(MemoryError) as raised:
        _empirical_quantiles(np.zeros((1, 8_000_000)), [0.5] * 8_000_000)
    assert str(raised.value) == "cannot allocate memory for the quantile table (8000000 x 8000000 values)"


@pytest.mark.parametrize(
    "draws, probabilities, cls, message",
    [
        ([], [0.5], ValueError, "draws must hold at least one sample"),
        (np.zeros((0, 2)), [0.5], ValueError, "draws must hold at least one sample"),
        ([1.0, 2.0], [0.5], ValueError, "draws must be two-dimensional; got 1 dimension(s)"),
        ([[1.0], [float("nan")]], [2.0], ValueError, "draws must be finite"),
        ([[1.0], [float("inf")]], [0.5], ValueError, "draws must be finite"),
        ([[1.0]], [0.5, -0.5], ValueError, "probability must be finite and between zero and one"),
    ],
)
def test_empirical_quantiles_refusals(draws, probabilities, cls, message):
    with pytest.raises(cls) as caught:
        _empirical_quantiles(draws, probabilities)
    assert str(caught.value) == message


def test_empirical_quantiles_converts_probabilities_first():
    with pytest.raises(TypeError, match="^argument 'probabilities': "):
        _empirical_quantiles(object(), "0.5")
    with pytest.raises(TypeError, match="^argument 'probabilities': "):
        _empirical_quantiles([[1.0]], [0.5, "x"])
    assert _empirical_quantiles(draws=[[1.0], [3.0]], probabilities=[0.5]).tolist() == [[2.0]]
    assert _empirical_quantiles.__text_signature__ == "(draws, probabilities)"
    assert _empirical_quantiles.__doc__.startswith(
        "Empirical quantiles of each column of `draws`, shaped `(sample, target)`,\n"
        "returned shaped `(probability, target)`."
    )


# ----- array builders


@pytest.mark.parametrize(
    "chains, draws, shapes",
    [
        (0, 0, [(0, 0), (0, 0, 3), (0, 0, 0), (0, 0, 0)]),
        (2, 0, [(2, 0), (2, 0, 3), (2, 0, 0), (2, 0, 0)]),
        (2, 3, [(2, 3), (2, 3, 3), (2, 3, 4), (2, 3, 4)]),
    ],
)
def test_builder_shapes(hooks, chains, draws, shapes):
    arrays = hooks.forecast_builders(chains, draws, 3, 4)
    assert [a.shape for a in arrays] == shapes
    assert all(a.dtype == np.float64 for a in arrays)


def test_builders_lay_out_chain_major(hooks):
    scalars, vectors, owned, viewed = hooks.forecast_builders(2, 3, 2, 4)
    assert scalars.tolist() == [[0.0, 1.0, 2.0], [100.0, 101.0, 102.0]]
    assert vectors[1, 2].tolist() == [120.0, 121.0]
    assert vectors[0, 1].tolist() == [10.0, 11.0]
    np.testing.assert_array_equal(owned, np.arange(24.0).reshape(2, 3, 4))
    np.testing.assert_array_equal(viewed, owned)
    # A view of stored paths cannot be written through.
    assert not viewed.flags.writeable
    with pytest.raises(ValueError):
        viewed[0, 0, 0] = 1.0


# ----- InverseGammaPrior


@pytest.mark.parametrize(
    "args, kwargs, shape, scale, text",
    [
        ((2, 1), {}, 2.0, 1.0, "InverseGammaPrior(shape=2, scale=1)"),
        ((0.5, 1e-7), {}, 0.5, 1e-7, "InverseGammaPrior(shape=0.5, scale=0.0000001)"),
        ((), {"shape": 3.0, "scale": 2.0}, 3.0, 2.0, "InverseGammaPrior(shape=3, scale=2)"),
        ((1e21,), {"scale": 0.1}, 1e21, 0.1, "InverseGammaPrior(shape=1000000000000000000000, scale=0.1)"),
    ],
)
def test_inverse_gamma_prior(args, kwargs, shape, scale, text):
    prior = InverseGammaPrior(*args, **kwargs)
    assert type(prior.shape) is float and prior.shape == shape
    assert type(prior.scale) is float and prior.scale == scale
    assert repr(prior) == text


@pytest.mark.parametrize(
    "args, cls, message",
    [
        ((0, 0), InferenceError, "invalid configuration: inverse-gamma shape must be finite and strictly positive"),
        ((float("nan"), 1), InferenceError, "invalid configuration: inverse-gamma shape must be finite and strictly positive"),
        ((1, float("inf")), InferenceError, "invalid configuration: inverse-gamma scale must be finite and strictly positive"),
        ((1, -2.0), InferenceError, "invalid configuration: inverse-gamma scale must be finite and strictly positive"),
    ],
)
def test_inverse_gamma_prior_refusals(args, cls, message):
    with pytest.raises(cls) as caught:
        InverseGammaPrior(*args)
    assert str(caught.value) == message


def test_inverse_gamma_prior_argument_errors():
    with pytest.raises(TypeError) as caught:
        InverseGammaPrior(1.0)
    assert str(caught.value) == "InverseGammaPrior.__new__() missing 1 required positional argument: 'scale'"
    with pytest.raises(TypeError, match="^argument 'shape': "):
        InverseGammaPrior("1", 1)
    with pytest.raises(TypeError, match="^argument 'scale': "):
        InverseGammaPrior(1, None)
    with pytest.raises(TypeError, match="scale"):
        InverseGammaPrior(1)
    assert InverseGammaPrior.__text_signature__ == "(shape, scale)"
    assert InverseGammaPrior.__doc__ == (
        "Inverse-gamma prior for a variance, parameterized by shape and scale.\n"
        "The density is proportional to x^(-shape-1) exp(-scale/x)."
    )
    prior = InverseGammaPrior(2, 1)
    with pytest.raises(AttributeError):
        prior.shape = 3.0


def test_support_names_are_registered_in_order():
    names = zorvik.__all__
    assert names.index("_empirical_quantiles") + 1 == names.index("InverseGammaPrior")
