import threading
import time

import numpy as np
import pytest

import zorvik
from zorvik import (
    BayesianARFit,
    BayesianAutoRegression,
    BayesianHurdleLogNormal,
    BayesianHurdleLogNormalFit,
    BayesianLocalLevel,
    BayesianLocalLevelFit,
    BayesianLocalLinearTrend,
    BayesianLocalLinearTrendFit,
    BayesianRegressionFit,
    BayesianSeasonalLocalLevel,
    BayesianSeasonalLocalLevelFit,
    ForecastBatchFit,
    ForecastBatchForecast,
    GaussianCoefficientPrior,
    InferenceError,
    InverseGammaPrior,
    NormalInverseGammaPrior,
    forecast_cell_seed,
)

from helpers import sigint_after

NAN = float("nan")
INF = float("inf")
LIMIT = "allocation limit exceeded (25,000,000 scalar values); reduce draws, horizon or cell chunk size"
BATCH_LIMIT = "batch retained-value limit exceeded (25,000,000); submit smaller caller-managed chunks"
SMALL = dict(chains=2, draws=25, warmup=15)


def ig(shape=2.0, scale=1.0):
    return InverseGammaPrior(shape, scale)


def local_level():
    return BayesianLocalLevel(ig(), ig(2.0, 0.5))


def seasonal(period=4):
    return BayesianSeasonalLocalLevel(period, ig(), ig(3.0, 0.2), ig(2.0, 0.5))


def trend():
    return BayesianLocalLinearTrend(ig(), ig(3.0, 0.1), ig(2.0, 0.5))


def autoregression(order=2):
    k = order + 1
    return BayesianAutoRegression(order, NormalInverseGammaPrior(np.zeros(k), np.eye(k), 2.0, 1.0))


def hurdle():
    return BayesianHurdleLogNormal(ig(), ig(), occurrence_alpha=2.0)


def coefficient_prior(k=2):
    return GaussianCoefficientPrior(np.zeros(k), 4.0 * np.eye(k))


def walk(seed, n=40):
    rng = np.random.default_rng(seed)
    return np.cumsum(rng.normal(scale=0.4, size=n)) + rng.normal(size=n)


def amounts(seed, n=30):
    rng = np.random.default_rng(seed)
    return np.where(rng.random(n) < 0.6, rng.lognormal(1.0, 0.5, n), 0.0)


def exog_rows(seed, n):
    return np.random.default_rng(seed).normal(size=(n, 2))


def posterior(fit):
    samples = fit.get_samples_2d() if hasattr(fit, "get_samples_2d") else fit.get_samples()
    return {key: np.asarray(value) for key, value in samples.items()}


def assert_same_posterior(left, right):
    a, b = posterior(left), posterior(right)
    assert list(a) == list(b)
    for key in a:
        np.testing.assert_array_equal(a[key], b[key], err_msg=key)


def fitted_batch(threads=1, chunk_size=64, order=None):
    """Six local-level cells of different lengths, one with missing values."""
    series = {f"cell-{i}": walk(i, 20 + 5 * i) for i in range(6)}
    series["cell-2"][[3, 7]] = NAN
    ids = list(series) if order is None else order
    return local_level().fit_batch(
        [series[i] for i in ids], ids, seed=99, threads=threads, chunk_size=chunk_size, **SMALL
    )


# ----- registration and forecast_cell_seed


def test_registration_order():
    names = zorvik.__all__
    start = names.index("forecast_cell_seed")
    assert names[start : start + 3] == ["forecast_cell_seed", "ForecastBatchFit", "ForecastBatchForecast"]
    assert names.index("RunoffFit") < start < names.index("BayesianLocalLevel")
    for cls in (ForecastBatchFit, ForecastBatchForecast):
        with pytest.raises(TypeError, match=f"No constructor defined for {cls.__name__}"):
            cls()
    assert ForecastBatchFit.__doc__ == "Results preserve requested cell order; failed cells have None in `results`."


def fnv1a_cell_seed(seed, cell_id, domain):
    """The documented seed rule, written out independently."""
    value = 0xCBF29CE484222325
    encoded = cell_id.encode()
    data = b"zorvik-cell-v1" + seed.to_bytes(8, "little") + len(encoded).to_bytes(8, "little") + encoded
    for byte in data + domain.encode():
        value = ((value ^ byte) * 0x100000001B3) % 2**64
    return value


