import os

import numpy as np
import pytest

import zorvik
from zorvik import ModelBuilder

QUICK = dict(chains=2, draws=60, warmup=60, show_progress=False)


def regression_builder():
    # y ~ Normal(a + b * x, sigma): "x" is a covariate the datasets may share, "y" is per dataset.
    b = ModelBuilder()
    a = b.normal_prior("a", 0.0, 5.0)
    slope = b.normal_prior("b", 0.0, 5.0)
    sigma = b.half_normal_prior("sigma", 2.0)
    b.normal_likelihood("obs", a + slope * "x", sigma, "y")
    return b


@pytest.fixture(scope="module")
def model():
    return regression_builder().compile()


X = np.linspace(-1.0, 1.0, 12)


def dataset(i):
    rng = np.random.default_rng(100 + i)
    return {"x": X, "y": 0.5 * i + 1.5 * X + rng.normal(0.0, 0.3, X.size)}


def responses(i):
    return {"y": dataset(i)["y"]}


@pytest.fixture(scope="module")
def spec():
    return regression_builder().build()


@pytest.fixture(scope="module")
def three(model):
    return model.sample_batch([dataset(i) for i in range(3)], seed=5, **QUICK)


def cell_seed(seed, cell_id, domain=b"fit"):
    """The documented seed of a dataset under the "cell_id_v1" rule: 64-bit FNV-1a over a fixed layout."""
    text = cell_id.encode()
    h = 0xCBF29CE484222325
    for byte in b"zorvik-cell-v1" + seed.to_bytes(8, "little") + len(text).to_bytes(8, "little") + text + domain:
        h = ((h ^ byte) * 0x100000001B3) % 2**64
    return h


def same_draws(left, right):
    a, b = left.get_samples(), right.get_samples()
    return list(a) == list(b) and all(np.array_equal(a[k], b[k]) for k in a)


# ----- seeds and determinism


def test_default_ids_and_cells_equal_single_fits_with_their_documented_seeds(model, three):
    assert three.ids == ["0", "1", "2"]
    for i, cell in enumerate(three):
        single = model.sample(dataset(i), seed=cell_seed(5, str(i)), **QUICK)
        assert same_draws(cell, single)


def test_defaults_of_both_entry_points(model, spec):
    # One chain of 500 draws after 300 warm-up iterations, trees of depth 8 at most, base seed 42.
    single = dict(chains=1, draws=500, warmup=300, max_tree_depth=8, show_progress=False)
    cell = model.sample_batch([dataset(0)], show_progress=False)[0]
    assert (cell.chains, cell.draws) == (1, 500)
    assert same_draws(cell, model.sample(dataset(0), seed=cell_seed(42, "0"), **single))
    (pair,) = zorvik.batch_sample([(spec, dataset(0))], show_progress=False)
    assert same_draws(pair, zorvik.sample(spec, dataset(0), seed=42, **single))


def test_cell_id_seed_ignores_position_and_position_seed_follows_it(model, three):
    alone = model.sample_batch([dataset(1)], ids=["1"], seed=5, **QUICK)
    assert same_draws(alone[0], three.get("1"))

    by_position = model.sample_batch([dataset(i) for i in range(3)], seed=5, seed_policy="position_v0", **QUICK)
    for i in range(3):
        single = model.sample(dataset(i), seed=5 + (i << 32), **QUICK)
        assert same_draws(by_position[i], single)
    moved = model.sample_batch([dataset(1)], ids=["1"], seed=5, seed_policy="position_v0", **QUICK)
    assert not same_draws(moved[0], by_position[1])


def test_results_do_not_depend_on_threads_or_chunk_size(model):
    datasets = [dataset(i % 4) for i in range(9)]
    reference = model.sample_batch(datasets, threads=1, chunk_size=64, **QUICK)
    for threads, chunk_size in [(3, 1), (8, 2), (2, 9)]:
        other = model.sample_batch(datasets, threads=threads, chunk_size=chunk_size, **QUICK)
        assert all(same_draws(a, b) for a, b in zip(reference, other))


def test_a_thousand_datasets_with_nested_chains_on_one_worker_and_on_all(model):
    # Each cell's chains wait inside the batch pool: with one worker that wait must run the chains itself.
    datasets = [dataset(i % 5) for i in range(1000)]
    tiny = dict(QUICK, draws=4, warmup=4)
    one = model.sample_batch(datasets, threads=1, **tiny)
    every = model.sample_batch(datasets, threads=os.cpu_count() or 1, chunk_size=7, **tiny)
    assert len(one) == len(every) == 1000
    assert all(same_draws(a, b) for a, b in zip(one, every))


