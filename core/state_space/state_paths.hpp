// Random operations of the state-space model: a joint draw of the whole state path given a series (forward
// filtering, backward sampling), a draw of the next state given the current one, and multivariate normal
// draws from a covariance or from a root. Every standard normal comes from the caller's generator (Ziggurat
// sampler) in the order documented per function, so a chain reproduces from its stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/state_space/kalman.hpp"
#include "core/state_space/state_space_model.hpp"

namespace zorvik_core::state_space {

namespace detail {
class PassEngine;
}

// N + 1 states of n values, flat: row 0 is the pre-sample state x(0), row s the state observed by the series
// value at position s - 1.
struct StatePath {
  std::uint64_t dimension = 0;  // n
  std::uint64_t states = 0;     // N + 1
  std::vector<double> values;   // states x n

  std::span<const double> state(std::size_t s) const {
    return std::span<const double>(values).subspan(s * dimension, dimension);
  }
};

// One chain's buffers for repeated path draws: the sample-mode pass and the path. Sized by the first draw
// for a given (n, N) and reused afterwards, so a Gibbs iteration allocates nothing. Everything but `path`
// is scratch (`pass` holds the filtered means and backward conditionals of the last draw). Movable, not
// copyable: each chain owns one.
struct StatePathWorkspace {
  StatePath path;

  // scratch of the forward pass and the backward draw
  SquareRootPass pass;
  std::vector<double> work;
  std::vector<double> normals;
  std::unique_ptr<detail::PassEngine> engine;

  StatePathWorkspace();
  ~StatePathWorkspace();
  StatePathWorkspace(StatePathWorkspace&&) noexcept;
  StatePathWorkspace& operator=(StatePathWorkspace&&) noexcept;
};

// mean + root z for k fresh standard normals z(0..k-1) drawn in order (root n x k, row-major); each row's
// sum runs from the first product in increasing j and is then added to the mean.
// NumericalFailure "FFBS produced a non-finite state draw".
Result<std::vector<double>> sample_from_factor(std::span<const double> mean, std::span<const double> root,
                                               std::size_t n, std::size_t k, ChaCha8& rng);
// The same into `out` (n values, may alias `mean`), drawing the normals into `normals` (k values).
Result<void> sample_from_factor_into(std::span<const double> mean, std::span<const double> root, std::size_t n,
                                     std::size_t k, ChaCha8& rng, std::span<double> normals,
                                     std::span<double> out);

namespace detail {

// sample_from_factor_into (into `out`, n values; `acc` is scratch of n) for a root whose columns from
// `active` on are +0 in every row: the backward roots past T S and the process root's rank. Those terms are
// +0 x finite, signed zeros that leave any nonzero sum as it is, so a row's sum stops at `active` unless it
// is still zero there; then the remaining terms are added as in the full sum, giving the same signed zero.
// All k normals are drawn.
Result<void> sample_from_zero_tail_root(std::span<const double> mean, const double* root, std::size_t n,
                                        std::size_t k, std::size_t active, ChaCha8& rng, double* normals,
                                        double* acc, double* out);

}  // namespace detail

// One draw from N(mean, covariance) through positive_semidefinite_factor (computed on every call); `label`
// names the covariance in messages ("process covariance", "initial covariance").
Result<std::vector<double>> sample_multivariate_normal(std::string_view label, std::span<const double> mean,
                                                       std::span<const double> covariance, std::size_t n,
                                                       ChaCha8& rng);

}  // namespace zorvik_core::state_space
