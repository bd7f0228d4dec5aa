"""Strict numeric input: real_numbers and the data-dict parser with its key checks."""

import numpy as np
import pytest

SUBJECT = "data key 'x'"
REAL = "data key 'x' must hold real numbers (float or integer); got "
INEXACT_TAIL = (", which float64 cannot represent exactly (integers beyond 2**53 are rounded); "
                "convert it to float explicitly if that rounding is acceptable")
MASKED = ("data key 'x' is a masked array with masked entries, and the mask would be ignored; fill them "
          "explicitly, for example with .filled(np.nan) where missing values are allowed")
NESTED = "data key 'x' is nested more than 64 lists deep (or contains itself)"
OBJECT_SUFFIX = "; convert an object array of numbers, such as a pandas object column, with .astype(float) first"


def nested(depth):
    value = [1.0]
    for _ in range(depth - 1):
        value = [value]
    return value


def self_containing():
    value = [1.0]
    value.append(value)
    return value


def long_double_or_skip(value):
    if np.dtype(np.longdouble).itemsize <= 8:
        pytest.skip("long double is float64 here")
    return np.array([1.0, np.longdouble(value)], dtype=np.longdouble)


ACCEPTED = [
    ([1, 2.5, 3], [1.0, 2.5, 3.0], [3]),
    ([[1.0], [2.0]], [1.0, 2.0], [2, 1]),
    ((1.5, (2, 3)[0]), [1.5, 2.0], [2]),
    (4.0, [4.0], []),
    (np.float64(4.0), [4.0], []),
    (7, [7.0], []),
    (np.arange(6.0).reshape(2, 3).T, [0.0, 3.0, 1.0, 4.0, 2.0, 5.0], [3, 2]),
    (np.arange(10.0)[::3], [0.0, 3.0, 6.0, 9.0], [4]),
    ([2**53, -(2**53)], [2.0**53, -(2.0**53)], [2]),
    ([2**63], [2.0**63], [1]),
    (np.array([2**63], dtype=np.uint64), [2.0**63], [1]),
    ([np.int64(5), np.float32(0.5)], [5.0, 0.5], [2]),
    (np.ma.masked_array([1.0, 2.0], mask=[False, False]), [1.0, 2.0], [2]),
    (np.array([0.1], dtype=np.float16), [float(np.float16(0.1))], [1]),
    (np.array([0.1], dtype=np.float32), [float(np.float32(0.1))], [1]),
    ([], [], [0]),
    ([[]], [], [1, 0]),
]


@pytest.mark.parametrize("value, values, shape", ACCEPTED)
def test_real_numbers_accepts(hooks, value, values, shape):
    assert hooks.real_numbers(value, SUBJECT) == (values, shape)


REFUSED = [
    ([True, 1.0], REAL + "bool values (True in a list)"),
    ([1.0, [2.0, False]], REAL + "bool values (False in a list)"),
    (True, REAL + "bool values"),
    (np.array([True, False]), REAL + "bool values"),
    ([np.bool_(True), 1.0], REAL + "bool values"),
    ([2**53 + 1], "data key 'x' contains integer 9007199254740993" + INEXACT_TAIL),
    ([1.0, [2**64 - 1]], "data key 'x' contains integer 18446744073709551615" + INEXACT_TAIL),
    ([10**400], "data key 'x' contains integer " + str(10**400) + INEXACT_TAIL),
    ([np.int64(2**53 + 1)], "data key 'x' contains integer 9007199254740993" + INEXACT_TAIL),
    (np.array([1, 2**53 + 1]), "data key 'x' contains integer 9007199254740993 at flat index 1" + INEXACT_TAIL),
    (np.array([2**63 - 1]), "data key 'x' contains integer 9223372036854775807 at flat index 0" + INEXACT_TAIL),
    (np.array([2**64 - 1], dtype=np.uint64),
     "data key 'x' contains integer 18446744073709551615 at flat index 0" + INEXACT_TAIL),
    (self_containing(), NESTED),
    (np.ma.masked_array([1.0, 2.0], mask=[False, True]), MASKED),
    ([np.ma.masked_array([1.0], mask=[True])], MASKED),
    ([1j, 2.0], REAL + "complex values"),
    (["a", "b"], REAL + "str values"),
    ([b"a"], REAL + "bytes values"),
    ([None, 1.0], REAL + "object values" + OBJECT_SUFFIX),
    (np.array(["2020-01-01"], dtype="datetime64[D]"), REAL + "datetime64[D] values"),
    ([[1.0, 2.0], [3.0]], "data key 'x' must be a real numeric array: ValueError: setting an array element with a "
                          "sequence"),
]


