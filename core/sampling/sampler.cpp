/*
 * Drives a sampling run. sample_with_init validates the settings, runs checked_initial, and starts
 * the progress display and an optional thread pool. sample_checked then maps run_chain_task over
 * the chains in parallel. Each task takes or searches for a start point and runs the HMC or NUTS
 * kernel on its own seeded stream. constrain_chains maps the gathered draws to the constrained
 * scale, and the per-chain statistics are collected into SampleResult, whose summaries read the
 * flat per-chain blocks in place.
 */
#include "core/sampling/sampler.hpp"

#include <cmath>
#include <limits>

#include "core/sampling/hmc.hpp"
#include "core/sampling/nuts.hpp"
#include "platform/arith/checked.hpp"
#include "platform/parallel/parallel.hpp"
#include "platform/parallel/thread_pool.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/uniform.hpp"
#include "platform/text/number_text.hpp"

namespace zorvik_core::sampler {

namespace ar = zorvik_platform::arith;
namespace par = zorvik_platform::parallel;
namespace rnd = zorvik_platform::random;

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// The start search tries up to this many random points, each coordinate uniform on (-start_radius,
// start_radius), before falling back to the origin.
constexpr int start_tries = 100;
constexpr double start_radius = 2.0;

// All entries of the gradient and the value finite.
bool finite_point(double log_density, std::span<const double> gradient) {
  if (!std::isfinite(log_density)) return false;
  for (double g : gradient)
    if (!std::isfinite(g)) return false;
  return true;
}

}  // namespace

std::optional<Draws> draws_from_rows(const std::vector<std::vector<std::vector<double>>>& rows) {
  Draws out;
  out.reserve(rows.size());
  for (const auto& chain : rows) {
    // The width comes from each chain's first draw, so chains may differ in width from one
    // another, but every draw within a chain must match. An empty chain gets width 0.
    const std::size_t width = chain.empty() ? 0 : chain.front().size();
    auto& flat = out.emplace_back(width);
    flat.reserve(chain.size());
    for (const auto& draw : chain) {
      if (draw.size() != width) return std::nullopt;
      flat.push_back(draw);
    }
  }
  return out;
}

std::vector<std::vector<std::vector<double>>> draws_to_rows(const Draws& draws) {
  std::vector<std::vector<std::vector<double>>> out;
  out.reserve(draws.size());
  for (const auto& chain : draws) {
    auto& rows = out.emplace_back();
    rows.reserve(chain.size());
    // Each draw is copied into a vector of its own.
    for (const auto draw : chain) rows.emplace_back(draw.begin(), draw.end());
  }
  return out;
}

// j must be below every chain's width, since each draw is indexed directly.
std::vector<double> SampleResult::draws_of(std::size_t j) const {
  std::vector<double> out;
  for (const auto& chain : samples)
    for (const auto draw : chain) out.push_back(draw[j]);
  return out;
}

namespace {

bool rectangular(const SampleResult& r) {
  // A chain whose draw count differs from the first, or whose width differs from the number of
  // names, makes every mean and std NaN.
  if (r.samples.empty() || r.samples.front().empty()) return false;
  const std::size_t draws = r.samples.front().size();
  for (const auto& chain : r.samples) {
    if (chain.size() != draws || chain.width() != r.param_names.size()) return false;
  }
  return true;
}

template <bool Mean>
std::vector<double> moments_of(const SampleResult& r) {
  std::vector<double> out(r.param_names.size(), nan);
  if (!rectangular(r)) return out;
  for (std::size_t j = 0; j < out.size(); ++j) {
    // Walks coordinate j chain after chain, draw after draw, without copying it out.
    auto source = [&r, j](auto&& visit) {
      for (const auto& chain : r.samples) {
        const std::span<const double> values = chain.values();
        for (std::size_t at = j; at < values.size(); at += chain.width())
          if (!visit(values[at])) return;
      }
    };
    const auto [m, s] = diagnostics::scaled_moments(source);
    // Both instantiations compute the same pair, and Mean only chooses which half is kept.
    out[j] = Mean ? m : s;
  }
  return out;
}

// Views of the chains' blocks for the diagnostics.
std::vector<diagnostics::FlatChainDraws> flat_views(const Draws& draws) {
  std::vector<diagnostics::FlatChainDraws> views;
  views.reserve(draws.size());
  // The views refer to the chains' storage without copying, so they are used only within the
  // diagnostics call that builds them.
  for (const auto& chain : draws) views.push_back({chain.values(), chain.size(), chain.width()});
  return views;
}

}  // namespace

