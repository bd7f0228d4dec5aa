import os
import time

import numpy as np
import pytest

from zorvik import (
    BayesianAR,
    BayesianDynamicPoisson,
    BayesianLocalLevel,
    InverseGammaPrior,
    LinearGaussianStateSpace,
    NormalInverseGammaPrior,
    StructuralComponent,
    StructuralModel,
    VarianceParameter,
)

from helpers import process_threads, sigint_after, threads_after_settling

# Each run below takes from several seconds to minutes when Ctrl-C is not seen: a long thinned schedule
# for the Gibbs and slice-sampled families, a high-order autoregression (every exact draw solves a
# 601-dimensional triangular system) for the conjugate one.

RNG = np.random.default_rng(5)
LEVEL_SERIES = np.cumsum(RNG.normal(size=5000))
COUNT_PANEL = RNG.poisson(3.0, size=(4, 200)).astype(float)
AR_ORDER = 600
AR_SERIES = RNG.normal(size=1500)


def local_level():
    return BayesianLocalLevel(InverseGammaPrior(2.0, 1.0), InverseGammaPrior(2.0, 0.5))


def long_ar():
    k = AR_ORDER + 1
    return BayesianAR(AR_ORDER, NormalInverseGammaPrior([0.0] * k, np.eye(k).tolist(), 2.0, 1.0))


def small_ar():
    return BayesianAR(2, NormalInverseGammaPrior([0.0] * 3, np.eye(3).tolist(), 2.0, 1.0))


@pytest.fixture(scope="module")
def high_order_ar_fit():
    return long_ar().fit(AR_SERIES, chains=1, draws=200, seed=3)


# (long run, quick fit whose forecast must be the same before and after the interrupted run)
CASES = [
    pytest.param(
        lambda ar_fit: local_level().fit(LEVEL_SERIES, chains=2, draws=1000, warmup=0, thin=1000, seed=1),
        lambda: local_level().fit(LEVEL_SERIES[:50], chains=2, draws=20, warmup=10, seed=2),
        id="local-level-fit",
    ),
    pytest.param(
        lambda ar_fit: BayesianDynamicPoisson().fit(COUNT_PANEL, chains=2, draws=100, warmup=0, thin=1000, seed=1),
        lambda: BayesianDynamicPoisson().fit(COUNT_PANEL[:, :20], chains=1, draws=10, warmup=5, seed=2),
        id="dynamic-glm-fit",
    ),
    pytest.param(
        lambda ar_fit: long_ar().fit(AR_SERIES, chains=1, draws=40_000, seed=1),
        lambda: small_ar().fit(AR_SERIES, chains=1, draws=3, seed=2),
        id="ar-exact-draws",
    ),
    pytest.param(
        lambda ar_fit: ar_fit.forecast(60_000, seed=1),
        lambda: small_ar().fit(AR_SERIES, chains=1, draws=3, seed=2),
        id="ar-forecast",
    ),
]


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts threads through /proc")
@pytest.mark.parametrize("run, quick", CASES)
def test_ctrl_c_stops_forecasting_work_promptly_and_the_module_keeps_working(run, quick, high_order_ar_fit):
    reference = quick().forecast(3, seed=4).observation_samples
    threads_before = process_threads()
    started = time.monotonic()
    with sigint_after(0.3):
        with pytest.raises(KeyboardInterrupt):
            run(high_order_ar_fit)
        elapsed = time.monotonic() - started
    assert elapsed < 3.0
    # Every chain has stopped: the engine's own thread is gone.
    assert threads_after_settling(threads_before) <= threads_before
    np.testing.assert_array_equal(quick().forecast(3, seed=4).observation_samples, reference)


# The state-space calls below run for several seconds inside one pass when Ctrl-C is not seen there: a
# one-value filter of a 1500-state seasonal model (its first prediction orthogonalises a 1500 x 3000
# pre-array), a smoother over 6,000,000 values, an 80-step forecast of a 150-state model (its joint
# covariance forms thousands of 150 x 150 products), and the state-path draw of a single Gibbs iteration of a
# 400-state structural model.
SEASONAL_SERIES = RNG.normal(size=25)
LONG_SERIES = np.cumsum(RNG.normal(size=6_000_000))


def state_path_draw():
    V = VarianceParameter
    model = StructuralModel([StructuralComponent.seasonal("s", 1000.0, 200, V.fixed(0.1), 1.0)], V.fixed(1.0))
    return model.fit(SEASONAL_SERIES, chains=1, draws=1, warmup=0, seed=1)


STATE_SPACE_CASES = [
    pytest.param(lambda: LinearGaussianStateSpace.seasonal_local_level(1500, 0.1, 0.1, 1.0).filter([1.0]), id="filter"),
    pytest.param(lambda: LinearGaussianStateSpace.local_linear_trend(0.1, 0.01, 1.0).smooth(LONG_SERIES), id="smooth"),
    pytest.param(lambda: LinearGaussianStateSpace.seasonal_local_level(150, 0.1, 0.1, 1.0).forecast([1.0], 80),
                 id="forecast"),
    pytest.param(state_path_draw, id="state-path-draw"),
]


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts threads through /proc")
@pytest.mark.parametrize("run", STATE_SPACE_CASES)
def test_ctrl_c_stops_a_state_space_call_within_half_a_second(run):
    # Long enough to spread over the thread pool, so the pool exists before the threads are counted.
    model = LinearGaussianStateSpace.local_linear_trend(0.1, 0.01, 1.0)
    short = LONG_SERIES[:100_000]
    reference = model.smooth(short)
    threads_before = process_threads()
    with sigint_after(0.3):
        started = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            run()
        elapsed = time.monotonic() - started
    assert elapsed < 0.3 + 0.5
    assert threads_after_settling(threads_before) <= threads_before
    again = model.smooth(short)
    np.testing.assert_array_equal(again.smoothed_means, reference.smoothed_means)
    np.testing.assert_array_equal(again.smoothed_covariances, reference.smoothed_covariances)
