/*
 * Computes convergence summaries of MCMC draws per parameter, the building blocks behind them, and
 * per-chain transition telemetry. compute_impl checks that the draws form a rectangle, cuts the
 * parameters into blocks and runs the blocks in parallel; each job transposes its block into
 * columns and calls diagnose with one reused Workspace. diagnose sorts the half-chain values once
 * and reuses that order for the interval, the rank-normalized and folded R-hat and the bulk ESS.
 * LazyAutocovariance supplies the lag sums, switching from direct sums to an FFT past a lag limit.
 */
#include "core/diagnostics/diagnostics.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <numbers>
#include <tuple>

#include "platform/arith/checked.hpp"
#include "platform/parallel/parallel.hpp"

namespace zorvik_core::diagnostics {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();


struct Keyed {
  double value;
  std::size_t index;
};

// Order-preserving integer image of a finite double (-0 sorts just below +0, which still compare equal).
std::uint64_t order_key(double x) {
  // Negative values have every bit flipped and the others get the sign bit set, so unsigned order
  // matches numeric order: 1.0 becomes 0xBFF0... and -1.0 becomes 0x400F..., the smaller key.
  const auto bits = std::bit_cast<std::uint64_t>(x);
  return bits & 0x8000000000000000ULL ? ~bits : bits | 0x8000000000000000ULL;
}

// Ascending by value. Least-significant-digit radix sort on the integer image, 11 bits a pass, skipping
// passes whose digit is the same for every value; about four times faster than a comparison sort at the
// sizes diagnostics meet, and this sort dominates the per-parameter cost. Buffers are reused.
struct KeyedSorter {
  std::vector<std::uint64_t> keys;
  std::vector<std::uint64_t> keys_tmp;
  std::vector<Keyed> tmp;
  std::vector<std::size_t> counts;

  void sort(std::vector<Keyed>& keyed) {
    const std::size_t count = keyed.size();
    // Small inputs go to std::sort, which may order equal values either way; ties later share one
    // score, so their order does not matter.
    if (count < 64) {
      std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.value < b.value; });
      return;
    }
    constexpr int kBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    keys.resize(count);
    keys_tmp.resize(count);
    tmp.resize(count);
    std::uint64_t all_and = ~std::uint64_t{0};
    std::uint64_t all_or = 0;
    for (std::size_t i = 0; i < count; ++i) {
      keys[i] = order_key(keyed[i].value);
      all_and &= keys[i];
      all_or |= keys[i];
    }
    // Bits that differ between at least two keys; a pass over a digit that every key shares would
    // leave the order unchanged, so it is skipped, e.g. keys that all agree on bits 55 to 63 skip
    // the last pass.
    const std::uint64_t varying = all_and ^ all_or;
    for (int shift = 0; shift < 64; shift += kBits) {
      if (((varying >> shift) & (kBuckets - 1)) == 0) continue;
      counts.assign(kBuckets, 0);
      for (std::size_t i = 0; i < count; ++i) ++counts[(keys[i] >> shift) & (kBuckets - 1)];
      // Exclusive prefix sum: each bucket's count becomes its first output slot.
      std::size_t running = 0;
      for (auto& c : counts) {
        const std::size_t here = c;
        c = running;
        running += here;
      }
      // Scattering in input order keeps each pass stable, which least-significant-first radix
      // sorting needs for the order from earlier digits to survive.
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t dst = counts[(keys[i] >> shift) & (kBuckets - 1)]++;
        keys_tmp[dst] = keys[i];
        tmp[dst] = keyed[i];
      }
      // After each pass the freshly written buffers become the live ones, so keyed always holds
      // the latest order and the old buffers serve as scratch for the next pass.
      keys.swap(keys_tmp);
      keyed.swap(tmp);
    }
  }
};

void sort_keyed(std::vector<Keyed>& keyed) {
  KeyedSorter sorter;
  sorter.sort(keyed);
}

// Maps a rank to (rank - 0.375) / (total + 0.25) and then to a standard normal quantile; rank 1 of
// 4 gives about 0.147, a score near -1.05.
double normal_score(double rank, double total) { return inverse_normal_cdf((rank - 0.375) / (total + 0.25)); }

// Scores of the integral ranks 1..total; every parameter of one call shares them.
std::vector<double> score_table(std::size_t total) {
  std::vector<double> table(total);
  for (std::size_t i = 0; i < total; ++i) table[i] = normal_score(static_cast<double>(i + 1), static_cast<double>(total));
  return table;
}

// Writes the normal score of every value's average rank to out[index]. `sorted` is ascending by value;
// `table`, when not empty, holds the scores of the integral ranks for this many values.
void scores_from_sorted(std::span<const Keyed> sorted, std::span<double> out, std::span<const double> table) {
  const std::size_t total = sorted.size();
  const double total_d = static_cast<double>(total);
  std::size_t j = 0;
  while (j < total) {
    std::size_t e = j + 1;
    while (e < total && sorted[e].value == sorted[j].value) ++e;
    // [j, e) is one run of equal values; their one-based ranks j + 1 .. e average to (j + 1 + e) /
    // 2, kept doubled so it stays integral. Ties at positions 2 and 3 give 7, i.e. 3.5, which is
    // not whole and is therefore computed directly.
    const std::size_t twice_rank = j + 1 + e;
    double score;
    if (twice_rank % 2 == 0 && !table.empty()) {
      score = table[twice_rank / 2 - 1];
    } else {
      score = normal_score(static_cast<double>(twice_rank) / 2.0, total_d);
    }
    for (std::size_t t = j; t < e; ++t) out[sorted[t].index] = score;
    j = e;
  }
}

