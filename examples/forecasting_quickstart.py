"""Forecasting quick start: a local level with two exogenous regressors, fitted to a monthly series with
missing months, then forecast twelve months ahead with pointwise 90% intervals."""

import numpy as np

import zorvik

rng = np.random.default_rng(7)
months = 96

# Regressors known for the past and planned for the next twelve months: a promotion flag and a
# temperature anomaly.
promotion = (rng.random(months + 12) < 0.25).astype(float)
temperature = np.sin(2 * np.pi * np.arange(months + 12) / 12) + 0.3 * rng.normal(size=months + 12)
exog = np.column_stack([promotion, temperature])

# Sales: a slowly wandering level, a lift of 4 in promotion months and 1.5 per degree, with noise;
# six months were never recorded (NaN marks a missing observation).
level = 50 + np.cumsum(rng.normal(scale=0.6, size=months))
sales = level + exog[:months] @ [4.0, 1.5] + rng.normal(scale=1.0, size=months)
sales[[10, 11, 40, 41, 42, 77]] = np.nan

model = zorvik.BayesianLocalLevel(
    process_variance_prior=zorvik.InverseGammaPrior(2.0, 0.5),
    observation_variance_prior=zorvik.InverseGammaPrior(2.0, 1.0),
    initial_mean=50.0,
)
fit = model.fit(
    sales,
    exog=exog[:months],
    coefficient_prior=zorvik.GaussianCoefficientPrior([0.0, 0.0], [[25.0, 0.0], [0.0, 25.0]]),
    draws=2000,
    warmup=1000,
    seed=1,
)
print(f"zorvik {zorvik.__version__}: {fit.observed_count} of {fit.time_count} months observed")
print(fit.summary())

forecast = fit.forecast(12, exog=exog[months:])
lower, upper = forecast.observation_interval(0.9)
print("month    mean   90% interval")
for step, (mean, low, high) in enumerate(zip(forecast.observation_mean, lower, upper), start=months + 1):
    print(f"{step:5d}  {mean:6.1f}   [{low:5.1f}, {high:5.1f}]")
