/*
 * Tests the block mass matrix used by the samplers. The tests cover parsing the metric setting and
 * choosing an accumulator kind per block from block size, window length and setting. They also
 * cover estimating regularised scalar, diagonal and dense covariances from warm-up draws, and the
 * Auto rule that adopts a dense block only when it beats the diagonal. The in-place Cholesky
 * factor is tested, along with the per-block velocity, kinetic energy, momentum sampling and
 * U-turn operations. Dense blocks store their lower factor L row-major, so tests rebuild Σ = L·Lᵀ
 * with product_llt before comparing with sample covariances.
 */
#include "core/sampling/mass_matrix.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace mm = zorvik_core::mass_matrix;
using mm::AccumulatorKind;
using mm::BlockKind;
using mm::BlockSpan;
using mm::MetricKind;

namespace {

// Σ = L·Lᵀ of a dense block.
std::vector<double> product_llt(const mm::MassBlock& b) {
  // The product uses all n columns of each row, so the entries above the diagonal of values must
  // be zero.
  const std::size_t n = b.size;
  std::vector<double> s(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t k = 0; k < n; ++k) s[i * n + j] += b.values[i * n + k] * b.values[j * n + k];
  return s;
}

}  // namespace

// Parsing is exact: case and trailing spaces matter, and the error quotes the raw text, including
// the empty string.
TEST(MetricKindParse, AcceptsTheFourTextsAndQuotesAnyOther) {
  EXPECT_EQ(mm::parse_metric_kind("auto"), MetricKind::Auto);
  EXPECT_EQ(mm::parse_metric_kind("diag"), MetricKind::Diag);
  EXPECT_EQ(mm::parse_metric_kind("diagonal"), MetricKind::Diag);
  EXPECT_EQ(mm::parse_metric_kind("dense"), MetricKind::Dense);
  for (const char* bad : {"Dense", "", "full", "auto "}) {
    auto r = mm::parse_metric_kind(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), std::string("metric must be 'auto', 'diag' or 'dense', not '") + bad + "'");
  }
}

