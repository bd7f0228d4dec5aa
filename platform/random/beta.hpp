// Beta variates by Cheng's rejection algorithms: BB when both parameters exceed 1, BC otherwise.
//
// Every attempt takes two open01 draws (U1 first). A candidate W = a e^V that overflows is taken as the
// largest double, so parameters far below 1 give values at or next to 0 and 1 instead of NaN. The
// rejection tests are written so that a NaN (from infinite parameters) accepts, which keeps every loop
// finite; callers test the result's finiteness where it matters.
#pragma once

#include <expected>

#include "platform/random/chacha.hpp"
#include "platform/random/distribution_error.hpp"

namespace zorvik_platform::random {

class Beta {
 public:
  // alpha and beta must be greater than 0 (NaN is refused); alpha is tested first.
  static std::expected<Beta, DistributionError> create(double alpha, double beta);

  double sample(ChaCha8& rng) const;

  double alpha() const { return alpha_; }
  double beta() const { return beta_; }

 private:
  enum class Method { BB, BC };

  Beta() = default;
  double sample_bb(ChaCha8& rng) const;
  double sample_bc(ChaCha8& rng) const;
  double deliver(double w) const;

  Method method_ = Method::BB;
  double alpha_ = 1.0, beta_ = 1.0;
  bool swapped_ = false;  // the algorithm's a is the caller's beta
  double a_ = 1.0, b_ = 1.0;  // BB: a = min, b = max; BC: a = max, b = min
  double sum_ = 2.0;          // a + b
  double scale_ = 1.0;        // Cheng's beta
  double gamma_ = 0.0;        // BB only
  double k1_ = 0.0, k2_ = 0.0;  // BC only
};

}  // namespace zorvik_platform::random
