// `VarianceParameter`, `StructuralComponent` and `StructuralModel`: reading the user's model description,
// refusing it with the engine's text when it is invalid, and the model's fit, prior prediction and saved
// form. A component is checked as a one-component model when it is made, so every component that exists
// can stand in any model whose names are unique.
#include "python_bindings/forecasting/structural.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvik_py {

namespace st = zorvik_core::structural;

using bridge::fail;
using bridge::Maybe;
using bridge::Object;
using bridge::Result;
using bridge::Shared;

// Names are returned in component order, and duplicates are copied as they are; uniqueness is the
// validation's concern. The function is declared outside the anonymous namespace.
std::vector<std::string> structural_component_names(const st::StructuralConfig& config) {
  std::vector<std::string> names;
  names.reserve(config.components.size());
  for (const st::Component& c : config.components) names.push_back(c.name);
  return names;
}

namespace {

// ----- VarianceParameter

Result<PyVarianceParameter> variance(st::VarianceParameter value) {
  // validate judges the parameter's numbers, and a refusal becomes StateSpaceError with the
  // engine's text.
  if (auto valid = value.validate(); !valid) {
    return fail(state_space_error(valid.error()));
  }
  return PyVarianceParameter{value};
}

// Both builders make the engine value first and then pass it through the same validation.
Result<PyVarianceParameter> variance_fixed(double value) { return variance(st::VarianceParameter::fixed(value)); }
Result<PyVarianceParameter> variance_inverse_gamma(double shape, double scale) {
  return variance(st::VarianceParameter::inverse_gamma(shape, scale));
}

// ----- StructuralComponent

// The initial mean and the initial covariance, the latter flattened row by row once it is n x n for the
// mean's length n. Values are the validation's to test.
struct InitialMoments {
  std::vector<double> mean;
  std::vector<double> covariance;
};

// The mean is read before the covariance, so a bad mean is the one reported when both are bad.
Result<InitialMoments> initial_moments(const Object& mean_arg, const Object& covariance_arg) {
  Result<std::vector<double>> mean = real_vector(mean_arg.object.get(), "initial_mean");
  if (!mean) {
    return fail(std::move(mean.error()));
  }
  Result<std::vector<std::vector<double>>> rows = real_matrix(covariance_arg.object.get(), "initial_covariance");
  if (!rows) {
    return fail(std::move(rows.error()));
  }
  const std::size_t n = mean->size();
  // Square means exactly n rows, each n long: a mean of length 2 with [[1, 0], [0, 1]] passes,
  // [[1, 0]] fails, and an empty mean with no rows passes with n 0.
  bool square = rows->size() == n;
  for (const std::vector<double>& row : *rows) square = square && row.size() == n;
  if (!square) {
    return fail(state_space_error_text("initial covariance must be square and match initial mean"));
  }
  std::vector<double> covariance;
  covariance.reserve(n * n);
  // Rows are appended in order, so [[a, b], [c, d]] becomes [a, b, c, d].
  for (const std::vector<double>& row : *rows) covariance.insert(covariance.end(), row.begin(), row.end());
  return InitialMoments{std::move(*mean), std::move(covariance)};
}

// The built component, tested as a model of its own with a unit observation variance.
Result<PyStructuralComponent> component(st::Component built) {
  // The one-element model has no Student degrees of freedom; after validation the component is
  // moved back out of it, so the stored component is the one validated.
  st::StructuralConfig alone{{std::move(built)}, st::VarianceParameter::fixed(1.0), std::nullopt};
  if (auto valid = alone.validate(); !valid) {
    return fail(state_space_error(valid.error()));
  }
  return PyStructuralComponent{std::move(alone.components.front())};
}

// This overload handles builders that can refuse on their own; their refusal is reported before
// any model validation.
Result<PyStructuralComponent> component(st::Result<st::Component> built) {
  if (!built) {
    return fail(state_space_error(built.error()));
  }
  return component(std::move(*built));
}

// The variance parameter is copied out of the shared Python object, so later use of that object
// does not affect the component.
Result<PyStructuralComponent> component_level(std::string name, Shared<PyVarianceParameter> innovation,
                                              double initial_mean, double initial_variance) {
  return component(st::Component::level(std::move(name), innovation->value, initial_mean, initial_variance));
}

Result<PyStructuralComponent> component_trend(std::string name, Shared<PyVarianceParameter> level_innovation,
                                              Shared<PyVarianceParameter> slope_innovation, Object initial_mean,
                                              Object initial_covariance, Maybe<double> damping) {
  // An omitted damping becomes 1.0; it is not checked here.
  const double phi = damping.value_or(1.0);
  Result<InitialMoments> moments = initial_moments(initial_mean, initial_covariance);
  if (!moments) {
    return fail(std::move(moments.error()));
  }
  return component(st::Component::trend(std::move(name), level_innovation->value, slope_innovation->value,
                                         std::move(moments->mean), std::move(moments->covariance), phi));
}

// period is a real number and harmonics a count; both go unchecked to the engine builder and then
// to the one-component validation.
Result<PyStructuralComponent> component_seasonal(std::string name, double period, std::uint64_t harmonics,
                                                 Shared<PyVarianceParameter> innovation, double initial_variance) {
  return component(
      st::Component::seasonal(std::move(name), period, harmonics, innovation->value, initial_variance));
}

Result<PyStructuralComponent> component_regression(
    std::string name, Object initial_mean, Object initial_covariance,
    std::optional<std::vector<Shared<PyVarianceParameter>>> innovations) {
  // None leaves given empty, which differs from an empty list: an empty list is passed on as zero
  // variances, while None yields one fixed zero per coordinate of the mean.
  std::optional<std::vector<st::VarianceParameter>> given;
  if (innovations) {
    given.emplace();
    given->reserve(innovations->size());
    for (const Shared<PyVarianceParameter>& v : *innovations) given->push_back(v->value);
  }
  Result<InitialMoments> moments = initial_moments(initial_mean, initial_covariance);
  if (!moments) {
    return fail(std::move(moments.error()));
  }
  // Without innovations every coefficient is static: a fixed zero variance per coordinate.
  std::vector<st::VarianceParameter> variances =
      given ? std::move(*given)
            : std::vector<st::VarianceParameter>(moments->mean.size(), st::VarianceParameter::fixed(0.0));
  // The three vectors are moved into the block, whose variance count the validation compares with
  // the mean.
  return component(st::Component::regression_block(std::move(name), std::move(moments->mean),
                                                   std::move(moments->covariance), std::move(variances)));
}

Result<PyStructuralComponent> component_ar(std::string name, Object coefficients_arg,
                                           Shared<PyVarianceParameter> innovation, Object initial_mean,
                                           Object initial_covariance) {
  // The initial moments are read before the coefficients, the reverse of the argument order, so a
  // bad initial_mean is reported first.
  Result<InitialMoments> moments = initial_moments(initial_mean, initial_covariance);
  if (!moments) {
    return fail(std::move(moments.error()));
  }
  Result<std::vector<double>> coefficients = real_vector(coefficients_arg.object.get(), "coefficients");
  if (!coefficients) {
    return fail(std::move(coefficients.error()));
  }
  return component(st::Component::ar(std::move(name), std::move(*coefficients), innovation->value,
                                      std::move(moments->mean), std::move(moments->covariance)));
}

// Returns a copy of the stored name.
std::string component_name(const PyStructuralComponent& self) { return self.component.name; }

// ----- StructuralModel

Result<PyStructuralModel> model(st::StructuralConfig config) {
  // The whole configuration is validated at once, covering every component together with the
  // observation variance and degrees of freedom.
  if (auto valid = config.validate(); !valid) {
    return fail(state_space_error(valid.error()));
  }
  return PyStructuralModel{std::move(config)};
}

Result<PyStructuralModel> model_new(std::vector<Shared<PyStructuralComponent>> components,
                                    Shared<PyVarianceParameter> observation_variance,
                                    std::optional<double> student_df) {
  // Each component is copied out of its shared Python object, so one component can appear in
  // several models.
  st::StructuralConfig config;
  config.components.reserve(components.size());
  for (const Shared<PyStructuralComponent>& c : components) config.components.push_back(c->component);
  config.observation_variance = observation_variance->value;
  config.student_df = student_df;
  // model validates the assembled configuration before it is stored.
  return model(std::move(config));
}

// The dimension is computed by the configuration from its components.
std::uint64_t model_dimension(const PyStructuralModel& self) { return self.config.dimension(); }
std::vector<std::string> model_component_names(const PyStructuralModel& self) {
  return structural_component_names(self.config);
}

// One exogenous row per time, or none when the argument is absent or None.
Result<std::optional<std::vector<std::vector<double>>>> exog_rows(const std::optional<Object>& exog) {
  // An absent argument gives an empty optional, which the engine takes as no exogenous rows.
  if (!exog) {
    return std::optional<std::vector<std::vector<double>>>();
  }
  Result<std::vector<std::vector<double>>> rows = real_matrix(exog->object.get(), "exog");
  if (!rows) {
    return fail(std::move(rows.error()));
  }
  return std::optional<std::vector<std::vector<double>>>(std::move(*rows));
}

Result<PyStructuralFit> model_fit(const PyStructuralModel& self, Object observations_arg,
                                  std::optional<Object> exog_arg, Maybe<std::uint64_t> chains,
                                  Maybe<std::uint64_t> draws, Maybe<std::uint64_t> warmup, Maybe<std::uint64_t> thin,
                                  Maybe<std::uint64_t> seed, Maybe<bool> store_states) {
  // The defaults match the docstring: 4 chains, 1000 draws, 500 warmup, thin 1, seed 42 and no
  // stored states.
  st::StructuralFitOptions options;
  options.chains = chains.value_or(4);
  options.draws = draws.value_or(1000);
  options.warmup = warmup.value_or(500);
  options.thin = thin.value_or(1);
  options.seed = seed.value_or(42);
  options.store_states = store_states.value_or(false);
  // The observations are read before exog, so a bad observations array is the one reported when
  // both are bad.
  Result<std::vector<double>> observations = real_vector(observations_arg.object.get(), "observations");
  if (!observations) {
    return fail(std::move(observations.error()));
  }
  auto exog = exog_rows(exog_arg);
  if (!exog) {
    return fail(std::move(exog.error()));
  }
  const st::StructuralConfig& config = self.config;
  // The configuration is referenced, not copied, while the fit runs with the engine's
  // interruptible wrapper; a refusal or interruption comes back as the error checked next.
  auto fitted = interruptible_engine([&] { return st::fit(*observations, *exog, config, options); });
  if (!fitted) {
    return fail(std::move(fitted.error()));
  }
  // The posterior goes into a shared pointer so the fit record and anything built from it can
  // share it without copying.
  return PyStructuralFit(std::make_shared<const st::StructuralPosterior>(std::move(*fitted)));
}

Result<PyStructuralForecast> model_prior_predict(const PyStructuralModel& self, std::uint64_t steps,
                                                 std::optional<Object> exog_arg, Maybe<std::uint64_t> draws_arg,
                                                 Maybe<std::uint64_t> seed_arg) {
  // The default seed for prior prediction is 43, distinct from fit's 42; the default draw count is
  // 1000.
  const std::uint64_t draws = draws_arg.value_or(1000);
  const std::uint64_t seed = seed_arg.value_or(43);
  auto exog = exog_rows(exog_arg);
  if (!exog) {
    return fail(std::move(exog.error()));
  }
  const st::StructuralConfig& config = self.config;
  auto simulated = interruptible_engine([&] { return config.prior_predict(steps, *exog, draws, seed); });
  if (!simulated) {
    return fail(std::move(simulated.error()));
  }
  // Component names are taken from the configuration at prediction time and stored with the
  // simulated paths.
  return PyStructuralForecast{std::make_shared<const st::StructuralPaths>(std::move(*simulated)),
                              structural_component_names(config)};
}

Result<std::string> model_to_json(const PyStructuralModel& self) {
  // Serialization can itself fail, and that refusal becomes StateSpaceError.
  auto text = self.config.to_json();
  if (!text) {
    return fail(state_space_error(text.error()));
  }
  return std::move(*text);
}

Result<PyStructuralModel> model_from_json(std::string value) {
  // A parse refusal becomes StateSpaceError with the engine's text.
  auto config = st::StructuralConfig::from_json(value);
  if (!config) {
    return fail(state_space_error(config.error()));
  }
  return PyStructuralModel{std::move(*config)};
}

}  // namespace

