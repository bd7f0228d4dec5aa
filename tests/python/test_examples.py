"""Every script in examples/ runs as a user would run it: a fresh interpreter, the package under test."""

import pathlib

import pytest
from helpers import run_python

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
SCRIPTS = sorted(EXAMPLES.glob("*.py"))

# The scripts a reader is told about, with a line of output each must print (None: only that it runs). A
# script that is renamed or lost fails here instead of vanishing from the run.
EXPECTED = {
    "quickstart.py": None,
    "forecasting_quickstart.py": None,
    "kalman_local_level.py": "log-likelihood",
    "structural_components.py": "price coefficient",
    "dynamic_glm_panel.py": "largest R-hat: population coefficients",
    # the chunk size follows from the batch budget, and chunking leaves every cell's numbers unchanged
    "batch_forecasting.py": ["250 cells, 173 cells per call", "refitted alone gives the same forecast: True"],
    "claim_runoff.py": "sampler: latent_count_gibbs",
    "autoregression.py": "long-run mean",
    "hurdle_amounts.py": "29 positive amounts among 118 recorded days of 120",
}


def run(script):
    return run_python([str(script)], EXAMPLES)


def test_every_documented_example_is_there():
    assert set(EXPECTED) <= {script.name for script in SCRIPTS}


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda script: script.name)
def test_example_runs_cleanly(script):
    source = script.read_text()
    assert source.startswith('"""'), "an example opens with a docstring saying what it shows"
    done = run(script)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""  # no warning of NumPy or of the package
    assert len(done.stdout.splitlines()) >= 3
    expected = EXPECTED.get(script.name)
    for line in [expected] if isinstance(expected, str) else expected or []:
        assert line in done.stdout
