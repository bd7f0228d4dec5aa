// Forecast path arrays [chain][draw][step] and their summaries: per-step means, quantiles and running sums.
//
// A path array is one flat block of values, chain after chain, draw after draw, `horizon` values per draw,
// so a forecast allocates once and hands its paths to NumPy without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "core/forecast/forecast_error.hpp"

namespace zorvik_core::forecast_common {

class PathArray {
 public:
  PathArray() = default;
  // Zero-filled paths: draws_per_chain[c] draws in chain c, each of `horizon` steps.
  PathArray(std::vector<std::uint64_t> draws_per_chain, std::size_t horizon);

  std::size_t chains() const { return draws_per_chain_.size(); }
  std::size_t draws(std::size_t chain) const { return static_cast<std::size_t>(draws_per_chain_[chain]); }
  const std::vector<std::uint64_t>& draws_per_chain() const { return draws_per_chain_; }
  std::size_t total_draws() const { return total_draws_; }
  std::size_t horizon() const { return horizon_; }

  std::span<double> path(std::size_t chain, std::size_t draw) {
    return {values_.data() + (chain_offset_[chain] + draw) * horizon_, horizon_};
  }
  std::span<const double> path(std::size_t chain, std::size_t draw) const {
    return {values_.data() + (chain_offset_[chain] + draw) * horizon_, horizon_};
  }
  // Draw i counted over all chains, chain-major.
  std::span<const double> path(std::size_t flat_draw) const {
    return {values_.data() + flat_draw * horizon_, horizon_};
  }
  double at(std::size_t chain, std::size_t draw, std::size_t step) const {
    return values_[(chain_offset_[chain] + draw) * horizon_ + step];
  }

  // Every value, [chain][draw][step].
  std::span<const double> values() const { return values_; }
  std::span<double> values() { return values_; }
  // Gives up the block (for handing to an owner that outlives this array).
  std::vector<double> release_values() { return std::move(values_); }

 private:
  std::vector<std::uint64_t> draws_per_chain_;
  std::vector<std::size_t> chain_offset_;  // flat draw index of each chain's first draw
  std::size_t total_draws_ = 0;
  std::size_t horizon_ = 0;
  std::vector<double> values_;
};

// Steps per path of a forecast's array; 0 when it has no chain or its first chain holds no draw.
inline std::uint64_t path_horizon(const PathArray& paths) {
  if (paths.chains() == 0 || paths.draws(0) == 0) return 0;
  return paths.horizon();
}

// One probability and its curve, one value per step.
struct ForecastQuantile {
  double probability = 0.0;
  std::vector<double> values;
};

// The horizon of a valid array: at least one chain, a draw in every chain, a positive horizon and finite
// values only.
std::expected<std::size_t, BayesianForecastError> validate_paths(const PathArray& paths);

// Per-step means over every chain and draw, by the diagnostics' scaled moments.
std::expected<std::vector<double>, BayesianForecastError> path_means(const PathArray& paths);

// One curve per probability in the order given. Each step's pooled values are ordered once (IEEE total order,
// -0 before +0) and every probability is read off that order by linear interpolation: a few probabilities
// select just the order statistics they read, at a cost that does not hinge on where the values sit or how
// far they spread, many sort the step. Small forecasts run on the calling thread, large ones one step per task
// on the pool.
std::expected<std::vector<ForecastQuantile>, BayesianForecastError> path_quantiles(
    const PathArray& paths, std::span<const double> probabilities);

// Running sums along each path; the first non-finite total fails the whole operation.
std::expected<PathArray, BayesianForecastError> cumulative_paths(const PathArray& paths);

// The interpolated quantile of an ascending list (n >= 1).
double sorted_quantile(std::span<const double> sorted, double probability);

}  // namespace zorvik_core::forecast_common
