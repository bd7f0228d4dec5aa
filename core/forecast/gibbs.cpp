/*
 * Builds validated Gibbs schedules, picks randomised variance start values and sizes fits and
 * forecasts before anything is allocated. Every size is formed with overflow-checked arithmetic,
 * so an overflow shows up as an empty optional instead of a wrapped count. Both size checks then
 * go through check_value_count. check_forecast_size runs its configuration checks before
 * check_forecast_values and turns an allocation refusal into a forecast error.
 */
#include "core/forecast/gibbs.hpp"

#include <cmath>

#include "platform/arith/checked.hpp"
#include "platform/random/uniform.hpp"

namespace zorvik_core::forecast_common {

namespace arith = zorvik_platform::arith;

std::expected<GibbsSchedule, BayesianForecastError> GibbsSchedule::create(std::uint64_t chains,
                                                                          std::uint64_t warmup,
                                                                          std::uint64_t draws,
                                                                          std::uint64_t thin) {
  using E = BayesianForecastError;
  if (chains == 0) return std::unexpected(E::invalid_configuration("number of chains must be positive"));
  if (draws == 0) return std::unexpected(E::invalid_configuration("number of posterior draws must be positive"));
  if (thin == 0) return std::unexpected(E::invalid_configuration("thinning must be positive"));
  // total = warmup + draws * thin; for example warmup 100, draws 50, thin 2 gives 200 iterations,
  // of which retains keeps 101, 103, ..., 199, exactly 50. An overflow in the product skips the
  // sum and is refused below.
  const auto kept = arith::checked_mul(draws, thin);
  const auto total = kept ? arith::checked_add(warmup, *kept) : std::nullopt;
  if (!total) {
    return std::unexpected(E::invalid_configuration("warmup, draws, and thinning imply too many iterations"));
  }
  GibbsSchedule s;
  s.chains_ = chains;
  s.warmup_ = warmup;
  s.draws_ = draws;
  s.thin_ = thin;
  s.total_ = *total;
  return s;
}

std::optional<AllocationLimitError> GibbsSchedule::check_fit_size(const char* what,
                                                                  std::span<const std::uint64_t> retained,
                                                                  std::span<const std::uint64_t> working) const {
  // The retained count is chains * draws times every retained factor. Once a product overflows it
  // stays empty, and check_value_count receives that empty value.
  std::optional<std::uint64_t> r = arith::checked_mul(chains_, draws_);
  for (std::uint64_t f : retained) r = r ? arith::checked_mul(*r, f) : std::nullopt;
  // The retained count is checked and reported before the one-chain working count.
  if (auto refused = check_value_count(r, what)) return refused;
  return check_value_count(checked_count(working), what);
}

std::optional<AllocationLimitError> GibbsSchedule::check_fit_size(
    const char* what, std::initializer_list<std::uint64_t> retained,
    std::initializer_list<std::uint64_t> working) const {
  // Wraps the list arguments as spans so both overloads share one body.
  return check_fit_size(what, std::span<const std::uint64_t>(retained.begin(), retained.size()),
                        std::span<const std::uint64_t>(working.begin(), working.size()));
}

double inferred_variance_start(ChaCha8& start_rng, double shape, double scale) {
  const double u = zorvik_platform::random::uniform_range(start_rng, -2.0, 2.0);
  const double mode = scale / (shape + 1.0);
  // With shape 2 and scale 3 the mode is 1, so the start lies between about e^-2 and e^2. A
  // non-finite or non-positive product falls back to the mode.
  const double start = mode * std::exp(u);
  return std::isfinite(start) && start > 0.0 ? start : mode;
}

std::optional<AllocationLimitError> check_forecast_values(std::span<const std::uint64_t> draws_per_chain,
                                                           std::uint64_t horizon, std::uint64_t paths,
                                                           const char* what) {
  // Sums the draws of every chain, then multiplies by horizon and paths, so draws {3, 4}, horizon
  // 10 and 2 paths give 140. Any overflow leaves the total empty for the rest of the chain.
  std::optional<std::uint64_t> total = 0;
  for (std::uint64_t d : draws_per_chain) total = total ? arith::checked_add(*total, d) : std::nullopt;
  if (total) total = arith::checked_mul(*total, horizon);
  if (total) total = arith::checked_mul(*total, paths);
  return check_value_count(total, what);
}

std::optional<BayesianForecastError> check_forecast_size(std::span<const std::uint64_t> draws_per_chain,
                                                          std::uint64_t horizon, std::uint64_t paths,
                                                          const char* what) {
  if (horizon == 0) return BayesianForecastError::invalid_configuration("forecast horizon must be positive");
  bool empty = draws_per_chain.empty();
  // A chain with zero draws counts as empty, as does a posterior with no chains.
  for (std::uint64_t d : draws_per_chain) empty = empty || d == 0;
  if (empty) {
    return BayesianForecastError::invalid_configuration("every posterior chain must contain at least one draw");
  }
  if (auto refused = check_forecast_values(draws_per_chain, horizon, paths, what)) {
    // An allocation refusal is reported in the forecast error type.
    return refused->to_forecast_error();
  }
  return std::nullopt;
}

}  // namespace zorvik_core::forecast_common
