// Products, quotients and powers of doubles whose intermediate results would overflow or underflow although
// the final value is representable. Every factor is split into a mantissa in [0.5, 1) and an integer
// exponent; mantissas are multiplied (they cannot overflow), exponents added as integers, and the result is
// assembled once at the end, so it is rounded once.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

namespace zorvik_core::numerics {

// x = mantissa * 2^exponent with 0.5 <= |mantissa| < 1 and the sign of x.
struct SplitDouble {
  std::int32_t exponent = 0;
  double mantissa = 0.0;
  bool operator==(const SplitDouble&) const = default;
};

// x must be finite and non-zero; callers test for zero, infinities and NaN first.
SplitDouble split_exponent(double x);

// Product of the numerators over the product of the denominators; absent when a factor is 0, NaN or infinite.
std::optional<double> scaled_ratio(std::span<const double> numerators, std::span<const double> denominators);
inline std::optional<double> scaled_ratio(std::initializer_list<double> numerators,
                                          std::initializer_list<double> denominators) {
  return scaled_ratio(std::span<const double>(numerators.begin(), numerators.size()),
                      std::span<const double>(denominators.begin(), denominators.size()));
}

// a * b * c^d; absent when c is not finite and positive, d is not finite, |d log2 c| exceeds 1e9, or a or b
// is zero or not finite.
std::optional<double> scaled_power_product(double a, double b, double c, double d);

}  // namespace zorvik_core::numerics
