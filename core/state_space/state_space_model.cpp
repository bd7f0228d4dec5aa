/*
 * Validates and builds linear Gaussian state-space models, formats their errors, and provides
 * small row-major matrix helpers and a positive semidefinite factor. Every builder ends in create.
 * create checks all entry counts first, then finiteness, then the observation variance, then the
 * symmetry and definiteness of both covariances. It picks diagonal or block-wise tests when the
 * off-diagonal structure allows, and factorises the whole matrix otherwise. The with_* methods
 * copy or move a validated model and attach per-observation rows, per-time variances or a static
 * regression block. Matrices are flat row-major n x n spans indexed i * n + j throughout.
 */
#include "core/state_space/state_space_model.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>

#include "core/forecast/conjugate.hpp"
#include "core/state_space/matrix_kernels.hpp"
#include "core/state_space/pass_engine.hpp"
#include "platform/arith/checked.hpp"
#include "platform/text/number_text.hpp"

namespace zorvik_core::state_space {

using zorvik_platform::arith::checked_add;
using zorvik_platform::arith::checked_mul;
using zorvik_platform::text::format_shortest;

namespace {

// Builds "{label} has {got} entries; expected {expected}", e.g. ("transition", 3, 4) gives
// "transition has 3 entries; expected 4".
std::string count_text(std::string_view label, std::uint64_t got, std::uint64_t expected) {
  std::string m(label);
  m += " has ";
  m += std::to_string(got);
  m += " entries; expected ";
  m += std::to_string(expected);
  return m;
}

StateSpaceError wrong_count(std::string_view label, std::uint64_t got, std::uint64_t expected) {
  return StateSpaceError::invalid_dimension(count_text(label, got, expected));
}

// NaN fails both tests, so it is rejected together with zero, negatives and infinities.
bool positive_finite(double x) { return std::isfinite(x) && x > 0.0; }

// Whether every off-diagonal entry of the n x n matrix compares equal to zero (either sign); one row-major
// sweep, so a large diagonal matrix is recognised at memory speed.
bool off_diagonal_zero(std::span<const double> m, std::size_t n) {
  // The `&& zero` in the outer condition ends the sweep after the first row holding a nonzero
  // entry. -0.0 compares equal to 0.0 and passes. NaN compares unequal and counts as nonzero.
  bool zero = true;
  for (std::size_t i = 0; i < n && zero; ++i) {
    const double* row = m.data() + i * n;
    for (std::size_t j = 0; j < i; ++j) zero = zero && row[j] == 0.0;
    for (std::size_t j = i + 1; j < n; ++j) zero = zero && row[j] == 0.0;
  }
  return zero;
}

}  // namespace

namespace detail {

// Whether every off-diagonal entry is +0 exactly (bit pattern zero) and every diagonal entry is finite and
// positive. For such a matrix the Cholesky factorisation and the positive semidefinite factor reduce to the
// square roots of the diagonal with +0 elsewhere, bit for bit: every product they form off the diagonal is
// +0 x finite and every difference +0 - +0.
bool plain_positive_diagonal(std::span<const double> m, std::size_t n) {
  // ORing raw bit patterns makes any -0.0, NaN or nonzero off-diagonal entry leave bits set. This
  // test is therefore stricter than off_diagonal_zero, which accepts -0.0.
  std::uint64_t bits = 0;
  bool positive = true;
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = m.data() + i * n;
    for (std::size_t j = 0; j < i; ++j) bits |= std::bit_cast<std::uint64_t>(row[j]);
    for (std::size_t j = i + 1; j < n; ++j) bits |= std::bit_cast<std::uint64_t>(row[j]);
    positive = positive && positive_finite(row[i]);
  }
  return bits == 0 && positive;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------------------
// errors

AllocationFailure::AllocationFailure(std::string_view label, std::initializer_list<std::uint64_t> dims) noexcept {
  // "{label} ({d0} x {d1} ... values)", cut short rather than allocate.
  int used = std::snprintf(text_, sizeof text_, "%.*s (", static_cast<int>(label.size()), label.data());
  // snprintf returns the length it would have written. Once that reaches the buffer size, the
  // remaining dimensions are skipped, so the text is cut short instead of growing.
  const char* separator = "";
  for (std::uint64_t d : dims) {
    if (used < 0 || static_cast<std::size_t>(used) >= sizeof text_) break;
    used += std::snprintf(text_ + used, sizeof text_ - static_cast<std::size_t>(used), "%s%llu", separator,
                          static_cast<unsigned long long>(d));
    separator = " x ";
  }
  // The closing " values)" is appended only if room remains after the dimensions.
  if (used >= 0 && static_cast<std::size_t>(used) < sizeof text_) {
    std::snprintf(text_ + used, sizeof text_ - static_cast<std::size_t>(used), " values)");
  }
}

StateSpaceError StateSpaceError::from_allocation_limit(const AllocationLimitError& e) {
  // Allocation-limit refusals surface as invalid parameters carrying the limit error's own text.
  return invalid_parameter(e.to_string());
}

StateSpaceError StateSpaceError::from_forecast_error(const forecast_common::BayesianForecastError& e) {
  // Only NumericalFailure keeps its kind; every other forecast error kind becomes
  // invalid_parameter with the same message.
  if (e.kind == forecast_common::BayesianForecastError::Kind::NumericalFailure) return numerical_failure(e.message);
  return invalid_parameter(e.message);
}

std::string StateSpaceError::to_string() const {
  const char* prefix = "";
  switch (kind) {
    case Kind::InvalidDimension: prefix = "invalid dimension: "; break;
    case Kind::InvalidParameter: prefix = "invalid parameter: "; break;
    case Kind::NonFiniteValue: prefix = "non-finite value: "; break;
    case Kind::NotSymmetric: prefix = "matrix is not symmetric: "; break;
    case Kind::NotPositiveSemidefinite: prefix = "matrix is not positive semidefinite: "; break;
    case Kind::NotPositiveDefinite: prefix = "matrix is not positive definite: "; break;
    case Kind::InvalidVariance: prefix = "invalid variance: "; break;
    case Kind::NumericalFailure: prefix = "numerical failure: "; break;
  }
  // E.g. Kind::NotSymmetric with message "m differs at (1, 0) and (0, 1)" yields "matrix is not
  // symmetric: m differs at (1, 0) and (0, 1)".
  return prefix + message;
}

// ---------------------------------------------------------------------------------------------------------
// validation

Result<void> check_value_limit(std::optional<std::uint64_t> count, const char* label) {
  // A refusal returned by check_value_count becomes an invalid-parameter error; an empty result
  // lets the caller go on to allocate.
  if (auto refused = forecast_common::check_value_count(count, label)) {
    return std::unexpected(StateSpaceError::from_allocation_limit(*refused));
  }
  return {};
}

Result<void> check_finite(std::string_view label, std::span<const double> values) {
  for (double v : values) {
    // Stops at the first NaN or infinity and names only the label, not the position.
    if (!std::isfinite(v)) {
      return std::unexpected(StateSpaceError::non_finite_value(std::string(label) + " must contain only finite values"));
    }
  }
  return {};
}

namespace {

// check_symmetric over the pairs (i, j), lo <= j < i < hi, in the same order and with the same message.
Result<void> check_symmetric_range(std::string_view label, std::span<const double> m, std::size_t n,
                                   std::size_t lo, std::size_t hi) {
  // Visits only pairs below the diagonal, row by row, so the first mismatch reported is the
  // earliest in row-major order. Diagonal entries are never compared.
  for (std::size_t i = lo + 1; i < hi; ++i) {
    for (std::size_t j = lo; j < i; ++j) {
      const double a = m[i * n + j];
      const double b = m[j * n + i];
      if (a == b) continue;  // |a - b| = 0 passes whatever the scale
      // The tolerance is relative to the larger of sqrt|m_ii| sqrt|m_jj|, |a| and |b|. E.g. m_ii =
      // 4, m_jj = 9, a = 1, b = 1 + 1e-10: scale = 6, |a - b| = 1e-10 <= 6e-10, so the pair
      // passes.
      const double scale = std::fmax(std::fmax(std::sqrt(std::fabs(m[i * n + i])) * std::sqrt(std::fabs(m[j * n + j])),
                                               std::fabs(a)),
                                     std::fabs(b));
      if (std::fabs(a - b) > scale * 1e-10) {
        std::string msg(label);
        msg += " differs at (" + std::to_string(i) + ", " + std::to_string(j) + ") and (" + std::to_string(j) +
               ", " + std::to_string(i) + ")";
        return std::unexpected(StateSpaceError::not_symmetric(std::move(msg)));
      }
    }
  }
  return {};
}

// Ends (exclusive) of the contiguous diagonal blocks of m: no entry outside them is nonzero, on either
// side of the diagonal. One row-major sweep.
std::vector<std::size_t> diagonal_blocks(std::span<const double> m, std::size_t n) {
  // reach[i] starts at i and grows to the farthest index coupled to i by a nonzero entry in row i
  // or column i.
  std::vector<std::size_t> reach(n);
  for (std::size_t i = 0; i < n; ++i) reach[i] = i;
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = m.data() + i * n;
    for (std::size_t j = 0; j < i; ++j) {
      if (row[j] != 0.0) reach[j] = std::max(reach[j], i);
    }
    // Scanning the upper part from the right, the first nonzero found is the farthest one, so the
    // scan can stop there.
    for (std::size_t j = n; j-- > i + 1;) {
      if (row[j] != 0.0) {
        reach[i] = std::max(reach[i], j);
        break;
      }
    }
  }
  std::vector<std::size_t> ends;
  std::size_t end = 0;
  // A block closes at i when no earlier index reaches past i. E.g. n = 4 with nonzeros only at
  // (0,1), (1,0), (2,3), (3,2): reach = {1,1,3,3}, so ends = {2,4}.
  for (std::size_t i = 0; i < n; ++i) {
    end = std::max(end, reach[i]);
    if (end == i) ends.push_back(i + 1);
  }
  return ends;
}

// Whether the Cholesky factorisation of m succeeds, block by block: the terms it meets across blocks are
// products of signed zeros, which change no nonzero value, so each block succeeds or fails as it would
// inside the whole matrix.
bool cholesky_succeeds_by_blocks(std::span<const double> m, std::size_t n, const std::vector<std::size_t>& ends) {
  std::vector<double> block;
  std::size_t lo = 0;
  for (std::size_t hi : ends) {
    const std::size_t b = hi - lo;
    if (b == 1) {
      // A 1 x 1 block needs only a positive entry. The negated compare also rejects NaN.
      if (!(m[lo * n + lo] > 0.0)) return false;
    } else {
      // One buffer is resized and reused for every block. Each block's rows are copied out
      // contiguously so the factorisation sees a plain b x b matrix.
      block.resize(b * b);
      for (std::size_t i = 0; i < b; ++i) {
        std::copy_n(m.data() + (lo + i) * n + lo, b, block.data() + i * b);
      }
      if (!forecast_common::cholesky(block, b)) return false;
    }
    lo = hi;
  }
  return true;
}

}  // namespace

Result<void> check_symmetric(std::string_view label, std::span<const double> m, std::size_t n) {
  // The whole matrix is the range [0, n).
  return check_symmetric_range(label, m, n, 0, n);
}

Result<void> validate_gaussian_prior(std::string_view label, std::span<const double> mean,
                                     std::span<const double> covariance) {
  // The order of checks fixes which error is reported first: emptiness, size overflow, covariance
  // count, mean finiteness, covariance finiteness, symmetry, then strict positive definiteness.
  // The factor computed by cholesky is discarded.
  const std::uint64_t k = mean.size();
  const std::string name(label);
  if (k == 0) return std::unexpected(StateSpaceError::invalid_dimension(name + " must not be empty"));
  const auto kk = checked_mul(k, k);
  if (!kk) return std::unexpected(StateSpaceError::invalid_dimension(name + " is too large"));
  if (covariance.size() != *kk) return std::unexpected(wrong_count(name + " covariance", covariance.size(), *kk));
  if (auto r = check_finite(name + " mean", mean); !r) return r;
  if (auto r = check_finite(name + " covariance", covariance); !r) return r;
  if (auto r = check_symmetric(name + " covariance", covariance, k); !r) return r;
  if (!forecast_common::cholesky(covariance, k)) {
    return std::unexpected(StateSpaceError::not_positive_definite(name + " covariance must be strictly positive definite"));
  }
  return {};
}

Result<void> LinearGaussianStateSpace::validate_rows(std::uint64_t n, const ObservationRows& rows,
                                                     std::uint64_t expected) {
  // The expected row count is a parameter: validate_series passes the series length, and the
  // with_observation_rows overloads pass rows.size(), which checks only each row's width and
  // finiteness.
  if (rows.size() != expected) return std::unexpected(wrong_count("observation row count", rows.size(), expected));
  for (const auto& row : rows) {
    if (row.size() != n) return std::unexpected(wrong_count("observation row", row.size(), n));
    if (auto r = check_finite("observation rows", row); !r) return r;
  }
  return {};
}

Result<void> LinearGaussianStateSpace::validate_series(std::span<const double> y) const {
  for (double v : y) {
    // NaN is allowed as a missing observation, so only infinities are rejected here.
    if (std::isinf(v)) {
      return std::unexpected(StateSpaceError::non_finite_value(
          "observations may contain finite values or NaN for missing values, but not infinity"));
    }
  }
  // Attached rows and per-time variances must each match the series length, one entry per
  // observation.
  if (observation_rows) {
    if (auto r = validate_rows(dimension, *observation_rows, y.size()); !r) return r;
  }
  if (observation_variances && observation_variances->size() != y.size()) {
    return std::unexpected(wrong_count("observation variance count", observation_variances->size(), y.size()));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------------------
// matrix routines

std::vector<double> identity(std::size_t n) {
  std::vector<double> m(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) m[i * n + i] = 1.0;
  return m;
}

void mat_mul_into(std::span<const double> a, std::span<const double> b, std::size_t n, std::span<double> out) {
  // Sizes are not checked here; each span must hold n * n values.
  kernels::mat_mul(a.data(), b.data(), n, out.data());
}

void mat_mul_transpose_right_into(std::span<const double> a, std::span<const double> b, std::size_t n,
                                  std::span<double> out) {
  kernels::mat_mul_transpose_right(a.data(), b.data(), n, out.data());
}

void mat_vec_into(std::span<const double> m, std::span<const double> x, std::size_t n, std::span<double> out) {
  // Only the first min(x.size(), n) columns are used. The sum starts at -0.0, the additive
  // identity, so a row of all -0.0 products, or an empty x, gives -0.0.
  const std::size_t cols = std::min(x.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    double s = -0.0;
    const double* row = m.data() + i * n;
    for (std::size_t j = 0; j < cols; ++j) s += row[j] * x[j];
    out[i] = s;
  }
}

std::vector<double> mat_mul(std::span<const double> a, std::span<const double> b, std::size_t n) {
  std::vector<double> out(n * n);
  mat_mul_into(a, b, n, out);
  return out;
}

std::vector<double> mat_mul_transpose_right(std::span<const double> a, std::span<const double> b, std::size_t n) {
  std::vector<double> out(n * n);
  mat_mul_transpose_right_into(a, b, n, out);
  return out;
}

std::vector<double> mat_vec(std::span<const double> m, std::span<const double> x, std::size_t n) {
  std::vector<double> out(n);
  mat_vec_into(m, x, n, out);
  return out;
}

std::optional<std::vector<double>> positive_semidefinite_factor(std::span<const double> m, std::size_t n) {
  // Fast path: a diagonal with exact +0 off-diagonals gets its factor directly from square roots,
  // skipping the correlation step and the factorisation.
  if (detail::plain_positive_diagonal(m, n)) {
    // The correlation matrix is the identity and its Cholesky factor too; scaled back, the square roots.
    std::vector<double> f(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) f[i * n + i] = std::sqrt(m[i * n + i]);
    return f;
  }
  // The tolerance grows with n, e.g. n = 4 gives 4 x 2^-46 = 2^-44, about 5.7e-14. It bounds how
  // far correlations may exceed 1 and how small a pivot may be before it counts as zero.
  const double tol = static_cast<double>(n) * 0x1.0p-46;
  std::vector<double> d(n);
  for (std::size_t l = 0; l < n; ++l) {
    const double v = m[l * n + l];
    // A zero variance is accepted here and gives d = 0. A negative or non-finite variance rejects
    // the matrix.
    if (!std::isfinite(v) || v < 0.0) return std::nullopt;
    d[l] = std::sqrt(v);
  }
  // Work on the correlation matrix so the tolerances are relative to each variance.
  std::vector<double> c(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      const double v = m[i * n + j];
      if (!std::isfinite(v)) return std::nullopt;
      double r = 0.0;
      // The diagonal is set to exactly 1. When either variance is zero, the covariance must
      // compare equal to zero and its correlation stays 0; anything else rejects.
      if (d[i] != 0.0 && d[j] != 0.0) {
        r = i == j ? 1.0 : v / std::max(d[i], d[j]) / std::min(d[i], d[j]);
      } else if (v != 0.0) {
        return std::nullopt;
      }
      // The negated compare also rejects NaN correlations.
      if (!(std::fabs(r) <= 1.0 + tol)) return std::nullopt;
      c[i * n + j] = r;
      c[j * n + i] = r;
    }
  }
  // If the correlation matrix factorises, row i of its factor is scaled by d[i], giving a factor
  // of D C D = m. E.g. m = [[4,2],[2,9]]: d = {2,3}, C's factor [[1,0],[1/3,sqrt(8/9)]] becomes
  // [[2,0],[1,sqrt 8]], and 1 + 8 = 9.
  if (auto l = forecast_common::cholesky(c, n)) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) (*l)[i * n + j] *= d[i];
    }
    return l;
  }
  // Diagonally pivoted outer-product Cholesky; columns from the rank on stay zero.
  std::vector<std::size_t> perm(n);
  std::iota(perm.begin(), perm.end(), std::size_t{0});
  std::vector<double> f(n * n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    // Picks the remaining index with the largest diagonal key; the >= sends ties to the later
    // index.
    std::size_t best = k;
    for (std::size_t i = k + 1; i < n; ++i) {
      if (kernels::total_order_key(c[perm[i] * n + perm[i]]) >= kernels::total_order_key(c[perm[best] * n + perm[best]])) {
        best = i;
      }
    }
    std::swap(perm[k], perm[best]);
    const std::size_t p = perm[k];
    const double w = c[p * n + p];
    // A pivot at or below tol ends the factorisation. It is accepted only if every remaining entry
    // of the updated matrix is within tol of zero; the later columns of f stay zero.
    if (w <= tol) {
      for (std::size_t i = k; i < n; ++i) {
        for (std::size_t j = k; j < n; ++j) {
          if (!(std::fabs(c[perm[i] * n + perm[j]]) <= tol)) return std::nullopt;
        }
      }
      break;
    }
    const double root = std::sqrt(w);
    // Column k is filled in pivot order, while rows stay at their original positions perm[i]. The
    // Schur update then touches only the not-yet-pivoted rows and columns.
    for (std::size_t i = k; i < n; ++i) f[perm[i] * n + k] = c[perm[i] * n + p] / root;
    for (std::size_t i = k + 1; i < n; ++i) {
      for (std::size_t j = k + 1; j < n; ++j) {
        c[perm[i] * n + perm[j]] -= f[perm[i] * n + k] * f[perm[j] * n + k];
      }
    }
  }
  // E.g. c = [[1,1],[1,1]] with d = {1,1}: step 0 takes index 1 (tie), column 0 becomes {1,1}, the
  // update leaves 0, step 1 stops, and f = [[1,0],[1,0]] with f f^T = c.
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t j = 0; j < n; ++j) f[r * n + j] *= d[r];
  }
  return f;
}

