#include "core/families/hurdle.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/forecast/conjugate.hpp"
#include "core/forecast/incomplete_gamma.hpp"
#include "core/forecast/posterior_records.hpp"
#include "platform/arith/checked.hpp"
#include "platform/random/beta.hpp"
#include "platform/random/seeds.hpp"
#include "platform/random/uniform.hpp"
#include "platform/random/ziggurat.hpp"
#include "platform/text/number_text.hpp"

namespace zorvik_core::hurdle {

namespace {

namespace arith = zorvik_platform::arith;
namespace random = zorvik_platform::random;
using zorvik_platform::text::format_shortest;
using E = BayesianForecastError;

constexpr std::uint64_t kMaxRejectionAttempts = 100'000;
// A capped variance draw keeps the rejection loop, with its stream use, wherever the cap holds at least 1/256
// of the conditional's mass (ln 1/256): there it takes at most 256 gamma variates on average (some 6 to 13
// microseconds at the floor, against 1 to 3 for the exact draw at any mass) and exhausts its 100,000
// attempts with probability below e^-390. Ordinary fits meet conditionals between 1/256 and 1/100 now and
// then (a chain whose level path follows noisy amounts) and keep their draws; below the floor the exact
// draw by inversion replaces the loop, which there would spend up to 100,000 variates (milliseconds).
constexpr double kLogRejectionFloor = -5.545177444479562;

std::unexpected<E> invalid_configuration(std::string message) {
  return std::unexpected(E::invalid_configuration(std::move(message)));
}
std::unexpected<E> numerical_failure(std::string message) {
  return std::unexpected(E::numerical_failure(std::move(message)));
}

using forecast_common::positive_finite;

std::expected<double, E> occurrence_draw(const random::Beta& beta, ChaCha8& rng) {
  const double p = beta.sample(rng);
  if (!(std::isfinite(p) && p >= 0.0 && p <= 1.0)) {
    return numerical_failure(
        "occurrence probability draw is nonfinite or outside [0,1]; rescale extreme Beta concentrations");
  }
  return p;
}

// Start value of a capped variance: the prior mode, at most half the cap, scaled by exp(U); never above
// the cap.
std::expected<double, E> capped_variance_start(double u, const InverseGammaPrior& prior, double upper) {
  const double base = std::min(prior.scale / (prior.shape + 1.0), 0.5 * upper);
  const double scaled = base * std::exp(u);
  double start = positive_finite(scaled) ? scaled : base;
  start = std::min(start, upper);
  if (!positive_finite(start)) return numerical_failure("initial log variance inside its cap is unrepresentable");
  return start;
}

// One Gibbs chain's state: the current variances and the sweep's buffers, allocated once per chain.
struct ChainState {
  double process_variance = 0.0;
  double observation_variance = 0.0;
  bayesian_forecast::LocalLevelWorkspace work;
};

}  // namespace

// ---- Configuration -------------------------------------------------------------------------------------

std::expected<GibbsSchedule, E> HurdleLogNormalConfig::schedule() const {
  const std::array<std::pair<double, const char*>, 5> positives = {{
      {occurrence_alpha, "occurrence alpha"},
      {occurrence_beta, "occurrence beta"},
      {initial_variance, "initial variance"},
      {process_variance_upper, "process variance upper bound"},
      {observation_variance_upper, "observation variance upper bound"},
  }};
  for (const auto& [value, label] : positives) {
    if (!positive_finite(value)) return invalid_configuration(std::string(label) + " must be finite and positive");
  }
  if (!std::isfinite(initial_log_level)) return invalid_configuration("initial log level must be finite");
  if (!std::isfinite(occurrence_alpha + occurrence_beta)) {
    return invalid_configuration("occurrence prior shape sum must be finite");
  }
  if (auto ok = process_variance_prior.validate("inverse-gamma"); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = observation_variance_prior.validate("inverse-gamma"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto schedule = GibbsSchedule::create(chains, warmup, draws, thin);
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  // Four values per retained draw. A count whose fourfold overflows is reported as an overflow rather than
  // as a wrapped small number.
  if (auto refused = forecast_common::check_value_count(arith::checked_product(chains, draws, 4), "hurdle posterior")) {
    return std::unexpected(refused->to_forecast_error());
  }
  return schedule;
}

std::expected<void, E> HurdleLogNormalConfig::validate() const {
  if (auto s = schedule(); !s) return std::unexpected(std::move(s.error()));
  return {};
}

// ---- Truncated inverse gamma ---------------------------------------------------------------------------

namespace {

std::string conditional_text(double shape, double scale, double cap) {
  return "(shape=" + format_shortest(shape) + ", scale=" + format_shortest(scale) + ", upper=" + format_shortest(cap) +
         ")";
}

// A variance under the cap that rounds to zero: the conditional lies below the smallest positive double.
std::unexpected<E> underflow_failure(std::string_view variance, double shape, double scale, double cap) {
  return numerical_failure(std::string(variance) + " draw underflows to zero " + conditional_text(shape, scale, cap) +
                           ": the upper-truncated inverse gamma lies below the smallest positive double; raise the "
                           "prior scale or rescale the data");
}

// A draw from the exact truncated law, or the failure when it rounds to zero.
std::expected<double, E> capped_variance(double v, std::string_view variance, double shape, double scale,
                                         double cap) {
  if (v == 0.0) return underflow_failure(variance, shape, scale, cap);
  if (!positive_finite(v)) return numerical_failure("inverse-gamma draw is nonfinite or nonpositive");
  return v;
}

// One draw from IG(shape, scale) truncated above at cap by inverting the truncated distribution: with
// X = scale / V ~ Gamma(shape, 1), V <= cap is X >= scale / cap = lowest, whose mass is Q(shape, lowest).
// X solves ln Q(shape, X) = ln Q(shape, lowest) + ln U for one open uniform U in log space, so a mass of
// 1e-300, or e^-800, keeps full precision. Takes one 64-bit value of the stream; lowest = scale / cap and
// log_mass = ln Q(shape, lowest) come from the caller.
std::expected<double, E> inverse_gamma_by_inversion(ChaCha8& rng, std::string_view variance, double shape,
                                                    double scale, double cap, double lowest, double log_mass) {
  const double u = random::open01(rng);
  const double x = forecast_common::inverse_log_upper_regularised_gamma(shape, log_mass + std::log(u), lowest);
  // X >= lowest; the division may still round one unit above the cap.
  return capped_variance(std::min(scale / x, cap), variance, shape, scale, cap);
}

}  // namespace

std::expected<double, E> inverse_gamma(ChaCha8& rng, double shape, double scale, double cap,
                                       std::string_view variance) {
  if (!positive_finite(cap)) return numerical_failure("invalid upper-truncated inverse-gamma conditional");
  auto gamma = forecast_common::inverse_gamma_conditional(shape, scale);
  // A subnormal scale has no reciprocal for the gamma sampler; the exact draw needs none.
  if (!gamma && !(positive_finite(shape) && positive_finite(scale))) return std::unexpected(std::move(gamma.error()));
  // ln of the mass under the cap, Q(shape, scale / cap). For shape >= 1, Q(shape, x) >= Q(shape, shape) >=
  // 1/e when x <= shape, so a cap above the bulk of the conditional (the usual case) needs no tail sum.
  const double lowest = scale / cap;
  const bool bulk_under_cap = shape >= 1.0 && lowest <= shape;
  const double log_mass = bulk_under_cap ? 0.0 : forecast_common::log_upper_regularised_gamma(shape, lowest);
  // The mass is kept as its logarithm, so only a cap whose ratio scale / cap overflows can leave no mass to
  // draw from. Far smaller masses than the double range holds (e^-800 at the start of a chain on 10,000
  // periods) are the sampler's concern, not the user's: the exact draw serves them.
  const bool representable = lowest < std::numeric_limits<double>::infinity();
  if (!representable) {
    // X >= lowest > 1.8e308 >= shape: the tail beyond lowest is some sqrt(shape) wide at most, narrower than
    // 1e-150 of lowest, so the law rounds to the cap. That is the answer wherever its mass still has a
    // logarithm, for shapes of the order of 1e300 (ln Q is about -shape (lambda - 1 - ln lambda), lambda =
    // lowest / shape); elsewhere the rejection loop runs its course and the fit fails, as the cap asks for
    // the impossible.
    const double lambda = scale / shape / cap;
    if (std::isfinite(shape * (lambda - 1.0 - std::log(lambda)))) return cap;
  }
  if (gamma && (log_mass >= kLogRejectionFloor || !representable)) {
    // A precision g = G / scale overflows only for scale below about 2^-20 / max(shape, 1) of the largest
    // double; then each attempt keeps the stream's state, and an infinite g is taken again from the same
    // values at unit scale, the variance being scale / G.
    const double reciprocal = 1.0 / scale;
    const bool may_overflow =
        !(reciprocal < std::numeric_limits<double>::max() / (0x1p20 * std::max(shape, 1.0)));
    std::optional<random::Gamma> unit;
    if (may_overflow) unit = random::Gamma::create(shape, 1.0).value();
    std::optional<ChaCha8> before;
    for (std::uint64_t attempt = 0; attempt < kMaxRejectionAttempts; ++attempt) {
      if (may_overflow) before = rng;
      const double g = gamma->sample(rng);
      if (may_overflow && g == std::numeric_limits<double>::infinity()) {
        const double v = scale / unit->sample(*before);
        if (v <= cap) return capped_variance(v, variance, shape, scale, cap);
        continue;
      }
      if (!std::isfinite(g) || g < 0.0) {
        return numerical_failure("inverse-gamma precision draw is nonfinite or negative");
      }
      const double v = 1.0 / g;
      if (v > cap) continue;
      if (!positive_finite(v)) return numerical_failure("inverse-gamma draw is nonfinite or nonpositive");
      return v;
    }
  }
  if (!representable) {
    return numerical_failure("upper-truncated inverse-gamma rejection exhausted " +
                             std::to_string(kMaxRejectionAttempts) + " attempts " +
                             conditional_text(shape, scale, cap) +
                             "; the conditional's mass under the cap is too small to represent even as a "
                             "logarithm; raise the cap");
  }
  // A mass below the floor, a scale without a gamma sampler, or a loop that used up its attempts (which
  // ended the fit before): the exact draw follows from the same stream (with the mass the shortcut skipped,
  // if it was taken).
  return inverse_gamma_by_inversion(
      rng, variance, shape, scale, cap, lowest,
      bulk_under_cap ? forecast_common::log_upper_regularised_gamma(shape, lowest) : log_mass);
}

// ---- Fit -----------------------------------------------------------------------------------------------

std::expected<HurdleLogNormalPosterior, E> fit_hurdle_lognormal(std::span<const double> y,
                                                                const HurdleLogNormalConfig& config) {
  auto schedule = config.schedule();
  if (!schedule) return std::unexpected(std::move(schedule.error()));

  std::uint64_t observed = 0;
  std::uint64_t positive = 0;
  for (double v : y) {
    if (std::isnan(v)) continue;
    if (v == 0.0) {
      ++observed;
    } else if (v > 0.0 && std::isfinite(v)) {
      ++observed;
      ++positive;
    } else {
      return std::unexpected(E::invalid_observations("hurdle observations must be nonnegative finite values or NaN"));
    }
  }
  if (observed == 0) {
    return std::unexpected(E::invalid_observations("at least one observed amount (including zero) is required"));
  }
  const std::uint64_t n = y.size();
  if (auto refused =
          forecast_common::check_value_count(arith::checked_product(n, config.chains, 10), "hurdle working state")) {
    return std::unexpected(refused->to_forecast_error());
  }

  const double alpha_post = static_cast<double>(positive) + config.occurrence_alpha;
  const double beta_post = static_cast<double>(observed - positive) + config.occurrence_beta;
  if (!std::isfinite(alpha_post) || !std::isfinite(beta_post) || !std::isfinite(alpha_post + beta_post)) {
    return numerical_failure("occurrence posterior shape arithmetic overflowed");
  }
  auto beta_sampler = random::Beta::create(alpha_post, beta_post);
  if (!beta_sampler) return numerical_failure(beta_sampler.error().message());
  const random::Beta& occurrence = *beta_sampler;

  const InverseGammaPrior& w_prior = config.process_variance_prior;
  const InverseGammaPrior& v_prior = config.observation_variance_prior;
  const double w_cap = config.process_variance_upper;
  const double v_cap = config.observation_variance_upper;
  const double n_real = static_cast<double>(n);

  HurdleLogNormalPosterior result;
  result.observation_count = n;
  result.observed_count = observed;
  result.positive_count = positive;

  if (positive == 0) {
    // No positive amount: the severity parameters come from their truncated priors, the terminal level from
    // n random-walk steps of the level prior.
    auto chains = forecast_common::run_independent_chains<HurdleLogNormalDraw, E>(
        config.chains, config.draws, config.seed, random::kTagHurdFit,
        [&](ChaCha8& rng) -> std::expected<HurdleLogNormalDraw, E> {
          auto w = inverse_gamma(rng, w_prior.shape, w_prior.scale, w_cap, "process variance");
          if (!w) return std::unexpected(std::move(w.error()));
          auto v = inverse_gamma(rng, v_prior.shape, v_prior.scale, v_cap, "observation variance");
          if (!v) return std::unexpected(std::move(v.error()));
          const double z = random::standard_normal(rng);
          const double level = config.initial_log_level + z * std::sqrt(*w * n_real + config.initial_variance);
          if (!std::isfinite(level)) return numerical_failure("prior terminal level overflowed");
          auto p = occurrence_draw(occurrence, rng);
          if (!p) return std::unexpected(std::move(p.error()));
          return HurdleLogNormalDraw{*p, *w, *v, level};
        });
    if (!chains) return std::unexpected(std::move(chains.error()));
    result.draws = std::move(*chains);
    return result;
  }

  // Zeros and missing amounts carry no severity information: both are missing on the log scale.
  std::vector<double> log_amounts(y.size());
  for (std::size_t t = 0; t < y.size(); ++t) log_amounts[t] = y[t] > 0.0 ? std::log(y[t]) : std::nan("");
  const std::span<const double> x(log_amounts);
  const double w_shape = n_real * 0.5 + w_prior.shape;
  const double v_shape = static_cast<double>(positive) * 0.5 + v_prior.shape;

  auto start = [&](ChaCha8& start_rng) -> std::expected<ChainState, E> {
    const double u1 = random::uniform_range(start_rng, -2.0, 2.0);
    const double u2 = random::uniform_range(start_rng, -2.0, 2.0);
    auto w0 = capped_variance_start(u1, w_prior, w_cap);
    if (!w0) return std::unexpected(std::move(w0.error()));
    auto v0 = capped_variance_start(u2, v_prior, v_cap);
    if (!v0) return std::unexpected(std::move(v0.error()));
    return ChainState{*w0, *v0, bayesian_forecast::LocalLevelWorkspace(y.size())};
  };
  auto sweep = [&](ChainState& s, ChaCha8& rng,
                   bool retained) -> std::expected<std::optional<HurdleLogNormalDraw>, E> {
    if (auto ok = bayesian_forecast::sample_levels_ffbs_into(x, rng, config.initial_log_level, config.initial_variance,
                                                             s.process_variance, s.observation_variance, s.work);
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    const double* level = s.work.levels.data();
    const std::size_t len = x.size();
    double ss_w = 0.0;
    for (std::size_t t = 1; t <= len; ++t) {
      const double d = level[t] - level[t - 1];
      ss_w += d * d;
    }
    auto w = inverse_gamma(rng, w_shape, 0.5 * ss_w + w_prior.scale, w_cap, "process variance");
    if (!w) return std::unexpected(std::move(w.error()));
    double ss_v = 0.0;
    for (std::size_t t = 0; t < len; ++t) {
      if (std::isnan(x[t])) continue;
      const double d = x[t] - level[t + 1];
      ss_v += d * d;
    }
    auto v = inverse_gamma(rng, v_shape, 0.5 * ss_v + v_prior.scale, v_cap, "observation variance");
    if (!v) return std::unexpected(std::move(v.error()));
    s.process_variance = *w;
    s.observation_variance = *v;
    if (!retained) return std::optional<HurdleLogNormalDraw>{};
    auto p = occurrence_draw(occurrence, rng);
    if (!p) return std::unexpected(std::move(p.error()));
    return std::optional<HurdleLogNormalDraw>{HurdleLogNormalDraw{*p, *w, *v, level[len]}};
  };
  auto chains = forecast_common::run_gibbs_chains<HurdleLogNormalDraw, E>(*schedule, config.seed,
                                                                          random::kTagHurdFit, start, sweep);
  if (!chains) return std::unexpected(std::move(chains.error()));
  result.draws = std::move(*chains);
  return result;
}

// ---- Posterior -----------------------------------------------------------------------------------------

std::vector<std::string> HurdleLogNormalPosterior::parameter_names() {
  return {"payment_probability", "process_variance", "observation_variance", "terminal_log_level"};
}

std::vector<std::vector<std::vector<double>>> HurdleLogNormalPosterior::parameter_samples() const {
  return forecast_common::parameter_samples(draws, 4, [](std::vector<double>& out, const HurdleLogNormalDraw& d) {
    out.insert(out.end(), {d.payment_probability, d.process_variance, d.observation_variance, d.terminal_log_level});
  });
}

diagnostics::DiagnosticsReport HurdleLogNormalPosterior::diagnostics() const {
  const auto samples = parameter_samples();
  const auto names = parameter_names();
  return forecast_diagnostics::parameter_diagnostics(diagnostics::NestedDraws(samples), names);
}

std::expected<HurdleLogNormalForecast, E> HurdleLogNormalPosterior::forecast(std::uint64_t horizon,
                                                                             std::uint64_t seed) const {
  bool usable = horizon > 0 && !draws.empty() && !draws.front().empty();
  for (const auto& chain : draws) usable = usable && chain.size() == draws.front().size();
  if (!usable) return invalid_configuration("positive horizon and nonempty equal-length posterior chains required");
  const auto per_chain = forecast_common::draws_per_chain(draws);
  if (auto refused = forecast_common::check_forecast_values(per_chain, horizon, 3, "hurdle forecast")) {
    return std::unexpected(refused->to_forecast_error());
  }

  const std::size_t h = static_cast<std::size_t>(horizon);
  auto paths = forecast_common::simulate_paths<3>(
      draws, horizon, seed, random::kTagHurdPre,
      [&](std::size_t, std::size_t, const HurdleLogNormalDraw& draw, ChaCha8& rng,
          const std::array<std::span<double>, 3>& out) -> std::expected<void, E> {
        const double p = draw.payment_probability;
        const double w = draw.process_variance;
        const double v = draw.observation_variance;
        double level = draw.terminal_log_level;
        if (!(std::isfinite(p) && p >= 0.0 && p <= 1.0) || !std::isfinite(level) || !positive_finite(w) ||
            !positive_finite(v)) {
          return invalid_configuration("invalid hurdle posterior draw");
        }
        const double w_sd = std::sqrt(w);
        const double v_sd = std::sqrt(v);
        for (std::size_t i = 0; i < h; ++i) {
          const double z1 = random::standard_normal(rng);
          level = level + z1 * w_sd;
          const double mean = std::exp(0.5 * v + level);
          const double z2 = random::standard_normal(rng);
          const double amount = std::exp(z2 * v_sd + level);
          const double u = random::uniform01(rng);
          if (!positive_finite(mean) || !positive_finite(amount)) {
            return numerical_failure("lognormal forecast overflowed or underflowed; inspect log-scale priors");
          }
          out[0][i] = p * mean;
          out[1][i] = mean;
          out[2][i] = u < p ? amount : 0.0;
        }
        return {};
      });
  if (!paths) return std::unexpected(std::move(paths.error()));
  return HurdleLogNormalForecast{std::move((*paths)[0]), std::move((*paths)[1]), std::move((*paths)[2])};
}

// ---- Forecast summaries --------------------------------------------------------------------------------

std::expected<std::vector<double>, E> HurdleLogNormalForecast::expected_value_means() const {
  return forecast_common::path_means(expected_value_paths);
}

std::expected<std::vector<ForecastQuantile>, E> HurdleLogNormalForecast::expected_value_quantiles(
    std::span<const double> probabilities) const {
  return forecast_common::path_quantiles(expected_value_paths, probabilities);
}

std::expected<std::vector<double>, E> HurdleLogNormalForecast::observation_means() const {
  return forecast_common::path_means(observation_paths);
}

std::expected<std::vector<ForecastQuantile>, E> HurdleLogNormalForecast::observation_quantiles(
    std::span<const double> probabilities) const {
  return forecast_common::path_quantiles(observation_paths, probabilities);
}

std::uint64_t HurdleLogNormalForecast::horizon() const { return forecast_common::path_horizon(observation_paths); }

// ---- Density -------------------------------------------------------------------------------------------

std::expected<double, E> hurdle_lognormal_logp(double y, double payment_probability, double log_level,
                                               double log_variance) {
  const double p = payment_probability;
  const bool valid = std::isfinite(y) && y >= 0.0 && std::isfinite(p) && p >= 0.0 && p <= 1.0 &&
                     std::isfinite(log_level) && positive_finite(log_variance);
  if (!valid) {
    return invalid_configuration(
        "hurdle density needs nonnegative finite y, probability in [0,1], finite log level and positive log "
        "variance");
  }
  if (y == 0.0) return std::log1p(-p);
  const double log_y = std::log(y);
  const double d = log_y - log_level;
  return (std::log(p) - log_y) - 0.5 * (d * d / log_variance + std::log(log_variance) + 1.8378770664093453);
}

}  // namespace zorvik_core::hurdle
