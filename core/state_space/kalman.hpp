// The square-root Kalman filter and smoother of LinearGaussianStateSpace.
//
// One forward pass carries a root S of every covariance (S S^T = P) and gets each new root by
// orthogonalising the rows of a pre-array (modified Gram-Schmidt with one re-orthogonalisation), so no
// covariance is ever formed in order to be factored again. In smooth and sample modes the pass also keeps,
// per time, the Gaussian conditional of a state given the next one (gain J and root B), which the smoother
// and the state sampler consume backwards. Missing observations (NaN) skip their update.
//
// Storage: every per-time list is one flat block ([time][...] row-major), so a result reaches NumPy without
// copying; entry t of a filter or smoother list refers to the state observed by y(t).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/state_space/state_space_model.hpp"

namespace zorvik_core::state_space {

enum class PassMode : std::uint8_t { Filter = 0, Smooth = 1, Sample = 2 };

// The state at index t given the state at index t + 1 and the observations before position t:
// mean m(t) + J (x(t+1) - a(t+1)), covariance B B^T.
struct BackwardConditional {
  std::span<const double> gain;  // J, n x n
  std::span<const double> root;  // B, n x 2n
};

struct SquareRootPass {
  std::uint64_t dimension = 0;  // n
  std::uint64_t length = 0;     // N, the number of series values

  std::vector<double> backward_gains;         // N x n x n (empty in filter mode)
  std::vector<double> backward_roots;         // N x n x 2n (empty in filter mode)
  std::vector<double> final_root;             // n x n root of the last filtered covariance (of P0 when N = 0)
  std::vector<double> means;                  // (N + 1) x n filtered means, row 0 being a0
  std::vector<double> predicted_means;        // N x n, row t = a(t+1)
  std::vector<double> predicted_covariances;  // N x n x n (empty in sample mode)
  std::vector<double> filtered_covariances;   // N x n x n (empty in sample mode)
  double log_likelihood = 0.0;

  BackwardConditional backward(std::size_t t) const;
  // Checks the log-likelihood and every predicted and filtered moment for finiteness and moves the lists
  // into a filter result.
  Result<KalmanFilterResult> take_filter_result() &&;
};

// Orthonormal rows spanning the rows of an m x k matrix.
struct RowBasis {
  std::vector<double> coefficients;  // m x m: entry (r, i) is the coefficient of input row r on basis row i
  std::vector<double> basis;         // m x k: rows 0 .. rank-1 orthonormal, the rest zero
  std::vector<std::size_t> pivots;   // input row chosen at each step; its length is the rank
};

// Modified Gram-Schmidt with re-orthogonalisation on row-scaled copies, largest remaining row first (ties
// to the later row), stopping once the largest remaining norm is at most (m + k) 2^-46.
// nullopt when the input holds a non-finite value.
std::optional<RowBasis> orthogonal_rows(std::span<const double> a, std::size_t m, std::size_t k);

// M M^T (n x n) of an n x k row-major M.
std::vector<double> root_covariance(std::span<const double> m, std::size_t n, std::size_t k);

struct KalmanFilterResult {
  std::uint64_t dimension = 0;  // n
  std::uint64_t length = 0;     // N
  std::vector<double> predicted_means;        // N x n: a(t+1), the state given observations before t
  std::vector<double> predicted_covariances;  // N x n x n
  std::vector<double> filtered_means;         // N x n: m(t+1), the state given observations up to t
  std::vector<double> filtered_covariances;   // N x n x n
  double log_likelihood = 0.0;                // of the observed (non-NaN) values; 0 when none

  std::span<const double> predicted_mean(std::size_t t) const { return row(predicted_means, t, dimension); }
  std::span<const double> predicted_covariance(std::size_t t) const {
    return row(predicted_covariances, t, dimension * dimension);
  }
  std::span<const double> filtered_mean(std::size_t t) const { return row(filtered_means, t, dimension); }
  std::span<const double> filtered_covariance(std::size_t t) const {
    return row(filtered_covariances, t, dimension * dimension);
  }

  static std::span<const double> row(const std::vector<double>& block, std::size_t t, std::uint64_t width) {
    return std::span<const double>(block).subspan(t * width, width);
  }
};

struct KalmanSmootherResult {
  KalmanFilterResult filter;
  std::vector<double> smoothed_means;        // N x n: the state given the whole series
  std::vector<double> smoothed_covariances;  // N x n x n

  std::uint64_t dimension() const { return filter.dimension; }
  std::uint64_t length() const { return filter.length; }
  double log_likelihood() const { return filter.log_likelihood; }
  std::span<const double> smoothed_mean(std::size_t t) const {
    return KalmanFilterResult::row(smoothed_means, t, filter.dimension);
  }
  std::span<const double> smoothed_covariance(std::size_t t) const {
    return KalmanFilterResult::row(smoothed_covariances, t, filter.dimension * filter.dimension);
  }
};

}  // namespace zorvik_core::state_space
