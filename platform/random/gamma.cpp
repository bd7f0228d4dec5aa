/*
 * Samples Gamma variates. create checks shape and scale, picks one of three methods and fixes its
 * constants; sample dispatches, and the boosted method wraps the same Marsaglia-Tsang loop.
 */
#include "platform/random/gamma.hpp"

#include <cmath>

#include "platform/random/uniform.hpp"
#include "platform/random/ziggurat.hpp"

namespace zorvik_platform::random {

std::expected<Gamma, DistributionError> Gamma::create(double shape, double scale) {
  if (!(shape > 0.0)) return std::unexpected(DistributionError{DistributionError::Kind::GammaShapeNotPositive});
  if (!(scale > 0.0)) return std::unexpected(DistributionError{DistributionError::Kind::GammaScaleNotPositive});
  Gamma g;
  g.shape_ = shape;
  g.scale_ = scale;
  if (shape == 1.0) {
    g.method_ = Method::Exponential;
    g.exp_multiplier_ = 1.0 / (1.0 / scale);
    return g;
  }
  double large = shape;
  if (shape < 1.0) {
    g.method_ = Method::BoostedSmallShape;
    g.inv_shape_ = 1.0 / shape;
    // Example shape = 0.5: the loop runs with 1.5, so d ≈ 1.1667, c = 1 / sqrt(10.5) ≈ 0.3086, and
    // the boost exponent is 2.
    large = shape + 1.0;
  } else {
    g.method_ = Method::MarsagliaTsang;
  }
  g.d_ = large + (-0.3333333333333333);
  g.c_ = 1.0 / std::sqrt(9.0 * g.d_);
  return g;
}

double Gamma::marsaglia_tsang(ChaCha8& rng) const {
  for (;;) {
    const double x = standard_normal(rng);
    const double v_cbrt = 1.0 + c_ * x;
    // v ≤ 0 has no logarithm, so the attempt ends before drawing U; a rejected attempt here
    // consumes only normal draws.
    if (v_cbrt <= 0.0) continue;
    const double v = v_cbrt * v_cbrt * v_cbrt;
    const double u = open01(rng);
    const double x2 = x * x;
    // The squeeze accepts almost every attempt; with an infinite shape the log test is NaN and the squeeze
    // alone decides, so the loop still ends.
    if (u < 1.0 - 0.0331 * x2 * x2 || std::log(u) < 0.5 * x2 + d_ * (1.0 - v + std::log(v))) {
      // Scale is applied inside the loop, so the boosted path inherits it and only multiplies by
      // U^(1 / shape).
      return d_ * v * scale_;
    }
  }
}

double Gamma::sample(ChaCha8& rng) const {
  switch (method_) {
    case Method::Exponential:
      return standard_exponential(rng) * exp_multiplier_;
    case Method::MarsagliaTsang:
      return marsaglia_tsang(rng);
    case Method::BoostedSmallShape: {
      const double u = open01(rng);
      return marsaglia_tsang(rng) * std::pow(u, inv_shape_);
    }
  }
  // Reached only for a method_ outside the enumerators.
  return 0.0;
}

}  // namespace zorvik_platform::random
