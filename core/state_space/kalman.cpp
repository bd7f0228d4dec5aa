#include "core/state_space/kalman.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include "core/forecast/conjugate.hpp"
#include "core/state_space/pass_engine.hpp"
#include "platform/arith/checked.hpp"
#include "platform/parallel/parallel.hpp"

// Run-time dispatch of the small dense loops (see matrix_kernels.cpp).
#if defined(__x86_64__) && defined(__GNUC__)
#define ZORVIK_SS_DISPATCH __attribute__((target_clones("avx2", "default")))
#else
#define ZORVIK_SS_DISPATCH
#endif

namespace zorvik_core::state_space {

namespace detail {

StateSpaceError recursion_failed() {
  return StateSpaceError::numerical_failure("square-root Kalman recursion failed");
}

StateSpaceError non_finite_at(const char* what, std::size_t index) {
  return StateSpaceError::numerical_failure(std::string(what) + " at index " + std::to_string(index) +
                                            " contains a non-finite value");
}

Result<void> check_pass_size(std::uint64_t length, std::uint64_t n) {
  return check_value_limit(zorvik_platform::arith::checked_product(length, n, n), "state-space per-time covariances");
}

bool all_finite(const double* p, std::size_t count) {
  bool ok = true;
  for (std::size_t i = 0; i < count; ++i) ok = ok && std::isfinite(p[i]);
  return ok;
}

void BackwardScratch::reserve(std::size_t n) {
  if (vt.size() < n * n) {
    vt.assign(n * n, 0.0);
    wt.assign(n * n, 0.0);
    xt.assign(n * n, 0.0);
    copy.assign(2 * n * n, 0.0);
    work.assign(3 * n * n, 0.0);
  }
}

namespace {

// Whether M M^T (n x n, M n x k) holds only finite values, computing it only when a cheap bound cannot tell:
// finite entries below 2^500 in magnitude keep every sum of k < 2^20 products far from overflow.
bool root_covariance_finite(const double* m, std::size_t n, std::size_t k, double* out, double* work) {
  bool small = k < (std::size_t{1} << 20);
  for (std::size_t i = 0; i < n * k && small; ++i) small = std::fabs(m[i]) <= 0x1.0p500;  // false for NaN
  if (small) return true;
  kernels::root_covariance(m, n, k, out, work);
  return all_finite(out, n * n);
}

}  // namespace

void roots_to_covariances(double* block, std::size_t count, std::size_t n, unsigned char* bad) {
  const std::size_t nn = n * n;
  for_time_blocks(count, n, [&](std::size_t lo, std::size_t hi) {
    BackwardScratch scratch;
    scratch.reserve(n);
    for (std::size_t t = lo; t < hi; ++t) {
      double* p = block + t * nn;
      std::copy(p, p + nn, scratch.copy.data());
      kernels::root_covariance(scratch.copy.data(), n, n, p, scratch.work.data());
      if (bad != nullptr) bad[t] = all_finite(p, nn) ? 0 : 1;
    }
  });
}


void resize_blocks(std::initializer_list<BlockSize> blocks) {
  // Fresh memory is mapped in on first touch, page by page; the large per-time blocks are sized on separate
  // threads so that this cost is paid side by side.
  const auto* list = blocks.begin();
  const auto resize = [](const BlockSize& b) {
    const auto size = [&b] { b.block->resize(b.count()); };
    if (b.depth == 0) {
      allocate_or_describe(b.label, {b.times, b.width}, size);
    } else {
      allocate_or_describe(b.label, {b.times, b.width, b.depth}, size);
    }
  };
  std::size_t large = 0;
  for (const BlockSize& b : blocks) large += b.count() >= (std::size_t{1} << 16) ? 1 : 0;
  if (large < 2) {
    for (const BlockSize& b : blocks) resize(b);
    return;
  }
  zorvik_platform::parallel::parallel_for(blocks.size(), [&](std::size_t i) { resize(list[i]); });
}

bool consistent_shape(const LinearGaussianStateSpace& model) {
  const std::size_t n = model.dimension;
  const auto nn = zorvik_platform::arith::checked_mul(n, n);
  return n > 0 && nn && model.transition.size() == *nn && model.observation.size() == n &&
         model.process_covariance.size() == *nn && model.initial_mean.size() == n &&
         model.initial_covariance.size() == *nn;
}

Result<void> PassSetup::prepare(const LinearGaussianStateSpace& model) {
  n = model.dimension;
  const CancelPoll cancel;
  initial_root.assign(n * n, 0.0);
  // A diagonal P0 (every builder's) is factored by its square roots, the same values the O(n^3) loop would
  // give, which a model of thousands of states could not interrupt.
  if (plain_positive_diagonal(model.initial_covariance, n)) {
    for (std::size_t i = 0; i < n; ++i) initial_root[i * n + i] = std::sqrt(model.initial_covariance[i * n + i]);
  } else if (!forecast_common::cholesky_into(model.initial_covariance, n, initial_root)) {
    return std::unexpected(recursion_failed());
  }
  cancel.poll();

  // Process root by a pivoted factorisation on a power-of-two scaled copy of Q (the scaling is exact); the
  // numerator of each update is formed with fused multiply-adds so it carries no rounding of its product.
  const double tol = static_cast<double>(n) * 0x1.0p-44;
  const std::vector<double>& q = model.process_covariance;
  scales.resize(n);
  std::vector<double>& d = scales;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = q[i * n + i];
    double scale = 1.0;
    if (v > 0.0) {
      const double r = std::sqrt(v);
      if (std::isfinite(r)) {
        int e = 0;
        std::frexp(r, &e);
        scale = std::ldexp(1.0, e - 1);
      } else {
        scale = r;
      }
    }
    d[i] = scale;
  }
  g.resize(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) g[i * n + j] = q[i * n + j] / d[i] / d[j];
  }
  process_root.assign(n * n, 0.0);
  remaining.resize(n);
  for (std::size_t i = 0; i < n; ++i) remaining[i] = i;
  std::size_t column = 0;
  while (true) {
    std::size_t best = 0;
    for (std::size_t idx = 1; idx < remaining.size(); ++idx) {
      if (kernels::total_order_key(g[remaining[idx] * n + remaining[idx]]) >=
          kernels::total_order_key(g[remaining[best] * n + remaining[best]])) {
        best = idx;
      }
    }
    const std::size_t p = remaining[best];
    const double gpp = g[p * n + p];
    if (gpp <= 0.0) {
      for (std::size_t r : remaining) {
        cancel.poll();
        for (std::size_t s : remaining) {
          if (!(std::fabs(g[r * n + s]) <= tol)) return std::unexpected(recursion_failed());
        }
      }
      break;
    }
    const double root = std::sqrt(gpp);
    for (std::size_t r : remaining) process_root[r * n + column] = g[r * n + p] / root * d[r];
    ++column;
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(best));
    if (remaining.empty()) break;
    for (std::size_t r : remaining) {
      cancel.poll();  // a row costs n fused multiply-adds, the whole update O(n^2)
      for (std::size_t s : remaining) {
        const double grp = g[r * n + p];
        const double gsp = g[s * n + p];
        const double pi = grp * gsp;
        const double gg = std::fma(g[r * n + s], gpp, -pi);
        const double e = std::fma(-grp, gsp, pi);
        g[r * n + s] = (e + gg) / gpp;
      }
    }
  }
  process_rank = column;

  const std::vector<double>& t = model.transition;
  static_transition = true;
  for (std::size_t i = 0; i < n && static_transition; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (t[i * n + j] != (i == j ? 1.0 : 0.0) || q[i * n + j] != 0.0) {
        static_transition = false;
        break;
      }
    }
  }
  // Zero entries of T are skipped in T S: with S finite each skipped product is a signed zero, and a sum that
  // starts at +0 is unchanged by adding one.
  t_row.assign(n + 1, 0);
  t_index.clear();
  t_value.clear();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (t[i * n + j] != 0.0) {
        t_index.push_back(j);
        t_value.push_back(t[i * n + j]);
      }
    }
    t_row[i + 1] = t_index.size();
  }
  return {};
}

