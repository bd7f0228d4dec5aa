/*
 * Fits a three-level normal mean model (population mean, group means, program means, observations)
 * by Gibbs sampling, then simulates posterior predictive paths and sums them by group or overall.
 * fit_hierarchical_mean checks the priors, the schedule and the series, reduces each program once
 * to a count, a sum and a within sum of squares, and lays out group membership as offsets into a
 * flat program list. Each chain is built by the start lambda and advanced by the sweep lambda, and
 * neither ever touches raw observations again. forecast fills PathArrays reserved up front, and
 * roll_up adds program rows into group or total rows of those paths.
 */
#include "core/families/hierarchical.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/forecast/conjugate.hpp"
#include "core/forecast/gibbs.hpp"
#include "core/forecast/posterior_records.hpp"
#include "platform/arith/checked.hpp"
#include "platform/parallel/cancel.hpp"
#include "platform/random/seeds.hpp"
#include "platform/random/uniform.hpp"
#include "platform/random/ziggurat.hpp"

namespace zorvik_core::hierarchical {

namespace fc = forecast_common;
namespace rnd = zorvik_platform::random;
namespace arith = zorvik_platform::arith;
using E = BayesianForecastError;

namespace {

using forecast_common::positive_finite;

// Per-program sufficient statistics and the group membership, computed once per fit and shared read-only
// by every chain: a sweep never revisits individual observations.
struct ValidatedInputs {
  // Counts only finite entries; a fit refuses any program whose count is 0, so every later
  // division by n_i has a positive divisor.
  std::vector<std::uint64_t> finite_counts;        // n_i
  std::vector<double> sums;                        // S_i, in time order from -0.0
  std::vector<double> within_sums_of_squares;      // W_i around the program's own mean
  std::vector<std::size_t> program_group;          // g(i)
  // Prefix sums of group sizes, so group g's programs are group_programs[offsets[g],
  // offsets[g+1]); group_index {1,0,1} gives offsets {0,1,3} and group_programs {1,0,2}.
  std::vector<std::size_t> group_offsets;          // G + 1 offsets into group_programs
  std::vector<std::size_t> group_programs;         // programs of each group in ascending order, flat
  std::size_t groups = 0;
  std::uint64_t total_count = 0;                   // N = sum of n_i
};

// One chain's current values, updated in place by each sweep; the population mean is not kept here
// but redrawn first in every sweep from the current group means.
struct ChainState {
  std::vector<double> group_means;    // theta
  std::vector<double> program_means;  // m
  double group_variance;              // tau2_G
  double program_variance;            // sigma2_P
  double observation_variance;        // V
};

// The G group means, then the P program means: the parameter vector after the four scalars.
std::size_t draw_width(std::size_t groups, std::size_t programs) { return 4 + groups + programs; }

// Shared by forecast and roll_up whenever stored sizes or group indices disagree with the paths.
E inconsistent_programs() { return E::numerical_failure("posterior program dimension is inconsistent"); }

}  // namespace

// The posterior holds chains x draws x (programs + groups + 4) values; an overflow in either
// addition leaves the width empty and skips the product. For example 4 chains, 1000 draws, 10
// programs and 3 groups give 68000 values to compare with MAX_POSTERIOR_VALUES.
std::optional<AllocationLimitError> check_posterior_size(std::uint64_t chains, std::uint64_t draws,
                                                         std::uint64_t programs, std::uint64_t groups) {
  std::optional<std::uint64_t> width = arith::checked_add(programs, groups);
  if (width) width = arith::checked_add(*width, 4);
  const std::optional<std::uint64_t> count = width ? arith::checked_product(chains, draws, *width) : std::nullopt;
  return fc::check_value_count(count, "hierarchical posterior", MAX_POSTERIOR_VALUES);
}

// Draws from the normal given in canonical form, mean weighted_sum / precision and variance 1 /
// precision; weighted sum 6 and precision 2 give mean 3 and variance 0.5. The derived moments are
// checked again because 1 / precision can overflow when the precision is tiny.
std::expected<double, E> sample_normal_precision(ChaCha8& rng, double weighted_sum, double precision) {
  if (!positive_finite(precision) || !std::isfinite(weighted_sum)) {
    return std::unexpected(
        E::numerical_failure("normal weighted sum and precision must be finite, with positive precision"));
  }
  const double variance = 1.0 / precision;
  const double mean = weighted_sum * variance;
  if (!positive_finite(variance) || !std::isfinite(mean)) {
    return std::unexpected(E::numerical_failure("normal conditional moments are not finite"));
  }
  const double x = mean + std::sqrt(variance) * rnd::standard_normal(rng);
  if (!std::isfinite(x)) return std::unexpected(E::numerical_failure("normal simulation produced a non-finite draw"));
  return x;
}

// ---- Fit ----------------------------------------------------------------------------------------------

std::expected<void, E> check_population_prior(double mean, double variance) {
  if (!std::isfinite(mean)) return std::unexpected(E::invalid_configuration("population mean prior must be finite"));
  // The variance must be strictly positive because every sweep divides by it in the
  // population-mean conditional.
  if (!positive_finite(variance)) {
    return std::unexpected(
        E::invalid_configuration("population variance prior must be finite and strictly positive"));
  }
  return {};
}

std::expected<HierarchicalMeanPosterior, E> fit_hierarchical_mean(std::span<const std::vector<double>> series,
                                                                   std::span<const std::uint64_t> group_index,
                                                                   const HierarchicalMeanConfig& config) {
  const double m0 = config.population_mean_prior;
  const double s0 = config.population_variance_prior;
  if (auto ok = check_population_prior(m0, s0); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = InverseGammaPrior::validate_each({{config.group_variance_prior, "group-variance prior"},
                                                  {config.program_variance_prior, "program-variance prior"},
                                                  {config.observation_variance_prior, "observation-variance prior"}});
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Priors and schedule are checked before the observations, so a bad configuration is reported
  // first.
  auto schedule = fc::GibbsSchedule::create(config.chains, config.warmup, config.draws, config.thin);
  if (!schedule) return std::unexpected(std::move(schedule.error()));

  const std::size_t programs = series.size();
  if (programs == 0) return std::unexpected(E::invalid_observations("at least one program is required"));
  if (group_index.size() != programs) {
    return std::unexpected(E::invalid_observations("series and group_index must have the same length"));
  }
  // Emptiness is tested for every program before any finiteness test, which fixes which error a
  // caller sees when both apply.
  for (const auto& s : series) {
    if (s.empty()) {
      return std::unexpected(E::invalid_observations("every program series must contain at least one position"));
    }
  }
  // The count below uses isfinite and the sums skip NaN, so NaN positions act as missing values.
  for (const auto& s : series) {
    if (auto finite_or_missing = fc::refuse_infinite_observations(s); !finite_or_missing) {
      return std::unexpected(std::move(finite_or_missing.error()));
    }
  }

  ValidatedInputs in;
  in.finite_counts.resize(programs);
  for (std::size_t i = 0; i < programs; ++i) {
    std::uint64_t k = 0;
    for (double x : series[i]) k += std::isfinite(x) ? 1 : 0;
    // Refused here because the program's sample mean below divides by this count.
    if (k == 0) {
      return std::unexpected(E::invalid_observations("every program must contain at least one finite observation"));
    }
    in.finite_counts[i] = k;
    in.total_count += k;
  }
  in.sums.resize(programs);
  in.within_sums_of_squares.resize(programs);
  for (std::size_t i = 0; i < programs; ++i) {
    // Two passes: the mean first, then squared deviations around it. Series {1, NaN, 3} gives n =
    // 2, S = 4, mean 2 and W = 2.
    double sum = -0.0;
    for (double x : series[i]) {
      if (!std::isnan(x)) sum += x;
    }
    const double mean = sum / static_cast<double>(in.finite_counts[i]);
    double ss = 0.0;
    for (double x : series[i]) {
      if (std::isnan(x)) continue;
      const double d = x - mean;
      ss += d * d;
    }
    in.sums[i] = sum;
    in.within_sums_of_squares[i] = ss;
  }

  // Groups must be 0 .. G - 1, each with a program; the bound is tested before anything is sized by G.
  const auto contiguity = [] {
    return E::invalid_observations("group indices must be contiguous from zero with no empty groups");
  };
  // The range is non-empty because programs > 0 was checked. Since each group needs a program, G
  // cannot exceed P, so a larger index is refused before it can size any vector.
  const std::uint64_t largest = *std::max_element(group_index.begin(), group_index.end());
  if (largest >= programs) return std::unexpected(contiguity());
  in.groups = static_cast<std::size_t>(largest) + 1;
  in.group_offsets.assign(in.groups + 1, 0);
  // Each group's size is counted into slot g + 1 so the prefix sum below turns sizes into start
  // offsets in place.
  for (std::uint64_t g : group_index) ++in.group_offsets[g + 1];
  for (std::size_t g = 0; g < in.groups; ++g) {
    // A zero size means an index between 0 and the largest was never used, which the contiguity
    // rule refuses.
    if (in.group_offsets[g + 1] == 0) return std::unexpected(contiguity());
    in.group_offsets[g + 1] += in.group_offsets[g];
  }
  in.program_group.resize(programs);
  in.group_programs.resize(programs);
  {
    // One write cursor per group, starting at its offset; programs are visited in ascending order,
    // so each group's slice is ascending too.
    std::vector<std::size_t> fill(in.group_offsets.begin(), in.group_offsets.end() - 1);
    for (std::size_t i = 0; i < programs; ++i) {
      const auto g = static_cast<std::size_t>(group_index[i]);
      in.program_group[i] = g;
      in.group_programs[fill[g]++] = i;
    }
  }

  // The size is refused before any chain allocates storage for its draws.
  if (auto refused = check_posterior_size(schedule->chains(), schedule->draws(), programs, in.groups)) {
    return std::unexpected(refused->to_forecast_error());
  }

  const InverseGammaPrior g_prior = config.group_variance_prior;
  const InverseGammaPrior p_prior = config.program_variance_prior;
  const InverseGammaPrior v_prior = config.observation_variance_prior;
  const std::size_t groups = in.groups;

  // Uniforms are taken from start_rng in a fixed order (three variances, then G group means, then
  // P program means), so one start seed always gives one starting state.
  auto start = [&](ChaCha8& start_rng) {
    ChainState s;
    s.group_variance = fc::inferred_variance_start(start_rng, g_prior.shape, g_prior.scale);
    s.program_variance = fc::inferred_variance_start(start_rng, p_prior.shape, p_prior.scale);
    // The third uniform belongs to V; V depends on nothing else, so it is set now.
    s.observation_variance = fc::inferred_variance_start(start_rng, v_prior.shape, v_prior.scale);
    s.group_means.resize(groups);
    const double tau = std::sqrt(s.group_variance);
    for (std::size_t g = 0; g < groups; ++g) {
      double sum = -0.0;
      std::uint64_t count = 0;
      for (std::size_t k = in.group_offsets[g]; k < in.group_offsets[g + 1]; ++k) {
        sum += in.sums[in.group_programs[k]];
        count += in.finite_counts[in.group_programs[k]];
      }
      const double u = rnd::uniform_range(start_rng, -2.0, 2.0);
      // Group means start at the pooled mean of their programs plus up to two group standard
      // deviations; sums 4 and 6 over counts 2 and 3 give 2, and tau 0.5 with u = 1 gives 2.5.
      s.group_means[g] = sum / static_cast<double>(count) + tau * u;
    }
    s.program_means.resize(programs);
    const double sigma = std::sqrt(s.program_variance);
    for (std::size_t i = 0; i < programs; ++i) {
      const double u = rnd::uniform_range(start_rng, -2.0, 2.0);
      // Program means start at their own sample mean plus up to two program standard deviations.
      s.program_means[i] = in.sums[i] / static_cast<double>(in.finite_counts[i]) + sigma * u;
    }
    return s;
  };

  // Each sweep draws, in order, the population mean, the group means, the program means, then V,
  // sigma2 and tau2. Every conditional uses the values already drawn in that sweep, so reordering
  // the blocks would change both the chain and the random stream.
  auto sweep = [&](ChainState& s, ChaCha8& rng,
                   bool retained) -> std::expected<std::optional<HierarchicalMeanPosteriorDraw>, E> {
    double* theta = s.group_means.data();
    double* m = s.program_means.data();

    // Population mean.
    double theta_sum = -0.0;
    for (std::size_t g = 0; g < groups; ++g) theta_sum += theta[g];
    // Precision G / tau2 + 1 / s0, weighted sum (sum of theta) / tau2 + m0 / s0.
    auto mu = sample_normal_precision(rng, theta_sum / s.group_variance + m0 / s0,
                                      static_cast<double>(groups) / s.group_variance + 1.0 / s0);
    if (!mu) return std::unexpected(std::move(mu.error()));

    // Group means.
    for (std::size_t g = 0; g < groups; ++g) {
      double sum = -0.0;
      for (std::size_t k = in.group_offsets[g]; k < in.group_offsets[g + 1]; ++k) sum += m[in.group_programs[k]];
      const auto members = static_cast<double>(in.group_offsets[g + 1] - in.group_offsets[g]);
      // A group mean pools its member programs with precision members / sigma2 and shrinks toward
      // mu with precision 1 / tau2.
      auto draw = sample_normal_precision(rng, sum / s.program_variance + *mu / s.group_variance,
                                          members / s.program_variance + 1.0 / s.group_variance);
      if (!draw) return std::unexpected(std::move(draw.error()));
      theta[g] = *draw;
    }

    // Program means.
    for (std::size_t i = 0; i < programs; ++i) {
      // A program mean combines its data through S_i and n_i / V with its group mean through 1 /
      // sigma2.
      auto draw = sample_normal_precision(
          rng, theta[in.program_group[i]] / s.program_variance + in.sums[i] / s.observation_variance,
          static_cast<double>(in.finite_counts[i]) / s.observation_variance + 1.0 / s.program_variance);
      if (!draw) return std::unexpected(std::move(draw.error()));
      m[i] = *draw;
    }

    // Observation variance: the residual sum of squares from the sufficient statistics.
    double r = 0.0;
    for (std::size_t i = 0; i < programs; ++i) {
      const double n = static_cast<double>(in.finite_counts[i]);
      const double d = in.sums[i] / n - m[i];
      // The sum over one program's finite x of (x - m)^2 equals n (xbar - m)^2 + W; n = 2, S = 4,
      // W = 2 and m = 1.5 give 2 * 0.25 + 2 = 2.5.
      r += n * (d * d) + in.within_sums_of_squares[i];
    }
    // The total count N and half the residual sum of squares are passed, together with the
    // observation-variance prior.
    auto v = fc::draw_conditional_variance(in.total_count, 0.5 * r, v_prior.shape, v_prior.scale, rng);
    if (!v) return std::unexpected(std::move(v.error()));
    s.observation_variance = *v;

    double sp = 0.0;
    for (std::size_t i = 0; i < programs; ++i) {
      // Deviations use the program and group means drawn earlier in this sweep.
      const double d = m[i] - theta[in.program_group[i]];
      sp += d * d;
    }
    auto sigma2 = fc::draw_conditional_variance(programs, 0.5 * sp, p_prior.shape, p_prior.scale, rng);
    if (!sigma2) return std::unexpected(std::move(sigma2.error()));
    s.program_variance = *sigma2;

    double sg = 0.0;
    for (std::size_t g = 0; g < groups; ++g) {
      // Deviations use the population mean drawn at the start of this sweep.
      const double d = theta[g] - *mu;
      sg += d * d;
    }
    auto tau2 = fc::draw_conditional_variance(groups, 0.5 * sg, g_prior.shape, g_prior.scale, rng);
    if (!tau2) return std::unexpected(std::move(tau2.error()));
    s.group_variance = *tau2;

    // Warmup and thinned-away sweeps still advance the state but keep nothing; a kept draw copies
    // both mean vectors.
    if (!retained) return std::nullopt;
    return HierarchicalMeanPosteriorDraw{s.group_means,       s.program_means,      *mu,
                                         s.group_variance,    s.program_variance,   s.observation_variance};
  };

  // The schedule decides warmup, thinning and which sweeps are kept; seed and kTagFitHier select
  // each chain's stream.
  auto chains =
      fc::run_gibbs_chains<HierarchicalMeanPosteriorDraw, E>(*schedule, config.seed, rnd::kTagFitHier, start, sweep);
  if (!chains) return std::unexpected(std::move(chains.error()));
  HierarchicalMeanPosterior posterior;
  posterior.draws = std::move(*chains);
  // Only the group indices and finite counts are kept with the draws; the series themselves are
  // not stored.
  posterior.group_index.assign(group_index.begin(), group_index.end());
  posterior.finite_counts = std::move(in.finite_counts);
  posterior.group_count = groups;
  return posterior;
}

// ---- Posterior ----------------------------------------------------------------------------------------

std::vector<std::string> HierarchicalMeanPosterior::parameter_names() const {
  // The order matches append in diagnostics below: the four scalars, then group means, then
  // program means.
  std::vector<std::string> names = {"population_mean", "group_variance", "program_variance", "observation_variance"};
  names.reserve(draw_width(static_cast<std::size_t>(group_count), group_index.size()));
  for (std::uint64_t g = 0; g < group_count; ++g) names.push_back("group_mean[" + std::to_string(g) + "]");
  for (std::size_t i = 0; i < group_index.size(); ++i) names.push_back("program_mean[" + std::to_string(i) + "]");
  return names;
}

diagnostics::DiagnosticsReport HierarchicalMeanPosterior::diagnostics() const {
  const auto names = parameter_names();
  const std::size_t width = names.size();
  const auto append = [](std::vector<double>& out, const HierarchicalMeanPosteriorDraw& d) {
    out.push_back(d.population_mean);
    out.push_back(d.group_variance);
    out.push_back(d.program_variance);
    out.push_back(d.observation_variance);
    out.insert(out.end(), d.group_means.begin(), d.group_means.end());
    out.insert(out.end(), d.program_means.begin(), d.program_means.end());
  };
  // Every draw must have exactly as many values as there are names.
  bool rectangular = true;
  for (const auto& chain : draws) {
    for (const auto& d : chain) {
      rectangular = rectangular && 4 + d.group_means.size() + d.program_means.size() == width;
    }
  }
  if (!rectangular) {
    // Draws of the wrong width: the per-draw form lets the diagnostics see (and withhold) them.
    const auto nested = fc::parameter_samples(draws, width, append);
    return forecast_diagnostics::parameter_diagnostics(diagnostics::NestedDraws(nested), names);
  }
  // When every draw matches the width, the flat form is used.
  return fc::flat_parameter_diagnostics(draws, width, names, append);
}

std::expected<HierarchicalMeanForecast, E> HierarchicalMeanPosterior::forecast(std::uint64_t horizon,
                                                                               std::uint64_t seed) const {
  // Checks run in order: horizon, empty chains, equal chain lengths, then storage size.
  if (horizon == 0) return std::unexpected(E::invalid_configuration("forecast horizon must be positive"));
  bool empty = draws.empty();
  for (const auto& chain : draws) empty = empty || chain.empty();
  if (empty) return std::unexpected(E::invalid_configuration("every posterior chain must contain at least one draw"));
  const std::uint64_t per_chain = draws.front().size();
  for (const auto& chain : draws) {
    if (chain.size() != per_chain) {
      return std::unexpected(
          E::invalid_configuration("every posterior chain must contain the same number of draws"));
    }
  }
  const std::uint64_t programs = group_index.size();
  // Chains x draws x programs x horizon values are needed for the observation paths; an
  // overflowing product is refused.
  if (auto refused = fc::check_value_count(
          arith::checked_product(static_cast<std::uint64_t>(draws.size()), per_chain, programs, horizon),
          "hierarchical forecast")) {
    return std::unexpected(refused->to_forecast_error());
  }

  const std::vector<std::uint64_t> draws_per_chain(draws.size(), per_chain);
  const auto P = static_cast<std::size_t>(programs);
  const auto H = static_cast<std::size_t>(horizon);
  HierarchicalMeanForecast out;
  // The paths of every draw are reserved up front, once, instead of once per draw.
  try {
    // Each draw gets P state values and P * H observation values, stored program-major so program
    // i's steps start at i * H.
    out.state_paths = PathArray(draws_per_chain, P);
    out.observation_paths = PathArray(draws_per_chain, P * H);
  } catch (const std::bad_alloc& e) {
    return std::unexpected(
        E::invalid_configuration(std::string("could not reserve posterior predictive storage: ") + e.what()));
  } catch (const std::length_error& e) {
    return std::unexpected(
        E::invalid_configuration(std::string("could not reserve posterior predictive storage: ") + e.what()));
  }

  // One stream per chain, derived from the seed and kTagFrcsHie; chain c writes only its own
  // paths.
  auto done = fc::run_chains(draws.size(), seed, rnd::kTagFrcsHie,
                             [&](std::size_t c, std::uint64_t, ChaCha8& rng) -> std::expected<void, E> {
                               for (std::size_t d = 0; d < draws[c].size(); ++d) {
                                 // Cancellation is polled once per draw.
                                 zorvik_platform::parallel::throw_if_cancelled();
                                 const HierarchicalMeanPosteriorDraw& draw = draws[c][d];
                                 // The stored draws are checked again here, since a posterior need
                                 // not come straight from a fit.
                                 if (draw.program_means.size() != P) return std::unexpected(inconsistent_programs());
                                 if (!positive_finite(draw.observation_variance)) {
                                   return std::unexpected(fc::variance_failure("observation"));
                                 }
                                 const double s = std::sqrt(draw.observation_variance);
                                 const std::span<double> state = out.state_paths.path(c, d);
                                 const std::span<double> obs = out.observation_paths.path(c, d);
                                 for (std::size_t i = 0; i < P; ++i) {
                                   const double mean = draw.program_means[i];
                                   if (!std::isfinite(mean)) {
                                     return std::unexpected(
                                         E::numerical_failure("posterior program mean is not finite"));
                                   }
                                   state[i] = mean;
                                   double* row = obs.data() + i * H;
                                   for (std::size_t t = 0; t < H; ++t) {
                                     // Given a draw, each step is an independent normal around the
                                     // program mean with standard deviation sqrt(V); mean 10 and V
                                     // = 4 with z = -0.5 give 9.
                                     const double y = rnd::standard_normal(rng) * s + mean;
                                     if (!std::isfinite(y)) {
                                       return std::unexpected(
                                           E::numerical_failure("posterior predictive simulation overflowed"));
                                     }
                                     row[t] = y;
                                   }
                                 }
                               }
                               return {};
                             });
  if (!done) return std::unexpected(std::move(done.error()));
  // The group layout is copied so the rollups can sum program rows without the posterior.
  out.group_index = group_index;
  out.group_count = group_count;
  out.horizon = horizon;
  return out;
}

// ---- Forecast summaries -------------------------------------------------------------------------------

std::uint64_t HierarchicalMeanForecast::draw_count() const {
  // Draws of the first chain only; forecast gives every chain the same count.
  return observation_paths.chains() == 0 ? 0 : observation_paths.draws(0);
}

std::expected<std::vector<ForecastQuantile>, E> HierarchicalMeanForecast::state_quantiles(
    std::span<const double> probabilities) const {
  return fc::path_quantiles(state_paths, probabilities);
}

std::expected<std::vector<double>, E> HierarchicalMeanForecast::state_means_by_program() const {
  return fc::path_means(state_paths);
}

std::expected<std::vector<double>, E> HierarchicalMeanForecast::observation_means() const {
  return fc::path_means(observation_paths);
}

std::expected<std::vector<ForecastQuantile>, E> HierarchicalMeanForecast::observation_quantiles(
    std::span<const double> probabilities) const {
  return fc::path_quantiles(observation_paths, probabilities);
}

namespace {

// Sums the programs' paths into `groups` rows per draw; group_of(i) names program i's row.
template <class GroupOf>
std::expected<PathArray, E> roll_up(const HierarchicalMeanForecast& f, std::size_t groups, GroupOf group_of) {
  // The record's fields are public: a group index that does not match the paths is refused rather than
  // read out of bounds.
  const std::size_t programs = f.group_index.size();
  const auto H = static_cast<std::size_t>(f.horizon);
  // The observation paths must be P * H wide; an overflowing width is refused along with the other
  // mismatches.
  const auto expected_width = arith::checked_mul(programs, f.horizon);
  // More groups than programs, or a path width other than P * H, is refused before any path is
  // read.
  if (f.group_count > programs || !expected_width ||
      (f.observation_paths.chains() > 0 && f.observation_paths.horizon() != *expected_width)) {
    return std::unexpected(inconsistent_programs());
  }
  // Each program's group must index a row of the output.
  for (std::uint64_t g : f.group_index) {
    if (g >= f.group_count) return std::unexpected(inconsistent_programs());
  }
  PathArray out(f.observation_paths.draws_per_chain(), groups * H);
  for (std::size_t c = 0; c < f.observation_paths.chains(); ++c) {
    for (std::size_t d = 0; d < f.observation_paths.draws(c); ++d) {
      const std::span<const double> path = f.observation_paths.path(c, d);
      const std::span<double> sums = out.path(c, d);
      for (std::size_t i = 0; i < programs; ++i) {
        // Program i's H steps are added into its group's row, one program at a time in ascending
        // order.
        double* row = sums.data() + group_of(i) * H;
        const double* values = path.data() + i * H;
        for (std::size_t t = 0; t < H; ++t) row[t] += values[t];
      }
      // Each draw's totals are checked once all programs have been added.
      for (double x : sums) {
        if (!std::isfinite(x)) return std::unexpected(E::numerical_failure("a forecast rollup total is not finite"));
      }
    }
  }
  return out;
}

}  // namespace

std::expected<PathArray, E> HierarchicalMeanForecast::group_observation_paths() const {
  // roll_up refuses a group_count above the program count, so when it succeeds this row count
  // equals group_count.
  return roll_up(*this, static_cast<std::size_t>(std::min<std::uint64_t>(group_count, group_index.size())),
                 [this](std::size_t i) { return static_cast<std::size_t>(group_index[i]); });
}

std::expected<PathArray, E> HierarchicalMeanForecast::total_observation_paths() const {
  // Every program maps to row 0, giving one total row of H steps per draw.
  return roll_up(*this, 1, [](std::size_t) { return std::size_t{0}; });
}

}  // namespace zorvik_core::hierarchical
