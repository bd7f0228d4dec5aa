// Frozen bits of the three benchmark models (logistic regression and Poisson GLM through MatVec, eight
// schools): the log density, every gradient coordinate, and a digest of every node's value and adjoint, on
// pools of several sizes. Any change to the sweeps or to the matrix-vector kernel that moves one bit fails
// here.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/graph/autodiff.hpp"
#include "core/graph/distributions.hpp"
#include "core/graph/graph.hpp"
#include "platform/parallel/thread_pool.hpp"

namespace {

using namespace zorvik_core;
using namespace zorvik_core::graph;
using autodiff::Evaluator;

// splitmix64: exact integer arithmetic, so the data are the same on every machine.
struct Bits {
  // The generator's whole state, set by the seed at construction (1 for the logistic data, 3 for
  // the Poisson data). Every value below follows from it, so the data and starting points are
  // identical wherever the test runs.
  std::uint64_t state;
  // Advances the state by a fixed odd increment, then mixes it with two xor-shift-multiply rounds
  // and a final xor-shift. Unsigned 64-bit arithmetic wraps the same way on every platform, so no
  // floating-point library call can change the data.
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [-1, 1), formed exactly.
  double symmetric() { return static_cast<double>(next() >> 11) * 0x1p-52 - 1.0; }
};

// A built graph together with the unconstrained point at which it is evaluated; x holds one entry
// per parameter coordinate.
struct Model {
  Graph g;
  std::vector<double> x;
};

// Builds the logistic regression model: 5000 rows of 20 predictors in [-1.5, 1.5), an intercept
// with a Normal(0, 5) prior, 20 coefficients with standard normal priors, and a MatVec predictor
// feeding a Bernoulli-logit likelihood.
Model logistic_regression() {
  const std::uint64_t n = 5000, k = 20;
  Bits bits{1};
  std::vector<double> xs(n * k), y(n);
  for (double& v : xs) v = 1.5 * bits.symmetric();
  // Shifting right by 63 keeps only the top bit, so each outcome is exactly 0.0 or 1.0, as the
  // Bernoulli-logit likelihood requires.
  for (double& v : y) v = static_cast<double>(bits.next() >> 63);
  Model m;
  Graph& g = m.g;
  const NodeId zero = g.add_node(op::Const{0.0});
  const NodeId five = g.add_node(op::Const{5.0});
  const NodeId alpha = distributions::Normal::prior_with_nodes(g, "alpha", zero, five);
  const std::uint64_t start = g.add_vector_params_with_transform("beta", k, ParamTransform::identity());
  g.vector_normal_logp(start, k, 0.0, 1.0);
  const std::uint64_t xslot = g.store_named_matrix("X", xs, n, k);
  const std::uint64_t yslot = g.add_named_obs_data("y", y, "y");
  const NodeId eta = g.add_node(op::MatVec{alpha, xslot, start, k});
  g.obs_logp_bernoulli_logit(eta, yslot);
  // One coordinate for the intercept plus k for the coefficients.
  m.x.resize(1 + k);
  // The point is drawn from the same generator after the data, so changing n or k also moves the
  // point and every frozen value.
  for (double& v : m.x) v = 0.3 * bits.symmetric();
  return m;
}

// Non-centred eight schools: theta = mu + tau * theta_raw is divided by the known sigma and
// compared with y / sigma.
Model eight_schools() {
  const std::vector<double> y = {28, 8, -3, 7, -1, 1, 18, 12};
  const std::vector<double> sigma = {15, 10, 16, 11, 9, 11, 10, 18};
  std::vector<double> y_scaled(8);
  // Dividing both the mean and the observation by sigma lets the likelihood below use a constant
  // scale of 1. For school 0: 28 / 15 ≈ 1.867.
  for (int j = 0; j < 8; ++j) y_scaled[j] = y[j] / sigma[j];
  Model m;
  Graph& g = m.g;
  const NodeId zero = g.add_node(op::Const{0.0});
  const NodeId five = g.add_node(op::Const{5.0});
  const NodeId mu = distributions::Normal::prior_with_nodes(g, "mu", zero, five);
  const NodeId log_tau = g.add_param_with_transform("tau", ParamTransform::log());
  const NodeId tau = g.add_node(op::Exp{log_tau});
  g.add_term(op::HalfNormalLogp{log_tau, five});
  const std::uint64_t start = g.add_vector_params_with_transform("theta_raw", 8, ParamTransform::identity());
  g.vector_normal_logp(start, 8, 0.0, 1.0);
  // Indices 0..7 make the Gather read each raw coordinate once, in order.
  const NodeId school = g.add_data("school", {0, 1, 2, 3, 4, 5, 6, 7});
  const NodeId raw = g.add_node(op::Gather{start, 8, school});
  const NodeId scaled = g.add_node(op::ScalarMulVector{tau, raw});
  const NodeId theta = g.add_node(op::ScalarAddVector{mu, scaled});
  const NodeId sig = g.add_data("sigma", sigma);
  const NodeId mean = g.add_node(op::Elementwise{ElementwiseOp::Div, theta, sig});
  const NodeId one = g.add_node(op::Const{1.0});
  const std::uint64_t yslot = g.add_named_obs_data("y", y_scaled, "y");
  g.normal_obs_logp(mean, one, yslot);
  // Ten coordinates: mu, log tau, then the eight raw school effects.
  m.x = {1.0, 0.5, 0.1, -0.3, 0.7, 0.2, -1.1, 0.4, 0.0, 0.9};
  return m;
}

// Counts from 0 to 40 around rates of about 12 to 22, so that zeros, small counts and both branches of the
// saddle-point form (from 16; near the rate and far from it) all occur.
Model poisson_glm() {
  // 100000 rows is enough for the matrix-vector product to be split across workers.
  const std::uint64_t n = 100000, k = 5;
  Bits bits{3};
  std::vector<double> xs(n * k), y(n);
  for (double& v : xs) v = 0.5 * bits.symmetric();
  for (double& v : y) {
    const std::uint64_t r = bits.next();
    // The low two bits pick the branch and the bits from 8 upward pick the count. Pick 0 (a
    // quarter of rows) gives 0..40, pick 1 gives 14..22, picks 2 and 3 (half of rows) give 0..4.
    const std::uint64_t pick = r & 3;
    v = static_cast<double>(pick == 0 ? (r >> 8) % 41 : pick == 1 ? 14 + (r >> 8) % 9 : (r >> 8) % 5);
  }
  Model m;
  Graph& g = m.g;
  const NodeId zero = g.add_node(op::Const{0.0});
  const NodeId five = g.add_node(op::Const{5.0});
  const NodeId alpha = distributions::Normal::prior_with_nodes(g, "alpha", zero, five);
  const std::uint64_t start = g.add_vector_params_with_transform("beta", k, ParamTransform::identity());
  g.vector_normal_logp(start, k, 0.0, 1.0);
  const std::uint64_t xslot = g.store_named_matrix("X", xs, n, k);
  const std::uint64_t yslot = g.add_named_obs_data("y", y, "y");
  const NodeId eta = g.add_node(op::MatVec{alpha, xslot, start, k});
  g.obs_logp_poisson_log(eta, yslot);
  // The intercept 2.8 puts the rate near e^2.8 ≈ 16.4; the coefficients times predictors in
  // [-0.25, 0.25) move it a little either way.
  m.x = {2.8, 0.28, -0.18, 0.12, 0.22, -0.1};
  return m;
}

// Comparisons use bit patterns, so -0.0 and 0.0, or two NaNs with different payloads, count as
// different.
std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }

