// Structural time-series models: an ordered list of named components, each a small linear Gaussian state
// block, plus an observation variance and an optional Student-t observation error.
//
// The state vector is the concatenation of the component states in list order; regression components,
// taken in list order, own consecutive column ranges of the exogenous rows. Every failure is a
// StateSpaceError; most are of the invalid-parameter kind.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/state_space/state_space_model.hpp"
#include "platform/random/chacha.hpp"

namespace zorvik_core::structural {

using state_space::LinearGaussianStateSpace;
using state_space::StateSpaceError;
using zorvik_platform::random::ChaCha8;

template <class T>
using Result = std::expected<T, StateSpaceError>;
using Status = std::expected<void, StateSpaceError>;

struct StructuralPaths;

// A known variance, or an inverse-gamma prior (density proportional to v^(-shape-1) exp(-scale / v)) on an
// unknown one.
struct VarianceParameter {
  enum class Kind : std::uint8_t { Fixed = 0, InverseGamma = 1 };
  Kind kind = Kind::Fixed;
  double value = 0.0;  // Fixed
  double shape = 0.0;  // InverseGamma
  double scale = 0.0;  // InverseGamma

  static VarianceParameter fixed(double value) { return {Kind::Fixed, value, 0.0, 0.0}; }
  static VarianceParameter inverse_gamma(double shape, double scale) {
    return {Kind::InverseGamma, 0.0, shape, scale};
  }
  bool is_fixed() const { return kind == Kind::Fixed; }
  bool is_inverse_gamma() const { return kind == Kind::InverseGamma; }

  // A fixed value finite and not negative (either zero passes); shape and scale finite and positive.
  Status validate() const;
  // The fixed value, or the prior mode scale / (shape + 1).
  double point_value() const;
  // The fixed value without touching the generator; for an inverse-gamma prior one draw of
  // 1 / Gamma(shape + count / 2, rate scale + sum_of_squares / 2). Count 0 and sum 0 draw from the prior.
  Result<double> sample(std::uint64_t count, ChaCha8& rng, double sum_of_squares) const;

  bool operator==(const VarianceParameter&) const = default;
};

// One state block.
struct Component {
  std::string name;
  std::vector<double> transition;          // d x d, row-major
  std::vector<double> observation;         // d; zeros for a regression block (its row comes from exog)
  std::vector<double> initial_mean;        // d; its length is the block dimension
  std::vector<double> initial_covariance;  // d x d, row-major
  std::vector<VarianceParameter> innovations;  // d: the diagonal of the block's process covariance
  bool regression = false;

  std::uint64_t dimension() const { return initial_mean.size(); }

  // Dimension 1: a random-walk level.
  static Component level(std::string name, VarianceParameter innovation, double initial_mean,
                         double initial_variance);
  // Dimension 2 (level, slope) with transition [[1, damping], [0, damping]]; damping must lie in (0, 1].
  static Result<Component> trend(std::string name, VarianceParameter level_innovation,
                                 VarianceParameter slope_innovation, std::vector<double> initial_mean,
                                 std::vector<double> initial_covariance, double damping);
  // Trigonometric seasonality: 2 * harmonics states, one rotation block per harmonic.
  static Result<Component> seasonal(std::string name, double period, std::uint64_t harmonics,
                                    VarianceParameter innovation, double initial_variance);
  // One random-walk coefficient per exogenous column (a fixed innovation of 0 keeps it static).
  static Component regression_block(std::string name, std::vector<double> initial_mean,
                                    std::vector<double> initial_covariance,
                                    std::vector<VarianceParameter> innovations);
  // AR(p) in companion form; the coefficients must define a stationary process.
  static Result<Component> ar(std::string name, std::vector<double> coefficients, VarianceParameter innovation,
                              std::vector<double> initial_mean, std::vector<double> initial_covariance);

  bool operator==(const Component&) const = default;
};

struct StructuralConfig {
  std::vector<Component> components;
  VarianceParameter observation_variance;
  std::optional<double> student_df;  // absent: Gaussian observation error

  // The first failing check: components present, names, dimensions and innovation counts, sizes, variance
  // specifications, each block as a state-space model, the whole state size, the observation variance and
  // the degrees of freedom.
  Status validate() const;
  // The total state dimension (0 without components).
  std::uint64_t dimension() const;
  // "{name}.innovation[{i}]" for every innovation, in component then coordinate order.
  std::vector<std::string> variance_names() const;
  // Every innovation specification, in the order of variance_names.
  std::vector<const VarianceParameter*> priors() const;
  // The block-diagonal model with one innovation variance per state coordinate.
  Result<LinearGaussianStateSpace> build(std::span<const double> innovation_variances,
                                         double observation_variance) const;
  // build() with every variance at its point value.
  Result<LinearGaussianStateSpace> template_model() const;
  // The observation row of each of time_count times: the components' observation blocks, a regression
  // block taking its columns of the exogenous row of that time.
  Result<std::vector<std::vector<double>>> observation_rows(
      std::uint64_t time_count, const std::optional<std::vector<std::vector<double>>>& exog) const;

  // Observation paths simulated from the priors alone: one chain of `draws` prior draws forecast over
  // `steps` steps.
  Result<StructuralPaths> prior_predict(std::uint64_t steps,
                                        const std::optional<std::vector<std::vector<double>>>& exog,
                                        std::uint64_t draws, std::uint64_t seed) const;

  // The saved-model document {"format":"zorvik.structural.model","version":1,"model":{...}}.
  Result<std::string> to_json() const;
  static Result<StructuralConfig> from_json(std::string_view text);

  bool operator==(const StructuralConfig&) const = default;
};

// StateSpaceError::InvalidParameter carrying the message unchanged.
StateSpaceError invalid(std::string message);

// ((a * b) * c) * e against the value limit under `label`: nothing, or the size-limit text as an
// invalid-parameter error (the overflow form when a product overflows 64 bits).
Status allocation(const char* label, std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t e);

// Sets the diagonal of the process covariance to `variances` and the constant observation variance; the
// off-diagonal entries and the per-time observation variances are left as they are.
void with_variances(LinearGaussianStateSpace& model, std::span<const double> variances,
                    double observation_variance);

}  // namespace zorvik_core::structural