std::vector<double> SampleResult::mean() const { return moments_of<true>(*this); }
std::vector<double> SampleResult::std() const { return moments_of<false>(*this); }

std::uint64_t SampleResult::total_divergences() const {
  std::uint64_t total = 0;
  for (std::uint64_t d : divergences) total += d;
  return total;
}

diagnostics::DiagnosticsReport SampleResult::diagnostics() const {
  const auto views = flat_views(samples);
  return diagnostics::compute_diagnostics(diagnostics::FlatDraws(views), param_names, accept_rates,
                                          total_divergences());
}

diagnostics::TransitionDiagnostics SampleResult::transition_diagnostics() const {
  return diagnostics::compute_transition_diagnostics(transitions);
}

std::expected<void, std::string> validate_initial_values(const std::optional<InitList>& init, std::uint64_t chains,
                                                         std::uint64_t dim) {
  // No init means nothing to check here; start points are searched for later, per chain.
  if (!init) return {};
  const auto refuse = [] {
    return std::unexpected(std::string("init must contain one finite unconstrained parameter vector per chain"));
  };
  // A wrong count, a wrong length and any non-finite value all produce the same message.
  if (init->size() != chains) return refuse();
  for (const auto& v : *init) {
    if (v.size() != dim) return refuse();
    for (double x : v)
      if (!std::isfinite(x)) return refuse();
  }
  return {};
}

std::expected<void, std::string> checked_initial(const SamplingModel& model, const SamplerConfig& config,
                                                 const std::optional<InitList>& init) {
  // The order follows the model interface: structure first, then the size guard, then the start
  // vectors' shapes, and only then the data checks and start evaluations.
  if (auto r = model.check_structure(); !r) return r;
  const std::uint64_t dim = model.layout().dim;
  // The guard receives chains, draws and dim + 3 as its factors. Saturation keeps dim + 3 from
  // wrapping for a huge dim.
  const std::uint64_t stored[] = {config.chains, config.draws, ar::saturating_add(dim, 3)};
  if (auto r = check_request_size("sampling", stored, stored_value_limit,
                                  "reduce chains or draws, or the number of parameters");
      !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = validate_initial_values(init, config.chains, dim); !r) return r;
  if (auto r = model.check_data(); !r) return r;
  if (!init) return {};
  std::vector<double> gradient(dim);
  for (const auto& start : *init) {
    // A fresh target is built for each start vector, over the model's own copy of its data.
    auto target = model.make_target();
    if (!target) return std::unexpected(std::move(target.error()));
    const double lp = (*target)->log_density_and_gradient(start, gradient);
    if (!std::isfinite(lp)) {
      return std::unexpected("initial log density is not finite at the supplied initialization (" +
                             zorvik_platform::text::format_shortest(lp) + ")");
    }
    // The first coordinate with a non-finite gradient is named, falling back to "<unknown>" when
    // the names run short.
    for (std::size_t i = 0; i < dim; ++i) {
      if (std::isfinite(gradient[i])) continue;
      const auto& names = model.param_names();
      const std::string name = i < names.size() ? names[i] : "<unknown>";
      return std::unexpected("initial gradient for parameter '" + name +
                             "' is not finite at the supplied initialization (" +
                             zorvik_platform::text::format_shortest(gradient[i]) + ")");
    }
  }
  return {};
}

