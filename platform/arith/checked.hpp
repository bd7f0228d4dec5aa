// Overflow-checked and saturating unsigned arithmetic, and float-to-integer conversions that never hit
// undefined behaviour. Sizes that come from outside input go through these before anything is allocated.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace zorvik_platform::arith {

inline constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// nullopt when the exact result does not fit in 64 bits.
constexpr std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

constexpr std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return checked_add(a, b).value_or(u64_max);
}

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return checked_mul(a, b).value_or(u64_max);
}

constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Product of several factors; nullopt as soon as one partial product overflows.
template <class... T>
constexpr std::optional<std::uint64_t> checked_product(std::uint64_t first, T... rest) {
  std::optional<std::uint64_t> acc = first;
  ((acc = acc ? checked_mul(*acc, static_cast<std::uint64_t>(rest)) : std::nullopt), ...);
  return acc;
}

// Saturating conversions: NaN goes to 0, values beyond the range go to its nearest end,
// fractions are truncated toward zero.
inline std::uint64_t saturating_u64(double x) {
  if (std::isnan(x) || x <= 0.0) return 0;
  if (x >= 18446744073709551616.0) return u64_max;  // 2^64
  return static_cast<std::uint64_t>(x);
}

inline std::int64_t saturating_i64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();  // 2^63
  if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

inline std::uint32_t saturating_u32(double x) {
  if (std::isnan(x) || x <= 0.0) return 0;
  if (x >= 4294967296.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(x);
}

}  // namespace zorvik_platform::arith