void fill_keyed(std::span<const double> values, std::vector<Keyed>& keyed) {
  keyed.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) keyed[i] = {values[i], i};
}

// Half-chains of equal-length chains, written into `out`.
ChainsView split_into(ChainsView in, std::vector<double>& out) {
  if (in.length < 2 || in.chains == 0) {
    out.clear();
    return {{}, 0, 0};
  }
  // Each chain yields its first and last h draws; an odd length drops the middle draw, e.g. length
  // 5 keeps draws 0, 1 and 3, 4 as two chains of 2.
  const std::size_t h = in.length / 2;
  out.resize(2 * in.chains * h);
  double* dst = out.data();
  for (std::size_t c = 0; c < in.chains; ++c) {
    const double* src = in.values.data() + c * in.length;
    const double* second = src + (in.length - h);
    for (std::size_t t = 0; t < h; ++t) *dst++ = src[t];
    for (std::size_t t = 0; t < h; ++t) *dst++ = second[t];
  }
  return {out, 2 * in.chains, h};
}

bool split_usable(ChainsView halves) { return halves.chains >= 2 && halves.length >= 2; }

void chain_means(ChainsView chains, std::vector<double>& means) {
  means.resize(chains.chains);
  const double n = static_cast<double>(chains.length);
  for (std::size_t j = 0; j < chains.chains; ++j) {
    double sum = 0.0;
    for (double x : chains.chain(j)) sum += x;
    means[j] = sum / n;
  }
}

// B is n/(m - 1) times the spread of the chain means and W the mean within-chain variance; the
// result is sqrt(((n - 1)/n W + B/n) / W). Needs at least two chains of at least two draws.
double basic_r_hat_impl(ChainsView chains, std::vector<double>& means) {
  const std::size_t m = chains.chains;
  const double n = static_cast<double>(chains.length);
  chain_means(chains, means);
  double mean_sum = 0.0;
  for (double mu : means) mean_sum += mu;
  const double grand = mean_sum / static_cast<double>(m);
  double between_sq = 0.0;
  for (double mu : means) between_sq += (mu - grand) * (mu - grand);
  const double b = n / static_cast<double>(m - 1) * between_sq;
  double within_sum = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    double sq = 0.0;
    for (double x : chains.chain(i)) sq += (x - means[i]) * (x - means[i]);
    within_sum += sq / (n - 1.0);
  }
  const double w = within_sum / static_cast<double>(m);
  // With no within-chain spread, chains that also agree give NaN and chains that differ give
  // infinity.
  if (w < 1e-30) return b < 1e-30 ? kNaN : kInf;
  return std::sqrt(((n - 1.0) / n * w + b / n) / w);
}

void normalize_into(ChainsView chains, std::vector<double>& out) {
  const auto values = chains.values.first(chains.chains * chains.length);
  // Shifts by the first value and scales by the largest distance from it, so every result lies in
  // [-1, 1]; ESS does not change under such an affine map, so this only keeps the sums well
  // scaled.
  double a = values.empty() ? 0.0 : values.front();
  double d = 0.0;
  for (double x : values) {
    const double dev = std::fabs(x - a);
    if (dev > d) d = dev;
  }
  // If that distance overflows, as for values near both ends of the double range, the shift is
  // dropped and the largest magnitude is used instead; all-equal values get scale 1.
  if (!std::isfinite(d)) {
    a = 0.0;
    d = 0.0;
    for (double x : values) {
      const double mag = std::fabs(x);
      if (mag > d) d = mag;
    }
  }
  const double s = d > 0.0 ? d : 1.0;
  out.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = (values[i] - a) / s;
}

struct EssScratch {
  std::vector<double> normalized;
  std::vector<double> means;
  std::vector<double> rho;
  AutocovarianceScratch autocov;
};

