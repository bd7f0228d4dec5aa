/*
 * Fits the claim-count runoff model and reads its draws back. fit_runoff checks the settings and
 * the triangle, flattens the triangle once into a read-only Layout, and runs one run_chain per
 * chain in parallel, each with its own ChaCha8 stream and its own ChainState workspace. Every
 * iteration sets the lag probabilities p, completes each cohort's unobserved cells with
 * complete_known or complete_missing, and after warmup copies p, the allocations, the ultimates
 * and the intensities into that chain's disjoint slice of the posterior's flat blocks. The
 * RunoffPosterior methods then read those blocks back as per-draw views, diagnostics input, tail
 * counts and calendar-period sums.
 */
#include "core/families/runoff.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/forecast/forecast_error.hpp"
#include "core/graph/count_sampling.hpp"
#include "platform/arith/checked.hpp"
#include "platform/parallel/cancel.hpp"
#include "platform/parallel/parallel.hpp"
#include "platform/random/beta.hpp"
#include "platform/random/binomial.hpp"
#include "platform/random/gamma.hpp"
#include "platform/random/seeds.hpp"
#include "platform/random/uniform.hpp"

namespace zorvik_core::runoff {

namespace {

namespace arith = zorvik_platform::arith;
namespace prng = zorvik_platform::random;

// Passed to the shared size-limit check, so a refusal names this module.
constexpr const char* kLabel = "runoff";

// Shorthand for bad input, which is refused before any sampling starts.
RunoffError invalid(std::string m) { return RunoffError::invalid_input(std::move(m)); }
// Shorthand for a failure that appears only while sampling, such as a refused distribution
// parameter or a non-finite draw.
RunoffError failure(std::string m) { return RunoffError::sampling_failure(std::move(m)); }

// Prefix for the per-cohort validation messages.
std::string cohort_text(std::size_t i) { return "cohort " + std::to_string(i); }

// What the sampler needs of the triangle, flattened once per fit and shared read-only by the chains.
struct Layout {
  std::size_t n = 0;  // cohorts
  std::size_t k = 0;  // columns
  std::vector<std::uint64_t> base;             // [cohort][lag]: observed counts, 0 where unobserved
  std::vector<std::uint8_t> observed;          // [cohort][lag]
  std::vector<std::uint64_t> observed_sum;     // per cohort, tail included when observed
  std::vector<std::uint64_t> known_total;      // per cohort; meaningful where has_total
  std::vector<std::uint8_t> has_total;         // per cohort
};

// Flattens the optional cells row-major into a fixed width of k, so that cell (i, j) is at i * k +
// j. The caller must already have passed validate(k), because the rows are indexed up to k without
// checks.
Layout make_layout(const PaymentTriangle& t, std::size_t k) {
  Layout l;
  l.n = t.counts.size();
  l.k = k;
  l.base.assign(l.n * k, 0);
  l.observed.assign(l.n * k, 0);
  l.observed_sum.assign(l.n, 0);
  l.known_total.assign(l.n, 0);
  l.has_total.assign(l.n, 0);
  for (std::size_t i = 0; i < l.n; ++i) {
    std::uint64_t sum = 0;  // bounded by validation
    for (std::size_t j = 0; j < k; ++j) {
      if (const auto& cell = t.counts[i][j]) {
        l.base[i * k + j] = *cell;
        l.observed[i * k + j] = 1;
        sum += *cell;
      }
    }
    l.observed_sum[i] = sum;
    // A cohort with no known total keeps has_total 0 and known_total 0, and the sampler then sends
    // it to complete_missing.
    if (t.totals[i]) {
      l.has_total[i] = 1;
      l.known_total[i] = *t.totals[i];
    }
  }
  return l;
}

// The per-chain workspace: allocated once, reused every iteration.
struct ChainState {
  std::vector<double> p;              // current lag probabilities
  std::vector<double> hazards;        // u_j of the all-known case
  std::vector<double> suffix;         // forward sums p_j + ... + p_(K-1), j = 0 .. K - 2
  std::vector<double> concentrations;  // Dirichlet update of the Gibbs case
  std::vector<std::uint64_t> alloc;   // [cohort][lag]
  // Per cohort, the sum of its completed row, checked against MAX_EXACT_COUNT.
  std::vector<std::uint64_t> ultimates;
  // Per cohort, lambda for a missing-total cohort or NaN for a known-total one.
  std::vector<double> intensities;
};

// Holds references to objects owned by fit_runoff, which outlive every chain. All chains read it
// and none writes to it.
struct FitShared {
  const Layout& layout;
  const RunoffConfig& config;
  const std::vector<std::pair<double, double>>& hazard_posterior;  // empty unless every total is known
  // Chooses between the exact hazard path and the Gibbs path for every chain.
  bool all_known;
};

// Known-total completion: the unobserved cells take sequential binomial shares of what remains, the tail
// the rest.
std::expected<void, RunoffError> complete_known(const FitShared& s, ChainState& st, std::size_t i, ChaCha8& rng) {
  const Layout& l = s.layout;
  const std::size_t k = l.k;
  const std::uint8_t* obs = l.observed.data() + i * k;
  std::uint64_t* row = st.alloc.data() + i * k;
  // Cannot wrap, because validate refuses a known total below the observed sum. For a closed row
  // this is 0.
  std::uint64_t remaining = l.known_total[i] - l.observed_sum[i];
  for (std::size_t j = 0; j < k; ++j) {
    if (obs[j]) continue;
    // Validation leaves the unobserved cells as a suffix of the regular lags plus the tail. So the
    // tail, when reached, takes whatever the earlier binomials left, and the row sums exactly to
    // the known total.
    if (j == k - 1) {
      row[j] = remaining;
      remaining = 0;
      continue;
    }
    double q = 0.0;
    // The hazard u_j equals p_j / (p_j + ... + p_(K-1)) for a stick-broken p. The all-known path
    // uses it directly because suffix is never filled on that path.
    if (s.all_known) {
      q = st.hazards[j];
    } else if (st.suffix[j] == 0.0) {
      if (remaining > 0) return std::unexpected(failure("unobserved lag probability underflow; use less extreme priors"));
    } else {
      q = st.p[j] / st.suffix[j];
    }
    // Each cell draws from what is still unassigned, conditioned on lag >= j. For example, with
    // remaining 10, p = (0.5, 0.3, 0.2) and lag 0 unobserved: q = 0.5 / 1.0; if 4 are drawn, lag 1
    // uses q = 0.3 / 0.5 on the remaining 6.
    auto x = binomial_draw(remaining, q, rng);
    if (!x) return std::unexpected(std::move(x.error()));
    row[j] = *x;
    remaining -= *x;
  }
  // A known-total cohort has no intensity, and NaN marks that in the retained draws.
  st.intensities[i] = std::numeric_limits<double>::quiet_NaN();
  return {};
}

// Missing-total completion: lambda from its gamma conditional, then independent Poisson cells.
std::expected<void, RunoffError> complete_missing(const FitShared& s, ChainState& st, std::size_t i, ChaCha8& rng) {
  const Layout& l = s.layout;
  const std::size_t k = l.k;
  const std::uint8_t* obs = l.observed.data() + i * k;
  std::uint64_t* row = st.alloc.data() + i * k;
  // This is the share of p covered by the observed cells, which are the only cells that inform
  // lambda.
  double mass = -0.0;
  for (std::size_t j = 0; j < k; ++j) {
    if (obs[j]) mass += st.p[j];
  }
  // Gamma-Poisson conjugacy gives the conditional. The shape is the observed count plus the prior
  // shape, and the rate is the observed probability mass plus the prior rate. For example, an
  // observed sum of 30 with total_shape 2 gives shape 32; a mass of 0.6 with total_rate 0.1 gives
  // scale 1 / 0.7.
  const double shape = static_cast<double>(l.observed_sum[i]) + s.config.total_shape;
  const double scale = 1.0 / (mass + s.config.total_rate);
  auto gamma = prng::Gamma::create(shape, scale);
  if (!gamma) return std::unexpected(failure(gamma.error().message()));
  const double lambda = gamma->sample(rng);
  if (!std::isfinite(lambda)) return std::unexpected(failure("nonfinite ultimate intensity draw"));
  // Given lambda, each unobserved cell is drawn on its own with mean lambda * p_j. No remainder is
  // forced, so the ultimate is whatever these cells sum to.
  for (std::size_t j = 0; j < k; ++j) {
    if (obs[j]) continue;
    auto x = count_sampling::poisson(rng, lambda * st.p[j]);
    if (!x) return std::unexpected(failure(x.error().message()));
    // An exact whole number in [0, 2^53 - 1].
    row[j] = static_cast<std::uint64_t>(*x);
  }
  st.intensities[i] = lambda;
  return {};
}

// One chain, writing its retained draws into its slice of the posterior's blocks.
std::expected<bool, RunoffError> run_chain(const FitShared& s, std::size_t c, RunoffPosterior& post) {
  const Layout& l = s.layout;
  const std::size_t n = l.n, k = l.k;
  const RunoffConfig& cfg = s.config;
  // The stream depends only on the seed, the tag and the chain index, so a chain's draws are the
  // same whatever worker runs it.
  ChaCha8 rng(prng::chain_stream_seed(cfg.seed, prng::kTagRunoffF, c));

  ChainState st;
  st.p.assign(k, 0.0);
  // These hold K - 1 entries because the tail has no hazard. K >= 2 was checked before any chain
  // started.
  st.hazards.assign(k - 1, 0.0);
  st.suffix.assign(k - 1, 0.0);
  st.concentrations.assign(k, 0.0);
  st.alloc.assign(n * k, 0);
  st.ultimates.assign(n, 0);
  st.intensities.assign(n, 0.0);

  // The initial draw is made in both cases so the streams line up; the all-known case replaces it.
  if (auto r = dirichlet_into(cfg.alpha, st.p, rng); !r) return std::unexpected(std::move(r.error()));

  // The all-known path draws p exactly from its posterior at every iteration, so there is nothing
  // to warm up.
  const std::uint64_t warm = s.all_known ? 0 : cfg.warmup;
  // fit_runoff refuses draws + warmup overflowing, so this sum cannot wrap.
  const std::uint64_t iterations = cfg.draws + warm;  // checked before sampling
  // Chain c owns the retained draws [c * draws, (c + 1) * draws), so the chains write disjoint
  // ranges of the output blocks.
  const std::size_t draw_base = c * static_cast<std::size_t>(cfg.draws);

  for (std::uint64_t o = 0; o < iterations; ++o) {
    // A cancelled fit unwinds here; run_all_map rethrows it once the other chains have stopped.
    zorvik_platform::parallel::throw_if_cancelled();
    // Each Beta hazard is drawn independently from its posterior pair, then stick-broken: p_j =
    // u_j times the product of (1 - u_m) for m < j, and the tail takes what is left. For example,
    // u = (0.5, 0.4) gives p = (0.5, 0.2, 0.3).
    if (s.all_known) {
      for (std::size_t j = 0; j + 1 < k; ++j) {
        auto u = beta_draw(s.hazard_posterior[j].first, s.hazard_posterior[j].second, rng);
        if (!u) return std::unexpected(std::move(u.error()));
        st.hazards[j] = *u;
      }
      double rest = 1.0;
      for (std::size_t j = 0; j + 1 < k; ++j) {
        st.p[j] = rest * st.hazards[j];
        rest = rest * (1.0 - st.hazards[j]);
      }
      st.p[k - 1] = rest;
    } else {
      // The conditional probability of lag j given lag >= j divides by p_j + ... + p_(K-1), summed
      // forward from -0; it depends on p only, so it is formed once per iteration.
      for (std::size_t j = 0; j + 1 < k; ++j) {
        double sum = -0.0;
        for (std::size_t m = j; m < k; ++m) sum += st.p[m];
        st.suffix[j] = sum;
      }
    }

    // Resets every row to the observed counts. The completion functions write only unobserved
    // cells, so without this reset stale values from the last iteration would remain in them.
    std::copy(l.base.begin(), l.base.end(), st.alloc.begin());
    for (std::size_t i = 0; i < n; ++i) {
      // The cohorts are completed in order on one shared stream. Reordering them would change
      // every draw that follows.
      auto r = l.has_total[i] ? complete_known(s, st, i, rng) : complete_missing(s, st, i, rng);
      if (!r) return std::unexpected(std::move(r.error()));
      std::uint64_t total = 0;
      for (std::size_t j = 0; j < k; ++j) {
        auto next = arith::checked_add(total, st.alloc[i * k + j]);
        if (!next) return std::unexpected(failure("ultimate count overflow"));
        total = *next;
      }
      // Ultimates are later converted to double for diagnostics, so they are kept within the range
      // where that conversion is exact.
      if (total > MAX_EXACT_COUNT) return std::unexpected(failure("ultimate count exceeds 2**53 - 1"));
      st.ultimates[i] = total;
    }

    if (!s.all_known) {
      // The Gibbs step for p is Dirichlet(alpha + completed counts summed over cohorts per lag).
      // It uses the allocations just completed, so it has to follow the completion loop.
      std::copy(cfg.alpha.begin(), cfg.alpha.end(), st.concentrations.begin());
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < k; ++j) {
          st.concentrations[j] = st.concentrations[j] + static_cast<double>(st.alloc[i * k + j]);
        }
      }
      if (auto r = dirichlet_into(st.concentrations, st.p, rng); !r) return std::unexpected(std::move(r.error()));
    }