// ---------------------------------------------------------------------------------------------------------
// construction

Result<LinearGaussianStateSpace> LinearGaussianStateSpace::create(std::uint64_t n, std::vector<double> transition,
                                                                  std::vector<double> observation,
                                                                  std::vector<double> process_covariance,
                                                                  std::vector<double> initial_mean,
                                                                  std::vector<double> initial_covariance,
                                                                  double observation_variance) {
  // n is positive and n * n fits in 64 bits before any size is compared.
  if (n == 0) return std::unexpected(StateSpaceError::invalid_dimension("latent dimension must be positive"));
  const auto nn = checked_mul(n, n);
  if (!nn) return std::unexpected(StateSpaceError::invalid_dimension("latent dimension is too large"));
  struct Item {
    const char* label;
    const std::vector<double>* values;
    std::uint64_t expected;
  };
  const Item items[] = {{"transition", &transition, *nn},
                        {"observation", &observation, n},
                        {"process covariance", &process_covariance, *nn},
                        {"initial mean", &initial_mean, n},
                        {"initial covariance", &initial_covariance, *nn}};
  // Every count is checked before any value, so a wrong size is reported even when another matrix
  // also holds non-finite values.
  for (const Item& it : items) {
    if (it.values->size() != it.expected) return std::unexpected(wrong_count(it.label, it.values->size(), it.expected));
  }
  for (const Item& it : items) {
    if (auto r = check_finite(it.label, *it.values); !r) return std::unexpected(r.error());
  }
  // The scalar observation variance must be finite and strictly positive.
  if (!positive_finite(observation_variance)) {
    return std::unexpected(StateSpaceError::invalid_variance("observation variance must be finite and strictly positive"));
  }
  // Diagonal covariances (the builders' and most structural models') are decided from their diagonals: a
  // diagonal matrix is symmetric; with finite entries, the positive semidefinite factorisation succeeds
  // exactly when no variance is negative and the Cholesky factorisation exactly when every variance is
  // positive (each off-diagonal term it meets is a signed zero, which leaves every nonzero value as it is).
  // Large models then cost a few sweeps over their matrices instead of two cubic factorisations.
  // A block-diagonal initial covariance (a diagonal base model augmented by a dense coefficient prior) is
  // checked and factorised block by block: pairs across blocks are both zero, and the blocks come in the
  // order the whole-matrix scan meets them.
  const bool diagonal = off_diagonal_zero(process_covariance, n);
  const bool initial_diagonal = off_diagonal_zero(initial_covariance, n);
  // A diagonal process covariance is symmetric by construction, so only a non-diagonal one is
  // scanned.
  if (!diagonal) {
    if (auto r = check_symmetric("process covariance", process_covariance, n); !r) return std::unexpected(r.error());
  }
  std::vector<std::size_t> initial_blocks;
  if (!initial_diagonal) {
    initial_blocks = diagonal_blocks(initial_covariance, n);
    std::size_t lo = 0;
    for (std::size_t hi : initial_blocks) {
      // Pairs across blocks are zero on both sides and would pass, so checking each block's range
      // reports the same first mismatch as a whole-matrix scan.
      if (auto r = check_symmetric_range("initial covariance", initial_covariance, n, lo, hi); !r) {
        return std::unexpected(r.error());
      }
      lo = hi;
    }
  }
  // Applies the predicate to each diagonal entry, stopping at the first failure.
  const auto diagonal_all = [n](const std::vector<double>& m, auto&& keep) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!keep(m[i * n + i])) return false;
    }
    return true;
  };
  // With a diagonal process covariance, zero variances are allowed; otherwise the full factor is
  // computed only to learn whether it exists.
  const bool process_ok = diagonal ? diagonal_all(process_covariance, [](double v) { return v >= 0.0; })
                                   : positive_semidefinite_factor(process_covariance, n).has_value();
  if (!process_ok) {
    return std::unexpected(
        StateSpaceError::not_positive_semidefinite("process covariance must be positive semidefinite"));
  }
  // The initial covariance must be strictly positive definite: every diagonal variance positive,
  // or every block's Cholesky factorisation succeeding.
  const bool initial_ok = initial_diagonal ? diagonal_all(initial_covariance, [](double v) { return v > 0.0; })
                                           : cholesky_succeeds_by_blocks(initial_covariance, n, initial_blocks);
  if (!initial_ok) {
    return std::unexpected(
        StateSpaceError::not_positive_definite("initial covariance must be strictly positive definite"));
  }
  LinearGaussianStateSpace m;
  m.transition = std::move(transition);
  m.observation = std::move(observation);
  m.process_covariance = std::move(process_covariance);
  m.initial_mean = std::move(initial_mean);
  m.initial_covariance = std::move(initial_covariance);
  m.dimension = n;
  m.observation_variance = observation_variance;
  // Records whether the process covariance has only zeros of either sign off the diagonal.
  m.process_diagonal = diagonal;
  return m;
}