TEST(MassMatrixBlocks, IdentityAndWindowAccumulatorsFollowTheParameterSizes) {
  // Spans are {start, size} with sizes 1, 3, 0, 12 and 13, totalling 29; a size-1 block is Scalar,
  // and a size-0 block is Diagonal with no values.
  const std::vector<BlockSpan> spans = {{0, 1}, {1, 3}, {4, 0}, {4, 12}, {16, 13}};
  const auto id = mm::MassMatrix::identity(spans, 29);
  ASSERT_EQ(id.blocks.size(), 5u);
  EXPECT_EQ(id.blocks[0].kind, BlockKind::Scalar);
  EXPECT_EQ(id.blocks[1].kind, BlockKind::Diagonal);
  EXPECT_EQ(id.blocks[2].kind, BlockKind::Diagonal);
  EXPECT_TRUE(id.blocks[2].values.empty());
  EXPECT_EQ(id.dim, 29u);

  struct Case {
    MetricKind metric;
    std::uint64_t window;
    std::vector<AccumulatorKind> kinds;
    std::vector<bool> auto_flags;
  };
  // Auto sets auto_flag on blocks that may still become dense, leaving the final choice to
  // finalize. Dense forces dense for every multi-coordinate block, even with window 2. Diag never
  // goes dense.
  const Case cases[] = {
      // A window of 25 is long enough for a 12-coordinate dense block (24 ≤ 25) but not a 13-coordinate one.
      {MetricKind::Auto, 25,
       {AccumulatorKind::Scalar, AccumulatorKind::Dense, AccumulatorKind::Diagonal, AccumulatorKind::Dense,
        AccumulatorKind::Diagonal},
       {false, true, false, true, false}},
      {MetricKind::Diag, 1000,
       {AccumulatorKind::Scalar, AccumulatorKind::Diagonal, AccumulatorKind::Diagonal, AccumulatorKind::Diagonal,
        AccumulatorKind::Diagonal},
       {false, false, false, false, false}},
      {MetricKind::Dense, 2,
       {AccumulatorKind::Scalar, AccumulatorKind::Dense, AccumulatorKind::Diagonal, AccumulatorKind::Dense,
        AccumulatorKind::Dense},
       {false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    const auto acc = mm::MassMatrixAccumulator::for_window(spans, c.metric, c.window);
    ASSERT_EQ(acc.blocks.size(), spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(acc.blocks[i].kind, c.kinds[i]) << static_cast<int>(c.metric) << " block " << i;
      EXPECT_EQ(acc.blocks[i].auto_flag, c.auto_flags[i]) << static_cast<int>(c.metric) << " block " << i;
    }
  }
  // Beyond 512 coordinates a block stays diagonal whatever the setting.
  const std::vector<BlockSpan> big = {{0, 600}};
  // With 600 coordinates the block stays diagonal even under Dense with a large window; exactly
  // 512 is still Dense even with window 0, so the size limit is inclusive and Dense ignores the
  // window.
  EXPECT_EQ(mm::MassMatrixAccumulator::for_window(big, MetricKind::Dense, 10000).blocks[0].kind,
            AccumulatorKind::Diagonal);
  EXPECT_EQ(mm::MassMatrixAccumulator::for_window(std::vector<BlockSpan>{{0, 512}}, MetricKind::Dense, 0)
                .blocks[0]
                .kind,
            AccumulatorKind::Dense);
}

TEST(MassMatrixEstimate, ScalarAndDiagonalVariancesAreRegularisedTowardsASmallValue) {
  const std::vector<BlockSpan> spans = {{0, 1}, {1, 2}};
  struct Case {
    std::vector<std::vector<double>> draws;
    std::vector<double> expected;  // coordinates 0, 1, 2
  };
  // Each case is regularised as n/(n+5)·var + 5/(n+5)·0.001. An empty window gives 1.0, and a
  // single draw is treated as var = 1, so 1/6 + 5/6·0.001 = 0.1675. Two draws 0 and 2 give var 2,
  // so 2/7·2 + 5/7·0.001 ≈ 0.57214.
  const Case cases[] = {
      {{}, {1.0, 1.0, 1.0}},
      {{{3.0, -1.0, 7.0}}, {1.0 / 6.0 + 5.0 / 6.0 * 0.001, 0.1675, 0.1675}},
      {{{0.0, 0.0, 5.0}, {2.0, 2.0, 5.0}}, {2.0 / 7.0 * 2.0 + 5.0 / 7.0 * 0.001, 0.5721428571428572,
                                              5.0 / 7.0 * 0.001}},
  };
  for (const Case& c : cases) {
    auto acc = mm::MassMatrixAccumulator::for_window(spans, MetricKind::Diag, 100);
    for (const auto& d : c.draws) acc.update(d);
    const auto m = acc.finalize();
    ASSERT_EQ(m.blocks.size(), 2u);
    EXPECT_EQ(m.blocks[0].kind, BlockKind::Scalar);
    EXPECT_EQ(m.blocks[1].kind, BlockKind::Diagonal);
    EXPECT_NEAR(m.blocks[0].values[0], c.expected[0], 1e-15);
    EXPECT_NEAR(m.blocks[1].values[0], c.expected[1], 1e-15);
    EXPECT_NEAR(m.blocks[1].values[1], c.expected[2], 1e-15);
    EXPECT_EQ(m.dim, 3u);
  }
  // A coordinate that never moved over 20 draws keeps only the regularisation: 5/25 · 0.001.
  auto acc = mm::MassMatrixAccumulator::for_window(spans, MetricKind::Auto, 20);
  for (int i = 0; i < 20; ++i) acc.update(std::vector<double>{4.0, 1.0, 1.0});
  EXPECT_NEAR(acc.finalize().blocks[0].values[0], 0.0002, 1e-18);
  // Non-finite draws floor the variance at 1e-12 rather than poisoning the metric.
  auto bad = mm::MassMatrixAccumulator::for_window(spans, MetricKind::Diag, 20);
  // The result is exactly 1e-12, with no 5/(n+5)·0.001 added.
  bad.update(std::vector<double>{0.0, NAN, 0.0});
  bad.update(std::vector<double>{1.0, 1.0, 0.0});
  EXPECT_EQ(bad.finalize().blocks[1].values[0], 1e-12);
}

TEST(MassMatrixEstimate, IdenticalDrawsGiveTheRegularisationDiagonal) {
  const std::vector<BlockSpan> spans = {{0, 3}};
  const double n = 20;
  // n = 20, so the value is 5/25·0.001 = 0.0002 on the diagonal and 0 elsewhere.
  const double expected = 5.0 / (n + 5.0) * 0.001;
  for (MetricKind metric : {MetricKind::Dense, MetricKind::Auto}) {
    auto acc = mm::MassMatrixAccumulator::for_window(spans, metric, 20);
    for (int i = 0; i < 20; ++i) acc.update(std::vector<double>{1.0, -2.0, 0.5});
    const auto m = acc.finalize();
    const auto& b = m.blocks[0];
    if (metric == MetricKind::Dense) {
      ASSERT_EQ(b.kind, BlockKind::Dense);
      const auto s = product_llt(b);
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(s[i * 3 + j], i == j ? expected : 0.0, 1e-18);
      EXPECT_EQ(b.values[0], std::sqrt(expected));  // factored on the first attempt
    } else {
      // Under Auto, a covariance that is already diagonal cannot beat the diagonal, so the block
      // stays Diagonal.
      ASSERT_EQ(b.kind, BlockKind::Diagonal);
      for (double v : b.values) EXPECT_DOUBLE_EQ(v, expected);
    }
  }
}

TEST(MassMatrixEstimate, DenseBlockShrinksCorrelationsWhenDrawsAreFew) {
  // d = 10 coordinates, n = 15 draws: off-diagonal covariances are scaled by n/(2d) = 0.75, then everything is
  // regularised by n/(n+5) with 5/(n+5)·0.001 added on the diagonal.
  const std::size_t d = 10;
  const int n = 15;
  std::mt19937_64 gen(7);
  std::normal_distribution<double> z;
  std::vector<std::vector<double>> draws(n, std::vector<double>(d));
  for (auto& x : draws) {
    const double common = z(gen);
    // The shared `common` term correlates the coordinates, while `+ j` only shifts their means.
    for (std::size_t j = 0; j < d; ++j) x[j] = common + 0.5 * z(gen) + static_cast<double>(j);
  }
  // The window of 15 is shorter than 2d = 20, but Dense ignores the window, as the block-kind test
  // shows.
  auto acc = mm::MassMatrixAccumulator::for_window(std::vector<BlockSpan>{{0, d}}, MetricKind::Dense, 15);
  for (const auto& x : draws) acc.update(x);
  const auto m = acc.finalize();
  ASSERT_EQ(m.blocks[0].kind, BlockKind::Dense);
  const auto s = product_llt(m.blocks[0]);

  std::vector<double> mean(d, 0.0);
  for (const auto& x : draws)
    for (std::size_t j = 0; j < d; ++j) mean[j] += x[j] / n;
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t j = 0; j < d; ++j) {
      double cov = 0.0;
      for (const auto& x : draws) cov += (x[i] - mean[i]) * (x[j] - mean[j]);
      cov /= n - 1;
      // The sample covariance uses the n − 1 denominator.
      double expected = (i == j ? cov : 0.75 * cov) * (15.0 / 20.0);
      if (i == j) expected += 5.0 / 20.0 * 0.001;
      EXPECT_NEAR(s[i * d + j], expected, 1e-12) << i << "," << j;
    }
  }
}