    // Warmup iterations are sampled but not stored. Draw o is stored at index o - warm within the
    // chain's range.
    if (o >= warm) {
      const std::size_t d = draw_base + static_cast<std::size_t>(o - warm);
      // These are plain copies into disjoint slices whose size was set by fit_runoff, so no
      // locking is needed between chains.
      std::copy(st.p.begin(), st.p.end(), post.lag_probabilities.begin() + static_cast<std::ptrdiff_t>(d * k));
      std::copy(st.alloc.begin(), st.alloc.end(), post.allocations.begin() + static_cast<std::ptrdiff_t>(d * n * k));
      std::copy(st.ultimates.begin(), st.ultimates.end(), post.ultimates.begin() + static_cast<std::ptrdiff_t>(d * n));
      std::copy(st.intensities.begin(), st.intensities.end(),
                post.intensities.begin() + static_cast<std::ptrdiff_t>(d * n));
    }
  }
  return true;
}

}  // namespace

// ---- Building blocks ---------------------------------------------------------------------------------

std::expected<void, RunoffError> validate_allocation(std::initializer_list<std::uint64_t> sizes) {
  // Takes the product of the sizes, and check_value_count returns a refusal when that product is
  // over the limit or overflowed.
  const auto count = forecast_common::checked_count(std::span<const std::uint64_t>(sizes.begin(), sizes.size()));
  if (auto refused = forecast_common::check_value_count(count, kLabel)) {
    return std::unexpected(invalid(refused->to_string()));
  }
  return {};
}