Result<LinearGaussianStateSpace> LinearGaussianStateSpace::local_level(double process_variance,
                                                                       double observation_variance,
                                                                       double initial_mean, double initial_variance) {
  // A one-dimensional random walk: transition and observation are both 1.
  return create(1, {1.0}, {1.0}, {process_variance}, {initial_mean}, {initial_variance}, observation_variance);
}

Result<LinearGaussianStateSpace> LinearGaussianStateSpace::local_linear_trend(
    double level_variance, double trend_variance, double observation_variance, double initial_level,
    double initial_trend, double initial_level_variance, double initial_trend_variance) {
  // T = [[1,1],[0,1]] adds the trend to the level each step and carries the trend unchanged. Z =
  // [1,0] observes the level only. Q and P0 are diagonal, so create takes its diagonal paths.
  return create(2, {1.0, 1.0, 0.0, 1.0}, {1.0, 0.0}, {level_variance, 0.0, 0.0, trend_variance},
                {initial_level, initial_trend}, {initial_level_variance, 0.0, 0.0, initial_trend_variance},
                observation_variance);
}

Result<LinearGaussianStateSpace> LinearGaussianStateSpace::stationary_ar1(double coefficient,
                                                                          double process_variance,
                                                                          double observation_variance) {
  if (!std::isfinite(coefficient)) {
    return std::unexpected(StateSpaceError::non_finite_value("AR(1) coefficient must be finite"));
  }
  if (std::fabs(coefficient) >= 1.0) {
    return std::unexpected(StateSpaceError::invalid_parameter(
        "AR(1) coefficient must be strictly between -1 and 1 for stationarity"));
  }
  if (!positive_finite(process_variance)) {
    return std::unexpected(StateSpaceError::invalid_variance("process variance must be finite and strictly positive"));
  }
  if (!positive_finite(observation_variance)) {
    return std::unexpected(
        StateSpaceError::invalid_variance("observation variance must be finite and strictly positive"));
  }
  // Stationary variance q / (1 - phi^2), e.g. phi = 0.5 and q = 1 give 4/3. For |phi| just below 1
  // the denominator can round to 0 or near it, so the result is checked again.
  const double p0 = process_variance / (1.0 - coefficient * coefficient);
  if (!positive_finite(p0)) {
    return std::unexpected(
        StateSpaceError::invalid_variance("stationary state variance must be finite and strictly positive"));
  }
  // The state starts at its stationary mean 0 with its stationary variance.
  return create(1, {coefficient}, {1.0}, {process_variance}, {0.0}, {p0}, observation_variance);
}

