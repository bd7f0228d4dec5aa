// Small dense kernels of the state-space code (internal to core/state_space).
//
// Every kernel reproduces the documented operation order exactly (products and sums separately rounded,
// sums in increasing index order); speed comes only from doing independent sums side by side and from
// skipping terms whose contribution is provably nothing.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/parallel/cancel.hpp"

namespace zorvik_core::state_space::kernels {

// Ctrl-C inside the kernels: calls of a model of hundreds of states poll the cancellation token per row.
using zorvik_platform::parallel::CancelPoll;

// A key whose unsigned order is the IEEE 754 total order of doubles (-NaN < -inf < ... < -0 < +0 < ... < NaN).
inline std::uint64_t total_order_key(double x) {
  const std::uint64_t b = std::bit_cast<std::uint64_t>(x);
  return (b >> 63) != 0 ? ~b : b | 0x8000000000000000ULL;
}

// out = A B (n x n); row i starts at +0 and accumulates A(i, k) x row k of B for k = 0 .. n-1.
void mat_mul(const double* a, const double* b, std::size_t n, double* out);
// out = A B^T; entry (i, j) = sum_k A(i, k) B(j, k) from +0 in increasing k.
void mat_mul_transpose_right(const double* a, const double* b, std::size_t n, double* out);
// out = M M^T (n x n) of an n x k M: entry (i, j) sums M(i, l) M(j, l) from the first product in increasing
// l (-0.0 when k = 0); (i, j) and (j, i) are equal. `scratch` holds k * n values.
void root_covariance(const double* m, std::size_t n, std::size_t k, double* out, double* scratch);

// The backward conditional of the square-root pass (gain J, n x n, and root B, n x 2n) from the filtered root
// S, the predicted root C and the basis V (n x 2n, +0 beyond `active` columns) with its pivots and rank r, for
// n <= 16 and active <= 32 (backward_conditional_fits); false when J or B B^T is not finite. V must not alias
// the outputs.
bool backward_conditional_fits(std::size_t n, std::size_t active);
bool backward_conditional_small(std::size_t n, std::size_t active, const double* s, const double* c,
                                const double* v, const std::size_t* pivots, std::size_t r, double* gain,
                                double* root);

// Orthonormalisation of the rows of an m x k matrix by modified Gram-Schmidt with one re-orthogonalisation
// (the engine of orthogonal_rows): rows scaled by their largest magnitude, the largest remaining row chosen
// at each step (ties to the later row), stopping when its norm is at most (m + k) 2^-46.
//
// Rows are processed side by side in vector lanes (the working matrix is stored column by column), and a
// column that is +0 in every row is never touched: such a column stays +0 through every step, so its terms
// in a sum only turn an accumulated -0 into +0, which is applied once per run of such columns.
class OrthogonalRows {
 public:
  // Computes the basis of the rows of `a` (m x k, row-major). Writes the m x m coefficients to `coefficients`
  // (entries of columns at and beyond the rank are +0), the first `rank` basis rows to `basis` (m x k, rows
  // from the rank on set to +0; may be null when the basis is not wanted) and the pivots to `pivots` (m
  // entries of room). Returns false, leaving the outputs unspecified, when `a` holds a non-finite value.
  bool run(const double* a, std::size_t m, std::size_t k, double* coefficients, double* basis, std::size_t* pivots,
           std::size_t& rank);

 private:
  void reserve(std::size_t m, std::size_t k);

  std::size_t lanes_capacity_ = 0;  // padded row count the buffers hold
  std::size_t cols_capacity_ = 0;
  std::vector<double> x_;      // working matrix, active column j at x_[j * padded ...]
  std::vector<double> scale_;  // s(r)
  std::vector<double> c1_;
  std::vector<double> c2_;
  std::vector<double> norm_sq_;
  std::vector<double> b_;          // current basis row over the active columns
  std::vector<double> column_;     // pivot column gathered
  std::vector<std::uint64_t> col_bits_;
  std::vector<std::size_t> row_;   // original row of each lane
  std::vector<std::size_t> cols_;  // original index of each active column
  std::vector<std::uint32_t> segment_begin_;  // active-column runs, each preceded by a run of +0 columns
  std::vector<std::uint32_t> segment_end_;
  std::vector<unsigned char> gap_before_;
};

}  // namespace zorvik_core::state_space::kernels
