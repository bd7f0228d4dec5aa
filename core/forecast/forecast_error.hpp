// The error of every forecasting family and the refusal of results that would hold too many values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace zorvik_core::forecast_common {

// The most values one fit or forecast may materialise; the hierarchical posterior has its own, larger one.
inline constexpr std::uint64_t MAX_MATERIALIZED_VALUES = 25'000'000;

struct BayesianForecastError {
  enum class Kind : std::uint8_t { InvalidConfiguration = 0, InvalidObservations = 1, NumericalFailure = 2 };
  Kind kind = Kind::InvalidConfiguration;
  std::string message;  // without the kind's prefix

  static BayesianForecastError invalid_configuration(std::string m) {
    return {Kind::InvalidConfiguration, std::move(m)};
  }
  static BayesianForecastError invalid_observations(std::string m) {
    return {Kind::InvalidObservations, std::move(m)};
  }
  static BayesianForecastError numerical_failure(std::string m) { return {Kind::NumericalFailure, std::move(m)}; }

  // "invalid configuration: {}", "invalid observations: {}" or "numerical failure: {}".
  std::string to_string() const;
  bool operator==(const BayesianForecastError&) const = default;
};

// A result whose value count overflowed 64 bits or exceeded its limit.
struct AllocationLimitError {
  enum class Kind : std::uint8_t { Overflow = 0, Exceeds = 1 };
  Kind kind = Kind::Overflow;
  std::uint64_t requested = 0;  // meaningful for Exceeds only
  const char* what = "";        // label of the refused result, e.g. "local-level fit"
  std::uint64_t limit = MAX_MATERIALIZED_VALUES;

  std::string to_string() const;
  // InvalidConfiguration carrying the full text above.
  BayesianForecastError to_forecast_error() const;
  bool operator==(const AllocationLimitError& o) const {
    return kind == o.kind && requested == o.requested && std::string(what) == o.what && limit == o.limit;
  }
};

// The product of the counts, or nullopt on 64-bit overflow.
std::optional<std::uint64_t> checked_count(std::span<const std::uint64_t> factors);

// The refusal of a result of `count` values under the label `what`: Overflow when the count itself
// overflowed (nullopt), Exceeds when it is above the limit, nothing otherwise.
std::optional<AllocationLimitError> check_value_count(std::optional<std::uint64_t> count, const char* what,
                                                      std::uint64_t limit = MAX_MATERIALIZED_VALUES);

}  // namespace zorvik_core::forecast_common
