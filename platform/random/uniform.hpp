// Uniform doubles from a ChaCha8 stream. Each takes exactly one 64-bit output.
#pragma once

#include <bit>
#include <cstdint>

#include "platform/random/chacha.hpp"

namespace zorvik_platform::random {

inline constexpr double kTwoPowMinus52 = 0x1.0p-52;
inline constexpr double kTwoPowMinus53 = 0x1.0p-53;

// [0, 1): the top 53 bits, times 2^-53.
inline double uniform01(ChaCha8& rng) { return static_cast<double>(rng.next_u64() >> 11) * kTwoPowMinus53; }

// [low, high): low + (high - low) * u with u = (top 52 bits) * 2^-52.
inline double uniform_range(ChaCha8& rng, double low, double high) {
  const double u = static_cast<double>(rng.next_u64() >> 12) * kTwoPowMinus52;
  return low + (high - low) * u;
}

// (0, 1): ((top 52 bits) + 0.5) * 2^-52, so neither 0 nor 1 is ever returned.
inline double open01(ChaCha8& rng) {
  return (static_cast<double>(rng.next_u64() >> 12) + 0.5) * kTwoPowMinus52;
}

// (0, 1) built from the fraction field: the top 52 bits of `bits` become the fraction of a double in
// [1, 2), from which 1 - 2^-53 is subtracted. The subtraction is exact, so the values are those of
// open01: (2m + 1) * 2^-53 for the 52-bit m.
inline double open01_by_fraction_bits(std::uint64_t bits) {
  return std::bit_cast<double>((bits >> 12) | 0x3FF0000000000000ULL) - 0.9999999999999999;
}

inline double open01_by_fraction_bits(ChaCha8& rng) { return open01_by_fraction_bits(rng.next_u64()); }

}  // namespace zorvik_platform::random
