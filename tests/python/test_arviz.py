import sys
import types

import numpy as np
import pytest

import zorvik
from zorvik import ModelBuilder

N = 20


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(8)
    x = rng.normal(size=N)
    return x, 1.0 - 0.5 * x + rng.normal(scale=0.7, size=N)


@pytest.fixture(scope="module")
def fit(data):
    x, y = data
    b = ModelBuilder(data={"x": x, "y": y})
    a = b.normal_prior("a", 0.0, 2.0)
    slope = b.normal_prior("b", 0.0, 2.0)
    s = b.half_normal_prior("s", 1.0)
    b.normal_likelihood("obs", a + slope * "x", s, "y")
    return b.compile().sample({}, chains=4, draws=250, warmup=150, seed=6, show_progress=False)


@pytest.fixture(scope="module")
def prior_only_fit():
    b = ModelBuilder()
    b.normal_prior("mu", 0.0, 1.0)
    return b.compile().sample({}, chains=2, draws=30, warmup=30, show_progress=False)


# ----- stand-ins for the two generations of ArviZ's interface


class FakeDataset:
    def __init__(self, draws, coords=None):
        self.draw = types.SimpleNamespace(values=np.arange(draws) if coords is None else coords)

    def assign_coords(self, **coords):
        return FakeDataset(0, np.asarray(coords["draw"]))


def draw_count(variables):
    shapes = [np.shape(v) for v in variables.values()]
    return shapes[0][1] if shapes and len(shapes[0]) > 1 else 0


def fake_groups_object(groups):
    return {name: FakeDataset(draw_count(variables)) for name, variables in groups.items()}


class FakeTree(dict):
    """Groups as items holding a dataset; a dataset stored as an item becomes such a group."""

    def __setitem__(self, name, value):
        super().__setitem__(name, types.SimpleNamespace(dataset=value) if isinstance(value, FakeDataset) else value)


def stand_in(version):
    """A module named arviz recording how from_dict was called."""
    module = types.ModuleType("arviz")
    module.__version__ = version
    module.calls = []

    def from_dict(*args, **kwargs):
        module.calls.append((args, kwargs))
        groups = args[0] if args else kwargs
        datasets = fake_groups_object(groups)
        if args:  # later generations: a tree of items, each holding a dataset
            tree = FakeTree()
            for name, ds in datasets.items():
                tree[name] = ds
            return tree
        return types.SimpleNamespace(**datasets)

    module.from_dict = from_dict
    return module


def test_generation_zero_passes_keywords(fit, data, monkeypatch):
    module = stand_in("0.17.1")
    monkeypatch.setitem(sys.modules, "arviz", module)
    idata = fit.to_arviz(include_ppc=True)
    [(args, groups)] = module.calls
    assert args == ()
    assert list(groups) == ["posterior", "sample_stats", "observed_data", "log_likelihood", "posterior_predictive"]
    assert list(groups["posterior"]) == ["a", "b", "s"]
    for name, values in fit.get_samples_2d().items():
        np.testing.assert_array_equal(groups["posterior"][name], values)
    stats = groups["sample_stats"]
    assert list(stats) == ["step_size", "diverging"]
    assert stats["diverging"].dtype == np.bool_ and stats["diverging"].shape == (4, 250)
    np.testing.assert_array_equal(stats["step_size"], np.repeat(np.array(fit.step_sizes())[:, None], 250, axis=1))
    assert stats["diverging"].sum() == sum(fit.divergences())
    np.testing.assert_array_equal(groups["observed_data"]["obs"], data[1])
    np.testing.assert_array_equal(groups["log_likelihood"]["obs"], fit.log_likelihood()["obs"])
    assert groups["posterior_predictive"]["obs"].shape == (4, 250, N)
    # every draw kept: the labels are ArviZ's own
    np.testing.assert_array_equal(idata.posterior_predictive.draw.values, np.arange(250))


@pytest.mark.parametrize("version, generation", [("1.0.0", 1), ("1", 1), ("+2.0", 2), ("0.17.1", 0)])
def test_thinned_draws_are_relabelled_in_either_generation(fit, monkeypatch, version, generation):
    module = stand_in(version)
    monkeypatch.setitem(sys.modules, "arviz", module)
    idata = fit.to_arviz(include_ppc=True, ppc_samples=100, include_log_likelihood=False)
    [(args, kwargs)] = module.calls
    groups = args[0] if generation else kwargs
    assert (len(args), len(kwargs)) == ((1, 0) if generation else (0, 5 - 1))
    assert "log_likelihood" not in groups
    assert groups["posterior_predictive"]["obs"].shape == (4, 25, N)
    predictive = idata["posterior_predictive"].dataset if generation else idata.posterior_predictive
    labels = predictive.draw.values
    assert labels.dtype == np.int64 and len(labels) == 25
    assert np.all(np.diff(labels) > 0) and labels[0] >= 0 and labels[-1] < 250