TEST(MassMatrixEstimate, AutoAdoptsDenseOnlyWhenItClearlyBeatsTheDiagonal) {
  // Strongly correlated pair: with independent draws the dense block wins and L·Lᵀ approaches the covariance
  // (up to the regularisation); with strongly autocorrelated draws of the same law the effective draw count
  // collapses and the diagonal is kept.
  const std::vector<BlockSpan> spans = {{0, 2}};
  const double rho = 0.95;
  const double sd[2] = {1.0, 3.0};
  std::mt19937_64 gen(11);
  std::normal_distribution<double> z;
  auto correlated = [&](double z1, double z2) {
    return std::vector<double>{sd[0] * z1, sd[1] * (rho * z1 + std::sqrt(1 - rho * rho) * z2)};
  };

  const int n = 4000;
  auto iid = mm::MassMatrixAccumulator::for_window(spans, MetricKind::Auto, n);
  for (int t = 0; t < n; ++t) iid.update(correlated(z(gen), z(gen)));
  const auto dense = iid.finalize();
  ASSERT_EQ(dense.blocks[0].kind, BlockKind::Dense);
  const auto s = product_llt(dense.blocks[0]);
  EXPECT_NEAR(s[0], 1.0, 0.06);
  // The second variance is 3² = 9, and the covariance is ρ·1·3 = 2.85.
  EXPECT_NEAR(s[3], 9.0, 0.5);
  EXPECT_NEAR(s[1], rho * 3.0, 0.15);
  // The rebuilt Σ must be exactly symmetric.
  EXPECT_EQ(s[1], s[2]);

  // AR(1) with coefficient 0.999 in both latent normals: lag-1 autocorrelation is clamped to 0.95.
  const int w = 100;
  auto sticky = mm::MassMatrixAccumulator::for_window(spans, MetricKind::Auto, w);
  double a1 = 0, a2 = 0;
  for (int t = 0; t < w; ++t) {
    // Each latent is a near-unit-root AR(1) plus 0.05 white noise.
    a1 = 0.999 * a1 + std::sqrt(1 - 0.999 * 0.999) * z(gen) + 0.05 * z(gen);
    a2 = 0.999 * a2 + std::sqrt(1 - 0.999 * 0.999) * z(gen) + 0.05 * z(gen);
    sticky.update(correlated(a1, a2));
  }
  EXPECT_EQ(sticky.finalize().blocks[0].kind, BlockKind::Diagonal);
}