ZORVIK_SS_DISPATCH
bool backward_conditional(const PassSetup& setup, const double* s, const double* c, const double* v_in,
                          const std::size_t* pivots, std::size_t r, double* gain, double* root,
                          BackwardScratch& scratch) {
  const std::size_t n = setup.n;
  const std::size_t w2 = 2 * n;
  scratch.reserve(n);
  if (setup.static_transition) {
    std::fill(gain, gain + n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) gain[i * n + i] = 1.0;
    std::fill(root, root + n * w2, 0.0);
    return true;
  }
  // V is copied out only when it shares storage with an output (the deferred passes turn the block holding
  // V into B); the sample pass keeps its basis apart and reads it in place.
  const double* v = v_in;
  const auto overlaps = [&](const double* p, std::size_t count) {
    return std::less<const double*>{}(v_in, p + count) && std::less<const double*>{}(p, v_in + n * w2);
  };
  if (overlaps(root, n * w2) || overlaps(gain, n * n)) {
    std::copy(v_in, v_in + n * w2, scratch.copy.data());
    v = scratch.copy.data();
  }
  if (scratch.plain_only == false && kernels::backward_conditional_fits(n, n + setup.process_rank)) {
    return kernels::backward_conditional_small(n, n + setup.process_rank, s, c, v, pivots, r, gain, root);
  }
  // Past the small kernel every row below costs O(n^2): a large model polls once per row.
  const CancelPoll cancel;
  std::fill(gain, gain + n * n, 0.0);  // the columns of pivots past the rank stay zero
  double* vt = scratch.vt.data();
  double* wt = scratch.wt.data();
  double* xt = scratch.xt.data();
  // W = S V^T over the first n columns of the basis: W(i, s) = sum_k S(i, k) V(s, k), kept transposed (r x n).
  for (std::size_t kk = 0; kk < n; ++kk) {
    for (std::size_t b = 0; b < r; ++b) vt[kk * r + b] = v[b * w2 + kk];
  }
  for (std::size_t i = 0; i < n; ++i) {
    cancel.poll();
    double* w = xt;  // one row of W, r values
    for (std::size_t b = 0; b < r; ++b) w[b] = -0.0;
    for (std::size_t kk = 0; kk < n; ++kk) {
      const double f = s[i * n + kk];
      const double* vk = vt + kk * r;
      for (std::size_t b = 0; b < r; ++b) w[b] += f * vk[b];
    }
    for (std::size_t b = 0; b < r; ++b) wt[b * n + i] = w[b];
  }
  // B = [S | 0] - W V, subtracting one basis row at a time. Basis columns past T S and the process root's
  // rank are +0, so B stays +0 there and those columns are not touched.
  const std::size_t active = n + setup.process_rank;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.poll();
    double* row = root + i * w2;
    for (std::size_t col = 0; col < n; ++col) row[col] = s[i * n + col];
    for (std::size_t col = n; col < w2; ++col) row[col] = 0.0;
    for (std::size_t b = 0; b < r; ++b) {
      const double f = wt[b * n + i];
      const double* vb = v + b * w2;
      for (std::size_t col = 0; col < active; ++col) row[col] -= f * vb[col];
    }
  }
  // Gain rows: x Lp = W(i, .) with Lp(a, b) = C(piv[a], b) lower triangular, solved backwards for all rows
  // at once (row index innermost).
  for (std::size_t j = r; j-- > 0;) {
    cancel.poll();
    double* xj = xt + j * n;
    const double* wj = wt + j * n;
    for (std::size_t i = 0; i < n; ++i) xj[i] = wj[i];
    for (std::size_t l = j + 1; l < r; ++l) {
      const double f = c[pivots[l] * n + j];
      const double* xl = xt + l * n;
      for (std::size_t i = 0; i < n; ++i) xj[i] -= f * xl[i];
    }
    const double diag = c[pivots[j] * n + j];
    for (std::size_t i = 0; i < n; ++i) xj[i] /= diag;
    const std::size_t col = pivots[j];
    for (std::size_t i = 0; i < n; ++i) gain[i * n + col] = xj[i];
  }
  return all_finite(gain, n * n) && root_covariance_finite(root, n, w2, scratch.work.data(), scratch.work.data() + n * n);
}