// Split-chain ESS on the chains as passed (callers pass half-chains): rho_t = 1 - (mean_var -
// acov_t) / var_plus, summed in pairs while each pair sum stays positive, made non-increasing
// pairwise, and turned into m n / tau with tau floored at 1/log10(m n).
double ess_split_impl(ChainsView chains, EssScratch& s) {
  const std::size_t m = chains.chains;
  const std::size_t n = chains.length;
  normalize_into(chains, s.normalized);
  const ChainsView y{s.normalized, m, n};
  chain_means(y, s.means);
  double mean_sum = 0.0;
  for (double mu : s.means) mean_sum += mu;
  const double grand = mean_sum / static_cast<double>(m);
  LazyAutocovariance acov(y, s.means, s.autocov);
  const double c0 = acov.at(0);
  double between = 0.0;
  // With a single chain there is no between-chain term (rather than 0/0).
  if (m > 1) {
    double sq = 0.0;
    for (double mu : s.means) sq += (mu - grand) * (mu - grand);
    between = sq / static_cast<double>(m - 1);
  }
  // c0 is the within-chain variance with divisor n, since the autocovariance divides by m n;
  // adding the between-chain variance gives var_plus, and a non-positive or non-finite one, as for
  // constant chains, yields NaN.
  const double var_plus = c0 + between;
  if (!(std::isfinite(var_plus) && var_plus > 0.0)) return kNaN;
  const double mean_var = c0 * static_cast<double>(n) / static_cast<double>(n - 1);

  auto& rho = s.rho;
  rho.assign(n, 0.0);
  rho[0] = 1.0;
  rho[1] = 1.0 - (mean_var - acov.at(1)) / var_plus;
  double even = 1.0;
  double odd = rho[1];
  const std::ptrdiff_t len = static_cast<std::ptrdiff_t>(n);
  std::ptrdiff_t t = 1;
  // t < len - 3 keeps t + 2 inside rho; the loop stops at the first pair whose sum is not
  // positive.
  while (t < len - 3 && even + odd > 0.0) {
    even = 1.0 - (mean_var - acov.at(static_cast<std::size_t>(t + 1))) / var_plus;
    odd = 1.0 - (mean_var - acov.at(static_cast<std::size_t>(t + 2))) / var_plus;
    // A pair with a negative sum is not stored and stays zero.
    if (even + odd >= 0.0) {
      rho[static_cast<std::size_t>(t + 1)] = even;
      rho[static_cast<std::size_t>(t + 2)] = odd;
    }
    t += 2;
  }
  // max_t is the start index of the last pair examined; that pair's even term is kept when
  // positive, even if its pair ended the loop.
  const std::ptrdiff_t max_t = t - 2;
  if (even > 0.0) rho[static_cast<std::size_t>(max_t + 1)] = even;
  // Makes the pair sums non-increasing: a pair larger than the one before it is replaced by that
  // earlier pair's average, e.g. (0.6, 0.2) followed by (0.5, 0.4) turns the second into (0.4,
  // 0.4).
  for (std::ptrdiff_t u = 1; u <= max_t - 2; u += 2) {
    const auto k = static_cast<std::size_t>(u);
    if (rho[k + 1] + rho[k + 2] > rho[k - 1] + rho[k]) {
      const double avg = (rho[k - 1] + rho[k]) * 0.5;
      rho[k + 1] = avg;
      rho[k + 2] = avg;
    }
  }
  double sum = 0.0;
  for (std::ptrdiff_t i = 0; i <= max_t; ++i) sum += rho[static_cast<std::size_t>(i)];
  // Example: four half-chains of two draws never enter the loop, so max_t = -1, rho[0] = 1 and tau
  // = 0; the floor 1/log10(8) then gives ESS = 8 x log10 8, about 7.2.
  const double tau = -1.0 + 2.0 * sum + rho[static_cast<std::size_t>(max_t + 1)];
  for (double r : rho) {
    if (std::isnan(r)) return kNaN;
  }
  const double total = static_cast<double>(m * n);
  // For m n = 1000 the floor is 1/3, so ESS can reach three times the number of draws.
  return total / std::fmax(tau, 1.0 / std::log10(total));
}

// indicator_ess on half-chains that already passed the split guard.
double indicator_ess_halves(ChainsView halves, EssScratch& s) {
  const auto values = halves.values.first(halves.chains * halves.length);
  const double first = values.front();
  const bool constant = std::all_of(values.begin(), values.end(), [&](double x) { return x == first; });
  // A constant indicator has no variance and would give NaN below, so each of its half-draws
  // counts as one effective draw.
  if (constant) return static_cast<double>(halves.chains * halves.length);
  return ess_split_impl(halves, s);
}

// Tail ESS from the pooled sorted values (all draws) and the raw half-chains.
double ess_tail_impl(std::span<const double> sorted, ChainsView halves, std::vector<double>& indicators,
                     EssScratch& s) {
  // Takes the smaller ESS of the indicators x <= q at the 5% and 95% quantiles of all draws;
  // std::fmin ignores the NaN start, so one NaN side yields the other side's value. All-equal
  // draws, or halves too short to use, give NaN.
  if (sorted.empty() || sorted.front() == sorted.back()) return kNaN;
  if (!split_usable(halves)) return kNaN;
  const auto values = halves.values.first(halves.chains * halves.length);
  double result = kNaN;
  for (double p : {0.05, 0.95}) {
    const double q = sorted_quantile(sorted, p);
    indicators.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) indicators[i] = values[i] <= q ? 1.0 : 0.0;
    result = std::fmin(result, indicator_ess_halves({indicators, halves.chains, halves.length}, s));
  }
  return result;
}

// Sorted |x - med| of keyed values sorted ascending, without a second sort: the values below the
// median, read backwards, and those from it upwards are each already in order of distance.
void fold_sorted(std::span<const Keyed> sorted, double med, std::vector<Keyed>& out) {
  // Merges outward from the first value not below med, taking the lower value on equal distance.
  // Sorted 1, 2, 4, 7 with med 3 yields distances 1 (from 2), 1 (from 4), 2, 4, each with its
  // original index.
  const std::size_t total = sorted.size();
  out.resize(total);
  const auto split = static_cast<std::size_t>(
      std::partition_point(sorted.begin(), sorted.end(), [&](const Keyed& k) { return k.value < med; }) -
      sorted.begin());
  std::size_t left = split;  // next candidate is left - 1
  std::size_t right = split;
  for (std::size_t o = 0; o < total; ++o) {
    const bool take_left =
        left > 0 && (right == total || std::fabs(sorted[left - 1].value - med) <= std::fabs(sorted[right].value - med));
    const Keyed& k = take_left ? sorted[--left] : sorted[right++];
    out[o] = {std::fabs(k.value - med), k.index};
  }
}

// Buffers that one job reuses for every parameter of its block, so repeated calls keep their
// capacity instead of allocating afresh.
struct Workspace {
  std::vector<double> halves;
  std::vector<double> pooled;
  std::vector<double> sorted_halves;
  std::vector<double> scores;
  std::vector<double> indicators;
  std::vector<double> means;
  std::vector<Keyed> keyed;
  std::vector<Keyed> folded;
  KeyedSorter sorter;
  EssScratch ess;
};

