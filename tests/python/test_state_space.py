import math
import os
import re
import subprocess
import sys
import threading
from fractions import Fraction

import numpy as np
import pytest
from scipy import linalg, stats

import zorvik
from zorvik import (
    ForecastResult,
    KalmanFilterResult,
    KalmanSmootherResult,
    LinearGaussianStateSpace,
    StateSpaceError,
)

from helpers import LIMIT_TAIL, skip_under_address_sanitizer

NAN = float("nan")
LOG_2PI = math.log(2.0 * math.pi)


# ----- independent references: covariance-form Kalman filter, RTS smoother, Gaussian forecast


def reference_filter(T, rows, Q, H, a0, P0, y):
    """Textbook covariance-form filter. rows[t] is the observation row of y[t]."""
    m, P = np.array(a0, float), np.array(P0, float)
    out = {"pm": [], "pc": [], "fm": [], "fc": [], "ll": 0.0}
    for t, value in enumerate(y):
        a = T @ m
        Pp = T @ P @ T.T + Q
        z = rows[t]
        if math.isnan(value):
            m, P = a, Pp
        else:
            f = z @ Pp @ z + H
            v = value - z @ a
            K = Pp @ z / f
            m = a + K * v
            # Joseph form keeps the reference itself symmetric and accurate.
            A = np.eye(len(a)) - np.outer(K, z)
            P = A @ Pp @ A.T + H * np.outer(K, K)
            out["ll"] += -0.5 * (LOG_2PI + math.log(f) + v * v / f)
        out["pm"].append(a)
        out["pc"].append(Pp)
        out["fm"].append(m)
        out["fc"].append(P)
    for key in ("pm", "pc", "fm", "fc"):
        out[key] = np.array(out[key])
    return out


def reference_smoother(T, filtered):
    pm, pc, fm, fc = filtered["pm"], filtered["pc"], filtered["fm"], filtered["fc"]
    ms, Ps = fm.copy(), fc.copy()
    for t in range(len(fm) - 2, -1, -1):
        J = np.linalg.solve(pc[t + 1], T @ fc[t]).T  # fc T' pc^-1, pc symmetric
        ms[t] = fm[t] + J @ (ms[t + 1] - pm[t + 1])
        Ps[t] = fc[t] + J @ (Ps[t + 1] - pc[t + 1]) @ J.T
    return ms, Ps


def reference_forecast(T, Q, H, m, P, rows):
    h = len(rows)
    means, covs = [], []
    for j in range(h):
        m = T @ m
        P = T @ P @ T.T + Q
        means.append(m)
        covs.append(P)
    joint = np.zeros((h, h))
    for i in range(h):
        G = covs[i]
        for j in range(i, h):
            if j > i:
                G = G @ T.T
            joint[i, j] = joint[j, i] = rows[i] @ G @ rows[j] + (H if i == j else 0.0)
    obs_means = np.array([rows[j] @ means[j] for j in range(h)])
    return {
        "state_means": np.array(means).reshape(h, len(m)),
        "state_covariances": np.array(covs).reshape(h, len(m), len(m)),
        "observation_means": obs_means,
        "observation_variances": np.diag(joint).copy(),
        "observation_covariance": joint,
        "cumulative_observation_means": np.cumsum(obs_means),
        "cumulative_observation_variances": np.array([joint[: k + 1, : k + 1].sum() for k in range(h)]),
    }


def statsmodels_smooth(T, rows, Q, H, a0, P0, y):
    """statsmodels' smoother with the state observed by y[0] initialised exactly (T a0, T P0 T' + Q)."""
    from statsmodels.tsa.statespace.kalman_smoother import KalmanSmoother

    n = len(a0)
    ks = KalmanSmoother(k_endog=1, k_states=n, k_posdef=n)
    ks.bind(np.asarray(y, float).reshape(-1, 1))
    ks["design"] = np.asarray(rows, float).T.reshape(1, n, len(y))
    ks["obs_cov"] = np.array([[H]])
    ks["transition"] = T
    ks["selection"] = np.eye(n)
    ks["state_cov"] = Q
    ks.initialize_known(T @ a0, T @ P0 @ T.T + Q)
    res = ks.smooth()
    N = len(y)
    return {
        "pm": res.predicted_state[:, :N].T,
        "pc": res.predicted_state_cov[:, :, :N].transpose(2, 0, 1),
        "fm": res.filtered_state.T,
        "fc": res.filtered_state_cov.transpose(2, 0, 1),
        "sm": res.smoothed_state.T,
        "sc": res.smoothed_state_cov.transpose(2, 0, 1),
        "ll": float(np.sum(res.llf_obs)),
    }


def assert_close(actual, expected, rel=1e-9):
    """Relative agreement, measured against the scale of the whole array (covariance entries near zero are
    judged against the array's largest entry)."""
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.shape == expected.shape
    scale = float(np.max(np.abs(expected))) if expected.size else 0.0
    np.testing.assert_allclose(actual, expected, rtol=rel, atol=rel * scale)


# ----- the three models of the comparison, each with missing values


def simulate(T, rows, Q, H, a0, P0, missing, seed):
    rng = np.random.default_rng(seed)
    n = len(a0)
    x = rng.multivariate_normal(a0, P0)
    y = np.empty(len(rows))
    for t in range(len(rows)):
        x = T @ x + rng.multivariate_normal(np.zeros(n), Q)
        y[t] = rows[t] @ x + rng.normal(scale=math.sqrt(H))
    y[list(missing)] = NAN
    return y


def local_level_case():
    T, Q, H = np.eye(1), np.array([[0.5]]), 2.0
    a0, P0 = np.array([1.0]), np.array([[3.0]])
    rows = np.ones((60, 1))
    y = simulate(T, rows, Q, H, a0, P0, [0, 17, 18, 40, 59], seed=1)
    model = LinearGaussianStateSpace.local_level(0.5, 2.0, initial_mean=1.0, initial_variance=3.0)
    return model, (T, rows, Q, H, a0, P0, y)


