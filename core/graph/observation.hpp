// Pointwise operations of the likelihood families on one observation: log density of an observed value given
// its linear predictor eta (and the family's scale), the mean given eta, and one random draw given eta.
// The graph's summed observation terms are the forward sweep's own; these add input checks with messages.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/graph/count_sampling.hpp"
#include "core/graph/data.hpp"

namespace zorvik_platform::random {
class ChaCha8;
}

namespace zorvik_core::observation {

// Failure of one pointwise operation; displays as its message alone.
struct ObservationError {
  enum class Kind : std::uint8_t {
    InvalidInput,      // the inputs break the family's rules
    NotRepresentable,  // valid inputs, but an intermediate or the result leaves the range of doubles
  };
  Kind kind = Kind::InvalidInput;
  std::string text;

  static ObservationError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }
  static ObservationError not_representable(std::string text) { return {Kind::NotRepresentable, std::move(text)}; }
  // A count draw out of its exact range is a value that cannot be represented.
  static ObservationError from(const count_sampling::CountSamplingError& e) { return not_representable(e.message()); }

  const std::string& message() const { return text; }
  bool operator==(const ObservationError&) const = default;
};

template <class T>
using Result = std::expected<T, ObservationError>;

// Log density (or log mass) of y; may be -inf or +inf, never NaN.
Result<double> log_density(LikelihoodFamily family, std::optional<double> scale, double y, double eta);

// The observation's mean; always finite.
Result<double> mean(LikelihoodFamily family, std::optional<double> scale, double eta);

// One simulated observation (finite), drawn from the caller's generator.
Result<double> sample(LikelihoodFamily family, std::optional<double> scale, zorvik_platform::random::ChaCha8& rng,
                      double eta);

// The scale, or InvalidInput "missing {name}".
Result<double> required(std::optional<double> scale, std::string_view name);
// The value when it is finite and greater than 0, else InvalidInput "{name} must be finite and positive; got {}".
Result<double> positive(std::string_view name, double value);
// As `positive`, but the failure is NotRepresentable.
Result<double> representable(std::string_view name, double value);

}  // namespace zorvik_core::observation
