// Exact Gaussian multi-step forecasts of a state-space model with fixed parameters: the series is filtered,
// the last filtered moments are propagated h steps, and the result holds the per-step state and
// observation moments, the joint covariance of the h future observations and the moments of their running
// sums, from which pointwise and cumulative intervals are formed. No random numbers are involved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/state_space/state_space_model.hpp"

namespace zorvik_core::state_space {

struct GaussianInterval {
  std::vector<double> lower;
  std::vector<double> upper;
};

// Step j = 0 is the first step after the last series value.
struct ForecastResult {
  std::uint64_t dimension = 0;  // n
  std::uint64_t horizon = 0;    // h
  std::vector<double> state_means;                       // h x n
  std::vector<double> state_covariances;                 // h x n x n
  std::vector<double> observation_means;                 // h
  std::vector<double> observation_variances;             // h, each > 0
  std::vector<double> observation_covariance;            // h x h: Cov(y(i), y(j)) of the future observations
  std::vector<double> cumulative_observation_means;      // h: mean of y(0) + ... + y(j)
  std::vector<double> cumulative_observation_variances;  // h: variance of that sum

  std::span<const double> state_mean(std::size_t j) const {
    return std::span<const double>(state_means).subspan(j * dimension, dimension);
  }
  std::span<const double> state_covariance(std::size_t j) const {
    return std::span<const double>(state_covariances).subspan(j * dimension * dimension, dimension * dimension);
  }

  Result<GaussianInterval> observation_interval(double level) const;
  Result<GaussianInterval> cumulative_observation_interval(double level) const;
};

// (mean - s, s + mean) with s = sqrt(variance) q and q the standard normal quantile at level / 2 + 1 / 2,
// over the common length; InvalidParameter unless 0 < level < 1.
Result<GaussianInterval> gaussian_interval(std::span<const double> means, std::span<const double> variances,
                                           double level);

// The standard normal quantile by Acklam's rational approximation (no refinement step); -inf for p <= 0,
// +inf for p >= 1.
double normal_quantile(double p);

// An empty list with room for `count` doubles, or InvalidParameter "the {label} ({count} entries) cannot be
// allocated; reduce the forecast horizon".
Result<std::vector<double>> try_with_capacity(std::uint64_t count, std::string_view label);

}  // namespace zorvik_core::state_space