Result<void> PassEngine::run(const LinearGaussianStateSpace& model, std::span<const double> y, PassMode mode,
                             SquareRootPass& out, RunOptions options) {
  const std::size_t n = model.dimension;
  const std::size_t steps = y.size();
  if (auto r = check_pass_size(steps, n); !r) return r;
  // The series itself is its callers' to validate, but per-time lists of the wrong length would be read out
  // of bounds, and a model whose public lists were resized no longer describes n states.
  if (model.observation_rows) {
    if (auto r = LinearGaussianStateSpace::validate_rows(n, *model.observation_rows, steps); !r) return r;
  }
  if (model.observation_variances && model.observation_variances->size() != steps) {
    return std::unexpected(StateSpaceError::invalid_dimension(
        "observation variance count has " + std::to_string(model.observation_variances->size()) +
        " entries; expected " + std::to_string(steps)));
  }
  if (!consistent_shape(model)) return std::unexpected(recursion_failed());
  if (auto r = setup_.prepare(model); !r) return r;
  // Filter and smooth modes store roots and form the products afterwards; sample mode, run once per Gibbs
  // iteration inside a chain that is already one task of a pool, forms its conditionals as it goes.
  const bool deferred = mode != PassMode::Sample;
  const bool keep_backward = mode != PassMode::Filter;
  const std::size_t nn = n * n;
  const std::size_t w1 = 2 * n;
  const std::size_t w2 = n + 1;

  out.dimension = n;
  out.length = steps;
  const std::uint64_t kept = keep_backward ? steps : 0;
  const std::uint64_t covariances = deferred ? steps : 0;
  resize_blocks({{&out.means, "the filtered means", steps + 1, n},
                 {&out.predicted_means, "the predicted means", steps, n},
                 {&out.backward_gains, "the backward gains", kept, n, n},
                 {&out.backward_roots, "the backward roots", kept, n, w1},
                 {&out.predicted_covariances, "the predicted covariances", covariances, n, n},
                 {&out.filtered_covariances, "the filtered covariances", covariances, n, n}});
  out.final_root.resize(nn);
  std::copy(model.initial_mean.begin(), model.initial_mean.end(), out.means.begin());
  // The working buffers of a model of thousands of states take a noticeable time to map in: the token is
  // polled between them.
  const CancelPoll cancel;
  cancel.poll();
  s_ = setup_.initial_root;
  c_.resize(nn);
  cancel.poll();
  pre_.resize(n * w1);
  cancel.poll();
  if (keep_backward && !deferred) basis_.resize(n * w1);  // only sample mode keeps the basis apart
  pivots_.resize(n);
  update_pivots_.resize(n);
  a_.resize(n);
  u_.resize(n);
  k_.resize(n);
  if (deferred && keep_backward) {
    allocate_or_describe("the pivots of the prediction steps", {steps, n}, [&] {
      all_pivots_.resize(steps * n);
      all_ranks_.resize(steps);
    });
  }

  const double* t_mat = model.transition.data();
  double* a = a_.data();
  double* u = u_.data();
  double* kg = k_.data();
  double* pre = pre_.data();
  const double* s = s_.data();  // the current filtered root
  double log_likelihood = 0.0;

  // The recursion; on failure `failed` holds its error and `conditionals` how many backward conditionals
  // come before it.
  std::optional<StateSpaceError> failed;
  std::size_t conditionals = steps;
  for (std::size_t t = 0; t < steps; ++t) {
    cancel.poll();
    const double* m = out.means.data() + t * n;
    // Predict: a = T m; the predicted root C from the pre-array [T S | F].
    for (std::size_t i = 0; i < n; ++i) {
      double acc = -0.0;
      for (std::size_t j = 0; j < n; ++j) acc += t_mat[i * n + j] * m[j];
      a[i] = acc;
    }
    double* c = deferred ? out.predicted_covariances.data() + t * nn : c_.data();
    double* basis = keep_backward ? (deferred ? out.backward_roots.data() + t * n * w1 : basis_.data()) : nullptr;
    std::size_t* pivots = deferred && keep_backward ? all_pivots_.data() + t * n : pivots_.data();
    std::size_t rank = 0;
    const bool predicted = predict_root(setup_, ortho, s, pre, c, basis, pivots, rank);
    if (!predicted) {
      failed = recursion_failed();
      conditionals = t;
      break;
    }
    if (keep_backward) {
      if (deferred) {
        all_ranks_[t] = rank;
      } else if (!backward_conditional(setup_, s, c, basis, pivots, rank, out.backward_gains.data() + t * nn,
                                       out.backward_roots.data() + t * n * w1, scratch)) {
        return std::unexpected(non_finite_at("backward conditional", t));
      }
    }

    // Update on y(t), skipped when it is missing.
    double* s_new = deferred ? out.filtered_covariances.data() + t * nn : s_.data();
    double* m_new = out.means.data() + (t + 1) * n;
    const double yt = y[t];
    bool updated = true;
    if (!std::isnan(yt)) {
      const std::span<const double> z = model.observation_row(t);
      const double h = model.observation_variance_at(t);
      for (std::size_t i = 0; i < n; ++i) u[i] = -0.0;
      for (std::size_t j = 0; j < n; ++j) {
        const double zj = z[j];
        const double* cj = c + j * n;
        for (std::size_t i = 0; i < n; ++i) u[i] += zj * cj[i];
      }
      double f = -0.0;
      for (std::size_t i = 0; i < n; ++i) f += u[i] * u[i];
      f += h;
      double fitted = -0.0;
      for (std::size_t k = 0; k < n; ++k) fitted += z[k] * a[k];
      const double v = yt - fitted;
      for (std::size_t i = 0; i < n; ++i) {
        double acc = -0.0;
        for (std::size_t j = 0; j < n; ++j) acc += c[i * n + j] * u[j];
        kg[i] = acc / f;
      }
      for (std::size_t i = 0; i < n; ++i) m_new[i] = kg[i] * v + a[i];
      const double root_h = std::sqrt(h);
      for (std::size_t i = 0; i < n; ++i) {
        double* row = pre + i * w2;
        for (std::size_t j = 0; j < n; ++j) row[j] = c[i * n + j] - kg[i] * u[j];
        row[n] = kg[i] * root_h;
      }
      std::size_t update_rank = 0;
      updated = ortho.run(pre, n, w2, s_new, nullptr, update_pivots_.data(), update_rank);
      const double w = v / std::sqrt(f);
      log_likelihood += -0.5 * (w * w + (std::log(f) + kLogTwoPi));
    } else {
      std::copy(a, a + n, m_new);
      std::copy(c, c + nn, s_new);
    }
    if (!updated) {
      failed = recursion_failed();
      conditionals = t + 1;
      break;
    }
    if (!all_finite(a, n) || !all_finite(m_new, n)) {
      failed = non_finite_at("filtered state mean", t);
      conditionals = t + 1;
      break;
    }
    std::copy(a, a + n, out.predicted_means.data() + t * n);
    s = s_new;
  }

  if (deferred && keep_backward) {
    // The conditionals before a failure come first, and the lowest failing one wins.
    const std::size_t bad = lowest_failure(
        conditionals, n, [] { return BackwardScratch{}; },
        [&](std::size_t t, BackwardScratch& local) {
          const double* s_pre = t == 0 ? setup_.initial_root.data() : out.filtered_covariances.data() + (t - 1) * nn;
          double* root = out.backward_roots.data() + t * n * w1;
          return backward_conditional(setup_, s_pre, out.predicted_covariances.data() + t * nn, root,
                                      all_pivots_.data() + t * n, all_ranks_[t], out.backward_gains.data() + t * nn,
                                      root, local);
        });
    if (bad < conditionals) return std::unexpected(non_finite_at("backward conditional", bad));
  }
  if (failed) {
    if (options.conditionals_before_failure != nullptr) *options.conditionals_before_failure = conditionals;
    return std::unexpected(*failed);
  }
  std::copy(s, s + nn, out.final_root.begin());
  if (deferred) {
    roots_to_covariances(out.predicted_covariances.data(), steps, n, nullptr);
    if (!options.keep_filtered_roots) roots_to_covariances(out.filtered_covariances.data(), steps, n, nullptr);
  }
  out.log_likelihood = log_likelihood;
  return {};
}

