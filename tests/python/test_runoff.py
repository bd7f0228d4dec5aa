import math

import numpy as np
import pytest

import zorvik
from zorvik import DirichletMultinomialRunoff, InferenceError

from helpers import outputs_per_worker_count

NAN = float("nan")
MAX_COUNT = 2**53 - 1
PRIOR_REFUSAL = (
    "alpha requires at least two finite positive entries; total_shape and total_rate must be finite and positive"
)
COUNT_REFUSAL = "counts must be nonnegative integers <= 2**53 - 1, or NaN for unobserved cells"

# Three cohorts of four columns (three regular lags and the tail), valued at period 2: cohort i has
# 3 - i elapsed regular lags, the later cells and every tail are unobserved.
COUNTS = [[10, 5, 2, NAN], [8, 4, NAN, NAN], [9, NAN, NAN, NAN]]
ORIGINS = [0, 1, 2]
VALUATION = 2


@pytest.fixture(scope="module")
def model():
    return DirichletMultinomialRunoff([2.0, 1.0, 1.0, 0.5])


@pytest.fixture(scope="module")
def fit(model):
    return model.fit(COUNTS, ORIGINS, VALUATION, draws=40, warmup=30, chains=2, seed=11)


# ----- the model


@pytest.mark.parametrize(
    "alpha, keywords",
    [
        ([1.0], {}),
        ([1.0, 0.0], {}),
        ([1.0, -0.0], {}),
        ([1.0, NAN], {}),
        ([1.0, math.inf], {}),
        ([1e308, 1e308], {}),  # each finite, the sum is not
        ([1.0, 1.0], {"total_rate": 0.0}),
        ([1.0, 1.0], {"total_shape": NAN}),
    ],
)
def test_invalid_prior_is_one_refusal(alpha, keywords):
    with pytest.raises(InferenceError) as raised:
        DirichletMultinomialRunoff(alpha, **keywords)
    assert str(raised.value) == PRIOR_REFUSAL


def test_model_argument_conversion():
    with pytest.raises(ValueError, match=r"^alpha must be one-dimensional; got 2 dimension\(s\)$"):
        DirichletMultinomialRunoff([[1.0, 1.0]])
    # The keyword floats are converted before alpha is looked at.
    with pytest.raises(TypeError, match="argument 'total_shape'"):
        DirichletMultinomialRunoff([[1.0]], total_shape="2")
    with pytest.raises(TypeError):
        DirichletMultinomialRunoff([1.0, 1.0], 2.0)  # total_shape is keyword-only
    assert DirichletMultinomialRunoff.__text_signature__ == "(alpha, *, total_shape=2.0, total_rate=0.1)"
    assert DirichletMultinomialRunoff.__module__ == "zorvik"


# ----- fit arguments and the engine's refusals


@pytest.mark.parametrize("bad", [1.5, -1.0, math.inf, -math.inf, float(2**53)])
def test_count_cells_must_be_exact_counts(model, bad):
    with pytest.raises(InferenceError) as raised:
        model.fit([[1, 2, bad, NAN]], [0], 2, draws=5, chains=1)
    assert str(raised.value) == COUNT_REFUSAL


def test_count_cell_range_ends_are_accepted():
    # A closed row (tail observed) whose total is known: negative zero reads as 0, 2^53 - 1 is the largest count.
    m = DirichletMultinomialRunoff([1.0, 1.0, 1.0])
    f = m.fit([[MAX_COUNT, -0.0, 0.0]], [0], 5, totals=[MAX_COUNT], draws=3, chains=1)
    np.testing.assert_array_equal(f.allocation_samples[0, :, 0], [[MAX_COUNT, 0, 0]] * 3)
    assert f.ultimate_samples.max() == MAX_COUNT


@pytest.mark.parametrize(
    "alpha, counts, origins, valuation, totals, keywords, message",
    [
        ([1, 1, 1], [[5, NAN, NAN]], [0], 1, None, {},
         "cohort 0, lag 1: elapsed regular cells must be observed and future cells unobserved"),
        ([1, 1, 1], [[5, 2, 0]], [0], 1, None, {}, "cohort 0: tail cannot close before its first possible period"),
        ([1, 1, 1], [[5, 2]], [0], 1, None, {}, "cohort 0: count columns must match alpha including tail"),
        ([1, 1, 1], [[5, 2, NAN]], [0, 1], 1, None, {},
         "counts, origins, and totals must have the same nonzero cohort count"),
        ([1, 1, 1], [], [], 1, None, {}, "counts, origins, and totals must have the same nonzero cohort count"),
        ([1, 1, 1], [[5, 2, NAN]], [0], 1, [6], {},
         "cohort 0: known total must cover observed counts and be <= 2**53 - 1"),
        ([1, 1, 1], [[5, 2, 1]], [0], 2, [9], {}, "cohort 0: closed row must sum to its known total"),
        ([1, 1, 1], [[5, 2, NAN]], [0], 1, None, {"draws": 0},
         "draws and chains must be positive and draws + warmup must not overflow"),
        ([1, 1, 1], [[5, 2, NAN]], [0], 1, None, {"chains": 0},
         "draws and chains must be positive and draws + warmup must not overflow"),
        ([1, 1, 1], [[5, 2, NAN]], [0], 1, None, {"draws": 2, "warmup": 2**64 - 2},
         "draws and chains must be positive and draws + warmup must not overflow"),
        ([1, 1, 1], [[5, 2, NAN]], [0], 1, None, {"draws": 5_000_001, "chains": 5},
         "runoff would materialize 25000005 values, above the safety limit of 25 million; reduce whichever of "
         "its dimensions is large (chains, draws, series length, forecast horizon, or the model's state, "
         "component or group size)"),
    ],
)
def test_engine_refusals_keep_their_text(alpha, counts, origins, valuation, totals, keywords, message):
    m = DirichletMultinomialRunoff(alpha)
    with pytest.raises(InferenceError) as raised:
        m.fit(counts, origins, valuation, totals, **{"draws": 5, "chains": 1, **keywords})
    assert str(raised.value) == message