Result<LinearGaussianStateSpace> LinearGaussianStateSpace::seasonal_local_level(
    std::uint64_t period, std::vector<double> e, double level_variance, double seasonal_variance,
    double observation_variance, double initial_level, double initial_level_variance,
    double initial_seasonal_variance) {
  if (period < 2) return std::unexpected(StateSpaceError::invalid_parameter("seasonal period must be at least 2"));
  if (e.size() != period) return std::unexpected(wrong_count("initial seasonal effects", e.size(), period));
  if (auto r = check_finite("initial seasonal effects", e); !r) return std::unexpected(r.error());
  // The sums start at -0.0 so that adding -0.0 entries leaves them unchanged. The zero-sum
  // tolerance scales with max(sum of |e|, 1): {1, -1} passes, while {0.5, -0.4999} sums to 1e-4
  // and fails.
  double sum = -0.0;
  double abs_sum = -0.0;
  for (double v : e) {
    sum += v;
    abs_sum += std::fabs(v);
  }
  if (std::fabs(sum) > std::max(abs_sum, 1.0) * 1e-10) {
    return std::unexpected(StateSpaceError::invalid_parameter("initial seasonal effects must sum to zero; sum is " +
                                                              format_shortest(sum)));
  }
  const auto non_negative = [](double v) { return std::isfinite(v) && v >= 0.0; };
  if (!non_negative(level_variance)) {
    return std::unexpected(StateSpaceError::invalid_variance("level variance must be finite and non-negative"));
  }
  if (!non_negative(seasonal_variance)) {
    return std::unexpected(StateSpaceError::invalid_variance("seasonal variance must be finite and non-negative"));
  }
  if (!positive_finite(initial_level_variance)) {
    return std::unexpected(
        StateSpaceError::invalid_variance("initial level variance must be finite and strictly positive"));
  }
  if (!positive_finite(initial_seasonal_variance)) {
    return std::unexpected(
        StateSpaceError::invalid_variance("initial seasonal variance must be finite and strictly positive"));
  }
  // Refuses p x p storage before the matrices below are allocated.
  if (auto r = check_value_limit(checked_mul(period, period), "seasonal state-space matrices"); !r) {
    return std::unexpected(r.error());
  }
  const std::size_t p = period;
  // E.g. p = 3 gives T = [[1,0,0],[0,-1,-1],[0,1,0]]. Row 0 is the level walk, row 1 makes the new
  // seasonal minus the sum of the p - 1 stored ones, and later rows shift the older seasonals
  // down.
  std::vector<double> t(p * p, 0.0);
  t[0] = 1.0;
  for (std::size_t j = 1; j < p; ++j) t[p + j] = -1.0;
  for (std::size_t i = 2; i < p; ++i) t[i * p + i - 1] = 1.0;
  // Each observation is level plus the current seasonal, state 1.
  std::vector<double> z(p, 0.0);
  z[0] = 1.0;
  z[1] = 1.0;
  // Noise enters only the level and the current seasonal.
  std::vector<double> q(p * p, 0.0);
  q[0] = level_variance;
  q[p + 1] = seasonal_variance;
  std::vector<double> a0(p);
  a0[0] = initial_level;
  // The seasonal slots hold the effects in reverse, e.g. p = 4 gives a0[1..3] = e[3], e[2], e[1].
  // e[0] is not stored; it follows from the zero sum.
  for (std::size_t i = 1; i < p; ++i) a0[i] = e[p - i];
  std::vector<double> p0(p * p, 0.0);
  p0[0] = initial_level_variance;
  for (std::size_t i = 1; i < p; ++i) p0[i * p + i] = initial_seasonal_variance;
  return create(p, std::move(t), std::move(z), std::move(q), std::move(a0), std::move(p0), observation_variance);
}

