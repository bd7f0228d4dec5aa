"""Bayesian modelling and forecasting, computed by a C++ engine on parallel chains.

zorvik fits Bayesian models to NumPy data and summarises their posteriors: posterior means, HDIs, R-hat,
effective sample sizes and MCSE (``summary()``, ``diagnostics()``), raw draws as arrays shaped
(chain, draw), and, with ArviZ installed, ``to_arviz()``. At run time it needs NumPy alone.

There are two ways in.

Models you write: declare priors, deterministic quantities and likelihoods on a ``ModelBuilder`` with a small
expression language (Python operators on parameter references and data keys), then call
``sample(builder.build())`` for NUTS or static HMC (``sampler="hmc"``) on parallel chains. It returns a
``FitResult`` with predictions, posterior predictive draws and JSON saving. ``builder.compile()`` gives a
``CompiledModel`` that is bound to many datasets and sampled in batches (``CompiledModel.sample_batch``,
``batch_sample``); ``sample_prior_predictive`` simulates from the priors.

Ready-made forecasting families: ``BayesianLocalLevel``, ``BayesianLocalLinearTrend`` and
``BayesianSeasonalLocalLevel`` (each also as a regression on exogenous columns), ``BayesianAutoRegression``,
``BayesianHurdleLogNormal`` and ``BayesianHierarchicalMean`` are fitted with ``model.fit(...)`` and forecast
with ``fit.forecast(steps)``, whose result gives means, pointwise intervals (``interval(level)``) and the
simulated paths. The first five also fit and forecast many independent series in one parallel call
(``fit_batch``; at most 25,000,000 kept values per call). ``DirichletMultinomialRunoff`` completes a
claim-count triangle. ``LinearGaussianStateSpace`` filters, smooths and forecasts a model with known matrices;
``StructuralModel`` fits structural time-series models made of ``StructuralComponent`` blocks;
``BayesianDynamicPoisson`` and its siblings (``BayesianDynamicGLM``) fit group-by-time panels.

Where to start: ``help(zorvik.ModelBuilder)`` and ``help(zorvik.sample)`` for models you write,
``help(zorvik.BayesianLocalLevel)`` for forecasting. The README of the project has a short example of each
family, the value limits of batch forecasting, the sampling schedules to use when ``summary()`` warns about
R-hat or ESS, and what the package does not do. Errors are raised as ``ParameterError``, ``StateSpaceError``
or ``InferenceError`` (subclasses of ``ValueError``) or as built-in exceptions, with the engine's own text.
"""

# The package is the native module's face: it re-exports every registered name, in registration order. The
# native module's own docstring stays empty; the overview above is the package's.
from . import _zorvik
from ._zorvik import *  # noqa: F401,F403

__all__ = _zorvik.__all__
