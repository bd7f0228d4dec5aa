"""Claim-count runoff: a small triangle of reported claim counts, completed by a Dirichlet-multinomial model.

Rows are accident years (cohorts), columns development lags 0-3 plus an unscheduled tail; NaN marks cells
not yet observed at the valuation year. The fit gives the shared reporting pattern, each year's ultimate
count and the counts expected in the next calendar years."""

import numpy as np

import zorvik

nan = np.nan
origins = [2019, 2020, 2021, 2022, 2023, 2024]
valuation = 2024  # the last calendar year observed
#                  lag 0  lag 1  lag 2  lag 3  tail
counts = np.array([[62.0, 25.0, 9.0, 4.0, nan],
                   [70.0, 31.0, 11.0, 3.0, nan],
                   [58.0, 22.0, 8.0, 2.0, nan],
                   [75.0, 27.0, 10.0, nan, nan],
                   [66.0, 30.0, nan, nan, nan],
                   [71.0, nan, nan, nan, nan]])

model = zorvik.DirichletMultinomialRunoff([4.0, 2.0, 1.0, 0.5, 0.2], total_shape=2.0, total_rate=0.02)
fit = model.fit(counts, origins, valuation, chains=4, draws=1000, warmup=500, seed=8)

pattern = fit.lag_probability_samples.mean(axis=(0, 1))
print("reporting pattern: " + ", ".join(f"lag {j} {p:.3f}" for j, p in enumerate(pattern[:-1]))
      + f", tail {pattern[-1]:.3f}")

ultimate = fit.ultimate_samples  # (chain, draw, cohort), unsigned integers
low, high = np.quantile(ultimate, [0.05, 0.95], axis=(0, 1))
reported = np.nansum(counts, axis=1)
print("\nyear  reported  ultimate (mean)  90% interval")
for i, year in enumerate(fit.origins):
    print(f"{year}  {reported[i]:8.0f}  {ultimate[..., i].mean():15.1f}  [{low[i]:.0f}, {high[i]:.0f}]")

ahead = fit.calendar_samples(3)  # counts of the regular lags reported in 2025, 2026, 2027
mean, (low, high) = ahead.mean(axis=(0, 1)), np.quantile(ahead, [0.05, 0.95], axis=(0, 1))
print("\ncalendar year  expected new claims  90% interval")
for k in range(3):
    print(f"{valuation + 1 + k}  {mean[k]:24.1f}  [{low[k]:.0f}, {high[k]:.0f}]")
print(f"\nsampler: {fit.sampler}")
