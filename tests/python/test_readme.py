"""Every ```python block of README.md runs as written, pasted alone into a fresh interpreter, and the table of
forecasting families names only what the module has: every member it lists exists on a real object of its row
(a method taking the named arguments where written with parentheses, a property otherwise), every class it
names is the class of that object, and every "no" holds."""

import inspect
import pathlib
import re

import numpy as np
import pytest

import zorvik

from helpers import run_python

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def _blocks():
    text = README.read_text(encoding="utf-8")
    blocks = []
    for match in BLOCK.finditer(text):
        line = text.count("\n", 0, match.start()) + 1
        blocks.append(pytest.param(match.group(1), id=f"README.md:{line}"))
    return blocks


def test_readme_has_python_blocks():
    assert len(_blocks()) >= 6


@pytest.mark.parametrize("code", _blocks())
def test_readme_block_runs(code, tmp_path):
    # A fresh interpreter in an empty directory: the block may rely on nothing but the package under test and
    # must print its result.
    result = run_python(["-c", code], tmp_path)
    assert result.returncode == 0, f"stdout:\n{result.stdout}\nstderr:\n{result.stderr}"
    assert result.stdout.strip(), "the block printed nothing"


# ----- the families table

HEADER = "| model | fit | `forecast(...)` returns | intervals | quantiles | means | raw samples |"
TOKEN = re.compile(r"`([^`]+)`")
CLASS = re.compile(r"^[A-Z]\w*$")
MEMBER = re.compile(r"^([a-z_]\w*)(?:\((.*)\))?$")
# "no `a`, `b` or `c`": members the object must not have.
ABSENT = re.compile(r"\bno ((?:`[^`]+`(?:, | or | and )?)+)")
SCHEDULE = dict(chains=2, draws=30, warmup=30, seed=1)


def _rows():
    lines = README.read_text(encoding="utf-8").splitlines()
    start = lines.index(HEADER) + 2
    rows = []
    for line in lines[start:]:
        if not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        assert len(cells) == 7, line
        rows.append(cells)
    return rows


def _row_key(cells):
    return next(name for cell in cells for name in TOKEN.findall(cell) if CLASS.match(name))


# Real objects of each row, (model, fit, forecast), made by short runs.
def _local_level():
    model = zorvik.BayesianLocalLevel(zorvik.InverseGammaPrior(2.0, 1.0), zorvik.InverseGammaPrior(2.0, 1.0))
    fit = model.fit(np.linspace(0.0, 2.0, 20), **SCHEDULE)
    return model, fit, fit.forecast(3)


def _trend():
    ig = zorvik.InverseGammaPrior(2.0, 1.0)
    model = zorvik.BayesianLocalLinearTrend(ig, ig, ig)
    fit = model.fit(np.linspace(0.0, 2.0, 20), **SCHEDULE)
    return model, fit, fit.forecast(3)


def _seasonal():
    ig = zorvik.InverseGammaPrior(2.0, 1.0)
    model = zorvik.BayesianSeasonalLocalLevel(4, ig, ig, ig)
    fit = model.fit(np.sin(np.arange(20.0)), **SCHEDULE)
    return model, fit, fit.forecast(3)


def _regression():
    model = zorvik.BayesianLocalLevel(zorvik.InverseGammaPrior(2.0, 1.0), zorvik.InverseGammaPrior(2.0, 1.0))
    exog = np.arange(46.0).reshape(23, 2) % 5
    fit = model.fit(np.linspace(0.0, 2.0, 20), exog=exog[:20],
                    coefficient_prior=zorvik.GaussianCoefficientPrior([0.0, 0.0], [[1.0, 0.0], [0.0, 1.0]]),
                    **SCHEDULE)
    return model, fit, fit.forecast(3, exog=exog[20:])


def _autoregression():
    prior = zorvik.NormalInverseGammaPrior(coefficient_mean=[0.0, 0.0], coefficient_precision=np.eye(2),
                                           variance_shape=2.0, variance_scale=2.0)
    model = zorvik.BayesianAutoRegression(1, prior)
    fit = model.fit(np.sin(np.arange(20.0)), chains=2, draws=30, seed=1)
    return model, fit, fit.forecast(3)


def _hurdle():
    model = zorvik.BayesianHurdleLogNormal(zorvik.InverseGammaPrior(2.0, 1.0), zorvik.InverseGammaPrior(2.0, 1.0))
    fit = model.fit([0.0, 1.5, 2.0, 0.0, 3.0, 1.0], **SCHEDULE)
    return model, fit, fit.forecast(3)


