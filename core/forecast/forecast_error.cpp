/*
 * Formats forecasting errors and the refusal of oversized results. `to_string` prefixes each
 * kind's message, and allocation refusals add the limit and advice on what to shrink.
 * `checked_count` multiplies the dimensions with overflow detection. `check_value_count` turns the
 * product into an Overflow or Exceeds refusal, or nothing when the count fits.
 */
#include "core/forecast/forecast_error.hpp"

#include "platform/arith/checked.hpp"

namespace zorvik_core::forecast_common {

namespace {

constexpr const char* kReduceAdvice =
    "; reduce whichever of its dimensions is large (chains, draws, series length, forecast horizon, or the "
    "model's state, component or group size)";

std::string limit_text(std::uint64_t limit) {
  // A whole number of millions prints in words: 25,000,000 reads "25 million", while 1,500,000
  // prints as digits.
  if (limit % 1'000'000 == 0) return std::to_string(limit / 1'000'000) + " million";
  return std::to_string(limit);
}

}  // namespace

std::string BayesianForecastError::to_string() const {
  switch (kind) {
    case Kind::InvalidConfiguration: return "invalid configuration: " + message;
    case Kind::InvalidObservations: return "invalid observations: " + message;
    case Kind::NumericalFailure: return "numerical failure: " + message;
  }
  // Reached only for a kind value outside the three enumerators; the bare message is returned.
  return message;
}

std::string AllocationLimitError::to_string() const {
  if (kind == Kind::Exceeds) {
    return std::string(what) + " would materialize " + std::to_string(requested) +
           " values, above the safety limit of " + limit_text(limit) + kReduceAdvice;
  }
  return std::string(what) + " size overflows and exceeds the safety limit of " + limit_text(limit) + " values" +
         kReduceAdvice;
}

BayesianForecastError AllocationLimitError::to_forecast_error() const {
  return BayesianForecastError::invalid_configuration(to_string());
}

std::optional<std::uint64_t> checked_count(std::span<const std::uint64_t> factors) {
  // The product starts at 1, so an empty factor list counts as one value; the first overflowing
  // step yields nullopt.
  std::uint64_t product = 1;
  for (std::uint64_t f : factors) {
    const auto next = zorvik_platform::arith::checked_mul(product, f);
    if (!next) return std::nullopt;
    product = *next;
  }
  return product;
}

std::optional<AllocationLimitError> check_value_count(std::optional<std::uint64_t> count, const char* what,
                                                      std::uint64_t limit) {
  if (!count) return AllocationLimitError{AllocationLimitError::Kind::Overflow, 0, what, limit};
  // A count equal to the limit passes; only a larger one is refused.
  if (*count > limit) return AllocationLimitError{AllocationLimitError::Kind::Exceeds, *count, what, limit};
  return std::nullopt;
}

}  // namespace zorvik_core::forecast_common
