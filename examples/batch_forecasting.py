"""Batch forecasting: 250 short monthly series ("cells") fitted and forecast a year ahead, in chunks.

One batch call keeps at most 25,000,000 values. A forecast of a cell keeps
chains x draws x steps x factor values, the factor being 3 for the local level (4 for the trend and
seasonal families, 3 for autoregression and hurdle, 6 for regression cells); a fit keeps the series plus
chains x draws x 3 values per local-level cell. At the default 4 chains x 1000 draws a 12-step forecast
needs 144,000 values per cell, so one forecast call holds 173 cells: the loop below goes in chunks of that
size and keeps only each cell's summary. Cell seeds depend on the base seed and the cell id alone, so the
chunking does not change any number."""

import numpy as np

import zorvik

LIMIT = 25_000_000
FACTOR = 3  # local level

rng = np.random.default_rng(5)
ids = [f"store-{i:03d}" for i in range(250)]
series = []
for _ in ids:
    months = rng.integers(24, 61)  # ragged: each store has its own history length
    level = rng.uniform(20, 200) + np.cumsum(rng.normal(scale=2.0, size=months))
    series.append(level + rng.normal(scale=4.0, size=months))
series[7] = np.full(10, np.nan)  # a store without usable data: its cell fails, the others go on

model = zorvik.BayesianLocalLevel(zorvik.InverseGammaPrior(2.0, 2.0), zorvik.InverseGammaPrior(2.0, 10.0),
                                  initial_mean=100.0, initial_variance=1e4)
chains, draws, steps = 4, 1000, 12
chunk = LIMIT // (chains * draws * steps * FACTOR)
print(f"{len(ids)} cells, {chunk} cells per call")

summaries, failures = {}, {}
for start in range(0, len(ids), chunk):
    part = slice(start, start + chunk)
    fit = model.fit_batch(series[part], ids[part], chains=chains, draws=draws, seed=42, threads=4,
                          errors="collect")
    forecast = fit.forecast(steps, seed=43, threads=4, errors="collect")
    failures.update(forecast.errors)  # a cell whose fit failed keeps that message
    for cell_id, result in zip(forecast.ids, forecast.results):
        if result is not None:
            lower, upper = result.interval(0.9)
            summaries[cell_id] = (result.observation_mean, lower, upper)

print(f"forecast {len(summaries)} cells; failed: {failures}")
print("\ncell        month+1 mean  90% interval     month+12 mean  90% interval")
for cell_id in ids[:5]:
    if cell_id in summaries:
        mean, lower, upper = summaries[cell_id]
        print(f"{cell_id}  {mean[0]:10.1f}  [{lower[0]:5.1f}, {upper[0]:5.1f}]  {mean[-1]:13.1f}  "
              f"[{lower[-1]:5.1f}, {upper[-1]:5.1f}]")

# Any cell can be reproduced alone with the ordinary API and the cell's own seeds.
cell_id = ids[3]
alone = model.fit(series[3], chains=chains, draws=draws, seed=zorvik.forecast_cell_seed(42, cell_id))
again = alone.forecast(steps, seed=zorvik.forecast_cell_seed(43, cell_id, "forecast"))
same = np.array_equal(again.observation_mean, summaries[cell_id][0])
print(f"\n{cell_id} refitted alone gives the same forecast: {same}")