@pytest.mark.parametrize("ppc_samples, kept", [(2, 1), (3, 1), (8, 2), (None, 250), (1000, 250), (5000, 250)])
def test_kept_draws_per_chain(fit, monkeypatch, ppc_samples, kept):
    module = stand_in("0.17.1")
    monkeypatch.setitem(sys.modules, "arviz", module)
    fit.to_arviz(include_ppc=True, ppc_samples=ppc_samples, include_log_likelihood=False)
    assert module.calls[0][1]["posterior_predictive"]["obs"].shape == (4, kept, N)


def test_model_without_likelihoods_exports_two_groups(prior_only_fit, monkeypatch):
    module = stand_in("0.23.0")
    monkeypatch.setitem(sys.modules, "arviz", module)
    prior_only_fit.to_arviz(include_ppc=True, include_log_likelihood=True)
    assert list(module.calls[0][1]) == ["posterior", "sample_stats"]


@pytest.mark.parametrize(
    "version, error, message",
    [
        ("dev", ValueError, "^cannot determine the ArviZ API generation from version 'dev'$"),
        ("-1.0", ValueError, "^cannot determine the ArviZ API generation from version '-1.0'$"),
        ("+", ValueError, "version '\\+'$"),
        ("", ValueError, "version ''$"),
        ("18446744073709551616.0", ValueError, "version '18446744073709551616.0'$"),
        (1.0, TypeError, "'float' object cannot be converted to 'PyString'"),
    ],
)
def test_unreadable_versions(fit, monkeypatch, version, error, message):
    module = stand_in(version)
    monkeypatch.setitem(sys.modules, "arviz", module)
    with pytest.raises(error, match=message):
        fit.to_arviz()
    assert module.calls == []  # refused before from_dict


def test_missing_version_or_arviz(fit, monkeypatch):
    module = stand_in("0.1")
    del module.__version__
    monkeypatch.setitem(sys.modules, "arviz", module)
    with pytest.raises(AttributeError):
        fit.to_arviz()
    monkeypatch.setitem(sys.modules, "arviz", None)
    with pytest.raises(ImportError):
        fit.to_arviz()


@pytest.mark.parametrize(
    "kwargs, error",
    [({"include_ppc": "yes"}, TypeError), ({"ppc_samples": -1}, OverflowError), ({"ppc_seed": 1.5}, TypeError),
     ({"include_log_likelihood": None}, TypeError)],
)
def test_argument_refusals(fit, monkeypatch, kwargs, error):
    monkeypatch.setitem(sys.modules, "arviz", stand_in("0.17.1"))
    with pytest.raises(error):
        fit.to_arviz(**kwargs)


# ----- the installed ArviZ


def test_installed_arviz_summary_and_loo(fit, data):
    az = pytest.importorskip("arviz")
    idata = fit.to_arviz(include_ppc=True, ppc_samples=100)
    summary = az.summary(idata)
    assert list(summary.index) == ["a", "b", "s"]
    assert summary.loc["b", "mean"] == pytest.approx(fit.mean()["b"], abs=1e-3)
    loo = az.loo(idata)
    assert np.isfinite(loo.elpd_loo) and loo.n_data_points == N
    if int(az.__version__.split(".")[0]) == 0:
        predictive, posterior = idata.posterior_predictive, idata.posterior
    else:
        predictive, posterior = idata["posterior_predictive"].dataset, idata["posterior"].dataset
    assert predictive["obs"].shape == (4, 25, N)
    matched = posterior.sel(draw=predictive.draw)
    assert matched["a"].shape == (4, 25)
    np.testing.assert_array_equal(np.asarray(idata["observed_data"]["obs"]), data[1])


def test_telemetry_must_match_the_draws(fit, hooks, monkeypatch):
    module = stand_in("0.17.1")
    monkeypatch.setitem(sys.modules, "arviz", module)
    short = hooks.telemetry_variant(fit, 1, False)
    with pytest.raises(ValueError, match="^Sampler telemetry for chain 1 has 249 posterior transitions, expected 250$"):
        short.to_arviz()
    missing = hooks.telemetry_variant(fit, 0, True)
    with pytest.raises(ValueError, match="^Sampler telemetry has 3 chains, but posterior samples have 4 chains$"):
        missing.to_arviz()
    assert module.calls == []