std::expected<double, RunoffError> beta_draw(double a, double b, ChaCha8& rng) {
  auto beta = prng::Beta::create(a, b);
  if (!beta) return std::unexpected(failure(beta.error().message()));
  const double v = beta->sample(rng);
  // A refused or non-finite Beta is reported instead of being passed on into p or a hazard.
  if (!std::isfinite(v)) return std::unexpected(failure("nonfinite Beta draw; rescale extreme prior or counts"));
  return v;
}

// out must hold at least w.size() values. An empty w writes nothing and succeeds.
std::expected<void, RunoffError> dirichlet_into(std::span<const double> w, std::span<double> out, ChaCha8& rng) {
  const std::size_t k = w.size();
  if (k == 0) return {};
  double rest = 1.0;
  // Stick-breaking: v_j ~ Beta(w_j, w_(j+1) + ... + w_(K-1)) takes that fraction of the stick
  // still left. For example, w = (1, 2, 3) draws Beta(1, 5), then Beta(2, 3), and the last entry
  // takes what remains.
  for (std::size_t j = 0; j + 1 < k; ++j) {
    double later = -0.0;
    for (std::size_t m = j + 1; m < k; ++m) later += w[m];
    auto v = beta_draw(w[j], later, rng);
    if (!v) return std::unexpected(std::move(v.error()));
    out[j] = rest * *v;
    rest = rest * (1.0 - *v);
  }
  out[k - 1] = rest;
  return {};
}