def test_seed_near_the_top_of_the_range_wraps(model):
    top = 2**64 - 1
    fit = model.sample_batch([dataset(0), dataset(1)], seed=top, seed_policy="position_v0", **QUICK)
    assert same_draws(fit[1], model.sample(dataset(1), seed=(top + (1 << 32)) % 2**64, **QUICK))


# ----- refusals of the call


@pytest.mark.parametrize(
    "datasets, kwargs, error, message",
    [
        # Sampler options come first, then the policies, then the ids, then init and shared data.
        ([{}], dict(chains=0, errors="Raise"), ValueError, "chains must be >= 1"),
        ([{}], dict(sampler="Nuts"), ValueError, "Unknown sampler 'Nuts'. Use 'nuts' or 'hmc'."),
        ([{}], dict(errors="Raise", seed_policy="x"), ValueError, "errors must be 'raise' or 'collect'"),
        ([{}], dict(seed_policy="cell_id_v2"), ValueError, "seed_policy must be 'cell_id_v1' or 'position_v0'"),
        ([{}, {}], dict(ids=["a"], init={1: []}), ValueError, "ids length must equal datasets length"),
        ([{}, {}], dict(ids=["a", "a"], init={"zz": []}, shared={"x": "bad"}), ValueError, "dataset ids must be unique"),
        ([{}], dict(init={"1": [[0.0]]}), ValueError, "initialization supplied for unknown dataset ID '1'"),
        ([{}], dict(init={0: [[0.0]]}), TypeError, "argument 'init': 'int' object cannot be converted to 'PyString'"),
        ([{}], dict(shared={"x": [float("inf")]}), ValueError,
         "data key 'x' contains non-finite value inf at flat index 0"),
        ([{}], dict(draws=30_000_000), ValueError, "sampling's transition records would hold 60000120 values, "
         "above the safety limit of 25000000; reduce chains, warmup or draws"),
        ([{}], dict(threads=0), ValueError, "threads and chunk_size must be positive"),
        ([{}], dict(chunk_size=0, errors="collect"), ValueError, "threads and chunk_size must be positive"),
        ("ab", {}, TypeError, "argument 'datasets': a str is not accepted where a sequence is expected"),
        ([{}], dict(ids="0"), TypeError, "argument 'ids': a str is not accepted where a sequence is expected"),
        ([{}], dict(ids=[0]), TypeError, "argument 'ids': 'int' object cannot be converted to 'PyString'"),
        ([{}], dict(shared=[1.0]), TypeError, "argument 'shared': 'list' object cannot be converted to 'PyDict'"),
        ([{}], dict(init=[[0.0]]), TypeError, "argument 'init': 'list' object cannot be converted to 'PyDict'"),
        ([{}], dict(errors=1), TypeError, "argument 'errors': 'int' object cannot be converted to 'PyString'"),
        ([{}], dict(threads=-1), OverflowError, None),
    ],
)
def test_call_refusals(model, datasets, kwargs, error, message):
    with pytest.raises(error) as raised:
        model.sample_batch(datasets, **dict(QUICK, **kwargs))
    assert type(raised.value) is error
    if message is not None:
        assert raised.value.args == (message,)


def test_zero_threads_is_refused_only_after_every_dataset_is_bound(model):
    # A dataset that cannot be bound does not stop the call early: the pool check reports first.
    with pytest.raises(ValueError, match="^threads and chunk_size must be positive$"):
        model.sample_batch([[1.0], {"x": X}], threads=0, **QUICK)


def test_empty_batch(model):
    empty = model.sample_batch([], **QUICK)
    assert (len(empty), empty.ids, empty.errors, repr(empty), list(empty)) == (0, [], {}, "BatchFit(0 datasets, 0 failed)", [])


# ----- per-dataset failures


def binding_message(model, data):
    with pytest.raises(ValueError) as raised:
        model.bind(data)
    return str(raised.value)


