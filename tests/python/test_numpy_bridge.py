import numpy as np
import pytest

SHAPES = [(5,), (2, 3), (2, 0), (2, 3, 4), (1, 2, 1, 3), (0,), (3, 0, 2, 1)]
DTYPES = ["float64", "int64", "uint64"]


@pytest.mark.parametrize("in_place", [False, True])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", SHAPES)
def test_arrays_made_from_native_values(hooks, shape, dtype, in_place):
    array = hooks.make_array(dtype, list(shape), in_place)
    assert type(array) is np.ndarray
    assert array.shape == shape and array.dtype == np.dtype(dtype)
    assert array.flags.c_contiguous and array.flags.writeable
    assert np.array_equal(array, np.arange(int(np.prod(shape))).reshape(shape).astype(dtype))


def test_native_values_are_not_copied(hooks):
    array = hooks.make_array("float64", [2, 3], False)
    owner = array.base
    while isinstance(owner, np.ndarray):
        owner = owner.base
    assert type(owner).__name__ == "_NativeBuffer"
    # The array views the native memory: a view of it sees writes, and it outlives every other reference.
    view = array[1]
    array[1, 2] = 42.0
    del array
    assert view.tolist() == [3.0, 4.0, 42.0]


@pytest.mark.parametrize("shape", [(4,), (2, 2), (0, 3), (1, 1, 1, 3)])
def test_bool_arrays_filled_in_place(hooks, shape):
    array = hooks.make_array("bool", list(shape), True)
    assert array.dtype == np.bool_ and array.shape == shape
    assert array.ravel().tolist() == [i % 2 == 1 for i in range(int(np.prod(shape)))]


def test_reading_arrays_in_c_order(hooks):
    base = np.arange(12.0).reshape(3, 4)
    assert hooks.read_array(base.T, "float64") == (base.T.ravel().tolist(), [4, 3])
    assert hooks.read_array(base[:, ::2], "float64") == ([0.0, 2.0, 4.0, 6.0, 8.0, 10.0], [3, 2])
    assert hooks.read_array(np.asfortranarray(base), "float64")[0] == base.ravel().tolist()
    assert hooks.read_array([[1, 2], [3, 4]], "int64") == ([1, 2, 3, 4], [2, 2])
    assert hooks.read_array(np.array([2**64 - 1], dtype=np.uint64), "uint64") == ([2**64 - 1], [1])
    assert hooks.read_array(np.zeros((2, 0)), "float64") == ([], [2, 0])
    assert hooks.read_array(2.5, "float64") == ([2.5], [])
