"""Capped inverse-gamma draws of the hurdle model's prior-only path: microseconds per draw for priors whose cap
keeps very different shares of the prior's mass. Each fit of a series of zeros draws every process variance
from IG(shape, scale) truncated at its cap (the case's), and the observation variance from IG(2, 1) below 4
(almost all of its mass, so rejection takes it at once); the ordinary case shows what a draw costs when
rejection takes the process variance at once too. Best of several runs, one chain on one thread.

Run: .venv/bin/python bench/hurdle_capped_draws.py [draws per case, default 20000]
"""
import sys

import zorvik

from bench_support import timed

RUNS = 3

# (label, shape, scale, cap); the mass under the cap is Q(shape, scale / cap).
CASES = [
    ("ordinary: shape 2, scale/cap 2, mass 0.41", 2.0, 1.0, 0.5),
    ("shape 0.01, scale/cap 15.6, mass 1e-10", 0.01, 15.6, 1.0),
    ("shape 1e-16, scale/cap 1e-10, mass 2e-15", 1e-16, 1e-10, 1.0),
    ("shape 2, scale/cap 1.7e308, mass e^-1.7e308", 2.0, 1.7e308, 1.0),
    ("shape 1e12, mass 1e-7", 1e12, 1000005199346.2599, 1.0),
    ("shape 1e12, mass e^-800", 1e12, 1000039885224.7697, 1.0),
]


def main():
    draws = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    for label, shape, scale, cap in CASES:
        model = zorvik.BayesianHurdleLogNormal(zorvik.InverseGammaPrior(shape, scale), zorvik.InverseGammaPrior(2, 1),
                                               process_variance_upper=cap)
        ms, fit = timed(RUNS, lambda: model.fit([0.0, 0.0], chains=1, draws=draws, seed=1))
        assert fit.get_samples_2d()["process_variance"].max() <= cap
        print(f"{label:46s} {ms * 1e3 / draws:10.3f} us per draw")


if __name__ == "__main__":
    main()