std::expected<hmc::ChainResult, std::string> run_chain_task(const SamplingModel& model, const SamplerConfig& config,
                                                            const InitList* init, progress::ProgressState* progress,
                                                            std::uint64_t c) {
  const TargetLayout& layout = model.layout();
  const std::size_t dim = layout.dim;
  std::vector<double> start;
  if (init != nullptr) {
    // The supplied vector for chain c is copied. validate_initial_values has already ensured there
    // is one per chain.
    start = (*init)[c];
  } else {
    auto search = model.make_target();
    if (!search) return std::unexpected(std::move(search.error()));
    // The search draws from its own stream, derived from the seed, the SMPLINIT tag and the chain
    // index. It is separate from the sampling stream below, so the number of search attempts does
    // not shift the kernel's random numbers.
    rnd::ChaCha8 rng(seeding::chain_stream_seed(config.seed, seeding::SMPLINIT, c));
    std::vector<double> x(dim), gradient(dim);
    bool found = false;
    for (int attempt = 0; attempt < start_tries && !found; ++attempt) {
      for (std::size_t i = 0; i < dim; ++i) x[i] = rnd::uniform_range(rng, -start_radius, start_radius);
      found = finite_point((*search)->log_density_and_gradient(x, gradient), gradient);
    }
    // If all 100 random points fail, the origin is evaluated as a last try; for dim 3 that is (0,
    // 0, 0).
    if (!found) {
      std::fill(x.begin(), x.end(), 0.0);
      found = finite_point((*search)->log_density_and_gradient(x, gradient), gradient);
    }
    if (!found) {
      return std::unexpected("chain " + std::to_string(c) +
                             ": no initial point with a finite log density and gradient was found (" +
                             std::to_string(start_tries) + " uniform draws on (-2, 2) in unconstrained space, then "
                             "the origin); pass init= with a valid starting point");
    }
    start = std::move(x);
  }

  // The sampling stream for chain c is derived from the seed and chain index, so each chain's
  // draws do not depend on thread scheduling.
  rnd::ChaCha8 rng(seeding::chain_stream_seed(config.seed, seeding::SMPL_FIT, c));
  hmc::ChainSettings settings;
  settings.step_size = config.step_size;
  settings.target_accept = config.target_accept;
  // steps carries the leapfrog count for static HMC and the maximum tree depth for NUTS.
  settings.steps = config.sampler == SamplerKind::Hmc ? config.num_leapfrog_steps : config.max_tree_depth;
  settings.draws = config.draws;
  settings.warmup = config.warmup;
  settings.metric = config.metric;
  // The kernel gets its own target, apart from the one used by the start search.
  auto target = model.make_target();
  if (!target) return std::unexpected(std::move(target.error()));
  const std::span<const double> start_view(start);
  if (config.sampler == SamplerKind::Hmc)
    return hmc::run_chain(**target, layout, settings, rng, start_view, progress);
  return nuts::run_chain(**target, layout, settings, rng, start_view, progress);
}

std::expected<ConstrainedDraws, std::string> constrain_chains(const SamplingModel& model,
                                                              std::vector<hmc::ChainResult>& chains) {
  const std::size_t dim = model.layout().dim;
  const bool identity = model.all_identity();
  ConstrainedDraws out;
  out.constrained.reserve(chains.size());
  Draws raw;
  if (!identity) raw.reserve(chains.size());
  for (auto& chain : chains) {
    if (identity) {
      // The identity maps every draw to itself: the chain's block is the constrained one.
      out.constrained.push_back(std::move(chain.samples));
      continue;
    }
    // A new block of the same width receives each coordinate passed through its transform. The raw
    // block is kept for unconstrained_samples.
    auto& dest = out.constrained.emplace_back(dim);
    dest.reserve(chain.samples.size());
    for (const auto draw : chain.samples) {
      const std::span<double> row = dest.append();
      for (std::size_t i = 0; i < dim; ++i) row[i] = model.constrain(i, draw[i]);
    }
    raw.push_back(std::move(chain.samples));
  }
  // The finiteness scan runs after every chain is mapped, identity models included. It reports the
  // first non-finite coordinate found, chain by chain and draw by draw.
  for (const auto& chain : out.constrained)
    for (const auto row : chain)
      for (std::size_t i = 0; i < dim; ++i) {
        if (std::isfinite(row[i])) continue;
        const auto& names = model.param_names();
        return std::unexpected("sampled parameter '" + (i < names.size() ? names[i] : std::string("<unknown>")) +
                               "' is nonfinite after transformation");
      }
  // Left null for identity models, where the constrained draws are the unconstrained ones.
  if (!identity) out.unconstrained = std::make_shared<const Draws>(std::move(raw));
  return out;
}

