/*
 * Exposes the hurdle log-normal model to Python as three classes and one function. The model
 * object holds a validated engine config built from two variance priors and optional scalars with
 * defaults. `fit` copies that config, applies any schedule overrides, runs the engine with
 * interruption support and wraps the posterior in a shared const pointer. The fit reports counts,
 * sampler choice and per-parameter draw arrays. Its forecast object serves path samples, means,
 * quantile intervals and running-sum intervals computed from the engine's paths.
 */
#include "python_bindings/forecasting/hurdle.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/text/number_text.hpp"
#include "python_bindings/generic_results.hpp"
#include "python_bindings/forecasting/forecast_batch.hpp"

namespace zorvik_py {

namespace hurdle = zorvik_core::hurdle;

using bridge::Maybe;
using bridge::Object;
using bridge::Ref;
using bridge::Result;
using bridge::Shared;

namespace {

using zorvik_platform::text::format_shortest;

// ----- BayesianHurdleLogNormal

Result<PyHurdleLogNormal> hurdle_new(Shared<PyInverseGammaPrior> process_variance_prior,
                                     Shared<PyInverseGammaPrior> observation_variance_prior,
                                     Maybe<double> occurrence_alpha, Maybe<double> occurrence_beta,
                                     Maybe<double> initial_log_level, Maybe<double> initial_variance,
                                     Maybe<double> process_variance_upper, Maybe<double> observation_variance_upper) {
  // Each omitted keyword takes the default listed in the class doc string, so
  // `BayesianHurdleLogNormal(p, o)` gets occurrence 1.0/1.0, initial log level 0.0, initial
  // variance 1.0 and variance caps 1.0 and 4.0.
  hurdle::HurdleLogNormalConfig config;
  config.process_variance_prior = process_variance_prior->engine();
  config.observation_variance_prior = observation_variance_prior->engine();
  config.occurrence_alpha = occurrence_alpha.value_or(1.0);
  config.occurrence_beta = occurrence_beta.value_or(1.0);
  config.initial_log_level = initial_log_level.value_or(0.0);
  config.initial_variance = initial_variance.value_or(1.0);
  config.process_variance_upper = process_variance_upper.value_or(1.0);
  config.observation_variance_upper = observation_variance_upper.value_or(4.0);
  // A default schedule is written in before validation, so the stored config already carries a
  // complete schedule before any `fit` call adjusts it.
  FitSchedule{}.apply_to(config);
  // An invalid config becomes a Python error here, so no model object is ever built around a
  // config that fails `validate`.
  Result<void> valid = forecast_result(config.validate());
  if (!valid) {
    return fail(std::move(valid.error()));
  }
  return PyHurdleLogNormal{config};
}

Result<PyHurdleFit> hurdle_fit(const PyHurdleLogNormal& self, Object observations_arg, Maybe<std::uint64_t> chains,
                               Maybe<std::uint64_t> draws, Maybe<std::uint64_t> warmup, Maybe<std::uint64_t> thin,
                               Maybe<std::uint64_t> seed) {
  // A failed conversion of `observations` returns before the engine is touched, and the error
  // names the argument.
  Result<std::vector<double>> observations = real_vector(observations_arg.object.get(), "observations");
  if (!observations) {
    return fail(std::move(observations.error()));
  }
  // The schedule is applied to a copy, so one model object can be fitted many times with different
  // chains, draws or seeds without being changed.
  hurdle::HurdleLogNormalConfig config = self.config;
  FitSchedule::given(chains, draws, warmup, thin, seed).apply_to(config);
  // The lambda captures by reference; the observations and config it reads live on this frame
  // until the engine returns.
  auto fitted = interruptible_engine([&] { return hurdle::fit_hurdle_lognormal(*observations, config); });
  if (!fitted) {
    return fail(std::move(fitted.error()));
  }
  // The posterior sits behind a shared const pointer so forecasts made later can hold it too; the
  // observations and the run's config move into the fit.
  return PyHurdleFit(std::make_shared<const hurdle::HurdleLogNormalPosterior>(std::move(*fitted)),
                     std::move(*observations), config);
}

double model_process_upper(const PyHurdleLogNormal& self) { return self.config.process_variance_upper; }
double model_observation_upper(const PyHurdleLogNormal& self) { return self.config.observation_variance_upper; }

// Only the occurrence values, initial log level and both variance caps are printed; the priors and
// initial variance do not appear in the repr.
std::string model_repr(const PyHurdleLogNormal& self) {
  const hurdle::HurdleLogNormalConfig& c = self.config;
  return "BayesianHurdleLogNormal(occurrence_alpha=" + format_shortest(c.occurrence_alpha) +
         ", occurrence_beta=" + format_shortest(c.occurrence_beta) +
         ", initial_log_level=" + format_shortest(c.initial_log_level) +
         ", process_variance_upper=" + format_shortest(c.process_variance_upper) +
         ", observation_variance_upper=" + format_shortest(c.observation_variance_upper) + ")";
}

// ----- BayesianHurdleLogNormalFit

const hurdle::HurdleLogNormalPosterior& post(const PyHurdleFit& self) { return *self.posterior_record; }

std::uint64_t time_count(const PyHurdleFit& self) { return post(self).observation_count; }
std::uint64_t observed_count(const PyHurdleFit& self) { return post(self).observed_count; }
std::uint64_t positive_count(const PyHurdleFit& self) { return post(self).positive_count; }
// True as soon as one observation is positive; with a positive count of zero the severity draws
// come from the prior alone, as `summary_line` reports.
bool severity_informed(const PyHurdleFit& self) { return post(self).positive_count > 0; }

// ----- BayesianHurdleLogNormalForecast

const hurdle::HurdleLogNormalForecast& paths_of(const PyHurdleForecast& self) { return *self.forecast; }
using ForecastPaths = hurdle::HurdleLogNormalForecast;

// The running sums are rebuilt from the observation paths on every call; nothing is cached on the
// forecast object.
Result<PathArray> cumulative_observations(const PyHurdleForecast& self) {
  return forecast_result(zorvik_core::forecast_common::cumulative_paths(paths_of(self).observation_paths));
}

Result<Ref> cumulative_observation_samples(const PyHurdleForecast& self) {
  Result<PathArray> sums = cumulative_observations(self);
  if (!sums) {
    return fail(std::move(sums.error()));
  }
  return path_array(std::move(*sums));
}

Result<Ref> cumulative_interval(const PyHurdleForecast& self, Maybe<double> level) {
  // The running sums are formed (and may fail) before the level is looked at.
  Result<PathArray> sums = cumulative_observations(self);
  if (!sums) {
    return fail(std::move(sums.error()));
  }
  const PathArray& totals = *sums;
  // `totals` is captured by reference and stays alive because `sums` outlives this call; with no
  // level given, 0.95 is used.
  return quantile_interval(
      [&totals](std::span<const double> p) { return zorvik_core::forecast_common::path_quantiles(totals, p); },
      level.value_or(0.95));
}

// ----- hurdle_lognormal_logp

Result<double> logp(double y, double payment_probability, double log_level, double log_variance) {
  // Thin forwarder: any error from the engine's log-density check reaches Python as an exception
  // rather than a NaN.
  return forecast_result(hurdle::hurdle_lognormal_logp(y, payment_probability, log_level, log_variance));
}

}  // namespace

// Chosen from the data: a series whose entries are all zero or missing has a positive count of 0
// and reports "independent_prior_and_beta"; a single positive value switches it to the Gibbs/FFBS
// name.
std::string PyHurdleFit::sampler() const {
  return posterior_record->positive_count == 0 ? "independent_prior_and_beta" : "gibbs_ffbs_hurdle_lognormal";
}

std::string PyHurdleFit::summary_line() const {
  return posterior_record->positive_count == 0
             ? "Sampler: independent Beta and truncated-prior severity draws (no positive observations)"
             : "Sampler: Beta occurrence and conjugate truncated-variance Gibbs/FFBS severity";
}

// The three entries are set in order and each later one is attempted only after the previous
// succeeded, so the first failing status is the one returned.
bridge::Status PyHurdleFit::add_sampler_stats(PyObject* stats) const {
  bridge::Status added = set_entry(stats, "severity_informed_by_data", bridge::to_python(severity_informed(*this)));
  if (added) added = set_entry(stats, "process_variance_upper", bridge::to_python(config.process_variance_upper));
  if (added) {
    added = set_entry(stats, "observation_variance_upper", bridge::to_python(config.observation_variance_upper));
  }
  return added;
}

Result<Ref> PyHurdleFit::posterior() const {
  using Draw = hurdle::HurdleLogNormalDraw;
  // Selectors in the order of the engine's parameter names.
  double (*const select[])(const Draw&) = {
      [](const Draw& d) { return d.payment_probability; },
      [](const Draw& d) { return d.process_variance; },
      [](const Draw& d) { return d.observation_variance; },
      [](const Draw& d) { return d.terminal_log_level; },
  };
  const std::vector<std::string> names = hurdle::HurdleLogNormalPosterior::parameter_names();
  // Only the count is compared; if the engine renamed or reordered parameters without changing how
  // many there are, this check would not catch it.
  if (names.size() != std::size(select)) {
    throw bridge::InternalFailure("the hurdle posterior's parameter names changed");
  }
  DictFiller out;
  // Each parameter name is paired with the selector at the same index, so the dict keys follow the
  // engine's name order.
  for (std::size_t j = 0; j < names.size(); ++j) {
    out.set(names[j], draw_array(posterior_record->draws, select[j]));
  }
  return std::move(out).done();
}

const bridge::ClassDef<PyHurdleLogNormal>& PyHurdleLogNormal::python_class() {
  using bridge::property;
  // The class definition is built once on first call and the same static reference is returned
  // afterwards.
  static const bridge::ClassDef<PyHurdleLogNormal> def{
      .name = "BayesianHurdleLogNormal",
      .doc = "BayesianHurdleLogNormal(process_variance_prior, observation_variance_prior, occurrence_alpha=1.0, "
             "occurrence_beta=1.0, initial_log_level=0.0, initial_variance=1.0, process_variance_upper=1.0, "
             "observation_variance_upper=4.0)\n--\n\n",
      .constructor = bridge::constructor<&hurdle_new>(),
      .methods = {bridge::method<&hurdle_fit>(
          "fit", "fit($self, observations, chains=4, draws=1000, warmup=500, thin=1, seed=42)\n--\n\n"),
                  hurdle_fit_batch_method()},
      .properties =
          {
              property<&model_process_upper>("process_variance_upper"),
              property<&model_observation_upper>("observation_variance_upper"),
          },
      .slots = {bridge::repr<&model_repr>()},
  };
  return def;
}

const bridge::ClassDef<PyHurdleFit>& PyHurdleFit::python_class() {
  using bridge::method;
  using bridge::property;
  using Fit = PyHurdleFit;
  using Members = FitMembers<Fit>;
  static const bridge::ClassDef<PyHurdleFit> def{
      .name = "BayesianHurdleLogNormalFit",
      .doc = "",
      .constructor = std::nullopt,
      .methods =
          {
              method<&Members::samples>("get_samples_2d", "get_samples_2d($self)\n--\n\n"),
              method<&Members::diagnostics>("diagnostics", "diagnostics($self)\n--\n\n"),
              method<&Members::summary>("summary", "summary($self)\n--\n\n"),
              Members::forecast_method<PyHurdleForecast, &Fit::posterior_record>(),
              method<&Members::to_arviz>("to_arviz", "to_arviz($self)\n--\n\n"),
          },
      .properties =
          {
              property<&Members::chains>("chains"),
              property<&Members::draws>("draws"),
              property<&time_count>("time_count"),
              property<&observed_count>("observed_count"),
              property<&positive_count>("positive_count"),
              property<&severity_informed>("severity_informed_by_data"),
              property<&Members::warmup>("warmup"),
              property<&Members::thin>("thin"),
              property<&Members::sampler_stats>("sampler_stats"),
          },
      .slots = {},
  };
  return def;
}

const bridge::ClassDef<PyHurdleForecast>& PyHurdleForecast::python_class() {
  using bridge::method;
  using bridge::property;
  using Forecast = PyHurdleForecast;
  using Members = PathForecastMembers<Forecast>;
  static const bridge::ClassDef<PyHurdleForecast> def{
      .name = "BayesianHurdleLogNormalForecast",
      .doc = "",
      .constructor = std::nullopt,
      .methods =
          {
              method<&path_interval<&ForecastPaths::observation_quantiles, Forecast>>(
                  "interval", "interval($self, level=0.95)\n--\n\n"),
              method<&path_interval<&ForecastPaths::expected_value_quantiles, Forecast>>(
                  "mean_interval", "mean_interval($self, level=0.95)\n--\n\n"),
              method<&cumulative_interval>("cumulative_interval", "cumulative_interval($self, level=0.95)\n--\n\n"),
          },
      .properties = Members::properties({
          property<&path_samples<&ForecastPaths::observation_paths, Forecast>>("observation_samples"),
          property<&path_samples<&ForecastPaths::expected_value_paths, Forecast>>(
              "mean_samples", "Conditional arithmetic means including probability of no payment."),
          property<&path_samples<&ForecastPaths::positive_mean_paths, Forecast>>("positive_mean_samples"),
          property<&path_mean<&ForecastPaths::observation_means, Forecast>>("observation_mean"),
          property<&path_mean<&ForecastPaths::expected_value_means, Forecast>>("mean"),
          property<&cumulative_observation_samples>("cumulative_observation_samples"),
      }),
      .slots = {},
  };
  return def;
}

bridge::Status register_hurdle(bridge::Module& module) {
  // Classes are registered before the log-density function, and each step runs only if the one
  // before it succeeded, so a failure leaves later names unregistered.
  bridge::Status added = module.add_class<PyHurdleLogNormal>();
  if (added) {
    added = module.add_class<PyHurdleFit>();
  }
  if (added) {
    added = module.add_class<PyHurdleForecast>();
  }
  if (added) {
    added = module.add_function(*bridge::function<&logp>(
        "hurdle_lognormal_logp(y, payment_probability, log_level, log_variance)\n--\n\n"));
  }
  return added;
}

}  // namespace zorvik_py