// Diagnostics of one parameter whose m chains of n >= 1 draws are stored chain after chain in x.
// `table` holds the scores of the integral ranks of 2m floor(n/2) values, or is empty.
ParamDiagnostics diagnose(std::span<const double> x, std::size_t m, std::size_t n, std::string_view name,
                          std::span<const double> table, Workspace& w) {
  // A single non-finite draw makes every value of the parameter NaN, mean and interval included.
  for (double v : x) {
    if (!std::isfinite(v)) return unavailable_parameter(name);
  }
  ParamDiagnostics out;
  out.name = std::string(name);
  std::tie(out.mean, out.std) = scaled_moments(x);
  out.ess_bulk = out.ess_tail = out.r_hat = out.mcse_mean = kNaN;

  const ChainsView all{x, m, n};
  // Four draws per chain give half-chains of at least two draws, which the split ESS and R-hat
  // need.
  const bool split_ok = n >= 4 && m >= 1;
  ChainsView halves{{}, 0, 0};
  std::span<const double> pooled;
  if (split_ok) {
    // For an even count the half-chains are the chains themselves, cut in the middle.
    halves = n % 2 == 0 ? ChainsView{x, 2 * m, n / 2} : split_into(all, w.halves);
    const auto half_values = halves.values.first(halves.chains * halves.length);
    fill_keyed(half_values, w.keyed);
    w.sorter.sort(w.keyed);
    w.sorted_halves.resize(w.keyed.size());
    for (std::size_t i = 0; i < w.keyed.size(); ++i) w.sorted_halves[i] = w.keyed[i].value;
    // For even n the halves contain every draw, so their sorted values double as the pooled sort;
    // for odd n the halves leave out the middle draws, so all of x is sorted separately.
    if (n % 2 == 0) {
      pooled = w.sorted_halves;
    } else {
      w.pooled.assign(x.begin(), x.end());
      std::sort(w.pooled.begin(), w.pooled.end());
      pooled = w.pooled;
    }
  } else {
    // Without halves, ess_tail_impl returns NaN and the function stops after the interval and the
    // tail ESS.
    w.pooled.assign(x.begin(), x.end());
    std::sort(w.pooled.begin(), w.pooled.end());
    pooled = w.pooled;
  }
  std::tie(out.hdi_lower, out.hdi_upper) = hdi_interval_sorted(pooled);
  out.ess_tail = ess_tail_impl(pooled, halves, w.indicators, w.ess);
  if (!split_ok) return out;

  w.scores.resize(w.keyed.size());
  const ChainsView score_view{w.scores, halves.chains, halves.length};
  // Bulk: rank scores of the half values, from which both the bulk ESS and a first R-hat are
  // taken.
  scores_from_sorted(w.keyed, w.scores, table);
  out.ess_bulk = ess_split_impl(score_view, w.ess);
  const double bulk = basic_r_hat_impl(score_view, w.means);

  // Tail: the same scores taken on distance from the median, reusing the sorted order through
  // fold_sorted instead of sorting again.
  const double med = sorted_quantile(w.sorted_halves, 0.5);
  fold_sorted(w.keyed, med, w.folded);
  scores_from_sorted(w.folded, w.scores, table);
  const double tail = basic_r_hat_impl(score_view, w.means);
  out.r_hat = std::fmax(bulk, tail);

  // The standard error of the mean uses the ESS of the raw half-chain values, not the ESS of the
  // scores.
  const double mean_ess = ess_split_impl(halves, w.ess);
  out.mcse_mean = mean_ess > 0.0 ? out.std / std::sqrt(mean_ess) : kNaN;
  return out;
}

// Uniform access to the two draw layouts.
struct NestedAccess {
  NestedDraws draws;
  std::size_t chains() const { return draws.size(); }
  std::size_t draw_count(std::size_t c) const { return draws[c].size(); }
  bool chain_consistent(std::size_t) const { return true; }
  std::span<const double> draw(std::size_t c, std::size_t d) const { return draws[c][d]; }
};

struct FlatAccess {
  FlatDraws draws;
  std::size_t chains() const { return draws.size(); }
  std::size_t draw_count(std::size_t c) const { return draws[c].draws; }
  bool chain_consistent(std::size_t c) const {
    // The buffer must hold exactly draws x width values; a product that overflows fails the check.
    const auto product = zorvik_platform::arith::checked_mul(draws[c].draws, draws[c].width);
    return product && *product == draws[c].values.size();
  }
  std::span<const double> draw(std::size_t c, std::size_t d) const {
    const auto& chain = draws[c];
    // A chain whose buffer is shorter than draws x width shows the short draw, which then fails the
    // width check instead of reading past the end.
    const std::size_t begin = std::min(d * chain.width, chain.values.size());
    const std::size_t len = std::min(chain.width, chain.values.size() - begin);
    return chain.values.subspan(begin, len);
  }
};

// Draws form a rectangle when there is at least one chain and one draw, every chain has the first
// chain's draw count and a consistent buffer, and every draw has one value per name.
template <class Access>
bool rectangular(const Access& access, std::size_t width) {
  const std::size_t m = access.chains();
  if (m == 0) return false;
  const std::size_t n = access.draw_count(0);
  if (n == 0) return false;
  for (std::size_t c = 0; c < m; ++c) {
    if (access.draw_count(c) != n || !access.chain_consistent(c)) return false;
    for (std::size_t d = 0; d < n; ++d) {
      if (access.draw(c, d).size() != width) return false;
    }
  }
  return true;
}