bool predict_root(const PassSetup& setup, kernels::OrthogonalRows& ortho, const double* s, double* pre, double* c,
                  double* basis, std::size_t* pivots, std::size_t& rank) {
  const std::size_t n = setup.n;
  const std::size_t w1 = 2 * n;
  if (!all_finite(s, n * n)) return false;  // T S would not be finite either
  const CancelPoll cancel(n >= 256);  // a row of T S costs up to n^2 operations
  for (std::size_t i = 0; i < n; ++i) {
    cancel.poll();
    double* row = pre + i * w1;
    for (std::size_t j = 0; j < n; ++j) row[j] = 0.0;
    for (std::size_t e = setup.t_row[i]; e < setup.t_row[i + 1]; ++e) {
      const double f = setup.t_value[e];
      const double* sk = s + setup.t_index[e] * n;
      for (std::size_t j = 0; j < n; ++j) row[j] += f * sk[j];
    }
    for (std::size_t j = 0; j < n; ++j) row[n + j] = setup.process_root[i * n + j];
  }
  return ortho.run(pre, n, w1, c, basis, pivots, rank);
}

void ConditionalWork::reserve(std::size_t n) {
  if (c.size() < n * n) {
    pre.assign(2 * n * n, 0.0);
    c.assign(n * n, 0.0);
    basis.assign(2 * n * n, 0.0);
    pivots.assign(n, 0);
  }
  scratch.reserve(n);
}