def trend_seasonal_matrices(period=12):
    """Local linear trend plus dummy seasonality: state [level, slope, s_t, s_(t-1), ..., s_(t-period+2)]."""
    k = period - 1
    n = 2 + k
    T = np.zeros((n, n))
    T[:2, :2] = [[1.0, 1.0], [0.0, 1.0]]
    T[2, 2:] = -1.0
    for i in range(1, k):
        T[2 + i, 1 + i] = 1.0
    Z = np.zeros(n)
    Z[0] = Z[2] = 1.0
    Q = np.zeros((n, n))
    Q[0, 0], Q[1, 1], Q[2, 2] = 0.1, 0.01, 0.05
    a0 = np.concatenate([[10.0, 0.2], np.sin(np.arange(k))])
    P0 = np.diag(np.concatenate([[4.0, 0.5], np.full(k, 2.0)]))
    return T, Z, Q, a0, P0


def trend_seasonal_case():
    T, Z, Q, a0, P0 = trend_seasonal_matrices()
    H = 0.8
    rows = np.tile(Z, (60, 1))
    y = simulate(T, rows, Q, H, a0, P0, [5, 23, 24, 25, 59], seed=2)
    model = LinearGaussianStateSpace(T, Z, Q, H, a0, P0)
    return model, (T, rows, Q, H, a0, P0, y)


def ar2_case():
    phi = [0.6, -0.3]
    T = np.array([phi, [1.0, 0.0]])
    Q = np.array([[1.0, 0.0], [0.0, 0.0]])  # singular: only the first coordinate is driven by noise
    P0 = linalg.solve_discrete_lyapunov(T, Q)  # the stationary covariance
    P0 = (P0 + P0.T) / 2
    H, a0 = 0.5, np.zeros(2)
    rows = np.tile([1.0, 0.0], (80, 1))
    y = simulate(T, rows, Q, H, a0, P0, [3, 10, 11, 70], seed=3)
    model = LinearGaussianStateSpace(T.tolist(), [1.0, 0.0], Q.tolist(), H, a0.tolist(), P0.tolist())
    return model, (T, rows, Q, H, a0, P0, y)


def time_varying_case():
    """A random-walk level plus a static coefficient on a covariate: per-time rows [1, x_t]."""
    T, Q, H = np.eye(2), np.diag([0.3, 0.0]), 1.5
    a0, P0 = np.array([0.0, 1.0]), np.diag([5.0, 2.0])
    x = np.random.default_rng(4).normal(size=50)
    rows = np.column_stack([np.ones(50), x])
    y = simulate(T, rows, Q, H, a0, P0, [0, 12, 49], seed=5)
    model = LinearGaussianStateSpace(T, [1.0, 0.0], Q, H, a0, P0).with_observation_rows(rows)
    return model, (T, rows, Q, H, a0, P0, y)


CASES = {
    "local_level": local_level_case,
    "trend_seasonal12": trend_seasonal_case,
    "ar2_companion": ar2_case,
    "time_varying_rows": time_varying_case,
}


@pytest.fixture(scope="module", params=list(CASES))
def case(request):
    model, args = CASES[request.param]()
    return model, args


# ----- agreement with the references


def test_filter_matches_covariance_form_reference(case):
    model, args = case
    y = args[-1]
    ref = reference_filter(*args)
    got = model.filter(y)
    assert isinstance(got, KalmanFilterResult)
    assert_close(got.predicted_means, ref["pm"])
    assert_close(got.predicted_covariances, ref["pc"])
    assert_close(got.filtered_means, ref["fm"])
    assert_close(got.filtered_covariances, ref["fc"])
    assert got.log_likelihood == pytest.approx(ref["ll"], rel=1e-9)


def test_smoother_matches_rts_reference(case):
    model, args = case
    T, y = args[0], args[-1]
    ref = reference_filter(*args)
    ms, Ps = reference_smoother(T, ref)
    got = model.smooth(y)
    assert isinstance(got, KalmanSmootherResult)
    assert_close(got.smoothed_means, ms)
    assert_close(got.smoothed_covariances, Ps)
    assert_close(got.filtered_means, ref["fm"])
    assert_close(got.filtered_covariances, ref["fc"])
    assert got.log_likelihood == pytest.approx(ref["ll"], rel=1e-9)
    # The smoothed and filtered moments agree at the last time, which has seen the whole series.
    np.testing.assert_allclose(got.smoothed_means[-1], got.filtered_means[-1], rtol=1e-12)


def test_filter_and_smoother_match_statsmodels(case):
    pytest.importorskip("statsmodels")
    model, args = case
    y = args[-1]
    ref = statsmodels_smooth(*args)
    got = model.smooth(y)
    filtered = model.filter(y)
    assert_close(filtered.predicted_means, ref["pm"])
    assert_close(filtered.predicted_covariances, ref["pc"])
    assert_close(got.filtered_means, ref["fm"])
    assert_close(got.filtered_covariances, ref["fc"])
    assert_close(got.smoothed_means, ref["sm"])
    assert_close(got.smoothed_covariances, ref["sc"])
    assert got.log_likelihood == pytest.approx(ref["ll"], rel=1e-9)


def test_results_are_symmetric_and_finite(case):
    model, args = case
    got = model.smooth(args[-1])
    for covs in (got.filtered_covariances, got.smoothed_covariances):
        assert np.all(np.isfinite(covs))
        np.testing.assert_array_equal(covs, covs.transpose(0, 2, 1))  # products of roots: exactly symmetric
        assert np.linalg.eigvalsh(covs).min() >= -1e-12 * np.abs(covs).max()


