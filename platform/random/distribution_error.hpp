// Refusals of the parameterised samplers' constructors, each with its fixed text.
#pragma once

#include <string>

namespace zorvik_platform::random {

struct DistributionError {
  // Each kind names the first check that failed; the creators test parameters in order, so one
  // refusal yields one kind.
  enum class Kind {
    GammaShapeNotPositive,
    GammaScaleNotPositive,
    BetaAlphaNotPositive,
    BetaBetaNotPositive,
    BinomialProbabilityNegativeOrNaN,
    BinomialProbabilityAboveOne,
  };

  Kind kind;

  // The final return is reached only for a kind outside the listed enumerators, such as one cast
  // from an integer.
  std::string message() const {
    switch (kind) {
      case Kind::GammaShapeNotPositive: return "shape is not positive in gamma distribution";
      case Kind::GammaScaleNotPositive: return "scale is not positive in gamma distribution";
      case Kind::BetaAlphaNotPositive: return "alpha is not positive in beta distribution";
      case Kind::BetaBetaNotPositive: return "beta is not positive in beta distribution";
      case Kind::BinomialProbabilityNegativeOrNaN: return "p < 0 or is NaN in binomial distribution";
      case Kind::BinomialProbabilityAboveOne: return "p > 1 in binomial distribution";
    }
    return "invalid distribution parameter";
  }

  // kind is the only member, so two errors compare equal exactly when their kinds do.
  friend bool operator==(const DistributionError&, const DistributionError&) = default;
};

}  // namespace zorvik_platform::random
