import json
import math

import numpy as np
import pytest

import zorvik
from zorvik import ModelBuilder, ParameterError

FOREIGN = (
    "parameter '{}' used in {} belongs to a different model. A ParamRef returned by one ModelBuilder cannot be used "
    "in another."
)


@pytest.fixture
def state(hooks):
    """The declarations of a builder (or a ModelSpec) as the engine records them."""

    def read(obj):
        reader = hooks.builder_state if isinstance(obj, ModelBuilder) else hooks.spec_state
        text, vectors, matrices = reader(obj)
        return json.loads(text), vectors, matrices

    return read


def const(x):
    return {"Const": x}


def param(name):
    return {"Param": name}


# ----- construction, data, ownership


def test_ids_count_up_and_a_refused_construction_takes_none(hooks):
    first = ModelBuilder()
    assert hooks.next_model_id() == hooks.builder_id(first) + 1
    with pytest.raises(TypeError, match=r"^argument 'data': 'list' object cannot be converted to 'PyDict'$"):
        ModelBuilder(data=[1.0])
    with pytest.raises(ValueError, match=r"^data key 'y' must contain at least one value$"):
        ModelBuilder(data={"y": []})
    second = ModelBuilder()
    assert hooks.builder_id(second) == hooks.builder_id(first) + 1


def test_bound_data_and_dimensions(state):
    b = ModelBuilder(data={"x": [1.0, 2.0], "X": np.ones((2, 3))}, dims={"x": "time"})
    spec, vectors, matrices = state(b)
    assert spec["dimensions"] == {"x": "time"}
    assert vectors == {"x": [1.0, 2.0]} and matrices == {"X": ([1.0] * 6, 2, 3)}
    b.data("x", "obs")
    b.data("y")
    b.data("z", dim="group")
    assert state(b)[0]["dimensions"] == {"x": "obs", "z": "group"}
    with pytest.raises(TypeError, match=r"^argument 'dims': "):
        ModelBuilder(dims={"x": 1})
    with pytest.raises(TypeError, match=r"^argument 'dims': "):
        ModelBuilder(dims=["x"])
    with pytest.raises(TypeError, match=r"^argument 'dim': "):
        b.data("x", 3)
    with pytest.raises(TypeError, match=r"^argument 'name': "):
        b.data(1)


def test_context_manager_returns_the_builder_and_never_swallows(state):
    with ModelBuilder() as b:
        b.normal_prior("a", 0.0, 1.0)
    assert isinstance(b, ModelBuilder)
    with pytest.raises(KeyError):
        with b:
            b.normal_prior("c", 0.0, 1.0)
            raise KeyError("boom")
    assert [next(iter(p.values()))["name"] for p in state(b)[0]["priors"]] == ["a", "c"]
    assert b.__exit__(None, None, None) is False


def test_references_of_another_builder_are_refused_everywhere(state):
    a, b = ModelBuilder(data={"y": [1.0], "x": [2.0]}), ModelBuilder(data={"y": [1.0], "x": [2.0]})
    alpha = a.half_normal_prior("alpha", 1.0)
    x_of_a = a.data("x")
    b.normal_prior("own", 0.0, 1.0)
    before = state(b)
    cases = [
        (lambda: b.normal_prior("theta", 0.0, alpha), ("alpha", "prior 'theta' hyperparameter sigma")),
        (lambda: b.normal_likelihood("lik", alpha * "x", 1.0, "y"), ("alpha", "the linear predictor of likelihood 'lik'")),
        (lambda: b.normal_likelihood("lik", x_of_a, 1.0, "y"), ("<constant>", "the linear predictor of likelihood 'lik'")),
        (lambda: b.negative_binomial_likelihood("lik", "x", alpha, "y"), ("alpha", "the alpha of likelihood 'lik'")),
        (lambda: b.log_normal_likelihood("lik", "x", alpha, "y"), ("alpha", "the sigma of likelihood 'lik'")),
        (lambda: b.deterministic("d", alpha.exp()), ("alpha", "deterministic")),
        (lambda: b.potential("p", alpha), ("alpha", "potential")),
        # The owner check comes before the data-key check.
        (lambda: b.poisson_log_likelihood("lik", alpha * "missing", "missing"), ("alpha", "the linear predictor of likelihood 'lik'")),
    ]
    for call, (name, context) in cases:
        with pytest.raises(ParameterError) as raised:
            call()
        assert raised.value.args == (FOREIGN.format(name, context),)
    assert state(b) == before