def test_failed_dataset_is_kept_in_collect_mode_and_raised_in_raise_mode(model):
    datasets = [dataset(0), {"x": X}, dataset(2)]
    text = "ValueError: " + binding_message(model, {"x": X})
    assert "missing required" in text

    collected = model.sample_batch(datasets, ids=["p", "q", "r"], errors="collect", **QUICK)
    assert collected.errors == {"q": text}
    assert [collected[i].chains for i in (0, 2)] == [2, 2]

    with pytest.raises(ValueError) as raised:
        model.sample_batch(datasets, ids=["p", "q", "r"], **QUICK)
    assert type(raised.value) is ValueError
    assert raised.value.args == (f"dataset 'q': {text}",)


def test_dataset_failure_texts(model):
    other = regression_builder().compile()
    foreign = other.bind(dataset(0))
    datasets = {
        "list": [1.0],
        "none": None,
        "foreign": foreign,
        "text": {"x": X, "y": "abc"},
        "key": {"x": X, 1: [1.0]},
        "nan": {"x": X, "y": [float("nan")] * 12},
        "extra": dict(dataset(0), z=[1.0]),
        "short": {"x": X, "y": [1.0, 2.0]},
    }
    fit = model.sample_batch(list(datasets.values()), ids=list(datasets), errors="collect", **QUICK)
    errors = fit.errors
    assert errors["list"] == errors["none"] == "ValueError: data must be a dict or a BoundModel from this compiled model"
    assert errors["foreign"] == "ValueError: BoundModel belongs to a different CompiledModel"
    assert errors["key"] == "TypeError: 'int' object cannot be converted to 'PyString'"
    for key in ("text", "nan", "extra", "short"):
        with pytest.raises((TypeError, ValueError)) as raised:
            model.bind(datasets[key])
        assert errors[key] == f"{type(raised.value).__name__}: {raised.value}"
    assert len(errors) == len(datasets)
    assert repr(fit) == f"BatchFit({len(datasets)} datasets, {len(datasets)} failed)"


def test_init_values_per_dataset(model):
    datasets = [dataset(i) for i in range(5)]
    start = [[0.1, 1.4, 0.0], [0.2, 1.5, -0.5]]
    fit = model.sample_batch(
        datasets,
        init={"0": 3.0, "1": "ab", "2": [[0.0, 1.0, 0.0]], "3": start, "4": [[0.0, 0.0, float("nan")]] * 2},
        errors="collect",
        **QUICK,
    )
    assert fit.errors == {
        "0": "ValueError: invalid init: TypeError: 'float' object cannot be converted to 'PySequence'",
        "1": "ValueError: invalid init: TypeError: a str is not accepted where a sequence is expected",
        "2": "init must contain one finite unconstrained parameter vector per chain",
        "4": "init must contain one finite unconstrained parameter vector per chain",
    }
    single = model.sample(dataset(3), seed=cell_seed(42, "3"), init=start, **QUICK)
    assert same_draws(fit[3], single)

    with pytest.raises(ValueError) as raised:
        model.sample_batch(datasets, init={"1": 3.0}, **QUICK)
    assert raised.value.args == (
        "dataset '1': ValueError: invalid init: TypeError: 'float' object cannot be converted to 'PySequence'",
    )


# ----- shared data


def test_shared_data_is_merged_and_shared_not_copied(model, three):
    bound = model.bind(dataset(7), id="mine")
    datasets = [responses(0), responses(1), bound, {"x": X, "y": dataset(2)["y"]}]
    fit = model.sample_batch(datasets, shared={"x": X}, errors="collect", seed=5, **QUICK)
    assert fit.errors == {"3": "ValueError: data key 'x' appears in both shared and per-dataset inputs"}
    assert same_draws(fit[0], three[0])

    # The BoundModel is sampled with its own data, under its position's id, and is left unchanged.
    assert same_draws(fit[2], model.sample(dataset(7), seed=cell_seed(5, "2"), **QUICK))
    assert bound.id == "mine"

    first, second, own = fit[0], fit[1], fit[2]
    for key in ("x", "y"):
        assert first._shares_data(first, key)
    assert not first._shares_data(first, "z")
    assert first._shares_data(second, "x")
    assert not first._shares_data(second, "y")
    assert not first._shares_data(own, "x")
    assert first._shares_data(other=second, key="x")


