/*
 * Draws random states from the square-root pass: single multivariate normal draws, one-step
 * transitions of the model and whole state paths by forward filtering, backward sampling (FFBS).
 * sample_states_ffbs_into runs a PassEngine in Sample mode, draws the last state from the final
 * filtered mean and root, then walks back in time, drawing each earlier state from its backward
 * conditional given the state after it. A StatePathWorkspace keeps the engine, the pass, the path
 * and the normal and work buffers, so repeated draws reuse their storage. Every sum starts at -0.0
 * and runs in increasing index order.
 */
#include "core/state_space/state_paths.hpp"

#include <cmath>
#include <string>

#include "core/state_space/pass_engine.hpp"
#include "platform/random/ziggurat.hpp"

namespace zorvik_core::state_space {

using zorvik_platform::random::standard_normal;

// The constructor, destructor and moves are defined here, where detail::PassEngine is a complete
// type, as std::unique_ptr needs to destroy it.
StatePathWorkspace::StatePathWorkspace() : engine(std::make_unique<detail::PassEngine>()) {}
StatePathWorkspace::~StatePathWorkspace() = default;
StatePathWorkspace::StatePathWorkspace(StatePathWorkspace&&) noexcept = default;
StatePathWorkspace& StatePathWorkspace::operator=(StatePathWorkspace&&) noexcept = default;

namespace {

// Builds messages such as "mean has 3 entries; expected 4".
StateSpaceError wrong_count(const char* label, std::size_t got, std::size_t expected) {
  return StateSpaceError::invalid_dimension(std::string(label) + " has " + std::to_string(got) + " entries; expected " +
                                            std::to_string(expected));
}

}  // namespace

namespace detail {

// Draws out = mean + root z with z standard normals, where `root` is n x k and its columns from
// `active` on are +0. All k normals are drawn even when fewer columns are active, so the generator
// advances the same way whatever `active` is. `normals` holds k values and `acc` holds n values.
Result<void> sample_from_zero_tail_root(std::span<const double> mean, const double* root, std::size_t n,
                                        std::size_t k, std::size_t active, ChaCha8& rng, double* normals,
                                        double* acc, double* out) {
  for (std::size_t j = 0; j < k; ++j) normals[j] = standard_normal(rng);
  // Column by column over all rows, so the n sums proceed side by side (each still in increasing j).
  for (std::size_t i = 0; i < n; ++i) acc[i] = -0.0;
  for (std::size_t j = 0; j < active; ++j) {
    const double z = normals[j];
    for (std::size_t i = 0; i < n; ++i) acc[i] += root[i * k + j] * z;
  }
  bool finite = true;
  for (std::size_t i = 0; i < n; ++i) {
    double sum = acc[i];
    // A tail term is a zero product, so it leaves a nonzero sum unchanged and can matter only when
    // the sum is a zero: then -0 + +0 gives +0. Adding the tail just for zero sums keeps every bit
    // of the full sum over all k columns.
    if (sum == 0.0) {
      for (std::size_t j = active; j < k; ++j) sum += root[i * k + j] * normals[j];
    }
    const double x = mean[i] + sum;
    out[i] = x;
    finite = finite && std::isfinite(x);
  }
  if (!finite) return std::unexpected(StateSpaceError::numerical_failure("FFBS produced a non-finite state draw"));
  return {};
}

}  // namespace detail

// Draws mean + root z with k normals and no size checks: the caller supplies n means, n x k root
// entries, k normals and n outputs. A row of zeros gives -0.0, so the output keeps the mean's own
// bits, even a -0 mean.
Result<void> sample_from_factor_into(std::span<const double> mean, std::span<const double> root, std::size_t n,
                                     std::size_t k, ChaCha8& rng, std::span<double> normals, std::span<double> out) {
  for (std::size_t j = 0; j < k; ++j) normals[j] = standard_normal(rng);
  bool finite = true;
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = root.data() + i * k;
    double acc = -0.0;
    for (std::size_t j = 0; j < k; ++j) acc += row[j] * normals[j];
    const double x = mean[i] + acc;
    out[i] = x;
    finite = finite && std::isfinite(x);
  }
  if (!finite) return std::unexpected(StateSpaceError::numerical_failure("FFBS produced a non-finite state draw"));
  return {};
}

