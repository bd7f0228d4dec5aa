// Convergence diagnostics of Markov chain draws: posterior mean and sd, 94% highest-density interval,
// rank-normalised split R-hat (bulk and folded), bulk and tail effective sample size and the Monte Carlo
// standard error of the mean; the summary table that renders them; the transition telemetry of the
// gradient samplers; and the forecast-posterior variant that withholds chain-based numbers.
//
// Everything here is a pure function of its input. Unusable input never fails: it shows as NaN.
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sampling/sampler_records.hpp"

namespace zorvik_core::diagnostics {

// One parameter's summary. Every number may be NaN (not available); r_hat may also be +inf.
struct ParamDiagnostics {
  std::string name;
  double mean = 0.0;
  double std = 0.0;        // divisor n - 1
  double hdi_lower = 0.0;  // "hdi_3%"
  double hdi_upper = 0.0;  // "hdi_97%"
  double ess_bulk = 0.0;
  double ess_tail = 0.0;
  double r_hat = 0.0;  // the larger of the bulk and the folded rank-normalised split R-hat
  double mcse_mean = 0.0;
};

struct DiagnosticsReport {
  std::vector<ParamDiagnostics> params;  // in the order of the names passed in
  std::vector<double> accept_rates;      // per chain, copied unchanged (may be empty)
  std::uint64_t chains = 0;
  std::uint64_t draws = 0;  // draws of the first chain, 0 without chains
  std::uint64_t divergences = 0;

  // The fixed-width summary table. `sampler_line`, when given, replaces the accept-rate line and
  // suppresses the divergence warning.
  std::string to_table_with_sampler(std::optional<std::string_view> sampler_line) const;
  std::string to_table() const;
};

// Draws as a list of chains, each a list of draws, each one value per parameter: [chain][draw][parameter].
using NestedDraws = std::span<const std::vector<std::vector<double>>>;

// One chain stored flat, draw after draw, `width` values per draw.
struct FlatChainDraws {
  std::span<const double> values;
  std::size_t draws = 0;
  std::size_t width = 0;
};
using FlatDraws = std::span<const FlatChainDraws>;

// Diagnostics of every parameter, computed in parallel on the pool of the calling thread, results in
// name order. Draws that are not rectangular (no chain, an empty first chain, chains of different
// lengths, or a draw whose length differs from the number of names) give every parameter all-NaN numbers.
DiagnosticsReport compute_diagnostics(NestedDraws draws, std::span<const std::string> names,
                                      std::span<const double> accept_rates, std::uint64_t divergences);
DiagnosticsReport compute_diagnostics(FlatDraws draws, std::span<const std::string> names,
                                      std::span<const double> accept_rates, std::uint64_t divergences);

// Diagnostics of coordinate j alone. Requires rectangular draws with j below the draw width.
ParamDiagnostics parameter_diagnostics(NestedDraws draws, std::size_t j, std::string_view name);

ParamDiagnostics unavailable_parameter(std::string_view name);

// ---- Moments --------------------------------------------------------------------------------------

// A value source is called with a visitor and calls it with every value, always in the same order,
// stopping early once the visitor returns false. It is traversed several times.
template <class Source>
concept ValueSource = std::invocable<const Source&, bool (*)(double)>;

// Mean and sample sd (divisor n - 1) formed on values shifted by the first value and scaled by the
// largest deviation from it, so that draws near the ends of the double range neither overflow nor
// lose the mean. (NaN, NaN) for no values or any non-finite value; the sd is NaN for one value.
template <ValueSource Source>
std::pair<double, double> scaled_moments(const Source& source) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  bool any = false;
  double a = 0.0;
  source([&](double x) {
    a = x;
    any = true;
    return false;
  });
  if (!any) return {nan, nan};
  bool non_finite = false;
  source([&](double x) {
    if (std::isfinite(x)) return true;
    non_finite = true;
    return false;
  });
  if (non_finite) return {nan, nan};
  double d = 0.0;
  source([&](double x) {
    const double dev = std::fabs(x - a);
    if (dev > d) d = dev;
    return true;
  });
  if (!std::isfinite(d)) {
    // The differences overflowed: values of both signs near the ends of the range.
    a = 0.0;
    d = 0.0;
    source([&](double x) {
      const double mag = std::fabs(x);
      if (mag > d) d = mag;
      return true;
    });
  }
  const double s = d > 0.0 ? d : 1.0;
  double sum = 0.0;
  std::uint64_t n = 0;
  source([&](double x) {
    sum += (x - a) / s;
    ++n;
    return true;
  });
  const double m = sum / static_cast<double>(n);
  const double mean = a + d * m;
  if (n < 2) return {mean, nan};
  double ss = 0.0;
  source([&](double x) {
    const double t = (x - a) / s - m;
    ss += t * t;
    return true;
  });
  return {mean, d * std::sqrt(ss / static_cast<double>(n - 1))};
}

std::pair<double, double> scaled_moments(std::span<const double> values);

// ---- Building blocks ------------------------------------------------------------------------------

// m chains of n values each, stored chain after chain.
struct ChainsView {
  std::span<const double> values;
  std::size_t chains = 0;
  std::size_t length = 0;

  std::span<const double> chain(std::size_t i) const { return values.subspan(i * length, length); }
};

struct Chains {
  std::vector<double> values;
  std::size_t chains = 0;
  std::size_t length = 0;

  ChainsView view() const { return {values, chains, length}; }
};

// Chains of equal length from a list of lists: the first list fixes the length, longer lists are cut and
// shorter ones padded with NaN.
Chains chains_from(const std::vector<std::vector<double>>& lists);