def test_scalar_arguments_are_read_before_counts(model):
    bad_counts = [[1.5]]
    with pytest.raises(TypeError, match=r"^argument 'origins': "):
        model.fit(bad_counts, "012", 2)
    with pytest.raises(TypeError, match=r"^argument 'totals': "):
        model.fit(bad_counts, [0], 2, totals="5")
    with pytest.raises(TypeError, match=r"^argument 'valuation': "):
        model.fit(bad_counts, [0], 2.5)
    with pytest.raises(OverflowError):
        model.fit(bad_counts, [0], 2, draws=-1)
    with pytest.raises(TypeError):
        model.fit(COUNTS, ORIGINS, VALUATION, None, 100)  # draws is keyword-only
    with pytest.raises(ValueError, match=r"^counts must be two-dimensional; got 1 dimension\(s\)$"):
        model.fit([1.0, 2.0], [0], 2)


# ----- the posterior


def test_completed_rows_keep_observed_counts(fit):
    alloc = fit.allocation_samples
    mask = fit.observed_mask
    assert alloc.dtype == np.uint64 and alloc.shape == (2, 40, 3, 4)
    assert mask.dtype == np.bool_ and mask.shape == (3, 4)
    np.testing.assert_array_equal(mask, ~np.isnan(np.array(COUNTS)))
    observed = np.nan_to_num(np.array(COUNTS)).astype(np.uint64)
    assert np.all(alloc[:, :, mask] == observed[mask])
    np.testing.assert_array_equal(fit.ultimate_samples, alloc.sum(axis=3))
    assert fit.ultimate_samples.dtype == np.uint64 and fit.ultimate_samples.shape == (2, 40, 3)


def test_lag_probabilities_and_intensities(fit):
    p = fit.lag_probability_samples
    assert p.dtype == np.float64 and p.shape == (2, 40, 4)
    assert np.all(p > 0)
    np.testing.assert_allclose(p.sum(axis=2), 1.0, rtol=0, atol=1e-12)
    lam = fit.intensity_samples
    assert lam.shape == (2, 40, 3) and np.all(np.isfinite(lam)) and np.all(lam > 0)


def test_tail_and_calendar_sums_follow_the_allocations(fit):
    alloc = fit.allocation_samples.astype(np.int64)
    np.testing.assert_array_equal(fit.tail_samples, alloc[:, :, :, 3])  # every tail is unobserved here
    steps = 4
    cal = fit.calendar_samples(steps)
    assert cal.dtype == np.uint64 and cal.shape == (2, 40, steps)
    expected = np.zeros((2, 40, steps), dtype=np.int64)
    for i, origin in enumerate(ORIGINS):
        for j in range(3):  # regular lags only
            k = origin + j - VALUATION
            if 1 <= k <= steps:
                expected[:, :, k - 1] += alloc[:, :, i, j]
    np.testing.assert_array_equal(cal, expected)
    assert np.all(cal[:, :, 3] == 0)  # period valuation + 4 has no regular cell left


def test_calendar_steps_refusals(fit):
    for steps in (0, 2**63):  # zero, and a count beyond the signed calendar
        with pytest.raises(InferenceError) as raised:
            fit.calendar_samples(steps)
        assert str(raised.value) == "steps must be positive and fit the integer calendar"
    with pytest.raises(OverflowError):
        fit.calendar_samples(-1)
    with pytest.raises(TypeError, match="argument 'steps'"):
        fit.calendar_samples(1.0)


def test_latent_fit_reporting(fit):
    assert fit.sampler == "latent_count_gibbs"
    stats = fit.sampler_stats
    assert stats["sampler"] == "latent_count_gibbs" and stats["chains"] == 2 and stats["draws"] == 40
    assert stats["diagnostic_coverage"] == "shared lag probabilities; unknown cohort intensities and ultimate counts"
    assert list(stats)[-1] == "diagnostics_available"
    names = [f"lag_probability[{j}]" for j in range(4)]
    for i in range(3):
        names += [f"intensity[{i}]", f"ultimate[{i}]"]
    assert [d["name"] for d in fit.diagnostics()] == names
    summary = fit.summary()
    assert summary.startswith("2 chains × 40 draws per chain")
    assert "\nSampler: latent_count_gibbs\n" in summary + "\n"
    assert fit.origins == ORIGINS and fit.valuation == VALUATION
    assert fit.origins is not fit.origins
    with pytest.raises(TypeError, match="No constructor defined for RunoffFit"):
        type(fit)()


