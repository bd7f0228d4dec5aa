/*
 * Draws parameter vectors from declared priors and simulates data from them. PriorDrawer handles
 * one prior at a time: it appends the prior's unconstrained coordinates to the raw vector and
 * records its natural-scale value, so later priors can resolve hyperparameters against it.
 * Positive values are stored as logarithms and interval values as logits. sample_prior_draw runs
 * the drawer over all priors in order, checks the coordinate count against the graph and derives
 * displayed values through the graph's transforms. prior_predictive repeats that per sample,
 * evaluates the graph forward on each raw vector and samples every observation head from the
 * evaluated means.
 */
#include "core/sampling/prior_predictive.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/graph/autodiff.hpp"
#include "core/model/display.hpp"
#include "core/model/validate.hpp"
#include "core/graph/observation.hpp"
#include "core/sampling/sampler_records.hpp"
#include "platform/arith/checked.hpp"
#include "platform/random/gamma.hpp"
#include "platform/random/uniform.hpp"
#include "platform/random/ziggurat.hpp"

namespace zorvik_core::prior_sampling {

namespace rnd = zorvik_platform::random;
namespace ar = zorvik_platform::arith;
namespace prior = model::spec::prior;
using model::spec::HyperParam;
using model::validate::Values;

namespace {

using Draw = std::expected<void, ModelError>;

ModelError invalid(std::string text) { return ModelError::invalid(std::move(text)); }

// The chi-square variate of the Student-t draw: the square of one normal for nu = 1, otherwise a gamma
// variate with shape nu / 2 and scale 2.
std::expected<double, std::string> chi_square(double nu, rnd::ChaCha8& rng) {
  // One degree of freedom is drawn directly as a squared standard normal; other values go through
  // the gamma sampler, whose creation error is passed on as text.
  if (nu == 1.0) {
    const double z = rnd::standard_normal(rng);
    return z * z;
  }
  auto gamma = rnd::Gamma::create(nu / 2.0, 2.0);
  if (!gamma) return std::unexpected(std::string(gamma.error().message()));
  return gamma->sample(rng);
}

// Draws the coordinates of one prior into `raw` and records its natural-scale value.
class PriorDrawer {
 public:
  PriorDrawer(const MatrixProducts& matrix_products, rnd::ChaCha8& rng, std::vector<double>& raw, Values& drawn)
      : matrix_products_(matrix_products), rng_(rng), raw_(raw), drawn_(drawn) {}

  Draw operator()(const PriorSpec& spec) {
    // std::visit picks the draw overload matching the prior's alternative.
    return std::visit([&](const auto& p) { return draw(p); }, spec.value);
  }

 private:
  std::uint64_t count(const std::string& name) const {
    // Names absent from matrix_products take one coordinate; a listed name takes its stored count.
    const auto it = matrix_products_.find(name);
    return it == matrix_products_.end() ? 1 : it->second;
  }

  std::expected<double, ModelError> hyper(const HyperParam& h, const std::string& name) const {
    return model::validate::resolve_hyper_value(h, drawn_, "prior '" + name + "'");
  }

