/*
 * Simulates forecast paths of a dynamic GLM from posterior draws and stores them in flat per-set
 * blocks. PanelPaths lays values out as [chain][draw][group][step], with chain_offset_ giving each
 * chain's first flat draw index. Its summaries copy one group at a time into a reused PathArray
 * and hand that to forecast_common. forecast_in_domain validates its inputs, allocates the path
 * sets and runs forecast_chain once per chain in parallel; each chain seeds its own ChaCha8 stream
 * from the seed, a domain tag and the chain index, and writes only its own draws. prior_predictive
 * draws latent vectors from the prior, zeroes their states, wraps them in a pseudo posterior with
 * one time point and forecasts that under its own tag.
 */
#include "core/dynamic_glm/dynamic_glm_forecast.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <variant>

#include "core/dynamic_glm/dynamic_glm_posterior.hpp"
#include "core/graph/count_sampling.hpp"
#include "platform/parallel/cancel.hpp"
#include "platform/parallel/parallel.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/gamma.hpp"
#include "platform/random/seeds.hpp"
#include "platform/random/ziggurat.hpp"

namespace zorvik_core::dynamic_glm {

namespace {

using zorvik_platform::random::ChaCha8;
using zorvik_platform::random::standard_normal;

// Upper bound on a rate handed to count_sampling::poisson; a larger rate ends the chain with a
// numerical failure.
constexpr double kMaxPoissonRate = 1e15;

// Every simulation failure in this file is reported as a numerical failure carrying this message.
BayesianForecastError failure(std::string message) {
  return BayesianForecastError::numerical_failure(std::move(message));
}

}  // namespace

// ---- path sets ------------------------------------------------------------------------------------

PanelPaths::PanelPaths(std::vector<std::uint64_t> draws_per_chain, std::size_t groups, std::size_t steps)
    : draws_per_chain_(std::move(draws_per_chain)), groups_(groups), steps_(steps) {
  // Prefix sum over the chains: for draws_per_chain {3, 2}, chain_offset_ becomes {0, 3} and
  // total_draws_ becomes 5.
  chain_offset_.reserve(draws_per_chain_.size());
  for (const std::uint64_t d : draws_per_chain_) {
    chain_offset_.push_back(total_draws_);
    total_draws_ += static_cast<std::size_t>(d);
  }
  // One block for all draws; with 5 draws, 2 groups and 4 steps this holds 40 zeros.
  values_.assign(total_draws_ * groups_ * steps_, 0.0);
}

// out must have been built from this set's draws_per_chain and steps, since its paths are indexed
// by the same (chain, draw) pairs.
void PanelPaths::copy_group_paths(std::size_t group, PathArray& out) const {
  for (std::size_t c = 0; c < chains(); ++c) {
    for (std::size_t d = 0; d < draws(c); ++d) {
      const auto src = path(c, d, group);
      const auto dst = out.path(c, d);
      for (std::size_t s = 0; s < steps_; ++s) dst[s] = src[s];
    }
  }
}

PathArray PanelPaths::group_paths(std::size_t group) const {
  PathArray out(draws_per_chain_, steps_);
  copy_group_paths(group, out);
  return out;
}

// The summaries walk the groups through one path array.
std::expected<std::vector<double>, BayesianForecastError> PanelPaths::group_means() const {
  std::vector<double> out;
  out.reserve(groups_ * steps_);
  // One array serves every group; each copy overwrites all of its values, so nothing from the
  // previous group survives.
  PathArray paths(draws_per_chain_, steps_);
  for (std::size_t g = 0; g < groups_; ++g) {
    copy_group_paths(g, paths);
    auto means = forecast_common::path_means(paths);
    // The first failing group's error is returned and the partial output is dropped.
    if (!means) return std::unexpected(std::move(means.error()));
    out.insert(out.end(), means->begin(), means->end());
  }
  return out;
}

std::expected<std::vector<std::vector<double>>, BayesianForecastError> PanelPaths::group_quantiles(
    std::span<const double> probabilities) const {
  // Row i collects group 0's steps, then group 1's, and so on, so group g's step s sits at index g
  // * steps + s.
  std::vector<std::vector<double>> out(probabilities.size());
  for (auto& row : out) row.reserve(groups_ * steps_);
  PathArray paths(draws_per_chain_, steps_);
  for (std::size_t g = 0; g < groups_; ++g) {
    copy_group_paths(g, paths);
    auto q = forecast_common::path_quantiles(paths, probabilities);
    if (!q) return std::unexpected(std::move(q.error()));
    for (std::size_t i = 0; i < q->size(); ++i) out[i].insert(out[i].end(), (*q)[i].values.begin(), (*q)[i].values.end());
  }
  return out;
}

// Starting each sum at -0 keeps it at -0 when every term is -0. The first non-finite sum abandons
// the whole result.
std::optional<std::vector<double>> PanelPaths::group_sums() const {
  std::vector<double> out(total_draws_ * steps_);
  for (std::size_t i = 0; i < total_draws_; ++i) {
    // Flat draw i's [group][step] values.
    const double* block = values_.data() + i * groups_ * steps_;
    for (std::size_t s = 0; s < steps_; ++s) {
      double sum = -0.0;
      for (std::size_t g = 0; g < groups_; ++g) sum += block[g * steps_ + s];
      if (!std::isfinite(sum)) return std::nullopt;
      out[i * steps_ + s] = sum;
    }
  }
  return out;
}

// ---- forecast -------------------------------------------------------------------------------------

namespace {

// The simulation of one posterior chain, written into that chain's part of the path sets.
std::expected<std::monostate, BayesianForecastError> forecast_chain(const DynamicGlmPosterior& posterior,
                                                                    std::size_t chain, std::size_t steps,
                                                                    const Cube* exog, const Panel* exposure,
                                                                    std::uint64_t seed, std::uint64_t tag,
                                                                    DynamicGlmForecast& out) {
  const DynamicGlmConfig& config = posterior.config;
  const Family family = config.family;
  const std::size_t k_count = static_cast<std::size_t>(posterior.components());
  const std::size_t g_count = static_cast<std::size_t>(posterior.groups);
  // Index of the last fitted time point; each forecast step continues the states from there.
  const std::size_t t_last = static_cast<std::size_t>(posterior.time_count - 1);
  // Coefficient count per group: the intercept in beta[0] plus one per feature.
  const std::size_t p = static_cast<std::size_t>(posterior.features + 1);
  const bool hurdle = family == Family::HurdleLogNormal;
  const double sigma = config.observation_sd;
  const double psd = config.process_sd;
  const double ssd = config.shared_process_sd;
  ChaCha8 rng(zorvik_platform::random::chain_stream_seed(seed, tag, chain));
  // Current state of every component and group, laid out [component][group].
  std::vector<double> x(k_count * g_count);

  // The feature term of group g at step s under coefficients beta: from -0 over the features, 0 without a
  // cube.
  const auto feature_term = [&](std::size_t g, std::size_t s, const std::vector<double>& beta) {
    if (exog == nullptr) return 0.0;
    const auto& row = (*exog)[g][s];
    double d = -0.0;
    // beta[0] is the intercept, so feature j is paired with beta[j + 1].
    for (std::size_t j = 0; j + 1 < p; ++j) d += row[j] * beta[j + 1];
    return d;
  };

  // The cancellation check runs once per draw, before that draw's simulation.
  for (std::size_t d = 0; d < posterior.chains[chain].size(); ++d) {
    zorvik_platform::parallel::throw_if_cancelled();
    const DynamicGlmDraw& draw = posterior.chains[chain][d];
    for (std::size_t k = 0; k < k_count; ++k) {
      // Each draw restarts from its own states at the last fitted time.
      for (std::size_t g = 0; g < g_count; ++g) x[k * g_count + g] = draw.states[k][g][t_last];
    }
    const std::span<double> mean = out.mean.draw(chain, d);
    const std::span<double> observation = out.observation.draw(chain, d);
    // For other families these spans are empty and are never written.
    const std::span<double> occurrence = hurdle ? out.occurrence.draw(chain, d) : std::span<double>();
    const std::span<double> positive_mean = hurdle ? out.positive_mean.draw(chain, d) : std::span<double>();
    for (std::size_t s = 0; s < steps; ++s) {
      for (std::size_t k = 0; k < k_count; ++k) {
        // One shared normal per component and step, drawn before that component's per-group
        // normals. Reordering these draws changes every result for a given seed.
        const double z_shared = standard_normal(rng);
        for (std::size_t g = 0; g < g_count; ++g) {
          const double z_own = standard_normal(rng);
          double& state = x[k * g_count + g];
          // Random walk: each group's state moves by its own scaled noise plus the noise shared by
          // all groups in that component.
          state = (psd * z_own + ssd * z_shared) + state;
        }
      }
      for (std::size_t g = 0; g < g_count; ++g) {
        // Position of (group g, step s) within this draw's [group][step] block.
        const std::size_t cell = g * steps + s;
        // Component 0's coefficients and its state x[g] form the linear predictor of the mean.
        const std::vector<double>& beta = draw.coefficients[0][g];
        const double eta = (x[g] + beta[0]) + feature_term(g, s, beta);
        double m = 0.0;
        double y = 0.0;
        switch (family) {
          case Family::Gaussian: {
            m = eta;
            y = eta + sigma * standard_normal(rng);
            break;
          }
          case Family::Poisson:
          case Family::NegativeBinomial: {
            // Without an exposure panel every cell has exposure 1. Zero exposure leaves m, rate
            // and y at 0, and no random numbers are drawn for that cell.
            const double e = exposure != nullptr ? (*exposure)[g][s] : 1.0;
            double rate = 0.0;
            if (e != 0.0) {
              // Equal to e * exp(eta); for example e = 2 and eta = 0 give m = 2. An underflow to 0
              // is reported rather than treated as a zero mean.
              m = std::exp(std::log(e) + eta);
              if (m == 0.0) return std::unexpected(failure("positive count mean underflowed; no draws clipped or removed"));
              rate = m;
              if (family == Family::NegativeBinomial) {
                // Read as shape and scale, these arguments give a Gamma with mean m; for example m
                // = 6 and dispersion 2 give shape 2 and scale 3.
                auto gamma = zorvik_platform::random::Gamma::create(config.dispersion, m / config.dispersion);
                if (!gamma) return std::unexpected(failure(gamma.error().message()));
                rate = gamma->sample(rng);
                if (rate == 0.0) {
                  return std::unexpected(failure("positive Gamma intensity underflowed; no draws clipped or removed"));
                }
              }
            }
            // The rate is 0 here only when the exposure is 0, and then the observation stays 0.
            if (rate != 0.0) {
              // The check is written negated, so a NaN rate also fails.
              if (!(rate <= kMaxPoissonRate)) {
                return std::unexpected(
                    failure("Poisson rate outside supported numerical range; no draws clipped or removed"));
              }
              auto count = count_sampling::poisson(rng, rate);
              if (!count) return std::unexpected(failure(count.error().message()));
              y = *count;
            }
            break;
          }
          case Family::HurdleLogNormal: {
            // The hurdle's occurrence log-odds come from component 1's coefficients and its state
            // x[g_count + g].
            const std::vector<double>& occ = draw.coefficients[1][g];
            const double q = (occ[0] + x[g_count + g]) + feature_term(g, s, occ);
            double prob;
            // The logistic function is split into two branches so that exp only ever receives a
            // non-positive argument.
            if (q >= 0.0) {
              prob = 1.0 / (1.0 + std::exp(-q));
            } else {
              const double eq = std::exp(q);
              prob = eq / (eq + 1.0);
            }
            // Mean of a log-normal amount, exp(eta + sigma^2 / 2).
            const double positive = std::exp(0.5 * (sigma * sigma) + eta);
            occurrence[cell] = prob;
            positive_mean[cell] = positive;
            // Unconditional mean: the occurrence probability times the mean of a positive amount.
            m = positive * prob;
            // A uniform value in [0, 1) built from the top 53 bits. The severity normal is drawn
            // only when an amount occurs, so how many random numbers are used depends on the
            // outcome.
            const double u = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
            if (prob > u) {
              y = std::exp(eta + sigma * standard_normal(rng));
              if (y == 0.0) return std::unexpected(failure("positive severity underflowed; no draws clipped or removed"));
            }
            // The cell's values are stored before the failure is returned. The negated test also
            // catches NaN.
            if (!(positive > 0.0 && positive < INFINITY)) {
              mean[cell] = m;
              observation[cell] = y;
              return std::unexpected(failure("positive predictive mean overflowed; no draws clipped or removed"));
            }
            break;
          }
        }
        // The values are written before the finiteness check, so a failing cell still holds what
        // was computed.
        mean[cell] = m;
        observation[cell] = y;
        if (!std::isfinite(m) || !std::isfinite(y)) {
          return std::unexpected(failure("predictive value overflowed; no draws clipped or removed"));
        }
      }
    }
  }
  return std::monostate{};
}

}  // namespace

std::expected<DynamicGlmForecast, BayesianForecastError> DynamicGlmPosterior::forecast(std::uint64_t steps,
                                                                                       const Cube* exog,
                                                                                       const Panel* exposure,
                                                                                       std::uint64_t seed) const {
  // The public forecast uses the forecast tag. forecast_in_domain lets prior prediction draw its
  // noise from a different stream domain.
  return forecast_in_domain(steps, exog, exposure, seed, zorvik_platform::random::kTagFcstDglm);
}

std::expected<DynamicGlmForecast, BayesianForecastError> DynamicGlmPosterior::forecast_in_domain(
    std::uint64_t steps, const Cube* exog, const Panel* exposure, std::uint64_t seed, std::uint64_t tag) const {
  // The posterior is checked first, because the design check and the allocation check rely on its
  // groups, features and chains.
  if (auto v = validate(); !v) return std::unexpected(std::move(v.error()));
  if (steps == 0) return std::unexpected(invalid("steps must be positive"));
  if (auto v = validate_design(exog, exposure, groups, steps, features, config.family); !v) {
    return std::unexpected(std::move(v.error()));
  }
  // Guards the size of four path sets before any memory is reserved.
  if (auto v = allocation({chains.size(), config.draws, groups, steps, 4}); !v) {
    return std::unexpected(std::move(v.error()));
  }
  std::vector<std::uint64_t> draws_per_chain;
  draws_per_chain.reserve(chains.size());
  // Draw counts come from the stored chains, not from config.draws.
  for (const auto& chain : chains) draws_per_chain.push_back(chain.size());
  const std::size_t g_count = static_cast<std::size_t>(groups);
  const std::size_t s_count = static_cast<std::size_t>(steps);
  DynamicGlmForecast out;
  out.mean = PanelPaths(draws_per_chain, g_count, s_count);
  out.observation = PanelPaths(draws_per_chain, g_count, s_count);
  // For the other families occurrence and positive_mean stay empty.
  if (config.family == Family::HurdleLogNormal) {
    out.occurrence = PanelPaths(draws_per_chain, g_count, s_count);
    out.positive_mean = PanelPaths(draws_per_chain, g_count, s_count);
  }
  // Every chain writes only its own draws; all run to their end and the lowest failing chain is reported.
  auto done = zorvik_platform::parallel::run_all_map(chains.size(), [&](std::size_t c) {
    return forecast_chain(*this, c, s_count, exog, exposure, seed, tag, out);
  });
  // The second member of the error carries the reported chain's error.
  if (!done) return std::unexpected(std::move(done.error().second));
  return out;
}

// ---- prior prediction -----------------------------------------------------------------------------

std::expected<DynamicGlmForecast, BayesianForecastError> prior_predictive(const DynamicGlmConfig& config,
                                                                          std::uint64_t groups,
                                                                          std::uint64_t steps, const Cube* exog,
                                                                          const Panel* exposure) {
  if (auto v = config.validate(); !v) return std::unexpected(std::move(v.error()));
  // Zero groups or zero steps are refused outright.
  if (groups == 0 || steps == 0) return std::unexpected(invalid("groups and steps must be positive"));
  // In prior prediction the feature count is taken from the cube itself rather than from a fitted
  // posterior.
  const std::uint64_t features = feature_count(exog);
  if (auto v = validate_design(exog, exposure, groups, steps, features, config.family); !v) {
    return std::unexpected(std::move(v.error()));
  }
  if (auto v = allocation({config.chains, config.draws, groups, steps, 4}); !v) {
    return std::unexpected(std::move(v.error()));
  }
  // One time point, with features + 1 coefficients per group; the second allocation check guards
  // chains * draws * dimension before any latent draw.
  auto layout = Layout::checked(groups, 1, features + 1, family_components(config.family));
  if (!layout) return std::unexpected(std::move(layout.error()));
  if (auto v = allocation({config.chains, config.draws, layout->dimension()}); !v) {
    return std::unexpected(std::move(v.error()));
  }

  const std::size_t n = static_cast<std::size_t>(layout->dimension());
  auto draws = zorvik_platform::parallel::parallel_map(static_cast<std::size_t>(config.chains), [&](std::size_t c) {
    // Each chain gets its own prior stream, separate from the forecast noise.
    ChaCha8 rng(zorvik_platform::random::chain_stream_seed(config.seed, zorvik_platform::random::kTagPrirDglm, c));
    std::vector<DynamicGlmDraw> chain;
    chain.reserve(static_cast<std::size_t>(config.draws));
    std::vector<double> z(n);
    for (std::uint64_t d = 0; d < config.draws; ++d) {
      zorvik_platform::parallel::throw_if_cancelled();
      // A whitened latent vector of n standard normals, decoded through the layout into
      // coefficients and states.
      for (double& v : z) v = standard_normal(rng);
      DynamicGlmDraw draw = layout->decode(z, config);
      // Zeroing the states makes every prior path start from 0 at the single time point, which
      // becomes t_last = 0.
      for (auto& component : draw.states) {
        for (auto& path : component) path.assign(path.size(), 0.0);
      }
      chain.push_back(std::move(draw));
    }
    return chain;
  });

  DynamicGlmPosterior pseudo;
  pseudo.config = config;
  pseudo.chains = std::move(draws);
  pseudo.groups = groups;
  pseudo.time_count = 1;
  pseudo.features = features;
  // The pseudo posterior records no likelihood evaluations and no observations, only what
  // forecast_in_domain needs.
  pseudo.likelihood_evaluations.assign(pseudo.chains.size(), 0);
  pseudo.observed_count = 0;
  // The same seed is used under a third tag, so these forecast streams differ from the prior draw
  // streams.
  return pseudo.forecast_in_domain(steps, exog, exposure, config.seed, zorvik_platform::random::kTagPpfcDglm);
}

}  // namespace zorvik_core::dynamic_glm