# ----- forecasts


def forecast_case(name, h):
    model, (T, rows, Q, H, a0, P0, y) = CASES[name]()
    ref_filter = reference_filter(T, rows, Q, H, a0, P0, y)
    z = rows[0]
    return model, y, reference_forecast(T, Q, H, ref_filter["fm"][-1], ref_filter["fc"][-1], [z] * h)


@pytest.mark.parametrize("name", ["local_level", "trend_seasonal12", "ar2_companion"])
def test_forecast_moments_match_reference(name):
    model, y, ref = forecast_case(name, 15)
    got = model.forecast(y, 15)
    assert isinstance(got, ForecastResult)
    for field in (
        "state_means",
        "state_covariances",
        "observation_means",
        "observation_variances",
        "observation_covariance",
        "cumulative_observation_means",
        "cumulative_observation_variances",
    ):
        assert_close(getattr(got, field), ref[field])
    assert got.observation_covariance.shape == (15, 15)
    np.testing.assert_array_equal(got.observation_covariance, got.observation_covariance.T)


def test_forecast_with_future_rows_matches_reference():
    model, (T, rows, Q, H, a0, P0, y) = time_varying_case()
    future = np.column_stack([np.ones(6), np.linspace(-1.0, 2.0, 6)])
    ref_filter = reference_filter(T, rows, Q, H, a0, P0, y)
    ref = reference_forecast(T, Q, H, ref_filter["fm"][-1], ref_filter["fc"][-1], future)
    got = model.forecast(y, 6, future_observation_rows=future)
    assert_close(got.observation_means, ref["observation_means"])
    assert_close(got.observation_covariance, ref["observation_covariance"])
    assert_close(got.cumulative_observation_variances, ref["cumulative_observation_variances"])


def test_local_level_forecast_closed_form():
    q, H = 0.5, 2.0
    model = LinearGaussianStateSpace.local_level(q, H)
    y = [0.3, -1.2, NAN, 0.8]
    last = model.filter(y)
    P, m = last.filtered_covariances[-1, 0, 0], last.filtered_means[-1, 0]
    got = model.forecast(y, 4)
    j = np.arange(4)
    np.testing.assert_allclose(got.observation_means, np.full(4, m), rtol=1e-15)
    np.testing.assert_allclose(got.observation_variances, P + (j + 1) * q + H, rtol=1e-14)
    assert got.observation_covariance[0, 2] == pytest.approx(P + q, rel=1e-14)
    assert got.observation_covariance[1, 3] == pytest.approx(P + 2 * q, rel=1e-14)
    assert got.cumulative_observation_variances[1] == pytest.approx(4 * P + 5 * q + 2 * H, rel=1e-14)
    assert got.cumulative_observation_means[0] == got.observation_means[0]
    assert got.cumulative_observation_variances[0] == got.observation_variances[0]
    # Future rows equal to the constant row give the same forecast; None means no future rows.
    for same in (
        model.forecast(y, 4, future_observation_rows=[[1.0]] * 4),
        model.forecast(y, 4, future_observation_rows=None),
    ):
        np.testing.assert_array_equal(same.observation_covariance, got.observation_covariance)
        np.testing.assert_array_equal(same.state_means, got.state_means)


@pytest.mark.parametrize("level", [0.5, 0.8, 0.95, 0.999])
def test_intervals_are_closed_form_gaussian_quantiles(level):
    model, y, ref = forecast_case("trend_seasonal12", 12)
    got = model.forecast(y, 12)
    z = stats.norm.ppf((1.0 + level) / 2.0)
    # The engine's normal quantile is a rational approximation with relative error below 1.2e-9.
    for (lower, upper), means, variances in (
        (got.interval(level), ref["observation_means"], ref["observation_variances"]),
        (got.cumulative_interval(level), ref["cumulative_observation_means"], ref["cumulative_observation_variances"]),
    ):
        sd = np.sqrt(variances)
        np.testing.assert_allclose((upper + lower) / 2, means, rtol=1e-9, atol=1e-9 * sd.max())
        np.testing.assert_allclose((upper - lower) / (2 * sd), z, rtol=2e-9)


def test_cumulative_interval_uses_the_joint_covariance():
    # A persistent level makes the forecast errors positively correlated: the sum's variance is far above the
    # sum of the pointwise variances, and the interval is as wide as the joint covariance says.
    model = LinearGaussianStateSpace.local_level(1.0, 0.1)
    got = model.forecast([0.0, 0.5, 1.0], 8)
    sigma = got.observation_covariance
    totals = np.array([sigma[: k + 1, : k + 1].sum() for k in range(8)])
    np.testing.assert_allclose(got.cumulative_observation_variances, totals, rtol=1e-13)
    assert totals[-1] > 2 * got.observation_variances.sum()
    lower, upper = got.cumulative_interval(0.9)
    np.testing.assert_allclose((upper - lower) / 2, stats.norm.ppf(0.95) * np.sqrt(totals), rtol=2e-9)


def test_interval_default_level_and_refusals():
    got = LinearGaussianStateSpace.local_level(0.5, 1.0).forecast([1.0, 2.0], 3)
    lower, upper = got.interval()
    sd = np.sqrt(got.observation_variances)
    np.testing.assert_allclose((got.observation_means - lower) / sd, 1.959963984540054, rtol=2e-9)
    np.testing.assert_allclose((upper - got.observation_means) / sd, 1.959963984540054, rtol=2e-9)
    np.testing.assert_array_equal(got.cumulative_interval()[0], got.cumulative_interval(0.95)[0])
    for method in (got.interval, got.cumulative_interval):
        for level in (1.0, 0.0, -0.0, NAN, math.inf, 1.5):
            with pytest.raises(ValueError, match="^level must be finite and strictly between 0 and 1$") as info:
                method(level)
            assert type(info.value) is ValueError
        with pytest.raises(TypeError, match="^argument 'level': must be real number, not str$"):
            method("a")