Result<std::vector<double>> sample_from_factor(std::span<const double> mean, std::span<const double> root,
                                               std::size_t n, std::size_t k, ChaCha8& rng) {
  // The checked wrapper: the spans are validated and the buffers allocated here, so
  // sample_from_factor_into's preconditions hold.
  if (mean.size() != n) return std::unexpected(wrong_count("mean", mean.size(), n));
  if (root.size() != n * k) return std::unexpected(wrong_count("root", root.size(), n * k));
  std::vector<double> normals(k);
  std::vector<double> out(n);
  if (auto r = sample_from_factor_into(mean, root, n, k, rng, normals, out); !r) return std::unexpected(r.error());
  return out;
}

Result<std::vector<double>> sample_multivariate_normal(std::string_view label, std::span<const double> mean,
                                                       std::span<const double> covariance, std::size_t n,
                                                       ChaCha8& rng) {
  if (mean.size() != n) return std::unexpected(wrong_count("mean", mean.size(), n));
  if (covariance.size() != n * n) return std::unexpected(wrong_count("covariance", covariance.size(), n * n));
  // The factor's failure is reported with the caller's label, for example "process covariance is
  // not positive semidefinite".
  const auto factor = positive_semidefinite_factor(covariance, n);
  if (!factor) {
    return std::unexpected(StateSpaceError::numerical_failure(std::string(label) + " is not positive semidefinite"));
  }
  std::vector<double> z(n);
  for (std::size_t j = 0; j < n; ++j) z[j] = standard_normal(rng);
  std::vector<double> x(mean.begin(), mean.end());
  bool finite = true;
  for (std::size_t i = 0; i < n; ++i) {
    // Terms added onto the mean one at a time.
    for (std::size_t j = 0; j < n; ++j) x[i] = (*factor)[i * n + j] * z[j] + x[i];
    finite = finite && std::isfinite(x[i]);
  }
  if (!finite) {
    return std::unexpected(
        StateSpaceError::numerical_failure("a draw from the " + std::string(label) + " produced a non-finite state"));
  }
  return x;
}

Result<void> LinearGaussianStateSpace::simulate_transition_into(std::span<const double> state, ChaCha8& rng,
                                                                std::span<double> out) const {
  const std::size_t n = dimension;
  // The model's lists are public, so their lengths are checked against `dimension` before any
  // indexing.
  if (!detail::consistent_shape(*this)) {
    return std::unexpected(StateSpaceError::invalid_dimension("model lists do not match its dimension"));
  }
  if (state.size() != n) return std::unexpected(wrong_count("state", state.size(), n));
  if (auto r = check_finite("state", state); !r) return r;
  // `out` may be longer than n; only its first n entries are written.
  if (out.size() < n) return std::unexpected(wrong_count("simulated state", out.size(), n));
  // Diagonal noise: each state gets T state plus one normal times the root of its variance. A
  // negative variance gives NaN from std::sqrt, which the finite check reports.
  if (process_diagonal) {
    mat_vec_into(transition, state, n, out);
    bool finite = true;
    for (std::size_t i = 0; i < n; ++i) {
      const double z = standard_normal(rng);
      out[i] = out[i] + z * std::sqrt(process_covariance[i * n + i]);
      finite = finite && std::isfinite(out[i]);
    }
    if (!finite) {
      return std::unexpected(StateSpaceError::non_finite_value("simulated state must contain only finite values"));
    }
    return {};
  }
  // The general path draws n normals from the factor of the full process covariance via
  // sample_multivariate_normal.
  const std::vector<double> mu = mat_vec(transition, state, n);
  auto draw = sample_multivariate_normal("process covariance", mu, process_covariance, n, rng);
  if (!draw) return std::unexpected(draw.error());
  std::copy(draw->begin(), draw->end(), out.begin());
  return {};
}

