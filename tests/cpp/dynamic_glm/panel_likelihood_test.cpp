/*
 * Checks a dynamic GLM panel's per-group log-likelihood against independent references:
 * hand-written formulas for each family, and the engine's own count mass functions bit for bit.
 * Each test builds a Layout with Layout::checked and wraps a panel, plus optional features and
 * exposure, in a PanelLikelihood. It then calls group_log_likelihood with one linear predictor per
 * time and, for the hurdle family only, an occurrence predictor. One test pins a seeded negative
 * binomial fit by a hash of its draws. The last test shows that fill_predictor and PanelCache
 * agree with Layout::decode.
 */
#include "core/dynamic_glm/panel_likelihood.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "core/dynamic_glm/dynamic_glm_fit.hpp"
#include "core/graph/count_sampling.hpp"
#include "core/graph/negative_binomial.hpp"
#include "dynamic_glm/dynamic_glm_support.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/ziggurat.hpp"

namespace {

using namespace dglm_test;
using dg::Family;

// log sqrt(2 pi), the normalising constant shared by the Gaussian and log-normal densities.
const double kHalfLn2Pi = 0.5 * std::log(2.0 * M_PI);

// Reference log mass or density of one cell, written from the textbook formulas.
double reference_term(Family family, double y, double eta, double q, double exposure, double sigma, double size) {
  // Both count families read exposure. Gaussian ignores exposure and q; the hurdle family ignores
  // exposure and uses q for occurrence and sigma for log y.
  switch (family) {
    case Family::Poisson: {
      // At zero exposure the mean is zero, so all mass sits on y = 0: a zero count adds log 1 = 0,
      // and any other count adds -inf.
      if (exposure == 0.0) return y == 0.0 ? 0.0 : -kInf;
      const double m = eta + std::log(exposure);
      return y * m - std::exp(m) - std::lgamma(y + 1.0);
    }
    case Family::NegativeBinomial: {
      if (exposure == 0.0) return y == 0.0 ? 0.0 : -kInf;
      // Negative binomial with size = dispersion and mean mu. For y = 0 only size * log(size /
      // (size + mu)) remains, since the lgamma terms cancel.
      const double mu = exposure * std::exp(eta);
      return std::lgamma(y + size) - std::lgamma(size) - std::lgamma(y + 1.0) + size * std::log(size / (size + mu)) +
             y * std::log(mu / (size + mu));
    }
    case Family::Gaussian: {
      const double r = (y - eta) / sigma;
      return -0.5 * r * r - std::log(sigma) - kHalfLn2Pi;
    }
    case Family::HurdleLogNormal: {
      // p = logistic(q) is the probability of a positive amount. At q = 0, p = 1/2, so a zero
      // scores log(1/2).
      const double p = 1.0 / (1.0 + std::exp(-q));
      if (y == 0.0) return std::log(1.0 - p);
      const double r = (std::log(y) - eta) / sigma;
      // The -log y term is the Jacobian of the log transform, which turns the normal density of
      // log y into a density of y.
      return std::log(p) - std::log(y) - std::log(sigma) - kHalfLn2Pi - 0.5 * r * r;
    }
  }
  // Reached only for a value outside the four families; NaN then fails any EXPECT_NEAR.
  return kNaN;
}

TEST(PanelLikelihood, EveryFamilyMatchesTheReferenceSummedOverObservedCells) {
  // Two groups by six times with missing cells; counts with exposure (one zero), amounts with zeros.
  const dg::Panel counts = {{0, 3, kNaN, 17, 1, 250}, {kNaN, kNaN, 2, 0, 40, 5}};
  const dg::Panel amounts = {{0, 3.5, kNaN, 0.2, 0, 12}, {kNaN, 1.25, 0, 0, 7, 0.5}};
  const dg::Panel reals = {{-1.5, 3.5, kNaN, 0.2, 0, 12}, {kNaN, 1.25, -4, 0, 7, 0.5}};
  // Exposure 0 at row 1, time 3 meets a zero count, which exercises the mass-at-zero path. The
  // 1e-3 exposure at row 0, time 4 meets a count of 1.
  const dg::Panel exposure = {{1, 0.5, 2, 3, 1e-3, 10}, {1, 1, 0.5, 0, 2.5, 1}};
  // One predictor per time, shared by both groups. The occurrence values are passed only in the
  // hurdle case.
  const std::vector<double> eta = {0.3, 1.1, -0.4, 2.9, -2.0, 5.4};
  const std::vector<double> occurrence = {-0.7, 0.0, 1.3, 2.2, -3.0, 0.4};

  struct Case {
    Family family;
    const dg::Panel* y;
    const dg::Panel* exposure;
  };
  // The count families run with and without exposure. Gaussian takes real values with negatives,
  // and the hurdle takes the amount panel with its zeros.
  const Case cases[] = {{Family::Poisson, &counts, nullptr},          {Family::Poisson, &counts, &exposure},
                        {Family::NegativeBinomial, &counts, nullptr}, {Family::NegativeBinomial, &counts, &exposure},
                        {Family::Gaussian, &reals, nullptr},          {Family::HurdleLogNormal, &amounts, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(dg::family_name(c.family)) + (c.exposure ? " with exposure" : ""));
    dg::DynamicGlmConfig cfg = config(c.family);
    const auto layout = dg::Layout::checked(2, 6, 1, dg::family_components(c.family));
    // A single coefficient column with no feature cube: the predictor is just eta.
    const dg::PanelLikelihood view(*c.y, cfg, *layout, nullptr, c.exposure);
    const bool hurdle = c.family == Family::HurdleLogNormal;
    for (std::size_t g = 0; g < 2; ++g) {
      double expected = 0.0;
      for (std::size_t t = 0; t < 6; ++t) {
        const double y = (*c.y)[g][t];
        // A missing cell (NaN) adds nothing, so the reference skips it just as the view must.
        if (std::isnan(y)) continue;
        const double e = c.exposure ? (*c.exposure)[g][t] : 1.0;
        expected += reference_term(c.family, y, eta[t], occurrence[t], e, cfg.observation_sd, cfg.dispersion);
      }
      // Families other than the hurdle get an empty occurrence span.
      const double got = view.group_log_likelihood(g, eta, hurdle ? std::span<const double>(occurrence)
                                                                   : std::span<const double>());
      // A relative tolerance of 1e-11 plus an absolute floor of 1e-12 keeps sums near zero from
      // needing an exact match.
      EXPECT_NEAR(got, expected, 1e-11 * std::fabs(expected) + 1e-12) << "group " << g;
    }
  }
}

TEST(PanelLikelihood, SingleCellEdgeCases) {
  struct Case {
    const char* what;
    Family family;
    double y;
    double eta;
    double q;
    double exposure;  // NaN: no exposure matrix
    double expected;
  };
  // Log-normal density at y = 3 with eta = 0 and sigma = 0.7, the observation_sd of config(). The
  // hurdle cases add log p to it.
  const double lognormal_3 = -std::log(0.7) - std::log(3.0) - kHalfLn2Pi - 0.5 * std::pow(std::log(3.0) / 0.7, 2);
  // eta = -800 underflows exp to 0, leaving 2 * (-800) - lgamma(3) = -1600 - log 2. eta = 800
  // overflows to -inf. At q = 800, 1 - p rounds to zero when computed directly, yet -800 is
  // expected, so the view must form log(1 - p) without cancellation.
  const Case cases[] = {
      {"zero count at zero exposure", Family::Poisson, 0, 1.0, 0, 0.0, 0.0},
      {"positive count at zero exposure", Family::Poisson, 3, 1.0, 0, 0.0, -kInf},
      {"negative binomial at zero exposure", Family::NegativeBinomial, 3, 1.0, 0, 0.0, -kInf},
      {"underflowing rate from the log mean", Family::Poisson, 2, -800.0, 0, kNaN, -1600.0 - std::log(2.0)},
      {"overflowing rate", Family::Poisson, 2, 800.0, 0, kNaN, -kInf},
      {"hurdle zero at q = 0", Family::HurdleLogNormal, 0, 0.0, 0.0, kNaN, -std::log(2.0)},
      {"hurdle positive at q = 0", Family::HurdleLogNormal, 3, 0.0, 0.0, kNaN, -std::log(2.0) + lognormal_3},
      {"hurdle zero, large q", Family::HurdleLogNormal, 0, 0.0, 800.0, kNaN, -800.0},
      {"hurdle positive, very negative q", Family::HurdleLogNormal, 3, 0.0, -800.0, kNaN, -800.0 + lognormal_3},
      {"missing cell", Family::Gaussian, kNaN, 0.0, 0.0, kNaN, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const dg::DynamicGlmConfig cfg = config(c.family);
    const auto layout = dg::Layout::checked(1, 1, 1, dg::family_components(c.family));
    const dg::Panel y = {{c.y}};
    // A NaN exposure in a case means no exposure matrix: the view gets a null pointer instead.
    const dg::Panel exposure = {{c.exposure}};
    const dg::PanelLikelihood view(y, cfg, *layout, nullptr, std::isnan(c.exposure) ? nullptr : &exposure);
    const std::vector<double> eta = {c.eta};
    const std::vector<double> q = {c.q};
    const double got = view.group_log_likelihood(
        0, eta, c.family == Family::HurdleLogNormal ? std::span<const double>(q) : std::span<const double>());
    // -inf minus -inf is NaN, so infinite expectations are compared for equality rather than
    // within a tolerance.
    if (std::isinf(c.expected)) {
      EXPECT_EQ(got, c.expected);
    } else {
      EXPECT_NEAR(got, c.expected, 1e-9 * std::fabs(c.expected) + 1e-14);
    }
  }
}

// The Poisson term is the engine's exact-count mass itself: the per-count parts are prepared once per panel,
// so every cell must still give count_sampling::log_mass bit for bit.
TEST(PanelLikelihood, PoissonTermIsTheExactCountMassBitForBit) {
  // The counts include 15, 16 and 17 on either side of 16, and a very large whole number. The log
  // means run from an underflowing -700 to large rates.
  const double counts[] = {0, 1, 2, 7, 15, 16, 17, 31, 100, 1000, 123456, 9007199254740991.0};
  const double log_means[] = {-700.0, -30.0, -2.5, -0.1, 0.0, 0.7, 2.0, 4.6, 6.9, 11.7, 30.0, 36.7};
  const auto layout = dg::Layout::checked(1, 1, 1, 1);
  const dg::DynamicGlmConfig cfg = config(Family::Poisson);
  for (const double y : counts) {
    const dg::Panel panel = {{y}};
    const dg::PanelLikelihood view(panel, cfg, *layout, nullptr, nullptr);
    for (const double m : log_means) {
      const std::vector<double> eta = {m};
      // count_sampling::log_mass takes the mean itself, so exp(m) is passed; at m = -700 that mean
      // is tiny but nonzero.
      const double expected = zorvik_core::count_sampling::log_mass(y, std::exp(m));
      // EXPECT_EQ on doubles demands the identical value, so the view's cached per-count parts
      // must not change any rounding.
      EXPECT_EQ(view.group_log_likelihood(0, eta, {}), expected) << "y=" << y << " m=" << m;
    }
  }
}

// The negative binomial panel prepares the count and dispersion terms of every cell once, and evaluates a
// group's cells together; a group's log-likelihood must still be negative_binomial::log_mass added cell by
// cell in time order, bit for bit. One group is longer than a run of cells evaluated together, and
// missing cells and zero exposures are spread over it.
TEST(PanelLikelihood, NegativeBinomialTermIsTheMassAddedInOrderBitForBit) {
  const std::size_t T = 300;
  const double counts[] = {0, 1, 2, 3, 7, 15, 16, 17, 31, 100, 1000, 123456};
  dg::Panel y(2, std::vector<double>(T));
  dg::Panel exposure(2, std::vector<double>(T, 1.0));
  std::vector<double> eta(T);
  for (std::size_t t = 0; t < T; ++t) {
    // 7 and 12 are coprime, so (7t) mod 12 visits all twelve counts in every run of twelve times.
    const double count = counts[(7 * t) % 12];
    // Group 0 loses cells where t mod 11 == 3. Its exposure is zeroed only where t mod 13 == 5 and
    // the count is 0, so zero exposure never meets a positive count; other exposures take 0.25,
    // 0.75, ..., 2.25.
    y[0][t] = t % 11 == 3 ? kNaN : count;
    y[1][t] = count;
    exposure[0][t] = t % 13 == 5 && count == 0 ? 0.0 : 0.25 + 0.5 * static_cast<double>(t % 5);
    // Means near the count (series remainders) and far from it (expm1), underflowing and overflowing.
    const double near = count > 0 ? std::log(count) : -1.0;
    const double offsets[] = {0.0, 0.04, -0.08, 0.6, -1.5, 3.0, -800.0, 750.0};
    // The eight offsets cycle with t, so means near the count, moderately off, underflowing (-800)
    // and overflowing (+750) all recur across the 300 cells.
    eta[t] = near + offsets[t % 8];
  }
  // Small, moderate and large dispersions, each with and without exposure.
  for (const double dispersion : {0.7, 4.0, 250.0}) {
    dg::DynamicGlmConfig cfg = config(Family::NegativeBinomial);
    cfg.dispersion = dispersion;
    const auto layout = dg::Layout::checked(2, T, 1, 1);
    for (const bool with_exposure : {false, true}) {
      const dg::PanelLikelihood view(y, cfg, *layout, nullptr, with_exposure ? &exposure : nullptr);
      for (std::size_t g = 0; g < 2; ++g) {
        double expected = 0.0;
        for (std::size_t t = 0; t < T; ++t) {
          if (std::isnan(y[g][t])) continue;
          const double e = with_exposure ? exposure[g][t] : 1.0;
          if (e == 0.0) continue;  // a zero count: nothing to add
          // With exposure, the log mean gains log e before the reference mass is taken.
          const double m = with_exposure ? eta[t] + std::log(e) : eta[t];
          expected += zorvik_core::negative_binomial::log_mass(y[g][t], m, dispersion);
        }
        // Comparing bit patterns also tells -0.0 from 0.0 and distinguishes NaN payloads, which ==
        // on doubles would not.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(view.group_log_likelihood(g, eta, {})),
                  std::bit_cast<std::uint64_t>(expected))
            << "group " << g << " dispersion " << dispersion << (with_exposure ? " with exposure" : "");
      }
    }
  }
}

// A fixed-seed negative binomial fit (exogenous feature, exposure with a zero, missing cells, counts on both
// sides of 16) must keep the draws recorded before its likelihood prepared the count and dispersion terms:
// FNV-1a over the bit patterns of every decoded value, the evaluation counts and a few values.
TEST(PanelLikelihood, NegativeBinomialFitKeepsItsRecordedDraws) {
  const dg::Panel y = {{0, 3, kNaN, 17, 1, 250, 4, 0, 9, 31, 2, 6},
                       {kNaN, kNaN, 2, 0, 40, 5, 15, 16, 1, 0, 7, 120},
                       {1, 1, 0, 2, 3, 5, 8, 13, 21, 34, 55, 89}};
  const dg::Panel exposure = {{1, 0.5, 2, 3, 1e-3, 10, 1, 0, 2, 4, 1, 1.5},
                              {1, 1, 0.5, 0, 2.5, 1, 3, 3, 1, 1, 2, 8},
                              {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}};
  dg::Cube exog(3, std::vector<std::vector<double>>(12, std::vector<double>(1)));
  for (std::size_t g = 0; g < 3; ++g) {
    for (std::size_t t = 0; t < 12; ++t) {
      exog[g][t][0] = std::sin(0.7 * static_cast<double>(t) + static_cast<double>(g));
    }
  }
  dg::DynamicGlmConfig cfg;
  cfg.family = Family::NegativeBinomial;
  cfg.initial_mean = 1.0;
  cfg.coefficient_sd = 1.0;
  cfg.group_sd = 0.5;
  cfg.process_sd = 0.2;
  cfg.shared_process_sd = 0.1;
  cfg.dispersion = 2.5;
  cfg.chains = 2;
  cfg.draws = 5;
  cfg.warmup = 30;
  cfg.thin = 2;
  cfg.seed = 77;
  // The fit receives both the feature cube and the exposure matrix by pointer.
  const auto posterior = dg::fit_dynamic_glm(y, &exog, &exposure, cfg);
  ASSERT_TRUE(posterior.has_value());
  // The hash starts from the FNV-1a offset basis. Each value's eight bytes are mixed low byte
  // first: XOR in the byte, then multiply by the FNV prime.
  std::uint64_t hash = 14695981039346656037ull;
  const auto mix = [&](double v) {
    const auto b = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) {
      hash ^= (b >> (8 * i)) & 0xff;
      hash *= 1099511628211ull;
    }
  };
  for (const auto& chain : posterior->chains) {
    for (const auto& draw : chain) {
      for (const auto& row : draw.population_coefficients) for (const double v : row) mix(v);
      for (const auto& rows : draw.coefficients) for (const auto& row : rows) for (const double v : row) mix(v);
      for (const auto& rows : draw.states) for (const auto& row : rows) for (const double v : row) mix(v);
    }
  }
  // Any change in the draws' arithmetic, their order or the generator stream use alters this
  // recorded hash.
  EXPECT_EQ(hash, 0xe4852292e6d48c5cull);
  // Per-chain likelihood evaluation counts of the recorded run, chain 0 first.
  EXPECT_EQ(posterior->likelihood_evaluations, (std::vector<std::uint64_t>{1032, 995}));
  const auto& first = posterior->chains[0].front();
  const auto& last = posterior->chains[1].back();
  // Hex float literals pin single values exactly, locating a mismatch that the hash alone would
  // not.
  EXPECT_EQ(first.population_coefficients[0][0], 0x1.c92408fa3d1e3p+0);
  EXPECT_EQ(first.coefficients[0][1][1], -0x1.dbf531ba8c889p-2);
  EXPECT_EQ(first.states[0][1][5], -0x1.f9cc3e538331dp-3);
  EXPECT_EQ(last.population_coefficients[0][0], 0x1.96d77b0d5c074p+0);
  EXPECT_EQ(last.population_coefficients[0][1], 0x1.1473d48fb7d8p-6);
  EXPECT_EQ(last.states[0][2][11], 0x1.1d05ce5ede96p+1);
  EXPECT_EQ(last.states[0][0][0], -0x1.7093ac72cf316p-3);
}

