// The dynamic generalised linear model for group-by-time panels: its settings, the checks of its panel
// inputs, the size guard every entry point shares, and the latent layout with its update blocks and its
// decoding into coefficients and states.
//
// Every group g has coefficients beta[k][g] around population coefficients b[k] and a random-walk state
// x[k][g][t] built from the group's own innovations plus innovations shared by all groups; the predictor of
// component k is eta = (beta_0 + x) + sum_j exog[g][t][j] beta_(j+1). All scales are fixed. What a fit samples
// is one whitened latent vector z of independent standard normals; coefficients, states and predictors are
// deterministic functions of it.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/forecast/forecast_error.hpp"

namespace zorvik_core::dynamic_glm {

using forecast_common::BayesianForecastError;

// Panel inputs as the callers hold them: [group][time] and [group][time][feature]. An absent optional
// input is a null pointer.
using Panel = std::vector<std::vector<double>>;
using Cube = std::vector<std::vector<std::vector<double>>>;

// The largest exactly representable count, 2^53 - 1.
inline constexpr double kMaxExactCount = 9007199254740991.0;

enum class Family : std::uint8_t { Poisson = 0, NegativeBinomial = 1, HurdleLogNormal = 2, Gaussian = 3 };

// "Poisson", "NegativeBinomial", "HurdleLogNormal" or "Gaussian" (the JSON text of the family).
std::string_view family_name(Family family);
// 2 for the hurdle family (0: location of the log amount, 1: occurrence logit), 1 otherwise.
inline std::uint64_t family_components(Family family) { return family == Family::HurdleLogNormal ? 2 : 1; }
inline bool is_count_family(Family family) {
  return family == Family::Poisson || family == Family::NegativeBinomial;
}

struct DynamicGlmConfig {
  Family family = Family::Poisson;
  double initial_mean = 0.0;             // prior mean of the component-0 population intercept
  double occurrence_initial_mean = 0.0;  // prior mean of the component-1 population intercept (hurdle only)
  double coefficient_sd = 1.0;
  double group_sd = 0.5;
  double process_sd = 0.1;
  double shared_process_sd = 0.0;
  double observation_sd = 1.0;  // Gaussian sd; sd of the log amount in the hurdle family
  double dispersion = 5.0;      // negative binomial size
  std::uint64_t chains = 4;
  std::uint64_t draws = 1000;
  std::uint64_t warmup = 1000;
  std::uint64_t thin = 1;
  std::uint64_t seed = 42;

  // Positive scales, then nonnegative scales, then finite means and positive counts, then the iteration
  // count warmup + draws * thin fitting in 64 bits.
  std::expected<void, BayesianForecastError> validate() const;
  bool operator==(const DynamicGlmConfig&) const = default;
};

// An invalid-configuration error with this message.
BayesianForecastError invalid(std::string message);

// Checks the optional exogenous cube and exposure against `groups` x `times` x `features` and the family.
// `times` is the fitted length for a fit and the number of steps for a forecast.
std::expected<void, BayesianForecastError> validate_design(const Cube* exog, const Panel* exposure,
                                                           std::uint64_t groups, std::uint64_t times,
                                                           std::uint64_t features, Family family);

// The number of features of an optional cube: the length of its first group's first row, 0 without one.
std::uint64_t feature_count(const Cube* exog);

// Refuses a product of sizes that overflows 64 bits or exceeds 25,000,000 values, under the label
// "dynamic GLM".
std::expected<void, BayesianForecastError> allocation(std::span<const std::uint64_t> sizes);
std::expected<void, BayesianForecastError> allocation(std::initializer_list<std::uint64_t> sizes);

// One block of latent coordinates [start, end) updated as a unit. `group` is absent for the population
// coefficients and for the shared innovations.
struct LatentBlock {
  std::optional<std::uint64_t> group;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t component = 0;
  bool operator==(const LatentBlock&) const = default;
};

// One decoded draw.
struct DynamicGlmDraw {
  std::vector<std::vector<double>> population_coefficients;        // [component][coefficient]
  std::vector<std::vector<std::vector<double>>> coefficients;      // [component][group][coefficient]
  std::vector<std::vector<std::vector<double>>> states;            // [component][group][time]
  bool operator==(const DynamicGlmDraw&) const = default;
};

// The shape of the latent vector. Component k occupies (G + 1)(P + T) coordinates from
// O_k = k (G + 1)(P + T): the population coefficients, then each group's P coefficients, then from
// S_k = O_k + (G + 1) P the T shared innovations, then each group's T own innovations.
struct Layout {
  std::uint64_t groups = 0;        // G
  std::uint64_t times = 0;         // T
  std::uint64_t coefficients = 0;  // P = features + 1
  std::uint64_t components = 0;    // K

  // Refuses a dimension (times + coefficients)(groups + 1) components that overflows 64 bits.
  static std::expected<Layout, BayesianForecastError> checked(std::uint64_t groups, std::uint64_t times,
                                                              std::uint64_t coefficients,
                                                              std::uint64_t components);

  // n = (T + P)(G + 1) K; only meaningful for a layout made by `checked`.
  std::uint64_t dimension() const { return (times + coefficients) * (groups + 1) * components; }
  std::uint64_t component_offset(std::uint64_t k) const { return k * (groups + 1) * (coefficients + times); }
  std::uint64_t innovation_offset(std::uint64_t k) const {
    return component_offset(k) + (groups + 1) * coefficients;
  }

  // 2 K (G + 1) blocks: per component the population block, the group coefficient blocks, the shared
  // innovation block and the group innovation blocks.
  std::vector<LatentBlock> blocks() const;

  // Coefficients and states of z (at least dimension() values) under the configuration's scales, with the
  // same arithmetic as the panel predictor.
  DynamicGlmDraw decode(std::span<const double> z, const DynamicGlmConfig& config) const;
  // The same into an existing draw, reusing its storage.
  void decode_into(std::span<const double> z, const DynamicGlmConfig& config, DynamicGlmDraw& out) const;

  bool operator==(const Layout&) const = default;
};

}  // namespace zorvik_core::dynamic_glm
