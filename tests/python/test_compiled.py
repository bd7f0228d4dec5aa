import json
import math

import numpy as np
import pytest

import zorvik
from zorvik import ModelBuilder

QUICK = dict(chains=1, draws=30, warmup=30, show_progress=False)
DATA_ERROR = "data must be a dict or a BoundModel from this compiled model"


def regression_builder(data=None):
    b = ModelBuilder(data=data)
    a = b.normal_prior("a", 0.0, 5.0)
    slope = b.normal_prior("b", 0.0, 5.0)
    s = b.half_normal_prior("s", 2.0)
    b.normal_likelihood("obs", a + slope * "x", s, "y")
    return b


def dataset(seed, n=12):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    return {"x": x, "y": 0.5 + 1.5 * x + rng.normal(scale=0.3, size=n)}


@pytest.fixture(scope="module")
def trained():
    """A model compiled with bound data (its defaults) and one fit of it."""
    model = regression_builder(dataset(0)).compile()
    return model, model.sample({}, seed=5, **QUICK)


# ----- compile once, bind many


def test_one_structure_binds_many_datasets_and_samples_like_sample():
    builder = regression_builder()
    model = builder.compile()
    spec = builder.build()
    for i in range(100):
        data = dataset(i, n=5 + i % 7)
        bound = model.bind(data, id=f"d{i}")
        fit = model.sample(bound, seed=i, **QUICK)
        assert fit.model.structure_id == model.structure_id
        reference = zorvik.sample(spec, data, seed=i, **QUICK)
        got, want = fit.get_samples(), reference.get_samples()
        assert list(got) == list(want) == ["a", "b", "s"]
        for name in want:
            np.testing.assert_array_equal(got[name], want[name])
        assert bound.id == f"d{i}"  # sampling binds a copy under "0"


def test_structure_identity():
    builder = regression_builder(dataset(1))
    first, second = builder.compile(), builder.compile()
    assert first.structure_id != second.structure_id  # equal content is not the same structure
    fit = first.sample({}, seed=1, **QUICK)
    assert fit.model.structure_id == first.structure_id
    assert fit.model is not fit.model  # a new model on every access
    bound = first.bind({})
    fit.model.log_density(bound, [0.0, 0.0, 0.0])  # accepted: same structure
    with pytest.raises(ValueError, match="^BoundModel belongs to a different CompiledModel$"):
        second.sample(bound, seed=1, **QUICK)


def test_properties_and_repr():
    b = ModelBuilder(data={'k"\\\n': [1.0, 2.0], "X": np.ones((2, 3)), "g": [0.0, 1.0], "y": [0.5, 1.0]})
    w = b.vector_normal_prior("w", 3)
    s = b.exponential_prior("s", 1.0)
    b.normal_likelihood("y", w @ "X" + b.data('k"\\\n') + w["g"], s, "y")
    model = b.compile()
    assert model.param_names == ["w[0]", "w[1]", "w[2]", "s"]
    # observation keys first, then vectors, then matrices
    assert model.required_keys[0] == "y" and model.required_keys[-1] == "X"
    assert set(model.required_keys) == {"y", 'k"\\\n', "g", "X"}
    assert set(model.dimensions) == set(model.required_keys)
    assert set(model.dimensions.values()) == {"obs"}
    assert isinstance(model.structure_id, int)
    keys = ", ".join(json.dumps(k) for k in model.required_keys)
    assert repr(model) == f"CompiledModel(params={len(model.param_names)}, required_keys=[{keys}])"


def test_no_constructor_and_context_managers(trained):
    model, _ = trained
    for cls in (zorvik.CompiledModel, zorvik.BoundModel):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
    bound = model.bind({})
    for obj in (model, bound):
        with obj as entered:
            assert entered is obj
        with pytest.raises(KeyError):
            with obj:
                raise KeyError("propagates")


# ----- binding


def test_bind_merges_over_defaults(trained):
    model, _ = trained
    defaults = dataset(0)
    bound = model.bind({"y": defaults["y"][:4], "x": defaults["x"][:4]}, id="part")
    assert (bound.id, bound.n_obs) == ("part", 4)
    assert model.bind({}).n_obs == 12  # the defaults alone
    # A 2-D value replaces the 1-D default of its key, so only the matrix reaches the binding.
    with pytest.raises(ValueError, match="^data key 'x' has kind Matrix"):
        model.bind({"x": np.ones((12, 2))})


def test_strictness_and_finiteness():
    model = regression_builder().compile()
    data = dict(dataset(2), extra=[1.0])
    assert model.bind(data, strict=False).n_obs == 12
    with pytest.raises(ValueError, match="^unexpected data key 'extra'"):
        model.sample(data, **QUICK)
    bad = dict(dataset(2))
    bad["x"] = bad["x"].copy()
    bad["x"][3] = np.nan
    for flag in (True, False):
        with pytest.raises(ValueError, match=r"^data key 'x' contains non-finite value NaN at flat index 3$"):
            model.bind(bad, check_finite=flag)


