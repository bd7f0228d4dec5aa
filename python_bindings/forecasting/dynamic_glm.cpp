// `BayesianDynamicGLM`, its four factory functions and the registration of the dynamic GLM names. The fit and
// forecast classes are in dynamic_glm_results.cpp.
#include "python_bindings/forecasting/dynamic_glm.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace zorvik_py {

namespace glm = zorvik_core::dynamic_glm;

using bridge::fail;
using bridge::Maybe;
using bridge::Object;
using bridge::Result;
using bridge::Status;

// Matching is exact and lowercase. Any other text gives nullopt, which build_model turns into an
// error.
std::optional<glm::Family> dynamic_glm_family(std::string_view text) {
  if (text == "poisson") return glm::Family::Poisson;
  if (text == "negative_binomial") return glm::Family::NegativeBinomial;
  if (text == "hurdle_lognormal") return glm::Family::HurdleLogNormal;
  if (text == "gaussian") return glm::Family::Gaussian;
  return std::nullopt;
}

namespace {

using U64 = Maybe<std::uint64_t>;
using F64 = Maybe<double>;

// The keyword list shared by the constructor and the factories, as it reads in their text signatures.
#define ZORVIK_DGLM_SCALE_KEYWORDS                                                                         \
  "initial_mean=0.0, occurrence_initial_mean=0.0, coefficient_sd=1.0, group_sd=0.5, process_sd=0.1, " \
  "shared_process_sd=0.0, observation_sd=1.0, dispersion=5.0"

// The family first (an unknown text wins over a bad scale), then the engine's own checks of the scales.
Result<PyDynamicGLM> build_model(std::optional<glm::Family> family, F64 initial_mean, F64 occurrence_initial_mean,
                                 F64 coefficient_sd, F64 group_sd, F64 process_sd, F64 shared_process_sd,
                                 F64 observation_sd, F64 dispersion) {
  // An unknown family raises InferenceError, not ValueError.
  if (!family) {
    return fail(inference_error_text("family must be poisson, negative_binomial, hurdle_lognormal, or gaussian"));
  }
  // These scale defaults match the ones written in ZORVIK_DGLM_SCALE_KEYWORDS.
  glm::DynamicGlmConfig config;
  config.family = *family;
  config.initial_mean = initial_mean.value_or(0.0);
  config.occurrence_initial_mean = occurrence_initial_mean.value_or(0.0);
  config.coefficient_sd = coefficient_sd.value_or(1.0);
  config.group_sd = group_sd.value_or(0.5);
  config.process_sd = process_sd.value_or(0.1);
  config.shared_process_sd = shared_process_sd.value_or(0.0);
  config.observation_sd = observation_sd.value_or(1.0);
  config.dispersion = dispersion.value_or(5.0);
  // The schedule is filled with the fit defaults so validate() checks a complete configuration.
  // fit and prior_predictive override these fields per call.
  config.chains = 4;
  config.draws = 1000;
  config.warmup = 1000;
  config.thin = 1;
  config.seed = 42;
  // The engine's validation error is converted, so a bad scale is refused when the model is built
  // rather than at fit time.
  Result<void> valid = forecast_result(config.validate());
  if (!valid) {
    return fail(std::move(valid.error()));
  }
  return PyDynamicGLM{config};
}

Result<PyDynamicGLM> model_new(Maybe<std::string> family, F64 initial_mean, F64 occurrence_initial_mean,
                               F64 coefficient_sd, F64 group_sd, F64 process_sd, F64 shared_process_sd,
                               F64 observation_sd, F64 dispersion) {
  // The family defaults to "poisson". An unrecognised text reaches build_model as nullopt.
  return build_model(dynamic_glm_family(family.value_or("poisson")), initial_mean, occurrence_initial_mean,
                     coefficient_sd, group_sd, process_sd, shared_process_sd, observation_sd, dispersion);
}

// The family is fixed by the template argument, so the four factories take no family keyword.
template <glm::Family Fixed>
Result<PyDynamicGLM> factory(F64 initial_mean, F64 occurrence_initial_mean, F64 coefficient_sd, F64 group_sd,
                             F64 process_sd, F64 shared_process_sd, F64 observation_sd, F64 dispersion) {
  return build_model(Fixed, initial_mean, occurrence_initial_mean, coefficient_sd, group_sd, process_sd,
                     shared_process_sd, observation_sd, dispersion);
}

Result<PyDynamicGLMFit> model_fit(const PyDynamicGLM& self, Object y_arg, std::optional<Object> exog_arg,
                                  std::optional<Object> exposure_arg, U64 chains, U64 draws, U64 warmup, U64 thin,
                                  U64 seed) {
  // y must already be a matrix with a group axis; a single series is written as one row.
  Result<glm::Panel> y = real_matrix(y_arg.object.get(), "y");
  if (!y) {
    return fail(std::move(y.error()));
  }
  // Exog and exposure are both optional; the engine receives pointers from inputs, which may stand
  // for an absent argument.
  Result<PanelInputs> inputs = panel_inputs(exog_arg, exposure_arg);
  if (!inputs) {
    return fail(std::move(inputs.error()));
  }
  // The model's config is copied, so per-call schedule values never change the model object. The
  // defaults are 4, 1000, 1000, 1 and 42.
  glm::DynamicGlmConfig config = self.config;
  config.chains = chains.value_or(4);
  config.draws = draws.value_or(1000);
  config.warmup = warmup.value_or(1000);
  config.thin = thin.value_or(1);
  config.seed = seed.value_or(42);
  auto fitted = interruptible_engine(
      [&] { return glm::fit_dynamic_glm(*y, inputs->exog_ptr(), inputs->exposure_ptr(), config); });
  if (!fitted) {
    return fail(std::move(fitted.error()));
  }
  // y moves into the fit only after the engine returns, since the engine reads it by reference
  // during the run.
  return PyDynamicGLMFit(std::make_shared<const glm::DynamicGlmPosterior>(std::move(*fitted)), std::move(*y));
}

Result<PyDynamicGLMForecast> model_prior_predictive(const PyDynamicGLM& self, std::uint64_t steps, U64 groups,
                                                    std::optional<Object> exog_arg,
                                                    std::optional<Object> exposure_arg, U64 chains, U64 draws,
                                                    U64 seed) {
  Result<PanelInputs> inputs = panel_inputs(exog_arg, exposure_arg);
  if (!inputs) {
    return fail(std::move(inputs.error()));
  }
  // warmup and thin stay the model's: prior prediction only validates them.
  glm::DynamicGlmConfig config = self.config;
  // Prior prediction defaults to one chain, unlike fit's four.
  config.chains = chains.value_or(1);
  config.draws = draws.value_or(1000);
  config.seed = seed.value_or(42);
  // With no observed panel, the number of groups to simulate comes from this argument and defaults
  // to 1.
  const std::uint64_t group_count = groups.value_or(1);
  auto simulated = interruptible_engine([&] {
    return glm::prior_predictive(config, group_count, steps, inputs->exog_ptr(), inputs->exposure_ptr());
  });
  if (!simulated) {
    return fail(std::move(simulated.error()));
  }
  return PyDynamicGLMForecast{std::make_shared<const glm::DynamicGlmForecast>(std::move(*simulated))};
}

}  // namespace

