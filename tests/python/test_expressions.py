import json

import numpy as np
import pytest

import zorvik
from zorvik import Expr, ParameterError, ParamRef, VectorParamRef

VECTOR_MESSAGE = (
    "vector parameter 'v' has no single value, so it cannot be used directly in arithmetic. Select one element "
    "per observation with v['group_key'], or take a matrix-vector product with v @ 'matrix_key'."
)
OPERAND_MESSAGE = "expected a numeric constant, a parameter, an expression, or a data key string (e.g. beta * 'x')"


def P(name):
    return {"Param": name}


def C(value):
    return {"Const": value}


def D(key):
    return {"Data": key}


def Add(a, b):
    return {"Add": [a, b]}


def Bin(op, a, b):
    return {"Binary": [op, a, b]}


def Un(op, a):
    return {"Unary": [op, a]}


def keyed(kind, param, key):
    return {kind: {"param_name": param, "data_key": key}}


@pytest.fixture
def model(hooks):
    """A builder with beta, gamma, a vector v and the data expression x, plus the tree reader."""
    b = zorvik.ModelBuilder()
    beta = b.normal_prior("beta", 0.0, 1.0)
    v = b.vector_normal_prior("v", 3)
    x = b.data("x")

    def tree(obj):
        text, model_id = hooks.expr_state(obj)
        return json.loads(text), model_id

    class M:
        pass

    m = M()
    m.b, m.beta, m.v, m.x, m.tree, m.id = b, beta, v, x, tree, hooks.builder_id(b)
    m.bare = b.deterministic("bare", "x")  # an Expr no builder vouches for
    return m


@pytest.mark.parametrize("cls", [Expr, ParamRef, VectorParamRef, zorvik.ModelSpec, zorvik.FitResult])
def test_classes_cannot_be_constructed(cls):
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
        cls()


@pytest.mark.parametrize(
    "method, op",
    [("exp", "Exp"), ("log", "Log"), ("sqrt", "Sqrt"), ("sigmoid", "Sigmoid"), ("tanh", "Tanh"),
     ("softplus", "Softplus"), ("sin", "Sin"), ("cos", "Cos")],
)
def test_unary_methods_wrap_the_operand_and_keep_its_owner(model, method, op):
    assert model.tree(getattr(model.beta, method)()) == (Un(op, P("beta")), model.id)
    assert model.tree(getattr(model.x, method)()) == (Un(op, D("x")), model.id)
    assert model.tree(getattr(model.bare, method)()) == (Un(op, D("x")), None)
    assert getattr(ParamRef, method).__text_signature__ == "($self)"


def test_sum_negation_and_nesting_are_never_folded(model):
    tree = model.tree
    assert tree(model.beta.sum()) == ({"Sum": P("beta")}, model.id)
    assert tree(-model.beta) == (Un("Neg", P("beta")), model.id)
    assert tree(model.x.sum().sum())[0] == {"Sum": {"Sum": D("x")}}
    assert tree(-(-model.x))[0] == Un("Neg", Un("Neg", D("x")))
    # Methods return new objects and leave the receiver as it was.
    e = model.x + 1
    f = e.log()
    assert tree(e)[0] == Add(D("x"), C(1.0)) and tree(f)[0] == Un("Log", Add(D("x"), C(1.0)))


def test_binary_operators_build_the_stated_trees(model):
    beta, e = model.beta, model.x
    cases = [
        (beta + 1, Add(P("beta"), C(1.0))),
        (1 + beta, Add(P("beta"), C(1.0))),
        (1 - beta, Bin("Sub", C(1.0), P("beta"))),
        (beta - 1, Bin("Sub", P("beta"), C(1.0))),
        (2 * e, Bin("Mul", D("x"), C(2.0))),
        (2 ** e, Bin("Pow", C(2.0), D("x"))),
        (e ** 2, Bin("Pow", D("x"), C(2.0))),
        (pow(e, 2, None), Bin("Pow", D("x"), C(2.0))),
        (1 / e, Bin("Div", C(1.0), D("x"))),
        ("x" * e, Bin("Mul", D("x"), D("x"))),
        (beta * "x", keyed("ParamTimesData", "beta", "x")),
        ("x" * beta, keyed("ParamTimesData", "beta", "x")),
        (e * "z", Bin("Mul", D("x"), D("z"))),
        (beta * e, Bin("Mul", P("beta"), D("x"))),
        (beta / "x", Bin("Div", P("beta"), D("x"))),
        (e + True, Add(D("x"), C(1.0))),
        (e + "1.5", Add(D("x"), D("1.5"))),
        (e + 0, Add(D("x"), C(0.0))),
        (e + np.float32(0.5), Add(D("x"), C(0.5))),
        (e - np.int64(3), Bin("Sub", D("x"), C(3.0))),
        (beta @ "X", keyed("MatVec", "beta", "X")),
        (model.v @ "X", keyed("MatVec", "v", "X")),
        (model.v["g"], keyed("Gather", "v", "g")),
        (model.v[""], keyed("Gather", "v", "")),
        (model.v["g"] * beta, Bin("Mul", keyed("Gather", "v", "g"), P("beta"))),
    ]
    for made, expected in cases:
        assert model.tree(made) == (expected, model.id)


