/*
 * Computes products, quotients and powers of doubles without overflow or underflow along the way.
 * split_exponent breaks each factor into a mantissa in [0.5, 1) and an integer exponent. The
 * callers multiply the mantissas and add the exponents in a 64-bit integer, and assemble turns the
 * final pair into one double. A zero, infinite or NaN factor makes the result absent before any
 * splitting.
 */
#include "core/graph/numerics.hpp"

#include <bit>
#include <cmath>
#include <limits>

namespace zorvik_core::numerics {
namespace {

constexpr std::uint64_t exponent_mask = 0x7FF0000000000000ULL;

// 2^k for a normal power of two, -1022 <= k <= 1023, built from its bits (exact).
double pow2(std::int32_t k) {
  // The biased exponent k + 1023 fills the exponent field and the fraction stays zero. A k of 1024
  // would give infinity's field, so callers cap k at 1023.
  return std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52);
}

std::int32_t clamp_i32(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// m * 2^t with 0.5 <= |m| < 1, rounded once.
double assemble(double m, std::int32_t t) {
  if (t > 1024) return std::copysign(std::numeric_limits<double>::infinity(), m);
  if (t < -1074) return std::copysign(0.0, m);
  // Here the result is subnormal. m * 2^-1021 is still normal, and multiplying by 2^(t + 1021),
  // with t + 1021 in [-53, -1], does the one rounding.
  if (t < -1021) return (m * pow2(-1021)) * pow2(t + 1021);  // the first product is exact
  // 2^1024 is not a double, so t = 1024 uses 2^1023 and then an exact doubling; for example, m =
  // 0.75 and t = 1024 give 1.5 * 2^1023.
  return (m * pow2(t < 1023 ? t : 1023)) * (t == 1024 ? 2.0 : 1.0);
}

bool unusable(double x) { return x == 0.0 || !std::isfinite(x); }

}  // namespace

SplitDouble split_exponent(double x) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  const auto field = static_cast<std::int32_t>((bits & exponent_mask) >> 52);
  if (field == 0) {
    // Subnormal: scaling by 2^64 is exact and makes it normal.
    SplitDouble s = split_exponent(x * 18446744073709551616.0);
    s.exponent -= 64;
    return s;
  }
  // Setting the exponent field to 1022 keeps the sign and fraction and puts |x| in [0.5, 1); for
  // example, 6 has field 1025, so its exponent is 3 and its mantissa 0.75.
  const std::uint64_t mbits = (bits & ~exponent_mask) | (std::uint64_t{1022} << 52);
  return SplitDouble{field - 1022, std::bit_cast<double>(mbits)};
}

std::optional<double> scaled_ratio(std::span<const double> numerators, std::span<const double> denominators) {
  std::int64_t exponent = 0;
  double mantissa = 1.0;
  for (double x : numerators) {
    if (unusable(x)) return std::nullopt;
    const SplitDouble s = split_exponent(x);
    exponent += s.exponent;
    mantissa *= s.mantissa;
  }
  for (double x : denominators) {
    if (unusable(x)) return std::nullopt;
    const SplitDouble s = split_exponent(x);
    exponent -= s.exponent;
    mantissa /= s.mantissa;
  }
  if (unusable(mantissa)) return mantissa;
  const SplitDouble s = split_exponent(mantissa);
  return assemble(s.mantissa, clamp_i32(exponent + s.exponent));
}

std::optional<double> scaled_power_product(double a, double b, double c, double d) {
  if (!(c > 0.0)) return std::nullopt;
  if (!std::isfinite(d) || !std::isfinite(c)) return std::nullopt;
  const double p = d * std::log2(c);
  if (!std::isfinite(p) || std::fabs(p) > 1e9) return std::nullopt;
  if (unusable(a) || unusable(b)) return std::nullopt;
  const double g = std::floor(p);
  const double f = std::exp2(p - g);
  const SplitDouble sa = split_exponent(a);
  const SplitDouble sb = split_exponent(b);
  const double h = sb.mantissa * (f * sa.mantissa);
  if (unusable(h)) return h;
  const SplitDouble sh = split_exponent(h);
  const std::int64_t t = std::int64_t{sa.exponent} + sb.exponent + clamp_i32(static_cast<std::int64_t>(g)) +
                         sh.exponent;
  return assemble(sh.mantissa, clamp_i32(t));
}

}  // namespace zorvik_core::numerics