def test_forecast_result_surface():
    got = LinearGaussianStateSpace.local_linear_trend(0.1, 0.01, 1.0).forecast([1.0, 2.0, 3.0], 5)
    assert got.state_means.shape == (5, 2)
    assert got.state_covariances.shape == (5, 2, 2)
    assert got.observation_covariance.shape == (5, 5)
    for field in (
        "observation_means",
        "observation_variances",
        "cumulative_observation_means",
        "cumulative_observation_variances",
    ):
        assert getattr(got, field).shape == (5,)
    assert got.uncertainty_kind == "conditional_fixed_parameters"
    with pytest.raises(AttributeError):
        got.interval_kind
    assert ForecastResult.observation_covariance.__doc__ == (
        "Joint covariance matrix across forecast observations. Off-diagonal\n"
        "entries retain the dependence needed for aggregate forecast intervals."
    )
    assert ForecastResult.interval.__doc__.startswith("Pointwise Gaussian predictive interval")


@pytest.mark.parametrize("y", [[], [NAN, NAN], [1.0, 2.0]])
def test_forecast_horizon_zero_and_empty_series(y):
    model = LinearGaussianStateSpace.local_linear_trend(0.1, 0.01, 1.0, initial_level=2.0, initial_trend=0.5)
    empty = model.forecast(y, 0)
    assert empty.state_means.shape == (0, 2)
    assert empty.state_covariances.shape == (0, 2, 2)
    assert empty.observation_covariance.shape == (0, 0)
    assert empty.observation_means.shape == (0,)
    assert empty.interval(0.9)[0].shape == (0,)
    if not y:
        # Without observations the forecast starts from the prior of the pre-sample state.
        got = model.forecast(y, 2)
        np.testing.assert_allclose(got.state_means, [[2.5, 0.5], [3.0, 0.5]])


# ----- filter and smoother results


def test_filter_shapes_missing_update_and_first_prediction():
    T = [[0.9, 0.2], [0.0, 0.7]]
    Q = [[0.4, 0.1], [0.1, 0.3]]
    a0 = [1.0, -2.0]
    P0 = [[2.0, 0.5], [0.5, 1.0]]
    model = LinearGaussianStateSpace(T, [1.0, 0.5], Q, 0.7, a0, P0)
    got = model.filter([1.0, NAN, 2.0])
    assert got.predicted_means.shape == got.filtered_means.shape == (3, 2)
    assert got.predicted_covariances.shape == got.filtered_covariances.shape == (3, 2, 2)
    T, Q, P0 = np.array(T), np.array(Q), np.array(P0)
    np.testing.assert_allclose(got.predicted_means[0], T @ a0, rtol=1e-15)
    np.testing.assert_allclose(got.predicted_covariances[0], T @ P0 @ T.T + Q, rtol=1e-14)
    # The missing value skips its update.
    np.testing.assert_array_equal(got.filtered_means[1], got.predicted_means[1])
    np.testing.assert_allclose(got.filtered_covariances[1], got.predicted_covariances[1], rtol=1e-14)


def test_one_step_local_level_by_hand():
    got = LinearGaussianStateSpace.local_level(1.0, 1.0).filter([0.0])
    assert got.predicted_covariances[0, 0, 0] == pytest.approx(2.0, rel=1e-15)
    assert got.filtered_covariances[0, 0, 0] == pytest.approx(2.0 / 3.0, rel=1e-15)
    assert got.log_likelihood == pytest.approx(-0.5 * (math.log(3.0) + LOG_2PI), rel=1e-15)


@pytest.mark.parametrize("y", [[], [NAN, NAN, NAN]])
def test_series_without_observed_values(y):
    model = LinearGaussianStateSpace.stationary_ar1(0.5, 0.75, 1.0)
    for got in (model.filter(y), model.smooth(y)):
        assert got.log_likelihood == 0.0
        assert got.filtered_means.shape == (len(y), 1)
        assert got.filtered_covariances.shape == (len(y), 1, 1)
    smoothed = model.smooth(y)
    assert smoothed.smoothed_means.shape == (len(y), 1)
    assert smoothed.smoothed_covariances.shape == (len(y), 1, 1)


def test_arrays_are_fresh_read_only_views_of_an_unchanging_record():
    model = LinearGaussianStateSpace.local_level(0.5, 1.0)
    got = model.smooth([1.0, 2.0, 3.0])
    first, second = got.filtered_means, got.filtered_means
    assert first is not second
    np.testing.assert_array_equal(first, second)
    assert first.dtype == np.float64 and first.flags.c_contiguous
    with pytest.raises(ValueError):
        first[0, 0] = 99.0
    kept = got.smoothed_covariances
    del got  # an array keeps its record alive
    assert kept.shape == (3, 1, 1) and np.all(kept > 0)
    lower, upper = model.forecast([1.0], 2).interval()
    lower[0] = 5.0  # interval arrays are the caller's own


