// The result of a dynamic GLM fit: the configuration, the decoded draws of every chain, the panel sizes and
// two counters; its flat parameters and diagnostics, its complete consistency check, its forecast and its
// artifact JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/diagnostics/diagnostics.hpp"
#include "core/dynamic_glm/dynamic_glm_config.hpp"
#include "core/dynamic_glm/dynamic_glm_forecast.hpp"
#include "core/forecast/forecast_error.hpp"

namespace zorvik_core::dynamic_glm {

struct DynamicGlmPosterior {
  DynamicGlmConfig config;
  std::vector<std::vector<DynamicGlmDraw>> chains;     // [chain][draw]
  std::uint64_t groups = 0;                            // G
  std::uint64_t time_count = 0;                        // T, the fitted times
  std::uint64_t features = 0;                          // F; P = F + 1 coefficients per group and component
  std::vector<std::uint64_t> likelihood_evaluations;   // per chain, warm-up included
  std::uint64_t observed_count = 0;                    // non-NaN observations of the fitted panel

  std::uint64_t components() const { return family_components(config.family); }

  // Per component: "population_beta[c,j]" for j = 0..F, then per group "beta[c,g,j]" for j = 0..F and
  // "terminal_state[c,g]".
  std::vector<std::string> parameter_names() const;
  // [chain][draw][parameter] in the order of parameter_names; the terminal state is states[c][g][T - 1].
  std::vector<std::vector<std::vector<double>>> parameter_samples() const;
  // The same values in one flat block [chain][draw][parameter] (every chain with config.draws draws).
  std::vector<double> parameter_sample_block() const;
  // The state paths of one component in one flat block [chain][draw][group][time]; empty for a component
  // the family does not have.
  std::vector<double> state_samples(std::uint64_t component) const;
  diagnostics::DiagnosticsReport diagnostics() const;

  // The configuration, the dimensions, the size guard, then every draw's shapes, finiteness and the rules
  // of zero scales (exact equalities).
  std::expected<void, BayesianForecastError> validate() const;

  // Posterior predictive paths of `steps` future times under stream FCSTDGLM. exog is [group][step][feature]
  // (required when the fit had features), exposure [group][step] (count families only).
  std::expected<DynamicGlmForecast, BayesianForecastError> forecast(std::uint64_t steps, const Cube* exog,
                                                                    const Panel* exposure,
                                                                    std::uint64_t seed) const;
  // The same under a caller-chosen stream tag.
  std::expected<DynamicGlmForecast, BayesianForecastError> forecast_in_domain(std::uint64_t steps,
                                                                              const Cube* exog,
                                                                              const Panel* exposure,
                                                                              std::uint64_t seed,
                                                                              std::uint64_t tag) const;

  // The artifact: {"version":1,"posterior":{...},"observations":[[...]]}, compact, null for a missing
  // observation. Both directions validate the posterior and check the observations against it.
  std::expected<std::string, BayesianForecastError> to_json(const Panel& observations) const;
  static std::expected<std::pair<DynamicGlmPosterior, Panel>, BayesianForecastError> from_json(
      std::string_view text);

  bool operator==(const DynamicGlmPosterior&) const = default;
};

// The saved panel must have `groups` rows of `time_count` values, no infinity, `observed_count` non-NaN
// values and only values the family supports; else "saved observations do not match fitted metadata".
std::expected<void, BayesianForecastError> validate_saved_observations(const Panel& observations,
                                                                       const DynamicGlmPosterior& posterior);

}  // namespace zorvik_core::dynamic_glm