// This is the allocating form of dirichlet_into, with the same draws from the same stream.
std::expected<std::vector<double>, RunoffError> dirichlet(std::span<const double> w, ChaCha8& rng) {
  std::vector<double> out(w.size(), 0.0);
  if (auto r = dirichlet_into(w, out, rng); !r) return std::unexpected(std::move(r.error()));
  return out;
}

std::vector<std::pair<double, double>> known_total_hazard_posterior(const PaymentTriangle& triangle,
                                                                   std::span<const double> alpha) {
  const std::size_t k = alpha.size();
  // The prior on hazard j is Beta(alpha_j, alpha_(j+1) + ... + alpha_(K-1)), the marginal form of
  // the Dirichlet's stick-breaking.
  std::vector<std::pair<double, double>> ab(k > 0 ? k - 1 : 0);
  for (std::size_t j = 0; j + 1 < k; ++j) {
    double later = -0.0;
    for (std::size_t m = j + 1; m < k; ++m) later += alpha[m];
    ab[j] = {alpha[j], later};
  }
  for (std::size_t i = 0; i < triangle.counts.size(); ++i) {
    if (!triangle.totals[i]) continue;  // not reached for a triangle with every total known
    // Each observed regular count adds its events to a_j and the events still outstanding after
    // lag j to b_j. For example, a total of 10 with lags 0 and 1 observed as 4 and 3 adds (4, 6)
    // to pair 0 and (3, 3) to pair 1.
    std::uint64_t remaining = *triangle.totals[i];
    const auto& row = triangle.counts[i];
    for (std::size_t j = 0; j + 1 < k && j < row.size(); ++j) {
      if (!row[j]) continue;
      const std::uint64_t c = *row[j];
      // Cannot wrap for a validated triangle, because the observed sum never exceeds the known
      // total.
      remaining -= c;
      ab[j].first += static_cast<double>(c);
      ab[j].second += static_cast<double>(remaining);
    }
  }
  return ab;
}

