// The forward square-root pass and its scratch (internal to core/state_space). One engine serves a whole
// call, or a whole Gibbs chain through StatePathWorkspace: every buffer is sized on first use and reused.
//
// The recursion itself (the two row orthogonalisations per time) is inherently serial. What hangs off it,
// the covariances S S^T and the backward conditionals of every time, does not feed it: in filter and
// smooth modes the recursion only stores the roots, and those products are formed afterwards, one task per
// block of times on the thread pool. The arithmetic of every value is the same either way.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <utility>
#include <optional>
#include <span>
#include <vector>

#include "core/state_space/kalman.hpp"
#include "core/state_space/matrix_kernels.hpp"
#include "core/state_space/state_space_model.hpp"
#include "platform/parallel/cancel.hpp"
#include "platform/parallel/parallel.hpp"

namespace zorvik_core::state_space::detail {

// The loops of a pass poll the token once per time step (per row or step of a large kernel call, per block
// of times on the pool).
using zorvik_platform::parallel::CancelPoll;

inline constexpr double kLogTwoPi = 1.8378770664093453;

StateSpaceError recursion_failed();
StateSpaceError non_finite_at(const char* what, std::size_t index);
// Refuses a series whose per-time blocks (N x n x n values) exceed the forecasting value limit.
Result<void> check_pass_size(std::uint64_t length, std::uint64_t n);
bool all_finite(const double* p, std::size_t count);
// Whether every off-diagonal entry is +0 (bit pattern zero) and every diagonal entry finite and positive:
// then a Cholesky factor is the square roots of the diagonal with +0 elsewhere, bit for bit.
bool plain_positive_diagonal(std::span<const double> m, std::size_t n);
// One per-time block of a pass: `times` rows of width x depth values (depth 0: a list of vectors), named
// by `label` when it cannot be allocated.
struct BlockSize {
  std::vector<double>* block;
  const char* label;
  std::uint64_t times;
  std::uint64_t width;
  std::uint64_t depth = 0;
  std::size_t count() const { return times * width * (depth == 0 ? 1 : depth); }
};
// Each vector resized to its count (large ones on separate threads); an AllocationFailure names the block
// that could not be had.
void resize_blocks(std::initializer_list<BlockSize> blocks);
// Whether the model's lists have the lengths its dimension asks for (they are public and may be changed).
bool consistent_shape(const LinearGaussianStateSpace& model);

// Scratch of one backward conditional (or of one covariance product).
struct BackwardScratch {
  std::vector<double> vt;    // first n columns of the basis, transposed (n x r)
  std::vector<double> wt;    // W^T (r x n)
  std::vector<double> xt;    // gain solve (r x n)
  std::vector<double> copy;  // a root copied out of the block it is turned into a covariance in
  std::vector<double> work;  // root_covariance
  bool plain_only = false;   // always take the plain loops (tests compare the two)
  void reserve(std::size_t n);
};

// The time-invariant parts of a pass: the factor of P0, the process root and the sparse rows of T.
struct PassSetup {
  std::size_t n = 0;
  std::vector<double> initial_root;   // Cholesky factor of P0, upper triangle +0
  std::vector<double> process_root;   // F, n x n, zero columns from its rank on
  std::size_t process_rank = 0;
  bool static_transition = false;
  std::vector<std::size_t> t_row;     // T's nonzero entries of row i: t_row[i] .. t_row[i + 1]
  std::vector<std::size_t> t_index;
  std::vector<double> t_value;
  std::vector<double> g;              // process root work matrix
  std::vector<double> scales;
  std::vector<std::size_t> remaining;