@pytest.mark.parametrize(
    "seed, cell_id, domain",
    [(42, "a", "fit"), (42, "a", "forecast"), (0, "", "fit"), (2**64 - 1, "région/Ω", "forecast"), (7, "x" * 300, "fit")],
)
def test_forecast_cell_seed_follows_the_documented_hash(seed, cell_id, domain):
    assert forecast_cell_seed(seed, cell_id, domain) == fnv1a_cell_seed(seed, cell_id, domain)


def test_forecast_cell_seed_arguments():
    assert forecast_cell_seed(42, "a") == forecast_cell_seed(42, "a", "fit") == forecast_cell_seed(42, "a", domain="fit")
    assert forecast_cell_seed(42, "a") != forecast_cell_seed(42, "a", "forecast")
    assert forecast_cell_seed.__doc__.endswith("Stable seed for reproducing one independent cell using the ordinary fit API.")
    for domain in ("Fit", "forecast ", ""):
        with pytest.raises(ValueError, match="^domain must be 'fit' or 'forecast'$"):
            forecast_cell_seed(42, "a", domain)
    with pytest.raises(TypeError, match="^argument 'seed': "):
        forecast_cell_seed(1.5, 3)  # the seed is converted first
    with pytest.raises(TypeError, match="^argument 'cell_id': "):
        forecast_cell_seed(1, 3)
    with pytest.raises(OverflowError):
        forecast_cell_seed(-1, "a")
    with pytest.raises(OverflowError):
        forecast_cell_seed(2**64, "a")


# ----- cells are the families' own fits and forecasts


FAMILIES = {
    "local_level": (local_level, walk),
    "seasonal": (seasonal, lambda seed: walk(seed, 32)),
    "trend": (trend, walk),
    "hurdle": (hurdle, amounts),
}


@pytest.mark.parametrize("family", list(FAMILIES))
def test_cell_equals_the_family_fit_and_forecast_bit_for_bit(family):
    make, data = FAMILIES[family]
    model, y = make(), data(1)
    batch = model.fit_batch([data(2), y], ["other", "target"], seed=5, threads=2, chunk_size=1, **SMALL)
    own = model.fit(y, seed=forecast_cell_seed(5, "target"), **SMALL)
    cell = batch["target"]
    assert type(cell) is type(own)
    assert (cell.chains, cell.draws, cell.time_count) == (own.chains, own.draws, own.time_count)
    assert_same_posterior(cell, own)
    assert cell.warmup == own.warmup == 15
    forecast = batch.forecast(6, seed=8, threads=2)["target"]
    expected = own.forecast(6, seed=forecast_cell_seed(8, "target", "forecast"))
    assert type(forecast) is type(expected)
    np.testing.assert_array_equal(forecast.observation_samples, expected.observation_samples)


def test_autoregression_cell_equals_the_family_fit():
    model, y = autoregression(), walk(5)
    batch = model.fit_batch([y], ["ar"], chains=3, draws=40, seed=11)
    own = model.fit(y, chains=3, draws=40, seed=forecast_cell_seed(11, "ar"))
    assert isinstance(batch["ar"], BayesianARFit)
    assert batch["ar"].seed == own.seed == forecast_cell_seed(11, "ar")
    assert_same_posterior(batch["ar"], own)
    forecast = batch.forecast(5, seed=2)["ar"]
    expected = own.forecast(5, seed=forecast_cell_seed(2, "ar", "forecast"))
    np.testing.assert_array_equal(forecast.observation_samples, expected.observation_samples)
    np.testing.assert_array_equal(forecast.conditional_mean_samples, expected.conditional_mean_samples)


@pytest.mark.parametrize("make", [local_level, trend, seasonal], ids=["local_level", "trend", "seasonal"])
def test_regression_cell_equals_the_family_regression_fit(make):
    model, y, x = make(), walk(6, 36), exog_rows(6, 36)
    prior = coefficient_prior()
    batch = model.fit_batch([y], ["reg"], exog=[x], coefficient_priors=[prior], seed=3, **SMALL)
    own = model.fit(y, seed=forecast_cell_seed(3, "reg"), exog=x, coefficient_prior=prior, **SMALL)
    assert isinstance(batch["reg"], BayesianRegressionFit)
    assert_same_posterior(batch["reg"], own)
    future = exog_rows(7, 5)
    forecast = batch.forecast(5, exog=[future], seed=4)["reg"]
    expected = own.forecast(5, seed=forecast_cell_seed(4, "reg", "forecast"), exog=future)
    np.testing.assert_array_equal(forecast.observation_samples, expected.observation_samples)
    np.testing.assert_array_equal(forecast.mean_samples, expected.mean_samples)