TEST(PanelLikelihood, PredictorAndCacheAgreeWithDecoding) {
  // Hurdle family (two components) with two features: the cache's rows are the decoded coefficients and
  // states put together in the predictor's order of additions.
  dg::DynamicGlmConfig cfg = config(Family::HurdleLogNormal);
  const std::size_t G = 3, T = 5, F = 2;
  // Two components: the final check passes row 0 as the predictor and row 1 as the occurrence
  // predictor.
  const auto layout = dg::Layout::checked(G, T, F + 1, 2);
  dg::Cube exog(G, std::vector<std::vector<double>>(T, std::vector<double>(F)));
  zorvik_platform::random::ChaCha8 rng(8);
  for (auto& rows : exog) {
    for (auto& row : rows) {
      for (double& v : row) v = zorvik_platform::random::standard_normal(rng);
    }
  }
  std::vector<double> z(layout->dimension());
  for (double& v : z) v = zorvik_platform::random::standard_normal(rng);
  dg::Panel y = count_panel(G, T);
  // A missing cell checks that the cache's stored likelihood still skips it.
  y[1][2] = kNaN;
  const dg::PanelLikelihood view(y, cfg, *layout, &exog, nullptr);
  const auto draw = layout->decode(z, cfg);
  const auto cache = dg::PanelCache::create(view, z);
  std::vector<double> coefficients(F + 1);
  std::vector<double> predictor(T);
  for (std::size_t k = 0; k < 2; ++k) {
    for (std::size_t g = 0; g < G; ++g) {
      // fill_predictor reads component k of group g straight from the latent vector z. It writes
      // that group's coefficients and one predictor per time.
      view.fill_predictor(z, k, g, coefficients, predictor);
      EXPECT_EQ(coefficients, draw.coefficients[k][g]);
      for (std::size_t t = 0; t < T; ++t) {
        // Starting at -0.0, the exact additive identity, makes d equal the plain sum of the
        // products.
        double d = -0.0;
        for (std::size_t j = 0; j < F; ++j) d += exog[g][t][j] * draw.coefficients[k][g][j + 1];
        // The parenthesised order matches the predictor's additions: intercept plus state, then
        // the feature sum. Any other order could round differently and fail this exact comparison.
        EXPECT_EQ(predictor[t], (draw.coefficients[k][g][0] + draw.states[k][g][t]) + d);
      }
      const auto row = cache.predictor_row(*layout, k, g);
      EXPECT_EQ(std::vector<double>(row.begin(), row.end()), predictor);
    }
  }
  for (std::size_t g = 0; g < G; ++g) {
    // The cache's log-likelihood for group g must equal a fresh evaluation on the cache's own
    // predictor rows.
    EXPECT_EQ(cache.log_likelihoods[g], view.group_log_likelihood(g, cache.predictor_row(*layout, 0, g),
                                                                  cache.predictor_row(*layout, 1, g)));
  }
  // The proposal buffers hold one predictor per cell and one likelihood per group; the scratch
  // holds one coefficient row of F + 1 values.
  EXPECT_EQ(cache.proposal_predictors.size(), G * T);
  EXPECT_EQ(cache.proposal_log_likelihoods.size(), G);
  EXPECT_EQ(cache.coefficient_scratch.size(), F + 1);
}

}  // namespace
