// One elliptical slice sampling step on a block of a whitened latent vector (prior N(0, I) on the block).
//
// The update proposes points on the ellipse through the current block and a fresh prior draw, and shrinks an
// angle bracket until a proposal's log-likelihood lies above the slice level. It needs no step size; a
// successful update leaves the block at the accepted candidate, a failed one restores the block.
//
// Random numbers, in this order: one standard normal per block coordinate (index order), the slice-level
// uniform, the initial-angle uniform, then one uniform for every rejected candidate (the last included).
// Each uniform takes one 64-bit output: (w >> 11) * 2^-53.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik_core::elliptical_slice {

// Candidates evaluated at most by one update before it gives up.
inline constexpr std::uint64_t kMaxCandidates = 100'000;

class EllipticalSliceError {
 public:
  enum class Kind { InvalidState, NonFiniteLikelihood, BracketExhausted };

  constexpr explicit EllipticalSliceError(Kind kind) noexcept : kind_(kind) {}
  constexpr Kind kind() const noexcept { return kind_; }
  std::string_view message() const noexcept;

  friend constexpr bool operator==(const EllipticalSliceError&, const EllipticalSliceError&) = default;

 private:
  Kind kind_;
};

struct Accepted {
  double log_likelihood;   // the callable's value at the accepted candidate
  std::uint64_t candidates;  // candidates evaluated, 1 to kMaxCandidates
};

namespace detail {
inline constexpr double kTwoPi = 6.283185307179586;  // 2 pi rounded to double

template <class Rng>
double uniform01(Rng& rng) {
  return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
}

inline bool all_finite(std::span<const double> xs) {
  for (const double x : xs) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}
}  // namespace detail

// The buffers of update (the prior draw and the block at entry): a chain that keeps one allocates nothing in
// its updates once it has seen its largest block.
struct Scratch {
  std::vector<double> nu;
  std::vector<double> f0;
};

// Updates latent[start, end). `log_likelihood` receives the whole latent vector (as std::span<const double>)
// with the candidate block in place and returns the log-likelihood of what the block affects, on the same
// footing as `current_log_likelihood` (the value at entry). -inf rejects a candidate; +inf and NaN fail the
// update. `Rng` offers next_u64() and a standard_normal(rng) found by argument-dependent lookup (the
// platform's Ziggurat sampler for ChaCha8).
template <class Rng, class LogLikelihood>
std::expected<Accepted, EllipticalSliceError> update(std::span<double> latent, std::size_t start, std::size_t end,
                                                     LogLikelihood&& log_likelihood, double current_log_likelihood,
                                                     Rng& rng, Scratch& scratch) {
  using Kind = EllipticalSliceError::Kind;
  if (end > latent.size() || start >= end || !std::isfinite(current_log_likelihood) ||
      !detail::all_finite(latent)) {
    return std::unexpected(EllipticalSliceError(Kind::InvalidState));
  }
  const std::size_t n = end - start;
  std::vector<double>& nu = scratch.nu;
  nu.resize(n);
  for (std::size_t i = 0; i < n; ++i) nu[i] = standard_normal(rng);
  const std::span<double> block = latent.subspan(start, n);
  std::vector<double>& f0 = scratch.f0;
  f0.assign(block.begin(), block.end());
  const auto restore = [&] {
    for (std::size_t i = 0; i < n; ++i) block[i] = f0[i];
  };

  // 1 - u lies in (0, 1], so the level is finite and never above the current value.
  const double log_level = current_log_likelihood + std::log(1.0 - detail::uniform01(rng));
  double theta = detail::kTwoPi * detail::uniform01(rng);
  double theta_min = theta - detail::kTwoPi;
  double theta_max = theta;

  const std::span<const double> whole(latent.data(), latent.size());
  for (std::uint64_t k = 1;; ++k) {
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    for (std::size_t i = 0; i < n; ++i) block[i] = f0[i] * c + nu[i] * s;
    const double ll = log_likelihood(whole);
    if (std::isnan(ll) || ll == INFINITY) {
      restore();
      return std::unexpected(EllipticalSliceError(Kind::NonFiniteLikelihood));
    }
    if (ll >= log_level) return Accepted{ll, k};
    const double u = detail::uniform01(rng);
    if (theta < 0.0) {
      theta_min = theta;
    } else {
      theta_max = theta;
    }
    if (k == kMaxCandidates) {
      restore();
      return std::unexpected(EllipticalSliceError(Kind::BracketExhausted));
    }
    theta = theta_min + u * (theta_max - theta_min);
  }
}

// The same with buffers of its own.
template <class Rng, class LogLikelihood>
std::expected<Accepted, EllipticalSliceError> update(std::span<double> latent, std::size_t start, std::size_t end,
                                                     LogLikelihood&& log_likelihood, double current_log_likelihood,
                                                     Rng& rng) {
  Scratch scratch;
  return update(latent, start, end, std::forward<LogLikelihood>(log_likelihood), current_log_likelihood, rng,
                scratch);
}

}  // namespace zorvik_core::elliptical_slice
