"""Bayesian autoregression: an AR(2) fitted to 200 simulated values, then forecast ten steps ahead.

The conjugate normal-inverse-gamma prior gives exact, independent posterior draws (no warm-up, no
thinning). The coefficient vector is [intercept, lag 1, lag 2]."""

import numpy as np

import zorvik

rng = np.random.default_rng(2)
intercept, phi1, phi2, sd = 2.0, 0.6, -0.3, 1.5
y = np.zeros(200)
y[:2] = intercept / (1 - phi1 - phi2)
for t in range(2, y.size):
    y[t] = intercept + phi1 * y[t - 1] + phi2 * y[t - 2] + rng.normal(scale=sd)

prior = zorvik.NormalInverseGammaPrior(
    coefficient_mean=[0.0, 0.0, 0.0],
    coefficient_precision=np.diag([0.01, 1.0, 1.0]),  # vague on the intercept, shrinking the lags a little
    variance_shape=2.0,
    variance_scale=2.0,
)
fit = zorvik.BayesianAutoRegression(2, prior).fit(y, chains=4, draws=1000, seed=9)

samples = fit.get_samples()
coefficients = samples["coefficient"].reshape(-1, 3)
print("parameter     mean     sd   simulated")
for name, values, truth in zip(["intercept", "lag 1", "lag 2"], coefficients.T, [intercept, phi1, phi2]):
    print(f"{name:10s} {values.mean():7.3f} {values.std():6.3f}   {truth:6.2f}")
innovation_sd = samples["innovation_sd"].ravel()
print(f"{'sd':10s} {innovation_sd.mean():7.3f} {innovation_sd.std():6.3f}   {sd:6.2f}")

forecast = fit.forecast(10, seed=10)
lower, upper = forecast.interval(0.9)
print(f"\nlast value {y[-1]:.2f}; long-run mean {intercept / (1 - phi1 - phi2):.2f}")
print("step   mean   90% interval")
for step in range(10):
    print(f"{step + 1:4d}  {forecast.observation_mean[step]:5.2f}   [{lower[step]:5.2f}, {upper[step]:5.2f}]")
