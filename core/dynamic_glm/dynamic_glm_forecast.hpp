// Forecast paths of the dynamic GLM, [chain][draw][group][step] in one flat block per path set, and prior
// prediction (latent vectors drawn from their prior, forecast like a posterior).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/dynamic_glm/dynamic_glm_config.hpp"
#include "core/forecast/forecast_error.hpp"
#include "core/forecast/forecast_paths.hpp"

namespace zorvik_core::dynamic_glm {

using forecast_common::PathArray;

// One path set: draws_per_chain[c] draws in chain c, each with `groups` paths of `steps` values, stored
// chain after chain, draw after draw, group after group. An empty set has no chain.
class PanelPaths {
 public:
  PanelPaths() = default;
  // Zero-filled.
  PanelPaths(std::vector<std::uint64_t> draws_per_chain, std::size_t groups, std::size_t steps);

  bool empty() const { return draws_per_chain_.empty(); }
  std::size_t chains() const { return draws_per_chain_.size(); }
  std::size_t draws(std::size_t chain) const { return static_cast<std::size_t>(draws_per_chain_[chain]); }
  const std::vector<std::uint64_t>& draws_per_chain() const { return draws_per_chain_; }
  std::size_t total_draws() const { return total_draws_; }
  std::size_t groups() const { return groups_; }
  std::size_t steps() const { return steps_; }

  // All values of one draw, [group][step].
  std::span<double> draw(std::size_t chain, std::size_t draw) {
    return {values_.data() + (chain_offset_[chain] + draw) * groups_ * steps_, groups_ * steps_};
  }
  std::span<const double> draw(std::size_t chain, std::size_t draw) const {
    return {values_.data() + (chain_offset_[chain] + draw) * groups_ * steps_, groups_ * steps_};
  }
  std::span<const double> path(std::size_t chain, std::size_t draw, std::size_t group) const {
    return this->draw(chain, draw).subspan(group * steps_, steps_);
  }
  double at(std::size_t chain, std::size_t draw, std::size_t group, std::size_t step) const {
    return values_[((chain_offset_[chain] + draw) * groups_ + group) * steps_ + step];
  }

  // Every value, [chain][draw][group][step].
  std::span<const double> values() const { return values_; }
  std::span<double> values() { return values_; }
  // Gives up the block (for handing to an owner that outlives this set).
  std::vector<double> release_values() { return std::move(values_); }

  // A copy of group g's paths as a path array [chain][draw][step].
  PathArray group_paths(std::size_t group) const;
  // Per group the per-step means over all chains and draws (path_means of group_paths), [group][step].
  std::expected<std::vector<double>, BayesianForecastError> group_means() const;
  // Per probability, per group the per-step quantiles (path_quantiles of group_paths),
  // [probability][group * steps + step].
  std::expected<std::vector<std::vector<double>>, BayesianForecastError> group_quantiles(
      std::span<const double> probabilities) const;
  // The sum over groups, in group order from -0, of every draw's paths, [chain][draw][step]; nullopt when a
  // sum is not finite.
  std::optional<std::vector<double>> group_sums() const;

  bool operator==(const PanelPaths&) const = default;

 private:
  // Group g's paths into `out`, a path array of this set's draws and steps (reused across groups).
  void copy_group_paths(std::size_t group, PathArray& out) const;

  std::vector<std::uint64_t> draws_per_chain_;
  std::vector<std::size_t> chain_offset_;  // flat draw index of each chain's first draw
  std::size_t total_draws_ = 0;
  std::size_t groups_ = 0;
  std::size_t steps_ = 0;
  std::vector<double> values_;
};

// The four path sets of a forecast or prior prediction.
struct DynamicGlmForecast {
  PanelPaths mean;           // predictive mean of the observation given the draw and simulated state
  PanelPaths observation;    // one simulated observation (counts as whole-number doubles)
  PanelPaths occurrence;     // probability of a positive amount; hurdle family only, else empty
  PanelPaths positive_mean;  // mean of a positive amount; hurdle family only, else empty

  bool operator==(const DynamicGlmForecast&) const = default;
};

// Paths from the prior: `chains` x `draws` latent vectors (the configuration's counts and seed) over
// `groups` groups with every state starting at 0, forecast `steps` steps. exog is [group][step][feature],
// exposure [group][step] (count families only).
std::expected<DynamicGlmForecast, BayesianForecastError> prior_predictive(const DynamicGlmConfig& config,
                                                                          std::uint64_t groups,
                                                                          std::uint64_t steps,
                                                                          const Cube* exog,
                                                                          const Panel* exposure);

}  // namespace zorvik_core::dynamic_glm
