import json

import numpy as np
import pytest

import zorvik
from zorvik import FitResult, ModelBuilder


def hierarchical_fit(sampler):
    # theta is sampled non-centred and shown under its own name; tau is log-transformed, so the artifact
    # carries unconstrained positions.
    b = ModelBuilder(data={"y": [0.5, 1.5, 1.0, -0.2], "x": [0.1, 0.2, -0.3, 0.4]})
    mu = b.normal_prior("mu", 0.0, 1.0)
    tau = b.half_normal_prior("tau", 1.0)
    theta = b.normal_prior("theta", mu, tau)
    b.deterministic("shift", theta + mu)
    b.normal_likelihood("obs", theta + theta * "x", 1.0, "y")
    return b.compile().sample({}, chains=2, draws=60, warmup=60, seed=4, sampler=sampler, show_progress=False)


@pytest.fixture(scope="module", params=["nuts", "hmc"])
def fit(request):
    return hierarchical_fit(request.param)


def test_round_trip_keeps_draws_telemetry_and_text(fit):
    text = fit.to_json()
    restored = FitResult.from_json(text)
    assert restored.to_json() == text
    for read in (FitResult.get_samples, FitResult.get_samples_2d):
        got, want = read(restored), read(fit)
        assert list(got) == list(want) == ["mu", "tau", "theta"]
        for name in want:
            np.testing.assert_array_equal(got[name], want[name])
    for read in (FitResult.step_sizes, FitResult.divergences, FitResult.accept_rates, FitResult.summary,
                 FitResult.transition_diagnostics):
        assert read(restored) == read(fit)
    assert restored.metadata == fit.metadata


def test_restored_fit_predicts_like_the_original(fit):
    restored = FitResult.from_json(fit.to_json())
    for a, b in ((restored.predict(seed=3), fit.predict(seed=3)),
                 (restored.log_likelihood(), fit.log_likelihood()),
                 (restored.deterministics(), fit.deterministics())):
        assert list(a) == list(b)
        for key in a:
            np.testing.assert_array_equal(a[key], b[key])
    # The restored model is a new compilation of the same definition, with the training data as defaults.
    assert restored.model.structure_id != fit.model.structure_id
    assert restored.model.required_keys == fit.model.required_keys
    assert restored.model.log_density({}, [0.1, 0.2, 0.3])[0] == fit.model.log_density({}, [0.1, 0.2, 0.3])[0]


def edited(text, change):
    artifact = json.loads(text)
    change(artifact)
    return json.dumps(artifact)


def set_path(path, value):
    def change(artifact):
        node = artifact
        for key in path[:-1]:
            node = node[key]
        node[path[-1]] = value
    return change


@pytest.mark.parametrize(
    "change, error, message",
    [
        (set_path(["format"], "zorvik.graph-model"), ValueError,
         "^invalid graph fit artifact: unsupported format/version$"),
        (set_path(["version"], 3), ValueError, "^invalid graph fit artifact: unsupported format/version$"),
        (set_path(["posterior", "param_names"], ["mu", "theta_raw", "tau"]), ValueError,
         "^invalid graph fit artifact: posterior parameter names/order differ from the model$"),
        (set_path(["posterior", "divergences"], [0]), ValueError,
         "^invalid graph fit artifact: diagnostic chain dimensions do not match posterior$"),
        # Errors of the training data's binding keep their own text.
        (set_path(["training", "vectors", "extra"], [1.0]), ValueError, "^unexpected data key 'extra'"),
        (set_path(["model", "format"], "zorvik.graph-fit"), ValueError,
         "^unsupported graph model artifact format/version$"),
    ],
)
def test_refused_artifacts(fit, change, error, message):
    with pytest.raises(error, match=message):
        FitResult.from_json(edited(fit.to_json(), change))


def test_text_argument(fit):
    with pytest.raises(TypeError, match="^argument 'text': 'bytes' object cannot be converted to 'PyString'$"):
        FitResult.from_json(fit.to_json().encode())
    with pytest.raises(TypeError):
        FitResult.from_json()
    with pytest.raises(ValueError, match=r"^invalid graph fit artifact: .* at line 1 column \d+$"):
        FitResult.from_json("[")
    assert FitResult.from_json(text=fit.to_json()).to_json() == fit.to_json()
    assert isinstance(zorvik.FitResult.from_json(fit.to_json()), FitResult)


def sum_of_terms(count):
    # One coefficient and one predictor per term, added one by one: each `+` nests the expression deeper.
    rng = np.random.default_rng(5)
    data = {f"x{i}": rng.normal(size=6) for i in range(count)}
    data["y"] = rng.normal(size=6)
    b = ModelBuilder(data=data)
    mu = b.normal_prior("a", 0.0, 1.0)
    for i in range(count):
        mu = mu + b.normal_prior(f"w{i}", 0.0, 1.0) * f"x{i}"
    b.normal_likelihood("obs", mu, 1.0, "y")
    return b.compile().sample({}, chains=1, draws=5, warmup=5, show_progress=False)


def test_a_sum_too_deep_to_save_is_refused_with_its_cause_and_remedy():
    # Sixty terms nest the saved text to exactly the reader's 127 levels; the sixty-first goes beyond.
    deepest = sum_of_terms(60)
    assert FitResult.from_json(deepest.to_json()).to_json() == deepest.to_json()
    with pytest.raises(ValueError) as refused:
        sum_of_terms(61).to_json()
    text = str(refused.value)
    assert text.startswith("cannot save the fit: the mean expression of likelihood 'obs' would nest 129 levels of "
                           "arrays and objects in the saved text, above the limit of 127")
    assert "Each term added with + nests the expression one level deeper" in text
    assert "beta @ 'X'" in text and "vector_normal_prior" in text
    # The remedy: the same predictors as one data matrix save at any width.
    rng = np.random.default_rng(5)
    b = ModelBuilder(data={"X": rng.normal(size=(6, 200)), "y": rng.normal(size=6)})
    beta = b.vector_normal_prior("beta", 200)
    b.normal_likelihood("obs", beta @ "X", 1.0, "y")
    wide = b.compile().sample({}, chains=1, draws=5, warmup=5, show_progress=False)
    assert FitResult.from_json(wide.to_json()).get_samples()["beta[199]"].shape == (5,)
