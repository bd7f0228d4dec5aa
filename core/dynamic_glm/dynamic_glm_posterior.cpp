/*
 * Flattens a dynamic GLM posterior's per-chain draws into named parameter vectors and state
 * blocks, passes them to the diagnostics, and checks the whole posterior for consistency.
 * parameter_names, the private append_parameters helper and the width formula share one order: per
 * component the population coefficients, then per group its coefficients and the last value of its
 * state path, so the three must change together. diagnostics builds one flat block and cuts it per
 * chain by draw count times name count, which lines up only when every draw has the shapes
 * validate checks. validate runs the configuration, dimension and size guards before walking each
 * draw, and stops at the first failure.
 */
#include "core/dynamic_glm/dynamic_glm_posterior.hpp"

#include <cmath>
#include <string>

#include "platform/arith/checked.hpp"

namespace zorvik_core::dynamic_glm {

// Names follow the nested order append_parameters writes values in. With K = 1, F = 1, G = 2 the
// list is population_beta[0,0], population_beta[0,1], beta[0,0,0], beta[0,0,1],
// terminal_state[0,0], beta[0,1,0], beta[0,1,1], terminal_state[0,1].
std::vector<std::string> DynamicGlmPosterior::parameter_names() const {
  const std::uint64_t k_count = components();
  std::vector<std::string> names;
  for (std::uint64_t c = 0; c < k_count; ++c) {
    const std::string cs = std::to_string(c);
    // j runs through features inclusive because index 0 is the intercept, giving P = F + 1 names.
    for (std::uint64_t j = 0; j <= features; ++j) names.push_back("population_beta[" + cs + "," + std::to_string(j) + "]");
    for (std::uint64_t g = 0; g < groups; ++g) {
      const std::string prefix = "beta[" + cs + "," + std::to_string(g) + ",";
      for (std::uint64_t j = 0; j <= features; ++j) names.push_back(prefix + std::to_string(j) + "]");
      names.push_back("terminal_state[" + cs + "," + std::to_string(g) + "]");
    }
  }
  return names;
}

namespace {

// Appends one draw's parameter vector.
template <class Out>
void append_parameters(const DynamicGlmDraw& draw, Out& out) {
  // Sizes come from the draw itself, not from the posterior's dimensions, so the values line up
  // with parameter_names only for draws that pass validate.
  for (std::size_t c = 0; c < draw.population_coefficients.size(); ++c) {
    for (const double v : draw.population_coefficients[c]) out.push_back(v);
    for (std::size_t g = 0; g < draw.coefficients[c].size(); ++g) {
      for (const double v : draw.coefficients[c][g]) out.push_back(v);
      // back() needs a non-empty path; validate ensures that through time_count > 0 and its path
      // length check.
      out.push_back(draw.states[c][g].back());
    }
  }
}

}  // namespace

std::vector<std::vector<std::vector<double>>> DynamicGlmPosterior::parameter_samples() const {
  std::vector<std::vector<std::vector<double>>> out(chains.size());
  // Per component there are F + 1 population values and, per group, F + 1 coefficients plus one
  // terminal state. For K = 2, F = 1, G = 3 the width is 2 * (2 + 3 * 3) = 22; it only sizes the
  // reservation.
  const std::size_t width = static_cast<std::size_t>(components() * ((features + 1) + groups * (features + 2)));
  for (std::size_t c = 0; c < chains.size(); ++c) {
    out[c].reserve(chains[c].size());
    for (const DynamicGlmDraw& draw : chains[c]) {
      std::vector<double> v;
      v.reserve(width);
      append_parameters(draw, v);
      out[c].push_back(std::move(v));
    }
  }
  return out;
}

std::vector<double> DynamicGlmPosterior::parameter_sample_block() const {
  const std::size_t width = static_cast<std::size_t>(components() * ((features + 1) + groups * (features + 2)));
  std::size_t total = 0;
  for (const auto& chain : chains) total += chain.size();
  std::vector<double> out;
  // The reservation assumes every draw has the dimension-derived width; a draw of another shape
  // still appends, with reallocation.
  out.reserve(total * width);
  for (const auto& chain : chains) {
    for (const DynamicGlmDraw& draw : chain) append_parameters(draw, out);
  }
  return out;
}

std::vector<double> DynamicGlmPosterior::state_samples(std::uint64_t component) const {
  // A component index the family does not have yields an empty vector rather than an error.
  if (component >= components()) return {};
  std::size_t total = 0;
  for (const auto& chain : chains) total += chain.size();
  std::vector<double> out;
  out.reserve(total * static_cast<std::size_t>(groups * time_count));
  for (const auto& chain : chains) {
    for (const DynamicGlmDraw& draw : chain) {
      // Each group's whole path is appended, so with valid shapes a draw contributes G * T values,
      // in group-then-time order.
      for (const auto& path : draw.states[component]) out.insert(out.end(), path.begin(), path.end());
    }
  }
  return out;
}

diagnostics::DiagnosticsReport DynamicGlmPosterior::diagnostics() const {
  const std::vector<std::string> names = parameter_names();
  const std::vector<double> block = parameter_sample_block();
  // The width is the name count, so each chain's slice spans draws × names values; this matches
  // what parameter_sample_block wrote only when the draws have the stated shapes.
  const std::size_t width = names.size();
  std::vector<diagnostics::FlatChainDraws> flat;
  flat.reserve(chains.size());
  std::size_t offset = 0;
  for (const auto& chain : chains) {
    const std::size_t n = chain.size() * width;
    // The spans borrow block's storage, which lives until the function returns, after the
    // diagnostics call has finished.
    flat.push_back({std::span<const double>(block.data() + offset, n), chain.size(), width});
    offset += n;
  }
  return forecast_diagnostics::parameter_diagnostics(diagnostics::FlatDraws(flat), names);
}

std::expected<void, BayesianForecastError> DynamicGlmPosterior::validate() const {
  if (auto v = config.validate(); !v) return v;
  // features == u64_max is refused because the features + 1 used below would wrap to zero.
  if (groups == 0 || time_count == 0 || chains.size() != config.chains ||
      likelihood_evaluations.size() != chains.size() || features == zorvik_platform::arith::u64_max) {
    return std::unexpected(invalid("invalid posterior dimensions"));
  }
  const std::uint64_t k_count = components();
  const std::uint64_t chain_count = chains.size();
  // Both products are guarded before any dimension is cast to size_t: the state paths (G × T) and
  // the coefficients (G × (F + 1)), each per chain, draw and component.
  if (auto v = allocation({groups, time_count, chain_count, config.draws, k_count}); !v) return v;
  if (auto v = allocation({groups, features + 1, chain_count, config.draws, k_count}); !v) return v;

  const std::size_t p = static_cast<std::size_t>(features + 1);
  const std::size_t g_count = static_cast<std::size_t>(groups);
  const std::size_t t_count = static_cast<std::size_t>(time_count);
  // Zero scales are tested with ==, so any nonzero scale, however small, imposes none of the
  // equality rules below.
  const bool zero_group_sd = config.group_sd == 0.0;
  const bool zero_process_sd = config.process_sd == 0.0;
  const bool zero_shared_sd = config.shared_process_sd == 0.0;
  const auto all_finite = [](const std::vector<double>& xs) {
    for (const double x : xs) {
      if (!std::isfinite(x)) return false;
    }
    return true;
  };
  for (const auto& chain : chains) {
    // Every chain must hold exactly config.draws draws; the flat blocks and the per-chain slicing
    // in diagnostics rely on that.
    if (chain.size() != config.draws) return std::unexpected(invalid("invalid posterior draw count"));
    for (const DynamicGlmDraw& draw : chain) {
      if (draw.population_coefficients.size() != k_count || draw.coefficients.size() != k_count ||
          draw.states.size() != k_count) {
        return std::unexpected(invalid("invalid component count"));
      }
      for (std::size_t c = 0; c < k_count; ++c) {
        const auto& b = draw.population_coefficients[c];
        if (b.size() != p || !all_finite(b) || draw.coefficients[c].size() != g_count ||
            draw.states[c].size() != g_count) {
          return std::unexpected(invalid("invalid population/group shape or values"));
        }
        for (std::size_t g = 0; g < g_count; ++g) {
          const auto& beta = draw.coefficients[c][g];
          const auto& path = draw.states[c][g];
          if (beta.size() != p || path.size() != t_count || !all_finite(beta) || !all_finite(path)) {
            return std::unexpected(invalid("invalid coefficients/state shape or values"));
          }
          if (zero_group_sd) {
            for (std::size_t j = 0; j < p; ++j) {
              // The comparison is exact, coefficient by coefficient, including the intercept.
              if (beta[j] != b[j]) {
                return std::unexpected(
                    invalid("zero group_sd requires group coefficients to equal population coefficients"));
              }
            }
          }
          // With process_sd zero every group's path must equal group 0's. When shared_process_sd
          // is also zero, every value must be exactly 0.0.
          if (zero_process_sd) {
            if (zero_shared_sd) {
              for (const double x : path) {
                if (x != 0.0) return std::unexpected(invalid("zero process scales require identically zero states"));
              }
            }
            // Group 0 is compared with itself, which always passes; states[c] holds G ≥ 1 paths
            // here because groups == 0 was refused.
            const auto& first = draw.states[c][0];
            for (std::size_t t = 0; t < t_count; ++t) {
              if (path[t] != first[t]) {
                return std::unexpected(
                    invalid("zero group process_sd requires identical shared state paths across groups"));
              }
            }
          }
        }
      }
    }
  }
  return {};
}

}  // namespace zorvik_core::dynamic_glm
