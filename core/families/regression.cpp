/*
 * Fits static regression coefficients on exogenous columns over a base linear Gaussian state-space
 * model by Gibbs sampling, then forecasts by replaying the retained draws. The config factories
 * build a base model with unit placeholder variances and list which process-covariance diagonal
 * entries are inferred. fit_regression validates everything, augments the base with constant
 * coefficient states, and runs chains whose sweeps write the current variances into a private
 * model copy, draw an augmented state path, then draw each inferred variance and the observation
 * variance from inverse-gamma conditionals. The posterior flattens draws in parameter_names order,
 * and forecast simulates forward from each draw's terminal state.
 */
#include "core/families/regression.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/forecast/conjugate.hpp"
#include "core/forecast/gibbs.hpp"
#include "core/forecast/posterior_records.hpp"
#include "core/state_space/state_space.hpp"
#include "platform/arith/checked.hpp"
#include "platform/random/seeds.hpp"
#include "platform/random/ziggurat.hpp"

namespace zorvik_core::bayesian_regression {

namespace fc = forecast_common;
namespace rnd = zorvik_platform::random;
namespace ss = state_space;
namespace ar = zorvik_platform::arith;
using SE = StateSpaceError;

namespace {

using forecast_common::positive_finite;

SE invalid_parameter(std::string message) { return SE::invalid_parameter(std::move(message)); }

// Copies the factory's pieces into a config; the arguments take warmup before draws, and each
// field is assigned by name, so the struct's declaration order does not matter.
RegressionConfig base_config(LinearGaussianStateSpace base, std::vector<std::uint64_t> inferred,
                             std::vector<InverseGammaPrior> priors, std::vector<std::string> names,
                             GaussianCoefficientPrior coefficient_prior, InverseGammaPrior observation_prior,
                             std::uint64_t chains, std::uint64_t warmup, std::uint64_t draws, std::uint64_t thin,
                             std::uint64_t seed, bool seasonal) {
  RegressionConfig c;
  c.base_model = std::move(base);
  c.inferred_innovations = std::move(inferred);
  c.innovation_priors = std::move(priors);
  c.innovation_names = std::move(names);
  c.coefficient_prior = std::move(coefficient_prior);
  c.observation_variance_prior = observation_prior;
  c.chains = chains;
  c.draws = draws;
  c.warmup = warmup;
  c.thin = thin;
  c.seed = seed;
  c.seasonal_base = seasonal;
  return c;
}

// Dot product accumulated in index order from -0.0 (an empty or all-negative-zero sum stays -0.0).
double dot(const double* a, const double* b, std::size_t n) {
  double s = -0.0;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// The chain state of a Gibbs run: the chain's own copy of the augmented model, the current variances and
// the path draw's buffers.
struct ChainState {
  // Each chain owns its copy, so the per-sweep writes to the inferred Q diagonal and H never reach
  // another chain or the config's augmented model.
  LinearGaussianStateSpace model;
  std::vector<double> innovation_variances;
  double observation_variance;
  // Reused across sweeps, so after the path draw of a sweep its path buffer holds the current
  // augmented state path.
  ss::StatePathWorkspace work;
};

}  // namespace

SE invalid() {
  return invalid_parameter(
      "inferred innovation indices must be unique and uncorrelated with all other innovations for inverse-gamma "
      "conjugacy");
}

SE from_forecast_error(const BayesianForecastError& e) { return SE::from_forecast_error(e); }

std::expected<double, SE> draw_variance(std::uint64_t count, double prior_shape, double prior_scale,
                                        double sum_of_squares, ChaCha8& rng) {
  // shape a + count / 2 and scale b + s / 2, the common conjugate update.
  auto v = fc::draw_conditional_variance(count, sum_of_squares * 0.5, prior_shape, prior_scale, rng);
  if (!v) return std::unexpected(from_forecast_error(v.error()));
  return *v;
}

// ---- Configuration ------------------------------------------------------------------------------------

std::expected<GaussianCoefficientPrior, SE> GaussianCoefficientPrior::create(std::vector<double> mean,
                                                                             std::vector<double> covariance) {
  // Any validation failure is passed on unchanged; on success both vectors are moved into the
  // prior without further checks.
  if (auto ok = ss::validate_gaussian_prior("coefficient prior", mean, covariance); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return GaussianCoefficientPrior{std::move(mean), std::move(covariance)};
}

std::expected<RegressionConfig, SE> RegressionConfig::from_local_level(LocalLevelConfig config,
                                                                       GaussianCoefficientPrior prior) {
  // Both 1.0 variances are placeholders: process variance 0 and the observation variance are
  // overwritten from the chain state before every path draw, so only the initial moments matter.
  auto base = LinearGaussianStateSpace::local_level(1.0, 1.0, config.initial_mean, config.initial_variance);
  if (!base) return std::unexpected(std::move(base.error()));
  return base_config(std::move(*base), {0}, {config.process_variance_prior}, {"process_variance"},
                     std::move(prior), config.observation_variance_prior, config.chains, config.warmup,
                     config.draws, config.thin, config.seed, false);
}

std::expected<RegressionConfig, SE> RegressionConfig::from_trend(LocalLinearTrendConfig config,
                                                                 GaussianCoefficientPrior prior) {
  auto base = LinearGaussianStateSpace::create(
      2, {1.0, 1.0, 0.0, 1.0}, {1.0, 0.0}, {1.0, 0.0, 0.0, 1.0},
      std::vector<double>(config.initial_mean.begin(), config.initial_mean.end()),
      std::vector<double>(config.initial_covariance.begin(), config.initial_covariance.end()), 1.0);
  if (!base) return std::unexpected(std::move(base.error()));
  return base_config(std::move(*base), {0, 1}, {config.level_variance_prior, config.slope_variance_prior},
                     {"level_variance", "slope_variance"}, std::move(prior), config.observation_variance_prior,
                     config.chains, config.warmup, config.draws, config.thin, config.seed, false);
}

std::expected<RegressionConfig, SE> RegressionConfig::from_seasonal(SeasonalLocalLevelConfig config,
                                                                    GaussianCoefficientPrior prior) {
  // The three unit variances are placeholders; the level and seasonal innovation variances and H
  // are set from the chain state in each sweep.
  auto base = LinearGaussianStateSpace::seasonal_local_level(
      config.period, std::move(config.initial_seasonal_effects), 1.0, 1.0, 1.0, config.initial_level,
      config.initial_level_variance, config.initial_seasonal_variance);
  if (!base) return std::unexpected(std::move(base.error()));
  // The flag tells the readers of a fit that the second base-state path is the seasonal effect.
  return base_config(std::move(*base), {0, 1}, {config.level_variance_prior, config.seasonal_variance_prior},
                     {"level_variance", "seasonal_variance"}, std::move(prior), config.observation_variance_prior,
                     config.chains, config.warmup, config.draws, config.thin, config.seed, true);
}

// ---- Fourier design -----------------------------------------------------------------------------------

std::expected<std::uint64_t, SE> fourier_width(std::uint64_t period, std::uint64_t harmonics) {
  // For example, period 12 accepts harmonics 1 through 6, and period 2 accepts only harmonics 1.
  if (period < 2 || harmonics < 1 || harmonics > period / 2) {
    return std::unexpected(
        invalid_parameter("period must be at least two; harmonics must be between one and floor(period/2)"));
  }
  // 2 * harmonics <= period, so the doubling cannot overflow.
  return 2 * harmonics - (2 * harmonics == period ? 1 : 0);
}

std::expected<FourierDesign, SE> fourier_design_flat(std::uint64_t count, std::uint64_t period,
                                                     std::uint64_t harmonics, std::int64_t start) {
  auto width = fourier_width(period, harmonics);
  if (!width) return std::unexpected(std::move(width.error()));
  // The value count is checked before allocation: an overflow is reported with requested 0, and a
  // product above the materialization limit is reported with its size.
  const auto values = ar::checked_mul(count, *width);
  if (!values || *values > fc::MAX_MATERIALIZED_VALUES) {
    fc::AllocationLimitError refused;
    refused.kind = values ? fc::AllocationLimitError::Kind::Exceeds : fc::AllocationLimitError::Kind::Overflow;
    refused.requested = values.value_or(0);
    refused.what = "Fourier design";
    return std::unexpected(SE::from_allocation_limit(refused));
  }
  FourierDesign out{count, *width, std::vector<double>(static_cast<std::size_t>(*values))};
  const double period_f = static_cast<double>(period);
  // Holding the period in 128 bits keeps the modulus exact for every 64-bit period.
  const __int128 modulus = static_cast<__int128>(period);
  double* row = out.values.data();
  for (std::uint64_t r = 0; r < count; ++r) {
    // The phase in exact 128-bit arithmetic: start + r cannot overflow there, whatever the start.
    __int128 phase = (static_cast<__int128>(start) + static_cast<__int128>(r)) % modulus;
    // The % truncates toward zero, so a negative sum leaves a negative remainder; for example
    // start -1, r 0, period 12 gives -1, shifted here to 11.
    if (phase < 0) phase += modulus;
    const double phi = static_cast<double>(phase);
    std::size_t col = 0;
    for (std::uint64_t j = 1; j <= harmonics; ++j) {
      // The angle is 2*pi*j*phase/period. At the Nyquist harmonic (2j = period) the sine is
      // sin(pi*phase), zero at every integer phase, so only its cosine is written; for period 4
      // with 2 harmonics a row is sin_1, cos_1, cos_2, width 3.
      const double angle = ((static_cast<double>(j) * 6.283185307179586) * phi) / period_f;
      if (2 * j != period) row[col++] = std::sin(angle);
      row[col++] = std::cos(angle);
    }
    // Each row holds exactly width values, so advancing by width lands on the next row's first
    // column.
    row += *width;
  }
  return out;
}

// Copies each width-long slice of the flat block into its own row vector; a zero count yields an
// empty list.
std::expected<std::vector<std::vector<double>>, SE> fourier_design(std::uint64_t count, std::uint64_t period,
                                                                   std::uint64_t harmonics, std::int64_t start) {
  auto flat = fourier_design_flat(count, period, harmonics, start);
  if (!flat) return std::unexpected(std::move(flat.error()));
  const std::size_t w = static_cast<std::size_t>(flat->width);
  std::vector<std::vector<double>> rows(static_cast<std::size_t>(count));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto first = flat->values.begin() + static_cast<std::ptrdiff_t>(r * w);
    rows[r].assign(first, first + static_cast<std::ptrdiff_t>(w));
  }
  return rows;
}

// ---- Fit ----------------------------------------------------------------------------------------------

std::expected<RegressionPosterior, SE> fit_regression(std::span<const double> y,
                                                      const std::vector<std::vector<double>>& exog,
                                                      const RegressionConfig& config) {
  const LinearGaussianStateSpace& base = config.base_model;
  const std::size_t k = config.inferred_innovations.size();
  // Counts the finite observations, passing k + 1, the number of variances each sweep draws; the
  // count later sets the shape increment of the observation-variance draw.
  auto finite = fc::count_fit_observations(y, k + 1, "regression");
  if (!finite) return std::unexpected(from_forecast_error(finite.error()));
  const std::uint64_t n_obs = *finite;
  // Rows are matched to y by time index, so missing observations still need an exog row.
  if (exog.size() != y.size()) {
    return std::unexpected(invalid_parameter("exog must have one row per observation, including missing observations"));
  }
  auto schedule = fc::GibbsSchedule::create(config.chains, config.warmup, config.draws, config.thin);
  if (!schedule) return std::unexpected(from_forecast_error(schedule.error()));
  // The sweep sets a single scalar H per iteration, so a model with per-time observation variances
  // is refused.
  if (base.observation_variances) {
    return std::unexpected(invalid_parameter("regression variance inference requires a constant observation variance"));
  }
  const std::uint64_t n = base.dimension;
  // Every inferred index must name a base state, because it addresses Q's diagonal and rows of T
  // below.
  bool aligned = config.innovation_priors.size() == k && config.innovation_names.size() == k;
  for (std::uint64_t i : config.inferred_innovations) aligned = aligned && i < n;
  if (!aligned) return std::unexpected(invalid_parameter("innovation indices, priors and names must align"));
  // The base model's fields are public: lists whose lengths do not match its dimension are refused by the
  // constructor's own checks before anything below indexes them.
  const auto n2 = ar::checked_mul(n, n);
  if (!n2 || base.transition.size() != *n2 || base.process_covariance.size() != *n2 ||
      base.observation.size() != n) {
    // The rebuilt model is used only for its error; on success it is discarded and the original
    // base is used.
    auto rebuilt = LinearGaussianStateSpace::create(n, base.transition, base.observation, base.process_covariance,
                                                    base.initial_mean, base.initial_covariance,
                                                    base.observation_variance);
    if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  }
  const std::size_t nb = static_cast<std::size_t>(n);
  const auto& q = base.process_covariance;
  // Duplicates are found by comparing each index with the earlier ones only, so each pair is
  // checked once.
  for (std::size_t j = 0; j < k; ++j) {
    const std::size_t i = static_cast<std::size_t>(config.inferred_innovations[j]);
    for (std::size_t e = 0; e < j; ++e) {
      if (config.inferred_innovations[e] == i) return std::unexpected(invalid());
    }
    // Row and column: the conjugate update of this variance assumes its innovation is independent of all
    // others, which a nonzero entry on either side breaks (a NaN breaks it too).
    for (std::size_t c = 0; c < nb; ++c) {
      if (c != i && (!(q[i * nb + c] == 0.0) || !(q[c * nb + i] == 0.0))) return std::unexpected(invalid());
    }
  }
  for (std::size_t j = 0; j < k; ++j) {
    if (auto ok = config.innovation_priors[j].validate(config.innovation_names[j] + " prior"); !ok) {
      return std::unexpected(from_forecast_error(ok.error()));
    }
  }
  if (auto ok = config.observation_variance_prior.validate("observation_variance prior"); !ok) {
    return std::unexpected(from_forecast_error(ok.error()));
  }
  // d is the augmented dimension n + m; a retained draw holds d + k + 1 values (terminal state,
  // coefficients, k variances and H), and the path has N + 1 rows including time 0. Saturating
  // sums make huge sizes fail the size check instead of wrapping.
  const std::uint64_t m = config.coefficient_prior.mean.size();
  const std::uint64_t d = ar::saturating_add(n, m);
  const std::uint64_t retained = ar::saturating_add(ar::saturating_add(d, k), 1);
  const std::uint64_t steps = ar::saturating_add(y.size(), 1);
  if (auto refused = schedule->check_fit_size("regression fit", {retained}, {steps, d, d, 3})) {
    return std::unexpected(SE::from_allocation_limit(*refused));
  }
  // The augmented state places the m coefficient states after the n base states, which the sweep
  // relies on when it reads coefficients at offset nb of each path row.
  auto augmented =
      base.with_static_regression(exog, config.coefficient_prior.mean, config.coefficient_prior.covariance);
  if (!augmented) return std::unexpected(std::move(augmented.error()));

  const std::size_t dim = static_cast<std::size_t>(d);
  const std::size_t mc = static_cast<std::size_t>(m);
  const std::size_t nt = y.size();
  // T and Z rows of the base are used against the first n entries of augmented states, which hold
  // the base state; the coefficient entries are handled separately.
  const double* t_base = base.transition.data();
  const double* z_base = base.observation.data();
  // Each chain starts from variances drawn by inferred_variance_start from its own prior, and from
  // a fresh copy of the augmented model and an empty workspace.
  auto start = [&](ChaCha8& start_rng) {
    std::vector<double> v(k);
    for (std::size_t j = 0; j < k; ++j) {
      v[j] = fc::inferred_variance_start(start_rng, config.innovation_priors[j].shape,
                                         config.innovation_priors[j].scale);
    }
    const double h = fc::inferred_variance_start(start_rng, config.observation_variance_prior.shape,
                                                 config.observation_variance_prior.scale);
    return ChainState{*augmented, std::move(v), h, ss::StatePathWorkspace{}};
  };
  auto sweep = [&](ChainState& s, ChaCha8& rng, bool retained_iteration)
      -> std::expected<std::optional<RegressionDraw>, SE> {
    for (std::size_t j = 0; j < k; ++j) {
      const std::size_t i = static_cast<std::size_t>(config.inferred_innovations[j]);
      // The stride is dim, not nb, because this is the augmented model's d x d covariance.
      s.model.process_covariance[i * dim + i] = s.innovation_variances[j];
    }
    s.model.observation_variance = s.observation_variance;
    // The drawn path has nt + 1 rows of dim values: row 0 is the initial state and row t the state
    // after observation t - 1.
    if (auto ok = s.model.sample_states_ffbs_into(y, rng, s.work); !ok) return std::unexpected(std::move(ok.error()));
    const double* x = s.work.path.values.data();
    for (std::size_t j = 0; j < k; ++j) {
      const std::size_t i = static_cast<std::size_t>(config.inferred_innovations[j]);
      const double* t_row = t_base + i * nb;
      double sum = 0.0;
      // Every transition counts, including those at missing observations, so the shape increment
      // uses nt; the residual is x_t[i] minus T's row i applied to the previous base state.
      for (std::size_t t = 1; t <= nt; ++t) {
        const double e = x[t * dim + i] - dot(t_row, x + (t - 1) * dim, nb);
        sum += e * e;
      }
      auto v = draw_variance(nt, config.innovation_priors[j].shape, config.innovation_priors[j].scale, sum, rng);
      if (!v) return std::unexpected(std::move(v.error()));
      s.innovation_variances[j] = *v;
    }
    // Missing observations contribute nothing, matching the n_obs count passed to the draw; each
    // residual removes both the base observation term and the exog-times-coefficients term.
    double sum = 0.0;
    for (std::size_t t = 0; t < nt; ++t) {
      if (std::isnan(y[t])) continue;
      const double* xt = x + (t + 1) * dim;
      const double e = y[t] - dot(z_base, xt, nb) - dot(exog[t].data(), xt + nb, mc);
      sum += e * e;
    }
    auto h = draw_variance(n_obs, config.observation_variance_prior.shape, config.observation_variance_prior.scale,
                           sum, rng);
    if (!h) return std::unexpected(std::move(h.error()));
    s.observation_variance = *h;
    // Warmup and thinned-out iterations still update the chain state but return no draw.
    if (!retained_iteration) return std::nullopt;
    // The draw takes the path's final row: entries nb..dim are the coefficients and 0..nb the
    // terminal base state, paired with the variances drawn in this same sweep.
    const double* last = x + nt * dim;
    return RegressionDraw{s.innovation_variances, std::vector<double>(last + nb, last + dim),
                          std::vector<double>(last, last + nb), *h};
  };
  // Chains run from the configured seed with the regression-fit tag; start builds each chain's
  // state and sweep advances it.
  auto chains =
      fc::run_gibbs_chains<RegressionDraw, SE>(*schedule, config.seed, rnd::kTagRegFit, start, sweep);
  if (!chains) return std::unexpected(std::move(chains.error()));
  return RegressionPosterior{config, std::move(*chains)};
}

// ---- Posterior ----------------------------------------------------------------------------------------

std::vector<std::string> RegressionPosterior::parameter_names() const {
  // The order here must match append_sample: k innovation variances, H, m coefficients, then n
  // terminal states.
  std::vector<std::string> names = config.innovation_names;
  names.emplace_back("observation_variance");
  for (std::size_t i = 0; i < config.coefficient_prior.mean.size(); ++i) {
    names.push_back("coefficient[" + std::to_string(i) + "]");
  }
  for (std::uint64_t i = 0; i < config.base_model.dimension; ++i) {
    names.push_back("terminal_state[" + std::to_string(i) + "]");
  }
  return names;
}

namespace {

// One draw's parameters in name order; a list of the wrong length (a posterior not made by a fit) reads as
// NaN where a value is missing, so diagnostics never fail.
void append_sample(std::vector<double>& out, const RegressionDraw& d, std::size_t k, std::size_t m, std::size_t n) {
  // Writes exactly count values: entries beyond the vector's length become NaN and any surplus
  // entries are ignored.
  const auto put = [&](const std::vector<double>& v, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      out.push_back(i < v.size() ? v[i] : std::numeric_limits<double>::quiet_NaN());
    }
  };
  put(d.innovation_variances, k);
  out.push_back(d.observation_variance);
  put(d.coefficients, m);
  put(d.terminal_state, n);
}

}  // namespace

std::vector<std::vector<std::vector<double>>> RegressionPosterior::parameter_samples() const {
  const std::size_t k = config.inferred_innovations.size();
  const std::size_t m = config.coefficient_prior.mean.size();
  const std::size_t n = static_cast<std::size_t>(config.base_model.dimension);
  // Each flattened draw has k + 1 + m + n values, the same width passed to the sample builder.
  return fc::parameter_samples(chains, k + 1 + m + n,
                               [&](std::vector<double>& out, const auto& d) { append_sample(out, d, k, m, n); });
}

diagnostics::DiagnosticsReport RegressionPosterior::diagnostics() const {
  const std::size_t k = config.inferred_innovations.size();
  const std::size_t m = config.coefficient_prior.mean.size();
  const std::size_t n = static_cast<std::size_t>(config.base_model.dimension);
  return fc::flat_parameter_diagnostics(
      chains, k + 1 + m + n, parameter_names(),
      [&](std::vector<double>& out, const auto& d) { append_sample(out, d, k, m, n); });
}

// ---- Forecast -----------------------------------------------------------------------------------------

std::expected<RegressionForecast, SE> RegressionPosterior::forecast(
    const std::vector<std::vector<double>>& future_exog, std::uint64_t seed) const {
  const std::size_t m = config.coefficient_prior.mean.size();
  const std::size_t k = config.inferred_innovations.size();
  const LinearGaussianStateSpace& base = config.base_model;
  const std::size_t n = static_cast<std::size_t>(base.dimension);
  // An empty horizon is refused; each row must hold exactly m finite values.
  bool exog_ok = !future_exog.empty();
  for (const auto& row : future_exog) {
    exog_ok = exog_ok && row.size() == m;
    for (double v : row) exog_ok = exog_ok && std::isfinite(v);
  }
  if (!exog_ok) {
    return std::unexpected(
        invalid_parameter("future exog must be nonempty, finite, and match training feature count/order"));
  }
  // Every draw is checked for its sizes, finite values and positive variances before anything is
  // simulated, and each inferred index must fit the base dimension used for the Q writes below.
  bool draws_ok = !chains.empty();
  for (std::uint64_t i : config.inferred_innovations) draws_ok = draws_ok && i < base.dimension;
  for (const auto& chain : chains) {
    draws_ok = draws_ok && !chain.empty();
    for (const auto& d : chain) {
      draws_ok = draws_ok && d.coefficients.size() == m && d.terminal_state.size() == n &&
                 d.innovation_variances.size() == k && positive_finite(d.observation_variance);
      for (double v : d.coefficients) draws_ok = draws_ok && std::isfinite(v);
      for (double v : d.terminal_state) draws_ok = draws_ok && std::isfinite(v);
      for (double v : d.innovation_variances) draws_ok = draws_ok && positive_finite(v);
    }
  }
  if (!draws_ok) {
    return std::unexpected(invalid_parameter("posterior chains must contain finite, dimensionally valid joint draws"));
  }
  // Six path arrays of draws times horizon values are checked against the allocation limit before
  // simulation.
  if (auto refused =
          fc::check_forecast_values(fc::draws_per_chain(chains), future_exog.size(), 6, "regression forecast")) {
    return std::unexpected(SE::from_allocation_limit(*refused));
  }

  // Per-chain scratch: a copy of the base model whose inferred variances and H are set for each draw (every
  // other entry stays as in the base), and two state buffers. A chain's draws run in order on one worker.
  struct Scratch {
    LinearGaussianStateSpace model;
    std::vector<double> state;
    std::vector<double> next;
  };
  // Scratch is indexed by chain, so workers on different chains never share a model or buffers;
  // the vector is fully built before simulation starts.
  std::vector<Scratch> scratch;
  scratch.reserve(chains.size());
  for (std::size_t c = 0; c < chains.size(); ++c) {
    scratch.push_back({base, std::vector<double>(n), std::vector<double>(n)});
  }
  const double* z = base.observation.data();
  auto paths = fc::simulate_paths<6>(
      chains, future_exog.size(), seed, rnd::kTagRegPred,
      [&](std::size_t c, std::size_t, const RegressionDraw& draw, ChaCha8& rng,
          const std::array<std::span<double>, 6>& out) -> std::expected<void, SE> {
        Scratch& s = scratch[c];
        for (std::size_t j = 0; j < k; ++j) {
          const std::size_t i = static_cast<std::size_t>(config.inferred_innovations[j]);
          // The stride is n here: forecasting uses the base model, and the coefficients enter
          // through the regression term instead of states.
          s.model.process_covariance[i * n + i] = draw.innovation_variances[j];
        }
        s.model.observation_variance = draw.observation_variance;
        const double sd = std::sqrt(draw.observation_variance);
        // Each step transitions first and then observes, so step t forecasts the observation after
        // the last fitted one by t + 1.
        s.state.assign(draw.terminal_state.begin(), draw.terminal_state.end());
        double total = 0.0;
        for (std::size_t t = 0; t < future_exog.size(); ++t) {
          if (auto ok = s.model.simulate_transition_into(s.state, rng, s.next); !ok) {
            return std::unexpected(std::move(ok.error()));
          }
          std::swap(s.state, s.next);
          const double* x = s.state.data();
          // The regression term; with m = 0 it is the empty dot product, -0.0.
          const double r = dot(future_exog[t].data(), draw.coefficients.data(), m);
          const double mu = dot(z, x, n) + r;
          const double obs = mu + sd * rnd::standard_normal(rng);
          total = total + obs;
          // The running total and every state entry are checked at each step, so an overflow stops
          // the path with a numerical failure instead of writing non-finite values.
          bool finite = std::isfinite(total);
          for (std::size_t i = 0; i < n; ++i) finite = finite && std::isfinite(x[i]);
          if (!finite) return std::unexpected(SE::numerical_failure("forecast overflowed"));
          out[0][t] = x[0];
          // A one-state base has no second entry, so zero is recorded.
          out[1][t] = n > 1 ? x[1] : 0.0;
          out[2][t] = r;
          out[3][t] = mu;
          out[4][t] = obs;
          out[5][t] = total;
        }
        return {};
      });
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto& p = *paths;
  return RegressionForecast{std::move(p[0]), std::move(p[1]), std::move(p[2]),
                            std::move(p[3]), std::move(p[4]), std::move(p[5])};
}

// ---- Forecast summaries -------------------------------------------------------------------------------

std::expected<std::vector<double>, BayesianForecastError> RegressionForecast::observation_means() const {
  // Means per step over all chains and draws of the simulated observations, as computed by
  // path_means.
  return fc::path_means(observation_paths);
}
std::expected<std::vector<double>, BayesianForecastError> RegressionForecast::cumulative_observation_means() const {
  return fc::path_means(cumulative_observation_paths);
}
std::expected<std::vector<ForecastQuantile>, BayesianForecastError> RegressionForecast::observation_quantiles(
    std::span<const double> probabilities) const {
  return fc::path_quantiles(observation_paths, probabilities);
}
std::expected<std::vector<ForecastQuantile>, BayesianForecastError>
RegressionForecast::cumulative_observation_quantiles(std::span<const double> probabilities) const {
  return fc::path_quantiles(cumulative_observation_paths, probabilities);
}

// Read from the observation paths only; every array shares the same horizon.
std::uint64_t RegressionForecast::horizon() const { return fc::path_horizon(observation_paths); }

}  // namespace zorvik_core::bayesian_regression