# ----- priors


def test_prior_records_and_defaults(state):
    b = ModelBuilder()
    refs = [
        b.normal_prior("n", 0, 1),
        b.half_normal_prior("h", 2.5),
        b.exponential_prior("e", True),
        b.log_normal_prior("l", -5.0, np.float32(0.5)),
        b.student_t_prior("t", 3.0),
        b.uniform_prior("u"),
        b.bernoulli_prior("b"),
        b.poisson_prior("p", 4.0),
        b.gamma_prior("g", 2.0, 3.0),
        b.beta_prior("be", 1.5, 2.5),
        b.vector_normal_prior("v", 3),
        b.normal_prior("theta", param_ref := b.normal_prior("m", 0.0, 1.0), b.half_normal_prior("s", 1.0)),
        b.bernoulli_prior("edge0", 0.0),
        b.bernoulli_prior("edge1", p=1.0),
    ]
    assert [type(r).__name__ for r in refs] == ["ParamRef"] * 10 + ["VectorParamRef"] + ["ParamRef"] * 3
    assert isinstance(param_ref, zorvik.ParamRef)
    priors = state(b)[0]["priors"]
    assert priors[:11] == [
        {"Normal": {"name": "n", "mu": const(0.0), "sigma": const(1.0)}},
        {"HalfNormal": {"name": "h", "sigma": const(2.5)}},
        {"Exponential": {"name": "e", "rate": const(1.0)}},
        {"LogNormal": {"name": "l", "mu": const(-5.0), "sigma": const(0.5)}},
        {"StudentT": {"name": "t", "nu": 3.0, "mu": 0.0, "sigma": 1.0}},
        {"Uniform": {"name": "u", "lower": 0.0, "upper": 1.0}},
        {"Bernoulli": {"name": "b", "p": 0.5}},
        {"Poisson": {"name": "p", "lam": 4.0}},
        {"Gamma": {"name": "g", "alpha": 2.0, "beta": 3.0}},
        {"Beta": {"name": "be", "alpha": 1.5, "beta": 2.5}},
        {"VectorNormal": {"name": "v", "n": 3, "mu": 0.0, "sigma": 1.0}},
    ]
    assert priors[13] == {"Normal": {"name": "theta", "mu": param("m"), "sigma": param("s")}}