def test_ill_conditioned_update_stays_positive_definite():
    # Two very precise, nearly redundant observations of a two-state model without process noise: the
    # covariance-form update P - K K' f returns a negative variance here, while the exact posterior
    # covariance, (P0^-1 + sum z z' / H)^-1, is positive definite with entries from 1e-20 to 1e-2.
    e, H = 1e-9, 1e-20
    rows = [[1.0, e], [1.0, 0.0]]
    y = [1.0, 2.0]
    model = LinearGaussianStateSpace(np.eye(2), [1.0, 0.0], np.zeros((2, 2)), H, [0.0, 0.0], np.eye(2))
    model = model.with_observation_rows(rows)

    naive = np.eye(2)
    for z in np.array(rows):
        f = z @ naive @ z + H
        K = naive @ z / f
        naive = naive - np.outer(K, K) * f
    assert np.diag(naive).min() < 0.0

    F = Fraction
    info = [[F(1), F(0)], [F(0), F(1)]]
    for z in rows:
        for i in range(2):
            for j in range(2):
                info[i][j] += F(z[i]) * F(z[j]) / F(H)
    det = info[0][0] * info[1][1] - info[0][1] * info[1][0]
    exact = np.array([[float(info[1][1] / det), float(-info[0][1] / det)],
                      [float(-info[1][0] / det), float(info[0][0] / det)]])

    for got in (model.filter(y).filtered_covariances[-1], model.smooth(y).smoothed_covariances[-1]):
        np.testing.assert_allclose(got, exact, rtol=1e-9)  # entry by entry, the smallest included
        assert got[0, 1] == got[1, 0]
        assert got[0, 0] > 0.0 and got[0, 0] * got[1, 1] - got[0, 1] ** 2 > 0.0
    smoothed = model.smooth(y)
    assert np.all(np.isfinite(smoothed.smoothed_covariances)) and np.all(np.isfinite(smoothed.smoothed_means))


def test_engine_calls_from_many_threads_agree():
    model, (_, _, _, _, _, _, y) = trend_seasonal_case()
    y = np.tile(np.nan_to_num(y), 20)
    expected = model.smooth(y).smoothed_means
    results = [None] * 4

    def work(i):
        results[i] = model.smooth(y).smoothed_means

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for got in results:
        np.testing.assert_array_equal(got, expected)


# ----- refusals of series and forecasts


def test_series_refusals():
    model = LinearGaussianStateSpace.local_level(0.5, 1.0)
    for bad in ([1.0, math.inf], [-math.inf]):
        for method in (model.filter, model.smooth, lambda y: model.forecast(y, 2)):
            with pytest.raises(
                StateSpaceError,
                match=re.escape(
                    "non-finite value: observations may contain finite values or NaN for missing values, "
                    "but not infinity"
                ),
            ):
                method(bad)
    with pytest.raises(ValueError, match=re.escape("observations must be one-dimensional; got 2 dimension(s)")):
        model.filter([[1.0]])
    with pytest.raises(ValueError, match=re.escape("observations must be one-dimensional; got 0 dimension(s)")):
        model.smooth(1.0)


def test_time_varying_model_refusals():
    base = LinearGaussianStateSpace.local_level(0.5, 1.0)
    model = base.with_observation_rows([[1.0], [0.5], [2.0]])
    y = [1.0, 2.0, NAN, 0.5]
    for method in (model.filter, model.smooth):
        with pytest.raises(
            StateSpaceError, match=re.escape("invalid dimension: observation row count has 3 entries; expected 4")
        ):
            method(y)
    base.filter(y)  # the model the rows were added to is unchanged
    model.filter(y[:3])
    required = "invalid parameter: future observation rows are required for a time-varying design"
    for steps in (3, 0):
        with pytest.raises(StateSpaceError, match=re.escape(required)):
            model.forecast(y[:3], steps)
    with pytest.raises(StateSpaceError, match="^future observation row count must equal steps$"):
        model.forecast(y[:3], 3, future_observation_rows=[[1.0], [1.0]])
    with pytest.raises(StateSpaceError, match=re.escape("invalid dimension: observation row has 2 entries; expected 1")):
        model.forecast(y[:3], 1, future_observation_rows=[[1.0, 2.0]])
    with pytest.raises(
        StateSpaceError, match=re.escape("non-finite value: observation rows must contain only finite values")
    ):
        model.forecast(y[:3], 1, future_observation_rows=[[NAN]])
    got = model.forecast(y[:3], 2, future_observation_rows=[[1.0], [3.0]])
    assert got.observation_means.shape == (2,)


def test_forecast_argument_refusals():
    model = LinearGaussianStateSpace.local_level(0.5, 1.0)
    with pytest.raises(OverflowError):
        model.forecast([1.0], -1)
    with pytest.raises(TypeError, match="^argument 'steps': "):
        model.forecast([1.0], 2.5)
    with pytest.raises(TypeError):
        model.forecast([1.0], 2, [[1.0], [1.0]])  # the future rows are keyword-only
    with pytest.raises(ValueError, match=re.escape("future_observation_rows must be two-dimensional; got 1 dimension(s)")):
        model.forecast([1.0], 1, future_observation_rows=[1.0])
    with pytest.raises(
        StateSpaceError,
        match=re.escape(
            "invalid parameter: a forecast of 4294967296 steps is too large to represent; reduce the horizon"
        ),
    ):
        model.forecast([1.0], 2**32)


# ----- the model class: constructor


def test_class_surface_and_registration():
    names = zorvik.__all__
    start = names.index("LinearGaussianStateSpace")
    assert names[start : start + 4] == [
        "LinearGaussianStateSpace",
        "KalmanFilterResult",
        "KalmanSmootherResult",
        "ForecastResult",
    ]
    assert LinearGaussianStateSpace.__text_signature__ == (
        "(transition, observation, process_covariance, observation_variance, initial_mean, initial_covariance)"
    )
    assert len(LinearGaussianStateSpace.__doc__.splitlines()) == 4
    assert LinearGaussianStateSpace.__module__ == "zorvik"
    assert LinearGaussianStateSpace.local_level.__doc__ is None
    assert LinearGaussianStateSpace.stationary_ar1.__doc__ == (
        "Construct a zero-mean stationary AR(1) latent process observed with\nindependent Gaussian noise."
    )
    assert LinearGaussianStateSpace.forecast.__text_signature__ == (
        "($self, observations, steps, *, future_observation_rows=None)"
    )
    for cls in (KalmanFilterResult, KalmanSmootherResult, ForecastResult):
        assert cls.__module__ == "zorvik"
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()


