"""Dynamic GLM: weekly counts of five stores (a Poisson panel, groups first) with a promotion flag.

Each store has its own intercept and promotion effect around population values, plus a slowly drifting
random-walk state. The fit is forecast eight weeks ahead, given the planned promotions, store by store and
summed over the stores."""

import numpy as np

import zorvik

rng = np.random.default_rng(11)
stores, weeks, ahead = 5, 40, 8
promotion = (rng.random((stores, weeks + ahead, 1)) < 0.2).astype(float)  # (group, time, feature)
base = np.log(rng.uniform(8, 30, size=stores))[:, None]
drift = np.cumsum(rng.normal(scale=0.05, size=(stores, weeks + ahead)), axis=1)
rate = np.exp(base + drift + 0.5 * promotion[..., 0])
sales = rng.poisson(rate[:, :weeks]).astype(float)
sales[2, 10:13] = np.nan  # store 2 was closed for three weeks

model = zorvik.BayesianDynamicPoisson(initial_mean=np.log(15.0), coefficient_sd=1.0, group_sd=0.5, process_sd=0.05)
fit = model.fit(sales, exog=promotion[:, :weeks], seed=3)  # the default 4 chains x 1000 draws
print(f"{fit.groups} stores, {fit.observed_count} observed store-weeks, {fit.chains} chains x {fit.draws} draws")

# Population coefficients mix slowly under the elliptical slice sampler; the store-level values settle
# sooner and the forecasts sooner still. Read R-hat per kind of parameter before reading the estimates: on
# this panel warmup=5000, thin=20 (some 10 s) brings the store coefficients to R-hat 1.002 and the
# population ones to about 1.02.
r_hat = {row["name"]: row["r_hat"] for row in fit.diagnostics()}
population = max(value for name, value in r_hat.items() if name.startswith("population"))
stores_r_hat = max(value for name, value in r_hat.items() if name.startswith("beta"))
print(f"largest R-hat: population coefficients {population:.2f}, store coefficients {stores_r_hat:.2f}")


def caution(largest_r_hat):
    if largest_r_hat > 1.01:
        print(f"  caution: not usable yet, the chains disagree (R-hat {largest_r_hat:.2f} > 1.01); "
              "lengthen the run with warmup= and thin= before reporting these")


samples = fit.get_samples_2d()
print("\nstore  intercept  promotion effect (population value 0.5)")
for g in range(stores):
    intercept, effect = samples[f"beta[0,{g},0]"], samples[f"beta[0,{g},1]"]
    print(f"{g:5d}  {intercept.mean():9.2f}  {effect.mean():6.2f} +/- {effect.std():.2f}")
caution(stores_r_hat)
effect = samples["population_beta[0,1]"]
print(f"population promotion effect {effect.mean():.2f} +/- {effect.std():.2f}")
caution(population)

forecast = fit.forecast(ahead, exog=promotion[:, weeks:], seed=4)
lower, upper = forecast.interval(0.9)  # (group, step)
print("\nweek " + "".join(f"  store {g} (90%)  " for g in range(3)))
for step in range(ahead):
    print(f"{weeks + step + 1:4d} " + "".join(
        f"  {forecast.mean[g, step]:5.1f} [{lower[g, step]:3.0f},{upper[g, step]:3.0f}]" for g in range(3)))

# Totals over all stores, drawn path by path so that the stores' dependence is kept.
total = forecast.aggregate_observation_samples  # (chain, draw, step)
low, high = np.quantile(total, [0.05, 0.95], axis=(0, 1))
print(f"\nall stores, weeks {weeks + 1}-{weeks + ahead}, 90%: " + ", ".join(f"{a:.0f}-{b:.0f}" for a, b in zip(low, high)))
