/*
 * Fits the local linear trend model by Gibbs sampling and forecasts from the fitted posterior.
 * Each sweep first draws a whole state path with sample_states, a forward Kalman filter followed
 * by backward sampling on 2 x 2 row-major arrays. It then draws the three variances from the
 * squared residuals of that path, and ChainState carries them into the next sweep. Each retained
 * draw records the variances and the terminal state, which forecast simulates forward. One
 * TrendStateWorkspace per chain is allocated at the start and reused by every sweep.
 */
#include "core/families/local_linear_trend.hpp"

#include <bit>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "core/forecast/conjugate.hpp"
#include "core/forecast/gibbs.hpp"
#include "core/forecast/posterior_records.hpp"
#include "platform/random/seeds.hpp"

namespace zorvik_core::bayesian_trend {

namespace fc = forecast_common;
namespace rnd = zorvik_platform::random;
using E = BayesianForecastError;
using Pair = std::array<double, 2>;
using Mat = std::array<double, 4>;  // 2 x 2 row-major: 00, 01, 10, 11

namespace {

using forecast_common::positive_finite;
using forecast_common::require_positive_variance;

// The lower Cholesky factor (l00, l10, l11) of a 2 x 2 matrix whose lower triangle is (a00, a10, a11), by the
// factorisation's own steps; nullopt when a pivot is not finite and positive.
std::optional<std::array<double, 3>> cholesky2(double a00, double a10, double a11) {
  // The negated test also rejects NaN, because every comparison with NaN is false. Example: (4, 2,
  // 5) gives l00 = 2, l10 = 1, x = 5 - 1 = 4 and l11 = 2.
  if (!(std::isfinite(a00) && a00 > 0.0)) return std::nullopt;
  const double l00 = std::sqrt(a00);
  const double l10 = a10 / l00;
  const double x = a11 - l10 * l10;
  // x is the Schur complement a11 - a10^2 / a00, and it must be strictly positive for the matrix
  // to be positive definite.
  if (!(std::isfinite(x) && x > 0.0)) return std::nullopt;
  return std::array<double, 3>{l00, l10, std::sqrt(x)};
}

// Compares bit patterns rather than values, so a cache hit means the inputs are identical. Reused
// results then equal recomputed ones exactly. 0.0 and -0.0 count as different here.
bool same_bits(const Mat& a, const Mat& b) {
  return std::bit_cast<std::uint64_t>(a[0]) == std::bit_cast<std::uint64_t>(b[0]) &&
         std::bit_cast<std::uint64_t>(a[1]) == std::bit_cast<std::uint64_t>(b[1]) &&
         std::bit_cast<std::uint64_t>(a[2]) == std::bit_cast<std::uint64_t>(b[2]) &&
         std::bit_cast<std::uint64_t>(a[3]) == std::bit_cast<std::uint64_t>(b[3]);
}

std::expected<void, E> check_covariance(std::string_view label, std::uint64_t time, const Mat& c) {
  // The off-diagonals are averaged so that a matrix made slightly asymmetric by rounding is tested
  // as the symmetric one.
  const double off = (c[1] + c[2]) / 2.0;
  if (!cholesky2(c[0], off, c[3])) {
    return std::unexpected(E::numerical_failure(std::string(label) + " covariance at time " + std::to_string(time) +
                                                " is not positive definite"));
  }
  return {};
}

E non_finite_state(std::string_view label, std::uint64_t time) {
  return E::numerical_failure(std::string(label) + " state at time " + std::to_string(time) +
                              " contains a non-finite value");
}

// True when the factorisation of [[a00, off], [off, a11]] cannot fail: the determinant exceeds 1e-8 of
// a00 a11, far beyond the rounding of the factorisation's few operations, so its last pivot is positive.
// Anything else (near-singular, non-positive, products outside the normal range) is left to the exact test.
inline bool clearly_positive_definite(double a00, double off, double a11) {
  const double pp = a00 * a11;
  // Keeps a00 a11 and 1e-8 of it inside the normal range, so the margin below is not lost to
  // underflow or overflow.
  if (!(a00 > 0.0 && a11 > 0.0 && pp >= 1e-280 && pp <= 1e280)) return false;
  // Example: [[1, 0.9999], [0.9999, 1]] gives 1 - 0.99980001 = 0.00019999 > 1e-8, so it passes. An
  // off-diagonal of exactly 1 gives 0 and goes to the exact test.
  return pp - off * off > 1e-8 * pp;
}

// validate_computed_state's test without building a result: the hot loop calls the full routine, for its
// message, only once this has failed.
inline bool computed_state_ok(const Pair& m, const Mat& c) {
  // The means are checked here because neither covariance test looks at them.
  if (!(std::isfinite(m[0]) && std::isfinite(m[1]) && std::isfinite(c[0]) && std::isfinite(c[1]) &&
        std::isfinite(c[2]) && std::isfinite(c[3]))) {
    return false;
  }
  const double off = (c[1] + c[2]) / 2.0;
  // The fast test is only tried first. A false from it falls back to the same cholesky2 test that
  // validate_computed_state applies, so both give the same verdict.
  return clearly_positive_definite(c[0], off, c[3]) || cholesky2(c[0], off, c[3]).has_value();
}

E not_positive_definite() { return E::numerical_failure("normal covariance is not positive definite"); }
E non_finite_draw() { return E::numerical_failure("normal simulation produced a non-finite draw"); }

// The factor of a bivariate normal's covariance with its off-diagonals averaged.
inline std::optional<std::array<double, 3>> normal_factor(const Mat& c) {
  return cholesky2(c[0], (c[1] + c[2]) / 2.0, c[3]);
}

// mean + L z for z1 then z2; false when a component is not finite.
inline bool draw_from_factor(const Pair& mean, const std::array<double, 3>& l, ChaCha8& rng, Pair& x) {
  // z1 is drawn before z2, which fixes how the stream is consumed. The lower-triangular factor
  // mixes z1 into both components and z2 into the slope only.
  const double z1 = standard_normal(rng);
  const double z2 = standard_normal(rng);
  x = {mean[0] + l[0] * z1, mean[1] + l[1] * z1 + l[2] * z2};
  return std::isfinite(x[0]) && std::isfinite(x[1]);
}

// Forward filter, then backward sampling of x_N .. x_0 into work.states.
//
// The covariance recursion depends on the variances and on which observations are missing, never on the
// values, and settles on a fixed point after one to a few hundred steps. Each step's covariance results are a
// function of its incoming filtered covariance alone, so the last ones computed are remembered and reused,
// bit for bit, while that covariance repeats: the divisions, square roots and factor checks then drop out
// of most steps in both passes.
std::expected<void, E> sample_states(std::span<const double> y, ChaCha8& rng, const Pair& m0, const Mat& c0,
                                     double ql, double qs, double h, TrendStateWorkspace& w) {
  // The variances are checked before the workspace is touched, so a rejected call leaves the
  // workspace's contents as they were.
  if (auto ok = require_positive_variance("level", ql); !ok) return ok;
  if (auto ok = require_positive_variance("slope", qs); !ok) return ok;
  if (auto ok = require_positive_variance("observation", h); !ok) return ok;
  const std::size_t n = y.size();
  // If any one buffer has the wrong length, the whole workspace is rebuilt at n + 1 entries per
  // buffer.
  if (w.states.size() != n + 1 || w.filtered_means.size() != n + 1 || w.filtered_covariances.size() != n + 1 ||
      w.predicted_means.size() != n + 1 || w.predicted_covariances.size() != n + 1) {
    w = TrendStateWorkspace(n);
  }
  Pair* fm = w.filtered_means.data();
  Mat* fc_ = w.filtered_covariances.data();
  Pair* pm = w.predicted_means.data();
  Mat* pc = w.predicted_covariances.data();
  // Index 0 holds the pre-sample prior, and step j fills index j + 1.
  fm[0] = m0;
  fc_[0] = c0;

  // Remembered observed update: incoming filtered covariance -> predicted covariance, gains, outgoing one.
  bool have_seen = false;
  Mat seen_in{};
  Mat seen_pred{};
  Mat seen_out{};
  double seen_k0 = 0.0;
  double seen_k1 = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const Pair m = fm[j];
    const Mat& c = fc_[j];
    // Prediction through T = [[1, 1], [0, 1]]: the level gains the slope, and the slope carries
    // over unchanged.
    const Pair a{m[0] + m[1], m[1]};
    const double yj = y[j];
    // Only NaN marks a missing value. An infinite y counts as observed and then fails the filtered
    // finiteness check.
    const bool observed = !std::isnan(yj);
    // The cache covers only observed steps. The gains and the covariances depend on the incoming
    // covariance and the fixed variances of this call, while the means depend on y and are always
    // recomputed and checked.
    if (observed && have_seen && same_bits(c, seen_in)) {
      if (!std::isfinite(a[0]) || !std::isfinite(a[1])) return std::unexpected(non_finite_state("predicted", j));
      const double v = yj - a[0];
      const Pair mn{a[0] + v * seen_k0, a[1] + v * seen_k1};
      if (!std::isfinite(mn[0]) || !std::isfinite(mn[1])) return std::unexpected(non_finite_state("filtered", j));
      pm[j + 1] = a;
      pc[j + 1] = seen_pred;
      fm[j + 1] = mn;
      fc_[j + 1] = seen_out;
      continue;
    }
    const Mat p{c[0] + c[1] + c[2] + c[3] + ql, c[1] + c[3], c[2] + c[3], c[3] + qs};
    if (!computed_state_ok(a, p)) return std::unexpected(validate_computed_state("predicted", j, a, p).error());
    pm[j + 1] = a;
    pc[j + 1] = p;
    if (!observed) {
      // The filtered moments are the predicted ones, which have just passed the same test.
      fm[j + 1] = a;
      fc_[j + 1] = p;
      continue;
    }
    // f is the innovation variance P00 + h. The gains are the first column of P divided by f.
    const double f = p[0] + h;
    if (auto ok = require_positive_variance("innovation", f); !ok) return std::unexpected(std::move(ok.error()));
    const double v = yj - a[0];
    const double k0 = p[0] / f;
    const double k1 = p[2] / f;
    const Pair mn{a[0] + v * k0, a[1] + v * k1};
    // C' = P - P[:,0] P[0,:] / f, which simplifies to P00 h / f, P01 h / f, P10 h / f and P11 -
    // P10 P01 / f. The off-diagonals are stored averaged. Example: P = [[3, 1], [1, 2]] with h = 1
    // gives f = 4, k0 = 0.75, k1 = 0.25 and C' = [[0.75, 0.25], [0.25, 1.75]].
    const double off = (p[1] * h / f + p[2] * h / f) / 2.0;
    const Mat cn{p[0] * h / f, off, off, p[3] - p[2] * p[1] / f};
    if (!computed_state_ok(mn, cn)) return std::unexpected(validate_computed_state("filtered", j, mn, cn).error());
    fm[j + 1] = mn;
    fc_[j + 1] = cn;
    // The cache is recorded only after the filtered state has passed its checks. It is keyed on
    // the incoming covariance c.
    have_seen = true;
    seen_in = c;
    seen_pred = p;
    seen_out = cn;
    seen_k0 = k0;
    seen_k1 = k1;
  }

