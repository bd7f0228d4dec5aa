// Shared fixtures of the structural tests: error texts, small configurations and series simulated from a
// configuration with known variances.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/state_space/state_space.hpp"
#include "core/structural/structural.hpp"
#include "forecast/family_support.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/ziggurat.hpp"

namespace structural_support {

namespace st = zorvik_core::structural;
using Rows = std::vector<std::vector<double>>;
using family_test::kInf;
using family_test::kNaN;

inline st::VarianceParameter ig(double shape, double scale) { return st::VarianceParameter::inverse_gamma(shape, scale); }
inline st::VarianceParameter fixed(double v) { return st::VarianceParameter::fixed(v); }

template <class T>
std::string error_text(const T& r) {
  return r ? std::string("<success>") : r.error().to_string();
}

// A size-limit text: the head, then the advice every such refusal ends with.
inline std::string with_advice(std::string head) {
  head.append(family_test::kReduce);
  return head;
}

// `text` with the first occurrence of `from` replaced by `to`; `from` must occur.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// One level component with an inverse-gamma innovation and an inverse-gamma observation variance.
inline st::StructuralConfig level_config(std::optional<double> df = std::nullopt) {
  st::StructuralConfig c;
  c.components.push_back(st::Component::level("level", ig(2.0, 0.5), 0.0, 10.0));
  c.observation_variance = ig(2.0, 1.0);
  c.student_df = df;
  return c;
}

// A series simulated from `config` with the given innovation and observation variances: x_0 = the initial
// mean, then one transition per time and y_t = row_t . x_(t+1) + sqrt(h) z.
struct Simulated {
  std::vector<double> y;
  std::vector<std::vector<double>> states;  // x_1 .. x_N
};

inline Simulated simulate(const st::StructuralConfig& config, const std::vector<double>& variances, double h,
                          const Rows& rows, std::uint64_t seed) {
  auto model = config.build(variances, h);
  EXPECT_TRUE(model) << model.error().to_string();
  zorvik_platform::random::ChaCha8 rng(seed);
  std::vector<double> x = model->initial_mean;
  Simulated out;
  for (const auto& row : rows) {
    auto next = model->simulate_transition(x, rng);
    EXPECT_TRUE(next);
    x = *next;
    double mean = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) mean += row[i] * x[i];
    out.y.push_back(mean + std::sqrt(h) * zorvik_platform::random::standard_normal(rng));
    out.states.push_back(x);
  }
  return out;
}

// Per-coordinate mean and standard deviation of a sequence of draws.
struct Moments {
  double mean = 0.0;
  double sd = 0.0;
};

inline Moments moments(const std::vector<double>& values) {
  double m = 0.0;
  for (double v : values) m += v;
  m /= static_cast<double>(values.size());
  double s = 0.0;
  for (double v : values) s += (v - m) * (v - m);
  return {m, std::sqrt(s / static_cast<double>(values.size() - 1))};
}

}  // namespace structural_support
