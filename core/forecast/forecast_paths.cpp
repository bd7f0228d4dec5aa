#include "core/forecast/forecast_paths.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "platform/parallel/parallel.hpp"

namespace zorvik_core::forecast_common {

PathArray::PathArray(std::vector<std::uint64_t> draws_per_chain, std::size_t horizon)
    : draws_per_chain_(std::move(draws_per_chain)), horizon_(horizon) {
  chain_offset_.reserve(draws_per_chain_.size());
  for (std::uint64_t d : draws_per_chain_) {
    chain_offset_.push_back(total_draws_);
    total_draws_ += static_cast<std::size_t>(d);
  }
  values_.assign(total_draws_ * horizon_, 0.0);
}

namespace {

constexpr std::uint64_t kExponentBits = 0x7FF0000000000000ULL;
constexpr std::uint64_t kExponentOne = 0x0010000000000000ULL;

// Adding one to the exponent field carries into the sign bit exactly when the field is all ones: an infinity
// or a NaN. OR-ing the carries of many values tests them all without a branch per value, so the summaries
// fold the test into their own first pass instead of reading the block once more.
inline std::uint64_t exponent_carry(double v) {
  return (std::bit_cast<std::uint64_t>(v) & kExponentBits) + kExponentOne;
}
inline bool carried(std::uint64_t carries) { return (carries >> 63) != 0; }

std::unexpected<BayesianForecastError> non_finite_paths() {
  return std::unexpected(BayesianForecastError::numerical_failure("forecast contains a non-finite value"));
}

// The horizon of an array with at least one chain, a draw in every chain and a positive horizon; the values
// are not looked at.
std::expected<std::size_t, BayesianForecastError> checked_horizon(const PathArray& paths) {
  bool empty = paths.chains() == 0 || paths.horizon() == 0;
  for (std::uint64_t d : paths.draws_per_chain()) empty = empty || d == 0;
  if (empty) {
    return std::unexpected(
        BayesianForecastError::invalid_configuration("forecast must contain at least one non-empty path per chain"));
  }
  // One block holds every path, so all share the horizon by construction.
  return paths.horizon();
}

bool all_finite(std::span<const double> values) {
  // A block at a time, so a non-finite value early in a long array stops the scan soon.
  constexpr std::size_t kBlock = 1024;
  for (std::size_t start = 0; start < values.size(); start += kBlock) {
    const std::size_t end = std::min(values.size(), start + kBlock);
    std::uint64_t carries = 0;
    for (std::size_t i = start; i < end; ++i) carries |= exponent_carry(values[i]);
    if (carried(carries)) return false;
  }
  return true;
}

}  // namespace

std::expected<std::size_t, BayesianForecastError> validate_paths(const PathArray& paths) {
  auto horizon = checked_horizon(paths);
  if (!horizon) return horizon;
  if (!all_finite(paths.values())) return non_finite_paths();
  return horizon;
}

std::expected<std::vector<double>, BayesianForecastError> path_means(const PathArray& paths) {
  auto horizon = checked_horizon(paths);
  if (!horizon) return std::unexpected(std::move(horizon.error()));
  // The arithmetic of diagnostics::scaled_moments (its mean only), run over every step at once: one pass
  // along the block in storage order keeps each step's sum in draw order, so the results are those of
  // scaled_moments over each gathered column bit for bit, while the steps' sums no longer wait on each
  // other and no column is gathered. The values are finite here (validated), so its NaN case cannot arise.
  const std::size_t h = *horizon;
  const std::size_t n = paths.total_draws();
  const std::span<const double> values = paths.values();
  std::vector<double> shift(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(h));
  std::vector<double> spread(h, 0.0);
  // The spread pass also tests every value for finiteness.
  std::uint64_t carries = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = values.data() + i * h;
    for (std::size_t t = 0; t < h; ++t) {
      spread[t] = std::max(spread[t], std::fabs(row[t] - shift[t]));
      carries |= exponent_carry(row[t]);
    }
  }
  if (carried(carries)) return non_finite_paths();
  for (std::size_t t = 0; t < h; ++t) {
    if (std::isfinite(spread[t])) continue;
    // The differences overflowed: values of both signs near the ends of the range.
    shift[t] = 0.0;
    spread[t] = 0.0;
    for (std::size_t i = 0; i < n; ++i) spread[t] = std::max(spread[t], std::fabs(values[i * h + t]));
  }
  std::vector<double> scale(h);
  for (std::size_t t = 0; t < h; ++t) scale[t] = spread[t] > 0.0 ? spread[t] : 1.0;
  std::vector<double> sums(h, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = values.data() + i * h;
    for (std::size_t t = 0; t < h; ++t) sums[t] += (row[t] - shift[t]) / scale[t];
  }
  std::vector<double> means(h);
  for (std::size_t t = 0; t < h; ++t) {
    means[t] = shift[t] + spread[t] * (sums[t] / static_cast<double>(n));
  }
  return means;
}