// ---------------------------------------------------------------------------------------------------------
// changes

Result<LinearGaussianStateSpace> LinearGaussianStateSpace::with_observation_rows(ObservationRows rows) const& {
  // Copies the model and attaches the rows. Their count against a series is checked later by
  // validate_series.
  if (auto r = validate_rows(dimension, rows, rows.size()); !r) return std::unexpected(r.error());
  LinearGaussianStateSpace m = *this;
  m.observation_rows = std::move(rows);
  return m;
}

Result<LinearGaussianStateSpace> LinearGaussianStateSpace::with_observation_rows(ObservationRows rows) && {
  // The rvalue overload moves this model into the result instead of copying its matrices.
  if (auto r = validate_rows(dimension, rows, rows.size()); !r) return std::unexpected(r.error());
  observation_rows = std::move(rows);
  return std::move(*this);
}

Result<void> LinearGaussianStateSpace::set_observation_variances(std::span<const double> variances) {
  // Every variance is checked before any is stored, so a rejected call leaves the previous
  // variances intact. Length is checked against the series later; an empty span stores an empty
  // vector.
  for (double v : variances) {
    if (!positive_finite(v)) {
      return std::unexpected(StateSpaceError::invalid_variance("observation variances must be finite and positive"));
    }
  }
  if (observation_variances) {
    observation_variances->assign(variances.begin(), variances.end());
  } else {
    observation_variances.emplace(variances.begin(), variances.end());
  }
  return {};
}

