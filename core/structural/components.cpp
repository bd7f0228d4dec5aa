/*
 * Builds structural time-series models from named components. Each Component constructor fills a
 * small block: a transition, an observation row, an initial mean and covariance, and one
 * VarianceParameter per coordinate. StructuralConfig::validate checks every block by building it
 * as its own LinearGaussianStateSpace, and build places the blocks on the diagonal of one model in
 * component order. observation_rows makes one row per time, copying the constant row and writing
 * exogenous columns into the regression blocks' slots. A VarianceParameter is either a fixed value
 * or an inverse-gamma prior, whose mode feeds template_model and whose conjugate draw feeds
 * sampling.
 */
#include "core/structural/components.hpp"

#include <cmath>
#include <set>
#include <utility>

#include "core/forecast/conjugate.hpp"
#include "core/forecast/forecast_error.hpp"
#include "core/forecast/gibbs.hpp"
#include "core/structural/internal.hpp"
#include "platform/arith/checked.hpp"

namespace zorvik_core::structural {

namespace fc = forecast_common;
using zorvik_platform::arith::checked_add;
using zorvik_platform::arith::checked_mul;

namespace {

constexpr const char* kVarianceMessage =
    "variance requires a finite nonnegative fixed value or positive inverse-gamma shape and scale";
// 2π, used for the harmonic frequencies 2πj / period.
constexpr double kTwoPi = 6.283185307179586;

// Returns an unexpected InvalidParameter error, which converts to a Result of any value type, so
// every builder below can return it directly.
std::unexpected<StateSpaceError> fail(std::string message) { return std::unexpected(invalid(std::move(message))); }

// count = factor * d * d against the value limit, refused under `label`.
Status square_size(const char* label, std::uint64_t factor, std::uint64_t d) {
  // Refuses when factor * d * d exceeds the value limit. For example, a seasonal block with 3
  // harmonics (d = 6) and factor 3 counts 108 values.
  return allocation(label, factor, d, d, 1);
}

// The diagonal d x d matrix of the point values of a block's innovations.
std::vector<double> diagonal_of_points(const std::vector<VarianceParameter>& innovations, std::size_t d) {
  // Off-diagonal entries stay zero; for a prior, the point value is its mode.
  std::vector<double> q(d * d, 0.0);
  for (std::size_t i = 0; i < d; ++i) q[i * d + i] = innovations[i].point_value();
  return q;
}

}  // namespace

// Every structural refusal made through this helper has kind InvalidParameter.
StateSpaceError invalid(std::string message) { return StateSpaceError::invalid_parameter(std::move(message)); }

namespace detail {

// The product of `factors` is formed with overflow checking; an overflowed product arrives as
// nullopt, and check_value_limit refuses it as well.
Status size_limit(const char* label, std::span<const std::uint64_t> factors) {
  return state_space::check_value_limit(fc::checked_count(factors), label);
}

// Each component gets (offset, size), where size is its initial mean's length and offset is the
// running sum, the same layout build uses. For example, level (1), trend (2) and seasonal (4) get
// offsets 0, 1 and 3.
std::vector<Block> blocks_of(const StructuralConfig& config) {
  std::vector<Block> blocks;
  blocks.reserve(config.components.size());
  std::size_t offset = 0;
  for (const Component& c : config.components) {
    blocks.push_back({offset, c.initial_mean.size()});
    offset += c.initial_mean.size();
  }
  return blocks;
}

}  // namespace detail

// The four factors are multiplied; pass 1 for unused ones.
Status allocation(const char* label, std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t e) {
  const std::uint64_t factors[] = {a, b, c, e};
  return detail::size_limit(label, factors);
}

// Writes only the first min(n, variances.size()) diagonal entries of Q and the constant H in
// place. No check from create is rerun, and later diagonal entries and off-diagonal entries keep
// their values.
void with_variances(LinearGaussianStateSpace& model, std::span<const double> variances,
                    double observation_variance) {
  const std::size_t n = model.dimension;
  for (std::size_t i = 0; i < n && i < variances.size(); ++i) model.process_covariance[i * n + i] = variances[i];
  model.observation_variance = observation_variance;
}

// ---- VarianceParameter ----------------------------------------------------------------------------------

Status VarianceParameter::validate() const {
  // A fixed value may be zero, as the AR lag coordinates use. A prior needs both shape and scale
  // positive and finite.
  const bool ok = kind == Kind::Fixed ? (std::isfinite(value) && value >= 0.0)
                                      : (fc::positive_finite(shape) && fc::positive_finite(scale));
  if (!ok) return fail(kVarianceMessage);
  return {};
}

double VarianceParameter::point_value() const {
  // An inverse-gamma with shape a and scale b has mode b / (a + 1). For example, shape 2 and scale
  // 3 give 1.
  if (kind == Kind::Fixed) return value;
  const double denominator = shape + 1.0;
  return scale / denominator;
}

Result<double> VarianceParameter::sample(std::uint64_t count, ChaCha8& rng, double sum_of_squares) const {
  // A fixed variance draws nothing, so the rng stream is left untouched.
  if (kind == Kind::Fixed) return value;
  // Conjugate update: shape + count / 2 and scale + SS / 2. For example, count 10, SS 4, shape 1
  // and scale 1 give shape 6 and rate 3.
  const double posterior_shape = static_cast<double>(count) * 0.5 + shape;
  const double posterior_rate = sum_of_squares * 0.5 + scale;
  auto v = fc::draw_inverse_gamma(posterior_shape, posterior_rate, rng);
  if (!v) {
    // Failures from the forecasting core are mapped onto the state-space error kinds.
    return std::unexpected(StateSpaceError::from_forecast_error(v.error()));
  }
  return *v;
}

// ---- Component constructors -----------------------------------------------------------------------------

Component Component::level(std::string name, VarianceParameter innovation, double initial_mean,
                           double initial_variance) {
  // A 1 x 1 random walk observed directly.
  Component c;
  c.name = std::move(name);
  c.transition = {1.0};
  c.observation = {1.0};
  c.initial_mean = {initial_mean};
  c.initial_covariance = {initial_variance};
  c.innovations = {innovation};
  return c;
}

Result<Component> Component::trend(std::string name, VarianceParameter level_innovation,
                                   VarianceParameter slope_innovation, std::vector<double> initial_mean,
                                   std::vector<double> initial_covariance, double damping) {
  // The negated test also refuses NaN.
  if (!(std::isfinite(damping) && damping > 0.0 && damping <= 1.0)) return fail("trend damping must lie in (0,1]");
  Component c;
  c.name = std::move(name);
  // level' = level + damping * slope and slope' = damping * slope. Only the level is observed.
  // Mean and covariance lengths are checked only later, by validate through create.
  c.transition = {1.0, damping, 0.0, damping};
  c.observation = {1.0, 0.0};
  c.initial_mean = std::move(initial_mean);
  c.initial_covariance = std::move(initial_covariance);
  c.innovations = {level_innovation, slope_innovation};
  return c;
}

Result<Component> Component::seasonal(std::string name, double period, std::uint64_t harmonics,
                                      VarianceParameter innovation, double initial_variance) {
  // Requiring period > 2h keeps every frequency 2πj / period below π. The isfinite test also
  // refuses a NaN period.
  if (!std::isfinite(period) || harmonics == 0 || !(period > static_cast<double>(harmonics) * 2.0)) {
    return fail("seasonality requires finite period > 2*harmonics > 0");
  }
  const std::optional<std::uint64_t> width = checked_mul(harmonics, 2);
  // Both 2h and (2h)^2 must fit in 64 bits before any size is used.
  if (harmonics >= (std::uint64_t{1} << 63) || !width || !checked_mul(*width, *width)) {
    return fail("too many harmonics");
  }
  if (auto s = square_size("seasonal component", 3, *width); !s) return std::unexpected(std::move(s.error()));

  const std::size_t d = static_cast<std::size_t>(*width);
  Component c;
  c.name = std::move(name);
  c.transition.assign(d * d, 0.0);
  c.observation.assign(d, 0.0);
  for (std::uint64_t j = 1; j <= harmonics; ++j) {
    // Harmonic j becomes a 2 x 2 rotation by λ at rows 2(j - 1). For example, period 12 and j = 1
    // give λ = π/6, cos ≈ 0.866 and sin = 0.5.
    const double lambda = (static_cast<double>(j) * kTwoPi) / period;
    const double cs = std::cos(lambda);
    const double sn = std::sin(lambda);
    const std::size_t r = static_cast<std::size_t>(2 * (j - 1));
    c.transition[r * d + r] = cs;
    c.transition[r * d + r + 1] = sn;
    c.transition[(r + 1) * d + r] = -sn;
    c.transition[(r + 1) * d + r + 1] = cs;
    // Only the first coordinate of each pair enters the observation.
    c.observation[r] = 1.0;
  }
  c.initial_mean.assign(d, 0.0);
  c.initial_covariance.assign(d * d, 0.0);
  // The mean is zero and P0 is diagonal with one variance; every coordinate shares the same
  // innovation parameter.
  for (std::size_t i = 0; i < d; ++i) c.initial_covariance[i * d + i] = initial_variance;
  c.innovations.assign(d, innovation);
  return c;
}

Component Component::regression_block(std::string name, std::vector<double> initial_mean,
                                      std::vector<double> initial_covariance,
                                      std::vector<VarianceParameter> innovations) {
  // The dimension comes from the mean's length. The identity transition keeps the coefficients
  // constant apart from their innovations. The observation entries stay zero here;
  // observation_rows fills them from exog at each time.
  const std::size_t d = initial_mean.size();
  Component c;
  c.name = std::move(name);
  c.transition.assign(d * d, 0.0);
  for (std::size_t i = 0; i < d; ++i) c.transition[i * d + i] = 1.0;
  c.observation.assign(d, 0.0);
  c.initial_mean = std::move(initial_mean);
  c.initial_covariance = std::move(initial_covariance);
  c.innovations = std::move(innovations);
  c.regression = true;
  return c;
}

Result<Component> Component::ar(std::string name, std::vector<double> coefficients, VarianceParameter innovation,
                                std::vector<double> initial_mean, std::vector<double> initial_covariance) {
  // The same message serves both refusals.
  if (coefficients.empty()) return fail("AR coefficients must be finite and nonempty");
  for (double phi : coefficients) {
    if (!std::isfinite(phi)) return fail("AR coefficients must be finite and nonempty");
  }
  // The size of p is checked before the p x p transition is made.
  if (auto s = square_size("AR component", 3, coefficients.size()); !s) return std::unexpected(std::move(s.error()));
  // Step-down (Schur-Cohn) recursion: stationary exactly when every reflection coefficient lies strictly
  // inside (-1, 1).
  {
    std::vector<double> a = coefficients;
    std::vector<double> next(a.size());
    // At each order m the last coefficient is the reflection coefficient k, and the lower order
    // becomes (a_i + k a_{m-2-i}) / (1 - k^2). For example, [0.5, 0.3] gives k = 0.3, then (0.15 +
    // 0.5) / 0.91 ≈ 0.714 < 1, which is accepted. [0.8, 0.3] reaches 1.14 and is refused.
    for (std::size_t m = a.size(); m > 0; --m) {
      const double k = a[m - 1];
      if (!(std::fabs(k) < 1.0)) return fail("AR coefficients must define a stable process");
      const double denominator = 1.0 - k * k;
      for (std::size_t i = 0; i + 1 < m; ++i) next[i] = (a[m - 2 - i] * k + a[i]) / denominator;
      for (std::size_t i = 0; i + 1 < m; ++i) a[i] = next[i];
    }
  }
  const std::size_t p = coefficients.size();
  Component c;
  c.name = std::move(name);
  c.transition.assign(p * p, 0.0);
  // Companion form: the first row holds the coefficients, and the ones on the subdiagonal shift
  // each lag down.
  for (std::size_t j = 0; j < p; ++j) c.transition[j] = coefficients[j];
  for (std::size_t i = 1; i < p; ++i) c.transition[i * p + i - 1] = 1.0;
  c.observation.assign(p, 0.0);
  c.observation[0] = 1.0;
  c.initial_mean = std::move(initial_mean);
  c.initial_covariance = std::move(initial_covariance);
  // Only the current value receives noise; the lag coordinates have a fixed zero variance.
  c.innovations.assign(p, VarianceParameter::fixed(0.0));
  c.innovations[0] = innovation;
  return c;
}

// ---- Configuration ----------------------------------------------------------------------------------------

Status StructuralConfig::validate() const {
  if (components.empty()) return fail("at least one component is required");
  // The views point into the components' names, which outlive the loop. A failed insert marks a
  // duplicate name.
  std::set<std::string_view> names;
  std::uint64_t total = 0;
  for (const Component& c : components) {
    const std::uint64_t d = c.dimension();
    if (c.name.empty() || !names.insert(c.name).second || d == 0 || c.innovations.size() != d) {
      return fail("components require unique nonempty names, positive dimensions and one variance per coordinate");
    }
    // Each block must fit 4 d^2 values.
    if (auto s = square_size("structural component", 4, d); !s) return s;
    for (const VarianceParameter& v : c.innovations) {
      if (auto s = v.validate(); !s) return s;
    }
    // The block is built alone, with its point-value Q and H = 1, so create checks its list
    // lengths, symmetry, a positive semidefinite Q and a Cholesky-factorable P0. The model itself
    // is discarded, and create's own error kind is passed through unchanged.
    auto block = LinearGaussianStateSpace::create(d, c.transition, c.observation,
                                                  diagonal_of_points(c.innovations, static_cast<std::size_t>(d)),
                                                  c.initial_mean, c.initial_covariance, 1.0);
    if (!block) return std::unexpected(std::move(block.error()));
    // The sum of list lengths cannot overflow in practice; the checked form keeps the size test exact.
    total = checked_add(total, d).value_or(zorvik_platform::arith::u64_max);
  }
  // The joint state is bounded the same way, as 4 n^2 values.
  if (auto s = square_size("structural state", 4, total); !s) return s;
  if (auto s = observation_variance.validate(); !s) return s;
  // A fixed H of 0 passes validate but is refused here.
  if (!(observation_variance.point_value() > 0.0)) return fail("observation variance must be positive");
  if (student_df && !(std::isfinite(*student_df) && *student_df > 1.0)) {
    return fail("Student-t degrees of freedom must be finite and greater than one for conditional mean forecasts");
  }
  return {};
}

// The sum is unchecked; validate bounds it.
std::uint64_t StructuralConfig::dimension() const {
  std::uint64_t total = 0;
  for (const Component& c : components) total += c.dimension();
  return total;
}

// The order matches priors() and build's innovation_variances. For example, a trend's slope is
// "trend.innovation[1]".
std::vector<std::string> StructuralConfig::variance_names() const {
  std::vector<std::string> names;
  for (const Component& c : components) {
    for (std::size_t i = 0; i < c.innovations.size(); ++i) {
      names.push_back(c.name + ".innovation[" + std::to_string(i) + "]");
    }
  }
  return names;
}

// The pointers stay valid only while `components` is not changed.
std::vector<const VarianceParameter*> StructuralConfig::priors() const {
  std::vector<const VarianceParameter*> out;
  for (const Component& c : components) {
    for (const VarianceParameter& v : c.innovations) out.push_back(&v);
  }
  return out;
}

Result<LinearGaussianStateSpace> StructuralConfig::build(std::span<const double> innovation_variances,
                                                         double observation_variance_value) const {
  // Validating first means the dimension cannot have overflowed and every block's lengths agree.
  if (auto s = validate(); !s) return std::unexpected(std::move(s.error()));
  const std::size_t n = static_cast<std::size_t>(dimension());
  if (innovation_variances.size() != n) return fail("innovation variance dimension mismatch");
  // T and P0 are block-diagonal, so components evolve independently. For example, with level then
  // trend, the trend's T occupies rows and columns 1 and 2 of a 3 x 3 matrix.
  std::vector<double> t(n * n, 0.0);
  std::vector<double> p0(n * n, 0.0);
  std::vector<double> q(n * n, 0.0);
  std::vector<double> z;
  std::vector<double> a0;
  z.reserve(n);
  a0.reserve(n);
  std::size_t offset = 0;
  for (const Component& c : components) {
    const std::size_t d = c.initial_mean.size();
    for (std::size_t i = 0; i < d; ++i) {
      for (std::size_t j = 0; j < d; ++j) {
        t[(offset + i) * n + offset + j] = c.transition[i * d + j];
        p0[(offset + i) * n + offset + j] = c.initial_covariance[i * d + j];
      }
    }
    z.insert(z.end(), c.observation.begin(), c.observation.end());
    a0.insert(a0.end(), c.initial_mean.begin(), c.initial_mean.end());
    offset += d;
  }
  // Q is diagonal, with one variance per coordinate in component order.
  for (std::size_t i = 0; i < n; ++i) q[i * n + i] = innovation_variances[i];
  // create reruns every check on the whole model, so a negative variance or a nonpositive H is
  // refused here.
  return LinearGaussianStateSpace::create(n, std::move(t), std::move(z), std::move(q), std::move(a0), std::move(p0),
                                          observation_variance_value);
}

Result<LinearGaussianStateSpace> StructuralConfig::template_model() const {
  std::vector<double> points;
  for (const Component& c : components) {
    // These are the fixed values or the prior modes.
    for (const VarianceParameter& v : c.innovations) points.push_back(v.point_value());
  }
  return build(points, observation_variance.point_value());
}

Result<std::vector<std::vector<double>>> StructuralConfig::observation_rows(
    std::uint64_t time_count, const std::optional<std::vector<std::vector<double>>>& exog) const {
  constexpr const char* kDesign = "design must have one finite row per time and match total regression features";
  std::uint64_t features = 0;
  std::vector<double> constant;
  for (const Component& c : components) {
    const std::size_t d = c.initial_mean.size();
    // The regression blocks consume exog columns in component order.
    if (c.regression) features += d;
    // d entries per block whatever the observation's own length (validation ties the two together), so
    // the column offsets below always stay inside the row.
    for (std::size_t i = 0; i < d; ++i) constant.push_back(i < c.observation.size() ? c.observation[i] : 0.0);
  }
  // Without exog, no regression block is allowed. With exog, it needs time_count rows, each
  // exactly `features` wide and finite.
  if (!exog) {
    if (features > 0) return fail(kDesign);
  } else {
    if (exog->size() != time_count) return fail(kDesign);
    for (const auto& row : *exog) {
      if (row.size() != features) return fail(kDesign);
      for (double x : row) {
        if (!std::isfinite(x)) return fail(kDesign);
      }
    }
  }
  // The rows of a series too long to hold are refused before they are made (the fit and forecast guards
  // bound them already; direct callers meet this one).
  if (auto s = allocation("structural observation rows", time_count, constant.size(), 1, 1); !s) {
    return std::unexpected(std::move(s.error()));
  }
  // Every row starts as a copy of the constant row.
  std::vector<std::vector<double>> rows(static_cast<std::size_t>(time_count), constant);
  if (exog && features > 0) {
    for (std::size_t t = 0; t < rows.size(); ++t) {
      const std::vector<double>& x = (*exog)[t];
      std::size_t offset = 0;
      std::size_t column = 0;
      for (const Component& c : components) {
        const std::size_t d = c.initial_mean.size();
        if (c.regression) {
          // For example, with level (1), a regression block (2) and seasonal, x[0] and x[1] go to
          // row slots 1 and 2.
          for (std::size_t i = 0; i < d; ++i) rows[t][offset + i] = x[column + i];
          column += d;
        }
        offset += d;
      }
    }
  }
  return rows;
}

}  // namespace zorvik_core::structural