// FNV-1a over the bits of every node's elements and every scalar adjoint, in node order.
std::uint64_t node_digest(const Evaluator& ev) {
  // Running hash value; each double adds its eight bytes, least significant first.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  const auto add = [&h](double v) {
    std::uint64_t b = bits_of(v);
    for (int i = 0; i < 8; ++i) {
      h = (h ^ (b & 0xff)) * 0x100000001b3ULL;
      b >>= 8;
    }
  };
  const auto lengths = ev.lengths();
  for (NodeId id = 0; id < lengths.size(); ++id) {
    // Scalar nodes report length 0 but still hold one value, read as element 0, so every node adds
    // at least one element.
    const std::uint64_t n = lengths[id] > 0 ? lengths[id] : 1;
    for (std::uint64_t k = 0; k < n; ++k) add(ev.vec_elem(id, k));
  }
  // Adjoints are hashed after all node values, so a change in either part moves the digest.
  for (double a : ev.adjoints()) add(a);
  return h;
}

// Expected bit patterns of one model's evaluation: total, each gradient coordinate, and the node
// digest.
struct Frozen {
  std::uint64_t log_density;
  std::vector<std::uint64_t> gradient;
  std::uint64_t digest;
};

// Formats a value in the same form as the expected literals, so a failing value can be pasted
// straight into the table.
std::string hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Builds the evaluator once and checks it after two runs on the process-wide pool and then after
// runs on pools of 1, 3 and 8 workers. Every run must give the same bits.
void expect_frozen(const Model& m, const Frozen& want, const std::string& where) {
  auto made = Evaluator::try_new(m.g);
  ASSERT_TRUE(made.has_value()) << made.error();
  Evaluator& ev = *made;
  // The gradient is formatted in full first, so any failure message carries the complete vector
  // for pasting.
  const auto check = [&](const std::string& how) {
    std::string got_gradient;
    for (double v : ev.gradient()) got_gradient += hex(bits_of(v)) + ", ";
    EXPECT_EQ(bits_of(ev.log_density()), want.log_density)
        << where << ", " << how << ": log density " << hex(bits_of(ev.log_density()));
    EXPECT_EQ(node_digest(ev), want.digest) << where << ", " << how << ": digest " << hex(node_digest(ev));
    // Stops this check before the loop could index past the end of a shorter gradient.
    ASSERT_EQ(ev.gradient().size(), want.gradient.size()) << where << ": gradient is {" << got_gradient << "}";
    for (std::size_t i = 0; i < want.gradient.size(); ++i) {
      EXPECT_EQ(bits_of(ev.gradient()[i]), want.gradient[i])
          << where << ", " << how << ": coordinate " << i << "; gradient is {" << got_gradient << "}";
    }
  };
  ev.compute(m.g, m.x);
  check("process-wide pool");
  // Twice in a row: no state of one evaluation may leak into the next.
  ev.compute(m.g, m.x);
  check("second evaluation");
  // Reusing the evaluator across pool sizes also checks that the worker count leaves no state
  // behind.
  for (std::size_t workers : {1u, 3u, 8u}) {
    auto pool = zorvik_platform::parallel::ThreadPool::build(workers);
    ASSERT_TRUE(pool.has_value()) << pool.error();
    (*pool)->install([&] { ev.compute(m.g, m.x); });
    check(std::to_string(workers) + " workers");
  }
}

