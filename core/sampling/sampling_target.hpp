// What the transition kernels see of a model: a log density with its gradient over a flat unconstrained
// vector, and the coordinate spans of the declared parameters (the blocks of the inverse metric).
//
// One virtual call per leapfrog step is negligible beside a forward and reverse sweep, and keeps the kernels
// out of headers. The chain driver adapts a bound graph's evaluator to this interface; tests and benchmarks
// use analytic targets.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/sampling/mass_matrix.hpp"

namespace zorvik_core::sampler {

class LogDensityTarget {
 public:
  virtual ~LogDensityTarget() = default;
  // Log density at x; writes its gradient (dim entries) into `gradient`. Must not allocate.
  virtual double log_density_and_gradient(std::span<const double> x, std::span<double> gradient) = 0;
};

// Coordinate layout of a model: dim and one span per declared parameter, tiling 0 .. dim in order.
struct TargetLayout {
  std::uint64_t dim = 0;
  std::vector<mass_matrix::BlockSpan> spans;

  // One one-coordinate parameter per coordinate.
  static TargetLayout scalars(std::uint64_t dim) {
    TargetLayout l;
    l.dim = dim;
    for (std::uint64_t i = 0; i < dim; ++i) l.spans.push_back({i, 1});
    return l;
  }
  // A single parameter of `dim` coordinates.
  static TargetLayout one_block(std::uint64_t dim) {
    TargetLayout l;
    l.dim = dim;
    l.spans.push_back({0, dim});
    return l;
  }
};

}  // namespace zorvik_core::sampler