// Built once; the constructor is model_new, so BayesianDynamicGLM() with no arguments gives a
// Poisson model.
const bridge::ClassDef<PyDynamicGLM>& PyDynamicGLM::python_class() {
  static const bridge::ClassDef<PyDynamicGLM> def{
      .name = "BayesianDynamicGLM",
      .doc = "BayesianDynamicGLM(family=\"poisson\", *, " ZORVIK_DGLM_SCALE_KEYWORDS ")\n--\n\n"
             "Latent-Gaussian dynamic panel model fitted by block elliptical slice sampling.\n"
             "Every input keeps a group axis, including a single series, written y=[[...]].\n"
             "Scales and the negative-binomial dispersion are fixed; regression coefficients and state paths are "
             "inferred jointly.\n"
             "The design automatically includes an intercept.",
      .constructor = bridge::constructor<&model_new>(),
      .methods =
          {
              bridge::method<&model_prior_predictive>(
                  "prior_predictive",
                  "prior_predictive($self, steps, *, groups=1, exog=None, exposure=None, chains=1, draws=1000, "
                  "seed=42)\n--\n\n"),
              bridge::method<&model_fit>("fit",
                                         "fit($self, y, *, exog=None, exposure=None, chains=4, draws=1000, "
                                         "warmup=1000, thin=1, seed=42)\n--\n\n"),
          },
      .properties = {},
      .slots = {},
  };
  return def;
}

Status register_dynamic_glm(bridge::Module& module) {
  Status added = module.add_class<PyDynamicGLM>();
  if (added) added = module.add_class<PyDynamicGLMFit>();
  if (added) added = module.add_class<PyDynamicGLMForecast>();
  // The Gaussian family is exposed under the name BayesianHierarchicalDynamicRegression.
  const bridge::FunctionDef* factories[] = {
      bridge::function<&factory<glm::Family::Poisson>>(
          "BayesianDynamicPoisson(*, " ZORVIK_DGLM_SCALE_KEYWORDS ")\n--\n\n"),
      bridge::function<&factory<glm::Family::NegativeBinomial>>(
          "BayesianDynamicNegativeBinomial(*, " ZORVIK_DGLM_SCALE_KEYWORDS ")\n--\n\n"),
      bridge::function<&factory<glm::Family::HurdleLogNormal>>(
          "BayesianDynamicHurdleLogNormal(*, " ZORVIK_DGLM_SCALE_KEYWORDS ")\n--\n\n"),
      bridge::function<&factory<glm::Family::Gaussian>>(
          "BayesianHierarchicalDynamicRegression(*, " ZORVIK_DGLM_SCALE_KEYWORDS ")\n--\n\n"),
  };
  // Stops at the first failed addition, including a failed class registration, and returns that
  // status.
  for (const bridge::FunctionDef* def : factories) {
    if (!added) break;
    added = module.add_function(*def);
  }
  return added;
}

#undef ZORVIK_DGLM_SCALE_KEYWORDS

}  // namespace zorvik_py