def test_shared_data_overrides_defaults():
    b = ModelBuilder(data={"x": np.full(12, 5.0), "y": np.zeros(12)})
    a = b.normal_prior("a", 0.0, 5.0)
    slope = b.normal_prior("b", 0.0, 5.0)
    b.normal_likelihood("obs", a + slope * "x", 1.0, "y")
    model = b.compile()
    with_defaults = model.sample_batch([responses(0)], **QUICK)
    with_shared = model.sample_batch([responses(0)], shared={"x": X}, **QUICK)
    explicit = model.sample(dataset(0), seed=cell_seed(42, "0"), **QUICK)
    assert same_draws(with_shared[0], explicit)
    assert not same_draws(with_defaults[0], explicit)


# ----- BatchFit


@pytest.fixture(scope="module")
def with_failure(model):
    return model.sample_batch([dataset(0), {"x": X}, dataset(2)], ids=["x", "y", "z"], errors="collect", **QUICK)


def test_batch_fit_positions_and_ids(with_failure):
    fit = with_failure
    assert (len(fit), repr(fit), list(fit.errors)) == (3, "BatchFit(3 datasets, 1 failed)", ["y"])
    assert fit.ids == ["x", "y", "z"]
    assert fit.ids is not fit.ids
    message = f"dataset 'y': {fit.errors['y']}"
    for access in (lambda: fit[1], lambda: fit[-2], lambda: fit.get("y"), lambda: fit.get(id="y"), lambda: list(fit)):
        with pytest.raises(ValueError) as raised:
            access()
        assert raised.value.args == (message,)
    assert fit[-1]._shares_posterior_with(fit.get("z").fit)
    assert fit[0]._shares_posterior_with(fit[-3].fit)
    assert not fit[0]._shares_posterior_with(fit[2].fit)


@pytest.mark.parametrize(
    "index, error, message",
    [
        (3, IndexError, "batch index out of range"),
        (-4, IndexError, "batch index out of range"),
        (2**70, OverflowError, None),
        ("x", TypeError, "argument 'index': "),
        (slice(0, 1), TypeError, "argument 'index': "),
        (1.0, TypeError, "argument 'index': "),
    ],
)
def test_batch_fit_subscription_refusals(with_failure, index, error, message):
    with pytest.raises(error) as raised:
        with_failure[index]
    if message is not None:
        assert str(raised.value).startswith(message)
        if error is IndexError:
            assert raised.value.args == (message,)


@pytest.mark.parametrize(
    "args, error, message",
    [
        (("w",), ValueError, "unknown dataset ID 'w'"),
        ((0,), TypeError, "argument 'id': 'int' object cannot be converted to 'PyString'"),
    ],
)
def test_batch_fit_get_refusals(with_failure, args, error, message):
    with pytest.raises(error) as raised:
        with_failure.get(*args)
    assert raised.value.args == (message,)


def test_batch_fit_hands_out_new_results_over_one_fit(three):
    first, again = three[0], three[0]
    assert first is not again
    assert first._shares_posterior_with(again.fit)
    assert [r.mean() for r in three] == [three.get(i).mean() for i in three.ids]
    assert len(list(three)) == 3


def test_batch_fit_context_manager_and_constructors(three):
    with three as inside:
        assert inside is three
    with pytest.raises(KeyError):
        with three:
            raise KeyError("kept")
    assert three.__exit__(None, None, None) is False
    for cls in (zorvik.BatchFit, zorvik.BatchResult):
        with pytest.raises(TypeError) as raised:
            cls()
        assert raised.value.args == (f"No constructor defined for {cls.__name__}",)


# ----- BatchResult


def test_batch_result_counts_and_per_chain_values(three):
    cell = three[1]
    fit = cell.fit
    assert (cell.chains, cell.draws) == (2, 60)
    assert cell.accept_rates == fit.accept_rates()
    assert cell.accept_rate == sum(cell.accept_rates) / 2
    assert cell.divergences_per_chain == fit.divergences()
    assert cell.divergences == sum(cell.divergences_per_chain)
    assert isinstance(cell.divergences, int)


