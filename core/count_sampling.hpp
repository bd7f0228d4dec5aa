// Exact Poisson counts and the Poisson log probability mass.
//
// Counts travel as doubles holding whole numbers. Every whole number up to 2^53 - 1 is exactly a double, so
// draws are refused beyond that limit rather than rounded.
#pragma once

#include <cstdint>
#include <string>

namespace zorvik_core::count_sampling {

// The largest count (and rate) handled exactly: 2^53 - 1.
inline constexpr double exact_count_limit = 9007199254740991.0;

// ln P(K = k) for K Poisson with rate lambda; -inf for impossible arguments. Never fails.
double log_mass(double k, double lambda);

// Stirling correction ln x! - (x ln x - x + 0.5 ln(2 pi x)) by its asymptotic series; used for x >= 16.
double stirling_correction(double x);

}  // namespace zorvik_core::count_sampling