TEST(DenseBeatsDiagonal, ComparesTheConditionNumberWithTheRatioThreshold) {
  // For a 2 × 2 correlation r the condition number is (1 + r)/(1 − r); g = 0.25 gives the threshold 72,
  // reached at r = 71/73.
  auto cov = [](double r, double s0, double s1) { return std::vector<double>{s0 * s0, r * s0 * s1, r * s0 * s1, s1 * s1}; };
  // The variances 4 and 0.25 do not affect the outcome, because only the correlation enters; 1e-4
  // above or below r = 71/73 decides the result.
  EXPECT_TRUE(mm::dense_beats_diagonal(cov(71.0 / 73.0 + 1e-4, 2.0, 0.5), 2, 0.25));
  EXPECT_FALSE(mm::dense_beats_diagonal(cov(71.0 / 73.0 - 1e-4, 2.0, 0.5), 2, 0.25));
  // g = 0.1: threshold about 29.64, i.e. r ≈ 0.9348.
  EXPECT_TRUE(mm::dense_beats_diagonal(cov(0.936, 1.0, 1.0), 2, 0.1));
  EXPECT_FALSE(mm::dense_beats_diagonal(cov(0.933, 1.0, 1.0), 2, 0.1));
  // At r = 0 the condition number is 1, which does not beat the diagonal.
  EXPECT_FALSE(mm::dense_beats_diagonal(cov(0.0, 1.0, 1.0), 2, 0.0));
  // A zero variance gives an infinite scale; a perfectly correlated pair cannot be factored.
  EXPECT_FALSE(mm::dense_beats_diagonal(cov(0.5, 0.0, 1.0), 2, 0.0));
  EXPECT_FALSE(mm::dense_beats_diagonal(cov(1.0, 1.0, 1.0), 2, 0.0));
}

