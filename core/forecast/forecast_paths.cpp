#include "core/forecast/forecast_paths.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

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

// Keys whose unsigned order is the IEEE 754 total order of the doubles (-0 before +0): a negative value has
// every bit flipped, a positive one its sign bit set.
inline std::uint64_t total_order_key(double x) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  const std::uint64_t negative = static_cast<std::uint64_t>(static_cast<std::int64_t>(bits) >> 63);
  return bits ^ (negative | 0x8000000000000000ULL);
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
// Selection spreads keys over this many buckets that keep their order.
constexpr std::size_t kBuckets = 256;
// A bucket holding a needed rank is spread over buckets of its own range again while it holds more keys than
// this, at most kBucketLevels times in all; then its ranks are selected among its keys directly.
constexpr std::size_t kDirectSelection = 64;
constexpr std::size_t kBucketLevels = 4;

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

// Bucket of a key over [low, high] in kBuckets equal key ranges, keys outside the range going to the first or
// last bucket. The keys of values of one sign grow with the value and, across binary orders of magnitude,
// with its logarithm, so values of one sign spread evenly over a few orders and still apart over many.
class KeyBuckets {
 public:
  KeyBuckets(std::uint64_t low, std::uint64_t high) : low_(low), shift_(shift_for(low, high, kBuckets)) {}
  std::size_t of(std::uint64_t key) const {
    const std::uint64_t at = (key - low_) >> shift_;
    return key < low_ ? 0 : at < kBuckets - 1 ? static_cast<std::size_t>(at) : kBuckets - 1;
  }
  template <class Values>
  std::size_t operator()(const Values& values, std::size_t i) const {
    return of(values.key(i));
  }
  // The shift that leaves [low, high] fewer than `buckets` (a power of two) key ranges.
  static int shift_for(std::uint64_t low, std::uint64_t high, std::size_t buckets) {
    const int width = std::bit_width(high - low);
    const int bits = std::countr_zero(buckets);
    return width > bits ? width - bits : 0;
  }

 private:
  std::uint64_t low_;
  int shift_;
};

constexpr std::uint64_t kPositiveKeys = 0x8000000000000000ULL;  // the key of +0; negative values' keys are below

// Keys of both signs. One key range over them would spread them over every order of magnitude down to zero,
// leaving them at its two ends, so the gap between the negative key nearest zero and the positive one is
// closed first: a key below the positive bound is taken as at most the negative bound, and the keys from the
// positive bound on are moved down by the gap's width. That keeps the order (a key inside the gap may share
// the negative bound's bucket), and one key range then spans both signs' parts. The side is picked by a mask,
// not by a branch, which values of both signs would make unpredictable.
class SignedKeyBuckets {
 public:
  SignedKeyBuckets(std::uint64_t lowest, std::uint64_t negative_top, std::uint64_t positive_bottom,
                   std::uint64_t highest)
      : negative_top_(negative_top),
        positive_bottom_(positive_bottom),
        gap_(positive_bottom - negative_top - 1),
        buckets_(lowest, highest - gap_) {}
  template <class Values>
  std::size_t operator()(const Values& values, std::size_t i) const {
    const std::uint64_t key = values.key(i);
    const std::uint64_t below = std::min(key, negative_top_);
    const std::uint64_t above = key - gap_;
    const std::uint64_t is_below = 0 - static_cast<std::uint64_t>(key < positive_bottom_);
    return buckets_.of(above ^ ((above ^ below) & is_below));
  }

 private:
  std::uint64_t negative_top_;
  std::uint64_t positive_bottom_;
  std::uint64_t gap_;
  KeyBuckets buckets_;
};

// Values that selection reads by position: a step of the row-major block, read in place.
struct StridedValues {
  const double* values;
  std::size_t stride;
  std::uint64_t key(std::size_t i) const { return total_order_key(values[i * stride]); }
};

// Values held as their keys, contiguous.
struct Keys {
  const std::uint64_t* keys;
  std::uint64_t key(std::size_t i) const { return keys[i]; }
};

// Buffers for one step's selection, kept for the next step. Level l of bucketing writes one bucket byte per
// value it spreads and gathers the keys of a bucket it spreads again into the next level's key buffer; each
// grows to the largest size asked of it.
class SelectionScratch {
 public:
  explicit SelectionScratch(std::size_t n)
      : sorted_buffer_(std::make_unique_for_overwrite<double[]>(n)), sorted(sorted_buffer_.get(), n) {}
  std::uint8_t* bytes(std::size_t level, std::size_t size) { return grown(bytes_[level], size); }
  // One place more than asked: a branch-free gather writes one past what it keeps.
  std::uint64_t* keys(std::size_t level, std::size_t size) { return grown(keys_[level], size + 1); }

