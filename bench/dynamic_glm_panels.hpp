// What the dynamic GLM benches share: one set of model scales, and panels drawn from the model's own prior.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/dynamic_glm/dynamic_glm.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/ziggurat.hpp"

namespace zorvik_bench {

// A dynamic GLM of `family` with the benches' scales, one feature-free predictor, thin 1 and seed 42.
inline zorvik_core::dynamic_glm::DynamicGlmConfig dynamic_glm_config(zorvik_core::dynamic_glm::Family family,
                                                                     std::uint64_t chains, std::uint64_t draws,
                                                                     std::uint64_t warmup, double initial_mean) {
  zorvik_core::dynamic_glm::DynamicGlmConfig c;
  c.family = family;
  c.initial_mean = initial_mean;
  c.coefficient_sd = 1.0;
  c.group_sd = 0.5;
  c.process_sd = 0.1;
  c.shared_process_sd = 0.05;
  c.chains = chains;
  c.draws = draws;
  c.warmup = warmup;
  c.thin = 1;
  c.seed = 42;
  return c;
}

// A groups x times panel from the prior of `c`: a latent vector of standard normals from `rng`, decoded, then
// count(rng, eta) for every cell with its linear predictor eta (intercept plus state).
template <class Count>
zorvik_core::dynamic_glm::Panel panel_from_prior(const zorvik_core::dynamic_glm::DynamicGlmConfig& c,
                                                 std::size_t groups, std::size_t times,
                                                 zorvik_platform::random::ChaCha8& rng, Count&& count) {
  const auto layout = zorvik_core::dynamic_glm::Layout::checked(groups, times, 1, 1);
  std::vector<double> z(layout->dimension());
  for (double& v : z) v = zorvik_platform::random::standard_normal(rng);
  const auto truth = layout->decode(z, c);
  zorvik_core::dynamic_glm::Panel y(groups, std::vector<double>(times));
  for (std::size_t g = 0; g < groups; ++g) {
    for (std::size_t t = 0; t < times; ++t) {
      y[g][t] = count(rng, truth.coefficients[0][g][0] + truth.states[0][g][t]);
    }
  }
  return y;
}

}  // namespace zorvik_bench