namespace {

// Keys whose unsigned order is the IEEE 754 total order of the doubles (-0 before +0).
inline std::uint64_t total_order_key(double x) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  return (bits >> 63) != 0 ? ~bits : bits | 0x8000000000000000ULL;
}

inline double from_total_order_key(std::uint64_t key) {
  return std::bit_cast<double>((key >> 63) != 0 ? key & 0x7FFFFFFFFFFFFFFFULL : ~key);
}

// Sorts the keys ascending: byte-wise least-significant-digit radix sort for long lists (bytes that every
// key shares are skipped), a comparison sort for short ones. Equal keys are equal bit patterns, so the
// order of ties cannot show.
void sort_keys(std::span<std::uint64_t> keys, std::span<std::uint64_t> scratch) {
  const std::size_t n = keys.size();
  if (n < 512) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  std::uint64_t* from = keys.data();
  std::uint64_t* to = scratch.data();
  for (unsigned shift = 0; shift < 64; shift += 8) {
    std::size_t count[256] = {};
    for (std::size_t i = 0; i < n; ++i) ++count[(from[i] >> shift) & 0xFF];
    if (count[(from[0] >> shift) & 0xFF] == n) continue;
    std::size_t offset = 0;
    for (std::size_t& c : count) {
      const std::size_t here = c;
      c = offset;
      offset += here;
    }
    for (std::size_t i = 0; i < n; ++i) to[count[(from[i] >> shift) & 0xFF]++] = from[i];
    std::swap(from, to);
  }
  if (from != keys.data()) std::copy(from, from + n, keys.data());
}

// Forecasts of at most this many values (draws x steps) are summarised on the calling thread.
constexpr std::size_t kSerialQuantileValues = std::size_t{1} << 16;
// Up to this many order statistics per step are selected; more are read off a full sort.
constexpr std::size_t kMostSelectedRanks = 8;
// Selection spreads a step's keys over this many buckets of equal key ranges.
constexpr std::size_t kBuckets = 256;

// The order statistics (0-based ranks into n sorted values) that sorted_quantile reads for the
// probabilities, ascending and without repeats.
std::vector<std::size_t> needed_ranks(std::size_t n, std::span<const double> probabilities) {
  const double last = static_cast<double>(n - 1);
  std::vector<std::size_t> ranks;
  for (double p : probabilities) {
    const double h = p * last;
    if (last <= h) {
      ranks.push_back(n - 1);
      continue;
    }
    const auto j = static_cast<std::size_t>(std::floor(h));
    ranks.push_back(j);
    ranks.push_back(j + 1);
  }
  std::sort(ranks.begin(), ranks.end());
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
  return ranks;
}