def test_batch_result_methods_agree_with_its_fit(three):
    cell = three[2]
    fit = cell.fit
    for name in ("get_samples", "get_samples_2d"):
        mine, theirs = getattr(cell, name)(), getattr(fit, name)()
        assert list(mine) == list(theirs) == ["a", "b", "sigma"]
        assert all(np.array_equal(mine[k], theirs[k]) for k in mine)
    assert cell.get_samples_2d()["a"].shape == (2, 60)
    assert cell.mean() == fit.mean()
    assert cell.std() == fit.std()
    assert cell.summary() == fit.summary()
    assert cell.diagnostics() == fit.diagnostics()
    assert cell.transition_diagnostics() == fit.transition_diagnostics()
    mine, theirs = cell.predict(seed=7), fit.predict(seed=7)
    assert list(mine) == ["obs"] and mine["obs"].shape == (2, 60, 12)
    assert np.array_equal(mine["obs"], theirs["obs"])
    assert np.array_equal(cell.predict(data={"x": X[:3]}, expected=True)["obs"],
                          fit.predict(data={"x": X[:3]}, expected=True)["obs"])


def test_batch_result_repr(three):
    cell = three[0]
    means = cell.mean()
    body = ", ".join(f"{k}={v:.4f}" for k, v in means.items())
    assert repr(cell) == f"BatchResult(2 chains \u00d7 60 draws, {body})"


def test_posterior_allocations_and_sharing():
    # theta's prior takes earlier parameters, so it is sampled non-centred and derived for display.
    b = ModelBuilder()
    mu = b.normal_prior("mu", 0.0, 1.0)
    tau = b.half_normal_prior("tau", 1.0)
    theta = b.normal_prior("theta", mu, tau)
    b.normal_likelihood("obs", theta, 1.0, "y")
    derived = b.compile().sample_batch([{"y": [0.5, 1.5]}], **QUICK)[0]
    plain = regression_builder().compile().sample_batch([dataset(0)], **QUICK)[0]
    assert (plain._posterior_allocations(), derived._posterior_allocations()) == (1, 2)
    for cell in (plain, derived):
        assert cell.fit is not cell.fit
        assert cell._shares_posterior_with(cell.fit)
        assert cell._shares_posterior_with(fit=cell.fit)
    assert not plain._shares_posterior_with(derived.fit)
    restored = zorvik.FitResult.from_json(plain.fit.to_json())
    assert np.array_equal(restored.get_samples()["a"], plain.get_samples()["a"])
    assert not plain._shares_posterior_with(restored)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda cell: cell._shares_posterior_with(cell), "argument 'fit': 'BatchResult' object cannot be converted to 'FitResult'"),
        (lambda cell: cell._shares_posterior_with(), None),
        (lambda cell: cell._shares_data(cell.fit, "x"), "argument 'other': 'FitResult' object cannot be converted to 'BatchResult'"),
        (lambda cell: cell._shares_data(cell, 1), "argument 'key': 'int' object cannot be converted to 'PyString'"),
        (lambda cell: cell.predict(seed=1.5), "argument 'seed': "),
        (lambda cell: cell.predict(data=[1.0]), "argument 'data': 'list' object cannot be converted to 'PyDict'"),
    ],
)
def test_batch_result_argument_refusals(three, call, message):
    with pytest.raises(TypeError) as raised:
        call(three[0])
    if message is not None:
        assert str(raised.value).startswith(message)


# ----- batch_sample


def test_batch_sample_pairs_equal_single_fits_seeded_by_position(spec):
    pairs = [(spec, dataset(i)) for i in range(3)]
    results = zorvik.batch_sample(pairs, seed=11, **QUICK)
    assert type(results) is list and [type(r) for r in results] == [zorvik.BatchResult] * 3
    for i, cell in enumerate(results):
        assert same_draws(cell, zorvik.sample(spec, dataset(i), seed=11 + (i << 32), threads=1, **QUICK))
    again = zorvik.batch_sample(pairs, seed=11, **QUICK)
    assert all(same_draws(a, b) for a, b in zip(results, again))
    assert zorvik.batch_sample([], **QUICK) == []


def test_batch_sample_models_need_not_share_a_structure(spec):
    b = ModelBuilder()
    mu = b.normal_prior("mu", 0.0, 1.0)
    b.normal_likelihood("obs", mu, 1.0, "y")
    results = zorvik.batch_sample([(spec, dataset(0)), (b.build(), {"y": [0.3, 0.1]})], sampler="hmc", **QUICK)
    assert [list(r.mean()) for r in results] == [["a", "b", "sigma"], ["mu"]]


class TwoArguments(Exception):
    def __init__(self, first, second):
        super().__init__(f"{first}/{second}")


class OneArgument(Exception):
    pass


def index_raising(error):
    class Integer(int):
        def __index__(self):
            raise error

    return Integer(1)