HYPER_MESSAGE = "'{}' must be a float or a ParamRef (e.g. from normal_prior / half_normal_prior)"


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda b: b.normal_prior("a", 0.0, 0.0), ValueError, "sigma must be > 0"),
        (lambda b: b.normal_prior("a", 0.0, -0.0), ValueError, "sigma must be > 0"),
        (lambda b: b.exponential_prior("a", -1), ValueError, "rate must be > 0"),
        (lambda b: b.normal_prior("a", 0.0, float("nan")), ValueError, "sigma must be finite"),
        (lambda b: b.normal_prior("a", float("inf"), 1.0), ValueError, "mu must be finite"),
        (lambda b: b.normal_prior("a", "0", 1.0), ValueError, HYPER_MESSAGE.format("mu")),
        (lambda b: b.log_normal_prior("a", 0.0, None), ValueError, HYPER_MESSAGE.format("sigma")),
        (lambda b: b.half_normal_prior("a", b.vector_normal_prior("w", 2)), ValueError, HYPER_MESSAGE.format("sigma")),
        (lambda b: b.half_normal_prior("a", b.data("x")), ValueError, HYPER_MESSAGE.format("sigma")),
        (lambda b: b.student_t_prior("a", 0.0), ValueError, "nu must be > 0"),
        (lambda b: b.student_t_prior("a", 3.0, mu=float("nan")), ValueError, "mu must be finite"),
        (lambda b: b.student_t_prior("a", 3.0, sigma=-1.0), ValueError, "sigma must be > 0"),
        (lambda b: b.uniform_prior("a", 1.0, 1.0), ValueError, "lower must be less than upper"),
        (lambda b: b.uniform_prior("a", float("nan"), 1.0), ValueError, "lower must be finite"),
        (lambda b: b.uniform_prior("a", -1e308, 1e308), ValueError, "uniform width must be finite"),
        (lambda b: b.bernoulli_prior("a", 1.5), ValueError, "p must be between 0 and 1"),
        (lambda b: b.bernoulli_prior("a", -0.1), ValueError, "p must be between 0 and 1"),
        (lambda b: b.poisson_prior("a", 0.0), ValueError, "lam must be > 0"),
        (lambda b: b.gamma_prior("a", 1.0, float("inf")), ValueError, "beta must be finite"),
        (lambda b: b.beta_prior("a", -1.0, 1.0), ValueError, "alpha must be > 0"),
        (lambda b: b.vector_normal_prior("a", 0, float("nan"), -1.0), ValueError, "n must be >= 1"),
        (lambda b: b.vector_normal_prior("a", 2, 0.0, 0.0), ValueError, "sigma must be > 0"),
        (lambda b: b.vector_normal_prior("a", -1), OverflowError, None),
        (lambda b: b.vector_normal_prior("a", 1.5), TypeError, "argument 'n': "),
        (lambda b: b.student_t_prior("a", b.normal_prior("z", 0, 1)), TypeError, "argument 'nu': "),
        (lambda b: b.gamma_prior(1, 1.0, 1.0), TypeError, "argument 'name': "),
    ],
)
def test_prior_refusals_leave_the_builder_unchanged(state, call, error, message):
    b = ModelBuilder()
    before = len(state(b)[0]["priors"])
    with pytest.raises(error) as raised:
        call(b)
    assert type(raised.value) is error
    if message is not None and message.endswith(": "):
        assert str(raised.value).startswith(message)
    elif message is not None:
        assert raised.value.args == (message,)
    # The refused prior was not appended (helpers declared inside the call may have been).
    assert all(next(iter(p.values()))["name"] != "a" for p in state(b)[0]["priors"][before:])


def test_hyperparameter_references_are_checked_against_declarations(state):
    b = ModelBuilder()
    b.normal_prior("a", 0.0, 1.0)
    first = b.normal_prior("a", 0.0, 1.0)  # accepted here, refused by build
    with pytest.raises(ParameterError) as raised:
        b.half_normal_prior("s", first)
    assert raised.value.args == (
        "parameter 'a' is declared twice (declarations #0 and #1); references to it would be ambiguous.",
    )
    assert len(state(b)[0]["priors"]) == 2


# ----- likelihoods, deterministics, potentials

LIKELIHOOD_EXPR_MESSAGE = (
    "{} must be an Expr (e.g. beta * 'x'), a ParamRef, or a data key string naming one column (e.g. 'x')"
)