struct StepScratch {
  // Left uninitialised: every place is written before it is read.
  explicit StepScratch(std::size_t n)
      : key_buffer(std::make_unique_for_overwrite<std::uint64_t[]>(n + 1)),
        value_buffer(std::make_unique_for_overwrite<double[]>(n)),
        keys(key_buffer.get(), n + 1),
        sorted(value_buffer.get(), n) {}
  std::unique_ptr<std::uint64_t[]> key_buffer;
  std::unique_ptr<double[]> value_buffer;
  std::span<std::uint64_t> keys;  // the gathered buckets' keys, or the radix sort's second buffer
  std::span<double> sorted;       // the step's values by rank (only the needed ranks when selected)
};

// Writes the value of each of `ranks` (ascending, each at least `offset` and below offset + keys.size()) into
// sorted[rank], where keys holds the values of ranks offset, offset + 1, ... in some order. Each rank is
// selected by one partition of what lies above the previous one; keys are reordered.
void select_ranks(std::span<std::uint64_t> keys, std::span<const std::size_t> ranks, std::size_t offset,
                  std::span<double> sorted) {
  // Invariant: keys[0, low) are the low smallest, in order, and no key after them is smaller.
  std::size_t low = 0;
  const auto first = keys.begin();
  for (std::size_t rank : ranks) {
    const std::size_t r = rank - offset;
    if (r == low) {
      std::iter_swap(first + static_cast<std::ptrdiff_t>(r),
                     std::min_element(first + static_cast<std::ptrdiff_t>(r), keys.end()));
    } else {
      std::nth_element(first + static_cast<std::ptrdiff_t>(low), first + static_cast<std::ptrdiff_t>(r), keys.end());
    }
    sorted[rank] = from_total_order_key(keys[r]);
    low = r + 1;
  }
}

// The smallest and largest of a step's values, as keys bounding the step's keys. Doubles compare without
// telling -0 from +0, so a zero bound takes the zero key on the safe side.
class StepRange {
 public:
  void add(double value) {
    smallest_ = value < smallest_ ? value : smallest_;
    largest_ = value > largest_ ? value : largest_;
  }
  std::uint64_t lowest() const { return total_order_key(smallest_ == 0.0 ? -0.0 : smallest_); }
  std::uint64_t highest() const { return total_order_key(largest_ == 0.0 ? 0.0 : largest_); }

 private:
  double smallest_ = std::numeric_limits<double>::infinity();
  double largest_ = -std::numeric_limits<double>::infinity();
};

// A step's keys counted in kBuckets equal ranges of its key range. Buckets keep the keys' order (a key in a
// lower bucket is smaller), so the counts tell which bucket holds a rank and which ranks its keys take.
class StepBuckets {
 public:
  explicit StepBuckets(const StepRange& range) : lowest_(range.lowest()) {
    // (highest - lowest) >> shift_ is below kBuckets.
    const int width = std::bit_width(range.highest() - lowest_);
    shift_ = width > 8 ? width - 8 : 0;
  }
  std::size_t of(std::uint64_t key) const { return static_cast<std::size_t>((key - lowest_) >> shift_); }
  void count(std::uint64_t key) { ++counts_[of(key)]; }
  std::uint32_t size(std::size_t bucket) const { return counts_[bucket]; }

 private:
  std::uint64_t lowest_ = 0;
  int shift_ = 0;
  std::array<std::uint32_t, kBuckets> counts_{};
};

