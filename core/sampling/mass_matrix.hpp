// The inverse metric of one gradient-sampler chain and its estimation from warm-up windows.
//
// The inverse metric Σ is block-diagonal, one block per declared parameter: a scalar for a one-coordinate
// parameter, otherwise a diagonal or (for at most 512 coordinates) a dense block stored as its lower Cholesky
// factor. The per-transition operations (momentum draw, velocity, kinetic energy, U-turn test) take the
// caller's work vectors and never allocate.
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik_core::mass_matrix {

enum class MetricKind : std::uint8_t { Auto = 0, Diag = 1, Dense = 2 };

// "auto", "diag", "diagonal" or "dense", exact and case-sensitive.
std::expected<MetricKind, std::string> parse_metric_kind(std::string_view text);

// Coordinates [start, start + len) of one declared parameter.
struct BlockSpan {
  std::uint64_t start = 0;
  std::uint64_t len = 0;
};

// Largest dense block; bigger parameters always get a diagonal block.
inline constexpr std::uint64_t max_dense_block = 512;

enum class BlockKind : std::uint8_t { Scalar = 0, Diagonal = 1, Dense = 2 };

struct MassBlock {
  BlockKind kind = BlockKind::Scalar;
  // Scalar: one value v. Diagonal: size entries. Dense: size × size row-major lower Cholesky factor L of the
  // block's inverse metric (Σ_block = L·Lᵀ), zero above the diagonal.
  std::vector<double> values;
  std::uint64_t start = 0;
  std::uint64_t size = 0;
};

class MassMatrix {
 public:
  std::vector<MassBlock> blocks;
  std::uint64_t dim = 0;

  // Scalar 1.0 for one-coordinate spans, a diagonal of ones otherwise.
  static MassMatrix identity(std::span<const BlockSpan> spans, std::uint64_t dim);

  // p ~ N(0, Σ⁻¹): one standard normal per covered coordinate, blocks in order. `next_normal()` yields the
  // chain's next standard normal variate; `scratch` is used by dense blocks.
  template <class NormalSource>
  void sample_momentum_into(NormalSource&& next_normal, std::span<double> p, std::span<double> scratch) const;

  // v = Σ·p.
  void velocity_into(std::span<const double> p, std::span<double> v, std::span<double> scratch) const;

  // ½·pᵀΣp.
  double kinetic_energy(std::span<const double> p, std::span<double> scratch) const;

  // True when the trajectory between the two ends has turned (a NaN sum never counts).
  bool uturn(std::span<const double> minus_position, std::span<const double> minus_momentum,
             std::span<const double> plus_position, std::span<const double> plus_momentum) const;
};

// Moments of one warm-up window.
enum class AccumulatorKind : std::uint8_t { Scalar = 0, Diagonal = 1, Dense = 2 };

struct AccumulatorBlock {
  AccumulatorKind kind = AccumulatorKind::Scalar;
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  std::uint64_t count = 0;
  bool auto_flag = false;        // Dense only: must beat the diagonal to be adopted
  std::vector<double> mean;      // size
  std::vector<double> m2;        // Scalar/Diagonal: sums of squared deviations
  std::vector<double> comoment;  // Dense: size × size, lower triangle accumulated
  std::vector<double> delta;     // Dense: last draw minus the previous mean
  std::vector<double> first;     // Dense: first draw x₀
  std::vector<double> lag_diff;  // Dense: last draw minus x₀
  std::vector<double> lag_sum;   // Dense: Σ_(t≥1) (x_t − x₀)(x_(t−1) − x₀)
};

class MassMatrixAccumulator {
 public:
  std::vector<AccumulatorBlock> blocks;

  static MassMatrixAccumulator for_window(std::span<const BlockSpan> spans, MetricKind metric,
                                          std::uint64_t window_length);
  void update(std::span<const double> position);
  MassMatrix finalize() const;
};

// In-place lower Cholesky factor of an n × n row-major symmetric matrix; false when a pivot is not a finite
// positive number (the matrix is then partly overwritten).
bool cholesky_lower_in_place(std::span<double> a, std::uint64_t n);

// Whether a block with sample covariance `cov` (d × d) and dimension-to-draws ratio g should be dense: its
// estimated condition number must exceed 8·((1 + √g)/(1 − √g))².
bool dense_beats_diagonal(std::span<const double> cov, std::uint64_t d, double g);

template <class NormalSource>
void MassMatrix::sample_momentum_into(NormalSource&& next_normal, std::span<double> p,
                                      std::span<double> scratch) const {
  for (const MassBlock& b : blocks) {
    const std::size_t s = b.start;
    switch (b.kind) {
      case BlockKind::Scalar:
        p[s] = next_normal() / std::sqrt(b.values[0]);
        break;
      case BlockKind::Diagonal:
        for (std::size_t i = 0; i < b.size; ++i) p[s + i] = next_normal() / std::sqrt(b.values[i]);
        break;
      case BlockKind::Dense: {
        const std::size_t n = b.size;
        const double* l = b.values.data();
        double* z = scratch.data() + s;
        for (std::size_t i = 0; i < n; ++i) z[i] = next_normal();
        // Lᵀ·x = z by back substitution, in place.
        for (std::size_t i = n; i-- > 0;) {
          double sum = 0.0;
          for (std::size_t j = i + 1; j < n; ++j) sum += l[j * n + i] * z[j];
          z[i] = (z[i] - sum) / l[i * n + i];
        }
        for (std::size_t i = 0; i < n; ++i) p[s + i] = z[i];
        break;
      }
    }
  }
}

}  // namespace zorvik_core::mass_matrix