def test_mixed_batch_takes_each_models_entry_as_its_own_family():
    cells = [amounts(1), walk(2), walk(3, 32), walk(4), walk(5)]
    models = [None, local_level(), seasonal(), trend(), autoregression()]
    batch = hurdle().fit_batch(cells, list("abcde"), models=models, chains=2, draws=20, warmup=10)
    classes = [type(fit) for fit in batch.results]
    assert classes == [BayesianHurdleLogNormalFit, BayesianLocalLevelFit, BayesianSeasonalLocalLevelFit,
                       BayesianLocalLinearTrendFit, BayesianARFit]
    # Every cell runs the call's schedule; the hurdle model's own seed is only a placeholder.
    assert [fit.draws for fit in batch.results] == [20] * 5
    assert batch["b"].warmup == 10
    own = hurdle().fit(cells[0], chains=2, draws=20, warmup=10, seed=forecast_cell_seed(42, "a"))
    assert_same_posterior(batch["a"], own)


# ----- determinism


def cell_arrays(batch):
    return {cell_id: posterior(batch[cell_id]) for cell_id in batch.ids}


def test_results_do_not_depend_on_workers_chunks_or_order():
    reference = fitted_batch()
    reference_forecast = reference.forecast(4, seed=13)
    reordered_ids = ["cell-5", "cell-2", "cell-0", "cell-4", "cell-1", "cell-3"]
    for batch in (fitted_batch(threads=3, chunk_size=1), fitted_batch(threads=4, chunk_size=4),
                  fitted_batch(threads=2, chunk_size=2**64 - 1), fitted_batch(threads=2, order=reordered_ids)):
        assert set(batch.ids) == set(reference.ids)
        arrays = cell_arrays(batch)
        for cell_id, expected in cell_arrays(reference).items():
            for key in expected:
                np.testing.assert_array_equal(arrays[cell_id][key], expected[key])
        forecast = batch.forecast(4, seed=13, threads=3, chunk_size=2)
        for cell_id in reference.ids:
            np.testing.assert_array_equal(forecast[cell_id].observation_samples,
                                          reference_forecast[cell_id].observation_samples)
    assert fitted_batch(order=reordered_ids).ids == reordered_ids


def test_forecast_seeds_and_repeats():
    batch = fitted_batch()
    first, again, other = batch.forecast(3, seed=1), batch.forecast(3, seed=1), batch.forecast(3, seed=2)
    np.testing.assert_array_equal(first["cell-1"].observation_samples, again["cell-1"].observation_samples)
    assert not np.array_equal(first["cell-1"].observation_samples, other["cell-1"].observation_samples)
    # Each cell has its own stream.
    assert not np.array_equal(first["cell-0"].state_samples[..., 0], first["cell-1"].state_samples[..., 0])


# ----- failed cells

BAD_SERIES = [
    ("short", [1.0], "invalid observations: a local-level fit needs at least 2 finite observations, one per "
                     "inferred variance (2); got 1"),
    ("nan", [NAN] * 12, "invalid observations: a local-level fit needs at least 2 finite observations, one per "
                        "inferred variance (2); got 0"),
    ("inf", [1.0, 2.0, INF, 3.0], "invalid observations: observations may be finite or NaN, but not infinite"),
    ("matrix", [[1.0, 2.0], [3.0, 4.0]], "observations must be one-dimensional; got 2 dimension(s)"),
]