def discrete_spec():
    b = ModelBuilder()
    b.bernoulli_prior("k", 0.5)
    b.normal_prior("m", 0.0, 1.0)
    return b.build()


def test_batch_sample_failures_before_sampling_keep_their_class(spec):
    with pytest.raises(ValueError) as missing:
        zorvik.sample(spec, {"x": X}, **QUICK)
    with pytest.raises(ValueError) as discrete:
        zorvik.sample(discrete_spec(), {}, **QUICK)
    cases = [
        ((discrete_spec(), {}), ValueError, f"dataset '2': {discrete.value}"),
        ((spec, {"x": X}), type(missing.value), f"dataset '2': {missing.value}"),
        ((spec, {"x": X, 1: [1.0]}), TypeError, "dataset '2': 'int' object cannot be converted to 'PyString'"),
        ((spec, {"x": X, "y": [float("nan")]}), ValueError,
         "dataset '2': data key 'y' contains non-finite value NaN at flat index 0"),
        ((spec, {"x": X, "y": [index_raising(OneArgument("boom"))]}), OneArgument, "dataset '2': boom"),
    ]
    good = (spec, dataset(0))
    for pair, error, message in cases:
        with pytest.raises(error) as raised:
            zorvik.batch_sample([good, good, pair, (spec, {1: [1.0]})], **QUICK)
        assert type(raised.value) is error
        assert raised.value.args == (message,)


def test_batch_sample_keeps_an_exception_it_cannot_rebuild(spec):
    original = TwoArguments("p", "q")
    with pytest.raises(TwoArguments) as raised:
        zorvik.batch_sample([(spec, dataset(0)), (spec, {"x": X, "y": [index_raising(original)]})], **QUICK)
    assert raised.value is original


@pytest.mark.parametrize(
    "models, kwargs, error, message",
    [
        ("ab", {}, TypeError, "argument 'models': a str is not accepted where a sequence is expected"),
        ([["spec", {}]], {}, TypeError, "argument 'models': 'list' object cannot be converted to 'PyTuple'"),
        ([(None, {}, 1)], {}, TypeError, "argument 'models': expected tuple of length 2, but got tuple of length 3"),
        ([(1, {})], {}, TypeError, "argument 'models': 'int' object cannot be converted to 'ModelSpec'"),
        ([("spec", [1.0])], {}, TypeError, "argument 'models': 'str' object cannot be converted to 'ModelSpec'"),
        ([], dict(chains=0), ValueError, "chains must be >= 1"),
        ([], dict(warmup=30_000_000), ValueError, "sampling's transition records would hold 60000120 values, "
         "above the safety limit of 25000000; reduce chains, warmup or draws"),
        ([], dict(metric="Dense"), ValueError, "metric must be 'auto', 'diag' or 'dense', not 'Dense'"),
        ([], dict(seed=-1), OverflowError, None),
        ([], dict(show_progress=1), TypeError, "argument 'show_progress': "),
    ],
)
def test_batch_sample_argument_refusals(models, kwargs, error, message):
    with pytest.raises(error) as raised:
        zorvik.batch_sample(models, **dict(QUICK, **kwargs))
    assert type(raised.value) is error
    if message is not None:
        assert str(raised.value).startswith(message)


def test_batch_sample_pair_data_must_be_a_dict(spec):
    with pytest.raises(TypeError) as raised:
        zorvik.batch_sample([(spec, [1.0])], **QUICK)
    assert raised.value.args == ("argument 'models': 'list' object cannot be converted to 'PyDict'",)


def test_batch_sample_run_failure_names_the_position(spec):
    # A start point far out in the tails makes the first gradient overflow for one pair only.
    b = ModelBuilder()
    mu = b.normal_prior("mu", 0.0, 1.0)
    b.normal_likelihood("obs", mu, 1.0, "y")
    # One chain, so the failing chain named in the message does not depend on timing.
    tails, settings = {"y": [1e308, -1e308]}, dict(QUICK, chains=1)
    with pytest.raises(ValueError) as single:
        zorvik.sample(b.build(), tails, seed=42 + (1 << 32), **settings)
    with pytest.raises(ValueError) as raised:
        zorvik.batch_sample([(spec, dataset(0)), (b.build(), tails)], **settings)
    assert type(raised.value) is ValueError
    assert raised.value.args == (f"dataset '1': {single.value}",)