def test_data_argument_refusals(trained):
    model, _ = trained
    with pytest.raises(ValueError, match="^chains must be >= 1$"):
        model.sample(5, chains=0)  # options are checked before the data
    for data in (None, [1.0], "x"):
        with pytest.raises(ValueError, match=f"^{DATA_ERROR}$"):
            model.sample(data, **QUICK)
        with pytest.raises(ValueError, match=f"^{DATA_ERROR}$"):
            model.log_density(data, [0.0, 0.0, 0.0])
    with pytest.raises(TypeError, match="^argument 'data': 'list' object cannot be converted to 'PyDict'$"):
        model.bind([1.0])


# ----- log density


def test_log_density_matches_closed_form_and_its_gradient(trained):
    model, _ = trained
    data = dataset(3, n=6)
    position = np.array([0.3, -0.7, math.log(0.8)])  # s is sampled on the log scale
    value, grad = model.log_density(data, position)
    assert isinstance(value, float) and grad.shape == (3,) and grad.dtype == np.float64
    a, slope, s = position[0], position[1], math.exp(position[2])
    resid = data["y"] - a - slope * data["x"]

    def normal(x, m, sd):
        return -0.5 * ((x - m) / sd) ** 2 - math.log(sd) - 0.5 * math.log(2 * math.pi)

    expected = (normal(a, 0, 5) + normal(slope, 0, 5) + normal(s, 0, 2) + math.log(2) + position[2]
                + sum(normal(r, 0, s) for r in resid))
    assert value == pytest.approx(expected, rel=1e-12)
    h = 1e-6
    for i in range(3):
        step = np.zeros(3)
        step[i] = h
        numeric = (model.log_density(data, position + step)[0] - model.log_density(data, position - step)[0]) / (2 * h)
        assert grad[i] == pytest.approx(numeric, rel=1e-6, abs=1e-6)


def test_log_density_positions_and_bound_data(trained):
    model, _ = trained
    for position in ([0.0, 0.0], [0.0, 0.0, 0.0, 0.0], [0.0, math.nan, 0.0]):
        with pytest.raises(ValueError, match="^position must match the finite unconstrained parameter axis$"):
            model.log_density({}, position)
    assert model.log_density({}, [-0.0, -0.0, -0.0])[0] == model.log_density({}, [0.0, 0.0, 0.0])[0]
    with pytest.raises(TypeError, match="^argument 'position': "):
        model.log_density({}, "abc")
    # A BoundModel's own data is evaluated, not the defaults.
    other = dataset(9, n=5)
    bound = model.bind(other)
    assert model.log_density(bound, [0.1, 0.2, 0.3])[0] == model.log_density(other, [0.1, 0.2, 0.3])[0]
    assert model.log_density(bound, [0.1, 0.2, 0.3])[0] != model.log_density({}, [0.1, 0.2, 0.3])[0]


def logistic_model(n, seed=3):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, 4))
    y = (rng.uniform(size=n) < 1.0 / (1.0 + np.exp(-(X @ np.array([0.5, -1.0, 0.3, 2.0]))))).astype(float)
    b = ModelBuilder()
    w = b.vector_normal_prior("w", 4, 0.0, 2.5)
    b.bernoulli_logit_likelihood("y_obs", w @ "X" + b.normal_prior("alpha", 0.0, 2.5), "y")
    return b.compile(), {"X": X, "y": y}


def test_log_density_of_a_bound_model_is_the_fresh_evaluation_at_every_call():
    # The bound model keeps its evaluator between calls; a dict is bound, and evaluated, anew every time.
    model, data = logistic_model(203)
    bound, other = model.bind(data), model.bind(logistic_model(203, seed=4)[1])
    positions = [np.linspace(-0.5, 0.5, 5), np.full(5, -0.2), np.full(5, 3.0), np.linspace(-0.5, 0.5, 5)]
    for position in positions:
        value, grad = model.log_density(bound, position)
        want_value, want_grad = model.log_density(data, position)
        assert value == want_value
        np.testing.assert_array_equal(grad, want_grad)
        assert model.log_density(other, position)[0] != value  # each bound model has its own
    with pytest.raises(ValueError, match="^position must match the finite unconstrained parameter axis$"):
        model.log_density(bound, [0.0] * 4)
    with pytest.raises(ValueError, match="^position must match the finite unconstrained parameter axis$"):
        model.log_density(bound, [0.0, 0.0, math.inf, 0.0, 0.0])
    with pytest.raises(ValueError, match="^BoundModel belongs to a different CompiledModel$"):
        logistic_model(203)[0].log_density(bound, positions[0])
    assert model.log_density(bound, positions[0])[0] == model.log_density(data, positions[0])[0]


