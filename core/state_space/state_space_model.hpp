// The linear Gaussian state-space model with one scalar observation per time,
//   x(s) = T x(s-1) + w(s),      w(s) ~ N(0, Q),
//   y(t) = Z(t) . x(t+1) + v(t), v(t) ~ N(0, H(t)),      x(0) ~ N(a0, P0),
// its validated constructor and builders, the error type of the state-space code and the small dense
// row-major matrix routines the filter, smoother, sampler and forecasts share.
//
// State index 0 is the pre-sample state; the value at series position t observes the state at index t + 1.
// Missing observations are NaN; infinities are refused.
//
// The filter, smoother, state sampler and forecasts are declared here as members so callers write
// model.filter(y); their records and definitions live in kalman.hpp, state_paths.hpp and
// gaussian_forecast.hpp (include state_space.hpp for everything).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/forecast/forecast_error.hpp"
#include "platform/random/chacha.hpp"

namespace zorvik_core::state_space {

using forecast_common::AllocationLimitError;
using zorvik_platform::random::ChaCha8;

struct StateSpaceError {
  enum class Kind : std::uint8_t {
    InvalidDimension = 0,
    InvalidParameter = 1,
    NonFiniteValue = 2,
    NotSymmetric = 3,
    NotPositiveSemidefinite = 4,
    NotPositiveDefinite = 5,
    InvalidVariance = 6,
    NumericalFailure = 7,
  };
  Kind kind = Kind::InvalidParameter;
  std::string message;  // without the kind's prefix

  static StateSpaceError invalid_dimension(std::string m) { return {Kind::InvalidDimension, std::move(m)}; }
  static StateSpaceError invalid_parameter(std::string m) { return {Kind::InvalidParameter, std::move(m)}; }
  static StateSpaceError non_finite_value(std::string m) { return {Kind::NonFiniteValue, std::move(m)}; }
  static StateSpaceError not_symmetric(std::string m) { return {Kind::NotSymmetric, std::move(m)}; }
  static StateSpaceError not_positive_semidefinite(std::string m) {
    return {Kind::NotPositiveSemidefinite, std::move(m)};
  }
  static StateSpaceError not_positive_definite(std::string m) { return {Kind::NotPositiveDefinite, std::move(m)}; }
  static StateSpaceError invalid_variance(std::string m) { return {Kind::InvalidVariance, std::move(m)}; }
  static StateSpaceError numerical_failure(std::string m) { return {Kind::NumericalFailure, std::move(m)}; }

  // InvalidParameter carrying the size refusal's full text.
  static StateSpaceError from_allocation_limit(const AllocationLimitError& e);
  // A forecasting-core error with the same message: NumericalFailure stays so, every other kind becomes
  // InvalidParameter (the families built on state space share the core's checks).
  static StateSpaceError from_forecast_error(const forecast_common::BayesianForecastError& e);

  // The kind's prefix ("invalid dimension: ", ..., "numerical failure: ") followed by the message.
  std::string to_string() const;
  bool operator==(const StateSpaceError&) const = default;
};

template <class T>
using Result = std::expected<T, StateSpaceError>;

// Running out of memory for one of a call's blocks: a std::bad_alloc whose what() says which block and how
// large it is, such as "the smoothed covariances (12000000 x 1 x 1 values)", so that the MemoryError a user
// sees names it. The text lives in the object itself: nothing is allocated to report a failed allocation.
class AllocationFailure : public std::bad_alloc {
 public:
  AllocationFailure(std::string_view label, std::initializer_list<std::uint64_t> dims) noexcept;
  const char* what() const noexcept override { return text_; }