  Pair* x = w.states.data();
  {
    // x_N comes from the last filtered distribution. When n = 0, that is the prior itself.
    const auto l = normal_factor(fc_[n]);
    if (!l) return std::unexpected(not_positive_definite());
    if (!draw_from_factor(fm[n], *l, rng, x[n])) return std::unexpected(non_finite_draw());
  }
  // Remembered backward step: filtered covariance C_k -> gain J and the factor of the conditional covariance.
  bool have_back = false;
  Mat back_in{};
  Mat gain{};
  std::array<double, 3> factor{};
  // Written as k-- > 0 so that k runs from n - 1 down to 0 without unsigned wraparound. When n = 0
  // the loop does not run.
  for (std::size_t k = n; k-- > 0;) {
    const Mat& c = fc_[k];
    // P_(k+1) is a function of C_k alone, so the gain and the conditional factor can be reused
    // whenever C_k repeats bit for bit. This holds for missing steps too.
    if (!(have_back && same_bits(c, back_in))) {
      const Mat& p = pc[k + 1];
      // Factored from the lower triangle, taking p[2] as the off-diagonal.
      auto l = cholesky2(p[0], p[2], p[3]);
      if (!l) return std::unexpected(E::numerical_failure("predicted covariance could not be factored"));
      const double l00 = (*l)[0];
      const double l10 = (*l)[1];
      const double l11 = (*l)[2];
      // Row i of J solves P r = b_i by forward, then backward substitution with the factor.
      const auto solve = [&](double b0, double b1) {
        const double w0 = b0 / l00;
        const double w1 = (b1 - l10 * w0) / l11;
        const double r1 = w1 / l11;
        const double r0 = (w0 - l10 * r1) / l00;
        return Pair{r0, r1};
      };
      // The rows of C T^T with T^T = [[1, 0], [1, 1]] are (c00 + c01, c01) and (c10 + c11, c11).
      const Pair row0 = solve(c[0] + c[1], c[1]);
      const Pair row1 = solve(c[2] + c[3], c[3]);
      const Mat j{row0[0], row0[1], row1[0], row1[1]};
      // Joseph form: A C A^T + J diag(ql, qs) J^T with A = I - J T.
      const Mat a{1.0 - j[0], -(j[0] + j[1]), -j[2], 1.0 - j[2] - j[3]};
      const Mat ac{a[0] * c[0] + a[1] * c[2], a[0] * c[1] + a[1] * c[3], a[2] * c[0] + a[3] * c[2],
                   a[2] * c[1] + a[3] * c[3]};
      const double s00 = (ac[0] * a[0] + ac[1] * a[1]) + (j[0] * ql * j[0] + j[1] * qs * j[1]);
      const double s01 = (ac[0] * a[2] + ac[1] * a[3]) + (j[0] * ql * j[2] + j[1] * qs * j[3]);
      const double s10 = (ac[2] * a[0] + ac[3] * a[1]) + (j[2] * ql * j[0] + j[3] * qs * j[1]);
      const double s11 = (ac[2] * a[2] + ac[3] * a[3]) + (j[2] * ql * j[2] + j[3] * qs * j[3]);
      const double off = (s01 + s10) / 2.0;
      const auto f = normal_factor(Mat{s00, off, off, s11});
      if (!f) return std::unexpected(not_positive_definite());
      have_back = true;
      back_in = c;
      gain = j;
      factor = *f;
    }
    const Pair& m = fm[k];
    const Pair& a = pm[k + 1];
    // The conditional mean of x_k given the sampled x_(k+1) is m_k + J (x_(k+1) - a_(k+1)).
    const double d0 = x[k + 1][0] - a[0];
    const double d1 = x[k + 1][1] - a[1];
    const Pair mu{m[0] + gain[0] * d0 + gain[1] * d1, m[1] + gain[2] * d0 + gain[3] * d1};
    if (!draw_from_factor(mu, factor, rng, x[k])) return std::unexpected(non_finite_draw());
  }
  return {};
}

// The chain state of a Gibbs run: the current variances and the sweep's buffers.
struct ChainState {
  // These three fields hold the variances drawn by the last sweep, or by start before the first
  // sweep, and the next sample_states call uses them.
  double level_variance;
  double slope_variance;
  double observation_variance;
  TrendStateWorkspace work;
};

}  // namespace