template <class Access>
DiagnosticsReport compute_impl(const Access& access, std::span<const std::string> names,
                               std::span<const double> accept_rates, std::uint64_t divergences) {
  DiagnosticsReport report;
  const std::size_t p = names.size();
  const std::size_t m = access.chains();
  const std::size_t n = m > 0 ? access.draw_count(0) : 0;
  report.accept_rates.assign(accept_rates.begin(), accept_rates.end());
  report.chains = m;
  report.draws = n;
  report.divergences = divergences;
  report.params.resize(p);
  // Anything else reports every parameter as unavailable, keeping the names and the counts set
  // above.
  if (!rectangular(access, p)) {
    for (std::size_t j = 0; j < p; ++j) report.params[j] = unavailable_parameter(names[j]);
    return report;
  }
  // Scores of the integral ranks for 2m floor(n/2) half values, computed once and read by every
  // job; none are needed when the split is skipped.
  const std::vector<double> table = n >= 4 ? score_table(2 * m * (n / 2)) : std::vector<double>{};
  // Parameters go out in blocks so that each job transposes its block once and reuses one workspace.
  const std::size_t block = std::clamp<std::size_t>(p / 64, 1, 16);
  const std::size_t jobs = (p + block - 1) / block;
  const std::size_t total = m * n;
  // Each job writes only its own slots of the pre-sized result list, so results keep parameter order
  // whatever the number of workers.
  zorvik_platform::parallel::parallel_for(jobs, [&](std::size_t b) {
    const std::size_t j0 = b * block;
    const std::size_t j1 = std::min(p, j0 + block);
    const std::size_t width = j1 - j0;
    // Transposes the block into parameter-major columns: parameter k's draws start at columns[k x
    // total], chain after chain, the layout diagnose expects.
    std::vector<double> columns(width * total);
    for (std::size_t c = 0; c < m; ++c) {
      for (std::size_t d = 0; d < n; ++d) {
        const double* row = access.draw(c, d).data() + j0;
        double* dst = columns.data() + c * n + d;
        for (std::size_t k = 0; k < width; ++k) dst[k * total] = row[k];
      }
    }
    Workspace w;
    for (std::size_t k = 0; k < width; ++k) {
      report.params[j0 + k] =
          diagnose(std::span<const double>(columns).subspan(k * total, total), m, n, names[j0 + k], table, w);
    }
  });
  return report;
}

}  // namespace

// ---- Entry points ---------------------------------------------------------------------------------

DiagnosticsReport compute_diagnostics(NestedDraws draws, std::span<const std::string> names,
                                      std::span<const double> accept_rates, std::uint64_t divergences) {
  return compute_impl(NestedAccess{draws}, names, accept_rates, divergences);
}

DiagnosticsReport compute_diagnostics(FlatDraws draws, std::span<const std::string> names,
                                      std::span<const double> accept_rates, std::uint64_t divergences) {
  return compute_impl(FlatAccess{draws}, names, accept_rates, divergences);
}

ParamDiagnostics parameter_diagnostics(NestedDraws draws, std::size_t j, std::string_view name) {
  // Copies column j out of the nested draws, using the first chain's draw count for every chain,
  // and diagnoses it without a score table, so every rank score is computed directly.
  const std::size_t m = draws.size();
  const std::size_t n = m > 0 ? draws[0].size() : 0;
  std::vector<double> column(m * n);
  for (std::size_t c = 0; c < m; ++c) {
    for (std::size_t d = 0; d < n; ++d) column[c * n + d] = draws[c][d][j];
  }
  // No chains or no draws gives the all-NaN result.
  if (column.empty()) return unavailable_parameter(name);
  Workspace w;
  return diagnose(column, m, n, name, {}, w);
}

ParamDiagnostics unavailable_parameter(std::string_view name) {
  return {std::string(name), kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
}

std::pair<double, double> scaled_moments(std::span<const double> values) {
  // Feeds the values to the callback form of scaled_moments, stopping as soon as its visitor
  // returns false.
  return scaled_moments([values](auto&& visit) {
    for (double x : values) {
      if (!visit(x)) return;
    }
  });
}

// ---- Building blocks ------------------------------------------------------------------------------

Chains chains_from(const std::vector<std::vector<double>>& lists) {
  // The first list fixes the length: shorter lists are padded with NaN and longer ones are cut,
  // e.g. {1, 2, 3} and {4} give 1, 2, 3, 4, NaN, NaN.
  Chains out;
  out.chains = lists.size();
  out.length = lists.empty() ? 0 : lists.front().size();
  out.values.reserve(out.chains * out.length);
  for (const auto& chain : lists) {
    for (std::size_t t = 0; t < out.length; ++t) out.values.push_back(t < chain.size() ? chain[t] : kNaN);
  }
  return out;
}

double sorted_quantile(std::span<const double> sorted, double p) {
  // Linear interpolation at h = p (count - 1) over a non-empty ascending span; for 5 values and p
  // = 0.05, h = 0.2 gives 0.8 sorted[0] + 0.2 sorted[1].
  const std::size_t count = sorted.size();
  const double h = p * static_cast<double>(count - 1);
  const auto j = static_cast<std::size_t>(std::floor(h));
  const std::size_t c = std::min(static_cast<std::size_t>(std::ceil(h)), count - 1);
  const double d = h - static_cast<double>(j);
  return d * sorted[c] + (1.0 - d) * sorted[j];
}

std::pair<double, double> hdi_interval_sorted(std::span<const double> sorted) {
  // Narrowest window of ceil(0.94 count) consecutive sorted values, where the first window of
  // least width wins; for 100 values the window holds 94 and seven start points are tried.
  const std::size_t count = sorted.size();
  if (count == 0) return {kNaN, kNaN};
  std::size_t k = zorvik_platform::arith::saturating_u64(std::ceil(0.94 * static_cast<double>(count)));
  k = std::clamp<std::size_t>(k, 1, count);
  std::size_t best = 0;
  double best_width = sorted[k - 1] - sorted[0];
  for (std::size_t i = 1; i + k <= count; ++i) {
    const double width = sorted[i + k - 1] - sorted[i];
    if (width < best_width) {
      best_width = width;
      best = i;
    }
  }
  return {sorted[best], sorted[best + k - 1]};
}

double inverse_normal_cdf(double p) {
  // Acklam's coefficients.
  static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                                 1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                 6.680131188771972e+01, -1.328068155288572e+01};
  static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                 -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                 3.754408661907416e+00};
  // Below p_low the tail formula in q = sqrt(-2 ln p) is used, above p_high the same formula on 1
  // - p with its sign flipped, and between them a rational function of p - 0.5.
  constexpr double p_low = 0.02425;
  constexpr double p_high = 0.97575;
  if (p <= 0.0) return -kInf;
  if (p >= 1.0) return kInf;
  if (p < p_low) {
    const double q = std::sqrt(-2.0 * std::log(p));
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  }
  if (p <= p_high) {
    const double q = p - 0.5;
    const double r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
  }
  // A NaN p fails every comparison above and reaches this branch, which returns NaN.
  const double q = std::sqrt(-2.0 * std::log(1.0 - p));
  return -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
         ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
}