 private:
  char text_[160];
};

// Runs allocate() and turns its allocation failure (std::bad_alloc, or std::length_error from a size request)
// into an AllocationFailure naming `label` and `dims`.
template <class F>
void allocate_or_describe(std::string_view label, std::initializer_list<std::uint64_t> dims, F&& allocate) {
  try {
    allocate();
  } catch (const AllocationFailure&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw AllocationFailure(label, dims);
  } catch (const std::length_error&) {
    throw AllocationFailure(label, dims);
  }
}

// Per-time observation rows, one row of n values per series position.
using ObservationRows = std::vector<std::vector<double>>;

struct KalmanFilterResult;
struct KalmanSmootherResult;
struct SquareRootPass;
struct StatePath;
struct StatePathWorkspace;
struct ForecastResult;
enum class PassMode : std::uint8_t;

struct LinearGaussianStateSpace {
  std::vector<double> transition;          // T, n x n row-major
  std::vector<double> observation;         // constant observation row Z, n values
  std::vector<double> process_covariance;  // Q, n x n, symmetric positive semidefinite
  std::vector<double> initial_mean;        // a0, n values
  std::vector<double> initial_covariance;  // P0, n x n, symmetric positive definite
  std::optional<ObservationRows> observation_rows;         // Z(t); absent after construction
  std::optional<std::vector<double>> observation_variances;  // H(t); absent after construction
  std::uint64_t dimension = 0;             // n >= 1
  double observation_variance = 1.0;       // constant H, finite and > 0
  bool process_diagonal = false;           // every off-diagonal entry of Q is 0 or -0

  // ---- construction and builders ----

  // Checks, in order: n > 0, n * n representable, list lengths, finiteness, H, symmetry of Q then P0,
  // a positive semidefinite factor of Q, a Cholesky factor of P0.
  static Result<LinearGaussianStateSpace> create(std::uint64_t n, std::vector<double> transition,
                                                 std::vector<double> observation,
                                                 std::vector<double> process_covariance,
                                                 std::vector<double> initial_mean,
                                                 std::vector<double> initial_covariance,
                                                 double observation_variance);

  static Result<LinearGaussianStateSpace> local_level(double process_variance, double observation_variance,
                                                      double initial_mean, double initial_variance);
  // State order: level, then trend.
  static Result<LinearGaussianStateSpace> local_linear_trend(double level_variance, double trend_variance,
                                                             double observation_variance, double initial_level,
                                                             double initial_trend,
                                                             double initial_level_variance,
                                                             double initial_trend_variance);
  // Zero mean, started at the stationary variance q / (1 - phi^2).
  static Result<LinearGaussianStateSpace> stationary_ar1(double coefficient, double process_variance,
                                                         double observation_variance);
  // Level plus sum-to-zero dummy seasonality; `initial_seasonal_effects` (exactly `period` values summing to
  // zero) is the cycle in forecast order, entry 0 belonging to the first observation.
  static Result<LinearGaussianStateSpace> seasonal_local_level(std::uint64_t period,
                                                               std::vector<double> initial_seasonal_effects,
                                                               double level_variance, double seasonal_variance,
                                                               double observation_variance, double initial_level,
                                                               double initial_level_variance,
                                                               double initial_seasonal_variance);

  // ---- changes ----

  // The model with `observation_rows` replaced by `rows` (each n finite values; any number of rows).
  Result<LinearGaussianStateSpace> with_observation_rows(ObservationRows rows) const&;
  Result<LinearGaussianStateSpace> with_observation_rows(ObservationRows rows) &&;
  // Replaces `observation_variances` (each finite and > 0); on failure the model is unchanged. Reuses the
  // list's storage, so a Gibbs chain that sets the same number of variances every iteration allocates once.
  Result<void> set_observation_variances(std::span<const double> variances);
  // The model augmented by k constant regression coefficients with prior N(coefficient_mean,
  // coefficient_covariance): state [x, beta], per-time rows [Z, exog(t)]. Sizes are checked before anything
  // is allocated.
  Result<LinearGaussianStateSpace> with_static_regression(const ObservationRows& exog,
                                                          std::span<const double> coefficient_mean,
                                                          std::span<const double> coefficient_covariance) const;

  // ---- validation ----

  static Result<void> validate_rows(std::uint64_t n, const ObservationRows& rows, std::uint64_t expected);
  // Refuses infinities (NaN is missing) and per-time rows or variances whose count is not the series length.
  Result<void> validate_series(std::span<const double> y) const;

  // Observation row and variance at series position t (the per-time ones when present).
  std::span<const double> observation_row(std::size_t t) const {
    return observation_rows ? std::span<const double>((*observation_rows)[t]) : std::span<const double>(observation);
  }
  double observation_variance_at(std::size_t t) const {
    return observation_variances ? (*observation_variances)[t] : observation_variance;
  }

  // ---- filter and smoother (kalman.hpp) ----

  Result<KalmanFilterResult> filter(std::span<const double> y) const;
  Result<KalmanSmootherResult> smooth(std::span<const double> y) const;
  // The forward square-root pass; does not validate the series (its callers do).
  Result<SquareRootPass> square_root_pass(std::span<const double> y, PassMode mode) const;