std::expected<std::uint64_t, RunoffError> binomial_draw(std::uint64_t n, double q, ChaCha8& rng) {
  // Clamps q to [0, 1]. A NaN q fails every comparison here and is passed through unchanged.
  const double r = q < 0.0 ? 0.0 : (q > 1.0 ? 1.0 : q);  // NaN stays NaN
  // Works with the rarer of success and failure, so that the fast path also covers q near 1.
  const double small = std::fmin(r, 1.0 - r);
  // Takes the fast path only when n is above 2^31 - 1 and the expected count of the rarer outcome
  // is under 10. Otherwise the standard sampler is used. For example, n = 3e9 with small = 1e-9
  // has an expected count of 3.
  if (n > 2'147'483'647ULL && small > 0.0 && static_cast<double>(n) * small < 10.0) {
    // Geometric waiting times between successes: cost proportional to the (few) successes.
    const double log_miss = std::log1p(-small);
    std::uint64_t m = n;
    std::uint64_t x = 0;
    for (;;) {
      const double u = prng::open01_by_fraction_bits(rng);
      // The gap is a geometric count of misses before the next hit, found by inverting the
      // uniform. A gap at or beyond the m trials left ends the count.
      const double gap = std::floor(std::log(u) / log_miss);
      if (gap >= static_cast<double>(m)) break;
      ++x;
      // This consumes the gap and the hit itself from the trials left.
      m = m - static_cast<std::uint64_t>(gap) - 1;
      if (m == 0) break;
    }
    // When q > 0.5 the loop counted failures, so the result is mirrored to n - x.
    return r <= 0.5 ? x : n - x;
  }
  auto binomial = prng::Binomial::create(n, r);
  if (!binomial) return std::unexpected(failure(binomial.error().message()));
  return binomial->sample(rng);
}

// ---- Triangle ----------------------------------------------------------------------------------------