Result<std::vector<double>> LinearGaussianStateSpace::simulate_transition(std::span<const double> state,
                                                                          ChaCha8& rng) const {
  std::vector<double> out(dimension);
  if (auto r = simulate_transition_into(state, rng, out); !r) return std::unexpected(r.error());
  return out;
}

Result<void> LinearGaussianStateSpace::sample_states_ffbs_into(std::span<const double> y, ChaCha8& rng,
                                                               StatePathWorkspace& work) const {
  if (auto r = validate_series(y); !r) return r;
  // A workspace that has been moved from has a null engine, so one is made again here.
  if (!work.engine) work.engine = std::make_unique<detail::PassEngine>();
  SquareRootPass& pass = work.pass;
  if (auto r = work.engine->run(*this, y, PassMode::Sample, pass); !r) return r;
  const std::size_t n = dimension;
  const std::size_t steps = y.size();
  StatePath& path = work.path;
  path.dimension = n;
  // A series of `steps` observations gives steps + 1 states, x(0) .. x(steps).
  path.states = steps + 1;
  allocate_or_describe("the state path", {steps + 1, n}, [&] { path.values.resize((steps + 1) * n); });
  // Sized 2n because each backward root B has 2n columns; the final draw uses only the first n.
  work.normals.resize(2 * n);
  double* x = path.values.data();
  const std::span<double> normals(work.normals);
  // The last state comes from the filtered mean of time `steps` and the n x n final root.
  if (auto r = sample_from_factor_into(std::span<const double>(pass.means).subspan(steps * n, n), pass.final_root, n,
                                       n, rng, normals, std::span<double>(x + steps * n, n));
      !r) {
    return r;
  }
  // One buffer of 3n values holds mu, delta and acc; acc is reused as the accumulator of the draw
  // once mu is formed.
  work.work.resize(3 * n);
  double* mu = work.work.data();
  double* delta = mu + n;
  double* acc = mu + 2 * n;
  const std::size_t nn = n * n;
  const std::size_t active = n + work.engine->setup().process_rank;  // B is +0 from this column on
  const detail::CancelPoll cancel;
  // s counts down from steps to 1, so the unsigned index never wraps; with steps = 0 the loop does
  // not run and only x(0) is drawn. Step s reads block s - 1 of the gains, roots, predicted means
  // and filtered means and writes x(s - 1).
  for (std::size_t s = steps; s >= 1; --s) {
    cancel.poll();
    const double* gain = pass.backward_gains.data() + (s - 1) * nn;
    const double* root = pass.backward_roots.data() + (s - 1) * 2 * nn;
    const double* next = x + s * n;
    const double* predicted = pass.predicted_means.data() + (s - 1) * n;
    const double* filtered = pass.means.data() + (s - 1) * n;
    // mu = m + J (x(s) - a(s)), the n row sums side by side.
    for (std::size_t j = 0; j < n; ++j) delta[j] = next[j] - predicted[j];
    for (std::size_t i = 0; i < n; ++i) acc[i] = -0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const double d = delta[j];
      for (std::size_t i = 0; i < n; ++i) acc[i] += gain[i * n + j] * d;
    }
    for (std::size_t i = 0; i < n; ++i) mu[i] = filtered[i] + acc[i];
    if (auto r = detail::sample_from_zero_tail_root(std::span<const double>(mu, n), root, n, 2 * n, active, rng,
                                                    normals.data(), acc, x + (s - 1) * n);
        !r) {
      return r;
    }
  }
  return {};
}

// A fresh workspace per call, so nothing is reused between calls; the path is moved out of it.
Result<StatePath> LinearGaussianStateSpace::sample_states_ffbs(std::span<const double> y, ChaCha8& rng) const {
  StatePathWorkspace work;
  if (auto r = sample_states_ffbs_into(y, rng, work); !r) return std::unexpected(r.error());
  return std::move(work.path);
}

}  // namespace zorvik_core::state_space