@pytest.mark.parametrize("value, message", REFUSED)
def test_real_numbers_refuses(hooks, value, message):
    with pytest.raises(ValueError) as caught:
        hooks.real_numbers(value, SUBJECT)
    assert type(caught.value) is ValueError
    assert str(caught.value).startswith(message)
    if not message.startswith("data key 'x' must be a real numeric array"):
        assert str(caught.value) == message


@pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit, MemoryError])
def test_interrupt_or_exhausted_memory_during_conversion_passes_through(hooks, raised):
    class Raising:
        def __array__(self, dtype=None, copy=None):
            raise raised("during conversion")

    with pytest.raises(raised, match="^during conversion$"):
        hooks.real_numbers(Raising(), SUBJECT)


def test_nesting_limit_is_64_lists(hooks):
    if np.lib.NumpyVersion(np.__version__) >= "2.0.0":
        assert hooks.real_numbers(nested(64), SUBJECT) == ([1.0], [1] * 64)
    else:
        # The walk accepts 64 levels; NumPy 1.x then refuses more than 32 dimensions itself.
        with pytest.raises(ValueError, match=r"^data key 'x' must be a real numeric array: ValueError: "):
            hooks.real_numbers(nested(64), SUBJECT)
    with pytest.raises(ValueError) as caught:
        hooks.real_numbers(nested(65), SUBJECT)
    assert str(caught.value) == NESTED


def test_long_doubles(hooks):
    tenth = long_double_or_skip("0.1")
    with pytest.raises(ValueError) as caught:
        hooks.real_numbers(tenth.reshape(2, 1), SUBJECT)
    assert str(caught.value) == ("data key 'x' holds a long double at flat index 1 that float64 cannot represent "
                                 "exactly; convert it with .astype(float) if that rounding is acceptable")
    special = np.array([np.nan, np.inf, -np.inf, 0.5], dtype=np.longdouble)
    values, shape = hooks.real_numbers(special, SUBJECT)
    assert shape == [4] and np.isnan(values[0]) and values[1:] == [np.inf, -np.inf, 0.5]
    with pytest.raises(ValueError, match=r"^data key 'k' contains non-finite value NaN at flat index 0$"):
        hooks.parse_data_dict({"k": special})


def test_errors_of_user_code_pass_unchanged(hooks):
    class BadIndex(int):
        def __index__(self):
            raise ZeroDivisionError("from __index__")

    with pytest.raises(ZeroDivisionError, match="from __index__"):
        hooks.real_numbers([BadIndex(1)], SUBJECT)

    class HugeUnequal(int):
        def __index__(self):
            return 10**30

    # A huge integer whose float differs from it is inexact; the digits are those of __index__'s result.
    with pytest.raises(ValueError, match=r"contains integer 1000000000000000000000000000000,"):
        hooks.real_numbers([HugeUnequal(0)], SUBJECT)


def test_user_code_changing_the_list_cannot_break_the_walk(hooks):
    data = [0.0] * 50

    class Shrinks(int):
        def __index__(self):
            data.clear()
            return 3

    data.insert(0, Shrinks(3))
    # The walk judges a snapshot of the items; the list changed under it is then converted as it now is.
    assert hooks.real_numbers(data, SUBJECT) == ([], [0])


VALID = {
    "y": [1.0, 2.0],
    "X": np.arange(6.0).reshape(3, 2),
    "n": np.array([1, 2, 3]),
}


def test_parse_data_dict_splits_vectors_and_matrices(hooks):
    vectors, matrices = hooks.parse_data_dict(VALID)
    assert vectors == {"y": [1.0, 2.0], "n": [1.0, 2.0, 3.0]}
    assert matrices == {"X": ([0.0, 1.0, 2.0, 3.0, 4.0, 5.0], [3, 2])}