// Writes the value of each of `ranks` (ascending, at most kMostSelectedRanks) into sorted[rank] without
// ordering the step: the counts tell which bucket holds each rank, a pass gathers the keys of those buckets
// and each rank is selected among its bucket's few keys. Branch-free passes over the step and small
// partitions, in place of a sort or of partitions of the whole step, whose comparisons the processor cannot
// predict.
void select_ranks_by_bucket(std::span<const std::uint64_t> keys, const StepBuckets& buckets,
                            std::span<const std::size_t> ranks, StepScratch& scratch) {
  // The buckets holding the ranks, each with the first rank of its keys and its run of ranks.
  struct Held {
    std::size_t bucket = 0;
    std::size_t first_rank = 0;
    std::span<const std::size_t> ranks;
  };
  std::array<Held, kMostSelectedRanks> held{};
  std::size_t held_count = 0;
  std::size_t bucket = 0;
  std::size_t first_rank = 0;  // of `bucket`
  for (std::size_t i = 0; i < ranks.size();) {
    while (first_rank + buckets.size(bucket) <= ranks[i]) first_rank += buckets.size(bucket++);
    const std::size_t end_rank = first_rank + buckets.size(bucket);
    std::size_t j = i + 1;
    while (j < ranks.size() && ranks[j] < end_rank) ++j;
    held[held_count++] = {bucket, first_rank, ranks.subspan(i, j - i)};
    i = j;
  }
  // One pass gathers the keys of those buckets (an interval's two tails): every key is written and kept when
  // its bucket is wanted, a table lookup instead of a branch. The buffer has n + 1 places: every key and a
  // spare. The few gathered keys are then parted by bucket, in bucket order.
  std::array<std::uint8_t, kBuckets> wanted{};
  for (std::size_t h = 0; h < held_count; ++h) wanted[held[h].bucket] = 1;
  std::uint64_t* const gathered = scratch.keys.data();
  std::size_t kept = 0;
  for (std::uint64_t key : keys) {
    gathered[kept] = key;
    kept += wanted[buckets.of(key)];
  }
  std::uint64_t* next = gathered;
  std::uint64_t* const end = gathered + kept;
  for (std::size_t h = 0; h < held_count; ++h) {
    std::uint64_t* const past = std::partition(
        next, end, [&buckets, bucket = held[h].bucket](std::uint64_t key) { return buckets.of(key) == bucket; });
    select_ranks({next, past}, held[h].ranks, held[h].first_rank, scratch.sorted);
    next = past;
  }
}

// One step's quantiles from its keys (reordered in place) and, when ranks are selected, their counts.
// A few order statistics are selected instead of sorting the step; the values at the ranks are the sorted
// list's own, so sorted_quantile reads exactly what a full sort would give it.
void step_quantiles(std::span<std::uint64_t> keys, const StepBuckets* buckets, std::span<const std::size_t> ranks,
                    std::span<const double> probabilities, StepScratch& scratch, std::vector<ForecastQuantile>& out,
                    std::size_t t) {
  if (buckets == nullptr) {
    sort_keys(keys, scratch.keys);
    for (std::size_t i = 0; i < keys.size(); ++i) scratch.sorted[i] = from_total_order_key(keys[i]);
  } else {
    select_ranks_by_bucket(keys, *buckets, ranks, scratch);
  }
  const std::span<const double> sorted(scratch.sorted);
  for (std::size_t q = 0; q < probabilities.size(); ++q) out[q].values[t] = sorted_quantile(sorted, probabilities[q]);
}

}  // namespace

double sorted_quantile(std::span<const double> s, double p) {
  const std::size_t n = s.size();
  const double last = static_cast<double>(n - 1);
  const double h = p * last;
  if (last <= h) return s[n - 1];
  const auto j = static_cast<std::size_t>(std::floor(h));
  const double d = h - static_cast<double>(j);
  const double a = s[j];
  const double b = s[j + 1];
  if (!std::isfinite(b - a)) return b * d + (1.0 - d) * a;
  if (d >= 0.5) return b - (1.0 - d) * (b - a);
  return a + d * (b - a);
}

