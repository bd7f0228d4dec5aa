// Standard normal and standard exponential variates by the Ziggurat method (256 layers).
//
// Bit use, fixed because streams must reproduce: each attempt takes one 64-bit output. Its low 8 bits pick
// the layer i, bit 8 is the sign (normal only; set means negative), and its top 53 bits give
// u = (bits >> 11) * 2^-53 in [0, 1); the candidate is x = u * X[i]. Candidates with x < X[i + 1] lie
// wholly under the density and are returned at once (about 99% of attempts). Otherwise layer 0 samples the
// tail beyond r and the other layers test the wedge with one further uniform01 draw against the density;
// a rejected attempt starts again with a fresh 64-bit output. The tail takes open01 draws: Marsaglia's
// method for the normal (pairs until 2b > a^2, with a = -ln(U1)/r and b = -ln(U2)), and r - ln(U) for
// the exponential. The tables are in ziggurat_tables.hpp.
#pragma once

#include <bit>
#include <cstdint>

#include "platform/random/chacha.hpp"
#include "platform/random/ziggurat_tables.hpp"

namespace zorvik_platform::random {

namespace detail {
// Applies the sign bit (bit 8 of the attempt's output) without a branch: the bit is random, so a branch
// would mispredict half the time.
inline double with_sign_bit(double x, std::uint64_t bits) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) ^ ((bits & 0x100) << 55));
}
double standard_normal_slow(ChaCha8& rng, std::uint64_t bits);
double standard_exponential_slow(ChaCha8& rng, std::uint64_t bits);
}  // namespace detail

inline double standard_normal(ChaCha8& rng) {
  const std::uint64_t bits = rng.next_u64();
  const unsigned i = static_cast<unsigned>(bits & 0xFF);
  const double x = static_cast<double>(bits >> 11) * 0x1.0p-53 * ziggurat::kNormalX[i];
  if (x < ziggurat::kNormalX[i + 1]) return detail::with_sign_bit(x, bits);
  return detail::standard_normal_slow(rng, bits);
}

inline double standard_exponential(ChaCha8& rng) {
  const std::uint64_t bits = rng.next_u64();
  const unsigned i = static_cast<unsigned>(bits & 0xFF);
  const double x = static_cast<double>(bits >> 11) * 0x1.0p-53 * ziggurat::kExpX[i];
  if (x < ziggurat::kExpX[i + 1]) return x;
  return detail::standard_exponential_slow(rng, bits);
}

}  // namespace zorvik_platform::random
