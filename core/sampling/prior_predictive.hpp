// Prior predictive simulation: parameters drawn from their priors without any Markov chain, pushed through the
// compiled graph to record the displayed parameters, the named outputs and one simulated data set per draw.
//
// Each parameter is drawn in the coordinates the compiled graph uses (the unconstrained scale of its
// transform), so one draw is exactly a point of the graph's flat parameter vector. Hierarchical priors take
// their hyperparameters from values drawn earlier in the same draw.
//
// Order of random numbers: draw by draw; within a draw, prior by prior in declaration order, each prior's
// coordinates in order, then the observation heads in order, each head's elements in order. Outputs consume
// nothing. The same inputs and generator state give the same result bit for bit.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/graph/graph.hpp"
#include "core/model/compile.hpp"
#include "core/model/spec.hpp"
#include "platform/random/chacha.hpp"

namespace zorvik_core::prior_sampling {

using model::spec::DisplayParamSpec;
using model::spec::ModelError;
using model::spec::PriorSpec;
using MatrixProducts = model::compile::MatrixProducts;

inline constexpr std::uint64_t kValueLimit = 1'000'000'000;

// One draw of all parameters.
struct PriorDraw {
  std::vector<double> raw;        // the unconstrained point, exactly dim values
  std::vector<double> displayed;  // one value per display entry
};

struct PriorPredictive {
  // One column per display entry; draw s at position s.
  std::vector<std::vector<double>> parameters;
  // One column per observation head; draw s at positions s * len .. s * len + len - 1.
  std::vector<std::vector<double>> observations;
  std::vector<std::uint64_t> observation_lengths;
  // One column per named output; max(length, 1) values per draw, laid out like the observations.
  std::vector<std::vector<double>> deterministics;
  std::vector<std::uint64_t> deterministic_lengths;  // 0 for a scalar output
};

// n_samples draws from the generator. The request is refused when n_samples x (display entries + observed
// values + output values, at least 1) exceeds 1,000,000,000.
std::expected<PriorPredictive, ModelError> prior_predictive(const graph::Graph& graph,
                                                            const std::vector<PriorSpec>& priors,
                                                            const std::vector<DisplayParamSpec>& display,
                                                            const MatrixProducts& matrix_products,
                                                            std::uint64_t n_samples,
                                                            zorvik_platform::random::ChaCha8& rng);

// One draw of every parameter: the unconstrained point and its displayed values.
std::expected<PriorDraw, ModelError> sample_prior_draw(const graph::Graph& graph, const std::vector<PriorSpec>& priors,
                                                       const std::vector<DisplayParamSpec>& display,
                                                       const MatrixProducts& matrix_products,
                                                       zorvik_platform::random::ChaCha8& rng);

// The values per draw the size guard counts: display entries + the heads' lengths + max(length, 1) per output,
// saturating, and at least 1.
std::uint64_t values_per_draw(std::uint64_t display_entries, std::span<const std::uint64_t> head_lengths,
                              std::span<const std::uint64_t> output_lengths);

// ln of one Gamma(shape, rate) variate (mean shape / rate), formed in log space so that small shapes do not
// underflow: a shape below 1 draws a shape + 1 variate, then one open uniform u, and adds ln(u) / shape.
std::expected<double, std::string> log_gamma(double shape, double rate, zorvik_platform::random::ChaCha8& rng);

// ln(u) - ln1p(-u), for u in (0, 1).
double logit_stable(double u);

// x when finite, else "unconstrained prior draw is not representable".
std::expected<double, std::string> finite(double x);

// x when finite and greater than 0 (subnormals included), else "prior parameters must be finite and positive".
std::expected<double, std::string> positive(double x);

}  // namespace zorvik_core::prior_sampling
