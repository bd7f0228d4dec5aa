"""Structural time-series model: trend + yearly seasonality + one regressor, fitted to a monthly series.

The fit keeps the state histories (store_states=True), so the series can be split into what each
component contributed in the past (historical_components); the forecast splits the future the same way
(component_paths)."""

import numpy as np

import zorvik

rng = np.random.default_rng(3)
months = 72
t = np.arange(months + 12)
# A known driver (say a price index) for the past and the next twelve months.
price = np.sin(2 * np.pi * t / 30) + 0.2 * rng.normal(size=t.size)
trend = 100 + 0.4 * t[:months] + np.cumsum(rng.normal(scale=0.3, size=months))
season = 6 * np.sin(2 * np.pi * t[:months] / 12) + 2 * np.cos(4 * np.pi * t[:months] / 12)
y = trend + season - 3.0 * price[:months] + rng.normal(scale=1.0, size=months)

V = zorvik.VarianceParameter
model = zorvik.StructuralModel(
    [
        zorvik.StructuralComponent.trend(
            "trend", V.inverse_gamma(2.0, 0.1), V.inverse_gamma(2.0, 0.001), [100.0, 0.0], np.diag([100.0, 1.0])
        ),
        zorvik.StructuralComponent.seasonal("yearly", 12.0, 2, V.inverse_gamma(2.0, 0.01), 25.0),
        zorvik.StructuralComponent.regression("price", [0.0], [[25.0]]),  # a static coefficient
    ],
    V.inverse_gamma(2.0, 1.0),
)
fit = model.fit(y, exog=price[:months, None], chains=2, draws=500, warmup=500, seed=5, store_states=True)

variances = fit.variance_draws.mean(axis=(0, 1))
print("posterior mean variances")
for name, value in zip(fit.variance_names, variances):
    print(f"  {name:24s} {value:8.4f}")
# The state is [trend level, slope, four seasonal coordinates, price coefficient].
coefficient = fit.terminal_states[..., 6]
print(f"price coefficient {coefficient.mean():.2f} (sd {coefficient.std():.2f}; simulated with -3)")
# Fixed values (the static coefficient's zero variance) have no R-hat: it is None.
r_hats = [row["r_hat"] for row in fit.diagnostics() if row["r_hat"] is not None]
print(f"largest R-hat {max(r_hats):.3f} (2 chains x 500 draws: use more draws for final numbers)")

# Contributions of each component to the fitted series: (chain, draw, time, component).
past = fit.historical_components.mean(axis=(0, 1))
print("\nmonth  " + "".join(f"{name:>9s}" for name in fit.component_names) + "        y")
for m in range(3, months, 9):
    print(f"{m:5d}  " + "".join(f"{value:9.2f}" for value in past[m]) + f"{y[m]:9.2f}")

forecast = fit.forecast(12, exog=price[months:, None], seed=7)
future = forecast.component_paths.mean(axis=(0, 1))  # (step, component)
mean = forecast.mean_paths.mean(axis=(0, 1))
lower, upper = np.quantile(forecast.observation_paths, [0.05, 0.95], axis=(0, 1))
print("\nstep  " + "".join(f"{name:>9s}" for name in forecast.component_names) + "     mean   90% interval")
for step in range(12):
    print(f"{step + 1:4d}  " + "".join(f"{value:9.2f}" for value in future[step])
          + f"{mean[step]:9.2f}   [{lower[step]:6.1f}, {upper[step]:6.1f}]")