std::expected<void, RunoffError> PaymentTriangle::validate(std::size_t K) const {
  // The tail is column K - 1, so K < 2 would leave no regular lag.
  if (K < 2) return std::unexpected(invalid("alpha needs at least one regular lag and a final tail category"));
  const std::size_t n = counts.size();
  if (n == 0 || origins.size() != n || totals.size() != n) {
    return std::unexpected(invalid("counts, origins, and totals must have the same nonzero cohort count"));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto& row = counts[i];
    if (row.size() != K) {
      return std::unexpected(invalid(cohort_text(i) + ": count columns must match alpha including tail"));
    }
    std::uint64_t sum = 0;
    for (std::size_t j = 0; j < K; ++j) {
      std::int64_t period = 0;
      // The period of cell j is origin + j. Its overflow check comes before the comparison with
      // the valuation that uses it.
      if (j > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()) ||
          __builtin_add_overflow(origins[i], static_cast<std::int64_t>(j), &period)) {
        return std::unexpected(invalid("origin plus development overflows calendar"));
      }
      const bool observed = row[j].has_value();
      if (j + 1 < K) {
        // A regular cell must be observed exactly when its period has elapsed, so the observed
        // regular cells form a prefix. For example, with origin 5, valuation 7 and K = 4, lags 0
        // to 2 (periods 5 to 7) are observed.
        if (observed != (period <= valuation)) {
          return std::unexpected(invalid(cohort_text(i) + ", lag " + std::to_string(j) +
                                         ": elapsed regular cells must be observed and future cells unobserved"));
        }
      } else if (observed && period > valuation) {
        return std::unexpected(invalid(cohort_text(i) + ": tail cannot close before its first possible period"));
      }
      if (observed) {
        if (*row[j] > MAX_EXACT_COUNT) return std::unexpected(invalid("counts must not exceed 2**53 - 1"));
        auto next = arith::checked_add(sum, *row[j]);
        if (!next) return std::unexpected(invalid("observed count sum overflow"));
        sum = *next;
      }
    }
    if (sum > MAX_EXACT_COUNT) return std::unexpected(invalid("cohort observed total must not exceed 2**53 - 1"));
    if (const auto& total = totals[i]) {
      if (*total > MAX_EXACT_COUNT || *total < sum) {
        return std::unexpected(
            invalid(cohort_text(i) + ": known total must cover observed counts and be <= 2**53 - 1"));
      }
      // A fully observed row with a known total leaves nothing to complete, so its sum must equal
      // the total exactly.
      const bool closed = std::all_of(row.begin(), row.end(), [](const auto& cell) { return cell.has_value(); });
      if (closed && sum != *total) {
        return std::unexpected(invalid(cohort_text(i) + ": closed row must sum to its known total"));
      }
    }
  }
  return {};
}

// ---- Fit ---------------------------------------------------------------------------------------------

