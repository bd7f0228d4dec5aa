"""The binding layer, seen through the test-only class `_Probe` (constructor "_Probe(a, b=2, *, c=None)",
methods, a property, a static method and every kind of slot) and test-only functions."""

import inspect
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import zorvik


@pytest.fixture
def probe(hooks):
    return hooks._Probe(1, c="x")


# (call, exception class, message) for the argument matcher's own refusals.
MATCHING_ERRORS = [
    (lambda h: h._Probe(), TypeError, "_Probe.__new__() missing 1 required positional argument: 'a'"),
    (lambda h: h.ordered(), TypeError, "ordered() missing 2 required positional arguments: 'first' and 'second'"),
    (lambda h: h.validate_data_keys(None), TypeError,
     "validate_data_keys() missing 3 required positional arguments: 'uses', 'vector_keys' and 'matrix_keys'"),
    (lambda h: h._Probe(1, 2, 3), TypeError, "_Probe.__new__() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda h: h.ordered(1, "a", 3), TypeError, "ordered() takes 2 positional arguments but 3 were given"),
    (lambda h: h._Probe(1, d=2), TypeError, "_Probe.__new__() got an unexpected keyword argument 'd'"),
    (lambda h: h._Probe(1, 2, b=3), TypeError, "_Probe.__new__() got multiple values for argument 'b'"),
    (lambda h: h._Probe(1).total(1, extra=2), TypeError, "_Probe.total() got multiple values for argument 'extra'"),
    (lambda h: h._Probe(1).total(bogus=1), TypeError, "_Probe.total() got an unexpected keyword argument 'bogus'"),
    (lambda h: h._Sealed(), TypeError, "No constructor defined for _Sealed"),
    (lambda h: h._Probe(1).seal().__class__(), TypeError, "No constructor defined for _Sealed"),
]


@pytest.mark.parametrize("call, cls, message", MATCHING_ERRORS)
def test_argument_matching_errors(hooks, call, cls, message):
    with pytest.raises(cls) as caught:
        call(hooks)
    assert type(caught.value) is cls
    assert str(caught.value) == message


def test_keyword_only_and_defaults(hooks):
    with pytest.raises(TypeError, match=r"takes from 1 to 2 positional arguments but 3 were given"):
        hooks._Probe(1, 2, "c-by-position")
    made = hooks._Probe(b=5, a=1, c=None)
    assert (made.a, made.total(), made.total(extra=4)) == (1, 6, 10)


# (function name, argument, expected result or (exception class, exact message)).
CONVERSIONS = [
    ("to_u64", 2**64 - 1, 2**64 - 1),
    ("to_u64", np.uint64(7), 7),
    ("to_u64", -1, (OverflowError, "can't convert negative int to unsigned")),
    ("to_u64", 2**64, (OverflowError, "int too big to convert")),
    ("to_u64", 1.0, (TypeError, "argument 'value': 'float' object cannot be interpreted as an integer")),
    ("to_u64", "3", (TypeError, "argument 'value': 'str' object cannot be interpreted as an integer")),
    ("to_i64", -(2**63), -(2**63)),
    ("to_i64", np.int32(-4), -4),
    ("to_i64", 2**63, (OverflowError, None)),
    ("to_f64", 3, 3.0),
    ("to_f64", np.float32(0.5), 0.5),
    ("to_f64", "1.0", (TypeError, "argument 'value': must be real number, not str")),
    ("to_str", "héllo", "héllo"),
    ("to_str", b"x", (TypeError, "argument 'value': 'bytes' object cannot be converted to 'PyString'")),
    ("to_bool", True, True),
    ("to_bool", np.bool_(False), False),
    ("to_bool", 1, (TypeError, "argument 'value': 'int' object cannot be converted to 'PyBool'")),
    ("to_bool", None, (TypeError, "argument 'value': 'NoneType' object cannot be converted to 'PyBool'")),
    ("to_floats", (1, 2.5), [1.0, 2.5]),
    ("to_floats", np.array([0.5, 1.5]), [0.5, 1.5]),
    ("to_floats", "12", (TypeError, "argument 'value': a str is not accepted where a sequence is expected")),
    ("to_floats", 5, (TypeError, "argument 'value': 'int' object cannot be converted to 'PySequence'")),
    ("to_floats", [1.0, "x"], (TypeError, "argument 'value': must be real number, not str")),
    ("to_dict", [("a", 1)], (TypeError, "argument 'value': 'list' object cannot be converted to 'PyDict'")),
    ("to_optional", None, None),
    ("to_optional", 4, 4),
    ("to_probe", 3, (TypeError, "argument 'value': 'int' object cannot be converted to '_Probe'")),
]


@pytest.mark.parametrize("name, argument, expected", CONVERSIONS)
def test_conversions(hooks, name, argument, expected):
    function = getattr(hooks, name)
    if isinstance(expected, tuple):
        cls, message = expected
        with pytest.raises(cls) as caught:
            function(argument)
        assert type(caught.value) is cls
        if message is not None:
            assert str(caught.value) == message
    else:
        assert function(argument) == expected


def test_dict_subclass_and_instance_arguments(hooks, probe):
    class Sub(dict):
        pass

    given = Sub(a=1)
    assert hooks.to_dict(given) is given
    assert hooks.to_probe(probe) == 1
    assert hooks.to_optional() is None


def test_conversion_runs_in_signature_order(hooks):
    # Both arguments are wrong: the first one's failure is the one raised.
    with pytest.raises(TypeError, match=r"^argument 'first': "):
        hooks.ordered(1.5, 2)
    with pytest.raises(TypeError, match=r"^argument 'second': "):
        hooks.ordered(1, 2)
    assert hooks.ordered(second="b", first=7) == "7b"


def test_text_signatures_and_docstrings(hooks):
    assert str(inspect.signature(hooks._Probe)) == "(a, b=2, *, c=None)"
    assert hooks._Probe.__doc__ == "A class exercising the binding layer."
    assert str(inspect.signature(hooks._Probe.total)) == "(self, /, extra=0)"
    assert hooks._Probe.total.__doc__ == "Sum of a, b and extra."
    assert str(inspect.signature(hooks._Probe.make)) == "(a)"
    assert str(inspect.signature(hooks.ordered)) == "(first, second)"
    assert hooks.ordered.__doc__ == "Converts first, then second."
    assert hooks.ordered.__module__ == "zorvik"
    assert hooks._Probe.a.__doc__ == "The value a."


def test_class_members(hooks, probe):
    assert repr(probe) == "Probe(a=1, b=2)"
    assert probe.a == 1
    with pytest.raises(AttributeError):
        probe.a = 5
    made = hooks._Probe.make(7)
    assert type(made) is hooks._Probe and made.total() == 9
    with probe as entered:
        assert entered is probe
    with pytest.raises(KeyError):
        with probe:
            raise KeyError("propagates")
    assert probe.__exit__(None, None, None) is False


def test_classes_cannot_be_subclassed(hooks):
    with pytest.raises(TypeError):
        type("Sub", (hooks._Probe,), {})


def test_one_class_under_two_names(hooks):
    assert hooks.ProbeAlias is hooks._Probe
    assert hooks.ProbeAlias.__name__ == "_Probe"
    assert hooks.__all__[-3:] == ["_Probe", "ProbeAlias", "_Sealed"]


def test_number_slots_with_not_implemented(hooks, probe):
    assert [probe + 1, 2 + probe, probe - 3, 4 * probe, probe / 5, probe @ 6, probe**2, -probe] == [
        "add(probe, 1)", "add(2, probe)", "sub(probe, 3)", "mul(4, probe)", "truediv(probe, 5)",
        "matmul(probe, 6)", "pow(probe, 2)", "neg(1)",
    ]

    class Other:
        def __radd__(self, other):
            return "other handled it"

    # NotImplemented hands the operation to the other operand, then to the interpreter's TypeError.
    assert probe + Other() == "other handled it"
    with pytest.raises(TypeError, match="unsupported operand"):
        probe * None
    with pytest.raises(TypeError):
        +probe


def test_mapping_and_sequence_slots(hooks):
    probe = hooks._Probe(1, 3)
    assert len(probe) == 3
    assert (probe[0], probe[2], probe[-1]) == (0, 20, 20)
    assert list(probe) == [0, 10, 20]  # iteration over __getitem__ stops at IndexError
    with pytest.raises(IndexError, match="probe index out of range"):
        probe[3]
    with pytest.raises(TypeError, match=r"^argument 'index': "):
        probe["k"]
    with pytest.raises(OverflowError):
        probe[2**70]


def test_borrow_conflicts_from_reentrant_code(probe):
    # An exclusive borrow is held while user code runs; that code cannot read the object.
    with pytest.raises(RuntimeError) as caught:
        probe.mutate(lambda: probe.read())
    assert str(caught.value) == "Already mutably borrowed"
    # A shared borrow is held while user code runs; that code cannot change the object.
    with pytest.raises(RuntimeError) as caught:
        probe.inspect(lambda: probe.bump())
    assert str(caught.value) == "Already borrowed"
    # Shared borrows combine, and both kinds are released after a failure.
    assert probe.inspect(lambda: probe.read()) == 2
    probe.bump()
    assert probe.a == 3


def test_borrow_conflict_through_an_argument_or_operand(hooks, probe):
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        probe.mutate(lambda: hooks.to_probe(probe))
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        probe.mutate(lambda: probe + 1)


def test_released_lock_lets_other_threads_run(hooks):
    ticks = []
    stop = threading.Event()

    def worker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    thread = threading.Thread(target=worker)
    thread.start()
    try:
        time.sleep(0.02)
        before = len(ticks)
        hooks.sleep_released(0.3)
        during = len(ticks) - before
    finally:
        stop.set()
        thread.join()
    assert during > 10


def test_borrow_is_held_while_the_lock_is_released(probe):
    thread = threading.Thread(target=probe.hold_released, args=(0.5,))
    thread.start()
    try:
        time.sleep(0.1)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            probe.bump()
        assert probe.read() == 1  # shared borrows still combine
    finally:
        thread.join()
    probe.bump()
    assert probe.a == 2


@pytest.mark.parametrize("hook, text", [
    ("raise_internal", "deliberate failure in a test hook"),
    ("raise_internal_released", "deliberate failure without the lock"),
])
def test_internal_error_is_a_base_exception_with_a_report(hooks, hook, text):
    # In a child process: the report goes to standard error, and the interpreter must go on normally after
    # it (for the second hook, only if the lock was taken back while unwinding).
    code = (
        "import threading, zorvik\n"
        "hooks = zorvik._zorvik._test_hooks\n"
        "try:\n"
        f"    hooks.{hook}()\n"
        "except Exception:\n"
        "    print('caught as Exception')\n"
        "except BaseException as error:\n"
        "    cls = type(error)\n"
        "    print(cls.__mro__[1].__name__, cls.__name__ in zorvik._zorvik.__dict__, str(error))\n"
        "thread = threading.Thread(target=hooks.sleep_released, args=(0.01,))\n"
        "thread.start(); thread.join()\n"
        "print('still running')\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, timeout=60)
    assert done.stdout.splitlines() == [f"BaseException False {text}", "still running"]
    assert f"internal error: {text}" in done.stderr


@pytest.mark.parametrize("in_engine", [False, True])
@pytest.mark.parametrize(
    "kind, text",
    [
        ("bad_alloc", "cannot allocate memory in escape(): out of memory"),
        ("length_error", "cannot allocate memory in escape(): vector::reserve"),
    ],
)
def test_allocation_failures_are_memory_errors(hooks, kind, text, in_engine):
    # MemoryError is an ordinary Exception: `except Exception` catches it, unlike the internal error.
    try:
        hooks.escape(kind, in_engine)
    except Exception as error:
        assert type(error) is MemoryError and str(error) == text
    else:
        pytest.fail("no MemoryError")


def test_a_bug_in_engine_work_is_still_an_internal_error(hooks, capfd):
    with pytest.raises(BaseException) as raised:
        hooks.escape("runtime_error", True)
    assert not isinstance(raised.value, Exception) and str(raised.value) == "deliberate runtime_error"
    assert "internal error: deliberate runtime_error" in capfd.readouterr().err


MAPPED = [
    ("model_param_ref", zorvik.ParameterError),
    ("model_plain", ValueError),
    ("param_error", zorvik.ParameterError),
    ("inference", zorvik.InferenceError),
]


@pytest.mark.parametrize("kind, cls", MAPPED)
def test_error_mapping_keeps_the_message(hooks, kind, cls):
    message = "unknown parameter 'mu'; did you mean 'nu'?"
    with pytest.raises(ValueError) as caught:
        hooks.raise_mapped(kind, message)
    assert type(caught.value) is cls
    assert caught.value.args == (message,)
    assert str(caught.value) == message


def test_caught_errors_render_as_text_and_type_prefixed_text(hooks):
    assert hooks.error_texts(lambda: hooks.raise_mapped("inference", "cell failed")) == (
        "cell failed", "InferenceError: cell failed")

    def raises():
        raise KeyError("k")

    assert hooks.error_texts(raises) == ("'k'", "KeyError: 'k'")
    assert hooks.error_texts(lambda: None) is None