def test_collect_keeps_every_bad_cells_text_and_fits_the_others():
    ids = ["good-0"] + [case[0] for case in BAD_SERIES] + ["good-1"]
    data = [walk(0)] + [case[1] for case in BAD_SERIES] + [walk(1)]
    batch = local_level().fit_batch(data, ids, errors="collect", threads=2, chunk_size=2, **SMALL)
    assert len(batch) == 6 and batch.ids == ids
    assert batch.errors == {name: text for name, _, text in BAD_SERIES}
    assert list(batch.errors) == [case[0] for case in BAD_SERIES]  # cell order
    assert [fit is None for fit in batch.results] == [False, True, True, True, True, False]
    diagnostics = batch.diagnostics()
    assert list(diagnostics) == ids
    assert diagnostics["short"] is None
    assert diagnostics["good-1"] == batch["good-1"].diagnostics()
    for name, _, text in BAD_SERIES:
        with pytest.raises(InferenceError) as raised:
            batch[name]
        assert str(raised.value) == f'cell "{name}": {text}'

    # A forecast keeps the fit's message; in "raise" mode that message is raised.
    forecast = batch.forecast(3, errors="collect")
    assert forecast.errors == batch.errors
    assert forecast.results[0] is not None and forecast.results[1] is None
    with pytest.raises(InferenceError) as raised:
        batch.forecast(3)
    assert str(raised.value) in {f'cell "{name}": {text}' for name, _, text in BAD_SERIES}


@pytest.mark.parametrize("name, data, text", BAD_SERIES)
def test_raise_mode_names_the_failing_cell(name, data, text):
    with pytest.raises(InferenceError) as raised:
        local_level().fit_batch([walk(0), data, walk(1)], ["a", name, "b"], **SMALL)
    assert str(raised.value) == f'cell "{name}": {text}'


def test_quoted_ids_are_escaped():
    cell_id = 'q"uo\\te\t\r\n\x00\x07\u0301é-ok'
    expected = 'cell "q\\"uo\\\\te\\t\\r\\n\\0\\u{7}\\u{301}é-ok": '
    with pytest.raises(InferenceError) as raised:
        local_level().fit_batch([[1.0]], [cell_id], **SMALL)
    assert str(raised.value).startswith(expected)
    batch = local_level().fit_batch([[1.0]], [cell_id], errors="collect", **SMALL)
    assert list(batch.errors) == [cell_id]
    with pytest.raises(InferenceError) as raised:
        batch[cell_id]
    assert str(raised.value).startswith(expected)


# ----- per-cell preparation messages


def message_of(model, cell, **keywords):
    batch = model.fit_batch([cell.pop("y", walk(0))], ["c"], errors="collect", **cell, **keywords)
    return batch.errors.get("c")


X = exog_rows(0, 40)


@pytest.mark.parametrize(
    "model, cell, text",
    [
        (local_level, dict(models=[3]), "invalid configuration: models entries must be forecasting models or None"),
        (local_level, dict(models=["BayesianLocalLevel"]), "invalid configuration: models entries must be forecasting "
                                                             "models or None"),
        (local_level, dict(exog=[X]), "exog and coefficient_priors must both be supplied for a regression cell"),
        (local_level, dict(coefficient_priors=[coefficient_prior()]),
         "exog and coefficient_priors must both be supplied for a regression cell"),
        (hurdle, dict(y=amounts(0), exog=[X]), "hurdle exog is unsupported: occurrence is static and severity has no "
                                                 "exogenous features"),
        (hurdle, dict(y=amounts(0), coefficient_priors=[coefficient_prior()]),
         "hurdle exog is unsupported: occurrence is static and severity has no exogenous features"),
        (autoregression, dict(exog=[X], coefficient_priors=[coefficient_prior()]),
         "exog is supported for local-level, seasonal and trend models"),
        (local_level, dict(exog=[X], coefficient_priors=[1.5]),
         "invalid coefficient prior: TypeError: 'float' object cannot be converted to 'GaussianCoefficientPrior'"),
        (autoregression, dict(exog=[X], coefficient_priors=[1.5]),
         "invalid coefficient prior: TypeError: 'float' object cannot be converted to 'GaussianCoefficientPrior'"),
        (local_level, dict(exog=[X[:, 0]], coefficient_priors=[1.5]), "exog must be two-dimensional; got 1 "
                                                                         "dimension(s)"),
        (local_level, dict(exog=[None], coefficient_priors=[None]), None),  # None entries give the cell nothing
        (local_level, dict(draws=2_100_000, chains=4, y=walk(0, 100)), LIMIT),
    ],
)
def test_preparation_messages(model, cell, text):
    keywords = {} if "draws" in cell else dict(SMALL)
    assert message_of(model(), dict(cell), **keywords) == text