// 21 gradient coordinates: the intercept, then the 20 coefficients.
TEST(FrozenBits, LogisticRegressionThroughMatVec) {
  expect_frozen(logistic_regression(),
                Frozen{0xc0adcfd365c9f0f9ULL,
                       {0x40744adce7396bd2ULL, 0x4026500c921a6007ULL, 0x4048c289e8a92d1dULL, 0x404aadcca6041a31ULL,
                        0xc06e695e02454c7bULL, 0x405f56a4deb0a9b5ULL, 0x4068ba98f9b48693ULL, 0x4070af3d661b4ecaULL,
                        0xc057d767bfabf54fULL, 0x4067388a9275b217ULL, 0x406e7b8aa9f0846cULL, 0xc064c6b636b0d81eULL,
                        0x406be1aede4cbd48ULL, 0xc06082189b329a50ULL, 0xc04e29a5c7af2c3cULL, 0x405f88f4f892abdcULL,
                        0xc03770c1772bafdaULL, 0x4066c86bd3e6d58eULL, 0xc05fd44050749806ULL, 0x404d4bc5a33f98dbULL,
                        0xc05852766aea64cbULL},
                       0x5bcf4310f2d087aeULL},
                "logistic regression");
}

// 10 gradient coordinates: mu, log tau, then the eight raw effects.
TEST(FrozenBits, EightSchoolsNonCentred) {
  expect_frozen(eight_schools(),
                Frozen{0xc037b2d854019258ULL,
                       {0x3fd7d80a135b01aaULL, 0x3fed20b0de508e23ULL, 0x3fb8bd4bc479fc6eULL, 0x3fdb1bb1c6c75c03ULL,
                        0xbfe7765369f65c5cULL, 0xbfbf6bc63329fe89ULL, 0x3ff18a0f10122459ULL, 0xbfda2cd3d95d34abULL,
                        0x3fd1f0267f5c18f9ULL, 0xbfeb401ba2e0cb6dULL},
                       0x9373df96557bc688ULL},
                "eight schools");
}

// 6 gradient coordinates: the intercept, then the 5 coefficients.
TEST(FrozenBits, PoissonGlmThroughMatVec) {
  expect_frozen(poisson_glm(),
                Frozen{0xc129cf3abad5c27bULL,
                       {0xc1229240972d3d45ULL, 0xc0e2c0c9419d2f7aULL, 0x40d81b1b92154d6dULL, 0xc0d23018c19204bdULL,
                        0xc0df2c29ee3bc1e9ULL, 0x40cd8f77b5b1ca81ULL},
                       0x5ee3f05dc35de269ULL},
                "Poisson GLM");
}

}  // namespace