Chains split_chains(ChainsView chains) {
  Chains out;
  const ChainsView v = split_into(chains, out.values);
  out.chains = v.chains;
  out.length = v.length;
  return out;
}

Chains rank_normalize(ChainsView chains) {
  Chains out;
  out.chains = chains.chains;
  out.length = chains.length;
  std::vector<Keyed> keyed;
  fill_keyed(chains.values.first(chains.chains * chains.length), keyed);
  sort_keyed(keyed);
  out.values.resize(keyed.size());
  scores_from_sorted(keyed, out.values, {});
  return out;
}

double basic_r_hat(ChainsView chains) {
  std::vector<double> means;
  return basic_r_hat_impl(chains, means);
}

double r_hat_chains(ChainsView chains) {
  // Split R-hat on copies: the larger of the rank-normalized R-hat and the R-hat of distances from
  // the median, as diagnose computes them.
  const Chains halves = split_chains(chains);
  if (!split_usable(halves.view())) return kNaN;
  const double bulk = basic_r_hat(rank_normalize(halves.view()).view());
  std::vector<double> sorted = halves.values;
  std::sort(sorted.begin(), sorted.end());
  const double med = sorted_quantile(sorted, 0.5);
  Chains folded = halves;
  for (double& v : folded.values) v = std::fabs(v - med);
  const double tail = basic_r_hat(rank_normalize(folded.view()).view());
  return std::fmax(bulk, tail);
}

Chains normalize_chains(ChainsView chains) {
  Chains out;
  out.chains = chains.chains;
  out.length = chains.length;
  normalize_into(chains, out.values);
  return out;
}

double ess_split(ChainsView chains) {
  EssScratch s;
  return ess_split_impl(chains, s);
}

double indicator_ess(ChainsView chains) {
  const Chains halves = split_chains(chains);
  if (!split_usable(halves.view())) return kNaN;
  EssScratch s;
  return indicator_ess_halves(halves.view(), s);
}

double ess_tail_chains(ChainsView chains) {
  std::vector<double> sorted(chains.values.begin(), chains.values.begin() + chains.chains * chains.length);
  std::sort(sorted.begin(), sorted.end());
  const Chains halves = split_chains(chains);
  std::vector<double> indicators;
  EssScratch s;
  return ess_tail_impl(sorted, halves.view(), indicators, s);
}

void make_twiddles(std::size_t length, std::vector<double>& twiddle_re, std::vector<double>& twiddle_im) {
  // Twiddle q is e^(-2 pi i q / length), for q below length / 2.
  const std::size_t half = length / 2;
  twiddle_re.resize(half);
  twiddle_im.resize(half);
  for (std::size_t q = 0; q < half; ++q) {
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(q) / static_cast<double>(length);
    twiddle_re[q] = std::cos(angle);
    twiddle_im[q] = std::sin(angle);
  }
}

