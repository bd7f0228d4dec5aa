#include "core/forecast/forecast_paths.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/diagnostics/diagnostics.hpp"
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

std::expected<std::size_t, BayesianForecastError> validate_paths(const PathArray& paths) {
  bool empty = paths.chains() == 0 || paths.horizon() == 0;
  for (std::uint64_t d : paths.draws_per_chain()) empty = empty || d == 0;
  if (empty) {
    return std::unexpected(
        BayesianForecastError::invalid_configuration("forecast must contain at least one non-empty path per chain"));
  }
  // One block holds every path, so all share the horizon by construction.
  for (double v : paths.values()) {
    if (!std::isfinite(v)) {
      return std::unexpected(BayesianForecastError::numerical_failure("forecast contains a non-finite value"));
    }
  }
  return paths.horizon();
}

std::expected<std::vector<double>, BayesianForecastError> path_means(const PathArray& paths) {
  auto horizon = validate_paths(paths);
  if (!horizon) return std::unexpected(std::move(horizon.error()));
  const std::size_t h = *horizon;
  const std::size_t n = paths.total_draws();
  std::vector<double> column(n);
  std::vector<double> means(h);
  const std::span<const double> values = paths.values();
  for (std::size_t t = 0; t < h; ++t) {
    for (std::size_t i = 0; i < n; ++i) column[i] = values[i * h + t];
    means[t] = diagnostics::scaled_moments(std::span<const double>(column)).first;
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
void sort_keys(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& scratch) {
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
  auto horizon = validate_paths(paths);
  if (!horizon) return std::unexpected(std::move(horizon.error()));
  for (double p : probabilities) {
    if (!(std::isfinite(p) && p >= 0.0 && p <= 1.0)) {
      return std::unexpected(BayesianForecastError::invalid_configuration(
          "quantile probabilities must be finite and between zero and one"));
    }
  }
  const std::size_t h = *horizon;
  const std::size_t n = paths.total_draws();
  std::vector<ForecastQuantile> out(probabilities.size());
  for (std::size_t q = 0; q < probabilities.size(); ++q) {
    out[q].probability = probabilities[q];
    out[q].values.resize(h);
  }
  if (probabilities.empty()) return out;
  // Each step is gathered and sorted once, and every probability reads that one sort. Steps are independent,
  // so they run in parallel, each task with its own scratch buffers.
  const std::span<const double> values = paths.values();
  zorvik_platform::parallel::parallel_for(h, [&](std::size_t t) {
    std::vector<std::uint64_t> keys(n);
    std::vector<std::uint64_t> scratch(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = total_order_key(values[i * h + t]);
    sort_keys(keys, scratch);
    std::vector<double> sorted(n);
    for (std::size_t i = 0; i < n; ++i) sorted[i] = from_total_order_key(keys[i]);
    for (std::size_t q = 0; q < probabilities.size(); ++q) out[q].values[t] = sorted_quantile(sorted, probabilities[q]);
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