def test_later_generation_with_a_real_data_tree(fit, monkeypatch):
    # A stand-in for the later interface built on xarray's own DataTree: the relabelled predictive dataset
    # is stored back as an item and must become that group's dataset.
    xr = pytest.importorskip("xarray")
    if not hasattr(xr, "DataTree"):
        pytest.skip("this xarray has no DataTree")

    def from_dict(groups):
        datasets = {}
        for name, variables in groups.items():
            datasets[name] = xr.Dataset({
                var: (("chain", "draw", f"{var}_dim_0")[: np.ndim(values)] if np.ndim(values) > 1
                      else (f"{var}_dim_0",), values)
                for var, values in variables.items()})
            if "draw" in datasets[name].dims:
                datasets[name] = datasets[name].assign_coords(draw=np.arange(datasets[name].sizes["draw"]),
                                                              chain=np.arange(datasets[name].sizes["chain"]))
        return xr.DataTree.from_dict(datasets)

    module = types.ModuleType("arviz")
    module.__version__ = "1.0.0"
    module.from_dict = from_dict
    monkeypatch.setitem(sys.modules, "arviz", module)
    tree = fit.to_arviz(include_ppc=True, ppc_samples=40)
    predictive = tree["posterior_predictive"].dataset
    assert predictive["obs"].shape == (4, 10, N)
    labels = predictive["draw"].values
    assert len(labels) == 10 and np.all(np.diff(labels) > 0)
    matched = tree["posterior"].dataset.sel(draw=predictive["draw"])
    np.testing.assert_array_equal(matched["a"].values, fit.get_samples_2d()["a"][:, labels])


# ----- the export of the trend and seasonal family fits


def trend_fit(y):
    model = zorvik.BayesianLocalLinearTrend(
        zorvik.InverseGammaPrior(2.0, 0.5), zorvik.InverseGammaPrior(3.0, 0.01), zorvik.InverseGammaPrior(2.0, 1.0)
    )
    return model.fit(y, chains=3, draws=40, warmup=30, thin=2, seed=5)


def seasonal_fit(y):
    model = zorvik.BayesianSeasonalLocalLevel(
        4, zorvik.InverseGammaPrior(2.0, 0.1), zorvik.InverseGammaPrior(2.0, 0.05), zorvik.InverseGammaPrior(2.0, 0.5)
    )
    return model.fit(y, chains=3, draws=40, warmup=30, thin=2, seed=5)


FAMILY_FITS = {
    "trend": (trend_fit, ["level_variance", "slope_variance", "observation_variance", "level_sd", "slope_sd",
                          "observation_sd", "terminal_level", "terminal_slope"]),
    "seasonal": (seasonal_fit, ["level_variance", "seasonal_variance", "observation_variance", "level_sd",
                                "seasonal_sd", "observation_sd", "terminal_level", "terminal_seasonal"]),
}


@pytest.fixture(scope="module", params=sorted(FAMILY_FITS))
def family_fit(request):
    rng = np.random.default_rng(21)
    y = 10.0 + np.cumsum(rng.normal(scale=0.2, size=36)) + np.tile([1.0, -0.5, 0.5, -1.0], 9)
    y = y + rng.normal(scale=0.3, size=36)
    y[[4, 17]] = np.nan
    make, names = FAMILY_FITS[request.param]
    return make(y), names, y


@pytest.mark.parametrize("version, positional", [("0.17.1", False), ("1.0.0", True)])
def test_family_fit_hands_its_own_draws_to_arviz(family_fit, monkeypatch, version, positional):
    fit, names, y = family_fit
    module = stand_in(version)
    monkeypatch.setitem(sys.modules, "arviz", module)
    fit.to_arviz()
    [(args, kwargs)] = module.calls
    groups = args[0] if positional else kwargs
    assert list(groups) == ["posterior", "observed_data"]
    assert list(groups["posterior"]) == names
    samples = fit.get_samples_2d()
    for name in names:
        assert groups["posterior"][name].shape == (3, 40)
        np.testing.assert_array_equal(groups["posterior"][name], samples[name])
    assert list(groups["observed_data"]) == ["y"]
    np.testing.assert_array_equal(groups["observed_data"]["y"], y)  # NaN kept where nothing was observed


def test_family_fit_export_with_the_installed_arviz(family_fit):
    az = pytest.importorskip("arviz")
    fit, names, y = family_fit
    exported = fit.to_arviz()
    if int(az.__version__.split(".")[0]) == 0:
        assert exported.groups() == ["posterior", "observed_data"]
        posterior, observed = exported.posterior, exported.observed_data
    else:
        posterior, observed = exported["posterior"].dataset, exported["observed_data"].dataset
    assert list(posterior.data_vars) == names
    samples = fit.get_samples_2d()
    for name in names:
        assert posterior[name].dims == ("chain", "draw") and posterior[name].shape == (3, 40)
        np.testing.assert_array_equal(posterior[name].values, samples[name])
    assert list(observed.data_vars) == ["y"]
    np.testing.assert_array_equal(observed["y"].values, y)
    summary = az.summary(exported, var_names=["observation_sd"])
    assert summary.loc["observation_sd", "mean"] == pytest.approx(samples["observation_sd"].mean(), abs=1e-3)