void fft_in_place(std::span<double> re, std::span<double> im, std::span<const double> twiddle_re,
                  std::span<const double> twiddle_im) {
  // In-place iterative radix-2 transform whose length must be a power of two, with twiddles made
  // for that length. Bit reversal reorders the input, then each stage of size s combines
  // half-blocks using twiddles at stride length / s; for length 8 the first stage uses only
  // twiddle 0 and the last uses twiddles 0 to 3.
  const std::size_t len = re.size();
  if (len < 2) return;
  for (std::size_t i = 1, j = 0; i < len; ++i) {
    std::size_t bit = len >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (std::size_t size = 2; size <= len; size <<= 1) {
    const std::size_t half = size / 2;
    const std::size_t stride = len / size;
    for (std::size_t b = 0; b < len; b += size) {
      for (std::size_t i = 0; i < half; ++i) {
        const double wr = twiddle_re[i * stride];
        const double wi = twiddle_im[i * stride];
        const std::size_t lo = b + i;
        const std::size_t hi = lo + half;
        const double ur = wr * re[hi] - wi * im[hi];
        const double ui = wr * im[hi] + wi * re[hi];
        re[hi] = re[lo] - ur;
        im[hi] = im[lo] - ui;
        re[lo] = re[lo] + ur;
        im[lo] = im[lo] + ui;
      }
    }
  }
}

LazyAutocovariance::LazyAutocovariance(ChainsView chains, std::span<const double> means,
                                       AutocovarianceScratch& scratch)
    : s_(scratch), m_(chains.chains), n_(chains.chains > 0 ? chains.length : 0) {
  // Zero-padding to at least 2n keeps the circular correlation from wrapping lags around; n = 100
  // gives 256, so the limit of direct lags is 4 log2(256) = 32.
  fft_length_ = n_ == 0 ? 1 : std::bit_ceil(2 * n_);
  limit_ = n_ == 0 ? 0 : 4 * static_cast<std::size_t>(std::countr_zero(fft_length_));
  s_.deviations.resize(m_ * n_);
  for (std::size_t j = 0; j < m_; ++j) {
    const auto chain = chains.chain(j);
    for (std::size_t t = 0; t < n_; ++t) s_.deviations[j * n_ + t] = chain[t] - means[j];
  }
  s_.cache.clear();
  s_.cache.reserve(n_);
}

double LazyAutocovariance::at(std::size_t k) {
  // Lag k autocovariance is summed over chains and divided by m n; lags are filled in order, and
  // reaching the limit replaces the direct sums with one FFT that fills all n lags.
  const double scale = static_cast<double>(m_ * n_);
  while (s_.cache.size() <= k) {
    const std::size_t lag = s_.cache.size();
    if (lag >= limit_) {
      compute_all_by_fft();
      break;
    }
    // Each chain's products are summed in four interleaved lanes so that the loop is not bound by the
    // latency of one chain of additions; lanes and chains are then added in a fixed order.
    double sum = 0.0;
    const std::size_t count = n_ - lag;
    for (std::size_t j = 0; j < m_; ++j) {
      const double* y = s_.deviations.data() + j * n_;
      const double* z = y + lag;
      double lane[4] = {0.0, 0.0, 0.0, 0.0};
      std::size_t t = 0;
      for (; t + 4 <= count; t += 4) {
        lane[0] += z[t] * y[t];
        lane[1] += z[t + 1] * y[t + 1];
        lane[2] += z[t + 2] * y[t + 2];
        lane[3] += z[t + 3] * y[t + 3];
      }
      for (; t < count; ++t) lane[0] += z[t] * y[t];
      sum += (lane[0] + lane[1]) + (lane[2] + lane[3]);
    }
    s_.cache.push_back(sum / scale);
  }
  return s_.cache[k];
}

void LazyAutocovariance::compute_all_by_fft() {
  const std::size_t len = fft_length_;
  if (s_.twiddle_length != len) {
    make_twiddles(len, s_.twiddle_re, s_.twiddle_im);
    s_.twiddle_length = len;
  }
  s_.re.resize(len);
  s_.im.resize(len);
  s_.power.assign(len, 0.0);
  // Two chains share one complex transform, one as real and one as imaginary part; an odd last
  // chain runs with a zero imaginary part.
  for (std::size_t pair = 0; 2 * pair < m_; ++pair) {
    std::fill(s_.re.begin(), s_.re.end(), 0.0);
    std::fill(s_.im.begin(), s_.im.end(), 0.0);
    std::copy_n(s_.deviations.begin() + static_cast<std::ptrdiff_t>(2 * pair * n_), n_, s_.re.begin());
    if (2 * pair + 1 < m_) {
      std::copy_n(s_.deviations.begin() + static_cast<std::ptrdiff_t>((2 * pair + 1) * n_), n_, s_.im.begin());
    }
    fft_in_place(s_.re, s_.im, s_.twiddle_re, s_.twiddle_im);
    // With z = x + i y: |X_k|^2 + |Y_k|^2 = (|Z_k|^2 + |Z_(L-k)|^2) / 2.
    for (std::size_t k = 0; k < len; ++k) {
      const std::size_t r = (len - k) % len;
      s_.power[k] += 0.5 * (s_.re[k] * s_.re[k] + s_.im[k] * s_.im[k] + s_.re[r] * s_.re[r] + s_.im[r] * s_.im[r]);
    }
  }
  // The summed power spectrum is real and symmetric, so a forward transform gives the same real
  // part as the inverse one up to the factor len, which the scale below removes together with m n.
  std::copy(s_.power.begin(), s_.power.end(), s_.re.begin());
  std::fill(s_.im.begin(), s_.im.end(), 0.0);
  fft_in_place(s_.re, s_.im, s_.twiddle_re, s_.twiddle_im);
  const double scale = static_cast<double>(m_ * n_ * len);
  s_.cache.resize(n_);
  for (std::size_t t = 0; t < n_; ++t) s_.cache[t] = s_.re[t] / scale;
}

// ---- Transition telemetry -------------------------------------------------------------------------

TransitionDiagnostics compute_transition_diagnostics(std::span<const std::vector<hmc::TransitionStats>> chains) {
  using zorvik_platform::arith::saturating_add;
  TransitionDiagnostics out;
  out.chains.reserve(chains.size());
  double accept_sum_all = 0.0;
  double energy_sum_all = 0.0;
  for (std::size_t c = 0; c < chains.size(); ++c) {
    const auto& records = chains[c];
    ChainTransitionDiagnostics chain;
    chain.chain = c;
    chain.transitions = records.size();
    double accept_sum = 0.0;
    double energy_sum = 0.0;
    double step_sum = 0.0;
    // Acceptance, divergences and accepted transitions count only non-warmup records, while energy
    // error, step size, leapfrog steps and tree depth include warmup too.
    for (const auto& r : records) {
      if (r.is_warmup) {
        ++chain.warmup_transitions;
      } else {
        if (r.divergent) ++chain.divergences;
        if (r.accepted) ++chain.accepted_transitions;
        accept_sum += r.accept_prob;
        accept_sum_all += r.accept_prob;
      }
      energy_sum += r.energy_error;
      energy_sum_all += r.energy_error;
      step_sum += r.step_size;
      const double mag = std::fabs(r.energy_error);
      if (mag > chain.max_abs_energy_error) chain.max_abs_energy_error = mag;
      chain.total_leapfrog_steps = saturating_add(chain.total_leapfrog_steps, r.num_leapfrog_steps);
      // A record without a tree depth leaves the maximum alone, and the maximum stays empty if no
      // record has one.
      if (r.tree_depth && (!chain.max_tree_depth || *r.tree_depth > *chain.max_tree_depth)) {
        chain.max_tree_depth = r.tree_depth;
      }
    }
    chain.draw_transitions = chain.transitions - chain.warmup_transitions;
    // Mean acceptance divides by draw transitions, while mean energy error and step size divide by
    // all transitions; a chain with none keeps the default.
    if (chain.draw_transitions > 0) chain.mean_accept_prob = accept_sum / static_cast<double>(chain.draw_transitions);
    if (chain.transitions > 0) {
      chain.mean_energy_error = energy_sum / static_cast<double>(chain.transitions);
      chain.mean_step_size = step_sum / static_cast<double>(chain.transitions);
    }
    out.total_transitions = saturating_add(out.total_transitions, chain.transitions);
    out.total_warmup_transitions = saturating_add(out.total_warmup_transitions, chain.warmup_transitions);
    out.total_draw_transitions = saturating_add(out.total_draw_transitions, chain.draw_transitions);
    out.total_divergences = saturating_add(out.total_divergences, chain.divergences);
    out.total_leapfrog_steps = saturating_add(out.total_leapfrog_steps, chain.total_leapfrog_steps);
    if (chain.max_abs_energy_error > out.max_abs_energy_error) out.max_abs_energy_error = chain.max_abs_energy_error;
    out.chains.push_back(chain);
  }
  if (out.total_draw_transitions > 0) {
    out.mean_accept_prob = accept_sum_all / static_cast<double>(out.total_draw_transitions);
  }
  if (out.total_transitions > 0) out.mean_energy_error = energy_sum_all / static_cast<double>(out.total_transitions);
  return out;
}

}  // namespace zorvik_core::diagnostics