TEST(CholeskyLower, FactorsPositiveDefiniteMatricesAndRefusesOthers) {
  // A = L·Lᵀ with rows (2,0,0), (1,3,0), (−1,1,2); every step is exact in doubles, so the factor
  // is compared for equality and its upper triangle must be zeroed.
  std::vector<double> a = {4, 2, -2, 2, 10, 2, -2, 2, 6};
  ASSERT_TRUE(mm::cholesky_lower_in_place(a, 3));
  const std::vector<double> expected = {2, 0, 0, 1, 3, 0, -1, 1, 2};
  EXPECT_EQ(a, expected);
  // The second pivot is 1 − 2² = −3 < 0, since the eigenvalues are 3 and −1.
  std::vector<double> not_pd = {1, 2, 2, 1};
  EXPECT_FALSE(mm::cholesky_lower_in_place(not_pd, 2));
  std::vector<double> nan_pivot = {NAN, 0, 0, 1};
  EXPECT_FALSE(mm::cholesky_lower_in_place(nan_pivot, 2));
}

TEST(MassMatrixOperations, DenseBlockDrawsVelocitiesAndEnergiesAgree) {
  // Blocks: a scalar, a dense 3-block and a diagonal 2-block.
  mm::MassMatrix m;
  m.dim = 6;
  // Each block is {kind, values, start, size}, and the values hold variances, not masses.
  m.blocks.push_back({BlockKind::Scalar, {4.0}, 0, 1});
  m.blocks.push_back({BlockKind::Dense, {2, 0, 0, 1, 3, 0, -1, 1, 2}, 1, 3});
  m.blocks.push_back({BlockKind::Diagonal, {0.25, 9.0}, 4, 2});
  const std::vector<double> sigma = {4, 2, -2, 2, 10, 2, -2, 2, 6};  // L·Lᵀ of the dense block

  std::vector<double> p = {0.5, 1.0, -2.0, 0.25, 3.0, -1.0}, v(6), scratch(6);
  // velocity is Σ·p per block: 4·0.5 = 2 for the scalar, and 0.25·3 = 0.75 and 9·(−1) = −9 for the
  // diagonal block.
  m.velocity_into(p, v, scratch);
  EXPECT_DOUBLE_EQ(v[0], 2.0);
  for (int i = 0; i < 3; ++i) {
    double e = 0;
    for (int j = 0; j < 3; ++j) e += sigma[i * 3 + j] * p[1 + j];
    EXPECT_NEAR(v[1 + i], e, 1e-12);
  }
  EXPECT_DOUBLE_EQ(v[4], 0.75);
  EXPECT_DOUBLE_EQ(v[5], -9.0);
  double quad = 0;
  for (int i = 0; i < 6; ++i) quad += p[i] * v[i];
  // The kinetic energy equals ½·pᵀΣp, formed here from p·v.
  EXPECT_NEAR(m.kinetic_energy(p, scratch), 0.5 * quad, 1e-12);

  // Momentum covariance is Σ⁻¹ per block: check Cov(Σ·p) = Σ, i.e. velocities have covariance Σ.
  std::mt19937_64 gen(3);
  std::normal_distribution<double> z;
  int normals = 0;
  auto next = [&] {
    ++normals;
    return z(gen);
  };
  const int n = 40000;
  std::vector<double> sum(6, 0.0), cross(36, 0.0);
  for (int t = 0; t < n; ++t) {
    // The momentum should have covariance Σ⁻¹ per block, so its velocity Σ·p has covariance Σ.
    m.sample_momentum_into(next, p, scratch);
    m.velocity_into(p, v, scratch);
    for (int i = 0; i < 6; ++i) {
      sum[i] += v[i];
      for (int j = 0; j < 6; ++j) cross[i * 6 + j] += v[i] * v[j];
    }
  }
  EXPECT_EQ(normals, 6 * n);  // one variate per covered coordinate
  auto cov = [&](int i, int j) { return cross[i * 6 + j] / n - (sum[i] / n) * (sum[j] / n); };
  EXPECT_NEAR(cov(0, 0), 4.0, 0.1);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(cov(1 + i, 1 + j), sigma[i * 3 + j], 0.25) << i << "," << j;
  EXPECT_NEAR(cov(4, 4), 0.25, 0.01);
  EXPECT_NEAR(cov(5, 5), 9.0, 0.25);
  // Coordinates in different blocks must be uncorrelated.
  EXPECT_NEAR(cov(0, 2), 0.0, 0.1);
}

