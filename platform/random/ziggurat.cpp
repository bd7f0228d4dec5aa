/*
 * Slow paths of the Ziggurat samplers, entered with the 64-bit output whose fast test failed. Each
 * loop retests the current output, then samples the tail or tests the wedge, and after a rejection
 * takes a fresh output and starts over.
 */
#include "platform/random/ziggurat.hpp"

#include <cmath>

#include "platform/random/uniform.hpp"

namespace zorvik_platform::random::detail {

double standard_normal_slow(ChaCha8& rng, std::uint64_t bits) {
  using namespace ziggurat;
  for (;;) {
    const unsigned i = static_cast<unsigned>(bits & 0xFF);
    const double x = static_cast<double>(bits >> 11) * 0x1.0p-53 * kNormalX[i];
    // Retesting here lets a fresh output from a rejected attempt still return on the fast path.
    if (x < kNormalX[i + 1]) return with_sign_bit(x, bits);
    if (i == 0) {
      double a = 0.0;
      for (;;) {
        a = -std::log(open01(rng)) / kNormalR;
        const double b = -std::log(open01(rng));
        if (b + b > a * a) break;
      }
      return with_sign_bit(kNormalR + a, bits);
    }
    const double y = kNormalF[i] + uniform01(rng) * (kNormalF[i + 1] - kNormalF[i]);
    if (y < std::exp(-0.5 * x * x)) return with_sign_bit(x, bits);
    bits = rng.next_u64();
  }
}

double standard_exponential_slow(ChaCha8& rng, std::uint64_t bits) {
  using namespace ziggurat;
  for (;;) {
    const unsigned i = static_cast<unsigned>(bits & 0xFF);
    const double x = static_cast<double>(bits >> 11) * 0x1.0p-53 * kExpX[i];
    if (x < kExpX[i + 1]) return x;
    // No rejection loop here: beyond r the exponential is again exponential.
    if (i == 0) return kExpR - std::log(open01(rng));
    const double y = kExpF[i] + uniform01(rng) * (kExpF[i + 1] - kExpF[i]);
    if (y < std::exp(-x)) return x;
    bits = rng.next_u64();
  }
}

}  // namespace zorvik_platform::random::detail