def test_engine_refusal_of_a_regression_cell_keeps_its_display_text():
    found = message_of(local_level(), dict(exog=[X[:30]], coefficient_priors=[coefficient_prior()]), **SMALL)
    with pytest.raises(InferenceError) as raised:
        local_level().fit(walk(0), exog=X[:30], coefficient_prior=coefficient_prior(), **SMALL)
    assert found == str(raised.value) == (
        "invalid parameter: exog must have one row per observation, including missing observations")


@pytest.mark.parametrize(
    "model, length, keywords, text",
    [
        # Seasonal period 12: (5,000 + 1) x 4 chains x 144 passes the filtering bound, 5 chains do not.
        (lambda: seasonal(12), 5000, dict(chains=4, draws=0), "invalid configuration: number of posterior draws must "
                                                              "be positive"),
        (lambda: seasonal(12), 5000, dict(chains=5, draws=0), LIMIT),
        # Chains of 0 count as one in the filtering bound: (n + 1) x 1 x 1 <= 3,125,000.
        (local_level, 3_124_999, dict(chains=0), "invalid configuration: number of chains must be positive"),
        (local_level, 3_125_000, dict(chains=0), LIMIT),
    ],
)
def test_per_cell_budgets(model, length, keywords, text):
    assert message_of(model(), dict(y=np.zeros(length)), **keywords) == text


def test_regression_cell_budget_counts_coefficients_and_base_states():
    # Trend base (2 states) with 2 coefficients filters 4 states: (n + 1) x 16 <= 3,125,000.
    for n, text in [(195_311, "number of posterior draws must be positive"), (195_312, LIMIT)]:
        found = message_of(trend(), dict(y=np.zeros(n), exog=[np.zeros((n, 2))],
                                         coefficient_priors=[coefficient_prior()]), chains=1, draws=0)
        assert found is not None and found.endswith(text)


def test_retained_values_of_the_whole_batch_are_bounded():
    # Each cell keeps 3 x 4,500,000 values, within its own budget; two of them exceed the batch total.
    with pytest.raises(ValueError, match=f"^{BATCH_LIMIT.replace('(', '[(]').replace(')', '[)]')}$"):
        local_level().fit_batch([walk(0), walk(1)], ["a", "b"], chains=1, draws=4_500_000)


# ----- argument checks, in their order


def test_argument_errors_come_in_order():
    model = local_level()
    for errors in ("Raise", "ignore"):
        with pytest.raises(ValueError, match="^errors must be 'raise' or 'collect'$"):
            model.fit_batch(5, ["a"], errors=errors)  # before observations are looked at
    with pytest.raises(TypeError, match="not iterable"):
        model.fit_batch(5, ["a"])

    class Failing(Exception):
        pass

    def broken():
        yield walk(0)
        raise Failing("stop")

    with pytest.raises(Failing):
        model.fit_batch(broken(), ["a", "b"])
    with pytest.raises(ValueError, match="^ids and observations must have the same length$"):
        model.fit_batch([walk(0), walk(1)], ["a", "b", "c"])
    for name in ("models", "exog", "coefficient_priors"):
        with pytest.raises(ValueError, match=f"^{name} must have one entry per cell$"):
            model.fit_batch([[1.0], walk(1)], ["bad", "b"], **{name: [None]})
        with pytest.raises(TypeError, match="not iterable"):
            model.fit_batch([walk(0)], ["a"], **{name: 3})
    with pytest.raises(TypeError, match="^argument 'ids': "):
        model.fit_batch([walk(0)], "a")
    with pytest.raises(TypeError, match="^argument 'ids': "):
        model.fit_batch([walk(0)], [1], chains=-1)  # ids are converted before chains
    with pytest.raises(OverflowError):
        model.fit_batch([walk(0)], ["a"], chains=-1)
    with pytest.raises(TypeError, match="^argument 'errors': "):
        model.fit_batch([walk(0)], ["a"], errors=1)