PARSE_REFUSED = [
    ({"a": 1.5}, ValueError, "data key 'a' must be a 1-D or 2-D array, got a scalar; wrap a single value in a list"),
    ({"a": []}, ValueError, "data key 'a' must contain at least one value"),
    ({"a": [[]]}, ValueError, "data key 'a' must contain at least one value"),
    ({"a": [1.0, float("nan")]}, ValueError, "data key 'a' contains non-finite value NaN at flat index 1"),
    ({"a": [[1.0, float("-inf")]]}, ValueError, "data key 'a' contains non-finite value -inf at flat index 1"),
    ({"a": np.array([np.inf])}, ValueError, "data key 'a' contains non-finite value inf at flat index 0"),
    ({"a": np.zeros((1, 1, 1))}, ValueError, "data key 'a' must be a 1-D or 2-D array, got 3 dimensions"),
    ({"a": [1.0], 3: [1.0]}, TypeError, "'int' object cannot be converted to 'PyString'"),
    ({"a": [1.0], "b": [True], "c": 2.0}, ValueError, REAL.replace("'x'", "'b'") + "bool values (True in a list)"),
]


@pytest.mark.parametrize("data, cls, message", PARSE_REFUSED)
def test_parse_data_dict_refuses(hooks, data, cls, message):
    with pytest.raises(cls) as caught:
        hooks.parse_data_dict(data)
    assert type(caught.value) is cls
    assert str(caught.value) == message


def test_parse_stops_when_the_dict_changes(hooks):
    data = {}

    class Mutates(int):
        def __index__(self):
            data["late"] = [1.0]
            return 1

    data["a"] = [Mutates(1)]
    data["b"] = [2.0]
    with pytest.raises(RuntimeError, match="data dict changed while it was being parsed"):
        hooks.parse_data_dict(data)


def test_parse_refuses_a_dict_whose_earlier_entry_was_replaced(hooks):
    # The size stays the same and the key being converted is intact; only an earlier entry changes.
    data = {}

    class Replaces(int):
        def __index__(self):
            data["a"] = [5.0]
            return 1

    data["a"] = [1.0]
    data["b"] = [Replaces(1)]
    data["c"] = [3.0]
    with pytest.raises(RuntimeError, match="data dict changed while it was being parsed"):
        hooks.parse_data_dict(data)


def test_merge_overrides_win_and_may_change_rank(hooks):
    base = {"x": [1.0, 2.0], "M": [[1.0]], "keep": [5.0]}
    overrides = {"x": [[3.0, 4.0]], "M": [9.0]}
    vectors, matrices = hooks.merge_data_overrides(base, overrides)
    assert vectors == {"M": [9.0], "keep": [5.0]}
    assert matrices == {"x": ([3.0, 4.0], [1, 2])}


def test_validate_matrix_storage(hooks):
    hooks.validate_matrix_storage({"A": ([1.0, 2.0], 1, 2), "B": ([], 0, 5)})
    with pytest.raises(ValueError, match=r"^invalid matrix shape for A$"):
        hooks.validate_matrix_storage({"B": ([1.0], 2, 1), "A": ([1.0], 2**32, 2**32 + 1)})


KEYS = [
    # (observed key, uses in walk order, bound 1-D keys, bound 2-D keys, message or None)
    ("y", [], [], [], "observed key 'y' not found in bound data. Available 1-D keys: []"),
    ("y", [], ["b", "a"], ["M"], "observed key 'y' not found in bound data. Available 1-D keys: [a, b]"),
    ("y", [("vector", "x"), ("matrix", "Q")], ["y", "b"], ["N", "M"],
     "data key 'x' not found in bound data. Available 1-D keys: [b, y]"),
    ("y", [("vector", "y"), ("matrix", "Q")], ["y"], ["N", "M"],
     "matrix key 'Q' not found in bound data. Available 2-D keys: [M, N]"),
    ("y", [("vector", "y"), ("matrix", "M")], ["y"], ["M"], None),
    (None, [("matrix", "M"), ("vector", "z")], [], ["M"], "data key 'z' not found in bound data. Available 1-D keys: []"),
]


@pytest.mark.parametrize("observed, uses, vector_keys, matrix_keys, message", KEYS)
def test_key_validation(hooks, observed, uses, vector_keys, matrix_keys, message):
    if message is None:
        hooks.validate_data_keys(observed, [list(use) for use in uses], vector_keys, matrix_keys)
        return
    with pytest.raises(ValueError) as caught:
        hooks.validate_data_keys(observed, [list(use) for use in uses], vector_keys, matrix_keys)
    assert str(caught.value) == message