def _hierarchical():
    prior = zorvik.InverseGammaPrior(2.0, 1.0)
    model = zorvik.BayesianHierarchicalMean(prior, prior, prior)
    fit = model.fit([[1.0, 2.0, 1.5], [0.2, 0.4, 0.1], [3.0, 2.5]], [0, 0, 1], **SCHEDULE)
    return model, fit, fit.forecast(3)


def _runoff():
    nan = np.nan
    counts = [[10.0, 5.0, nan], [12.0, nan, nan]]
    model = zorvik.DirichletMultinomialRunoff([2.0, 1.0, 0.5], total_shape=2.0, total_rate=0.1)
    return model, model.fit(counts, [2023, 2024], 2024, **SCHEDULE), None


def _state_space():
    model = zorvik.LinearGaussianStateSpace.local_level(1.0, 1.0)
    return model, None, model.forecast([1.0, 2.0, 1.5], 3)


def _structural():
    ig = zorvik.VarianceParameter.inverse_gamma
    model = zorvik.StructuralModel([zorvik.StructuralComponent.level("level", ig(2.0, 1.0), 0.0, 10.0)],
                                   ig(2.0, 1.0))
    fit = model.fit(np.linspace(0.0, 2.0, 20), store_states=True, **SCHEDULE)
    return model, fit, fit.forecast(3)


def _dynamic_glm():
    model = zorvik.BayesianDynamicPoisson()
    fit = model.fit([[1.0, 3.0, 2.0, 4.0, 2.0, 3.0]], **SCHEDULE)
    return model, fit, fit.forecast(3)


OBJECTS = {
    "BayesianLocalLevel": _local_level,
    "BayesianLocalLinearTrend": _trend,
    "BayesianSeasonalLocalLevel": _seasonal,
    "BayesianRegressionFit": _regression,
    "BayesianAutoRegression": _autoregression,
    "BayesianHurdleLogNormal": _hurdle,
    "BayesianHierarchicalMean": _hierarchical,
    "DirichletMultinomialRunoff": _runoff,
    "LinearGaussianStateSpace": _state_space,
    "StructuralModel": _structural,
    "BayesianDynamicGLM": _dynamic_glm,
}


def _check_cell(cell, owner, where):
    absent = {name for group in ABSENT.findall(cell) for name in TOKEN.findall(group)}
    for name in TOKEN.findall(cell):
        if CLASS.match(name):
            if owner is None or where == "model":
                assert hasattr(zorvik, name), f"{where}: zorvik has no {name}"
            else:
                assert type(owner).__name__ == name, f"{where}: {type(owner).__name__} is not {name}"
            continue
        member = MEMBER.match(name)
        assert member, f"{where}: cannot read `{name}` as a class or a member"
        assert owner is not None, f"{where}: `{name}` has no object to belong to"
        attribute, arguments = member.groups()
        found = getattr(type(owner), attribute, None)
        if name in absent:
            assert found is None, f"{where}: {type(owner).__name__} has {attribute}, the table says no"
        elif arguments is None:
            assert inspect.isdatadescriptor(found), f"{where}: {type(owner).__name__}.{attribute} is not a property"
        else:
            assert callable(found) and not inspect.isdatadescriptor(found), \
                f"{where}: {type(owner).__name__}.{attribute} is not a method"
            parameters = inspect.signature(getattr(owner, attribute)).parameters
            for argument in filter(None, (a.strip() for a in arguments.split(","))):
                argument = argument.split("=")[0]
                if argument != "...":
                    assert argument in parameters, f"{where}: {attribute} takes no argument {argument!r}"
    return absent


def test_table_rows_are_the_families():
    assert sorted(_row_key(cells) for cells in _rows()) == sorted(OBJECTS)


@pytest.mark.parametrize("cells", _rows(), ids=_row_key)
def test_table_row_matches_the_module(cells):
    model, fit, forecast = OBJECTS[_row_key(cells)]()
    owners = [("model", model), ("fit", fit)] + [(column, forecast) for column in
                                                 ("forecast", "intervals", "quantiles", "means", "raw samples")]
    absent = set()
    for cell, (where, owner) in zip(cells, owners):
        assert (cell == "-") == (owner is None and where != "model"), f"{where}: {cell!r}"
        absent |= _check_cell(cell, owner, where)
    # What the paragraph above the table promises every fit, "except where the table says no".
    if fit is not None:
        for method in ("summary", "diagnostics", "get_samples_2d", "to_arviz"):
            if method not in absent:
                assert callable(getattr(type(fit), method, None)), f"{type(fit).__name__} has no {method}()"
