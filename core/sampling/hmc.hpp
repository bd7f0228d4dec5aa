// One chain of static Hamiltonian Monte Carlo: every iteration integrates a fixed number of leapfrog steps
// from a fresh momentum and accepts the end point with a Metropolis test.
//
// Random numbers of one iteration, in order: the momentum; one 64-bit output for the acceptance test only
// when the transition is not divergent; in warm-up, the momenta of a step search after a metric update.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "core/sampling/progress.hpp"
#include "core/sampling/sampler_records.hpp"
#include "core/sampling/sampling_target.hpp"
#include "platform/random/chacha.hpp"

namespace zorvik_core::hmc {

// Runs warmup + draws iterations of settings.steps leapfrog steps each. Stops with `sampling_interrupted`
// within one leapfrog step once the calling thread's cancellation token is set.
std::expected<ChainResult, std::string> run_chain(sampler::LogDensityTarget& target,
                                                  const sampler::TargetLayout& layout, const ChainSettings& settings,
                                                  zorvik_platform::random::ChaCha8& rng,
                                                  std::optional<std::span<const double>> start,
                                                  progress::ProgressState* progress);

}  // namespace zorvik_core::hmc
