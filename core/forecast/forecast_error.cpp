#include "core/forecast/forecast_error.hpp"

namespace zorvik_core::forecast_common {

namespace {

constexpr const char* kReduceAdvice =
    "; reduce whichever of its dimensions is large (chains, draws, series length, forecast horizon, or the "
    "model's state, component or group size)";

std::string limit_text(std::uint64_t limit) {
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

}  // namespace zorvik_core::forecast_common