// ---- Module routines ----------------------------------------------------------------------------------

std::expected<void, E> validate_computed_state(std::string_view label, std::uint64_t time, const Pair& mean,
                                               const Mat& covariance) {
  // The mean is checked before the covariance, which decides which message is returned when both
  // fail.
  for (double v : mean) {
    if (!std::isfinite(v)) return std::unexpected(non_finite_state(label, time));
  }
  for (double v : covariance) {
    if (!std::isfinite(v)) return std::unexpected(non_finite_state(label, time));
  }
  // Both covariance tests see the same averaged off-diagonal as the hot loop.
  return check_covariance(label, time, covariance);
}

std::expected<Pair, E> sample_bivariate_normal(const Pair& mean, const Mat& covariance, ChaCha8& rng) {
  // The same factor and draw order as the backward sampler, but without its cache.
  const auto l = normal_factor(covariance);
  if (!l) return std::unexpected(not_positive_definite());
  Pair x;
  if (!draw_from_factor(mean, *l, rng, x)) return std::unexpected(non_finite_draw());
  return x;
}

std::expected<std::vector<Pair>, E> sample_trend_states_ffbs(std::span<const double> y, ChaCha8& rng,
                                                             const Pair& initial_mean, const Mat& initial_covariance,
                                                             double level_variance, double slope_variance,
                                                             double observation_variance) {
  // Allocates a fresh workspace, so repeated calls allocate each time, unlike the _into variant.
  TrendStateWorkspace work(y.size());
  if (auto ok = sample_states(y, rng, initial_mean, initial_covariance, level_variance, slope_variance,
                              observation_variance, work);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Moves the sampled path out of the temporary workspace.
  return std::move(work.states);
}

std::expected<void, E> sample_trend_states_ffbs_into(std::span<const double> y, ChaCha8& rng,
                                                     const Pair& initial_mean, const Mat& initial_covariance,
                                                     double level_variance, double slope_variance,
                                                     double observation_variance, TrendStateWorkspace& work) {
  return sample_states(y, rng, initial_mean, initial_covariance, level_variance, slope_variance,
                       observation_variance, work);
}

// ---- Fit ----------------------------------------------------------------------------------------------

std::expected<LocalLinearTrendPosterior, E> fit_bayesian_local_linear_trend(std::span<const double> y,
                                                                           const LocalLinearTrendConfig& config) {
  const Pair m0 = config.initial_mean;
  const Mat c0 = config.initial_covariance;
  if (!std::isfinite(m0[0]) || !std::isfinite(m0[1])) {
    return std::unexpected(E::invalid_configuration("initial mean must contain only finite values"));
  }
  for (double v : c0) {
    if (!std::isfinite(v)) {
      return std::unexpected(E::invalid_configuration("initial covariance must contain only finite values"));
    }
  }
  // The symmetry tolerance is relative to the matrix's size. Example: [4, 1, 1 + 1e-12, 9] gives
  // scale = max(2 * 3, ~1) = 6 and a difference of 1e-12, below 6e-10, so it passes.
  const double scale = std::fmax(std::sqrt(std::fabs(c0[0])) * std::sqrt(std::fabs(c0[3])),
                                 std::fmax(std::fabs(c0[1]), std::fabs(c0[2])));
  if (std::fabs(c0[1] - c0[2]) > 1e-10 * scale) {
    return std::unexpected(E::invalid_configuration("initial covariance must be symmetric"));
  }
  // The averaged matrix must factor, which is the same test every filtered covariance later faces.
  if (!cholesky2(c0[0], (c0[1] + c0[2]) / 2.0, c0[3])) {
    return std::unexpected(E::invalid_configuration("initial covariance must be strictly positive definite"));
  }
  if (auto ok = InverseGammaPrior::validate_each({{config.level_variance_prior, "level-variance prior"},
                                                  {config.slope_variance_prior, "slope-variance prior"},
                                                  {config.observation_variance_prior, "observation-variance prior"}});
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto schedule = fc::GibbsSchedule::create(config.chains, config.warmup, config.draws, config.thin);
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  auto finite = fc::count_fit_observations(y, 3, "local-linear-trend");
  if (!finite) return std::unexpected(std::move(finite.error()));
  const std::uint64_t n = y.size();
  // finite_count, the number of non-missing values, feeds the observation-variance draw. The level
  // and slope draws use n.
  const std::uint64_t finite_count = *finite;
  // y.size() + 1 cannot overflow: a span's length is far below 2^64.
  if (auto refused = schedule->check_fit_size("local-linear-trend fit", {5}, {n + 1, 14})) {
    return std::unexpected(refused->to_forecast_error());
  }

  const InverseGammaPrior lp = config.level_variance_prior;
  const InverseGammaPrior sp = config.slope_variance_prior;
  const InverseGammaPrior op = config.observation_variance_prior;

  // Each chain draws its starting variances in the order level, slope, observation from its own
  // start stream, and allocates its workspace once.
  auto start = [&](ChaCha8& start_rng) {
    const double ql = fc::inferred_variance_start(start_rng, lp.shape, lp.scale);
    const double qs = fc::inferred_variance_start(start_rng, sp.shape, sp.scale);
    const double h = fc::inferred_variance_start(start_rng, op.shape, op.scale);
    return ChainState{ql, qs, h, TrendStateWorkspace(y.size())};
  };
  auto sweep = [&](ChainState& s, ChaCha8& rng,
                   bool retained) -> std::expected<std::optional<LocalLinearTrendPosteriorDraw>, E> {
    // The states are drawn with the current variances first, and the variances are then drawn
    // given those states. The conditioning of each block depends on this order.
    if (auto ok = sample_states(y, rng, m0, c0, s.level_variance, s.slope_variance, s.observation_variance, s.work);
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    const Pair* x = s.work.states.data();
    // The three sums in one pass, each accumulated in increasing time.
    double ss_level = 0.0;
    double ss_slope = 0.0;
    double ss_obs = 0.0;
    for (std::size_t t = 1; t <= y.size(); ++t) {
      // The residual of the level equation is L_t - L_(t-1) - S_(t-1). There are n level and n
      // slope terms, one per transition t = 1 .. n.
      const double dl = x[t][0] - x[t - 1][0] - x[t - 1][1];
      const double ds = x[t][1] - x[t - 1][1];
      ss_level += dl * dl;
      ss_slope += ds * ds;
      // e is NaN exactly when y is missing, so only observed times enter ss_obs.
      const double e = y[t - 1] - x[t][0];
      if (!std::isnan(e)) ss_obs += e * e;
    }
    // Each draw is given the number of terms in its sum and half the sum of squares.
    auto ql = fc::draw_conditional_variance(n, 0.5 * ss_level, lp.shape, lp.scale, rng);
    if (!ql) return std::unexpected(std::move(ql.error()));
    auto qs = fc::draw_conditional_variance(n, 0.5 * ss_slope, sp.shape, sp.scale, rng);
    if (!qs) return std::unexpected(std::move(qs.error()));
    auto h = fc::draw_conditional_variance(finite_count, 0.5 * ss_obs, op.shape, op.scale, rng);
    if (!h) return std::unexpected(std::move(h.error()));
    // The variances are stored before the retained test, so warmup and thinned-out sweeps still
    // move the chain.
    s.level_variance = *ql;
    s.slope_variance = *qs;
    s.observation_variance = *h;
    if (!retained) return std::nullopt;
    // The terminal state is x_N, the state of the last observation.
    return LocalLinearTrendPosteriorDraw{*ql, *qs, *h, x[y.size()][0], x[y.size()][1]};
  };
  auto chains = fc::run_gibbs_chains<LocalLinearTrendPosteriorDraw, E>(*schedule, config.seed, rnd::kTagFitTren,
                                                                       start, sweep);
  if (!chains) return std::unexpected(std::move(chains.error()));
  return LocalLinearTrendPosterior{std::move(*chains)};
}

// ---- Posterior ----------------------------------------------------------------------------------------

std::vector<std::string> LocalLinearTrendPosterior::parameter_names() {
  return {"level_variance", "slope_variance", "observation_variance", "terminal_level", "terminal_slope"};
}

namespace {

// The values are appended in the order of parameter_names.
void append_sample(std::vector<double>& out, const LocalLinearTrendPosteriorDraw& d) {
  out.insert(out.end(),
             {d.level_variance, d.slope_variance, d.observation_variance, d.terminal_level, d.terminal_slope});
}

}  // namespace

std::vector<std::vector<std::vector<double>>> LocalLinearTrendPosterior::parameter_samples() const {
  // The 5 is the number of values append_sample adds for each draw.
  return fc::parameter_samples(chains, 5, append_sample);
}

diagnostics::DiagnosticsReport LocalLinearTrendPosterior::diagnostics() const {
  return fc::flat_parameter_diagnostics(chains, 5, parameter_names(), append_sample);
}

std::expected<TrendPosteriorPredictiveForecast, E> LocalLinearTrendPosterior::forecast(std::uint64_t horizon,
                                                                                       std::uint64_t seed) const {
  // The sizes are checked before any simulation. The 3 matches the three output paths.
  if (auto refused =
          fc::check_forecast_size(fc::draws_per_chain(chains), horizon, 3, "local-linear-trend forecast")) {
    return std::unexpected(std::move(*refused));
  }
  auto paths = fc::simulate_paths<3>(
      chains, horizon, seed, rnd::kTagFrcstTr,
      [](std::size_t, std::size_t, const LocalLinearTrendPosteriorDraw& draw, ChaCha8& rng,
         const std::array<std::span<double>, 3>& out) -> std::expected<void, E> {
        // Each draw is checked here, so a posterior holding a non-positive variance or a
        // non-finite terminal state fails instead of producing NaN paths.
        if (auto ok = require_positive_variance("level", draw.level_variance); !ok) return ok;
        if (auto ok = require_positive_variance("slope", draw.slope_variance); !ok) return ok;
        if (auto ok = require_positive_variance("observation", draw.observation_variance); !ok) return ok;
        if (!std::isfinite(draw.terminal_level) || !std::isfinite(draw.terminal_slope)) {
          return std::unexpected(E::numerical_failure("posterior terminal state is not finite"));
        }
        const double sl = std::sqrt(draw.level_variance);
        const double ss = std::sqrt(draw.slope_variance);
        const double so = std::sqrt(draw.observation_variance);
        const auto overflow = [] { return E::numerical_failure("posterior predictive simulation overflowed"); };
        double level = draw.terminal_level;
        double slope = draw.terminal_slope;
        // There are three normals per step, always in the order level, slope, observation.
        for (std::size_t t = 0; t < out[0].size(); ++t) {
          const double z1 = standard_normal(rng);
          const double z2 = standard_normal(rng);
          const double z3 = standard_normal(rng);
          // The level uses the slope from before this step's update, matching L_t = L_(t-1) +
          // S_(t-1) + w_t. Example: level 10 and slope 2 with zero noise give level 12, slope 2
          // and observation 12.
          level = level + slope + sl * z1;
          if (!std::isfinite(level)) return std::unexpected(overflow());
          slope = slope + ss * z2;
          if (!std::isfinite(slope)) return std::unexpected(overflow());
          const double obs = level + so * z3;
          if (!std::isfinite(obs)) return std::unexpected(overflow());
          out[0][t] = level;
          out[1][t] = slope;
          out[2][t] = obs;
        }
        return {};
      });
  if (!paths) return std::unexpected(std::move(paths.error()));
  // Paths 0, 1 and 2 are the level, slope and observation outputs, in the order the simulator
  // wrote them.
  return TrendPosteriorPredictiveForecast{std::move((*paths)[0]), std::move((*paths)[1]), std::move((*paths)[2])};
}

// ---- Forecast summaries -------------------------------------------------------------------------------

std::expected<std::vector<double>, E> TrendPosteriorPredictiveForecast::level_means() const {
  // Each summary passes one of the three path arrays to the shared path helper.
  return fc::path_means(level_paths);
}
std::expected<std::vector<double>, E> TrendPosteriorPredictiveForecast::slope_means() const {
  return fc::path_means(slope_paths);
}
std::expected<std::vector<double>, E> TrendPosteriorPredictiveForecast::observation_means() const {
  return fc::path_means(observation_paths);
}
std::expected<std::vector<ForecastQuantile>, E> TrendPosteriorPredictiveForecast::level_quantiles(
    std::span<const double> probabilities) const {
  return fc::path_quantiles(level_paths, probabilities);
}
std::expected<std::vector<ForecastQuantile>, E> TrendPosteriorPredictiveForecast::slope_quantiles(
    std::span<const double> probabilities) const {
  return fc::path_quantiles(slope_paths, probabilities);
}
std::expected<std::vector<ForecastQuantile>, E> TrendPosteriorPredictiveForecast::observation_quantiles(
    std::span<const double> probabilities) const {
  return fc::path_quantiles(observation_paths, probabilities);
}

// The horizon is read from the observation paths only, and the other two have the same shape.
std::uint64_t TrendPosteriorPredictiveForecast::horizon() const { return fc::path_horizon(observation_paths); }

}  // namespace zorvik_core::bayesian_trend
