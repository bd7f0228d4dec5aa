"""Hurdle log-normal: sparse daily amounts (most days zero), forecast two weeks ahead.

Each day is positive with one fixed probability (Beta prior); a positive amount is log-normal around a
slowly wandering log level. The forecast gives the expected amount per day, intervals for single days and
for the running two-week total."""

import numpy as np

import zorvik

rng = np.random.default_rng(4)
days = 120
log_level = np.log(80.0) + np.cumsum(rng.normal(scale=0.03, size=days))
positive = rng.random(days) < 0.3
amounts = np.where(positive, np.exp(log_level + rng.normal(scale=0.5, size=days)), 0.0)
amounts[[30, 31]] = np.nan  # two days without a record

model = zorvik.BayesianHurdleLogNormal(
    zorvik.InverseGammaPrior(2.0, 0.01),  # day-to-day change of the log level
    zorvik.InverseGammaPrior(2.0, 0.25),  # scatter of a log amount around it
    occurrence_alpha=1.0,
    occurrence_beta=1.0,
    initial_log_level=np.log(50.0),
    initial_variance=4.0,
)
fit = model.fit(amounts, chains=4, draws=1000, warmup=500, seed=42)
print(f"{fit.positive_count} positive amounts among {fit.observed_count} recorded days of {fit.time_count}")

samples = fit.get_samples_2d()
for name in samples:
    print(f"  {name:22s} mean {samples[name].mean():8.4f}  sd {samples[name].std():.4f}")

forecast = fit.forecast(14, seed=43)
lower, upper = forecast.interval(0.9)
total_lower, total_upper = forecast.cumulative_interval(0.9)
print("\nday  expected amount  90% interval   running total 90% interval")
for step in range(0, 14, 2):
    print(f"{days + step + 1:3d}  {forecast.mean[step]:15.1f}  [{lower[step]:4.0f}, {upper[step]:4.0f}]"
          f"   [{total_lower[step]:6.0f}, {total_upper[step]:6.0f}]")