def test_constructor_accepts_lists_arrays_and_keywords():
    model = LinearGaussianStateSpace([[1.0]], [1.0], [[0.5]], 2.0, [0.0], [[1.0]])
    assert model.dimension == 1
    T, Z, Q, a0, P0 = trend_seasonal_matrices()
    by_keyword = LinearGaussianStateSpace(
        initial_covariance=P0,
        initial_mean=a0,
        observation_variance=0.8,
        process_covariance=Q,
        observation=Z,
        transition=np.asfortranarray(T),
    )
    assert by_keyword.dimension == 13
    # Strided and Fortran-ordered inputs are read in their logical order.
    series = np.arange(20.0)
    np.testing.assert_array_equal(
        by_keyword.filter(series[::2]).filtered_means, by_keyword.filter(series[::2].tolist()).filtered_means
    )
    y = [1.0, 2.0, NAN]
    np.testing.assert_array_equal(
        by_keyword.filter(y).filtered_means, LinearGaussianStateSpace(T, Z, Q, 0.8, a0, P0).filter(y).filtered_means
    )


GOOD = dict(
    transition=[[1.0, 0.0], [0.0, 1.0]],
    observation=[1.0, 0.0],
    process_covariance=[[1.0, 0.0], [0.0, 1.0]],
    observation_variance=1.0,
    initial_mean=[0.0, 0.0],
    initial_covariance=[[1.0, 0.0], [0.0, 1.0]],
)


@pytest.mark.parametrize(
    "changes, cls, message",
    [
        ({"transition": [1.0, 0.0]}, ValueError, "transition must be two-dimensional; got 1 dimension(s)"),
        ({"transition": [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]}, StateSpaceError,
         "invalid dimension: transition must be a square matrix"),
        ({"process_covariance": [[1.0, 0.0]]}, StateSpaceError,
         "invalid dimension: process_covariance must be a square matrix"),
        # The covariance sizes are compared before the observation is read.
        ({"process_covariance": [[1.0]], "observation": "bad"}, StateSpaceError,
         "invalid dimension: covariance matrices must match the transition matrix"),
        ({"initial_covariance": [[1.0]]}, StateSpaceError,
         "invalid dimension: covariance matrices must match the transition matrix"),
        ({"transition": [], "observation": [], "process_covariance": [], "initial_mean": [],
          "initial_covariance": []}, StateSpaceError, "invalid dimension: latent dimension must be positive"),
        ({"observation": [1.0, 0.0, 0.0]}, StateSpaceError,
         "invalid dimension: observation has 3 entries; expected 2"),
        ({"initial_mean": [0.0]}, StateSpaceError, "invalid dimension: initial mean has 1 entries; expected 2"),
        ({"initial_mean": [[0.0, 0.0]]}, ValueError, "initial_mean must be one-dimensional; got 2 dimension(s)"),
        ({"transition": [[1.0, NAN], [0.0, 1.0]]}, StateSpaceError,
         "non-finite value: transition must contain only finite values"),
        ({"initial_mean": [0.0, math.inf]}, StateSpaceError,
         "non-finite value: initial mean must contain only finite values"),
        ({"observation_variance": 0.0}, StateSpaceError,
         "invalid variance: observation variance must be finite and strictly positive"),
        ({"observation_variance": NAN}, StateSpaceError,
         "invalid variance: observation variance must be finite and strictly positive"),
        ({"process_covariance": [[1.0, 0.5], [0.4, 1.0]]}, StateSpaceError,
         "matrix is not symmetric: process covariance differs at (1, 0) and (0, 1)"),
        ({"initial_covariance": [[1.0, 0.0], [1e-9, 1.0]]}, StateSpaceError,
         "matrix is not symmetric: initial covariance differs at (1, 0) and (0, 1)"),
        ({"process_covariance": [[1.0, 2.0], [2.0, 1.0]]}, StateSpaceError,
         "matrix is not positive semidefinite: process covariance must be positive semidefinite"),
        ({"initial_covariance": [[1.0, 1.0], [1.0, 1.0]]}, StateSpaceError,
         "matrix is not positive definite: initial covariance must be strictly positive definite"),
    ],
)
def test_constructor_refusals(changes, cls, message):
    with pytest.raises(cls, match="^" + re.escape(message) + "$") as info:
        LinearGaussianStateSpace(**{**GOOD, **changes})
    if cls is ValueError:
        assert not isinstance(info.value, StateSpaceError)


def test_constructor_conversion_order_and_tolerances():
    # The observation variance is converted before any matrix is read.
    with pytest.raises(TypeError, match="^argument 'observation_variance': "):
        LinearGaussianStateSpace(**{**GOOD, "observation_variance": "x", "transition": [1.0]})
    with pytest.raises(TypeError, match="missing"):
        LinearGaussianStateSpace([[1.0]], [1.0], [[1.0]], 1.0, [0.0])
    with pytest.raises((TypeError, ValueError), match="transition"):
        LinearGaussianStateSpace(**{**GOOD, "transition": [["a", "b"], ["c", "d"]]})
    # Symmetry is judged relative to the diagonal scale; Q = 0 and a rank-one Q are valid.
    LinearGaussianStateSpace(**{**GOOD, "process_covariance": [[1.0, 0.5], [0.5 + 4e-11, 1.0]]})
    LinearGaussianStateSpace(**{**GOOD, "process_covariance": [[0.0, 0.0], [0.0, 0.0]]})
    LinearGaussianStateSpace(**{**GOOD, "process_covariance": [[1.0, 1.0], [1.0, 1.0]]})


# ----- builders and time-varying rows