bool recompute_conditional(const PassSetup& setup, const double* s_pre, double* gain, double* root,
                           ConditionalWork& work) {
  work.reserve(setup.n);
  std::size_t rank = 0;
  // The prediction succeeded in the forward pass on the same root, so it succeeds again with the same values.
  if (!predict_root(setup, work.ortho, s_pre, work.pre.data(), work.c.data(), work.basis.data(),
                    work.pivots.data(), rank)) {
    return false;
  }
  return backward_conditional(setup, s_pre, work.c.data(), work.basis.data(), work.pivots.data(), rank, gain, root,
                              work.scratch);
}

std::optional<std::size_t> lowest_failing_conditional(const PassSetup& setup, const double* filtered_roots,
                                                      std::size_t count) {
  const std::size_t n = setup.n;
  struct Work {
    ConditionalWork conditional;
    std::vector<double> gain, root;
  };
  const std::size_t bad = lowest_failure(
      count, n, [n] { return Work{{}, std::vector<double>(n * n), std::vector<double>(2 * n * n)}; },
      [&](std::size_t t, Work& work) {
        const double* s_pre = t == 0 ? setup.initial_root.data() : filtered_roots + (t - 1) * n * n;
        return recompute_conditional(setup, s_pre, work.gain.data(), work.root.data(), work.conditional);
      });
  if (bad < count) return bad;
  return std::nullopt;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------------------

BackwardConditional SquareRootPass::backward(std::size_t t) const {
  const std::size_t n = dimension;
  return {std::span<const double>(backward_gains).subspan(t * n * n, n * n),
          std::span<const double>(backward_roots).subspan(t * n * 2 * n, 2 * n * n)};
}

Result<KalmanFilterResult> SquareRootPass::take_filter_result() && {
  if (!std::isfinite(log_likelihood)) {
    return std::unexpected(StateSpaceError::numerical_failure("total log likelihood is not finite"));
  }
  const std::size_t n = dimension;
  const std::size_t nn = n * n;
  // Drop a0; the remaining rows are the filtered means.
  means.erase(means.begin(), means.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(n, means.size())));
  const auto check = [&](const std::vector<double>& mu, const std::vector<double>& cov,
                         const char* what) -> Result<void> {
    const std::size_t count = std::min(mu.size() / std::max<std::size_t>(n, 1), cov.size() / std::max<std::size_t>(nn, 1));
    for (std::size_t t = 0; t < count; ++t) {
      if (!std::all_of(mu.begin() + t * n, mu.begin() + (t + 1) * n, [](double x) { return std::isfinite(x); }) ||
          !std::all_of(cov.begin() + t * nn, cov.begin() + (t + 1) * nn, [](double x) { return std::isfinite(x); })) {
        return std::unexpected(detail::non_finite_at(what, t));
      }
    }
    return {};
  };
  if (auto r = check(predicted_means, predicted_covariances, "predicted state"); !r) return std::unexpected(r.error());
  if (auto r = check(means, filtered_covariances, "filtered state"); !r) return std::unexpected(r.error());
  KalmanFilterResult result;
  result.dimension = dimension;
  result.length = length;
  result.predicted_means = std::move(predicted_means);
  result.predicted_covariances = std::move(predicted_covariances);
  result.filtered_means = std::move(means);
  result.filtered_covariances = std::move(filtered_covariances);
  result.log_likelihood = log_likelihood;
  return result;
}