@pytest.mark.parametrize("mode", ["raise", "collect"])
def test_executor_setup_refusals(mode):
    model = local_level()
    for keywords in (dict(threads=0), dict(chunk_size=0)):
        with pytest.raises(ValueError, match="^threads and chunk_size must be positive$"):
            model.fit_batch([], [], errors=mode, **keywords)
    # Duplicates are found after preparation, so a bad cell does not hide them.
    with pytest.raises(ValueError, match="^cell IDs must be unique$"):
        model.fit_batch([[1.0], walk(1)], ["a", "a"], errors=mode, **SMALL)
    # Any unsigned 64-bit worker count is refused cleanly when no pool of that size can be built.
    for threads in (2**64 - 1, 2**63, 100_000):
        with pytest.raises(ValueError, match="^could not build batch worker pool: "):
            model.fit_batch([walk(0)], ["a"], errors=mode, threads=threads, **SMALL)
    with pytest.raises(OverflowError):
        model.fit_batch([walk(0)], ["a"], threads=2**64)
    batch = model.fit_batch([walk(0)], ["a"], **SMALL)
    with pytest.raises(ValueError, match="^could not build batch worker pool: "):
        batch.forecast(3, threads=2**64 - 1, errors=mode)
    with pytest.raises(ValueError, match="^threads and chunk_size must be positive$"):
        batch.forecast(3, chunk_size=0, errors=mode)


def test_empty_batch():
    batch = local_level().fit_batch([], [])
    assert len(batch) == 0 and batch.ids == [] and batch.results == [] and batch.errors == {}
    assert batch.diagnostics() == {}
    forecast = batch.forecast(3)
    assert len(forecast) == 0 and forecast.results == [] and forecast.errors == {}


def test_autoregression_schedule_rule():
    model = autoregression()
    text = ("warmup and thin do not apply to BayesianAutoRegression cells, whose posterior draws are exact and "
            "independent; leave them at 500 and 1")
    for keywords in (dict(warmup=100), dict(thin=2)):
        with pytest.raises(ValueError, match=f"^{text}$"):
            model.fit_batch([walk(0), walk(1)], ["a", "b"], chains=1, draws=10, **keywords)
        # A Gibbs-sampled cell gives warmup and thin a meaning.
        batch = model.fit_batch([walk(0), walk(1)], ["a", "b"], models=[None, local_level()], chains=1, draws=10,
                                **keywords)
        assert batch.errors == {}
        # Cells that failed preparation are not counted either way.
        with pytest.raises(ValueError, match=f"^{text}$"):
            model.fit_batch([walk(0), walk(1)], ["a", "b"], models=[None, 3], chains=1, draws=10, errors="collect",
                            **keywords)
    # Only failed cells: nothing to refuse.
    batch = model.fit_batch([walk(0)], ["a"], models=[3], warmup=100, errors="collect")
    assert list(batch.errors) == ["a"]


def test_fit_batch_docstrings_and_signature():
    signature = (
        "fit_batch($self, observations, ids, *, models=None, exog=None, coefficient_priors=None, chains=4, "
        "draws=1000, warmup=500, thin=1, seed=42, threads=1, chunk_size=64, errors=\"raise\")"
    )
    for cls in (BayesianLocalLevel, BayesianSeasonalLocalLevel, BayesianLocalLinearTrend, BayesianAutoRegression,
                BayesianHurdleLogNormal):
        assert cls.fit_batch.__text_signature__ == signature.split("fit_batch", 1)[1]
    assert BayesianLocalLevel.fit_batch.__doc__ == "Fit independent ragged cells on one bounded native worker pool."
    assert BayesianAutoRegression.fit_batch.__doc__.splitlines() == [
        "Fit independent ragged cells on one bounded native worker pool.", "",
        "AR posterior draws are exact and independent, so `warmup` and `thin`",
        "only reach Gibbs-sampled cells named in `models`; a batch with no such",
        "cell refuses values other than the defaults instead of ignoring them."]
    assert BayesianHurdleLogNormal.fit_batch.__doc__.splitlines()[2] == (
        "Hurdle cells do not support exog; regression cells in a mixed batch may use it.")


# ----- the result classes


def test_result_objects_are_new_on_every_access():
    batch = fitted_batch()
    ids = batch.ids
    ids.append("extra")
    assert batch.ids == [f"cell-{i}" for i in range(6)]
    assert batch["cell-1"] is not batch["cell-1"]
    assert batch.results[1] is not batch.results[1]
    assert batch.errors is not batch.errors
    with pytest.raises(KeyError) as raised:
        batch["cell-9"]
    assert raised.value.args == ("cell-9",)
    with pytest.raises(TypeError, match="^argument 'id': "):
        batch[3]
    forecast = batch.forecast(2)
    assert len(forecast) == 6 and forecast.ids == batch.ids
    with pytest.raises(KeyError):
        forecast["nope"]
    with pytest.raises(TypeError, match="^argument 'id': "):
        forecast[0]
    assert forecast.__class__.__doc__ in (None, "")