std::expected<RunoffPosterior, RunoffError> fit_runoff(const PaymentTriangle& triangle, const RunoffConfig& config) {
  const auto& alpha = config.alpha;
  {
    // Besides each alpha being finite and positive, the sum must also be finite, because the
    // later-weight sums in the Beta parameters add up alpha entries.
    bool ok = alpha.size() >= 2;
    double sum = -0.0;
    for (double a : alpha) {
      if (!(std::isfinite(a) && a > 0.0)) ok = false;
      sum += a;
    }
    if (!ok || !std::isfinite(sum)) {
      return std::unexpected(invalid("alpha must contain at least two finite positive concentrations"));
    }
  }
  const auto positive = [](double x) { return std::isfinite(x) && x > 0.0; };
  if (!positive(config.total_shape) || !positive(config.total_rate)) {
    return std::unexpected(invalid("total_shape and total_rate must be finite and positive"));
  }
  // Rejecting an overflowing draws + warmup here keeps the per-chain iteration count in run_chain
  // from wrapping.
  if (config.draws == 0 || config.chains == 0 || !arith::checked_add(config.draws, config.warmup)) {
    return std::unexpected(invalid("draws and chains must be positive and draws + warmup must not overflow"));
  }
  // This first checks chains * draws alone, before the triangle is looked at.
  if (auto r = validate_allocation({config.draws, config.chains}); !r) return std::unexpected(std::move(r.error()));
  const std::size_t k = alpha.size();
  if (auto r = triangle.validate(k); !r) return std::unexpected(std::move(r.error()));
  const std::size_t n = triangle.counts.size();
  // The product chains * draws * (n + 1) * (k + 3) bounds all four output blocks together: draws *
  // (k + n * k + 2n) is at most draws * (n + 1) * (k + 3).
  if (auto r = validate_allocation({config.chains, config.draws, static_cast<std::uint64_t>(n) + 1,
                                    static_cast<std::uint64_t>(k) + 3});
      !r) {
    return std::unexpected(std::move(r.error()));
  }

  const bool all_known =
      std::all_of(triangle.totals.begin(), triangle.totals.end(), [](const auto& t) { return t.has_value(); });
  std::vector<std::pair<double, double>> hazard_posterior;
  // The Beta pairs are computed once and shared by every chain. Without all totals known the
  // vector stays empty and is never read.
  if (all_known) hazard_posterior = known_total_hazard_posterior(triangle, alpha);
  const Layout layout = make_layout(triangle, k);

  RunoffPosterior post;
  // The posterior keeps its own copy of the triangle, so its methods do not depend on the caller's
  // triangle.
  post.counts = triangle.counts;
  post.origins = triangle.origins;
  post.totals = triangle.totals;
  post.valuation = triangle.valuation;
  post.chains = config.chains;
  post.draws = config.draws;
  post.cohorts = n;
  post.columns = k;
  post.all_totals_known = all_known;
  // Bounded by the size check above.
  const std::size_t total_draws = static_cast<std::size_t>(config.chains * config.draws);
  post.lag_probabilities.assign(total_draws * k, 0.0);
  post.allocations.assign(total_draws * n * k, 0);
  post.ultimates.assign(total_draws * n, 0);
  post.intensities.assign(total_draws * n, 0.0);

  const FitShared shared{layout, config, hazard_posterior, all_known};
  // Each chain writes only its own slice of post, and the whole result is returned only when no
  // chain failed.
  auto done = zorvik_platform::parallel::run_all_map(static_cast<std::size_t>(config.chains),
                                                     [&](std::size_t c) { return run_chain(shared, c, post); });
  // The RunoffError is taken from the second member of the returned error pair.
  if (!done) return std::unexpected(std::move(done.error().second));
  return post;
}

// ---- Posterior ---------------------------------------------------------------------------------------

RunoffDraw RunoffPosterior::draw(std::size_t chain, std::size_t d) const {
  const std::size_t n = static_cast<std::size_t>(cohorts), k = static_cast<std::size_t>(columns);
  // Draws are stored chain-major, so global draw g = chain * draws + d indexes every block.
  const std::size_t flat = chain * static_cast<std::size_t>(draws) + d;
  return RunoffDraw{
      std::span<const double>(lag_probabilities).subspan(flat * k, k),
      std::span<const std::uint64_t>(allocations).subspan(flat * n * k, n * k),
      std::span<const std::uint64_t>(ultimates).subspan(flat * n, n),
      std::span<const double>(intensities).subspan(flat * n, n),
  };
}

std::vector<std::string> RunoffPosterior::parameter_names() const {
  // The width is taken from the stored triangle's first row, which validation fixed at K.
  const std::size_t k = counts.empty() ? 0 : counts.front().size();
  std::vector<std::string> names;
  // This is an upper bound; cohorts with a known total add no names.
  names.reserve(k + 2 * totals.size());
  for (std::size_t j = 0; j < k; ++j) names.push_back("lag_probability[" + std::to_string(j) + "]");
  // Only missing-total cohorts have a sampled intensity, so only they get an intensity and an
  // ultimate entry.
  for (std::size_t i = 0; i < totals.size(); ++i) {
    if (totals[i]) continue;
    names.push_back("intensity[" + std::to_string(i) + "]");
    names.push_back("ultimate[" + std::to_string(i) + "]");
  }
  return names;
}

