// Small models, bindings and hand-made posteriors shared by the graph model, fit and artifact tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/data.hpp"
#include "core/model/fit.hpp"
#include "core/model/native.hpp"
#include "core/model/spec.hpp"

// g++ 12 reports a spurious -Wfree-nonheap-object when a std::expected holding a ModelError is destroyed after
// its value was moved out (the error's string is never engaged there).
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

namespace fit_fixtures {

namespace spec = zorvik_core::model::spec;
namespace native = zorvik_core::model::native;
namespace fit = zorvik_core::model::fit;
namespace data = zorvik_core::data;
namespace smp = zorvik_core::sampler;
using zorvik_core::LikelihoodFamily;
using spec::MuExpr;

inline data::Payload payload(std::vector<double> v) { return std::make_shared<const std::vector<double>>(std::move(v)); }

inline spec::PriorSpec normal(std::string name, double mu, double sigma) {
  return spec::prior::Normal{std::move(name), spec::HyperParam::constant(mu), spec::HyperParam::constant(sigma)};
}
inline spec::PriorSpec half_normal(std::string name, double sigma) {
  return spec::prior::HalfNormal{std::move(name), spec::HyperParam::constant(sigma)};
}

// y ~ Normal(alpha + beta * x, sigma): coordinates alpha, beta (identity) and sigma (log). With a constant
// sigma the model has identity coordinates only. Deterministics: "ab" = alpha * beta (scalar) and
// "mu" = alpha + beta * x (one value per observation).
inline spec::ModelSpec regression_spec(bool sigma_param = true) {
  spec::ModelSpec s;
  s.priors.push_back(normal("alpha", 0.0, 5.0));
  s.priors.push_back(normal("beta", 0.0, 2.0));
  if (sigma_param) s.priors.push_back(half_normal("sigma", 1.0));
  spec::LikelihoodSpec lik;
  lik.family = LikelihoodFamily::Normal;
  lik.name = "y_obs";
  lik.mu_expr = MuExpr::add(MuExpr::param("alpha"), MuExpr::param_times_data("beta", "x"));
  lik.sigma = sigma_param ? spec::SigmaSpec::param("sigma") : spec::SigmaSpec::constant(1.0);
  lik.observed_key = "y";
  s.likelihoods.push_back(std::move(lik));
  s.deterministics.emplace_back("ab", MuExpr::binary(zorvik_core::graph::ElementwiseOp::Mul, MuExpr::param("alpha"),
                                                     MuExpr::param("beta")));
  s.deterministics.emplace_back("mu", MuExpr::add(MuExpr::param("alpha"), MuExpr::param_times_data("beta", "x")));
  return s;
}

inline native::GraphModel compile_model(const spec::ModelSpec& s) {
  native::GraphModel out;
  auto m = native::GraphModel::compile(s);
  if (m) {
    out = std::move(*m);
  } else {
    ADD_FAILURE() << m.error().message();
  }
  return out;
}

inline data::DataBinding bind_data(const native::GraphModel& model, data::DataInputs inputs, std::string id = "0") {
  auto b = data::DataBinding::bind(model.graph->schema, std::move(inputs), std::move(id), true, true);
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
  return std::move(*b);
}

inline data::DataInputs regression_inputs(std::vector<double> x = {-1.0, 0.0, 1.0, 2.0},
                                          std::vector<double> y = {-0.5, 0.9, 2.1, 3.2}) {
  data::DataInputs in;
  in.vectors["x"] = payload(std::move(x));
  in.vectors["y"] = payload(std::move(y));
  return in;
}

// A posterior of C chains of D draws over the model's coordinates, with consistent telemetry (W warm-up
// iterations per chain, none divergent). Coordinate k of draw d of chain c is 0.1 + 0.01 * (c + d + k) on
// the constrained scale; unconstrained draws are stored when some transform is not the identity.
inline smp::SampleResult posterior(const native::GraphModel& model, std::size_t chains, std::size_t draws,
                                   std::size_t warmup = 2) {
  const auto& g = *model.graph;
  smp::SampleResult r;
  r.param_names = g.param_names;
  bool transformed = false;
  for (const auto& t : g.transforms) transformed = transformed || t.kind != zorvik_core::graph::ParamTransform::Kind::Identity;
  smp::Draws raw;
  for (std::size_t c = 0; c < chains; ++c) {
    auto& chain = r.samples.emplace_back();
    auto& raw_chain = raw.emplace_back();
    for (std::size_t d = 0; d < draws; ++d) {
      std::vector<double> x(g.dim);
      for (std::size_t k = 0; k < g.dim; ++k) x[k] = 0.1 + 0.01 * static_cast<double>(c + d + k);
      raw_chain.push_back(zorvik_core::model::fit_artifact::constrained_draw_to_raw(x, g.transforms));
      chain.push_back(std::move(x));
    }
    r.accept_rates.push_back(0.8);
    r.step_sizes.push_back(0.5);
    r.divergences.push_back(0);
    auto& ts = r.transitions.emplace_back();
    for (std::size_t i = 0; i < warmup + draws; ++i) {
      zorvik_core::hmc::TransitionStats t;
      t.tree_depth = 2;
      t.accept_prob = 0.8;
      t.energy_error = 0.01 * static_cast<double>(i);
      t.step_size = 0.5;
      t.num_leapfrog_steps = 3;
      t.is_warmup = i < warmup;
      t.accepted = true;
      ts.push_back(t);
    }
  }
  if (transformed) r.unconstrained_samples = std::make_shared<const smp::Draws>(std::move(raw));
  return r;
}

}  // namespace fit_fixtures
