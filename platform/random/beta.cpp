/*
 * Draws Beta variates with Cheng's rejection methods. create checks the parameters, picks BB when
 * the smaller one exceeds 1 and BC otherwise, and stores that method's constants, so sample only
 * dispatches to the chosen loop. Both loops turn two open01 draws into a candidate W and hand the
 * accepted W to deliver, which maps it into [0, 1] and undoes the parameter reordering create
 * recorded in swapped_.
 */
#include "platform/random/beta.hpp"

#include <cmath>
#include <limits>

#include "platform/random/uniform.hpp"

namespace zorvik_platform::random {

namespace {
constexpr double kLn4 = 1.3862943611198906;
constexpr double kOnePlusLn5 = 2.6094379124341003;
constexpr double kMaxDouble = std::numeric_limits<double>::max();

// Only an infinite a * e^v exceeds the largest double, so deliver then divides two finite numbers,
// giving a value at or next to 1 instead of inf / inf.
double candidate(double a, double v) {
  const double w = a * std::exp(v);
  return w > kMaxDouble ? kMaxDouble : w;
}
}  // namespace

std::expected<Beta, DistributionError> Beta::create(double alpha, double beta) {
  // The negated comparison refuses NaN as well as zero and negatives, since NaN > 0 is false.
  if (!(alpha > 0.0)) return std::unexpected(DistributionError{DistributionError::Kind::BetaAlphaNotPositive});
  if (!(beta > 0.0)) return std::unexpected(DistributionError{DistributionError::Kind::BetaBetaNotPositive});
  Beta d;
  d.alpha_ = alpha;
  d.beta_ = beta;
  const double lo = std::fmin(alpha, beta), hi = std::fmax(alpha, beta);
  if (lo > 1.0) {
    d.method_ = Method::BB;
    d.a_ = lo;
    d.b_ = hi;
    d.sum_ = lo + hi;
    // Example alpha = 2, beta = 3: lo = 2, hi = 3, sum = 5, scale = sqrt(3 / 7) ≈ 0.6547 and gamma
    // = 2 + 1 / 0.6547 ≈ 3.5275.
    d.scale_ = std::sqrt((d.sum_ - 2.0) / (2.0 * lo * hi - d.sum_));
    d.gamma_ = lo + 1.0 / d.scale_;
  } else {
    d.method_ = Method::BC;
    d.a_ = hi;
    d.b_ = lo;
    d.sum_ = hi + lo;
    d.scale_ = 1.0 / lo;
    const double delta = 1.0 + hi - lo;
    d.k1_ = delta * (0.0138889 + 0.0416667 * lo) / (hi * d.scale_ - 0.777778);
    d.k2_ = 0.25 + (0.5 + 0.25 / delta) * lo;
  }
  // Example alpha = 0.5, beta = 3 takes BC with a_ = 3, so swapped_ is true and deliver returns b
  // / (b + W). With equal parameters nothing is reordered.
  d.swapped_ = d.a_ != alpha;
  return d;
}

// W / (b + W) is Beta(a, b); when the algorithm's a is the caller's beta the complement b / (b + W) is.
double Beta::deliver(double w) const { return swapped_ ? b_ / (b_ + w) : w / (b_ + w); }

double Beta::sample_bb(ChaCha8& rng) const {
  for (;;) {
    const double u1 = open01(rng);
    const double u2 = open01(rng);
    const double v = scale_ * std::log(u1 / (1.0 - u1));
    const double w = candidate(a_, v);
    const double z = u1 * u1 * u2;
    const double r = gamma_ * v - kLn4;
    const double s = a_ + r - w;
    // Cheap first acceptance that needs no logarithm; most attempts end here.
    if (s + kOnePlusLn5 >= 5.0 * z) return deliver(w);
    const double t = std::log(z);
    if (s > t) return deliver(w);
    // Full test: reject only when it fails; a NaN comparison is false, so it accepts.
    if (r + sum_ * std::log(sum_ / (b_ + w)) < t) continue;
    return deliver(w);
  }
}

double Beta::sample_bc(ChaCha8& rng) const {
  for (;;) {
    const double u1 = open01(rng);
    const double u2 = open01(rng);
    double z = 0.0;
    if (u1 < 0.5) {
      const double y = u1 * u2;
      z = u1 * y;
      if (0.25 * u2 + z - y >= k1_) continue;
    } else {
      z = u1 * u1 * u2;
      // With z at most 0.25 the candidate is accepted at once, skipping the logarithmic test
      // below.
      if (z <= 0.25) return deliver(candidate(a_, scale_ * std::log(u1 / (1.0 - u1))));
      if (z >= k2_) continue;
    }
    const double v = scale_ * std::log(u1 / (1.0 - u1));
    const double w = candidate(a_, v);
    if (sum_ * (std::log(sum_ / (b_ + w)) + v) - kLn4 < std::log(z)) continue;
    return deliver(w);
  }
}

// method_ is fixed by create, so a given Beta always uses the same loop and draw pattern.
double Beta::sample(ChaCha8& rng) const { return method_ == Method::BB ? sample_bb(rng) : sample_bc(rng); }

}  // namespace zorvik_platform::random
