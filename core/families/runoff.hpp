// Claim-count runoff: completes a triangle of incremental event counts [cohort][lag] with a
// Dirichlet-multinomial model.
//
// K columns: regular lags 0 .. K - 2 and a final tail category. Every cohort shares one vector of lag
// probabilities p ~ Dirichlet(alpha). A cohort with a known total splits it multinomially by p; a cohort
// with a missing total has independent Poisson cells of mean lambda * p_j, lambda ~ Gamma(total_shape,
// rate total_rate). When every total is known, p has a closed-form posterior (independent Beta hazards,
// stick-broken) and each draw is exact; otherwise each chain is a latent-count Gibbs sampler that
// completes the cohorts given p, then draws p from the completed counts.
//
// Chains run in parallel, chain c from ChaCha8(chain_stream_seed(seed, RUNOFF_F, c)); every chain runs to
// its end and the error of the lowest-numbered failing chain is reported, so results and errors never
// depend on the number of workers.
//
// Retained draws live in flat blocks over all chains ([chain][draw][...]), written in place by the chains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/diagnostics/diagnostics.hpp"
#include "platform/random/chacha.hpp"

namespace zorvik_core::runoff {

using zorvik_platform::random::ChaCha8;

// The largest count handled exactly as a double: 2^53 - 1.
inline constexpr std::uint64_t MAX_EXACT_COUNT = 9'007'199'254'740'991ULL;

// Error of every operation of this module. Its display text is the message alone.
struct RunoffError {
  enum class Kind : std::uint8_t { InvalidInput = 0, SamplingFailure = 1 };
  Kind kind = Kind::InvalidInput;
  std::string message;

  static RunoffError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
  static RunoffError sampling_failure(std::string m) { return {Kind::SamplingFailure, std::move(m)}; }

  const std::string& to_string() const { return message; }
  bool operator==(const RunoffError&) const = default;
};

// The input triangle. Cohorts are identified by position; columns by lag (column K - 1 is the tail).
struct PaymentTriangle {
  std::vector<std::vector<std::optional<std::uint64_t>>> counts;  // [cohort][lag]; nullopt = unobserved
  std::vector<std::int64_t> origins;                              // origin period per cohort
  std::vector<std::optional<std::uint64_t>> totals;               // known ultimate, or nullopt
  std::int64_t valuation = 0;                                     // last elapsed calendar period

  // Checks the triangle against K columns (InvalidInput), stopping at the first failure: K, the cohort
  // count, then per cohort its width, per cell its calendar period, the observed/elapsed agreement, the
  // tail, the count range and the running sum, then the row sum and the known total.
  std::expected<void, RunoffError> validate(std::size_t K) const;
};

struct RunoffConfig {
  std::vector<double> alpha;  // K >= 2 Dirichlet concentrations: regular lags, then the tail
  double total_shape = 2.0;   // gamma prior of a missing-total cohort's intensity
  double total_rate = 0.1;
  std::uint64_t draws = 1000;  // retained draws per chain
  std::uint64_t warmup = 500;  // ignored when every total is known
  std::uint64_t chains = 4;
  std::uint64_t seed = 42;
};

// One retained draw, viewing the posterior's blocks.
struct RunoffDraw {
  std::span<const double> lag_probabilities;  // K
  std::span<const std::uint64_t> allocations;  // cohorts * K, row-major [cohort][lag]
  std::span<const std::uint64_t> ultimates;    // per cohort: its allocation row's sum
  std::span<const double> intensities;         // per cohort: lambda, or NaN for a known-total cohort

  std::span<const std::uint64_t> allocation_row(std::size_t cohort) const {
    const std::size_t k = lag_probabilities.size();
    return allocations.subspan(cohort * k, k);
  }
};

struct RunoffPosterior {
  // The fitted triangle.
  std::vector<std::vector<std::optional<std::uint64_t>>> counts;
  std::vector<std::int64_t> origins;
  std::vector<std::optional<std::uint64_t>> totals;
  std::int64_t valuation = 0;

  std::uint64_t chains = 0;   // number of chains
  std::uint64_t draws = 0;    // retained draws in every chain
  std::uint64_t cohorts = 0;  // triangle rows
  std::uint64_t columns = 0;  // K

  // Flat blocks, chain-major then draw-major:
  std::vector<double> lag_probabilities;   // [chain][draw][lag]
  std::vector<std::uint64_t> allocations;  // [chain][draw][cohort][lag]
  std::vector<std::uint64_t> ultimates;    // [chain][draw][cohort]
  std::vector<double> intensities;         // [chain][draw][cohort], NaN where the total is known

  // True when every total was known and the draws are exact and independent.
  bool all_totals_known = false;

  RunoffDraw draw(std::size_t chain, std::size_t d) const;

  // "lag_probability[j]" for every column, then "intensity[i]", "ultimate[i]" for every missing-total cohort.
  std::vector<std::string> parameter_names() const;
  diagnostics::DiagnosticsReport diagnostics() const;

  // [chain][draw][cohort]: the drawn tail count, or 0 where the tail cell was observed.
  std::vector<std::uint64_t> tail_samples() const;

  // [chain][draw][step]: entry s sums the allocations of the regular cells whose calendar period is
  // valuation + 1 + s. Refuses steps <= 0, valuation + steps overflowing, and chains * draws * steps above
  // the value limit (InvalidInput); a sum overflowing 64 bits is a SamplingFailure.
  std::expected<std::vector<std::uint64_t>, RunoffError> calendar_samples(std::int64_t steps) const;
};

// Validates the settings and the triangle, then samples every chain in parallel.
std::expected<RunoffPosterior, RunoffError> fit_runoff(const PaymentTriangle& triangle, const RunoffConfig& config);

// ---- Building blocks (exposed for tests) ------------------------------------------------------------

// The product of the sizes against the value limit under the label "runoff" (InvalidInput with the
// size-limit text on overflow or excess).
std::expected<void, RunoffError> validate_allocation(std::initializer_list<std::uint64_t> sizes);

// One Beta(a, b) variate by the standard sampler; SamplingFailure for a refused parameter or a
// non-finite result.
std::expected<double, RunoffError> beta_draw(double a, double b, ChaCha8& rng);

// Dirichlet(w) by stick-breaking: K - 1 Beta draws, each against the forward sum of the later weights.
std::expected<std::vector<double>, RunoffError> dirichlet(std::span<const double> w, ChaCha8& rng);
// The same into out (w.size() values).
std::expected<void, RunoffError> dirichlet_into(std::span<const double> w, std::span<double> out, ChaCha8& rng);

// The Beta pairs (a_j, b_j), j = 0 .. K - 2, of the lag hazards when every total is known.
// Requires a triangle that passed validate(alpha.size()) with every total known.
std::vector<std::pair<double, double>> known_total_hazard_posterior(const PaymentTriangle& triangle,
                                                                   std::span<const double> alpha);

// Binomial(n, q) for one unobserved regular cell: q clamped to [0, 1]; a huge n with a small expected
// count counts geometric waiting times, otherwise the standard sampler. SamplingFailure for NaN q.
std::expected<std::uint64_t, RunoffError> binomial_draw(std::uint64_t n, double q, ChaCha8& rng);

}  // namespace zorvik_core::runoff
