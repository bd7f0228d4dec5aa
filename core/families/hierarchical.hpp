// Three-level partial pooling of the means of many short series ("programs") grouped into groups:
//   y[i][t] ~ N(m_i, V) for every finite value of program i (NaN is missing),
//   m_i ~ N(theta_g(i), sigma2_P),  theta_g ~ N(mu, tau2_G),  mu ~ N(m0, s0),
//   V, sigma2_P, tau2_G inverse-gamma.
// Fitted by Gibbs sampling on per-program sufficient statistics; forecast by holding each program's mean
// fixed over the horizon and adding observation noise.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/diagnostics/diagnostics.hpp"
#include "core/families/local_level.hpp"
#include "core/forecast/forecast_error.hpp"
#include "core/forecast/forecast_paths.hpp"
#include "platform/random/chacha.hpp"

namespace zorvik_core::hierarchical {

using bayesian_forecast::InverseGammaPrior;
using forecast_common::AllocationLimitError;
using forecast_common::BayesianForecastError;
using forecast_common::ForecastQuantile;
using forecast_common::PathArray;
using zorvik_platform::random::ChaCha8;

// The hierarchical posterior may hold twice the values of the other fits.
inline constexpr std::uint64_t MAX_POSTERIOR_VALUES = 50'000'000;

struct HierarchicalMeanConfig {
  InverseGammaPrior group_variance_prior;
  InverseGammaPrior program_variance_prior;
  InverseGammaPrior observation_variance_prior;
  double population_mean_prior = 0.0;      // m0, prior mean of mu
  double population_variance_prior = 1.0;  // s0, prior variance of mu
  std::uint64_t chains = 4;
  std::uint64_t warmup = 1000;
  std::uint64_t draws = 1000;
  std::uint64_t thin = 1;
  std::uint64_t seed = 0;
};

struct HierarchicalMeanPosteriorDraw {
  std::vector<double> group_means;    // G values
  std::vector<double> program_means;  // P values
  double population_mean = 0.0;
  double group_variance = 0.0;
  double program_variance = 0.0;
  double observation_variance = 0.0;
  bool operator==(const HierarchicalMeanPosteriorDraw&) const = default;
};

// Forecast paths: state_paths [chain][draw][program] (the draw's program means, P values), and
// observation_paths [chain][draw][program * H + step] (P x H values, program-major).
struct HierarchicalMeanForecast {
  PathArray state_paths;
  PathArray observation_paths;
  std::vector<std::uint64_t> group_index;
  std::uint64_t group_count = 0;
  std::uint64_t horizon = 0;

  // Draws per chain (those of the first chain), 0 without chains.
  std::uint64_t draw_count() const;
  std::expected<std::vector<ForecastQuantile>, BayesianForecastError> state_quantiles(
      std::span<const double> probabilities) const;
  std::expected<std::vector<double>, BayesianForecastError> state_means_by_program() const;
  std::expected<std::vector<double>, BayesianForecastError> observation_means() const;
  std::expected<std::vector<ForecastQuantile>, BayesianForecastError> observation_quantiles(
      std::span<const double> probabilities) const;
  // Per draw the sums over each group's programs, G x H values group-major; and over all programs, H values.
  std::expected<PathArray, BayesianForecastError> group_observation_paths() const;
  std::expected<PathArray, BayesianForecastError> total_observation_paths() const;
};

struct HierarchicalMeanPosterior {
  std::vector<std::vector<HierarchicalMeanPosteriorDraw>> draws;  // [chain][draw]
  std::vector<std::uint64_t> group_index;                          // one group per program
  std::vector<std::uint64_t> finite_counts;                        // finite values per program
  std::uint64_t group_count = 0;

  // "population_mean", "group_variance", "program_variance", "observation_variance", "group_mean[g]" for
  // every group, then "program_mean[i]" for every program.
  std::vector<std::string> parameter_names() const;
  diagnostics::DiagnosticsReport diagnostics() const;
  std::expected<HierarchicalMeanForecast, BayesianForecastError> forecast(std::uint64_t horizon,
                                                                          std::uint64_t seed) const;
};

// The checks of the population mean's prior mean and variance, shared by the fit and the model class.
std::expected<void, BayesianForecastError> check_population_prior(double mean, double variance);

std::expected<HierarchicalMeanPosterior, BayesianForecastError> fit_hierarchical_mean(
    std::span<const std::vector<double>> series, std::span<const std::uint64_t> group_index,
    const HierarchicalMeanConfig& config);

// The posterior size guard: chains * draws * (programs + groups + 4) against MAX_POSTERIOR_VALUES, labelled
// "hierarchical posterior".
std::optional<AllocationLimitError> check_posterior_size(std::uint64_t chains, std::uint64_t draws,
                                                         std::uint64_t programs, std::uint64_t groups);

// One draw from N(b / q, 1 / q), given the weighted sum b and the precision q.
std::expected<double, BayesianForecastError> sample_normal_precision(ChaCha8& rng, double weighted_sum,
                                                                     double precision);

}  // namespace zorvik_core::hierarchical
