// Bayesian autoregression throughput: an AR(12) fit on 10,000 simulated points (exact draws per second),
// then a forecast of its 10,000 draws x 24 steps and the 0.05 / 0.5 / 0.95 quantiles of both path arrays,
// timed separately (the quantile pass must stay well below the simulation).
// Run by hand: build/<dir>/bench_bayesian_ar_bench [reps]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/families/bayesian_ar.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/ziggurat.hpp"

namespace ar = zorvik_core::bayesian_ar;
namespace rnd = zorvik_platform::random;
using zorvik_bench::best_seconds;

namespace {

// The fit and forecast rates below count 4 chains x 2,500 draws, which is 10,000 draws.
constexpr std::size_t kOrder = 12;
constexpr std::size_t kPoints = 10'000;
constexpr std::uint64_t kChains = 4;
constexpr std::uint64_t kDrawsPerChain = 2'500;
constexpr std::uint64_t kHorizon = 24;

// A stationary AR(12) with geometrically decaying coefficients (sum 0.6).
std::vector<double> simulate_series() {
  // A fixed seed, so every run simulates the same series.
  rnd::ChaCha8 rng(2024);
  std::vector<double> phi(kOrder);
  // The coefficients are 0.3, 0.15, 0.075, and so on, halving twelve times; the exact sum is 0.6 x
  // (1 - 1/4096), just under 0.6.
  double w = 0.3;
  for (double& v : phi) {
    v = w;
    w *= 0.5;
  }
  // The series starts with 12 zeros so the first new point has a full window of lags. Those zeros
  // stay in the returned series.
  std::vector<double> y(kOrder, 0.0);
  while (y.size() < kPoints) {
    double mu = 1.0;
    // mu is 1 plus each coefficient times its lagged value. With coefficients summing to about
    // 0.6, the series settles near 1 / (1 - 0.6) = 2.5.
    for (std::size_t j = 1; j <= kOrder; ++j) mu += phi[j - 1] * y[y.size() - j];
    y.push_back(mu + rnd::standard_normal(rng));
  }
  return y;
}

ar::NormalInverseGammaPrior weak_prior() {
  // Thirteen entries, one more than the order, for both the mean vector and the square precision
  // matrix.
  const std::size_t k = kOrder + 1;
  std::vector<std::vector<double>> precision(k, std::vector<double>(k, 0.0));
  // A zero mean with precision 0.01 on each diagonal entry, which is a variance of 100 for each
  // coefficient; the off-diagonal entries stay 0.
  for (std::size_t i = 0; i < k; ++i) precision[i][i] = 0.01;
  return ar::NormalInverseGammaPrior::create(std::vector<double>(k, 0.0), precision, 2.0, 1.0).value();
}

}  // namespace

int main(int argc, char** argv) {
  // The repetition count is at least 1; a non-numeric, zero or negative argument gives 1.
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const auto y = simulate_series();
  const ar::BayesianArConfig config{weak_prior(), kOrder, kChains, kDrawsPerChain, 7};

  ar::BayesianArPosterior posterior;
  // The posterior from the last repetition is kept, and the forecast below is made from it.
  const double fit_s = best_seconds(reps, [&] { posterior = ar::fit_bayesian_ar(y, config).value(); });
  const double draws = static_cast<double>(kChains * kDrawsPerChain);
  std::printf("fit AR(%zu), n = %zu, %llu draws: %.3f ms, %.0f draws/s\n", kOrder, kPoints,
              static_cast<unsigned long long>(kChains * kDrawsPerChain), fit_s * 1e3, draws / fit_s);

  ar::BayesianArForecast forecast;
  // Forecasts 24 steps for each draw; the forecast from the last repetition feeds the quantile
  // timing.
  const double forecast_s = best_seconds(reps, [&] { forecast = posterior.forecast(kHorizon, 11).value(); });
  std::printf("forecast %llu draws x %llu steps: %.3f ms, %.1f M steps/s\n",
              static_cast<unsigned long long>(kChains * kDrawsPerChain), static_cast<unsigned long long>(kHorizon),
              forecast_s * 1e3, draws * static_cast<double>(kHorizon) / forecast_s / 1e6);

  const double probabilities[] = {0.05, 0.5, 0.95};
  double checksum = 0.0;
  const double quantile_s = best_seconds(reps, [&] {
    const auto q_obs = forecast.observation_quantiles(probabilities).value();
    const auto q_mean = forecast.conditional_mean_quantiles(probabilities).value();
    // Index 1 is the 0.5 probability. The median at the last step of both path arrays is added
    // each time, so the quantile results are used.
    checksum += q_obs[1].values.back() + q_mean[1].values.back();
  });
  // The quantile time as a share of the forecast time; for example, 2 ms against 40 ms prints 5%.
  std::printf("quantiles (3 probabilities, both path arrays): %.3f ms (%.0f%% of the forecast)\n", quantile_s * 1e3,
              100.0 * quantile_s / forecast_s);
  std::printf("checksum %.6f\n", checksum);
  return 0;
}