def test_log_density_of_one_bound_model_from_many_threads():
    # The evaluation runs with the interpreter lock released; calls that overlap on one bound model must
    # each get their own point's values.
    from concurrent.futures import ThreadPoolExecutor

    model, data = logistic_model(20000)
    bound = model.bind(data)
    positions = [np.linspace(-0.3, 0.3, 5) * (k + 1) for k in range(6)]
    expected = [model.log_density(data, p) for p in positions]

    def calls(start):
        return [(k % 6, model.log_density(bound, positions[k % 6])) for k in range(start, start + 30)]

    with ThreadPoolExecutor(4) as pool:
        for results in pool.map(calls, range(4)):
            for k, (value, grad) in results:
                assert value == expected[k][0]
                np.testing.assert_array_equal(grad, expected[k][1])


# ----- JSON and the fit's model


def test_json_round_trip_drops_defaults(trained):
    model, _ = trained
    text = model.to_json()
    assert json.loads(text)["format"] == "zorvik.graph-model"
    loaded = zorvik.CompiledModel.from_json(text)
    assert loaded.to_json() == text
    assert (loaded.required_keys, loaded.param_names, loaded.dimensions) == (
        model.required_keys, model.param_names, model.dimensions)
    assert loaded.structure_id != model.structure_id
    model.sample({}, **QUICK)  # its defaults hold every key
    with pytest.raises(ValueError, match="^missing required .* data key 'y'$"):
        loaded.sample({}, **QUICK)
    np.testing.assert_array_equal(loaded.log_density(dataset(0), [0.1, 0.2, 0.3])[1],
                                  model.log_density({}, [0.1, 0.2, 0.3])[1])


def test_from_json_refusals(trained):
    model, _ = trained
    with pytest.raises(ValueError, match="^invalid graph model artifact: missing field `format` at line 1 column 2$"):
        zorvik.CompiledModel.from_json("{}")
    with pytest.raises(TypeError, match="^argument 'text': "):
        zorvik.CompiledModel.from_json(b"{}")
    artifact = json.loads(model.to_json())
    artifact["definition"]["priors"].append({"Bernoulli": {"name": "z", "p": 0.5}})
    with pytest.raises(ValueError, match=r"^Discrete prior parameter\(s\) \[z\] cannot be sampled with HMC/NUTS\."):
        zorvik.CompiledModel.from_json(json.dumps(artifact))


def test_fit_model_carries_the_training_data(trained):
    model, fit = trained
    again = fit.model
    assert again.structure_id == model.structure_id
    position = [0.2, 0.4, -0.1]
    assert again.log_density({}, position)[0] == model.log_density({}, position)[0]
    refit = again.sample({}, seed=5, **QUICK)
    np.testing.assert_array_equal(refit.get_samples()["b"], fit.get_samples()["b"])


# ----- compile


def test_compile_refusals_and_placeholders():
    b = ModelBuilder()
    b.bernoulli_prior("flip", 0.5)
    b.build()
    with pytest.raises(ValueError, match=r"^Discrete prior parameter\(s\) \[flip\]"):
        b.compile()

    b = ModelBuilder()
    w = b.vector_normal_prior("w", 3)
    b.normal_likelihood("obs", w @ "X", 1.0, "y")
    model = b.compile()  # the unbound matrix compiles against a 1 x 3 placeholder
    assert model.required_keys == ["y", "X"] and len(model.param_names) == 3
    with pytest.raises(ValueError, match="^missing required"):
        model.bind({})  # no defaults
    assert model.bind({"y": [1.0, 2.0], "X": np.ones((2, 3))}).n_obs == 2

    b = ModelBuilder()
    scalar = b.normal_prior("w", 0.0, 1.0)
    b.normal_likelihood("obs", scalar @ "X", 1.0, "y")
    with pytest.raises(ValueError, match="^cannot compile matrix 'X' without bound data: declare 'w' with "
                                         "vector_normal_prior so its column count is structural$"):
        b.compile()

    b = ModelBuilder()
    b.normal_prior("a", 0.0, 1.0)
    b.normal_prior("a", 0.0, 1.0)
    with pytest.raises(zorvik.ParameterError, match="declared twice"):
        b.compile()


def test_threads_share_one_model():
    # Sampling and prediction release the interpreter lock; concurrent calls on one model and its fits must
    # give what the same calls give one after another.
    from concurrent.futures import ThreadPoolExecutor

    model = regression_builder(dataset(3)).compile()

    def work(seed):
        fit = model.sample({}, seed=seed, **QUICK)
        return fit.get_samples()["b"], fit.predict(seed=seed)["obs"], model.structure_id

    serial = [work(seed) for seed in range(8)]
    with ThreadPoolExecutor(max_workers=4) as pool:
        parallel = list(pool.map(work, range(8)))
    for (b1, p1, id1), (b2, p2, id2) in zip(serial, parallel):
        np.testing.assert_array_equal(b1, b2)
        np.testing.assert_array_equal(p1, p2)
        assert id1 == id2