std::expected<SampleResult, std::string> sample_checked(const SamplingModel& model, const SamplerConfig& config,
                                                        const InitList* init, progress::ProgressState* progress) {
  // Each chain index gets one task. An error from the map is returned as it is, and no result is
  // built.
  auto chains = par::try_parallel_map(config.chains, [&](std::size_t c) {
    return run_chain_task(model, config, init, progress, c);
  });
  if (!chains) return std::unexpected(std::move(chains.error()));
  auto draws = constrain_chains(model, *chains);
  if (!draws) return std::unexpected(std::move(draws.error()));
  SampleResult result;
  result.samples = std::move(draws->constrained);
  result.unconstrained_samples = std::move(draws->unconstrained);
  // The statistics are appended in the order of the map's results, one entry per chain, beside the
  // draws constrain_chains has already taken from them.
  for (auto& chain : *chains) {
    result.accept_rates.push_back(chain.accept_rate);
    result.step_sizes.push_back(chain.step_size);
    result.divergences.push_back(chain.divergences);
    result.transitions.push_back(std::move(chain.transitions));
  }
  result.param_names = model.param_names();
  return result;
}

std::expected<SampleResult, std::string> sample_with_init(const SamplingModel& model, const SamplerConfig& config,
                                                          const std::optional<InitList>& init) {
  // Every check runs before the progress display starts, so a refused request prints no progress
  // line.
  if (auto r = config.validate(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = checked_initial(model, config, init); !r) return std::unexpected(std::move(r.error()));

  // Declared first so that it is released last: the display's final line comes after the pool is shut down.
  progress::ProgressGuard guard;
  std::shared_ptr<progress::ProgressState> state;
  if (config.show_progress) {
    // Total iterations are chains × (warmup + draws), saturating; 4 chains of 1000 warm-up and
    // 1000 draws give 8000.
    state = std::make_shared<progress::ProgressState>(
        ar::saturating_mul(config.chains, ar::saturating_add(config.warmup, config.draws)), config.chains,
        config.draws, config.warmup,
        progress::work_per_iteration(config.sampler == SamplerKind::Hmc, config.num_leapfrog_steps,
                                     config.max_tree_depth));
    guard = progress::ProgressGuard::spawn(state);
  }
  // Without show_progress, state stays null and the chains receive a null progress pointer.
  const InitList* inits = init ? &*init : nullptr;
  // A thread count of 0 runs directly on the calling thread's pool without building a new one.
  if (config.threads == 0) return sample_checked(model, config, inits, state.get());

  auto pool = par::ThreadPool::build(config.threads);
  if (!pool) return std::unexpected("could not build sampler thread pool: " + pool.error());
  // Shutdown shuts the pool down on every path out of the function, including the normal return
  // after install.
  struct Shutdown {
    par::ThreadPool& pool;
    ~Shutdown() { pool.shutdown(); }
  } shutdown{**pool};
  // install runs sample_checked inside the built pool, so the parallel map over the chains uses
  // its threads.
  return (*pool)->install([&] { return sample_checked(model, config, inits, state.get()); });
}

}  // namespace zorvik_core::sampler
