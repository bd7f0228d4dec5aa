import subprocess
import sys

import pytest

import zorvik

# Names registered so far, in their final order: every general-modelling name is in place; the forecasting
# classes and functions registered before "__version__" take their places ahead of them.
REGISTERED = [
    "BayesianDynamicGLM", "DynamicGLMFit", "DynamicGLMForecast", "BayesianDynamicPoisson",
    "BayesianDynamicNegativeBinomial", "BayesianDynamicHurdleLogNormal", "BayesianHierarchicalDynamicRegression",
    "BayesianHurdleLogNormal", "BayesianHurdleLogNormalFit", "BayesianHurdleLogNormalForecast", "hurdle_lognormal_logp",
    "GaussianCoefficientPrior", "BayesianRegressionFit", "BayesianRegressionForecast", "fourier_design",
    "VarianceParameter", "StructuralComponent", "StructuralModel", "StructuralFit", "StructuralForecast",
    "DirichletMultinomialRunoff", "RunoffFit",
    "forecast_cell_seed", "ForecastBatchFit", "ForecastBatchForecast",
    "LinearGaussianStateSpace", "KalmanFilterResult", "KalmanSmootherResult", "ForecastResult",
    "_empirical_quantiles", "InverseGammaPrior",
    "BayesianHierarchicalMean", "BayesianHierarchicalMeanFit", "BayesianHierarchicalForecast",
    "BayesianLocalLevel", "BayesianLocalLevelFit", "BayesianForecastResult",
    "BayesianSeasonalLocalLevel", "BayesianSeasonalLocalLevelFit", "BayesianSeasonalForecast",
    "BayesianLocalLinearTrend", "BayesianLocalLinearTrendFit", "BayesianTrendForecast",
    "NormalInverseGammaPrior", "BayesianAutoRegression", "BayesianAR", "BayesianARFit", "BayesianARForecast",
    "__version__",
    "ModelBuilder", "ModelSpec", "ParamRef", "VectorParamRef", "Expr", "FitResult", "BatchResult", "CompiledModel",
    "BoundModel", "BatchFit",
    "ParameterError", "StateSpaceError", "InferenceError",
    "sample", "batch_sample", "sample_prior_predictive",
]


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.strip()


def test_all_holds_registered_names_in_order():
    assert zorvik._zorvik.__all__ == REGISTERED
    assert zorvik.__all__ == REGISTERED
    assert [name for name in REGISTERED if not hasattr(zorvik, name)] == []


def test_version_and_docstring():
    assert zorvik.__version__ == "0.13.0"
    assert zorvik._zorvik.__version__ == "0.13.0"
    assert zorvik._zorvik.__doc__ == ""
    # The package carries its own overview (help(zorvik)); the native module's docstring stays empty.
    assert zorvik.__doc__.startswith("Bayesian modelling and forecasting")


def test_second_import_returns_the_same_module_object():
    # Dropping the module from sys.modules makes the interpreter run the entry point again; the entry
    # point must hand back the module it already made instead of building a second one.
    code = (
        "import sys, importlib, zorvik\n"
        "first = zorvik._zorvik\n"
        "del sys.modules['zorvik._zorvik']\n"
        "second = importlib.import_module('zorvik._zorvik')\n"
        "print(first is second, second.__all__ is first.__all__, len(second.__all__))"
    )
    assert run_python(code) == f"True True {len(REGISTERED)}"


def test_import_does_not_import_numpy():
    assert run_python("import sys, zorvik; print('numpy' in sys.modules)") == "False"


def test_sub_interpreter_is_refused():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    code = (
        "import _xxsubinterpreters as interpreters, zorvik\n"
        "child = interpreters.create()\n"
        "try:\n"
        "    interpreters.run_string(child, 'import zorvik._zorvik')\n"
        "except Exception as error:\n"
        "    print(type(error).__name__, error)\n"
    )
    out = run_python(code)
    assert "ImportError" in out and "sub-interpreters" in out
    del interpreters


def test_only_the_entry_point_is_exported():
    path = zorvik._zorvik.__file__
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == ["PyInit__zorvik"]


EXCEPTION_DOCS = {
    "ParameterError": "Raised when a parameter reference in a model cannot be resolved.\n\n"
    "Subclasses ``ValueError`` for backwards compatibility.",
    "StateSpaceError": "Raised when state-space inputs or numerical updates are invalid.",
    "InferenceError": "Raised when a fitted Bayesian model has invalid inputs or a numerical failure.",
}


@pytest.mark.parametrize("name", sorted(EXCEPTION_DOCS))
def test_exception_classes(name):
    cls = getattr(zorvik, name)
    assert cls.__doc__ == EXCEPTION_DOCS[name]
    assert cls.__module__ == "zorvik"
    assert cls.__name__ == name
    assert cls.__bases__ == (ValueError,)
    assert f"{cls.__module__}.{cls.__qualname__}" == f"zorvik.{name}"
    error = cls("message text")
    assert str(error) == "message text" and error.args == ("message text",)
    with pytest.raises(ValueError):
        raise error


def test_exception_classes_survive_reimport():
    code = (
        "import sys, importlib, zorvik\n"
        "first = zorvik.ParameterError\n"
        "del sys.modules['zorvik._zorvik']\n"
        "print(importlib.import_module('zorvik._zorvik').ParameterError is first)"
    )
    assert run_python(code) == "True"


def test_classes_report_module_zorvik(hooks):
    assert hooks._Probe.__module__ == "zorvik"
    assert hooks._Sealed.__module__ == "zorvik"
    assert "_test_hooks" not in zorvik.__all__