std::optional<RowBasis> orthogonal_rows(std::span<const double> a, std::size_t m, std::size_t k) {
  // The plain statement of the algorithm; the pass runs the same steps through kernels::OrthogonalRows.
  std::vector<double> x(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(m * k));
  std::vector<double> scale(m, 0.0);
  for (std::size_t r = 0; r < m; ++r) {
    double s = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      const double v = x[r * k + c];
      if (!std::isfinite(v)) return std::nullopt;
      s = std::max(s, std::fabs(v));
    }
    scale[r] = s;
    if (s > 0.0) {
      for (std::size_t c = 0; c < k; ++c) x[r * k + c] /= s;
    }
  }
  RowBasis out;
  out.coefficients.assign(m * m, 0.0);
  out.basis.assign(m * k, 0.0);
  std::vector<std::size_t> remaining(m);
  for (std::size_t r = 0; r < m; ++r) remaining[r] = r;
  const double tol = static_cast<double>(m + k) * 0x1.0p-46;
  const auto dot = [&](const double* p, const double* q) {
    double s = -0.0;
    for (std::size_t c = 0; c < k; ++c) s += p[c] * q[c];
    return s;
  };
  for (std::size_t i = 0; i < m; ++i) {
    std::size_t best = 0;
    double nu = 0.0;
    for (std::size_t idx = 0; idx < remaining.size(); ++idx) {
      const double* row = x.data() + remaining[idx] * k;
      const double norm = std::sqrt(dot(row, row));
      if (idx == 0 || kernels::total_order_key(norm) >= kernels::total_order_key(nu)) {
        best = idx;
        nu = norm;
      }
    }
    if (nu <= tol) break;
    const std::size_t u = remaining[best];
    double* b = out.basis.data() + i * k;
    for (std::size_t c = 0; c < k; ++c) b[c] = x[u * k + c] / nu;
    out.pivots.push_back(u);
    for (std::size_t r : remaining) {
      double* row = x.data() + r * k;
      const double c1 = dot(row, b);
      for (std::size_t c = 0; c < k; ++c) row[c] -= c1 * b[c];
      const double c2 = dot(row, b);
      for (std::size_t c = 0; c < k; ++c) row[c] -= c2 * b[c];
      out.coefficients[r * m + i] = (c1 + c2) * scale[r];
    }
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(best));
  }
  return out;
}