def test_every_cell_is_found_by_its_own_id():
    # Ids that share prefixes, differ only in case or bytes, and the empty id: each subscript must give the
    # cell at that id's position, in a batch and in its forecast.
    ids = ["", "a", "A", "a ", "ab", "cell-10", "cell-1", "cell-100", "é", "e\u0301", "x" * 40]
    batch = local_level().fit_batch([walk(i, 15 + i) for i in range(len(ids))], ids, seed=5, **SMALL)
    forecast = batch.forecast(3, seed=6)
    fits, forecasts = batch.results, forecast.results
    for position, cell_id in enumerate(ids):
        assert batch[cell_id].time_count == 15 + position
        np.testing.assert_array_equal(forecast[cell_id].observation_samples, forecasts[position].observation_samples)
        assert_same_posterior(batch[cell_id], fits[position])
    for missing in ["b", "cell-1000", "a  ", "\0"]:
        with pytest.raises(KeyError):
            forecast[missing]


def sorted_total_order(values):
    # NumPy sorts -0.0 and 0.0 as equal; the summaries put -0.0 first.
    return values[np.lexsort((~np.signbit(values), values))]


def interpolated(ordered, p):
    """The summaries' quantile of ascending values, computed step by step in double precision."""
    last = float(len(ordered) - 1)
    h = p * last
    if last <= h:
        return float(ordered[-1])
    j = int(np.floor(h))
    d = h - j
    a, b = float(ordered[j]), float(ordered[j + 1])
    if not np.isfinite(b - a):
        return b * d + (1.0 - d) * a
    return b - (1.0 - d) * (b - a) if d >= 0.5 else a + d * (b - a)


def scaled_mean(values):
    """The summaries' mean: shifted by the first value, scaled by the largest deviation, summed in order."""
    a = float(values[0])
    d = max(abs(float(v) - a) for v in values)
    if not np.isfinite(d):
        a, d = 0.0, max(abs(float(v)) for v in values)
    s = d if d > 0.0 else 1.0
    total = 0.0
    for v in values:
        total += (float(v) - a) / s
    return a + d * (total / len(values))


def test_cell_means_and_intervals_are_the_full_sorts_values():
    # Every family's cell, read by id: the mean and interval of its observation paths must equal, bit for
    # bit, the values computed from its samples by sorting each step. The hurdle's paths hold many equal
    # zeros; 500 draws in one chain is the size of a bench cell.
    ids = ["level", "seasonal", "trend", "ar", "hurdle", "long"]
    models = [local_level(), seasonal(), trend(), autoregression(), hurdle(), local_level()]
    data = [walk(1), walk(2), walk(3), walk(4), amounts(5), walk(6)]
    batch = local_level().fit_batch(data[:5], ids[:5], models=models[:5], seed=3, **SMALL)
    long = local_level().fit_batch(data[5:], ids[5:], chains=1, draws=500, warmup=50, seed=3)
    for forecast in (batch.forecast(5, seed=4), long.forecast(7, seed=4)):
        for cell_id in forecast.ids:
            cell = forecast[cell_id]
            samples = np.asarray(cell.observation_samples).reshape(-1, cell.steps)
            ordered = [sorted_total_order(samples[:, t]) for t in range(cell.steps)]
            expected = [scaled_mean(samples[:, t]) for t in range(cell.steps)]
            assert cell.observation_mean.tobytes() == np.array(expected).tobytes(), cell_id
            for level in (0.9, None, 0.5):
                lower, upper = cell.interval() if level is None else cell.interval(level)
                level = 0.95 if level is None else level
                low, high = (1.0 - level) * 0.5, (level + 1.0) * 0.5
                assert lower.tobytes() == np.array([interpolated(s, low) for s in ordered]).tobytes(), cell_id
                assert upper.tobytes() == np.array([interpolated(s, high) for s in ordered]).tobytes(), cell_id
            if hasattr(cell, "observation_quantile"):
                for p in (0.0, -0.0, 1.0, 0.5, 0.37):
                    row = cell.observation_quantile(p)
                    assert row.tobytes() == np.array([interpolated(s, p) for s in ordered]).tobytes(), (cell_id, p)


