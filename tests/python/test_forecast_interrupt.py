import os
import time

import numpy as np
import pytest

from zorvik import (
    BayesianAR,
    BayesianDynamicPoisson,
    BayesianLocalLevel,
    InverseGammaPrior,
    NormalInverseGammaPrior,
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
