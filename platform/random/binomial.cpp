/*
 * Draws binomial counts. create checks p and picks a method: a constant for n = 0, p = 0 or p = 1;
 * a probability walk (inversion) when the mean under p' is small; BTPE otherwise. It also
 * precomputes every constant the chosen method needs. sample dispatches on method_, clamps the
 * BTPE result to n and mirrors it when p was above 1/2.
 */
#include "platform/random/binomial.hpp"

#include <algorithm>
#include <cmath>

#include "platform/arith/checked.hpp"
#include "platform/random/uniform.hpp"

namespace zorvik_platform::random {

namespace {

// Stirling-series remainder used in BTPE's final acceptance bound.
double stirling_tail(double x, double x2) {
  return (13860.0 - (462.0 - (132.0 - (99.0 - 140.0 / x2) / x2) / x2) / x2) / x / 166320.0;
}

}  // namespace

std::expected<Binomial, DistributionError> Binomial::create(std::uint64_t n, double p) {
  // NaN needs its own test because p < 0 is false for it.
  if (std::isnan(p) || p < 0.0) {
    return std::unexpected(DistributionError{DistributionError::Kind::BinomialProbabilityNegativeOrNaN});
  }
  if (p > 1.0) return std::unexpected(DistributionError{DistributionError::Kind::BinomialProbabilityAboveOne});
  Binomial d;
  d.n_ = n;
  d.p_ = p;
  // p = 0 is tested before p = 1, and n = 0 wins over both, so n = 0 with p = 1 still yields 0.
  if (n == 0 || p == 0.0) {
    d.method_ = Method::Constant;
    d.constant_ = 0;
    return d;
  }
  if (p == 1.0) {
    d.method_ = Method::Constant;
    d.constant_ = n;
    return d;
  }
  // Working with p' ≤ 1/2 keeps the walk's start P(0) and BTPE's tails well conditioned; sample
  // maps x back to n - x.
  d.flipped_ = p > 0.5;
  d.pp_ = d.flipped_ ? 1.0 - p : p;
  d.q_ = 1.0 - d.pp_;
  d.ratio_ = d.pp_ / d.q_;
  d.nd_ = static_cast<double>(n);
  const double np = d.nd_ * d.pp_;
  // Example n = 20, p = 0.3: np = 6 uses inversion, with p0 = 0.7^20 ≈ 0.000798, ratio ≈ 0.4286
  // and ratio_n1 = 21 × 0.4286 = 9.
  if (np < 10.0) {
    d.method_ = Method::Inversion;
    d.p0_ = std::exp(d.nd_ * std::log1p(-d.pp_));
    d.ratio_n1_ = (d.nd_ + 1.0) * d.ratio_;
    // Capping at n stops the walk at the support's end, where the recurrence factor becomes zero.
    d.walk_limit_ = std::min<std::uint64_t>(n, 110);
    return d;
  }
  d.method_ = Method::Btpe;
  const double ffm = np + d.pp_;
  d.mode_ = std::floor(ffm);
  d.npq_ = np * d.q_;
  // Example n = 100, p = 0.3: ffm = 30.3, mode = 30, npq = 21, p1 = floor(2.195 × 4.583 - 3.22) +
  // 0.5 = 6.5, so xl = 24 and xr = 37.
  d.p1_ = std::floor(2.195 * std::sqrt(d.npq_) - 4.6 * d.q_) + 0.5;
  d.xm_ = d.mode_ + 0.5;
  d.xl_ = d.xm_ - d.p1_;
  d.xr_ = d.xm_ + d.p1_;
  d.c_ = 0.134 + 20.5 / (15.3 + d.mode_);
  double al = (ffm - d.xl_) / (ffm - d.xl_ * d.pp_);
  d.lambda_l_ = al * (1.0 + 0.5 * al);
  al = (d.xr_ - ffm) / (d.xr_ * d.q_);
  d.lambda_r_ = al * (1.0 + 0.5 * al);
  // p1 to p4 are cumulative areas of the envelope pieces: triangle, both parallelograms, left
  // tail, right tail. sample_btpe scales U by p4 to pick a piece.
  d.p2_ = d.p1_ * (1.0 + d.c_ + d.c_);
  d.p3_ = d.p2_ + d.c_ / d.lambda_l_;
  d.p4_ = d.p3_ + d.c_ / d.lambda_r_;
  return d;
}

std::uint64_t Binomial::sample_inversion(ChaCha8& rng) const {
  for (;;) {
    // Each restart takes a fresh U, so an overrun costs one more draw.
    double u = open01(rng);
    double mass = p0_;
    std::uint64_t x = 0;
    bool overran = false;
    while (u > mass) {
      u -= mass;
      ++x;
      if (x > walk_limit_) {
        overran = true;
        break;
      }
      // ratio_n1 / x - ratio = p'(n + 1 - x) / (x q), the step from P(x - 1) to P(x).
      mass *= ratio_n1_ / static_cast<double>(x) - ratio_;
    }
    if (!overran) return x;
  }
}

std::uint64_t Binomial::sample_btpe(ChaCha8& rng) const {
  for (;;) {
    const double u = open01(rng) * p4_;
    double v = open01(rng);
    double ix = 0.0;
    if (u <= p1_) {
      // Triangular centre: always accepted.
      ix = std::floor(xm_ - p1_ * v + u);
      return arith::saturating_u64(ix);
    }
    if (u <= p2_) {
      // Parallelograms.
      const double x = xl_ + (u - p1_) / c_;
      v = v * c_ + 1.0 - std::fabs(xm_ - x) / p1_;
      // The point falls outside the parallelogram, so the attempt is rejected.
      if (v > 1.0 || v <= 0.0) continue;
      ix = std::floor(x);
    } else if (u <= p3_) {
      // Left exponential tail.
      ix = std::floor(xl_ + std::log(v) / lambda_l_);
      // Negative counts lie outside the support.
      if (ix < 0.0) continue;
      v = v * (u - p2_) * lambda_l_;
    } else {
      // Right exponential tail.
      ix = std::floor(xr_ - std::log(v) / lambda_r_);
      // Counts above n lie outside the support.
      if (ix > nd_) continue;
      v = v * (u - p3_) * lambda_r_;
    }

    const double k = std::fabs(ix - mode_);
    // Near the mode, or far out where the squeeze is loose, the exact ratio f(ix) / f(mode) is
    // cheaper or needed. In between, the log-space squeeze and Stirling bound decide.
    if (k <= 20.0 || k >= npq_ / 2.0 - 1.0) {
      // Explicit ratio f(ix) / f(mode) by the recursion of the mass function.
      double f = 1.0;
      const double a = ratio_ * (nd_ + 1.0);
      if (mode_ < ix) {
        // Multiplies upward from the mode, or divides downward when ix is below it, using the same
        // recurrence as inversion.
        for (double i = mode_ + 1.0; i <= ix; i += 1.0) f *= a / i - ratio_;
      } else if (mode_ > ix) {
        for (double i = ix + 1.0; i <= mode_; i += 1.0) f /= a / i - ratio_;
      }
      if (v > f) continue;
      return arith::saturating_u64(ix);
    }

    // Squeeze on log v, then the Stirling-based bound.
    const double amaxp = (k / npq_) * ((k * (k / 3.0 + 0.625) + 0.1666666666666) / npq_ + 0.5);
    const double ynorm = -k * k / (2.0 * npq_);
    const double alv = std::log(v);
    // Inside the lower squeeze: accept without the full bound.
    if (alv < ynorm - amaxp) return arith::saturating_u64(ix);
    // Above the upper squeeze: reject without the full bound.
    if (alv > ynorm + amaxp) continue;
    const double x1 = ix + 1.0;
    const double f1 = mode_ + 1.0;
    const double z = nd_ + 1.0 - mode_;
    const double w = nd_ - ix + 1.0;
    const double bound = xm_ * std::log(f1 / x1) + (nd_ - mode_ + 0.5) * std::log(z / w) +
                         (ix - mode_) * std::log(w * pp_ / (x1 * q_)) + stirling_tail(f1, f1 * f1) +
                         stirling_tail(z, z * z) + stirling_tail(x1, x1 * x1) + stirling_tail(w, w * w);
    if (alv > bound) continue;
    return arith::saturating_u64(ix);
  }
}

std::uint64_t Binomial::sample(ChaCha8& rng) const {
  std::uint64_t x = 0;
  switch (method_) {
    case Method::Constant:
      return constant_;
    case Method::Inversion:
      x = sample_inversion(rng);
      break;
    case Method::Btpe:
      // BTPE floors doubles, so its count is clamped to n before any flip subtracts it from n_.
      x = std::min(sample_btpe(rng), n_);
      break;
  }
  return flipped_ ? n_ - x : x;
}

}  // namespace zorvik_platform::random