 private:
  template <class T>
  struct Buffer {
    std::unique_ptr<T[]> data;
    std::size_t size = 0;
  };
  template <class T>
  static T* grown(Buffer<T>& buffer, std::size_t size) {
    if (buffer.size < size) {
      buffer.data = std::make_unique_for_overwrite<T[]>(size);  // every place is written before it is read
      buffer.size = size;
    }
    return buffer.data.get();
  }
  std::unique_ptr<double[]> sorted_buffer_;
  std::array<Buffer<std::uint8_t>, kBucketLevels> bytes_;
  std::array<Buffer<std::uint64_t>, kBucketLevels + 1> keys_;

 public:
  std::span<double> sorted;  // the step's values by rank (only the needed ranks are written)
};

// A bucket holding needed ranks: the rank of its first key and the ranks it holds.
struct Held {
  std::size_t bucket = 0;
  std::size_t first_rank = 0;
  std::span<const std::size_t> ranks;
};

using BucketCounts = std::array<std::uint32_t, kBuckets>;

// The buckets holding `ranks` (ascending, within [offset, offset + size) for `size` counted keys), each once.
// Ranks in the lower half are found walking up from the first bucket and the others walking down from the
// last, so the walks stay short for the tails an interval reads.
std::size_t find_held(const BucketCounts& counts, std::size_t size, std::span<const std::size_t> ranks,
                      std::size_t offset, std::array<Held, kMostSelectedRanks>& held) {
  const std::size_t split = static_cast<std::size_t>(
      std::partition_point(ranks.begin(), ranks.end(), [&](std::size_t r) { return r - offset < size / 2; }) -
      ranks.begin());
  std::size_t found = 0;
  std::size_t bucket = 0;
  std::size_t begin = offset;  // first rank of `bucket`
  for (std::size_t i = 0; i < split;) {
    while (begin + counts[bucket] <= ranks[i]) begin += counts[bucket++];
    const std::size_t end = begin + counts[bucket];
    std::size_t j = i + 1;
    while (j < split && ranks[j] < end) ++j;
    held[found++] = {bucket, begin, ranks.subspan(i, j - i)};
    i = j;
  }
  const std::size_t lower = found;
  bucket = kBuckets - 1;
  std::size_t end = offset + size;  // past the last rank of `bucket`
  for (std::size_t i = ranks.size(); i > split;) {
    while (end - counts[bucket] > ranks[i - 1]) end -= counts[bucket--];
    const std::size_t first = end - counts[bucket];
    std::size_t j = i - 1;
    while (j > split && ranks[j - 1] >= first) --j;
    held[found++] = {bucket, first, ranks.subspan(j, i - j)};
    i = j;
  }
  // A bucket reached by both walks holds the highest lower ranks and the lowest upper ones.
  if (lower > 0 && found > lower && held[lower - 1].bucket == held[found - 1].bucket) {
    Held& both = held[lower - 1];
    both.ranks = {both.ranks.data(), both.ranks.size() + held[found - 1].ranks.size()};
    --found;
  }
  return found;
}

// Writes into `out` the keys of the `count` values whose bucket byte is `bucket`, in position order.
template <class Values>
void gather_bucket(const Values& values, const std::uint8_t* bytes, std::size_t size, std::uint8_t bucket,
                   std::size_t count, std::uint64_t* out) {
  std::size_t kept = 0;
  std::size_t i = 0;
  if (count * 8 >= size || std::endian::native != std::endian::little) {
    // Many: every key is written and kept when its bucket matches, a comparison instead of a branch.
    for (; i < size; ++i) {
      out[kept] = values.key(i);
      kept += bytes[i] == bucket;
    }
    return;
  }
  // Few: eight bucket bytes at a time, a word without a match costing a handful of operations. The high bit
  // of a byte of `zero` is set exactly when that byte of `word` is 0: no carry crosses a byte.
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  const std::uint64_t pattern = 0x0101010101010101ULL * bucket;
  for (; i + 8 <= size && kept < count; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    word ^= pattern;
    std::uint64_t zero = ~(((word & kLow7) + kLow7) | word | kLow7);
    while (zero != 0) {
      out[kept++] = values.key(i + static_cast<std::size_t>(std::countr_zero(zero) >> 3));
      zero &= zero - 1;
    }
  }
  for (; i < size && kept < count; ++i) {
    if (bytes[i] == bucket) out[kept++] = values.key(i);
  }
}

