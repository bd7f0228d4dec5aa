// Gamma variates with shape and scale (mean shape * scale).
//
// Shape exactly 1: one standard exponential variate times 1 / (1 / scale).
// Shape above 1: Marsaglia and Tsang with d = shape + (-0.3333333333333333) and c = 1 / sqrt(9d); each
//   attempt takes one standard normal x (Ziggurat) and, when v = (1 + c x)^3 is positive, one open01 draw U,
//   accepting when U < 1 - 0.0331 x^4 or ln U < x^2 / 2 + d (1 - v + ln v); the variate is d v scale.
// Shape below 1: one open01 draw U first, then the shape + 1 variate (same scale) times U^(1 / shape).
#pragma once

#include <expected>

#include "platform/random/chacha.hpp"
#include "platform/random/distribution_error.hpp"

namespace zorvik_platform::random {

class Gamma {
 public:
  // Shape and scale must be greater than 0 (NaN is refused); the shape is tested first.
  static std::expected<Gamma, DistributionError> create(double shape, double scale);

  double sample(ChaCha8& rng) const;

  double shape() const { return shape_; }
  double scale() const { return scale_; }

 private:
  enum class Method { Exponential, MarsagliaTsang, BoostedSmallShape };

  Gamma() = default;
  double marsaglia_tsang(ChaCha8& rng) const;

  Method method_ = Method::Exponential;
  double shape_ = 1.0;
  double scale_ = 1.0;
  double exp_multiplier_ = 1.0;  // 1 / (1 / scale), for shape 1
  double d_ = 0.0;                // Marsaglia-Tsang constants of the shape (or shape + 1 when boosted)
  double c_ = 0.0;
  double inv_shape_ = 0.0;        // boost exponent 1 / shape
};

}  // namespace zorvik_platform::random