def test_forecast_exog_rules():
    prior = coefficient_prior()
    ids = ["level", "hurdle", "reg"]
    batch = hurdle().fit_batch([walk(0), amounts(1), walk(2)], ids, models=[local_level(), None, local_level()],
                               exog=[None, None, exog_rows(2, 40)], coefficient_priors=[None, None, prior], **SMALL)
    assert batch.errors == {}
    forecast = batch.forecast(12, errors="collect")
    assert forecast.errors == {"reg": "future exog is required for regression forecasts"}
    forecast = batch.forecast(12, exog=[None, None, exog_rows(3, 12)])
    assert forecast.errors == {}
    assert forecast["reg"].observation_samples.shape == (2, 25, 12)
    forecast = batch.forecast(12, exog=[exog_rows(3, 12), exog_rows(3, 12), exog_rows(3, 11)], errors="collect")
    assert forecast.errors == {
        "level": "future exog was supplied to a fit without regression",
        "hurdle": "hurdle exog is unsupported: occurrence is static and severity has no exogenous features",
        "reg": "future exog row count must equal steps",
    }
    forecast = batch.forecast(12, exog=[None, None, np.zeros(12)], errors="collect")
    assert forecast.errors == {"reg": "future exog must be two-dimensional; got 1 dimension(s)"}
    with pytest.raises(ValueError, match="^exog must have one entry per cell$"):
        batch.forecast(12, exog=[None])
    with pytest.raises(ValueError, match="^errors must be 'raise' or 'collect'$"):
        batch.forecast(12, exog=3, errors="x")
    with pytest.raises(InferenceError, match='^cell "reg": future exog is required for regression forecasts$'):
        batch.forecast(12)
    with pytest.raises(InferenceError, match='^cell "'):
        batch.forecast(0, exog=[None, None, np.zeros((0, 2))])


def test_forecast_budgets():
    # Seasonal cells keep 4 values per draw and step: 4 chains x 1,000 draws x 1,562 steps fit the budget.
    model = seasonal(2)
    batch = model.fit_batch([walk(0, 8), walk(1, 8)], ["a", "b"], chains=4, draws=1000, warmup=0)
    one = batch.forecast(1563, exog=[[[0.0]], None], errors="collect")
    assert one.errors == {"a": LIMIT, "b": LIMIT}  # the budget comes before the exog test; both are left out
    single = model.fit_batch([walk(0, 8)], ["a"], chains=4, draws=1000, warmup=0)
    assert single.forecast(1562, exog=[[[0.0]]], errors="collect").errors == {
        "a": "future exog was supplied to a fit without regression"}
    # Two cells of 16,000,000 values each exceed the call's total.
    with pytest.raises(ValueError, match="^batch retained-value limit exceeded"):
        batch.forecast(1000)


def test_interpreter_lock_is_released_while_cells_run():
    series = [walk(i, 60) for i in range(300)]
    ids = [str(i) for i in range(300)]
    done = []

    def run():
        done.append(local_level().fit_batch(series, ids, chains=1, draws=400, warmup=400, threads=1))

    worker = threading.Thread(target=run)
    ticks = 0
    started = time.perf_counter()
    worker.start()
    while worker.is_alive():
        ticks += 1
    elapsed = time.perf_counter() - started
    worker.join()
    assert done and done[0].errors == {}
    # The main thread kept running Python code for most of the call.
    assert elapsed < 0.05 or ticks > 10_000


@pytest.mark.parametrize("mode", ["raise", "collect"])
def test_ctrl_c_stops_a_batch_promptly(mode):
    series = [walk(i, 200) for i in range(400)]
    ids = [str(i) for i in range(400)]
    started = time.monotonic()
    with sigint_after(0.3):
        with pytest.raises(KeyboardInterrupt):
            local_level().fit_batch(series, ids, chains=2, draws=100, warmup=200_000, threads=2, errors=mode)
        elapsed = time.monotonic() - started
    assert elapsed < 3.0
    again = fitted_batch()
    assert again.errors == {} and len(again) == 6