// ---- Forecast posteriors --------------------------------------------------------------------------

namespace zorvik_core::forecast_diagnostics {
namespace {

// Sets ESS, R-hat and the standard error of the mean to NaN while keeping mean, std and interval:
// for every parameter when there are no chains or any chain has fewer than min_draws_per_chain
// draws, and per parameter when it never moves or has a non-finite draw.
template <class Access>
void withhold_chain_quantities(const Access& access, diagnostics::DiagnosticsReport& report) {
  const std::size_t p = report.params.size();
  const std::size_t m = access.chains();
  auto withhold = [](diagnostics::ParamDiagnostics& d) {
    d.ess_bulk = d.ess_tail = d.r_hat = d.mcse_mean = std::numeric_limits<double>::quiet_NaN();
  };
  if (m == 0) {
    for (auto& d : report.params) withhold(d);
    return;
  }
  // A draw of the wrong width leaves the report as it is: every parameter is already all-NaN.
  for (std::size_t c = 0; c < m; ++c) {
    if (!access.chain_consistent(c)) return;
    for (std::size_t d = 0; d < access.draw_count(c); ++d) {
      if (access.draw(c, d).size() != p) return;
    }
  }
  bool too_short = false;
  for (std::size_t c = 0; c < m; ++c) too_short = too_short || access.draw_count(c) < min_draws_per_chain;
  if (too_short) {
    for (auto& d : report.params) withhold(d);
    return;
  }
  // One pass over the draws in storage order marks the parameters that move or are not finite.
  const auto first = access.draw(0, 0);
  std::vector<char> moves(p, 0);
  std::vector<char> non_finite(p, 0);
  for (std::size_t c = 0; c < m; ++c) {
    for (std::size_t d = 0; d < access.draw_count(c); ++d) {
      const auto row = access.draw(c, d);
      for (std::size_t j = 0; j < p; ++j) {
        if (!std::isfinite(row[j])) non_finite[j] = 1;
        if (!(row[j] == first[j])) moves[j] = 1;
      }
    }
  }
  for (std::size_t j = 0; j < p; ++j) {
    if (non_finite[j] || !moves[j]) withhold(report.params[j]);
  }
}

}  // namespace

diagnostics::DiagnosticsReport parameter_diagnostics(diagnostics::NestedDraws draws, std::span<const std::string> names) {
  auto report = diagnostics::compute_diagnostics(draws, names, {}, 0);
  withhold_chain_quantities(diagnostics::NestedAccess{draws}, report);
  return report;
}

diagnostics::DiagnosticsReport parameter_diagnostics(diagnostics::FlatDraws draws, std::span<const std::string> names) {
  auto report = diagnostics::compute_diagnostics(draws, names, {}, 0);
  withhold_chain_quantities(diagnostics::FlatAccess{draws}, report);
  return report;
}

}  // namespace zorvik_core::forecast_diagnostics