Result<LinearGaussianStateSpace> LinearGaussianStateSpace::with_static_regression(
    const ObservationRows& exog, std::span<const double> coefficient_mean,
    std::span<const double> coefficient_covariance) const {
  // The coefficients enter through per-observation rows, so a model that already has rows is
  // refused.
  if (observation_rows) {
    return std::unexpected(StateSpaceError::invalid_parameter(
        "static regression augmentation requires a constant structural observation row"));
  }
  const std::uint64_t k = coefficient_mean.size();
  if (k == 0) return std::unexpected(StateSpaceError::invalid_dimension("coefficient prior must not be empty"));
  const auto kk = checked_mul(k, k);
  if (!kk) return std::unexpected(StateSpaceError::invalid_dimension("too many coefficients"));
  // The augmented matrices and rows are new storage of (n + k)^2 and N (n + k) values: refuse sizes a small
  // input could otherwise demand before anything is allocated.
  const auto d64 = checked_add(dimension, k);
  // An overflowing n + k reaches check_value_limit as nullopt.
  if (auto r = check_value_limit(d64 ? checked_mul(*d64, *d64) : std::nullopt,
                                 "static regression state-space matrices");
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = check_value_limit(checked_mul(exog.size(), *d64), "static regression observation rows"); !r) {
    return std::unexpected(r.error());
  }
  if (coefficient_covariance.size() != *kk) {
    return std::unexpected(wrong_count("coefficient covariance", coefficient_covariance.size(), *kk));
  }
  const std::size_t n = dimension;
  const std::size_t d = *d64;
  std::vector<double> t(d * d, 0.0);
  std::vector<double> q(d * d, 0.0);
  std::vector<double> p0(d * d, 0.0);
  // The base model fills the top-left n x n block of each d x d matrix. The cross blocks of T, Q
  // and P0 stay zero.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      t[i * d + j] = transition[i * n + j];
      q[i * d + j] = process_covariance[i * n + j];
      p0[i * d + j] = initial_covariance[i * n + j];
    }
  }
  // Coefficients get an identity transition and no process noise, so they stay constant over time.
  // Their prior covariance fills the bottom-right block, making P0 block-diagonal, which is the
  // case create checks block by block.
  for (std::size_t i = 0; i < k; ++i) {
    t[(n + i) * d + n + i] = 1.0;
    for (std::size_t j = 0; j < k; ++j) p0[(n + i) * d + n + j] = coefficient_covariance[i * k + j];
  }
  std::vector<double> a0(initial_mean);
  a0.insert(a0.end(), coefficient_mean.begin(), coefficient_mean.end());
  std::vector<double> z(observation);
  // The constant observation row gets zeros for the coefficients. The per-time rows replace it as
  // [observation, x_t], e.g. n = 1, k = 2 gives {z0, x0, x1}.
  z.resize(d, 0.0);
  ObservationRows rows;
  rows.reserve(exog.size());
  for (const auto& x : exog) {
    // Feature counts are checked only after the size limits, row by row, before create runs.
    if (x.size() != k) return std::unexpected(wrong_count("exog feature count", x.size(), k));
    std::vector<double> row;
    row.reserve(d);
    row.insert(row.end(), observation.begin(), observation.end());
    row.insert(row.end(), x.begin(), x.end());
    rows.push_back(std::move(row));
  }
  // create validates the augmented model, including the coefficient covariance's symmetry and
  // definiteness through its block path.
  auto model = create(d, std::move(t), std::move(z), std::move(q), std::move(a0), std::move(p0), observation_variance);
  if (!model) return model;
  auto with_rows = std::move(*model).with_observation_rows(std::move(rows));
  if (!with_rows) return with_rows;
  // Per-time observation variances carry over unchanged; they were validated when set.
  if (observation_variances) with_rows->observation_variances = observation_variances;
  return with_rows;
}

}  // namespace zorvik_core::state_space
