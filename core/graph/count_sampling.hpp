// Exact Poisson counts and the Poisson log probability mass.
//
// Counts travel as doubles holding whole numbers. Every whole number up to 2^53 - 1 is exactly a double, so
// draws are refused beyond that limit rather than rounded.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace zorvik_platform::random {
class ChaCha8;
}

namespace zorvik_core::count_sampling {

// The two range failures of the exact Poisson draw.
struct CountSamplingError {
  enum class Kind : std::uint8_t { RateOutOfRange, DrawOutOfRange };
  Kind kind = Kind::RateOutOfRange;

  // "Poisson rate outside the supported exact-count range" or "Poisson draw exceeds the supported exact-count
  // range".
  std::string message() const;
  bool operator==(const CountSamplingError&) const = default;
};

// The largest count (and rate) handled exactly: 2^53 - 1.
inline constexpr double exact_count_limit = 9007199254740991.0;

// An exact Poisson count (a whole-number double) for rate `lambda`. Rates below 10 count unit-rate exponential
// gaps (lambda + 1 uniforms on average); larger rates use Hoermann's transformed rejection with squeeze (PTRS),
// two uniforms per attempt. Rate 0 returns 0 and a refused rate fails, both without consuming a draw.
std::expected<double, CountSamplingError> poisson(zorvik_platform::random::ChaCha8& rng, double lambda);

// ln P(K = k) for K Poisson with rate lambda; -inf for impossible arguments. Never fails.
double log_mass(double k, double lambda);

// (1 + d) ln(1 + d) - d by its alternating series (terms j = 2 .. 24, stopping when a term no longer changes
// the sum); for |d| < 0.125, where the closed form loses digits. The sweeps' Poisson terms use it too.
double deviance_series(double d);

// Stirling correction ln x! - (x ln x - x + 0.5 ln(2 pi x)) by its asymptotic series; used for x >= 16.
double stirling_correction(double x);

}  // namespace zorvik_core::count_sampling