  // ---- state paths and simulation (state_paths.hpp) ----

  // One joint draw of the N + 1 states given y by forward filtering, backward sampling; n + 2 n N standard
  // normals, in the order x(N), x(N-1), ..., x(0).
  Result<StatePath> sample_states_ffbs(std::span<const double> y, ChaCha8& rng) const;
  // The same draw into a per-chain workspace: after the first call for a given (n, N) nothing is allocated,
  // so a Gibbs chain calls this once per iteration. The path is work.path.
  Result<void> sample_states_ffbs_into(std::span<const double> y, ChaCha8& rng, StatePathWorkspace& work) const;
  // x' = T x + w, w ~ N(0, Q).
  Result<std::vector<double>> simulate_transition(std::span<const double> state, ChaCha8& rng) const;
  // The same into `out` (n values; must not alias `state`). Allocates nothing when Q is diagonal.
  Result<void> simulate_transition_into(std::span<const double> state, ChaCha8& rng, std::span<double> out) const;

  // ---- Gaussian forecasts (gaussian_forecast.hpp) ----

  // h steps ahead with the constant observation row; refused for a model with per-time rows.
  Result<ForecastResult> forecast(std::span<const double> y, std::uint64_t steps) const;
  // One future row per step (the horizon is the number of rows).
  Result<ForecastResult> forecast_with_observation_rows(std::span<const double> y, ObservationRows rows) const;
  // The common work of both; `joint_covariance` has room for h * h values and becomes the joint
  // observation covariance.
  Result<ForecastResult> forecast_into(std::span<const double> y, const ObservationRows& rows,
                                       std::vector<double> joint_covariance) const;
};

// ---- validation and matrix routines (n x n row-major unless stated) ----

// A Gaussian prior N(mean, covariance) with k = mean.size() >= 1, a k x k symmetric positive definite
// covariance and finite values; messages name `label` ("{label} mean", "{label} covariance").
Result<void> validate_gaussian_prior(std::string_view label, std::span<const double> mean,
                                     std::span<const double> covariance);
// A count (nullopt: it overflowed 64 bits) against the forecasting value limit: nothing, or the size refusal of
// `label` as an invalid-parameter error.
Result<void> check_value_limit(std::optional<std::uint64_t> count, const char* label);
// "{label} must contain only finite values" at the first NaN or infinity.
Result<void> check_finite(std::string_view label, std::span<const double> values);
// The first pair (i, j), i > j, with |M(i,j) - M(j,i)| > 1e-10 * max(sqrt|M(i,i)| sqrt|M(j,j)|, |M(i,j)|, |M(j,i)|).
Result<void> check_symmetric(std::string_view label, std::span<const double> m, std::size_t n);

// L with L L^T = M up to rounding: the Cholesky factor of M's correlation matrix scaled back, or, when that
// fails, a diagonally pivoted factor whose columns from the rank on are zero (not triangular then).
// nullopt when M is not (numerically) positive semidefinite or holds a non-finite value.
std::optional<std::vector<double>> positive_semidefinite_factor(std::span<const double> m, std::size_t n);

std::vector<double> identity(std::size_t n);
// A B; row i accumulates A(i, k) x row k of B for k = 0 .. n-1, starting from zero.
std::vector<double> mat_mul(std::span<const double> a, std::span<const double> b, std::size_t n);
// A B^T; entry (i, j) = sum_k A(i, k) B(j, k) from zero in increasing k.
std::vector<double> mat_mul_transpose_right(std::span<const double> a, std::span<const double> b, std::size_t n);
// Entry i = sum_j M(i, j) x(j) over j < min(x.size(), n), from -0.0.
std::vector<double> mat_vec(std::span<const double> m, std::span<const double> x, std::size_t n);

// The same products into caller buffers (out must not alias an input); nothing is allocated.
void mat_mul_into(std::span<const double> a, std::span<const double> b, std::size_t n, std::span<double> out);
void mat_mul_transpose_right_into(std::span<const double> a, std::span<const double> b, std::size_t n,
                                  std::span<double> out);
void mat_vec_into(std::span<const double> m, std::span<const double> x, std::size_t n, std::span<double> out);

}  // namespace zorvik_core::state_space