// Counts values into buckets and writes each one's bucket byte. Four interleaved tallies keep a run of values
// in one bucket from waiting on each other's increments.
template <class Values, class Map>
BucketCounts count_buckets(const Values& values, std::size_t size, const Map& map, std::uint8_t* bytes) {
  std::array<BucketCounts, 4> tallies{};
  std::size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t b = map(values, i + k);
      bytes[i + k] = static_cast<std::uint8_t>(b);
      ++tallies[k][b];
    }
  }
  for (; i < size; ++i) {
    const std::size_t b = map(values, i);
    bytes[i] = static_cast<std::uint8_t>(b);
    ++tallies[0][b];
  }
  for (std::size_t b = 0; b < kBuckets; ++b) tallies[0][b] += tallies[1][b] + tallies[2][b] + tallies[3][b];
  return tallies[0];
}

void select_among_keys(std::span<std::uint64_t> keys, std::span<const std::size_t> ranks, std::size_t offset,
                       std::size_t level, SelectionScratch& scratch);

// A large bucket is often one value repeated (a mass of zeros, a constant step, one of two values), which a
// pass that moves nothing tells; then every rank it holds takes that value and true is returned. Each value
// with the key of the bucket's first member is in the bucket, so the bucket holds that key alone when their
// number is its count.
template <class Values>
bool one_key(const Values& values, std::size_t size, const std::uint8_t* bytes, std::uint8_t bucket,
             std::size_t count, std::span<const std::size_t> ranks, SelectionScratch& scratch) {
  const std::uint64_t first = values.key(static_cast<std::size_t>(std::find(bytes, bytes + size, bucket) - bytes));
  std::size_t same = 0;
  for (std::size_t i = 0; i < size; ++i) same += values.key(i) == first;
  if (same != count) return false;
  for (std::size_t rank : ranks) scratch.sorted[rank] = from_total_order_key(first);
  return true;
}

// Writes the value of each of `ranks` (ascending, within [offset, offset + size)) into scratch.sorted[rank],
// where `values` holds `size` values, those of ranks offset, offset + 1, ... in some order, counted into
// buckets (`bytes` holds each one's bucket). Only the buckets holding a needed rank are gathered, and each is
// selected directly when small or at the last level, else spread again over its own range.
template <class Values>
void select_counted(const Values& values, std::size_t size, const BucketCounts& counts, const std::uint8_t* bytes,
                    std::span<const std::size_t> ranks, std::size_t offset, std::size_t level,
                    SelectionScratch& scratch) {
  std::array<Held, kMostSelectedRanks> held;
  const std::size_t found = find_held(counts, size, ranks, offset, held);
  for (std::size_t h = 0; h < found; ++h) {
    const std::size_t count = counts[held[h].bucket];
    if (count > kDirectSelection && one_key(values, size, bytes, static_cast<std::uint8_t>(held[h].bucket), count,
                                            held[h].ranks, scratch)) {
      continue;
    }
    std::uint64_t* const keys = scratch.keys(level + 1, count);
    gather_bucket(values, bytes, size, static_cast<std::uint8_t>(held[h].bucket), count, keys);
    if (count <= kDirectSelection || level + 1 == kBucketLevels) {
      select_ranks({keys, count}, held[h].ranks, held[h].first_rank, scratch.sorted);
    } else {
      select_among_keys({keys, count}, held[h].ranks, held[h].first_rank, level + 1, scratch);
    }
  }
}

// The same after counting the values into the map's buckets.
template <class Values, class Map>
void select_by_bucket(const Values& values, std::size_t size, const Map& map, std::span<const std::size_t> ranks,
                      std::size_t offset, std::size_t level, SelectionScratch& scratch) {
  std::uint8_t* const bytes = scratch.bytes(level, size);
  const BucketCounts counts = count_buckets(values, size, map, bytes);
  select_counted(values, size, counts, bytes, ranks, offset, level, scratch);
}

// The smallest and largest of the keys. Four running pairs, so the comparisons do not wait on each other.
std::pair<std::uint64_t, std::uint64_t> key_range(std::span<const std::uint64_t> keys) {
  std::array<std::uint64_t, 4> lowest;
  std::array<std::uint64_t, 4> highest;
  lowest.fill(~std::uint64_t{0});
  highest.fill(0);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    lowest[i % 4] = std::min(lowest[i % 4], keys[i]);
    highest[i % 4] = std::max(highest[i % 4], keys[i]);
  }
  return {std::min(std::min(lowest[0], lowest[1]), std::min(lowest[2], lowest[3])),
          std::max(std::max(highest[0], highest[1]), std::max(highest[2], highest[3]))};
}

