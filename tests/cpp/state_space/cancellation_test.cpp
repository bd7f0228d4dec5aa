// Ctrl-C in the state-space engine: every call unwinds with Cancelled once its work's token is set, leaves
// nothing behind that changes a later call, and stops inside a single time step of a model of a thousand
// states; a diagonal initial covariance is factored exactly as the general factorisation would.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/forecast/conjugate.hpp"
#include "core/state_space/pass_engine.hpp"
#include "platform/parallel/cancel.hpp"
#include "state_space/state_space_reference.hpp"

namespace {

using namespace ss_test;
using ss::LinearGaussianStateSpace;
using zorvik_platform::parallel::CancelScope;
using zorvik_platform::parallel::Cancelled;
using zorvik_platform::parallel::CancelToken;
using zorvik_platform::random::ChaCha8;

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Every value a call returns, flattened, so that two runs can be compared bit for bit.
using Run = std::function<std::vector<double>(const LinearGaussianStateSpace&, const std::vector<double>&)>;

std::vector<double> filter_values(const LinearGaussianStateSpace& model, const std::vector<double>& y) {
  auto r = model.filter(y);
  EXPECT_TRUE(r.has_value());
  std::vector<double> out = r->predicted_means;
  for (const auto* block : {&r->predicted_covariances, &r->filtered_means, &r->filtered_covariances}) {
    out.insert(out.end(), block->begin(), block->end());
  }
  out.push_back(r->log_likelihood);
  return out;
}

std::vector<double> smooth_values(const LinearGaussianStateSpace& model, const std::vector<double>& y) {
  auto r = model.smooth(y);
  EXPECT_TRUE(r.has_value());
  std::vector<double> out = r->smoothed_means;
  out.insert(out.end(), r->smoothed_covariances.begin(), r->smoothed_covariances.end());
  out.insert(out.end(), r->filter.filtered_covariances.begin(), r->filter.filtered_covariances.end());
  return out;
}

std::vector<double> forecast_values(const LinearGaussianStateSpace& model, const std::vector<double>& y) {
  auto r = model.forecast(y, 40);
  EXPECT_TRUE(r.has_value());
  std::vector<double> out = r->state_covariances;
  out.insert(out.end(), r->observation_covariance.begin(), r->observation_covariance.end());
  out.insert(out.end(), r->cumulative_observation_variances.begin(), r->cumulative_observation_variances.end());
  return out;
}

// A workspace shared by the runs of one test, as a Gibbs chain keeps one across its iterations.
ss::StatePathWorkspace& shared_workspace() {
  static ss::StatePathWorkspace work;
  return work;
}

std::vector<double> path_values(const LinearGaussianStateSpace& model, const std::vector<double>& y) {
  ChaCha8 rng(17);
  auto r = model.sample_states_ffbs_into(y, rng, shared_workspace());
  EXPECT_TRUE(r.has_value());
  std::vector<double> out = shared_workspace().path.values;
  out.push_back(static_cast<double>(rng.next_u64() >> 11));  // where the stream stands afterwards
  return out;
}

struct Case {
  const char* name;
  Run run;
};

TEST(Cancellation, EveryCallUnwindsOnASetTokenAndLaterCallsAreUnchanged) {
  const Case cases[] = {
      {"filter", filter_values},
      {"smooth", smooth_values},
      {"forecast", forecast_values},
      {"state path", path_values},
  };
  const auto model = trend_seasonal_model();
  const auto y = simulate_series(model, 300, 5, 8);
  for (const Case& c : cases) {
    const std::vector<double> before = c.run(model, y);
    {
      CancelToken token;
      token.cancel();
      const CancelScope scope(&token);
      EXPECT_THROW(c.run(model, y), Cancelled) << c.name;
    }
    // Outside the scope nothing is cancelled, and a rerun (on the reused workspace too) is the same.
    EXPECT_TRUE(same_bits(c.run(model, y), before)) << c.name;
  }
}

TEST(Cancellation, AnUnsetTokenChangesNoResult) {
  const auto model = trend_seasonal_model();
  const auto y = simulate_series(model, 300, 5, 9);
  const std::vector<double> plain = smooth_values(model, y);
  CancelToken token;
  const CancelScope scope(&token);
  EXPECT_TRUE(same_bits(smooth_values(model, y), plain));
}

// One value of a 1200-state seasonal model: the process root, the factor of P0 and the first prediction
// pre-array (1200 x 2400) take seconds; the cancel arrives while they run.
TEST(Cancellation, ALargeModelStopsWithinOneTimeStep) {
  auto model = LinearGaussianStateSpace::seasonal_local_level(1200, std::vector<double>(1200, 0.0), 0.1, 0.1, 1.0,
                                                              0.0, 1.0, 1.0);
  ASSERT_TRUE(model.has_value());
  const std::vector<double> y{1.0};
  const std::function<void()> calls[] = {
      [&] { (void)model->filter(y); },
      [&] { (void)model->forecast(y, 3); },
  };
  for (const auto& call : calls) {
    CancelToken token;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      token.cancel();
    });
    {
      const CancelScope scope(&token);
      EXPECT_THROW(call(), Cancelled);
    }
    canceller.join();
  }
}

TEST(Cancellation, ADiagonalInitialCovarianceIsFactoredAsTheGeneralLoopWould) {
  const std::size_t n = 5;
  std::vector<double> t(n * n, 0.0), q(n * n, 0.0), p0(n * n, 0.0), z(n, 1.0), a0(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    t[i * n + i] = 0.5;
    q[i * n + i] = 1.0;
    p0[i * n + i] = 0.3 * static_cast<double>(i + 1);
  }
  auto model = LinearGaussianStateSpace::create(n, t, z, q, a0, p0, 1.0);
  ASSERT_TRUE(model.has_value());
  ss::detail::PassSetup setup;
  ASSERT_TRUE(setup.prepare(*model).has_value());
  std::vector<double> general(n * n, 0.0);
  ASSERT_TRUE(zorvik_core::forecast_common::cholesky_into(p0, n, general));
  EXPECT_TRUE(same_bits(setup.initial_root, general));
  // A -0 off the diagonal takes the general loop, whose signed zeros may differ.
  p0[1] = -0.0;
  p0[n] = -0.0;
  EXPECT_FALSE(ss::detail::plain_positive_diagonal(p0, n));
}

}  // namespace