  // Resolves (mu, sigma) in that order and checks sigma.
  std::expected<std::pair<double, double>, ModelError> location_scale(const HyperParam& mu_h, const HyperParam& sigma_h,
                                                                      const std::string& name) const {
    // mu is resolved before sigma, so a failing mu is the error reported.
    auto mu = hyper(mu_h, name);
    if (!mu) return std::unexpected(std::move(mu.error()));
    auto sigma = hyper(sigma_h, name);
    if (!sigma) return std::unexpected(std::move(sigma.error()));
    if (auto ok = model::validate::validate_positive_finite("sigma", *sigma); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    return std::pair{*mu, *sigma};
  }

  // insert_or_assign lets a later prior of the same name replace the recorded value.
  void record(const std::string& name, double natural) { drawn_.insert_or_assign(name, natural); }

  // Appends `n` coordinates made by `coordinate()` and records natural(first raw value).
  template <class Coordinate, class Natural>
  Draw coordinates(const std::string& name, std::uint64_t n, Coordinate&& coordinate, Natural&& natural) {
    // Only the first coordinate's natural value is recorded, so a hyperparameter naming a
    // multi-coordinate prior resolves to its element 0. On failure, coordinates already pushed
    // stay in raw_, and the caller returns the error without using them.
    for (std::uint64_t i = 0; i < n; ++i) {
      std::expected<double, std::string> x = coordinate();
      if (!x) return std::unexpected(invalid(std::move(x.error())));
      if (i == 0) record(name, natural(*x));
      raw_.push_back(*x);
    }
    return {};
  }

  static double same(double x) { return x; }
  static double exp_of(double x) { return std::exp(x); }

  Draw draw(const prior::Normal& p) {
    // The non-centred form applies only to unlisted parameters whose mu or sigma names another
    // parameter; listed matrix products always take the centred path.
    if (!matrix_products_.contains(p.name) && (p.mu.is_param() || p.sigma.is_param())) {
      // Non-centred: the coordinate is the standard-normal raw value, drawn before the hyperparameters are
      // resolved; the recorded value is mu + sigma * z.
      const double z = rnd::standard_normal(rng_);
      auto ms = location_scale(p.mu, p.sigma, p.name);
      if (!ms) return std::unexpected(std::move(ms.error()));
      const double scaled = ms->second * z;
      record(p.name, ms->first + scaled);
      raw_.push_back(z);
      return {};
    }
    // Centred form: each raw coordinate is already the natural value mu + sigma·z.
    auto ms = location_scale(p.mu, p.sigma, p.name);
    if (!ms) return std::unexpected(std::move(ms.error()));
    const auto [mu, sigma] = *ms;
    return coordinates(
        p.name, count(p.name),
        [&]() -> std::expected<double, std::string> { return mu + sigma * rnd::standard_normal(rng_); }, same);
  }

  Draw draw(const prior::HalfNormal& p) {
    auto sigma = hyper(p.sigma, p.name);
    if (!sigma) return std::unexpected(std::move(sigma.error()));
    if (auto ok = model::validate::validate_positive_finite("sigma", *sigma); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    // Raw coordinates are log(sigma·|z|), computed as log|z| + log sigma; positive rejects z = 0,
    // whose log would be −∞. Example: sigma = 2, z = −0.5 gives raw 0 and natural value 1.
    const double log_sigma = std::log(*sigma);
    return coordinates(
        p.name, count(p.name),
        [&]() -> std::expected<double, std::string> {
          auto a = positive(std::fabs(rnd::standard_normal(rng_)));
          if (!a) return a;
          return finite(std::log(*a) + log_sigma);
        },
        exp_of);
  }

  Draw draw(const prior::Exponential& p) {
    auto rate = hyper(p.rate, p.name);
    if (!rate) return std::unexpected(std::move(rate.error()));
    if (auto ok = model::validate::validate_positive_finite("rate", *rate); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    const double r = *rate;
    // An exponential with rate r is a gamma with shape 1 and the same rate, drawn on the log
    // scale.
    return coordinates(p.name, count(p.name), [&] { return log_gamma(1.0, r, rng_); }, exp_of);
  }

  Draw draw(const prior::LogNormal& p) {
    auto ms = location_scale(p.mu, p.sigma, p.name);
    if (!ms) return std::unexpected(std::move(ms.error()));
    const auto [mu, sigma] = *ms;
    // The raw coordinate is the normal draw itself, and its natural value is exp of it.
    return coordinates(
        p.name, count(p.name),
        [&]() -> std::expected<double, std::string> { return mu + sigma * rnd::standard_normal(rng_); }, exp_of);
  }

  Draw draw(const prior::StudentT& p) {
    return coordinates(
        p.name, count(p.name),
        [&]() -> std::expected<double, std::string> {
          // z is drawn before the chi-square variate, which fixes the order of random numbers; the
          // result is mu + sigma·z·√(nu / c).
          const double z = rnd::standard_normal(rng_);
          auto c = chi_square(p.nu, rng_);
          if (!c) return c;
          return p.mu + p.sigma * z * std::sqrt(p.nu / *c);
        },
        same);
  }

  Draw draw(const prior::Uniform& p) {
    // The raw coordinate is logit(u) for u from open01, which excludes 0 and 1 so the logit stays
    // finite. For example, u = 0.5 gives raw 0, and the interval transform maps raw values to
    // natural ones.
    const graph::ParamTransform interval = graph::ParamTransform::interval(p.lower, p.upper);
    return coordinates(
        p.name, count(p.name),
        [&]() -> std::expected<double, std::string> { return logit_stable(rnd::open01(rng_)); },
        [&](double x) { return interval.apply(x); });
  }

  Draw draw(const prior::Bernoulli& p) {
    // Always one coordinate, whatever matrix_products says. The value is 1 with probability p.p,
    // else 0, and is stored unchanged as raw.
    const double x = rnd::uniform01(rng_) < p.p ? 1.0 : 0.0;
    record(p.name, x);
    raw_.push_back(x);
    return {};
  }

  Draw draw(const prior::Poisson& p) {
    // The Poisson variate comes from the observation sampler's log-link family, fed the log of the
    // rate.
    auto x = observation::sample(LikelihoodFamily::PoissonLog, std::nullopt, rng_, std::log(p.lam));
    if (!x) return std::unexpected(invalid(x.error().message()));
    record(p.name, *x);
    raw_.push_back(*x);
    return {};
  }

  Draw draw(const prior::Gamma& p) {
    // beta is passed as the rate.
    return coordinates(p.name, count(p.name), [&] { return log_gamma(p.alpha, p.beta, rng_); }, exp_of);
  }

  Draw draw(const prior::Beta& p) {
    return coordinates(
        p.name, count(p.name),
        [&]() -> std::expected<double, std::string> {
          // Both gammas have unit rate, so the raw value is log g1 − log g2. Its logistic is
          // g1/(g1 + g2), a Beta(alpha, beta) variate, obtained without forming the gammas on
          // their natural scale.
          auto g1 = log_gamma(p.alpha, 1.0, rng_);
          if (!g1) return g1;
          auto g2 = log_gamma(p.beta, 1.0, rng_);
          if (!g2) return g2;
          return finite(*g1 - *g2);
        },
        [](double x) { return autodiff::logistic(x); });
  }

  Draw draw(const prior::VectorNormal& p) {
    // The length comes from p.n, not from matrix_products.
    return coordinates(
        p.name, p.n,
        [&]() -> std::expected<double, std::string> { return p.mu + p.sigma * rnd::standard_normal(rng_); },
        same);
  }

  const MatrixProducts& matrix_products_;
  rnd::ChaCha8& rng_;
  std::vector<double>& raw_;
  Values& drawn_;
};

}  // namespace

std::expected<double, std::string> finite(double x) {
  if (std::isfinite(x)) return x;
  return std::unexpected(std::string("unconstrained prior draw is not representable"));
}

std::expected<double, std::string> positive(double x) {
  if (autodiff::is_positive_finite(x)) return x;
  return std::unexpected(std::string("prior parameters must be finite and positive"));
}

// Computes log(u/(1−u)) as two logarithms, with log1p keeping precision for small u. Example: u =
// 0.25 gives ln(1/3) ≈ −1.099.
double logit_stable(double u) { return std::log(u) - std::log1p(-u); }

std::expected<double, std::string> log_gamma(double shape, double rate, rnd::ChaCha8& rng) {
  // A std::expected converts to false on error, so either check failing rejects the draw.
  if (!positive(shape) || !positive(rate)) {
    return std::unexpected(std::string("prior parameters must be finite and positive"));
  }
  // For shape below 1, the gamma is drawn with shape + 1 and scaled by U^(1/shape), added below as
  // log(U)/shape; working in logs keeps tiny variates from underflowing to 0. Example: shape 0.5
  // draws Gamma(1.5) and adds 2·log U.
  const bool boosted = shape < 1.0;
  // s >= 1: an exponential variate for s = 1, Marsaglia and Tsang above.
  auto gamma = rnd::Gamma::create(boosted ? shape + 1.0 : shape, 1.0);
  if (!gamma) return std::unexpected(std::string("prior parameters must be finite and positive"));
  auto g = positive(gamma->sample(rng));
  if (!g) return g;
  // Dividing by the rate becomes subtracting its log.
  double m = std::log(*g) - std::log(rate);
  if (boosted) m = m + std::log(rnd::open01(rng)) / shape;
  return finite(m);
}

std::uint64_t values_per_draw(std::uint64_t display_entries, std::span<const std::uint64_t> head_lengths,
                              std::span<const std::uint64_t> output_lengths) {
  // Counts the values stored per draw: displayed entries, each observation element and each
  // deterministic element, with a zero-length deterministic still storing one value. Saturating
  // sums cannot wrap. Example: 3 entries, heads {10}, outputs {0, 4} give 18.
  std::uint64_t total = display_entries;
  for (const std::uint64_t len : head_lengths) total = ar::saturating_add(total, len);
  for (const std::uint64_t len : output_lengths) total = ar::saturating_add(total, std::max<std::uint64_t>(len, 1));
  return std::max<std::uint64_t>(total, 1);
}

std::expected<PriorDraw, ModelError> sample_prior_draw(const graph::Graph& graph, const std::vector<PriorSpec>& priors,
                                                       const std::vector<DisplayParamSpec>& display,
                                                       const MatrixProducts& matrix_products, rnd::ChaCha8& rng) {
  PriorDraw draw;
  Values drawn;
  PriorDrawer drawer(matrix_products, rng, draw.raw, drawn);
  for (const PriorSpec& prior : priors) {
    if (auto ok = drawer(prior); !ok) return std::unexpected(std::move(ok.error()));
  }
  // Every prior together must yield exactly graph.dim coordinates; a mismatch ends the draw before
  // any transform is applied.
  if (draw.raw.size() != graph.dim) {
    return std::unexpected(invalid("prior sampler produced " + std::to_string(draw.raw.size()) +
                                   " raw values, but the compiled model requires " + std::to_string(graph.dim)));
  }
  std::vector<double> constrained(draw.raw.size());
  for (std::size_t i = 0; i < draw.raw.size(); ++i) {
    // Coordinates beyond the transform list pass through unchanged.
    constrained[i] = i < graph.transforms.size() ? graph.transforms[i].apply(draw.raw[i]) : draw.raw[i];
  }
  auto shown = model::compile::derive_display_draw(constrained, display);
  if (!shown) return std::unexpected(std::move(shown.error()));
  draw.displayed = std::move(*shown);
  // Runs after the displayed values are derived. It catches raw values that no per-coordinate
  // check covers, such as normal, Student-t and Poisson draws.
  for (const double x : draw.raw) {
    if (!std::isfinite(x)) return std::unexpected(invalid("prior draw is not representable"));
  }
  return draw;
}

std::expected<PriorPredictive, ModelError> prior_predictive(const graph::Graph& graph,
                                                            const std::vector<PriorSpec>& priors,
                                                            const std::vector<DisplayParamSpec>& display,
                                                            const MatrixProducts& matrix_products,
                                                            std::uint64_t n_samples, rnd::ChaCha8& rng) {
  const std::vector<graph::ObservationHead> heads = graph.observation_heads();
  auto made = autodiff::Evaluator::try_new(graph);
  if (!made) return std::unexpected(invalid(std::move(made.error())));
  autodiff::Evaluator& evaluator = *made;

  PriorPredictive out;
  // A deterministic output's length comes from the evaluator; heads carry their own lengths.
  for (const auto& [name, node] : graph.outputs) out.deterministic_lengths.push_back(evaluator.lengths()[node]);
  for (const auto& head : heads) out.observation_lengths.push_back(head.len);

  // The request, n_samples times the values per draw, is checked against kValueLimit before
  // anything is reserved.
  const std::array<std::uint64_t, 2> factors{
      n_samples, values_per_draw(display.size(), out.observation_lengths, out.deterministic_lengths)};
  if (auto size = sampler::check_request_size("prior predictive sampling", factors, kValueLimit,
                                              "reduce n_samples or the number of observations");
      !size) {
    return std::unexpected(invalid(std::move(size.error())));
  }

  // The guard above bounds every column, so these reservations are the final sizes.
  out.parameters.resize(display.size());
  for (auto& column : out.parameters) column.reserve(n_samples);
  out.observations.resize(heads.size());
  for (std::size_t h = 0; h < heads.size(); ++h) out.observations[h].reserve(n_samples * heads[h].len);
  out.deterministics.resize(graph.outputs.size());
  for (std::size_t i = 0; i < graph.outputs.size(); ++i) {
    out.deterministics[i].reserve(n_samples * std::max<std::uint64_t>(out.deterministic_lengths[i], 1));
  }

  for (std::uint64_t s = 0; s < n_samples; ++s) {
    // Random numbers per sample: the prior draws in declaration order, then the observation draws
    // head by head, element by element.
    auto draw = sample_prior_draw(graph, priors, display, matrix_products, rng);
    if (!draw) return std::unexpected(std::move(draw.error()));
    for (std::size_t k = 0; k < draw->displayed.size(); ++k) out.parameters[k].push_back(draw->displayed[k]);

    // The evaluator runs on the raw, unconstrained coordinates, not on the displayed values.
    evaluator.forward(graph, draw->raw);

    for (std::size_t i = 0; i < graph.outputs.size(); ++i) {
      const auto& [name, node] = graph.outputs[i];
      // Length 0 is read as a single value, matching values_per_draw.
      const std::uint64_t len = std::max<std::uint64_t>(out.deterministic_lengths[i], 1);
      for (std::uint64_t j = 0; j < len; ++j) {
        const double v = evaluator.vec_elem(node, j);
        // A nonfinite deterministic fails the whole call, and samples already collected are
        // discarded.
        if (!std::isfinite(v)) {
          return std::unexpected(invalid("deterministic '" + name + "' is nonfinite in a prior predictive draw"));
        }
        out.deterministics[i].push_back(v);
      }
    }

    for (std::size_t h = 0; h < heads.size(); ++h) {
      const graph::ObservationHead& head = heads[h];
      std::optional<double> scale;
      // The scale is one node value shared by all elements of the head.
      if (head.scale) scale = evaluator.values()[*head.scale];
      for (std::uint64_t j = 0; j < head.len; ++j) {
        // Each element is sampled from the head's family at the evaluated mean element j.
        auto v = observation::sample(head.family, scale, rng, evaluator.vec_elem(head.mean, j));
        if (!v) return std::unexpected(invalid(v.error().message()));
        out.observations[h].push_back(*v);
      }
    }
  }
  return out;
}

}  // namespace zorvik_core::prior_sampling