def test_model_ids_merge_through_operators(model, hooks):
    other = zorvik.ModelBuilder()
    gamma = other.normal_prior("gamma", 0.0, 1.0)
    assert model.tree(model.bare + 1)[1] is None
    assert model.tree(model.bare * gamma)[1] == hooks.builder_id(other)
    assert model.tree(gamma * model.bare)[1] == hooks.builder_id(other)
    mixes = "expression mixes parameters from two different models (offending parameter: '{}'). Build the whole linear predictor from a single ModelBuilder."
    with pytest.raises(ParameterError, match="^" + mixes.format("beta").replace("(", r"\(").replace(")", r"\)").replace(".", r"\.") + "$"):
        model.beta + gamma
    with pytest.raises(ParameterError) as raised:
        model.x * gamma
    assert raised.value.args == (mixes.format("<constant>"),)
    # A parameter literally named "<constant>" is passed over in favour of the second operand's name.
    odd = model.b.normal_prior("<constant>", 0.0, 1.0)
    with pytest.raises(ParameterError) as raised:
        (odd + model.beta) * gamma
    assert raised.value.args == (mixes.format("beta"),)


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda m: m.x + float("nan"), ValueError, "expression constant must be finite"),
        (lambda m: float("inf") - m.x, ValueError, "expression constant must be finite"),
        (lambda m: m.beta ** float("-inf"), ValueError, "expression constant must be finite"),
        (lambda m: m.x + None, ValueError, OPERAND_MESSAGE),
        (lambda m: None + m.x, ValueError, OPERAND_MESSAGE),
        (lambda m: m.x * [1.0, 2.0], ValueError, OPERAND_MESSAGE),
        (lambda m: m.beta + 10**400, ValueError, OPERAND_MESSAGE),
        (lambda m: pow(m.x, 2, 5), ValueError, "modular power is unsupported"),
        (lambda m: pow(2, m.x, 5), ValueError, "modular power is unsupported"),
        (lambda m: pow(m.beta, 2, 5), ValueError, "modular power is unsupported"),
        (lambda m: m.beta + m.v, ParameterError, VECTOR_MESSAGE),
        (lambda m: m.x * m.v, ParameterError, VECTOR_MESSAGE),
        (lambda m: -m.v, ParameterError, VECTOR_MESSAGE),
        (lambda m: m.v + 1, ParameterError, VECTOR_MESSAGE),
        (lambda m: 1.0 * m.v, ParameterError, VECTOR_MESSAGE),
        (lambda m: "x" - m.v, ParameterError, VECTOR_MESSAGE),
        (lambda m: m.v / m.beta, ParameterError, VECTOR_MESSAGE),
        (lambda m: m.x ** m.v, ParameterError, VECTOR_MESSAGE),
        (lambda m: m.v ** 2, ParameterError, VECTOR_MESSAGE),
        (lambda m: m.v + True, ParameterError, VECTOR_MESSAGE),
        (lambda m: m.v[0], TypeError, "argument 'data_key': "),
        (lambda m: m.v[1:2], TypeError, "argument 'data_key': "),
    ],
)
def test_operator_refusals(model, make, error, message):
    with pytest.raises(error) as raised:
        make(model)
    assert type(raised.value) is error
    assert str(raised.value).startswith(message)
    if not message.endswith(": "):
        assert str(raised.value) == message


@pytest.mark.parametrize(
    "make",
    [
        lambda m: m.v + None,
        lambda m: m.v * [1],
        lambda m: m.v - object(),
        lambda m: m.beta @ 3,
        lambda m: "X" @ m.beta,
        lambda m: m.x @ "X",
        lambda m: m.x["x"],
        lambda m: m.beta["x"],
    ],
)
def test_unsupported_operands_fall_to_the_interpreter(model, make):
    with pytest.raises(TypeError) as raised:
        make(model)
    assert "zorvik" in str(raised.value) or "not subscriptable" in str(raised.value)


def test_vector_reference_has_no_methods(model):
    with pytest.raises(AttributeError):
        model.v.exp()
    with pytest.raises(AttributeError):
        model.x.mean()


def test_deep_expressions_build_convert_and_free_without_recursion(model, hooks):
    # A Python sum of 10^5 terms is a left-deep chain of 10^5 Add nodes.
    terms = [model.beta * "x" for _ in range(100_000)]
    total = sum(terms)
    assert hooks.expr_node_count(total) == 200_001
    assert hooks.first_param(total) == "beta"
    chain = model.x
    for _ in range(100_000):
        chain = chain.exp()
    assert hooks.expr_node_count(chain) == 100_001
    model.b.deterministic("deep", chain.sum())
    model.b.potential("deep", chain.sum())
    del terms, total, chain  # frees 10^5-long chains


def test_a_tree_doubling_at_every_step_is_refused_not_expanded(model, hooks):
    doubled = model.x
    for _ in range(40):
        doubled = doubled + doubled  # 40 operations, 2^41 nodes once expanded
    assert hooks.first_param(doubled) == "<constant>"
    with pytest.raises(ValueError, match="^expression has more than 20000000 nodes once expanded"):
        model.b.deterministic("huge", doubled)
