// Test-only entry point for the dynamic GLM's panel likelihood: the per-group log-likelihoods of a panel
// under predictor paths given from Python, so the masses and densities can be compared with SciPy's.
// Compiled only into a test build.
#include <string>
#include <vector>

#include "core/dynamic_glm/dynamic_glm.hpp"
#include "python_bindings/bridge/bridge.hpp"
#include "python_bindings/forecasting/dynamic_glm.hpp"

namespace zorvik_py {

namespace {

using namespace bridge;
namespace glm = zorvik_core::dynamic_glm;

// y, predictor and (hurdle only) occurrence are [group][time]; exposure as in a fit. The data must be what a
// fit accepts; the hook refuses only what would make the call itself meaningless.
Result<std::vector<double>> hook_group_log_likelihoods(std::string family_text, Object y_arg, Object predictor_arg,
                                                        std::optional<Object> occurrence_arg,
                                                        std::optional<Object> exposure_arg,
                                                        Maybe<double> observation_sd, Maybe<double> dispersion) {
  const std::optional<glm::Family> family = dynamic_glm_family(family_text);
  if (!family) return fail(value_error("unknown family"));
  Result<glm::Panel> y = real_matrix(y_arg.object.get(), "y");
  if (!y) return fail(std::move(y.error()));
  Result<glm::Panel> predictor = real_matrix(predictor_arg.object.get(), "predictor");
  if (!predictor) return fail(std::move(predictor.error()));
  glm::Panel occurrence;
  if (occurrence_arg) {
    Result<glm::Panel> read = real_matrix(occurrence_arg->object.get(), "occurrence");
    if (!read) return fail(std::move(read.error()));
    occurrence = std::move(*read);
  }
  Result<PanelInputs> inputs = panel_inputs(std::nullopt, exposure_arg);
  if (!inputs) return fail(std::move(inputs.error()));

  const std::size_t groups = y->size();
  const std::size_t times = groups == 0 ? 0 : (*y)[0].size();
  const bool hurdle = *family == glm::Family::HurdleLogNormal;
  auto shaped = [&](const glm::Panel& panel) {
    if (panel.size() != groups) return false;
    for (const auto& row : panel) {
      if (row.size() != times) return false;
    }
    return true;
  };
  if (groups == 0 || times == 0 || !shaped(*y) || !shaped(*predictor) || (hurdle && !shaped(occurrence)) ||
      (inputs->exposure && !shaped(*inputs->exposure))) {
    return fail(value_error("y, predictor, occurrence and exposure must share one nonempty [group][time] shape"));
  }

  glm::DynamicGlmConfig config;
  config.family = *family;
  config.observation_sd = observation_sd.value_or(1.0);
  config.dispersion = dispersion.value_or(5.0);
  auto layout = glm::Layout::checked(groups, times, 1, glm::family_components(*family));
  if (!layout) return fail(value_error(layout.error().to_string()));
  const glm::PanelLikelihood view(*y, config, *layout, nullptr, inputs->exposure_ptr());
  std::vector<double> values(groups);
  for (std::size_t g = 0; g < groups; ++g) {
    values[g] = view.group_log_likelihood(g, (*predictor)[g], hurdle ? std::span<const double>(occurrence[g])
                                                                     : std::span<const double>());
  }
  return values;
}

}  // namespace

Status add_dynamic_glm_test_hooks(Module& module) {
  return module.add_function(*function<&hook_group_log_likelihoods>(
      "dynamic_glm_group_log_likelihoods(family, y, predictor, occurrence=None, exposure=None, observation_sd=1.0, "
      "dispersion=5.0)\n--\n\n"));
}

}  // namespace zorvik_py
