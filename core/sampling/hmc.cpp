/*
 * Runs one static HMC chain over a LogDensityTarget. Each of warmup + draws iterations draws a
 * momentum from the current metric, takes settings.steps leapfrog steps and keeps or rejects the
 * end point by a Metropolis test on the energy change. During warm-up the WarmupAdapter receives
 * each transition's acceptance probability and returns the next step size, updating the metric in
 * place as it needs. After warm-up, positions are stored and acceptances and divergences are
 * counted. The current position, gradient and log density carry over between iterations, so a
 * proposal starts without a fresh evaluation, and stats are recorded for every transition, warm-up
 * included.
 */
#include "core/sampling/hmc.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/sampling/step_size_adaptation.hpp"
#include "platform/parallel/cancel.hpp"
#include "platform/random/uniform.hpp"
#include "platform/random/ziggurat.hpp"

namespace zorvik_core::hmc {

std::expected<ChainResult, std::string> run_chain(sampler::LogDensityTarget& target,
                                                  const sampler::TargetLayout& layout, const ChainSettings& settings,
                                                  zorvik_platform::random::ChaCha8& rng,
                                                  std::optional<std::span<const double>> start,
                                                  progress::ProgressState* progress) {
  const std::size_t n = layout.dim;
  auto initial = kernel_initial_position(start, layout.dim);
  if (!initial) return std::unexpected(std::move(initial.error()));
  std::vector<double> position = std::move(*initial);

  mass_matrix::MassMatrix metric = mass_matrix::MassMatrix::identity(layout.spans, layout.dim);
  adaptation::WarmupAdapter adapter(layout.spans, layout.dim, settings.warmup, settings.metric,
                                    settings.target_accept, settings.step_size);
  std::vector<double> work(n);
  double eps = settings.step_size;
  // A step size that is not positive, NaN included, triggers a search starting from 1.0 under the
  // identity metric, and the adapter restarts around the value found.
  if (!(settings.step_size > 0.0)) {
    adaptation::StepSizeWorkspace ws(layout.dim);
    eps = adaptation::find_reasonable_step_size(target, position, metric, rng, 1.0, ws, work);
    adapter.restart(eps);
  }
  std::vector<double> gradient(n);
  // Evaluated once here; afterwards these values are replaced only by an accepted proposal's.
  double log_density = target.log_density_and_gradient(position, gradient);

  // Proposal state, allocated once.
  std::vector<double> x(n), p(n), p0(n), g(n), velocity(n);
  const std::uint64_t steps = settings.steps;
  const std::uint64_t total = settings.warmup + settings.draws;
  ChainResult result;
  result.samples = sampler::ChainDraws(n);
  result.samples.reserve(settings.draws);
  result.transitions.reserve(total);
  std::uint64_t accepted_kept = 0;
  std::uint64_t kept = 0;
  auto next_normal = [&] { return zorvik_platform::random::standard_normal(rng); };

  const zorvik_platform::parallel::CancelToken* cancel = zorvik_platform::parallel::current_cancel_token();
  const auto interrupted = [cancel] { return cancel != nullptr && cancel->cancelled(); };

  for (std::uint64_t i = 0; i < total; ++i) {
    if (interrupted()) return std::unexpected(std::string(sampling_interrupted));
    const bool warm = i < settings.warmup;
    // p0 keeps the starting momentum for the initial kinetic energy, while p is evolved.
    metric.sample_momentum_into(next_normal, p0, work);
    std::copy(p0.begin(), p0.end(), p.begin());
    std::copy(position.begin(), position.end(), x.begin());
    std::copy(gradient.begin(), gradient.end(), g.begin());
    const double half = eps / 2.0;
    // Leapfrog: a half momentum step, then steps position updates, each followed by a full
    // momentum step except the last, which is closed by the half step below. With steps = 0 the
    // position stays put and p just gets eps·g.
    for (std::size_t k = 0; k < n; ++k) p[k] += half * g[k];
    double log_density1 = log_density;
    for (std::uint64_t s = 1; s <= steps; ++s) {
      // A long trajectory is abandoned within one step of a cancellation.
      if (interrupted()) return std::unexpected(std::string(sampling_interrupted));
      metric.velocity_into(p, velocity, work);
      for (std::size_t k = 0; k < n; ++k) x[k] += eps * velocity[k];
      log_density1 = target.log_density_and_gradient(x, g);
      if (s < steps)
        for (std::size_t k = 0; k < n; ++k) p[k] += eps * g[k];
    }
    for (std::size_t k = 0; k < n; ++k) p[k] += half * g[k];
    // Energy is kinetic energy minus log density, so dh > 0 means the proposal raised the energy.
    const double h0 = metric.kinetic_energy(p0, work) - log_density;
    const double h1 = metric.kinetic_energy(p, work) - log_density1;
    const double dh = h1 - h0;

    bool divergent = false;
    bool accepted = false;
    double alpha = 0.0;
    // A non-finite dh, or a rise above 1000, is divergent and rejected without drawing a uniform.
    // Otherwise alpha = min(1, exp(−dh)); for example dh = 0.5 gives alpha ≈ 0.607, and the
    // proposal is accepted when log u < −0.5.
    if (!std::isfinite(dh)) {
      divergent = true;
    } else {
      alpha = std::exp(std::min(-dh, 0.0));
      if (dh > 1000.0) {
        divergent = true;
      } else {
        const double u = zorvik_platform::random::uniform01(rng);
        accepted = -dh > std::log(u);
      }
    }
    if (accepted) {
      // Swapping reuses buffers; x and g now hold the old values, which the next iteration
      // overwrites.
      position.swap(x);
      gradient.swap(g);
      log_density = log_density1;
    }

    // The step actually used is recorded before adaptation may change eps.
    const double used_step = eps;
    if (warm) {
      if (progress) progress->done.fetch_add(1, std::memory_order_relaxed);
      // Warm-up transitions advance progress but count toward neither divergences nor the accept
      // rate.
      eps = adapter.after_transition(i, position, target, alpha, metric, rng, work);
    } else {
      kept += 1;
      if (accepted) accepted_kept += 1;
      if (divergent) result.divergences += 1;
      if (progress) {
        progress->done.fetch_add(1, std::memory_order_relaxed);
        if (divergent) progress->divergences.fetch_add(1, std::memory_order_relaxed);
      }
      result.samples.push_back(position);
    }
    result.transitions.push_back(
        TransitionStats{std::nullopt, alpha, dh, used_step, steps, warm, accepted, divergent});
  }
  // The accept rate covers kept draws only and is 0 when draws is 0.
  result.accept_rate = kept > 0 ? static_cast<double>(accepted_kept) / static_cast<double>(kept) : 0.0;
  // eps stays fixed after warm-up, so this is the adapted step size.
  result.step_size = eps;
  return result;
}

}  // namespace zorvik_core::hmc
