#include "core/graph/negative_binomial.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/graph/count_sampling.hpp"

namespace {

namespace nb = zorvik_core::negative_binomial;
using nb::log_mass;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// lnGamma(y + a) - lnGamma(a) - lnGamma(y + 1) + a ln(a / (a + mu)) + y ln(mu / (a + mu)) with the C library.
double closed_form(double y, double eta, double a) {
  const double mu = std::exp(eta);
  return std::lgamma(y + a) - std::lgamma(a) - std::lgamma(y + 1) + a * std::log(a / (a + mu)) +
         y * std::log(mu / (a + mu));
}

TEST(NegativeBinomialLogMass, KnownValues) {
  EXPECT_NEAR(log_mass(5, std::log(3.0), 2), -2.5949501134, 1e-10);
  // e^1000 overflows; the mass stays finite.
  EXPECT_NEAR(log_mass(5, 1000, 2), -1996.8219461696522, 1e-9);
  // A huge dispersion approaches the Poisson mass.
  EXPECT_NEAR(log_mass(100, 5, 1e12), zorvik_core::count_sampling::log_mass(100, std::exp(5.0)), 1e-8);
  EXPECT_NEAR(log_mass(100, 5, 1e12), -12.1525, 1e-4);
}

TEST(NegativeBinomialLogMass, ZeroCount) {
  for (double eta : {-30.0, -1.0, 0.0, 2.5, 40.0, 800.0}) {
    for (double a : {0.01, 1.0, 7.5, 1e9}) {
      const double expected = -a * std::log1p(std::exp(eta) / a);
      EXPECT_NEAR(log_mass(0, eta, a), expected, 1e-12 * (1 + std::fabs(expected))) << eta << " " << a;
      EXPECT_EQ(log_mass(-0.0, eta, a), log_mass(0, eta, a));
    }
  }
}

TEST(NegativeBinomialLogMass, AgreesWithClosedFormAcrossBranches) {
  // Counts on both sides of 16 (Stirling branches), means near and far from the counts (series and expm1).
  for (double y : {1.0, 3.0, 15.0, 16.0, 17.0, 60.0, 2500.0}) {
    for (double eta : {-3.0, 0.0, 1.0, 2.7, 4.1, 7.8}) {
      for (double a : {0.3, 2.0, 15.5, 40.0, 1e4}) {
        const double expected = closed_form(y, eta, a);
        EXPECT_NEAR(log_mass(y, eta, a), expected, 1e-9 * (1 + std::fabs(expected)))
            << y << " " << eta << " " << a;
      }
    }
  }
}

TEST(NegativeBinomialLogMass, ImpossibleArguments) {
  struct Case {
    double y, eta, a;
  } cases[] = {
      {1.5, 0, 1}, {-1, 0, 1}, {nan, 0, 1}, {inf, 0, 1}, {2, 0, 0}, {2, 0, -1}, {2, 0, inf}, {2, 0, nan}, {0, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(log_mass(c.y, c.eta, c.a), -inf) << c.y << " " << c.a;
}

// Counts, log means and dispersions over every branch of the mass: zero and positive counts on both sides of
// 16, means that underflow, overflow and sit near the count (series remainders) or far from it (expm1),
// tiny and huge dispersions, and the impossible arguments.
const std::vector<double> kCounts = {0, -0.0, 1, 2, 5, 15, 16, 17, 40, 250, 1e4, 1e9, 1.5, -1, nan, inf};
const std::vector<double> kDispersions = {1e-8, 0.3, 1, 2.5, 15, 16, 40, 1e6, 1e12, 0, -1, inf, nan};
std::vector<double> log_means_for(double y) {
  std::vector<double> etas = {-700, -20, -2.5, 0, 0.4, 1.7, 3.2, 5.5, 9, 25, 750, inf, -inf, nan};
  if (y > 0 && std::isfinite(y)) {
    // Near the mode both remainders are series; a fine sweep gives thousands of them.
    for (const double d : {-1e-9, 0.0, 1e-9}) etas.push_back(std::log(y) + d);
    for (int k = -100; k <= 100; ++k) etas.push_back(std::log(y) + 0.003 * k);
  }
  return etas;
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// The mass with its count and dispersion terms prepared once gives the one-call mass bit for bit, cell by
// cell and for a whole run of cells at once (longer than one internal batch, mixing every kind of cell).
TEST(NegativeBinomialLogMass, PreparedTermsGiveTheSameBits) {
  for (const double a : kDispersions) {
    const nb::DispersionTerms dispersion(a);
    std::vector<nb::CountTerms> run;
    std::vector<double> etas;
    std::vector<double> expected;
    for (const double y : kCounts) {
      const nb::CountTerms count(y, dispersion);
      for (const double eta : log_means_for(y)) {
        const double one_call = log_mass(y, eta, a);
        ASSERT_EQ(bits(log_mass(count, dispersion, eta)), bits(one_call)) << y << " " << eta << " " << a;
        run.push_back(count);
        etas.push_back(eta);
        expected.push_back(one_call);
      }
    }
    ASSERT_GT(run.size(), 2000u);
    std::vector<double> got(run.size());
    nb::log_masses(run, dispersion, etas, got);
    for (std::size_t i = 0; i < run.size(); ++i) {
      ASSERT_EQ(bits(got[i]), bits(expected[i])) << run[i].y << " " << etas[i] << " " << a;
    }
  }
}

// Values of the mass recorded before its count and dispersion terms could be prepared apart: the split
// must not move a bit. The hash is FNV-1a over the bit patterns of the mass on the grid below.
TEST(NegativeBinomialLogMass, KeepsItsRecordedBits) {
  std::uint64_t hash = 14695981039346656037ull;
  int cells = 0;
  for (const double y : {0.0, 1.0, 2.0, 5.0, 15.0, 16.0, 17.0, 40.0, 250.0, 1e4, 1e9}) {
    for (const double eta : {-700.0, -20.0, -2.5, 0.0, 0.4, 1.7, 3.2, 5.5, 9.0, 25.0, 750.0}) {
      for (const double a : {1e-8, 0.3, 1.0, 2.5, 15.0, 16.0, 40.0, 1e6, 1e12}) {
        const std::uint64_t b = bits(log_mass(y, eta, a));
        for (int i = 0; i < 8; ++i) {
          hash ^= (b >> (8 * i)) & 0xff;
          hash *= 1099511628211ull;
        }
        ++cells;
      }
    }
  }
  EXPECT_EQ(cells, 1089);
  EXPECT_EQ(hash, 0x8c8a7d28651de421ull);
  struct Case {
    double y, a, expected;
  } cases[] = {
      {0, 0.3, -0x1.c63ee62d74ef8p-1},   {0, 2.5, -0x1.732a19acc689fp+1},   {0, 40, -0x1.48588de315e3p+2},
      {3, 0.3, -0x1.794f111c21fb9p+1},   {3, 2.5, -0x1.12cd477caecbep+1},   {3, 40, -0x1.111548440c851p+1},
      {16, 0.3, -0x1.322e952bb0c01p+2},  {16, 2.5, -0x1.3ba300cdafbbdp+2},  {16, 40, -0x1.fec5a4347508ap+2},
      {250, 0.3, -0x1.32ffb8901f7fep+4}, {250, 2.5, -0x1.63c232b6c525dp+6}, {250, 40, -0x1.a6be16fb55be2p+8},
  };
  for (const Case& c : cases) EXPECT_EQ(log_mass(c.y, 1.7, c.a), c.expected) << c.y << " " << c.a;
}

}  // namespace