std::expected<std::vector<ForecastQuantile>, BayesianForecastError> path_quantiles(
    const PathArray& paths, std::span<const double> probabilities) {
  auto horizon = checked_horizon(paths);
  if (!horizon) return std::unexpected(std::move(horizon.error()));
  const std::span<const double> values = paths.values();
  // Non-finite paths are reported before bad probabilities; the usual call tests the values in its own first
  // pass below.
  const bool probabilities_valid = std::all_of(probabilities.begin(), probabilities.end(),
                                               [](double p) { return std::isfinite(p) && p >= 0.0 && p <= 1.0; });
  const std::size_t h = *horizon;
  const std::size_t n = paths.total_draws();
  const bool serial = n * h <= kSerialQuantileValues;
  if ((!probabilities_valid || probabilities.empty() || !serial) && !all_finite(values)) return non_finite_paths();
  if (!probabilities_valid) {
    return std::unexpected(BayesianForecastError::invalid_configuration(
        "quantile probabilities must be finite and between zero and one"));
  }
  std::vector<ForecastQuantile> out(probabilities.size());
  for (std::size_t q = 0; q < probabilities.size(); ++q) {
    out[q].probability = probabilities[q];
    out[q].values.resize(h);
  }
  if (probabilities.empty()) return out;
  const std::vector<std::size_t> ranks = needed_ranks(n, probabilities);
  const bool select = ranks.size() <= kMostSelectedRanks;
  // A small forecast is summarised on the calling thread: waking the pool would cost more than the work. One
  // pass along the block finds each step's range and tests the values, a second one lays the keys out step by
  // step and counts them.
  if (serial) {
    std::vector<StepRange> ranges(h);
    std::uint64_t carries = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double* row = values.data() + i * h;
      for (std::size_t t = 0; t < h; ++t) {
        ranges[t].add(row[t]);
        carries |= exponent_carry(row[t]);
      }
    }
    if (carried(carries)) return non_finite_paths();
    std::vector<StepBuckets> buckets(ranges.begin(), ranges.end());
    const auto key_block = std::make_unique_for_overwrite<std::uint64_t[]>(n * h);  // every place is written
    const std::span<std::uint64_t> keys(key_block.get(), n * h);
    for (std::size_t i = 0; i < n; ++i) {
      const double* row = values.data() + i * h;
      for (std::size_t t = 0; t < h; ++t) {
        const std::uint64_t key = total_order_key(row[t]);
        keys[t * n + i] = key;
        if (select) buckets[t].count(key);
      }
    }
    StepScratch scratch(n);
    for (std::size_t t = 0; t < h; ++t) {
      step_quantiles(keys.subspan(t * n, n), select ? &buckets[t] : nullptr, ranks, probabilities, scratch, out, t);
    }
    return out;
  }
  // Steps are independent, so large forecasts run them in parallel, each task with its own buffers.
  zorvik_platform::parallel::parallel_for(h, [&](std::size_t t) {
    std::vector<std::uint64_t> keys(n);
    StepRange range;
    for (std::size_t i = 0; i < n; ++i) {
      keys[i] = total_order_key(values[i * h + t]);
      range.add(values[i * h + t]);
    }
    std::optional<StepBuckets> buckets;
    if (select) {
      buckets.emplace(range);
      for (std::uint64_t key : keys) buckets->count(key);
    }
    StepScratch scratch(n);
    step_quantiles(keys, buckets ? &*buckets : nullptr, ranks, probabilities, scratch, out, t);
  });
  return out;
}

std::expected<PathArray, BayesianForecastError> cumulative_paths(const PathArray& paths) {
  PathArray out(paths.draws_per_chain(), paths.horizon());
  const std::size_t h = paths.horizon();
  const std::span<const double> in = paths.values();
  const std::span<double> sums = out.values();
  for (std::size_t p = 0; p < paths.total_draws(); ++p) {
    double s = 0.0;
    for (std::size_t t = 0; t < h; ++t) {
      s = in[p * h + t] + s;
      if (!std::isfinite(s)) {
        return std::unexpected(BayesianForecastError::numerical_failure("a cumulative forecast total is not finite"));
      }
      sums[p * h + t] = s;
    }
  }
  return out;
}

}  // namespace zorvik_core::forecast_common