def test_likelihood_records(state):
    b = ModelBuilder()
    beta = b.normal_prior("beta", 0.0, 1.0)
    s = b.half_normal_prior("s", 1.0)
    b.normal_likelihood("a", "x", s, "y")
    b.bernoulli_logit_likelihood("b", beta, "y")
    b.poisson_log_likelihood("c", beta * "x", "y")
    b.exponential_likelihood("d", 2.5, "y")
    b.log_normal_likelihood("e", beta, 0.5, "y")
    b.negative_binomial_likelihood("f", beta, 3, "y")
    b.normal_likelihood("a", "x", 1.0, "y")  # a repeated name is refused by build, not here
    assert [(l["family"], l["name"], l["mu_expr"], l["sigma"], l["observed_key"]) for l in state(b)[0]["likelihoods"]] == [
        ("Normal", "a", {"Data": "x"}, param("s"), "y"),
        ("BernoulliLogit", "b", param("beta"), None, "y"),
        ("PoissonLog", "c", {"ParamTimesData": {"param_name": "beta", "data_key": "x"}}, None, "y"),
        ("ExponentialLog", "d", const(2.5), None, "y"),
        ("LogNormal", "e", param("beta"), const(0.5), "y"),
        ("NegativeBinomialLog", "f", param("beta"), const(3.0), "y"),
        ("Normal", "a", {"Data": "x"}, const(1.0), "y"),
    ]


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda b, v: b.normal_likelihood("l", float("nan"), 1.0, "y"), ValueError, "mu_expr must be finite"),
        (lambda b, v: b.poisson_log_likelihood("l", None, "y"), ValueError, LIKELIHOOD_EXPR_MESSAGE.format("eta_expr")),
        (lambda b, v: b.poisson_log_likelihood("l", v, "y"), ValueError, LIKELIHOOD_EXPR_MESSAGE.format("eta_expr")),
        (lambda b, v: b.negative_binomial_likelihood("l", "x", 0, "y"), ValueError, "alpha must be > 0"),
        (lambda b, v: b.normal_likelihood("l", "x", float("inf"), "y"), ValueError, "sigma must be finite"),
        (lambda b, v: b.normal_likelihood("l", "x", "s", "y"), ValueError,
         "sigma must be a float or a ParamRef (e.g. from half_normal_prior)"),
        (lambda b, v: b.normal_likelihood("l", "x", 1.0, 5), TypeError, "argument 'observed_key': "),
        (lambda b, v: b.deterministic("d", v), ParameterError, None),
        (lambda b, v: b.deterministic("d", None), ValueError,
         "expected a numeric constant, a parameter, an expression, or a data key string (e.g. beta * 'x')"),
        (lambda b, v: b.deterministic("", 1.0), ValueError, "deterministic name must be unique"),
        (lambda b, v: b.deterministic("beta", 1.0), ValueError, "deterministic name must be unique"),
        (lambda b, v: b.deterministic("lik", 1.0), ValueError, "deterministic name must be unique"),
        (lambda b, v: b.deterministic("det", 1.0), ValueError, "deterministic name must be unique"),
        (lambda b, v: b.potential("", None), ValueError, "potential name must not be empty"),
        (lambda b, v: b.potential("p2", "x"), ValueError, "potential requires a scalar expression; use .sum()"),
        (lambda b, v: b.potential("p2", v["g"]), ValueError, "potential requires a scalar expression; use .sum()"),
        (lambda b, v: b.potential("pot", 1.0), ValueError, "duplicate potential name"),
    ],
)
def test_declaration_refusals(state, call, error, message):
    b = ModelBuilder()
    b.normal_prior("beta", 0.0, 1.0)
    v = b.vector_normal_prior("v", 2)
    b.normal_likelihood("lik", "x", 1.0, "y")
    b.deterministic("det", 2.0)
    b.potential("pot", 0.0)
    before = state(b)
    with pytest.raises(error) as raised:
        call(b, v)
    assert type(raised.value) is error
    if message is not None and message.endswith(": "):
        assert str(raised.value).startswith(message)
    elif message is not None:
        assert raised.value.args == (message,)
    assert state(b) == before


def test_deterministics_and_potentials(state, hooks):
    b = ModelBuilder()
    beta = b.normal_prior("beta", 0.0, 1.0)
    out = b.deterministic("scaled", beta * 2.0)
    assert json.loads(hooks.expr_state(out)[0]) == {"Binary": ["Mul", param("beta"), const(2.0)]}
    assert hooks.expr_state(out)[1] == hooks.builder_id(b)
    assert hooks.expr_state(b.deterministic("col", "x"))[1] is None
    b.potential("scaled", (beta * "x").sum())  # a potential may share a deterministic's name
    b.potential("plain", beta)
    spec = state(b)[0]
    assert [d[0] for d in spec["deterministics"]] == ["scaled", "col"]
    assert [p[0] for p in spec["potentials"]] == ["scaled", "plain"]