diagnostics::DiagnosticsReport RunoffPosterior::diagnostics() const {
  const std::vector<std::string> names = parameter_names();
  const std::size_t n = static_cast<std::size_t>(cohorts), k = static_cast<std::size_t>(columns);
  const std::size_t width = names.size();
  const std::size_t per_chain = static_cast<std::size_t>(draws);
  // Each draw becomes one row of width entries, laid out chain by chain. flat views this buffer,
  // so it must stay alive until parameter_diagnostics returns.
  std::vector<double> values(static_cast<std::size_t>(chains) * per_chain * width);
  std::vector<diagnostics::FlatChainDraws> flat;
  flat.reserve(static_cast<std::size_t>(chains));
  for (std::size_t c = 0; c < chains; ++c) {
    double* chain_values = values.data() + c * per_chain * width;
    for (std::size_t d = 0; d < per_chain; ++d) {
      const std::size_t g = c * per_chain + d;
      double* out = chain_values + d * width;
      std::copy_n(lag_probabilities.begin() + static_cast<std::ptrdiff_t>(g * k), k, out);
      // Entries are written in the same order as parameter_names: all lag probabilities, then
      // intensity and ultimate for each cohort with no known total.
      std::size_t at = k;
      for (std::size_t i = 0; i < n; ++i) {
        if (totals[i]) continue;
        out[at++] = intensities[g * n + i];
        out[at++] = static_cast<double>(ultimates[g * n + i]);
      }
    }
    flat.push_back({std::span<const double>(chain_values, per_chain * width), per_chain, width});
  }
  return forecast_diagnostics::parameter_diagnostics(diagnostics::FlatDraws(flat), names);
}

std::vector<std::uint64_t> RunoffPosterior::tail_samples() const {
  const std::size_t n = static_cast<std::size_t>(cohorts), k = static_cast<std::size_t>(columns);
  const std::size_t total = static_cast<std::size_t>(chains * draws);
  std::vector<std::uint64_t> out(total * n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    // An observed tail is part of the triangle and not a forecast, so its entries stay 0.
    if (counts[i][k - 1]) continue;  // a closed tail adds nothing
    // The tail of cohort i in draw g is the last cell of that cohort's row in the allocation
    // block.
    for (std::size_t g = 0; g < total; ++g) out[g * n + i] = allocations[(g * n + i) * k + k - 1];
  }
  return out;
}

std::expected<std::vector<std::uint64_t>, RunoffError> RunoffPosterior::calendar_samples(std::int64_t steps) const {
  std::int64_t last = 0;
  // Checking that valuation + steps fits makes every target period representable.
  if (steps <= 0 || __builtin_add_overflow(valuation, steps, &last)) {
    return std::unexpected(invalid("steps must be positive and fit the integer calendar"));
  }
  const std::uint64_t per_chain = chains == 0 ? 0 : draws;
  // The refusal comes before the output buffer of total * steps entries is allocated.
  if (auto r = validate_allocation({chains, per_chain, static_cast<std::uint64_t>(steps)}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  const std::size_t n = static_cast<std::size_t>(cohorts), k = static_cast<std::size_t>(columns);
  const std::size_t width = static_cast<std::size_t>(steps);

  // The future regular cells inside the horizon and their step, found once for every draw.
  struct Target {
    std::size_t cell;
    std::size_t step;
  };
  std::vector<Target> targets;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j + 1 < k; ++j) {
      // The offset is computed in 128 bits so that origin + j - valuation cannot overflow. A cell
      // whose period is valuation + s + 1 falls in step s. Only regular cells are counted, because
      // the loop stops before the tail.
      const __int128 offset = static_cast<__int128>(origins[i]) + static_cast<__int128>(j) - valuation;
      if (offset >= 1 && offset <= steps) targets.push_back({i * k + j, static_cast<std::size_t>(offset - 1)});
    }
  }

  const std::size_t total = static_cast<std::size_t>(chains * per_chain);
  std::vector<std::uint64_t> out(total * width, 0);
  for (std::size_t g = 0; g < total; ++g) {
    const std::uint64_t* alloc = allocations.data() + g * n * k;
    std::uint64_t* sums = out.data() + g * width;
    for (const Target& t : targets) {
      // Several cohorts can fall in the same step, so each addition is checked for 64-bit
      // overflow.
      auto next = arith::checked_add(sums[t.step], alloc[t.cell]);
      if (!next) return std::unexpected(failure("calendar count overflow"));
      sums[t.step] = *next;
    }
  }
  return out;
}

}  // namespace zorvik_core::runoff
