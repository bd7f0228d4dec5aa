// The families whose loops do not run through the Gibbs chain driver stop on a cancelled run too: the
// Cancelled thrown on a pool worker reaches the caller instead of a result or an error value.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/dynamic_glm/dynamic_glm.hpp"
#include "core/families/bayesian_ar.hpp"
#include "core/families/runoff.hpp"
#include "forecast/pool_support.hpp"
#include "platform/parallel/cancel.hpp"

namespace {

namespace par = zorvik_platform::parallel;
namespace ar = zorvik_core::bayesian_ar;
namespace dg = zorvik_core::dynamic_glm;
namespace runoff = zorvik_core::runoff;

std::vector<double> ar_series() {
  std::vector<double> y{0.3, -0.1};
  for (int t = 2; t < 60; ++t) y.push_back(0.4 + 0.5 * y[t - 1] - 0.2 * y[t - 2] + 0.1 * ((t * 7) % 5 - 2));
  return y;
}

ar::BayesianArConfig ar_config() {
  return ar::BayesianArConfig{
      ar::NormalInverseGammaPrior{{0.0, 0.0, 0.0}, {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}, 2.0, 1.0},
      2, 3, 50, 5};
}

dg::DynamicGlmConfig glm_config() {
  dg::DynamicGlmConfig c;
  c.family = dg::Family::Poisson;
  c.chains = 3;
  c.draws = 10;
  c.warmup = 10;
  c.seed = 11;
  return c;
}

const dg::Panel kCounts = {{1, 0, 3, 2, 4, 1}, {2, 2, 0, 1, 3, 5}};

runoff::PaymentTriangle triangle() {
  using Cell = std::optional<std::uint64_t>;
  constexpr Cell X = std::nullopt;
  runoff::PaymentTriangle t;
  t.counts = {{5, 3, 1, 1}, {6, 2, 1, X}, {4, 3, X, X}, {7, X, X, X}};
  t.origins = {0, 1, 2, 3};
  t.totals = {10, X, 12, X};
  t.valuation = 3;
  return t;
}

runoff::RunoffConfig runoff_config() {
  runoff::RunoffConfig c;
  c.alpha = {1.0, 1.0, 1.0, 1.0};
  c.chains = 3;
  c.draws = 20;
  c.warmup = 20;
  c.seed = 2024;
  return c;
}

TEST(FamilyCancellation, CancelledRunsUnwindOnEveryWorkerCount) {
  // Posteriors to forecast from, fitted outside any cancellation scope.
  const std::vector<double> y = ar_series();
  const auto ar_fit = ar::fit_bayesian_ar(y, ar_config());
  ASSERT_TRUE(ar_fit.has_value());
  const auto glm_fit = dg::fit_dynamic_glm(kCounts, nullptr, nullptr, glm_config());
  ASSERT_TRUE(glm_fit.has_value());

  struct Case {
    const char* what;
    std::function<bool()> run;  // whether the call returned a value
  };
  const std::vector<Case> cases = {
      {"autoregression fit", [&] { return ar::fit_bayesian_ar(y, ar_config()).has_value(); }},
      {"autoregression forecast", [&] { return ar_fit->forecast(5, 7).has_value(); }},
      {"runoff fit", [&] { return runoff::fit_runoff(triangle(), runoff_config()).has_value(); }},
      {"dynamic GLM fit", [&] { return dg::fit_dynamic_glm(kCounts, nullptr, nullptr, glm_config()).has_value(); }},
      {"dynamic GLM forecast", [&] { return glm_fit->forecast(4, nullptr, nullptr, 7).has_value(); }},
      {"dynamic GLM prior prediction",
       [&] { return dg::prior_predictive(glm_config(), 2, 4, nullptr, nullptr).has_value(); }},
  };
  for (const Case& c : cases) {
    // Uncancelled, the same call succeeds: the refusal below is the token's doing.
    EXPECT_TRUE(c.run()) << c.what;
    for (std::size_t workers : {1, 3}) {
      par::CancelToken token;
      token.cancel();
      const par::CancelScope scope(&token);
      EXPECT_THROW(on_workers(workers, c.run), par::Cancelled) << c.what << " on " << workers << " workers";
    }
  }
}

}  // namespace
