// Binomial variates: with p' = min(p, 1 - p), inversion when n p' < 10, otherwise BTPE (Kachitvichyanukul
// and Schmeiser). Both work with p' and return n minus the count when p > 1/2.
//
// Inversion takes one open01 draw U and walks the probabilities from P(0) = exp(n log1p(-p')) upwards;
// if rounding lets the walk pass min(n, 110) it starts again with a fresh U (the mass beyond is far below
// double resolution for a mean under 10). BTPE takes two open01 draws per attempt (U scaled to the
// envelope's total area first, then V). p = 0, p = 1 and n = 0 return at once without drawing.
#pragma once

#include <cstdint>
#include <expected>

#include "platform/random/chacha.hpp"
#include "platform/random/distribution_error.hpp"

namespace zorvik_platform::random {

class Binomial {
 public:
  // p must be a probability: NaN and negative values are refused, and so is p > 1.
  static std::expected<Binomial, DistributionError> create(std::uint64_t n, double p);

  std::uint64_t sample(ChaCha8& rng) const;

  std::uint64_t n() const { return n_; }
  double p() const { return p_; }

 private:
  enum class Method { Constant, Inversion, Btpe };

  Binomial() = default;
  std::uint64_t sample_inversion(ChaCha8& rng) const;
  std::uint64_t sample_btpe(ChaCha8& rng) const;

  Method method_ = Method::Constant;
  std::uint64_t n_ = 0;
  double p_ = 0.0;
  std::uint64_t constant_ = 0;
  bool flipped_ = false;  // sampling with 1 - p; the result is n minus the draw
  // Shared: the probability used (at most 1/2), its complement and their ratio.
  double pp_ = 0.0, q_ = 1.0, ratio_ = 0.0;
  // Inversion.
  double p0_ = 1.0, ratio_n1_ = 0.0;
  std::uint64_t walk_limit_ = 0;
  // BTPE.
  double nd_ = 0.0, mode_ = 0.0, npq_ = 0.0, p1_ = 0.0, xm_ = 0.0, xl_ = 0.0, xr_ = 0.0, c_ = 0.0;
  double lambda_l_ = 0.0, lambda_r_ = 0.0, p2_ = 0.0, p3_ = 0.0, p4_ = 0.0;
};

}  // namespace zorvik_platform::random