def test_bound_data_keys_are_checked_on_declaration():
    # Without bound data nothing is checked.
    free = ModelBuilder()
    free.normal_likelihood("l", "anything", 1.0, "unbound")
    b = ModelBuilder(data={"y": [1.0], "g": [0.0], "M": [[1.0, 2.0]]})
    w = b.vector_normal_prior("w", 2)
    cases = [
        (lambda: b.normal_likelihood("l", "y", 1.0, "x"), "observed key 'x' not found in bound data. Available 1-D keys: [g, y]"),
        (lambda: b.normal_likelihood("l", b.data("z") + w @ "M", 1.0, "y"), "data key 'z' not found in bound data. Available 1-D keys: [g, y]"),
        (lambda: b.normal_likelihood("l", w @ "N", 1.0, "y"), "matrix key 'N' not found in bound data. Available 2-D keys: [M]"),
        (lambda: b.deterministic("d", w @ "y"), "matrix key 'y' not found in bound data. Available 2-D keys: [M]"),
        (lambda: b.potential("p", w["M"].sum()), "data key 'M' not found in bound data. Available 1-D keys: [g, y]"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as raised:
            call()
        assert raised.value.args == (message,)
    b.normal_likelihood("ok", w["g"] + w @ "M", 1.0, "y")
    only_matrices = ModelBuilder(data={"M": [[1.0]]})
    with pytest.raises(ValueError, match=r"^observed key 'y' not found in bound data. Available 1-D keys: \[\]$"):
        only_matrices.normal_likelihood("l", 1.0, 1.0, "y")


# ----- build


def test_build_freezes_a_snapshot(state):
    b = ModelBuilder(data={"y": [1.0, 2.0]}, dims={"y": "obs"})
    empty = b.build()
    assert state(empty) == (
        {"dimensions": {"y": "obs"}, "potentials": [], "deterministics": [], "priors": [], "likelihoods": []},
        {"y": [1.0, 2.0]},
        {},
    )
    mu = b.normal_prior("mu", 0.0, 1.0)
    b.normal_likelihood("obs", mu, 1.0, "y")
    later = b.build()
    assert len(state(later)[0]["priors"]) == 1 and state(empty)[0]["priors"] == []
    assert state(later)[0] == state(b)[0]


@pytest.mark.parametrize(
    "declare, error, message",
    [
        (lambda b: (b.normal_prior("a", 0, 1), b.normal_prior("a", 0, 1)), ParameterError,
         "parameter 'a' is declared twice (declarations #0 and #1); references to it would be ambiguous."),
        (lambda b: (b.normal_prior("a", 0, 1), b.normal_likelihood("a", "x", 1.0, "y")), ValueError,
         "observation name 'a' must be unique and distinct from parameter names"),
        (lambda b: (b.normal_likelihood("o", "x", 1.0, "y"), b.normal_likelihood("o", "x", 1.0, "y")), ValueError,
         "observation name 'o' must be unique and distinct from parameter names"),
        (lambda b: (b.normal_likelihood("", "x", 1.0, "y"),), ValueError,
         "observation name '' must be unique and distinct from parameter names"),
        (lambda b: (b.normal_prior("alpha", 0, 1), b.normal_likelihood("o", b.data("x") * b.normal_prior("bta", 0, 1), 1.0, "y")), None, None),
    ],
)
def test_build_checks_across_declarations(declare, error, message):
    b = ModelBuilder()
    declare(b)
    if error is None:
        b.build()
        return
    with pytest.raises(error) as raised:
        b.build()
    assert type(raised.value) is error and raised.value.args == (message,)