def test_builders_make_their_models():
    level = LinearGaussianStateSpace.local_level(0.5, 2.0, 1.0, 3.0).filter([NAN])
    assert level.predicted_means[0, 0] == 1.0 and level.predicted_covariances[0, 0, 0] == 3.5

    trend = LinearGaussianStateSpace.local_linear_trend(
        0.1, 0.2, 1.0, initial_level=5.0, initial_trend=0.5, initial_level_variance=2.0, initial_trend_variance=3.0
    )
    assert trend.dimension == 2
    got = trend.filter([NAN])
    np.testing.assert_allclose(got.predicted_means[0], [5.5, 0.5])
    np.testing.assert_allclose(got.predicted_covariances[0], [[5.1, 3.0], [3.0, 3.2]], rtol=1e-15)

    ar1 = LinearGaussianStateSpace.stationary_ar1(0.5, 0.75, 1.0)
    assert ar1.dimension == 1
    # The state starts in its stationary distribution: 0.5^2 * 1 + 0.75 = 1.
    assert ar1.filter([NAN]).predicted_covariances[0, 0, 0] == pytest.approx(1.0, rel=1e-15)

    # Builders are static: callable on an instance too.
    assert ar1.local_level(1.0, 1.0).dimension == 1


def test_seasonal_builder_cycle_order():
    model = LinearGaussianStateSpace.seasonal_local_level(4, 0.1, 0.1, 1.0)
    assert model.dimension == 4
    np.testing.assert_array_equal(model.filter([NAN]).predicted_means[0], [0.0, 0.0, 0.0, 0.0])
    seasonal = LinearGaussianStateSpace.seasonal_local_level(
        4, 0.0, 0.0, 1.0, initial_level=7.0, initial_seasonal_effects=[1.0, -1.0, 2.0, -2.0]
    )
    # The cycle's first entry is the seasonal effect of observations[0].
    np.testing.assert_array_equal(seasonal.filter([NAN]).predicted_means[0], [7.0, 1.0, -2.0, 2.0])
    # With no noise the forecast of a series of missing values repeats the cycle.
    np.testing.assert_allclose(seasonal.forecast([NAN] * 3, 6).observation_means, [5.0, 8.0, 6.0, 9.0, 5.0, 8.0])


def seasonal_size_text(count):
    return (
        f"invalid parameter: seasonal state-space matrices would materialize {count} values, above the safety "
        f"limit of 25 million{LIMIT_TAIL}"
    )


OVERFLOW_TEXT = (
    "invalid parameter: seasonal state-space matrices size overflows and exceeds the safety limit of 25 million "
    f"values{LIMIT_TAIL}"
)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1, 0.1, 0.1, 1.0), {}, "invalid parameter: seasonal period must be at least 2"),
        ((3, 0.1, 0.1, 1.0), {"initial_seasonal_effects": [1.0, -1.0, 0.5]},
         "invalid parameter: initial seasonal effects must sum to zero; sum is 0.5"),
        ((3, 0.1, 0.1, 1.0), {"initial_seasonal_effects": [1.0, -1.0]},
         "invalid dimension: initial seasonal effects has 2 entries; expected 3"),
        ((2, 0.1, 0.1, 1.0), {"initial_seasonal_effects": [NAN, 0.0]},
         "non-finite value: initial seasonal effects must contain only finite values"),
        ((4, -0.1, 0.1, 1.0), {}, "invalid variance: level variance must be finite and non-negative"),
        ((4, 0.1, math.inf, 1.0), {}, "invalid variance: seasonal variance must be finite and non-negative"),
        ((4, 0.1, 0.1, 1.0), {"initial_level_variance": 0.0},
         "invalid variance: initial level variance must be finite and strictly positive"),
        ((4, 0.1, 0.1, 1.0), {"initial_seasonal_variance": -1.0},
         "invalid variance: initial seasonal variance must be finite and strictly positive"),
        ((4, 0.1, 0.1, 0.0), {}, "invalid variance: observation variance must be finite and strictly positive"),
        ((4, 0.1, 0.1, 1.0), {"initial_level": NAN},
         "non-finite value: initial mean must contain only finite values"),
        # Periods too large for the model's matrices are refused without building a cycle or a matrix of
        # that size, also when no cycle is given; the checks before the size keep their order.
        ((5001, 0.1, 0.1, 1.0), {}, seasonal_size_text(5001 * 5001)),
        ((2**32, 0.1, 0.1, 1.0), {}, OVERFLOW_TEXT),
        ((2**63, 0.1, 0.1, 1.0, 0.0, None, 1.0, 1.0), {}, OVERFLOW_TEXT),
        ((2**40, -1.0, 0.1, 1.0), {}, "invalid variance: level variance must be finite and non-negative"),
        ((2**40, 0.1, 0.1, 1.0), {"initial_seasonal_variance": 0.0},
         "invalid variance: initial seasonal variance must be finite and strictly positive"),
        # ... while the checks the engine makes after the size lose to it.
        ((2**40, 0.1, 0.1, 0.0), {"initial_level": NAN}, OVERFLOW_TEXT),
        ((5001, 0.1, 0.1, 0.0), {}, seasonal_size_text(5001 * 5001)),
    ],
)
def test_seasonal_builder_refusals(args, kwargs, message):
    with pytest.raises(StateSpaceError, match="^" + re.escape(message) + "$"):
        LinearGaussianStateSpace.seasonal_local_level(*args, **kwargs)