  Result<void> prepare(const LinearGaussianStateSpace& model);
};

// The backward conditional of one time from the filtered root S of the step before (S_pre), the predicted
// root C, the basis V (n x 2n) and pivots of the prediction pre-array. Writes J (n x n) and B (n x 2n);
// false when J or B B^T is not finite. `root` may be the block holding V (V is copied first).
bool backward_conditional(const PassSetup& setup, const double* s_pre, const double* c, const double* v,
                          const std::size_t* pivots, std::size_t rank, double* gain, double* root,
                          BackwardScratch& scratch);

// What a pass keeps for the smoother, which forms the backward conditionals itself (see smooth()).
struct RunOptions {
  bool keep_filtered_roots = false;  // leave the filtered roots S in out.filtered_covariances
  std::size_t* conditionals_before_failure = nullptr;  // on failure: how many conditionals precede it
};

// The prediction root C of the pre-array [T S | F] (with its basis and pivots when asked); false when S is
// not finite or the pre-array cannot be orthogonalised. `pre` holds 2 n^2 values.
bool predict_root(const PassSetup& setup, kernels::OrthogonalRows& ortho, const double* s, double* pre, double* c,
                  double* basis, std::size_t* pivots, std::size_t& rank);

// Buffers to form one backward conditional again from the filtered root it starts from.
struct ConditionalWork {
  kernels::OrthogonalRows ortho;
  BackwardScratch scratch;
  std::vector<double> pre;
  std::vector<double> c;
  std::vector<double> basis;
  std::vector<std::size_t> pivots;
  void reserve(std::size_t n);
};

// The backward conditional of a time from S_pre, the filtered root of the step before (the same values the
// forward pass formed); false when it is not finite.
bool recompute_conditional(const PassSetup& setup, const double* s_pre, double* gain, double* root,
                           ConditionalWork& work);

// The roots stored in `block` (count x n x n) replaced by their covariances R R^T, one task per block of
// times; bad[t] = 1 where the covariance is not finite (bad may be null).
void roots_to_covariances(double* block, std::size_t count, std::size_t n, unsigned char* bad);

// body(lo, hi) over blocks of consecutive times below `count` on the thread pool, each block worth some
// hundred thousand operations of an n-state model. A cancelled call stops at the start of its next block
// (the kernels of a large model also poll inside one time).
template <class F>
void for_time_blocks(std::size_t count, std::size_t n, F&& body) {
  if (count == 0) return;
  const std::size_t per_time = 4 * n * n * n + 16;
  const std::size_t grain = std::max<std::size_t>(1, (std::size_t{1} << 17) / per_time);
  const std::size_t blocks = (count + grain - 1) / grain;
  zorvik_platform::parallel::parallel_for(blocks, [&](std::size_t b) {
    zorvik_platform::parallel::throw_if_cancelled();
    body(b * grain, std::min(count, (b + 1) * grain));
  });
}

// The lowest time t below `count` with ok(t, work) false, or `count` when there is none: blocks of times on
// the thread pool, each with its own work = make_work(), every block stopping once a lower failure is known.
template <class MakeWork, class Ok>
std::size_t lowest_failure(std::size_t count, std::size_t n, MakeWork&& make_work, Ok&& ok) {
  std::atomic<std::size_t> first_bad{count};
  for_time_blocks(count, n, [&](std::size_t lo, std::size_t hi) {
    auto work = make_work();
    for (std::size_t t = lo; t < hi && t < first_bad.load(std::memory_order_relaxed); ++t) {
      if (!ok(t, work)) {
        std::size_t seen = first_bad.load();
        while (t < seen && !first_bad.compare_exchange_weak(seen, t)) {
        }
        return;
      }
    }
  });
  return first_bad.load();
}

// The lowest time below `count` whose backward conditional is not finite, given the filtered roots.
std::optional<std::size_t> lowest_failing_conditional(const PassSetup& setup, const double* filtered_roots,
                                                      std::size_t count);

class PassEngine {
 public:
  // The pass over y in the given mode; out's lists are resized (reusing their storage) to the mode's shapes.
  // y is not validated here.
  Result<void> run(const LinearGaussianStateSpace& model, std::span<const double> y, PassMode mode,
                   SquareRootPass& out, RunOptions options = {});
  const PassSetup& setup() const { return setup_; }

  kernels::OrthogonalRows ortho;
  BackwardScratch scratch;

 private:
  PassSetup setup_;
  std::vector<double> s_;      // current root S
  std::vector<double> c_;      // predicted root C
  std::vector<double> pre_;    // pre-array
  std::vector<double> basis_;  // basis of the prediction pre-array, n x 2n
  std::vector<std::size_t> pivots_;
  std::vector<std::size_t> update_pivots_;
  std::vector<double> a_;
  std::vector<double> u_;
  std::vector<double> k_;
  // filter and smooth modes: pivots and rank of every prediction pre-array, for the deferred conditionals
  std::vector<std::size_t> all_pivots_;
  std::vector<std::size_t> all_ranks_;
};

}  // namespace zorvik_core::state_space::detail
