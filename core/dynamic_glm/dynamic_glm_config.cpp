/*
 * Checks the dynamic GLM settings and panel inputs and lays out the latent vector the fit samples.
 * validate and validate_design stop at the first problem and return it, while allocation and
 * Layout::checked guard sizes before any storage is created. blocks splits each component's
 * coordinates into update blocks. decode_into maps a whitened vector z to population coefficients,
 * group coefficients and random-walk states by scaling it with the configuration's fixed standard
 * deviations.
 */
#include "core/dynamic_glm/dynamic_glm_config.hpp"

#include <cmath>
#include <string>

#include "core/forecast/gibbs.hpp"
#include "platform/arith/checked.hpp"

namespace zorvik_core::dynamic_glm {

namespace arith = zorvik_platform::arith;

std::string_view family_name(Family family) {
  switch (family) {
    case Family::Poisson: return "Poisson";
    case Family::NegativeBinomial: return "NegativeBinomial";
    case Family::HurdleLogNormal: return "HurdleLogNormal";
    case Family::Gaussian: return "Gaussian";
  }
  // Reached only for a value outside the enumerators, which is then named as Poisson.
  return "Poisson";
}

BayesianForecastError invalid(std::string message) {
  return BayesianForecastError::invalid_configuration(std::move(message));
}

std::expected<void, BayesianForecastError> DynamicGlmConfig::validate() const {
  const struct {
    const char* name;
    double value;
  } positive[] = {{"coefficient_sd", coefficient_sd}, {"observation_sd", observation_sd}, {"dispersion", dispersion}};
  for (const auto& p : positive) {
    // The negated form also refuses NaN, since a comparison with NaN is false; for example,
    // coefficient_sd 0 or NaN is refused.
    if (!(std::isfinite(p.value) && p.value > 0.0)) {
      return std::unexpected(invalid(std::string(p.name) + " must be finite and positive"));
    }
  }
  const struct {
    const char* name;
    double value;
  } nonnegative[] = {{"group_sd", group_sd}, {"process_sd", process_sd}, {"shared_process_sd", shared_process_sd}};
  for (const auto& p : nonnegative) {
    // -0.0 >= 0.0 holds, so a negative zero passes.
    if (!(std::isfinite(p.value) && p.value >= 0.0)) {
      return std::unexpected(invalid(std::string(p.name) + " must be finite and nonnegative"));
    }
  }
  if (!std::isfinite(initial_mean) || !std::isfinite(occurrence_initial_mean) || chains == 0 || draws == 0 ||
      thin == 0) {
    return std::unexpected(invalid("finite initial means and positive chains/draws/thin required"));
  }
  // The products are used only to detect overflow; for example, draws of 2^63 with thin 2 is
  // refused.
  const auto retained = arith::checked_mul(draws, thin);
  if (!retained || !arith::checked_add(warmup, *retained)) {
    return std::unexpected(invalid("iteration count overflow"));
  }
  return {};
}

std::uint64_t feature_count(const Cube* exog) {
  // An empty cube, or an empty first group, counts as 0 features even if later groups hold rows;
  // validate_design then requires those rows to be empty.
  if (exog == nullptr || exog->empty() || (*exog)[0].empty()) return 0;
  return (*exog)[0][0].size();
}

std::expected<void, BayesianForecastError> validate_design(const Cube* exog, const Panel* exposure,
                                                           std::uint64_t groups, std::uint64_t times,
                                                           std::uint64_t features, Family family) {
  // A caller that passes a nonzero fitted feature count has to supply the cube. When the count
  // comes from feature_count, a null cube already gives 0.
  if (features > 0 && exog == nullptr) {
    return std::unexpected(invalid("future exog required for every fitted feature"));
  }
  if (exog != nullptr) {
    // Each loop condition checks ok, so the scan stops at the first wrong length or non-finite
    // value.
    bool ok = exog->size() == groups;
    for (std::size_t g = 0; ok && g < exog->size(); ++g) {
      const auto& rows = (*exog)[g];
      ok = rows.size() == times;
      for (std::size_t t = 0; ok && t < rows.size(); ++t) {
        ok = rows[t].size() == features;
        for (std::size_t j = 0; ok && j < rows[t].size(); ++j) ok = std::isfinite(rows[t][j]);
      }
    }
    if (!ok) return std::unexpected(invalid("exog must have shape [group,time,feature] with finite values"));
  }
  if (exposure != nullptr) {
    // Exposure for a non-count family is refused before its shape is looked at.
    if (!is_count_family(family)) return std::unexpected(invalid("exposure is supported only for count families"));
    bool ok = exposure->size() == groups;
    for (std::size_t g = 0; ok && g < exposure->size(); ++g) {
      const auto& row = (*exposure)[g];
      ok = row.size() == times;
      // Zero exposure passes here; the fit separately refuses positive counts observed at zero
      // exposure.
      for (std::size_t t = 0; ok && t < row.size(); ++t) ok = std::isfinite(row[t]) && row[t] >= 0.0;
    }
    if (!ok) {
      return std::unexpected(invalid("exposure must have shape [group,time] with finite nonnegative values"));
    }
  }
  return {};
}

std::expected<void, BayesianForecastError> allocation(std::span<const std::uint64_t> sizes) {
  // A present refusal means the product of the sizes overflowed or was over the cap.
  if (auto refused = forecast_common::check_value_count(forecast_common::checked_count(sizes), "dynamic GLM")) {
    return std::unexpected(refused->to_forecast_error());
  }
  return {};
}

std::expected<void, BayesianForecastError> allocation(std::initializer_list<std::uint64_t> sizes) {
  return allocation(std::span<const std::uint64_t>(sizes.begin(), sizes.size()));
}

std::expected<Layout, BayesianForecastError> Layout::checked(std::uint64_t groups, std::uint64_t times,
                                                             std::uint64_t coefficients, std::uint64_t components) {
  // The dimension is worked out only to detect overflow. For example, groups 2, times 10,
  // coefficients 3 and components 2 give 13 · 3 · 2 = 78.
  const auto per_group = arith::checked_add(times, coefficients);
  const auto rows = arith::checked_add(groups, 1);
  std::optional<std::uint64_t> n;
  if (per_group && rows) n = arith::checked_mul(*per_group, *rows);
  if (n) n = arith::checked_mul(*n, components);
  if (!n) return std::unexpected(invalid("latent layout dimension overflow"));
  return Layout{groups, times, coefficients, components};
}

std::vector<LatentBlock> Layout::blocks() const {
  std::vector<LatentBlock> out;
  // Per component there is one population block plus G group coefficient blocks, and one shared
  // innovation block plus G group innovation blocks.
  out.reserve(static_cast<std::size_t>(2 * components * (groups + 1)));
  const std::uint64_t p = coefficients;
  const std::uint64_t t = times;
  for (std::uint64_t k = 0; k < components; ++k) {
    const std::uint64_t o = component_offset(k);
    const std::uint64_t s = innovation_offset(k);
    out.push_back({std::nullopt, o, o + p, k});
    // Group g's coefficients follow the population block. For G 2, P 3, T 10 and K 1 the blocks
    // are [0,3), [3,6), [6,9), [9,19), [19,29) and [29,39), covering all 39 coordinates.
    for (std::uint64_t g = 0; g < groups; ++g) out.push_back({g, o + (g + 1) * p, o + (g + 2) * p, k});
    out.push_back({std::nullopt, s, s + t, k});
    for (std::uint64_t g = 0; g < groups; ++g) out.push_back({g, s + (g + 1) * t, s + (g + 2) * t, k});
  }
  return out;
}

DynamicGlmDraw Layout::decode(std::span<const double> z, const DynamicGlmConfig& config) const {
  DynamicGlmDraw draw;
  decode_into(z, config, draw);
  return draw;
}

void Layout::decode_into(std::span<const double> z, const DynamicGlmConfig& config, DynamicGlmDraw& out) const {
  const std::size_t k_count = components;
  const std::size_t g_count = groups;
  const std::size_t p = coefficients;
  const std::size_t t_count = times;
  out.population_coefficients.resize(k_count);
  out.coefficients.resize(k_count);
  out.states.resize(k_count);
  for (std::size_t k = 0; k < k_count; ++k) {
    const std::size_t o = component_offset(k);
    const std::size_t s = innovation_offset(k);
    // Component 0 centres its intercept on initial_mean and component 1 on
    // occurrence_initial_mean.
    const double mu = k == 0 ? config.initial_mean : config.occurrence_initial_mean;
    auto& b = out.population_coefficients[k];
    b.resize(p);
    for (std::size_t j = 0; j < p; ++j) b[j] = config.coefficient_sd * z[o + j];
    // Only the intercept, coefficient 0, is shifted by the prior mean; the other population
    // coefficients are centred at zero.
    b[0] = mu + b[0];
    out.coefficients[k].resize(g_count);
    out.states[k].resize(g_count);
    for (std::size_t g = 0; g < g_count; ++g) {
      auto& beta = out.coefficients[k][g];
      beta.resize(p);
      const std::size_t base = o + (g + 1) * p;
      // Group coefficients scatter around the population ones; with group_sd 0 every group gets
      // exactly b.
      for (std::size_t j = 0; j < p; ++j) beta[j] = config.group_sd * z[base + j] + b[j];
      auto& path = out.states[k][g];
      path.resize(t_count);
      const std::size_t own = s + (g + 1) * t_count;
      double x = 0.0;
      for (std::size_t t = 0; t < t_count; ++t) {
        // The walk starts at zero and adds the group's own innovation and the shared innovation
        // z[s + t], which all groups share. With process_sd 0.1, no shared scale and own
        // innovations [1, 1], the path is [0.1, 0.2].
        x = x + (config.process_sd * z[own + t] + config.shared_process_sd * z[s + t]);
        path[t] = x;
      }
    }
  }
}

}  // namespace zorvik_core::dynamic_glm