std::vector<double> root_covariance(std::span<const double> m, std::size_t n, std::size_t k) {
  std::vector<double> out(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double s = -0.0;
      for (std::size_t l = 0; l < k; ++l) s += m[i * k + l] * m[j * k + l];
      out[i * n + j] = s;
      out[j * n + i] = s;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------

Result<SquareRootPass> LinearGaussianStateSpace::square_root_pass(std::span<const double> y, PassMode mode) const {
  detail::PassEngine engine;
  SquareRootPass pass;
  if (auto r = engine.run(*this, y, mode, pass); !r) return std::unexpected(r.error());
  return pass;
}

Result<KalmanFilterResult> LinearGaussianStateSpace::filter(std::span<const double> y) const {
  if (auto r = validate_series(y); !r) return std::unexpected(r.error());
  auto pass = square_root_pass(y, PassMode::Filter);
  if (!pass) return std::unexpected(pass.error());
  return std::move(*pass).take_filter_result();
}

// The smoother runs the forward pass in filter mode, keeping the filtered roots, and forms each backward
// conditional again from the filtered root it starts from just before the backward recursion needs it: the
// conditionals of a block of times are formed on other threads while the recursion works through the
// previous block, and no per-time gains or roots are ever stored. Failures are reported in the order the
// plain sequence (pass with its conditionals, filter result checks, backward recursion) would meet them.
Result<KalmanSmootherResult> LinearGaussianStateSpace::smooth(std::span<const double> y) const {
  if (auto r = validate_series(y); !r) return std::unexpected(r.error());
  detail::PassEngine engine;
  SquareRootPass pass;
  KalmanSmootherResult out;
  // The smoothed covariances are sized (their pages mapped in) while the forward pass runs.
  std::size_t conditionals_before_failure = 0;
  const auto forward = [&]() -> Result<void> {
    return engine.run(*this, y, PassMode::Filter, pass, {true, &conditionals_before_failure});
  };
  // A size the pass refuses is never allocated here (the two run side by side).
  const bool sized = detail::check_pass_size(y.size(), dimension).has_value();
  const auto sizing = [&] {
    if (!sized) return;
    allocate_or_describe("the smoothed covariances", {y.size(), dimension, dimension},
                         [&] { out.smoothed_covariances.resize(y.size() * dimension * dimension); });
  };
  Result<void> ran;
  if (sized && y.size() * dimension * dimension >= (std::size_t{1} << 16)) {
    ran = zorvik_platform::parallel::join(forward, sizing).first;
  } else {
    ran = forward();
    if (ran) sizing();
  }
  if (!ran) {
    if (auto bad = detail::lowest_failing_conditional(engine.setup(), pass.filtered_covariances.data(),
                                                      conditionals_before_failure)) {
      return std::unexpected(detail::non_finite_at("backward conditional", *bad));
    }
    return std::unexpected(ran.error());
  }
  const detail::PassSetup& setup = engine.setup();
  const std::size_t n = dimension;
  const std::size_t nn = n * n;
  const std::size_t steps = y.size();
  KalmanFilterResult& f = out.filter;
  f.dimension = n;
  f.length = steps;
  f.log_likelihood = pass.log_likelihood;
  pass.means.erase(pass.means.begin(), pass.means.begin() + static_cast<std::ptrdiff_t>(n));
  f.filtered_means = std::move(pass.means);
  f.predicted_means = std::move(pass.predicted_means);
  f.predicted_covariances = std::move(pass.predicted_covariances);
  std::vector<double> filtered_roots = std::move(pass.filtered_covariances);
  allocate_or_describe("the smoothed means", {steps, n}, [&] { out.smoothed_means = f.filtered_means; });
  double* ss_block = out.smoothed_covariances.data();
  if (steps > 0) std::copy(pass.final_root.begin(), pass.final_root.end(), ss_block + (steps - 1) * nn);

  // Blocks of times from the last one down; two sets of conditional buffers, one being filled while the
  // recursion reads the other.
  const std::size_t block = std::max<std::size_t>(16, (std::size_t{1} << 16) / (3 * nn + 1));
  struct Buffers {
    std::vector<double> gains, roots;
    std::vector<unsigned char> ok;
  };
  Buffers buffers[2];
  for (Buffers& b : buffers) {
    b.gains.resize(std::min(block, steps) * nn);
    b.roots.resize(std::min(block, steps) * 2 * nn);
    b.ok.resize(std::min(block, steps));
  }
  const auto form = [&](std::size_t lo, std::size_t hi, Buffers& b) {
    detail::for_time_blocks(hi - lo, n, [&](std::size_t a, std::size_t z) {
      detail::ConditionalWork work;
      for (std::size_t i = a; i < z; ++i) {
        const std::size_t t = lo + i;
        const double* s_pre = t == 0 ? setup.initial_root.data() : filtered_roots.data() + (t - 1) * nn;
        b.ok[i] = detail::recompute_conditional(setup, s_pre, b.gains.data() + i * nn, b.roots.data() + i * 2 * nn,
                                                work)
                      ? 1
                      : 0;
      }
    });
  };

  enum class Stop { None, Conditional, Smoother };
  Stop stop = Stop::None;
  std::optional<StateSpaceError> smoother_error;
  std::size_t lowest = steps == 0 ? 0 : steps - 1;  // smoothed covariances lowest..steps-1 hold roots
  std::vector<double> pre(3 * nn), jss(nn), delta(n);
  std::vector<std::size_t> pivots(n);
  // The recursion over times hi-1 down to max(lo, 1), with the conditionals of lo..hi-1 in b.
  const detail::CancelPoll cancel;
  const auto recurse = [&](std::size_t lo, std::size_t hi, const Buffers& b) {
    for (std::size_t t = hi; t-- > lo;) {
      cancel.poll();
      if (!b.ok[t - lo]) {
        stop = Stop::Conditional;
        return;
      }
      if (t == 0) break;
      const double* gain = b.gains.data() + (t - lo) * nn;
      const double* root = b.roots.data() + (t - lo) * 2 * nn;
      const double* sm = out.smoothed_means.data() + t * n;
      const double* pm = f.predicted_means.data() + t * n;
      for (std::size_t i = 0; i < n; ++i) delta[i] = sm[i] - pm[i];
      double* prev = out.smoothed_means.data() + (t - 1) * n;
      for (std::size_t i = 0; i < n; ++i) {
        double acc = -0.0;
        for (std::size_t j = 0; j < n; ++j) acc += gain[i * n + j] * delta[j];
        prev[i] += acc;
      }
      kernels::mat_mul(gain, ss_block + t * nn, n, jss.data());
      for (std::size_t i = 0; i < n; ++i) {
        double* row = pre.data() + i * 3 * n;
        std::copy(root + i * 2 * n, root + (i + 1) * 2 * n, row);
        std::copy(jss.data() + i * n, jss.data() + (i + 1) * n, row + 2 * n);
      }
      std::size_t rank = 0;
      if (!engine.ortho.run(pre.data(), n, 3 * n, ss_block + (t - 1) * nn, nullptr, pivots.data(), rank)) {
        smoother_error = StateSpaceError::numerical_failure("smoothed covariance root failed");
        stop = Stop::Smoother;
        return;
      }
      lowest = t - 1;
      if (!detail::all_finite(prev, n)) {
        smoother_error = detail::non_finite_at("smoothed state", t - 1);
        stop = Stop::Smoother;
        return;
      }
    }
  };
  if (steps > 0) {
    std::size_t hi = steps;
    std::size_t lo = hi > block ? hi - block : 0;
    form(lo, hi, buffers[0]);
    for (std::size_t b = 0; stop == Stop::None; ++b) {
      Buffers& current = buffers[b % 2];
      if (lo == 0) {
        recurse(lo, hi, current);
        break;
      }
      const std::size_t next_lo = lo > block ? lo - block : 0;
      zorvik_platform::parallel::join([&] { recurse(lo, hi, current); },
                                      [&] { form(next_lo, lo, buffers[(b + 1) % 2]); });
      hi = lo;
      lo = next_lo;
    }
  }
  if (stop != Stop::None) {
    if (auto bad = detail::lowest_failing_conditional(setup, filtered_roots.data(), steps)) {
      return std::unexpected(detail::non_finite_at("backward conditional", *bad));
    }
  }

  // The filter result's checks come before anything the backward recursion found.
  std::vector<unsigned char> bad;
  allocate_or_describe("the per-time finiteness flags", {steps}, [&] { bad.assign(steps, 0); });
  detail::roots_to_covariances(filtered_roots.data(), steps, n, bad.data());
  f.filtered_covariances = std::move(filtered_roots);
  if (!std::isfinite(f.log_likelihood)) {
    return std::unexpected(StateSpaceError::numerical_failure("total log likelihood is not finite"));
  }
  for (std::size_t t = 0; t < steps; ++t) {
    if (!detail::all_finite(f.predicted_covariances.data() + t * nn, nn)) {
      return std::unexpected(detail::non_finite_at("predicted state", t));
    }
  }
  for (std::size_t t = 0; t < steps; ++t) {
    if (bad[t]) return std::unexpected(detail::non_finite_at("filtered state", t));
  }
  if (steps == 0) return out;
  // Iterations run from the last time down: the first covariance that overflowed (bad[t - 1] at iteration t,
  // the last block excepted) comes before any failure the recursion stopped at.
  std::fill(bad.begin(), bad.end(), 0);
  detail::roots_to_covariances(ss_block + lowest * nn, steps - lowest, n, bad.data() + lowest);
  for (std::size_t t = steps - 1; t >= 1 && t - 1 >= lowest; --t) {
    if (bad[t - 1]) return std::unexpected(detail::non_finite_at("smoothed state", t - 1));
  }
  if (smoother_error) return std::unexpected(*smoother_error);
  return out;
}

}  // namespace zorvik_core::state_space
