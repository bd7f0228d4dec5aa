"""Quick start: the eight-schools model, non-centred, fitted with NUTS on four chains."""

import numpy as np

import zorvik

# Estimated treatment effects and their standard errors in eight schools.
effects = np.array([28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0])
std_errors = np.array([15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0])

# Each school's effect, divided by its known standard error, is normal with unit scale.
model = zorvik.ModelBuilder(data={"z": effects / std_errors, "se": std_errors, "school": np.arange(8.0)})
mu = model.normal_prior("mu", 0.0, 5.0)
tau = model.half_normal_prior("tau", 5.0)
theta_raw = model.vector_normal_prior("theta_raw", 8)  # one standard-normal offset per school
theta = model.deterministic("theta", mu + tau * theta_raw["school"])
model.normal_likelihood("effects", theta / "se", 1.0, "z")

fit = zorvik.sample(model.build(), chains=4, draws=1000, warmup=1000, seed=42, show_progress=False)
print(f"zorvik {zorvik.__version__}")
print(fit.summary())
