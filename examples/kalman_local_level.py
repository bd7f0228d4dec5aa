"""Kalman filter and smoother: a local level fitted by maximum likelihood to 100 annual river flows.

The flows are simulated to look like a long record of a large river (a slowly wandering level near 1,000
with a drop, and a large year-to-year scatter). The two variances are estimated by maximising the Kalman
filter's log-likelihood over a grid; the fitted model then gives the filtered and smoothed level and a
five-year forecast with 90% intervals."""

import numpy as np

import zorvik

rng = np.random.default_rng(1871)
years = np.arange(1871, 1971)
level = 1120 + np.cumsum(rng.normal(scale=25.0, size=years.size))  # true process variance 625
level[years >= 1899] -= 250  # a step down, as after a new dam
flow = level + rng.normal(scale=120.0, size=years.size)  # true observation variance 14,400
flow[[20, 21, 55]] = np.nan  # three years were never recorded: the filter skips them


def local_level(process_variance, observation_variance):
    # A diffuse start: the first observation fixes the level.
    return zorvik.LinearGaussianStateSpace.local_level(
        process_variance, observation_variance, initial_mean=flow[0], initial_variance=1e7
    )


def log_likelihood(log_variances):
    return local_level(*np.exp(log_variances)).filter(flow).log_likelihood


# Maximum likelihood on a coarse grid of log variances, then on a finer one around the best point.
best = np.log([1000.0, 10000.0])
for width in (3.0, 0.6, 0.12):
    offsets = np.linspace(-width, width, 13)
    grid = [best + [a, b] for a in offsets for b in offsets]
    best = max(grid, key=log_likelihood)
process_variance, observation_variance = np.exp(best)
print(f"process variance {process_variance:8.0f}   observation variance {observation_variance:8.0f}")
print(f"log-likelihood {log_likelihood(best):.2f}")

model = local_level(process_variance, observation_variance)
smoothed = model.smooth(flow)
filtered_level = smoothed.filtered_means[:, 0]
smoothed_level = smoothed.smoothed_means[:, 0]
smoothed_sd = np.sqrt(smoothed.smoothed_covariances[:, 0, 0])

print("\nyear    flow   filtered   smoothed  (90% band)")
for t in range(0, years.size, 10):
    observed = "     -" if np.isnan(flow[t]) else f"{flow[t]:6.0f}"
    low, high = smoothed_level[t] - 1.645 * smoothed_sd[t], smoothed_level[t] + 1.645 * smoothed_sd[t]
    print(f"{years[t]}  {observed}  {filtered_level[t]:9.0f}  {smoothed_level[t]:9.0f}  ({low:4.0f}, {high:4.0f})")

forecast = model.forecast(flow, 5)
lower, upper = forecast.interval(0.9)
print("\nforecast  mean   90% interval")
for year, mean, low, high in zip(years[-1] + 1 + np.arange(5), forecast.observation_means, lower, upper):
    print(f"{year}    {mean:5.0f}   [{low:5.0f}, {high:5.0f}]")