def test_known_totals_draw_exactly_and_ignore_warmup():
    m = DirichletMultinomialRunoff([1.0, 1.0, 1.0, 1.0])
    totals = [20, 18, 15]
    runs = [m.fit(COUNTS, ORIGINS, VALUATION, totals, draws=25, warmup=w, chains=2, seed=4) for w in (0, 300)]
    for f in runs:
        assert f.sampler == "independent_conjugate"
        assert np.all(np.isnan(f.intensity_samples))
        np.testing.assert_array_equal(f.ultimate_samples, np.broadcast_to(totals, (2, 25, 3)))
        assert [d["name"] for d in f.diagnostics()] == [f"lag_probability[{j}]" for j in range(4)]
    np.testing.assert_array_equal(runs[0].allocation_samples, runs[1].allocation_samples)
    np.testing.assert_array_equal(runs[0].lag_probability_samples, runs[1].lag_probability_samples)


def test_mixed_totals_name_only_inferred_cohorts():
    m = DirichletMultinomialRunoff([1.0, 1.0, 1.0, 1.0])
    f = m.fit(COUNTS, ORIGINS, VALUATION, [None, 30, None], draws=10, warmup=10, chains=1, seed=2)
    assert f.sampler == "latent_count_gibbs"
    lam = f.intensity_samples
    assert np.all(np.isnan(lam[:, :, 1])) and np.all(np.isfinite(lam[:, :, [0, 2]]))
    assert np.all(f.ultimate_samples[:, :, 1] == 30)
    names = [d["name"] for d in f.diagnostics()]
    assert names[4:] == ["intensity[0]", "ultimate[0]", "intensity[2]", "ultimate[2]"]


def test_closed_tail_reports_no_tail_count():
    m = DirichletMultinomialRunoff([1.0, 1.0, 1.0])
    f = m.fit([[4, 2, 1], [3, NAN, NAN]], [0, 2], 2, draws=8, warmup=4, chains=1, seed=1)
    assert np.all(f.tail_samples[:, :, 0] == 0)
    np.testing.assert_array_equal(f.tail_samples[:, :, 1], f.allocation_samples[:, :, 1, 2])


def test_known_total_lag_probability_is_its_beta_posterior():
    # One cohort with lag 0 observed and the tail open: p0 ~ Beta(a0 + c0, a1 + T - c0), independent draws.
    a0, a1, c0, total = 2.0, 3.0, 7, 12
    f = DirichletMultinomialRunoff([a0, a1]).fit([[c0, NAN]], [0], 0, [total], draws=2000, chains=2, seed=17)
    p0 = f.lag_probability_samples[:, :, 0].ravel()
    a, b = a0 + c0, a1 + total - c0
    mean = a / (a + b)
    sd = math.sqrt(a * b / ((a + b) ** 2 * (a + b + 1)))
    assert abs(p0.mean() - mean) < 4 * sd / math.sqrt(p0.size)
    assert abs(p0.std(ddof=1) - sd) < 0.1 * sd
    assert np.all(f.allocation_samples[:, :, 0, 1] == total - c0)


# ----- reproducibility


def test_same_seed_same_draws(model):
    a = model.fit(COUNTS, ORIGINS, VALUATION, draws=20, warmup=10, chains=3, seed=5)
    b = model.fit(COUNTS, ORIGINS, VALUATION, draws=20, warmup=10, chains=3, seed=5)
    c = model.fit(COUNTS, ORIGINS, VALUATION, draws=20, warmup=10, chains=3, seed=6)
    np.testing.assert_array_equal(a.allocation_samples, b.allocation_samples)
    np.testing.assert_array_equal(a.lag_probability_samples, b.lag_probability_samples)
    assert not np.array_equal(a.lag_probability_samples, c.lag_probability_samples)
    # Chains are independent streams, so one chain is not a copy of another.
    assert not np.array_equal(a.lag_probability_samples[0], a.lag_probability_samples[1])


_THREADED_RUN = """
import hashlib, zorvik
nan = float("nan")
f = zorvik.DirichletMultinomialRunoff([2.0, 1.0, 1.0, 0.5]).fit(
    [[10, 5, 2, nan], [8, 4, nan, nan], [9, nan, nan, nan]], [0, 1, 2], 2, draws=30, warmup=20, chains=5, seed=9)
print(hashlib.sha256(f.allocation_samples.tobytes() + f.lag_probability_samples.tobytes()).hexdigest())
"""


def test_results_do_not_depend_on_thread_count():
    assert len(outputs_per_worker_count(_THREADED_RUN)) == 1
