/*
 * Binds the Bayesian autoregression engine to Python as four classes: a normal-inverse-gamma
 * prior, the AR(p) model, its fit and its forecast. A prior is built from converted Python arrays
 * and validated by the engine's create. The model pairs that prior with an order whose coefficient
 * count must be order + 1. fit converts the observations, runs the engine through
 * interruptible_engine and keeps the posterior behind a shared pointer, along with the
 * observations and config. The fit and forecast classes take most of their members from the
 * FitMembers and PathForecastMembers templates. register_ar adds all of them in sequence.
 */
#include "python_bindings/forecasting/ar.hpp"

#include <cmath>
#include <limits>

#include "platform/arith/checked.hpp"
#include "platform/text/number_text.hpp"
#include "python_bindings/errors.hpp"
#include "python_bindings/generic_results.hpp"
#include "python_bindings/forecasting/forecast_batch.hpp"

namespace zorvik_py {

using bridge::fail;
using bridge::Maybe;
using bridge::Object;
using bridge::Ref;
using bridge::Result;
using bridge::Shared;
using bridge::Status;
namespace ar = zorvik_core::bayesian_ar;

namespace {

using zorvik_platform::text::format_shortest;

// The count is the length of the mean vector. For a prior accepted by model_new with order p, it
// equals p + 1 (intercept plus p lags).
std::size_t coefficient_count(const ar::NormalInverseGammaPrior& prior) { return prior.coefficient_mean.size(); }

// Flattens the precision rows into one row-major buffer shaped (k, k), where k comes from the mean
// vector. For k = 3 there are nine values, and row 1 occupies indices 3 to 5. Both the reserve and
// the shape assume the precision matrix is k by k.
Result<Ref> precision_array(const ar::NormalInverseGammaPrior& prior) {
  const std::size_t k = coefficient_count(prior);
  std::vector<double> values;
  values.reserve(k * k);
  for (const std::vector<double>& row : prior.coefficient_precision) {
    values.insert(values.end(), row.begin(), row.end());
  }
  const std::size_t shape[] = {k, k};
  return bridge::array_from_vector(std::move(values), shape);
}

// ----- NormalInverseGammaPrior

// The two floats are converted before the arrays (the binding layer converts them; the arrays are read
// here), so a bad variance_scale is reported even when coefficient_mean is bad too.
Result<PyNormalInverseGammaPrior> prior_new(Object coefficient_mean, Object coefficient_precision,
                                            double variance_shape, double variance_scale) {
  // Each conversion returns as soon as it fails, so a bad coefficient_mean is reported and a bad
  // coefficient_precision after it goes unmentioned.
  Result<std::vector<double>> mean = real_vector(coefficient_mean.object.get(), "coefficient_mean");
  if (!mean) {
    return fail(std::move(mean.error()));
  }
  Result<std::vector<std::vector<double>>> precision =
      real_matrix(coefficient_precision.object.get(), "coefficient_precision");
  if (!precision) {
    return fail(std::move(precision.error()));
  }
  // forecast_result turns a failure from the engine's own validation in create into the Python
  // error returned here.
  Result<ar::NormalInverseGammaPrior> prior = forecast_result(
      ar::NormalInverseGammaPrior::create(std::move(*mean), std::move(*precision), variance_shape, variance_scale));
  if (!prior) {
    return fail(std::move(prior.error()));
  }
  return PyNormalInverseGammaPrior{std::move(*prior)};
}

// Each array getter builds a fresh array from the stored prior on every call. coefficient_count is
// the length of the mean vector.
Result<Ref> prior_mean(const PyNormalInverseGammaPrior& self) { return vector_array(self.prior.coefficient_mean); }
Result<Ref> prior_precision(const PyNormalInverseGammaPrior& self) { return precision_array(self.prior); }
double prior_shape(const PyNormalInverseGammaPrior& self) { return self.prior.variance_shape; }
double prior_scale(const PyNormalInverseGammaPrior& self) { return self.prior.variance_scale; }
std::uint64_t prior_count(const PyNormalInverseGammaPrior& self) { return coefficient_count(self.prior); }
// The repr shows only the count and the two variance parameters in shortest form, never the arrays
// themselves.
std::string prior_repr(const PyNormalInverseGammaPrior& self) {
  return "NormalInverseGammaPrior(coefficient_count=" + std::to_string(coefficient_count(self.prior)) +
         ", variance_shape=" + format_shortest(self.prior.variance_shape) +
         ", variance_scale=" + format_shortest(self.prior.variance_scale) + ")";
}

// ----- BayesianAutoRegression

Result<PyBayesianAutoRegression> model_new(std::uint64_t order, Shared<PyNormalInverseGammaPrior> prior) {
  using E = BayesianForecastError;
  // Order zero is refused because the model needs at least one lag.
  if (order == 0) {
    return fail(bayesian_forecast_error(E::invalid_configuration("AR order must be at least one")));
  }
  // The maximum uint64 order is refused before order + 1 is computed below, because that sum would
  // wrap around to zero.
  if (order == std::numeric_limits<std::uint64_t>::max()) {
    return fail(
        bayesian_forecast_error(E::invalid_configuration("AR order is too large to represent its coefficients")));
  }
  // The prior must hold exactly order + 1 entries. For example, with order 2 and a four-entry
  // prior, the message reads "AR(2) requires 3 coefficient prior entries (intercept plus 2 lags)".
  if (coefficient_count(prior->prior) != order + 1) {
    const std::string p = std::to_string(order);
    return fail(bayesian_forecast_error(E::invalid_configuration("AR(" + p + ") requires " +
                                                                 std::to_string(order + 1) +
                                                                 " coefficient prior entries (intercept plus " + p +
                                                                 " lags)")));
  }
  return PyBayesianAutoRegression{prior->prior, order};
}

std::uint64_t model_order(const PyBayesianAutoRegression& self) { return self.order; }
PyNormalInverseGammaPrior model_prior(const PyBayesianAutoRegression& self) {
  return PyNormalInverseGammaPrior{self.prior};
}
std::string model_repr(const PyBayesianAutoRegression& self) {
  return "BayesianAutoRegression(order=" + std::to_string(self.order) +
         ", coefficient_count=" + std::to_string(coefficient_count(self.prior)) + ")";
}

Result<PyBayesianArFit> model_fit(const PyBayesianAutoRegression& self, Object observations,
                                  Maybe<std::uint64_t> chains, Maybe<std::uint64_t> draws,
                                  Maybe<std::uint64_t> seed) {
  // The observations go through the strict real_vector conversion first, so bad input is refused
  // before any sampling starts.
  Result<std::vector<double>> y = real_vector(observations.object.get(), "observations");
  if (!y) {
    return fail(std::move(y.error()));
  }
  // Any unset argument takes the default shown in the fit docstring: four chains, 1000 draws, seed
  // 42.
  ar::BayesianArConfig config{self.prior, self.order, chains.value_or(4), draws.value_or(1000),
                              seed.value_or(42)};
  // The engine call runs inside interruptible_engine, and any failure it reports is returned
  // unchanged as this method's error.
  auto fitted = interruptible_engine([&] { return ar::fit_bayesian_ar(*y, config); });
  if (!fitted) {
    return fail(std::move(fitted.error()));
  }
  // The posterior is held as a shared pointer to const. The fit also keeps the converted
  // observations and the config, which supply regression_count and seed.
  return PyBayesianArFit(std::make_shared<const ar::BayesianArPosterior>(std::move(*fitted)), std::move(*y),
                         std::move(config));
}

// ----- BayesianARFit

const ar::BayesianArPosterior& fitted(const PyBayesianArFit& self) { return *self.ar_posterior; }

std::uint64_t fit_order(const PyBayesianArFit& self) { return fitted(self).order; }
// Counts the regressions left after the first `order` observations are used as lags. For example,
// 100 observations with order 3 give 97. saturating_sub returns zero instead of wrapping when
// there are fewer observations than the order.
std::uint64_t fit_regression_count(const PyBayesianArFit& self) {
  return zorvik_platform::arith::saturating_sub(self.observations.size(), fitted(self).order);
}
std::uint64_t fit_seed(const PyBayesianArFit& self) { return self.config.seed; }

// chains and draws come from the fit's shape(), and time_count is the number of stored
// observations.
std::string fit_repr(const PyBayesianArFit& self) {
  const auto [chains, draws] = self.shape();
  return "BayesianARFit(order=" + std::to_string(fitted(self).order) + ", chains=" + std::to_string(chains) +
         ", draws=" + std::to_string(draws) + ", time_count=" + std::to_string(self.observations.size()) + ")";
}

// ----- BayesianARForecast

using ForecastPaths = ar::BayesianArForecast;

}  // namespace

// Builds a dict of draw arrays. coefficient has k = order + 1 values per draw. innovation_sd is
// not stored; it is computed here as the square root of each draw's innovation variance, so a
// variance of 4 gives 2.
Result<Ref> PyBayesianArFit::posterior() const {
  const auto& chains = ar_posterior->draws;
  const std::size_t k = static_cast<std::size_t>(ar_posterior->order) + 1;
  DictFiller out;
  out.set("coefficient", draw_vector_array(chains, k,
                                           [](const ar::BayesianArPosteriorDraw& d) -> const std::vector<double>& {
                                             return d.coefficients;
                                           }))
      .set("innovation_variance",
           draw_array(chains, [](const ar::BayesianArPosteriorDraw& d) { return d.innovation_variance; }))
      .set("innovation_sd",
           draw_array(chains, [](const ar::BayesianArPosteriorDraw& d) { return std::sqrt(d.innovation_variance); }));
  return std::move(out).done();
}

// Each python_class builds its definition once in a function-local static and returns the same
// reference on every later call.
const bridge::ClassDef<PyNormalInverseGammaPrior>& PyNormalInverseGammaPrior::python_class() {
  static const bridge::ClassDef<PyNormalInverseGammaPrior> def{
      .name = "NormalInverseGammaPrior",
      .doc = "NormalInverseGammaPrior(coefficient_mean, coefficient_precision, variance_shape, variance_scale)\n"
             "--\n\n"
             "Conjugate prior for a Gaussian autoregression.\n\n"
             "If beta contains [intercept, lag_1, ..., lag_p], then beta | sigma2 is\n"
             "Normal(mean, sigma2 * precision^-1) and sigma2 is InverseGamma(variance_shape, variance_scale).",
      .constructor = bridge::constructor<&prior_new>(),
      .methods = {},
      .properties =
          {
              bridge::property<&prior_mean>("coefficient_mean"),
              bridge::property<&prior_precision>("coefficient_precision"),
              bridge::property<&prior_shape>("variance_shape"),
              bridge::property<&prior_scale>("variance_scale"),
              bridge::property<&prior_count>("coefficient_count"),
          },
      .slots = {bridge::repr<&prior_repr>()},
  };
  return def;
}

// fit is defined in this file, while the batch-fitting method comes from ar_fit_batch_method.
const bridge::ClassDef<PyBayesianAutoRegression>& PyBayesianAutoRegression::python_class() {
  static const bridge::ClassDef<PyBayesianAutoRegression> def{
      .name = "BayesianAutoRegression",
      .doc = "BayesianAutoRegression(order, prior)\n--\n\n"
             "Directly observed Gaussian Bayesian AR(p) model.\n\n"
             "This is distinct from `LinearGaussianStateSpace.stationary_ar1`, which is a latent AR(1)\n"
             "observed with separate measurement noise.",
      .constructor = bridge::constructor<&model_new>(),
      .methods = {bridge::method<&model_fit>("fit", "fit($self, observations, chains=4, draws=1000, seed=42)\n--\n\n"),
                  ar_fit_batch_method()},
      .properties = {bridge::property<&model_order>("order"), bridge::property<&model_prior>("prior")},
      .slots = {bridge::repr<&model_repr>()},
  };
  return def;
}

const bridge::ClassDef<PyBayesianArFit>& PyBayesianArFit::python_class() {
  using bridge::property;
  using Fit = PyBayesianArFit;
  using Members = FitMembers<Fit>;
  // Most members come from FitMembers, parameterised on the forecast class and the posterior
  // member. With no constructor, this class cannot be instantiated directly from Python.
  static const bridge::ClassDef<PyBayesianArFit> def{
      .name = "BayesianARFit",
      .doc = "",
      .constructor = std::nullopt,
      .methods = Members::methods<PyBayesianArForecast, &Fit::ar_posterior>(
          "get_samples", "to_arviz($self)\n--\n\nExport coefficient and innovation-variance draws to ArviZ."),
      .properties =
          {
              property<&Members::sampler_stats>("sampler_stats"),
              property<&fit_order>("order"),
              property<&Members::chains>("chains"),
              property<&Members::draws>("draws"),
              property<&Members::time_count>("time_count"),
              property<&fit_regression_count>("regression_count"),
              property<&fit_seed>("seed"),
          },
      .slots = {bridge::repr<&fit_repr>()},
  };
  return def;
}

const bridge::ClassDef<PyBayesianArForecast>& PyBayesianArForecast::python_class() {
  using bridge::method;
  using bridge::property;
  using Forecast = PyBayesianArForecast;
  using Members = PathForecastMembers<Forecast>;
  // The quantile, interval, samples and mean members are each instantiated twice from the same
  // templates, once for conditional-mean paths and once for observation paths, by passing the
  // matching engine accessor.
  static const bridge::ClassDef<PyBayesianArForecast> def{
      .name = "BayesianARForecast",
      .doc = "",
      .constructor = std::nullopt,
      .methods =
          {
              method<&path_quantile<&ForecastPaths::conditional_mean_quantiles, Forecast>>(
                  "conditional_mean_quantile", "conditional_mean_quantile($self, probability)\n--\n\n"),
              method<&path_quantile<&ForecastPaths::observation_quantiles, Forecast>>(
                  "observation_quantile", "observation_quantile($self, probability)\n--\n\n"),
              method<&path_interval<&ForecastPaths::conditional_mean_quantiles, Forecast>>(
                  "conditional_mean_interval",
                  "conditional_mean_interval($self, level=0.95)\n--\n\n"
                  "Pointwise equal-tailed interval for the recursive conditional mean."),
              method<&path_interval<&ForecastPaths::observation_quantiles, Forecast>>(
                  "interval",
                  "interval($self, level=0.95)\n--\n\n"
                  "Pointwise equal-tailed posterior-predictive interval for future observations."),
          },
      .properties = Members::properties({
          property<&path_samples<&ForecastPaths::conditional_mean_paths, Forecast>>("conditional_mean_samples"),
          property<&path_samples<&ForecastPaths::observation_paths, Forecast>>("observation_samples"),
          property<&path_mean<&ForecastPaths::conditional_mean_means, Forecast>>("conditional_mean"),
          property<&path_mean<&ForecastPaths::observation_means, Forecast>>("observation_mean"),
      }),
      .slots = {bridge::repr<&Members::repr>()},
  };
  return def;
}

// Each step runs only if every earlier step succeeded, and the first failure is returned. The
// BayesianAR alias is added after the class it names.
Status register_ar(bridge::Module& module) {
  Status added = module.add_class<PyNormalInverseGammaPrior>();
  if (added) added = module.add_class<PyBayesianAutoRegression>();
  if (added) added = module.add_alias("BayesianAR", "BayesianAutoRegression");
  if (added) added = module.add_class<PyBayesianArFit>();
  if (added) added = module.add_class<PyBayesianArForecast>();
  return added;
}

}  // namespace zorvik_py
