/*
 * Builds No-U-Turn trajectories and runs one chain with them. For each iteration, run_chain draws
 * a momentum and then doubles the trajectory in a random direction, calling build_subtree
 * recursively for each new half. Each depth-0 call is one leapfrog step and one gradient
 * evaluation. Every phase point comes from a PointPool and is shared by reference count between
 * the ends and the proposal, so each give below balances a reference the point holds. The accepted
 * point's position, gradient and log density carry into the next iteration, and during warm-up the
 * adapter supplies the next step size.
 */
#include "core/sampling/nuts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/sampling/step_size_adaptation.hpp"
#include "platform/random/uniform.hpp"
#include "platform/random/ziggurat.hpp"

namespace zorvik_core::nuts {

namespace {

constexpr double neg_inf = -std::numeric_limits<double>::infinity();

// ln(exp(a) + exp(b)) without overflow; −∞ when both are −∞.
inline double log_add_exp(double a, double b) {
  const double m = std::max(a, b);
  // Returning here avoids −∞ − (−∞) = NaN when both terms are −∞. Example: a = b = 0 gives 0 + ln
  // 2.
  if (m == neg_inf) return neg_inf;
  return m + std::log(std::exp(a - m) + std::exp(b - m));
}

}  // namespace

PhasePoint* PointPool::take() {
  if (!free_.empty()) {
    PhasePoint* p = free_.back();
    free_.pop_back();
    p->refs = 1;
    return p;
  }
  // Each point owns one block of 3·dim doubles split into position, momentum and gradient. Keeping
  // it behind unique_ptr fixes the point's address while storage_ grows, so pointers already
  // handed out stay valid for the pool's lifetime.
  auto owned = std::make_unique<Owned>();
  const std::size_t n = dim_;
  owned->values = std::make_unique<double[]>(3 * n > 0 ? 3 * n : 1);
  owned->point.position = owned->values.get();
  owned->point.momentum = owned->values.get() + n;
  owned->point.gradient = owned->values.get() + 2 * n;
  owned->point.refs = 1;
  PhasePoint* p = &owned->point;
  storage_.push_back(std::move(owned));
  return p;
}

Subtree build_subtree(TreeContext& ctx, const PhasePoint& z, std::uint64_t depth, double step, double h0) {
  const std::size_t n = ctx.dim;
  // Depth 0 is one leapfrog step: a half momentum kick from the start's gradient, a full position
  // drift along Σ·p, a new gradient, then a second half kick.
  if (depth == 0) {
    PhasePoint* q = ctx.pool.take();
    const double half = step / 2.0;
    for (std::size_t i = 0; i < n; ++i) q->momentum[i] = z.momentum[i] + half * z.gradient[i];
    // The position buffer holds the velocity first.
    ctx.metric.velocity_into({q->momentum, n}, {q->position, n}, ctx.work);
    for (std::size_t i = 0; i < n; ++i) q->position[i] = z.position[i] + step * q->position[i];
    q->log_density = ctx.target.log_density_and_gradient({q->position, n}, {q->gradient, n});
    for (std::size_t i = 0; i < n; ++i) q->momentum[i] += half * q->gradient[i];
    // dh is the new Hamiltonian (kinetic energy minus log density) minus the iteration's starting
    // energy h0, so a leaf's weight exp(−dh) is relative to the start point.
    const double dh = (ctx.metric.kinetic_energy({q->momentum, n}, ctx.work) - q->log_density) - h0;

    Subtree t;
    if (ctx.cancel != nullptr && ctx.cancel->cancelled()) {
      // The chain is abandoned at its next iteration; only the trajectory has to end.
      t.divergent = true;
      t.log_weight = neg_inf;
      t.accept_sum = 0.0;
    } else if (dh > 1000.0) {
      t.divergent = true;
      t.log_weight = neg_inf;
      t.accept_sum = dh == std::numeric_limits<double>::infinity() ? 0.0 : std::exp(-dh);
    } else if (!std::isfinite(dh)) {
      t.divergent = true;
      t.log_weight = neg_inf;
      t.accept_sum = 0.0;
    } else {
      // Example: dh = 0.5 gives log weight −0.5 and acceptance about 0.61; dh = −0.2 gives
      // acceptance 1.
      t.log_weight = -dh;
      t.accept_sum = std::exp(std::min(-dh, 0.0));
    }
    q->refs = 3;  // minus end, plus end and proposal
    t.minus = t.plus = t.proposal = q;
    t.leapfrogs = 1;
    t.accept_count = 1;
    return t;
  }

  // A first half that diverged or turned is returned unchanged, so its three references pass to
  // the caller, which releases them.
  Subtree first = build_subtree(ctx, z, depth - 1, step, h0);
  if (first.divergent || first.turned) return first;
  // The second half continues from the first half's outer end in the travel direction: plus when
  // stepping forward, minus when stepping backward.
  Subtree second = build_subtree(ctx, step > 0.0 ? *first.plus : *first.minus, depth - 1, step, h0);

  Subtree t;
  t.leapfrogs = first.leapfrogs + second.leapfrogs;
  t.accept_sum = first.accept_sum + second.accept_sum;
  t.accept_count = first.accept_count + second.accept_count;
  // A divergent second half is dropped whole and its references are released; this merge consumes
  // no random number.
  if (second.divergent) {
    ctx.pool.give(second.minus);
    ctx.pool.give(second.plus);
    ctx.pool.give(second.proposal);
    t.minus = first.minus;
    t.plus = first.plus;
    t.proposal = first.proposal;
    t.log_weight = first.log_weight;
    t.divergent = true;
    return t;
  }

  // Multinomial choice between the halves' proposals.
  const double w = log_add_exp(first.log_weight, second.log_weight);
  // q is the second half's share of the combined weight. Example: log weights ln 1 and ln 3 give w
  // = ln 4 and q = 0.75. A −∞ second weight forces q = 0.
  const double q = second.log_weight > neg_inf ? std::exp(second.log_weight - w) : 0.0;
  const double u = zorvik_platform::random::uniform01(ctx.rng);
  if (q > u) {
    t.proposal = second.proposal;
    ctx.pool.give(first.proposal);
  } else {
    t.proposal = first.proposal;
    ctx.pool.give(second.proposal);
  }
  // The merged ends are the outer ends in time order; the two inner ends meeting in the middle
  // lose the reference they held as ends.
  if (step > 0.0) {
    t.minus = first.minus;
    t.plus = second.plus;
    ctx.pool.give(first.plus);
    ctx.pool.give(second.minus);
  } else {
    t.minus = second.minus;
    t.plus = first.plus;
    ctx.pool.give(first.minus);
    ctx.pool.give(second.plus);
  }
  // first.turned is false here, so only the second half or the merged span can turn the subtree.
  t.turned = second.turned || ctx.metric.uturn({t.minus->position, n}, {t.minus->momentum, n},
                                               {t.plus->position, n}, {t.plus->momentum, n});
  t.log_weight = w;
  return t;
}

std::expected<hmc::ChainResult, std::string> run_chain(sampler::LogDensityTarget& target,
                                                       const sampler::TargetLayout& layout,
                                                       const hmc::ChainSettings& settings, ChaCha8& rng,
                                                       std::optional<std::span<const double>> start,
                                                       progress::ProgressState* progress) {
  const std::size_t n = layout.dim;
  auto initial = hmc::kernel_initial_position(start, layout.dim);
  if (!initial) return std::unexpected(std::move(initial.error()));
  std::vector<double> position = std::move(*initial);

  mass_matrix::MassMatrix metric = mass_matrix::MassMatrix::identity(layout.spans, layout.dim);
  adaptation::WarmupAdapter adapter(layout.spans, layout.dim, settings.warmup, settings.metric,
                                    settings.target_accept, settings.step_size);
  std::vector<double> work(n);
  double eps = settings.step_size;
  // The negated test also catches NaN. The search runs on the identity metric, and the adapter
  // restarts from its result.
  if (!(settings.step_size > 0.0)) {
    adaptation::StepSizeWorkspace ws(layout.dim);
    eps = adaptation::find_reasonable_step_size(target, position, metric, rng, 1.0, ws, work);
    adapter.restart(eps);
  }
  std::vector<double> gradient(n);
  // This is the only gradient evaluation outside leapfrog steps; later iterations reuse the
  // accepted point's gradient and log density.
  double log_density = target.log_density_and_gradient(position, gradient);

  // settings.steps caps the tree depth, so one iteration takes at most 2^steps − 1 leapfrog steps.
  const std::uint64_t depth_limit = settings.steps;
  const std::uint64_t total = settings.warmup + settings.draws;
  hmc::ChainResult result;
  result.samples = sampler::ChainDraws(n);
  result.samples.reserve(settings.draws);
  result.transitions.reserve(total);
  PointPool pool(layout.dim);
  const zorvik_platform::parallel::CancelToken* cancel = zorvik_platform::parallel::current_cancel_token();
  TreeContext ctx{target, metric, rng, pool, work, layout.dim, cancel};
  double kept_accept_sum = 0.0;
  std::uint64_t kept = 0;
  auto next_normal = [&] { return zorvik_platform::random::standard_normal(rng); };

  for (std::uint64_t i = 0; i < total; ++i) {
    if (cancel != nullptr && cancel->cancelled()) return std::unexpected(std::string(hmc::sampling_interrupted));
    const bool warm = i < settings.warmup;
    PhasePoint* origin = pool.take();
    std::copy(position.begin(), position.end(), origin->position);
    metric.sample_momentum_into(next_normal, {origin->momentum, n}, work);
    std::copy(gradient.begin(), gradient.end(), origin->gradient);
    origin->log_density = log_density;
    const double h0 = metric.kinetic_energy({origin->momentum, n}, work) - log_density;
    // The origin starts as minus end, plus end and current sample, hence three references.
    origin->refs = 3;
    PhasePoint* minus = origin;
    PhasePoint* plus = origin;
    PhasePoint* sample = origin;

    std::uint64_t depth = 0;
    std::uint64_t leapfrogs = 0;
    double accept_sum = 0.0;
    std::uint64_t accept_count = 0;
    double log_weight = 0.0;  // the start point, weight 1
    bool divergent = false;
    while (depth < depth_limit) {
      // The top bit of one 32-bit word picks the direction, forward with probability one half.
      const bool forward = rng.next_u32() >= 0x80000000u;
      Subtree sub = build_subtree(ctx, forward ? *plus : *minus, depth, forward ? eps : -eps, h0);
      leapfrogs += sub.leapfrogs;
      accept_sum += sub.accept_sum;
      accept_count += sub.accept_count;
      // A divergent or turned subtree is discarded whole: the sample and ends stay as they were,
      // but its depth, leapfrogs and acceptance terms still count.
      if (sub.divergent || sub.turned) {
        pool.give(sub.minus);
        pool.give(sub.plus);
        pool.give(sub.proposal);
        depth += 1;
        divergent = sub.divergent;
        break;
      }
      // Biased progressive sampling favours the new subtree.
      const double q = sub.log_weight == -std::numeric_limits<double>::infinity()
                           ? 0.0
                           : std::exp(std::min(sub.log_weight - log_weight, 0.0));
      // q = min(1, W_sub / W_old). Example: trajectory log weight 0 and subtree log weight ln 0.5
      // give q = 0.5, while any heavier subtree is always taken.
      const double u = zorvik_platform::random::uniform01(rng);
      if (q > u) {
        pool.give(sample);
        sample = sub.proposal;
      } else {
        pool.give(sub.proposal);
      }
      // The trajectory weight grows only after the choice, because the ratio compares the new
      // subtree with the trajectory built before it.
      log_weight = log_add_exp(log_weight, sub.log_weight);
      // The extended side takes the subtree's outer end; the replaced end and the subtree's inner
      // end each lose a reference.
      if (forward) {
        pool.give(plus);
        plus = sub.plus;
        pool.give(sub.minus);
      } else {
        pool.give(minus);
        minus = sub.minus;
        pool.give(sub.plus);
      }
      depth += 1;
      if (metric.uturn({minus->position, n}, {minus->momentum, n}, {plus->position, n}, {plus->momentum, n})) break;
    }
    pool.give(minus);
    pool.give(plus);
    const double kinetic = metric.kinetic_energy({sample->momentum, n}, work);
    // alpha averages the leaves' acceptance statistics, capped at 1; a depth limit of 0 builds no
    // leaves and yields 0.
    const double alpha = accept_count > 0 ? std::min(accept_sum / static_cast<double>(accept_count), 1.0) : 0.0;
    const double energy_error = (kinetic - sample->log_density) - h0;
    std::copy(sample->position, sample->position + n, position.begin());
    std::copy(sample->gradient, sample->gradient + n, gradient.begin());
    log_density = sample->log_density;
    pool.give(sample);

    // Saved before the adapter may replace eps, so the record shows the step this iteration
    // actually used.
    const double used_step = eps;
    if (warm) {
      if (progress) progress->done.fetch_add(1, std::memory_order_relaxed);
      eps = adapter.after_transition(i, position, target, alpha, metric, rng, work);
    } else {
      if (divergent) result.divergences += 1;
      if (progress) {
        progress->done.fetch_add(1, std::memory_order_relaxed);
        if (divergent) progress->divergences.fetch_add(1, std::memory_order_relaxed);
      }
      result.samples.push_back(position);
      kept_accept_sum += alpha;
      kept += 1;
    }
    result.transitions.push_back(hmc::TransitionStats{depth, alpha, energy_error, used_step, leapfrogs, warm,
                                                      !divergent, divergent});
  }
  // Averages only kept draws; with no draws the rate is 0.
  result.accept_rate = kept > 0 ? kept_accept_sum / static_cast<double>(kept) : 0.0;
  result.step_size = eps;
  return result;
}

}  // namespace zorvik_core::nuts