// Counts `size` values into key buckets spanning the keys `bounds` (with the gap between the signs closed
// when they hold both) and selects.
template <class Values>
void spread_and_select(const Values& values, std::size_t size, std::span<const std::uint64_t> bounds,
                       std::span<const std::size_t> ranks, std::size_t offset, std::size_t level,
                       SelectionScratch& scratch) {
  const auto [lowest, highest] = key_range(bounds);
  if (lowest >= kPositiveKeys || highest < kPositiveKeys) {
    select_by_bucket(values, size, KeyBuckets(lowest, highest), ranks, offset, level, scratch);
    return;
  }
  // The negative key nearest zero and the positive one.
  std::uint64_t negative_top = 0;
  std::uint64_t positive_bottom = ~std::uint64_t{0};
  for (std::uint64_t key : bounds) {
    negative_top = std::max(negative_top, key < kPositiveKeys ? key : 0);
    positive_bottom = std::min(positive_bottom, key < kPositiveKeys ? ~std::uint64_t{0} : key);
  }
  select_by_bucket(values, size, SignedKeyBuckets(lowest, negative_top, positive_bottom, highest), ranks, offset,
                   level, scratch);
}

// A gathered bucket, which one_key found to hold more than one key, spread again over its own key range.
void select_among_keys(std::span<std::uint64_t> keys, std::span<const std::size_t> ranks, std::size_t offset,
                       std::size_t level, SelectionScratch& scratch) {
  spread_and_select(Keys{keys.data()}, keys.size(), keys, ranks, offset, level, scratch);
}

// Values spaced evenly through a step whose span bounds the first level's buckets.
constexpr std::size_t kSpanSample = 32;

// One step's selected ranks. The first level's buckets span a sample of the step, values beyond it going to
// the end buckets: a far value or a few sit in an end bucket instead of stretching every bucket, and the tails
// an interval reads fall inside or in an end bucket of about n / kSpanSample values. The buckets are equal key
// ranges, so a tidy step takes one level wherever it sits, far from zero, across it or near it, and values
// spread over many orders of magnitude still spread over the buckets; a deeper level, over a bucket's own
// exact span, sets apart what one level lumps together. No level costs more than a few passes over the values
// it spreads, so a step costs a bounded number of passes over its values, whatever their layout.
template <class Values>
void select_step(const Values& values, std::size_t n, std::span<const std::size_t> ranks, SelectionScratch& scratch) {
  if (n <= kDirectSelection) {
    std::uint64_t* const keys = scratch.keys(0, n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = values.key(i);
    select_ranks({keys, n}, ranks, 0, scratch.sorted);
    return;
  }
  std::array<std::uint64_t, kSpanSample> sample;
  for (std::size_t k = 0; k < kSpanSample; ++k) sample[k] = values.key(k * n / kSpanSample);
  spread_and_select(values, n, sample, ranks, 0, 0, scratch);
}

// Many probabilities: the step's keys (reordered in place) sorted into scratch.sorted, every rank.
void sort_step(std::span<std::uint64_t> keys, SelectionScratch& scratch) {
  sort_keys(keys, {scratch.keys(0, keys.size()), keys.size()});
  for (std::size_t i = 0; i < keys.size(); ++i) scratch.sorted[i] = from_total_order_key(keys[i]);
}

void write_quantiles(std::span<const double> sorted, std::span<const double> probabilities,
                     std::vector<ForecastQuantile>& out, std::size_t t) {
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
  // A small forecast is summarised on the calling thread: waking the pool would cost more than the work.
  // Selection reads each step in place once the values are tested; a sort lays the keys out step by step
  // first, testing the values on the way.
  if (serial) {
    SelectionScratch scratch(n);
    if (select) {
      if (!all_finite(values)) return non_finite_paths();
      for (std::size_t t = 0; t < h; ++t) {
        select_step(StridedValues{values.data() + t, h}, n, ranks, scratch);
        write_quantiles(scratch.sorted, probabilities, out, t);
      }
      return out;
    }
    const auto key_block = std::make_unique_for_overwrite<std::uint64_t[]>(n * h);  // every place is written
    const std::span<std::uint64_t> keys(key_block.get(), n * h);
    std::uint64_t carries = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double* row = values.data() + i * h;
      for (std::size_t t = 0; t < h; ++t) {
        keys[t * n + i] = total_order_key(row[t]);
        carries |= exponent_carry(row[t]);
      }
    }
    if (carried(carries)) return non_finite_paths();
    for (std::size_t t = 0; t < h; ++t) {
      sort_step(keys.subspan(t * n, n), scratch);
      write_quantiles(scratch.sorted, probabilities, out, t);
    }
    return out;
  }
  // Steps are independent, so large forecasts run them in parallel, each task with its own buffers.
  zorvik_platform::parallel::parallel_for(h, [&](std::size_t t) {
    std::vector<std::uint64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = total_order_key(values[i * h + t]);
    SelectionScratch scratch(n);
    if (select) {
      select_step(Keys{keys.data()}, n, ranks, scratch);
    } else {
      sort_step(keys, scratch);
    }
    write_quantiles(scratch.sorted, probabilities, out, t);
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