// Interpolated quantile of values sorted ascending (at least one).
double sorted_quantile(std::span<const double> sorted, double p);

// 94% highest-density interval of values sorted ascending: the narrowest window of ceil(0.94 N)
// values, the leftmost among equally narrow ones. (NaN, NaN) for no values.
std::pair<double, double> hdi_interval_sorted(std::span<const double> sorted);

// Inverse standard normal CDF by Acklam's rational approximation, without a refinement step
// (relative error below 1.2e-9). p <= 0 gives -inf, p >= 1 gives +inf.
double inverse_normal_cdf(double p);

// Each chain of n >= 2 values gives its first floor(n/2) and its last floor(n/2) values; the middle
// value of an odd chain belongs to neither half. Shorter chains contribute nothing.
Chains split_chains(ChainsView chains);

// Normal scores of the average ranks of all values pooled, in the input's shape.
Chains rank_normalize(ChainsView chains);

// Potential scale reduction of exactly these chains (no further splitting).
double basic_r_hat(ChainsView chains);

// Reported R-hat: the larger of the bulk and the folded rank-normalised split R-hat.
double r_hat_chains(ChainsView chains);

// Copy shifted by the first value and scaled by the largest deviation from it.
Chains normalize_chains(ChainsView chains);

// Effective sample size of the pooled chains (callers pass half-chains), by Geyer's initial positive
// and initial monotone sequence estimators. The first chain must hold at least two values.
double ess_split(ChainsView chains);

// ESS of split 0/1 indicator chains; a constant indicator gives the number of values in the halves.
double indicator_ess(ChainsView chains);

// Tail ESS: the smaller ESS of the indicators of the 5% and 95% quantiles.
double ess_tail_chains(ChainsView chains);

// Forward DFT in place (no scaling) of a power-of-two length L, with the twiddles
// w_q = exp(-2 pi i q / L) for q < L/2.
void fft_in_place(std::span<double> re, std::span<double> im, std::span<const double> twiddle_re,
                  std::span<const double> twiddle_im);
void make_twiddles(std::size_t length, std::vector<double>& twiddle_re, std::vector<double>& twiddle_im);

// Buffers of one autocovariance computation, reusable from one call to the next.
struct AutocovarianceScratch {
  std::vector<double> deviations;
  std::vector<double> cache;
  std::vector<double> re;
  std::vector<double> im;
  std::vector<double> power;
  std::vector<double> twiddle_re;
  std::vector<double> twiddle_im;
  std::size_t twiddle_length = 0;
};

// Mean over chains of the lag-k autocovariance (divisor n), computed lazily: lags below
// 4 log2(L), L the smallest power of two >= 2n, directly; the first request beyond that computes
// every lag at once by FFT, two chains sharing one complex transform.
class LazyAutocovariance {
 public:
  LazyAutocovariance(ChainsView chains, std::span<const double> means, AutocovarianceScratch& scratch);
  double at(std::size_t k);  // k below the chain length
  std::size_t direct_lag_limit() const { return limit_; }

 private:
  void compute_all_by_fft();

  AutocovarianceScratch& s_;
  std::size_t m_;
  std::size_t n_;
  std::size_t fft_length_;
  std::size_t limit_;
};

// ---- Transition telemetry -------------------------------------------------------------------------

struct ChainTransitionDiagnostics {
  std::uint64_t chain = 0;
  std::uint64_t transitions = 0;
  std::uint64_t warmup_transitions = 0;
  std::uint64_t draw_transitions = 0;
  std::uint64_t divergences = 0;           // post-warm-up
  std::uint64_t accepted_transitions = 0;  // post-warm-up
  double mean_accept_prob = 0.0;           // post-warm-up; 0 without such records
  double mean_energy_error = 0.0;          // all records; 0 without records
  double max_abs_energy_error = 0.0;       // NaN skipped, from 0
  double mean_step_size = 0.0;             // all records; 0 without records
  std::optional<std::uint64_t> max_tree_depth;  // absent when no record carries one (static HMC)
  std::uint64_t total_leapfrog_steps = 0;
};

struct TransitionDiagnostics {
  std::uint64_t total_transitions = 0;
  std::uint64_t total_warmup_transitions = 0;
  std::uint64_t total_draw_transitions = 0;
  std::uint64_t total_divergences = 0;
  std::uint64_t total_leapfrog_steps = 0;
  double mean_accept_prob = 0.0;
  double mean_energy_error = 0.0;
  double max_abs_energy_error = 0.0;
  std::vector<ChainTransitionDiagnostics> chains;
};

// Per-chain and total telemetry of per-chain transition records (warm-up included, in iteration order).
TransitionDiagnostics compute_transition_diagnostics(std::span<const std::vector<hmc::TransitionStats>> chains);

}  // namespace zorvik_core::diagnostics

namespace zorvik_core::forecast_diagnostics {

// Minimum draws per chain for the chain-based numbers (ESS, R-hat, MCSE) of a forecasting posterior.
inline constexpr std::size_t min_draws_per_chain = 6;

// The report of the Gibbs, conjugate and slice-sampling families: compute_diagnostics without accept
// rates or divergences, with ess_bulk, ess_tail, r_hat and mcse_mean withheld (NaN) for a parameter when a
// chain holds fewer than 6 draws, a draw of it is non-finite, or it never moves.
diagnostics::DiagnosticsReport parameter_diagnostics(diagnostics::NestedDraws draws,
                                                     std::span<const std::string> names);
diagnostics::DiagnosticsReport parameter_diagnostics(diagnostics::FlatDraws draws,
                                                     std::span<const std::string> names);

}  // namespace zorvik_core::forecast_diagnostics