TEST(MassMatrixOperations, UTurnUsesMomentaAndIgnoresUncoveredCoordinates) {
  const auto m = mm::MassMatrix::identity(std::vector<BlockSpan>{{0, 2}}, 2);
  const std::vector<double> x0 = {0, 0}, x1 = {1, 1, 99};
  // With an identity metric, a U-turn is reported when x1 − x0 has a negative dot product with
  // either end's momentum. Here the displacement is (1, 1), from x1's covered first two entries. A
  // dot product of zero is not a U-turn, and NaN gives false.
  EXPECT_FALSE(m.uturn(x0, std::vector<double>{1, 1}, x0, std::vector<double>{-1, -1}));  // same position
  EXPECT_FALSE(m.uturn(x0, std::vector<double>{1, 0}, x1, std::vector<double>{0, 1}));
  EXPECT_TRUE(m.uturn(x0, std::vector<double>{1, 0}, x1, std::vector<double>{-2, 1}));
  EXPECT_TRUE(m.uturn(x0, std::vector<double>{-1, 0}, x1, std::vector<double>{1, 1}));
  EXPECT_FALSE(m.uturn(x0, std::vector<double>{1, -1}, x1, std::vector<double>{1, -1}));  // exactly 0
  EXPECT_FALSE(m.uturn(x0, std::vector<double>{NAN, 0}, x1, std::vector<double>{NAN, 0}));
  // Coordinate 2 lies outside every block, so its large reversal is ignored.
  const std::vector<double> y0 = {0, 0, 0}, y1 = {1, 1, 5};
  // Over the covered coordinates the displacement is (1, 1), and its dot product with (1, 1) is 2
  // > 0.
  EXPECT_FALSE(m.uturn(y0, std::vector<double>{1, 1, 1}, y1, std::vector<double>{1, 1, -100}));
}

TEST(MassMatrixOperations, KineticEnergySumsEachBlockBeforeAddingItToTheTotal) {
  // 1 + (1e-16 + 1e-16) rounds up to the next double; adding the two small terms one at a time to the running
  // total would lose both.
  mm::MassMatrix m;
  m.dim = 3;
  // Each diagonal coordinate contributes ½·2e-16·1² = 1e-16, and the scalar contributes ½·2·1 = 1.
  m.blocks = {mm::MassBlock{BlockKind::Scalar, {2.0}, 0, 1}, mm::MassBlock{BlockKind::Diagonal, {2e-16, 2e-16}, 1, 2}};
  const std::vector<double> p = {1.0, 1.0, 1.0};
  std::vector<double> scratch(3);
  // The exact equality pins down the summation order.
  EXPECT_EQ(m.kinetic_energy(p, scratch), 1.0 + (1e-16 + 1e-16));
  EXPECT_GT(m.kinetic_energy(p, scratch), 1.0);
}