def test_seasonal_builder_edges():
    LinearGaussianStateSpace.seasonal_local_level(4, 0.0, 0.0, 1.0)  # zero variances are accepted
    assert LinearGaussianStateSpace.seasonal_local_level(2, 0.1, 0.1, 1.0, initial_seasonal_effects=[1e-11, 0.0])
    with pytest.raises(OverflowError):
        LinearGaussianStateSpace.seasonal_local_level(-1, 0.1, 0.1, 1.0)
    with pytest.raises(TypeError, match="^argument 'period': "):
        LinearGaussianStateSpace.seasonal_local_level(2.5, 0.1, 0.1, 1.0)
    # The cycle is read after every number.
    with pytest.raises(TypeError, match="^argument 'initial_seasonal_variance': "):
        LinearGaussianStateSpace.seasonal_local_level(
            4, 0.1, 0.1, 1.0, initial_seasonal_effects=[[1.0]], initial_seasonal_variance="x"
        )
    with pytest.raises(
        ValueError, match=re.escape("initial_seasonal_effects must be one-dimensional; got 2 dimension(s)")
    ):
        LinearGaussianStateSpace.seasonal_local_level(4, 0.1, 0.1, 1.0, initial_seasonal_effects=[[1.0]])


@pytest.mark.parametrize(
    "args, message",
    [
        ((1.0, 1.0, 1.0), "invalid parameter: AR(1) coefficient must be strictly between -1 and 1 for stationarity"),
        ((-1.0, 1.0, 1.0), "invalid parameter: AR(1) coefficient must be strictly between -1 and 1 for stationarity"),
        ((NAN, 1.0, 1.0), "non-finite value: AR(1) coefficient must be finite"),
        ((0.5, 0.0, 1.0), "invalid variance: process variance must be finite and strictly positive"),
        ((0.5, 1.0, -1.0), "invalid variance: observation variance must be finite and strictly positive"),
        ((0.9, 1e308, 1.0), "invalid variance: stationary state variance must be finite and strictly positive"),
    ],
)
def test_stationary_ar1_refusals(args, message):
    with pytest.raises(StateSpaceError, match="^" + re.escape(message) + "$"):
        LinearGaussianStateSpace.stationary_ar1(*args)


def test_other_builder_refusals():
    with pytest.raises(
        StateSpaceError, match=re.escape("matrix is not positive semidefinite: process covariance must be")
    ):
        LinearGaussianStateSpace.local_level(-0.5, 1.0)
    with pytest.raises(StateSpaceError, match=re.escape("matrix is not positive definite: initial covariance")):
        LinearGaussianStateSpace.local_level(0.5, 1.0, initial_variance=0.0)
    with pytest.raises(StateSpaceError, match=re.escape("invalid variance: observation variance")):
        LinearGaussianStateSpace.local_linear_trend(0.1, 0.1, 0.0)
    with pytest.raises(TypeError, match="^argument 'initial_mean': "):
        LinearGaussianStateSpace.local_level(0.5, 1.0, initial_mean=None)


def test_with_observation_rows():
    model = LinearGaussianStateSpace.local_level(0.5, 1.0)
    none = model.with_observation_rows([])
    assert none.filter([]).filtered_means.shape == (0, 1)
    with pytest.raises(StateSpaceError, match=re.escape("observation row count has 0 entries; expected 1")):
        none.filter([1.0])
    with pytest.raises(
        StateSpaceError, match="^" + re.escape("invalid dimension: observation row has 2 entries; expected 1") + "$"
    ):
        model.with_observation_rows([[1.0, 0.0]])
    with pytest.raises(
        StateSpaceError, match="^" + re.escape("non-finite value: observation rows must contain only finite values")
    ):
        model.with_observation_rows([[1.0], [math.inf]])
    with pytest.raises(
        ValueError, match=re.escape("observation_rows must be two-dimensional; got 1 dimension(s)")
    ):
        model.with_observation_rows([1.0, 2.0])
    # Rows set again replace the earlier ones; a row of twos doubles the observed state.
    twice = none.with_observation_rows([[2.0], [2.0]])
    doubled = LinearGaussianStateSpace([[1.0]], [2.0], [[0.5]], 1.0, [0.0], [[1.0]])
    y = [1.0, 3.0]
    np.testing.assert_array_equal(twice.filter(y).filtered_means, doubled.filter(y).filtered_means)
    assert twice.filter(y).log_likelihood == doubled.filter(y).log_likelihood


# ----- running out of memory: the MemoryError says which block of the call could not be allocated

DESCRIBED = r"^cannot allocate memory for the [a-z -]+ \((\d+ x )*\d+ values\)$"


def test_a_block_that_cannot_be_allocated_is_named_in_the_memory_error(hooks):
    with pytest.raises(MemoryError) as raised:
        hooks.state_space_allocation_failure("the smoothed covariances", 12_000_000, 1, 1)
    assert str(raised.value) == "cannot allocate memory for the smoothed covariances (12000000 x 1 x 1 values)"


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads the address space size from /proc")
@skip_under_address_sanitizer
def test_filter_and_smoother_out_of_memory_name_the_block_and_the_module_keeps_working():
    # A fresh interpreter whose address space is capped a little above what it uses: the per-time blocks
    # of 2,000,000 values of a two-state model cannot all be had, the cut-down series still can.
    script = """
import re, resource
import numpy as np
import zorvik
model = zorvik.LinearGaussianStateSpace.local_linear_trend(0.1, 0.01, 1.0)
y = np.zeros(2_000_000)
small = model.smooth(y[:50]).smoothed_means
size = int(re.search(r"VmSize:\\s+(\\d+)", open("/proc/self/status").read()).group(1)) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + 200 * 2**20, resource.RLIM_INFINITY))
for call in (model.filter, model.smooth):
    try:
        call(y)
        print("no error")
    except MemoryError as error:
        print(error)
print(np.array_equal(model.smooth(y[:50]).smoothed_means, small))
"""
    env = dict(os.environ, MALLOC_ARENA_MAX="1")
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    *messages, still_working = done.stdout.splitlines()
    assert len(messages) == 2 and all(re.match(DESCRIBED, m) for m in messages), messages
    assert still_working == "True"