// No constructor is registered, so fixed and inverse_gamma are the only ways to get a value.
const bridge::ClassDef<PyVarianceParameter>& PyVarianceParameter::python_class() {
  using bridge::static_method;
  static const bridge::ClassDef<PyVarianceParameter> def{
      .name = "VarianceParameter",
      .doc = "An explicit fixed variance or independent inverse-gamma prior (shape, scale).",
      .constructor = std::nullopt,
      .methods =
          {
              static_method<&variance_fixed>("fixed", "fixed(value)\n--\n\n"),
              static_method<&variance_inverse_gamma>("inverse_gamma", "inverse_gamma(shape, scale)\n--\n\n"),
          },
      .properties = {},
      .slots = {},
  };
  return def;
}

// Components come only from the five static builders, each of which validates before returning.
const bridge::ClassDef<PyStructuralComponent>& PyStructuralComponent::python_class() {
  using bridge::static_method;
  static const bridge::ClassDef<PyStructuralComponent> def{
      .name = "StructuralComponent",
      .doc = "A named additive component with a proper initial Gaussian state prior.",
      .constructor = std::nullopt,
      .methods =
          {
              static_method<&component_level>("level",
                                              "level(name, innovation, initial_mean, initial_variance)\n--\n\n"),
              static_method<&component_trend>("trend",
                                              "trend(name, level_innovation, slope_innovation, initial_mean, "
                                              "initial_covariance, damping=1.0)\n--\n\n"),
              static_method<&component_seasonal>(
                  "seasonal", "seasonal(name, period, harmonics, innovation, initial_variance)\n--\n\n"),
              static_method<&component_regression>(
                  "regression",
                  "regression(name, initial_mean, initial_covariance, innovations=None)\n--\n\n"
                  "innovations=None makes all coefficients static; provide one variance per\n"
                  "coefficient to allow dynamic coefficients. Exog columns follow component order."),
              static_method<&component_ar>(
                  "ar", "ar(name, coefficients, innovation, initial_mean, initial_covariance)\n--\n\n"),
          },
      .properties = {bridge::property<&component_name>("name")},
      .slots = {},
  };
  return def;
}

// Construction goes through model_new, which validates; from_json is static and returns a new
// model.
const bridge::ClassDef<PyStructuralModel>& PyStructuralModel::python_class() {
  using bridge::method;
  using bridge::property;
  static const bridge::ClassDef<PyStructuralModel> def{
      .name = "StructuralModel",
      .doc = "StructuralModel(components, observation_variance, student_df=None)\n--\n\n",
      .constructor = bridge::constructor<&model_new>(),
      .methods =
          {
              method<&model_fit>("fit",
                                 "fit($self, observations, *, exog=None, chains=4, draws=1000, warmup=500, thin=1, "
                                 "seed=42, store_states=False)\n--\n\n"),
              method<&model_prior_predict>("prior_predict",
                                           "prior_predict($self, steps, *, exog=None, draws=1000, seed=43)\n--\n\n"),
              method<&model_to_json>("to_json", "to_json($self)\n--\n\n"),
              bridge::static_method<&model_from_json>("from_json", "from_json(value)\n--\n\n"),
          },
      .properties = {property<&model_dimension>("dimension"), property<&model_component_names>("component_names")},
      .slots = {},
  };
  return def;
}

}  // namespace zorvik_py
