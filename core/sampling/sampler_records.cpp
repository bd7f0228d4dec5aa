/*
 * Checks a kernel's optional start vector and a sampler configuration before a run begins, giving
 * back the first failure as a message. validate walks the settings in a fixed order and then calls
 * check_request_size twice. The first call guards chains × (warmup + draws) transition records,
 * and the second guards chains × draws × 4 stored values, so a run too large even for a
 * one-coordinate model is refused before any chain starts.
 */
#include "core/sampling/sampler_records.hpp"

#include <cmath>

#include "platform/arith/checked.hpp"

namespace zorvik_core::hmc {

std::expected<std::vector<double>, std::string> kernel_initial_position(
    std::optional<std::span<const double>> start, std::uint64_t dim) {
  // Without a start vector the kernel begins at the origin, dim zeros; dim 0 yields an empty
  // vector.
  if (!start) return std::vector<double>(dim, 0.0);
  // Length is checked before finiteness, so a vector of the wrong length that also holds a NaN
  // reports its length.
  if (start->size() != dim) {
    return std::unexpected("init must be a finite unconstrained vector of length " + std::to_string(dim) +
                           ", got length " + std::to_string(start->size()));
  }
  for (double v : *start)
    if (!std::isfinite(v)) return std::unexpected(std::string("init must contain only finite unconstrained values"));
  // The accepted values are copied into a vector the kernel owns.
  return std::vector<double>(start->begin(), start->end());
}

}  // namespace zorvik_core::hmc

namespace zorvik_core::sampler {

namespace ar = zorvik_platform::arith;

std::expected<std::uint64_t, std::string> check_request_size(std::string_view label,
                                                             std::span<const std::uint64_t> factors,
                                                             std::uint64_t limit, std::string_view advice) {
  // The empty product is 1: with no factors the result is 1, which is refused only by a limit of
  // 0.
  std::uint64_t product = 1;
  for (std::uint64_t f : factors) {
    // Overflow is caught factor by factor, so that refusal cannot show a product; factors {2^32,
    // 2^32} fail at the second multiply.
    const auto next = ar::checked_mul(product, f);
    if (!next) {
      std::string msg(label);
      msg += " size overflows the safety limit of " + std::to_string(limit) + " values; ";
      msg.append(advice);
      return std::unexpected(std::move(msg));
    }
    product = *next;
  }
  // A product equal to the limit passes: 4 chains with warmup + draws = 6,250,000 gives exactly
  // 25,000,000 and is accepted.
  if (product > limit) {
    std::string msg(label);
    msg += " would hold " + std::to_string(product) + " values, above the safety limit of " +
           std::to_string(limit) + "; ";
    msg.append(advice);
    return std::unexpected(std::move(msg));
  }
  return product;
}

std::string leapfrog_steps_refusal() {
  return "num_leapfrog_steps must be at most " + std::to_string(max_leapfrog_steps) +
         " (2^20, as many leapfrog steps as a NUTS trajectory of tree depth 20): one transition of a longer "
         "trajectory could not finish in practical time";
}

std::expected<void, std::string> SamplerConfig::validate() const {
  auto fail = [](const char* text) { return std::unexpected(std::string(text)); };
  // Each check returns at once, so a config with several bad fields reports only the earliest in
  // this order.
  if (chains == 0 || draws == 0) return fail("chains and draws must be positive");
  if (warmup == 0) return fail("warmup must be positive");
  // -0.0 passes; every negative value, subnormals included, fails.
  if (!std::isfinite(step_size) || step_size < 0.0) return fail("step_size must be finite and nonnegative");
  if (!std::isfinite(target_accept) || target_accept <= 0.0 || target_accept >= 1.0)
    return fail("target_accept must be finite and strictly between 0 and 1");
  if (max_tree_depth == 0 || max_tree_depth > 63) return fail("max_tree_depth must be between 1 and 63");
  if (num_leapfrog_steps == 0) return fail("num_leapfrog_steps must be positive");
  if (num_leapfrog_steps > max_leapfrog_steps) return std::unexpected(leapfrog_steps_refusal());
  // warmup + draws saturates instead of wrapping, so a huge sum stays huge and fails the limit
  // rather than passing as a small number.
  const std::uint64_t records[] = {chains, ar::saturating_add(warmup, draws)};
  if (auto r = check_request_size("sampling's transition records", records, transition_record_limit,
                                  "reduce chains, warmup or draws");
      !r)
    return std::unexpected(std::move(r.error()));
  // The stored-draw guard for a model of one coordinate (dim + 3 = 4): a run no model could hold fails here.
  const std::uint64_t stored[] = {chains, draws, 4};
  if (auto r = check_request_size("sampling", stored, stored_value_limit,
                                  "reduce chains or draws, or the number of parameters");
      !r)
    return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace zorvik_core::sampler
