#include "platform/linalg/matvec.hpp"
#include "platform/parallel/thread_pool.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace la = zorvik_platform::linalg;
namespace zp = zorvik_platform::parallel;

namespace {

// Values over many magnitudes, with signed zeros, so that any other summation order changes some bits.
std::vector<double> spread_values(std::size_t n, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-20, 20);
  std::vector<double> out(n);
  for (auto& x : out) {
    const auto pick = gen() % 16;
    x = pick == 0 ? 0.0 : pick == 1 ? -0.0 : std::ldexp(unit(gen), exponent(gen));
  }
  return out;
}

// The documented order of y += M v: eight lane sums from -0.0, lane k over columns j = k mod 8, then a fixed
// pairwise combination added to y.
std::vector<double> reference_mv(std::vector<double> y, const std::vector<double>& m, std::size_t rows,
                                 std::size_t cols, const std::vector<double>& v) {
  for (std::size_t r = 0; r < rows; ++r) {
    double s[8] = {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};
    for (std::size_t j = 0; j < cols; ++j) s[j % 8] = s[j % 8] + m[r * cols + j] * v[j];
    y[r] = y[r] + (((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7])));
  }
  return y;
}

// The documented order of y += M^T g: each column adds its products row after row, starting from y.
std::vector<double> reference_mtg(std::vector<double> y, const std::vector<double>& m, std::size_t rows,
                                  std::size_t cols, const std::vector<double>& g) {
  for (std::size_t c = 0; c < cols; ++c) {
    for (std::size_t r = 0; r < rows; ++r) y[c] = y[c] + m[r * cols + c] * g[r];
  }
  return y;
}

void expect_same_bits(const std::vector<double>& got, const std::vector<double>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i]))
        << what << " element " << i << ": " << got[i] << " vs " << want[i];
  }
}

}  // namespace

// Shapes around the 4-row blocks, the 8-column lanes and the 512-column tiles.
TEST(Matvec, BothProductsFollowTheDocumentedOrderExactly) {
  struct Shape {
    std::size_t rows, cols;
  };
  const Shape shapes[] = {{0, 0}, {0, 5},  {5, 0},   {1, 1},  {3, 7},    {4, 8},   {5, 9},  {13, 17},
                         {8, 16}, {9, 2}, {9, 3}, {10, 4}, {11, 5}, {9, 6}, {7, 20}, {6, 23}, {37, 1030}};
  std::uint32_t seed = 1;
  for (const auto [rows, cols] : shapes) {
    const auto m = spread_values(rows * cols, seed++);
    const auto v = spread_values(cols, seed++);
    const auto g = spread_values(rows, seed++);
    const auto y_rows = spread_values(rows, seed++);
    const auto y_cols = spread_values(cols, seed++);
    for (const bool parallel : {false, true}) {
      auto y = y_rows;
      la::matvec_add(y, m.data(), rows, cols, v, parallel);
      expect_same_bits(y, reference_mv(y_rows, m, rows, cols, v), "M v");
      auto z = y_cols;
      la::matvec_transpose_add(z, m.data(), rows, cols, g, parallel);
      expect_same_bits(z, reference_mtg(y_cols, m, rows, cols, g), "M^T g");
    }
  }
}

// Sums start at -0.0, so products that are all -0.0 (or none at all) leave y exactly as it was.
TEST(Matvec, SignedZerosAndNonFiniteValues) {
  const double m[] = {0.0, 0.0, 0.0, -1.0, 2.0, 0.0};  // 2 x 3
  const std::vector<double> v = {-0.0, -0.0, -0.0};
  std::vector<double> y = {-0.0, 3.0};
  la::matvec_add(y, m, 2, 3, v, false);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(y[0]), std::bit_cast<std::uint64_t>(-0.0));
  EXPECT_EQ(y[1], 3.0);
  std::vector<double> z = {-0.0};
  la::matvec_add(z, m, 1, 0, std::span<const double>(), false);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(z[0]), std::bit_cast<std::uint64_t>(-0.0));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf_m[] = {std::numeric_limits<double>::infinity(), 1.0};
  std::vector<double> w = {1.0, nan};
  la::matvec_transpose_add(w, inf_m, 1, 2, std::vector<double>{0.0}, false);  // inf * 0 is NaN
  EXPECT_TRUE(std::isnan(w[0]));
  EXPECT_TRUE(std::isnan(w[1]));
}

// A row's last partial group of 8 never picks up the entries of the row after it: rows holding infinities
// and NaNs alternate with finite rows, whose sums must stay finite and exact.
TEST(Matvec, NonFiniteEntriesStayInTheirRow) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::uint32_t seed = 900;
  for (const std::size_t cols : {9u, 13u, 15u, 20u, 31u}) {
    const std::size_t rows = 21;
    auto m = spread_values(rows * cols, seed++);
    for (std::size_t r = 0; r < rows; r += 2) {
      for (std::size_t j = 0; j < 8; ++j) m[r * cols + j] = j % 2 == 0 ? inf : nan;
    }
    const auto v = spread_values(cols, seed++);
    const std::vector<double> y0(rows, 0.5);
    auto y = y0;
    la::matvec_add(y, m.data(), rows, cols, v, false);
    const auto want = reference_mv(y0, m, rows, cols, v);
    for (std::size_t r = 0; r < rows; ++r) {
      if (r % 2 == 0) {
        EXPECT_FALSE(std::isfinite(y[r])) << cols << " columns, row " << r;
      } else {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(y[r]), std::bit_cast<std::uint64_t>(want[r]))
            << cols << " columns, row " << r;
      }
    }
  }
}

TEST(Matvec, MismatchedLengthsAreRefused) {
  const std::vector<double> m(6, 1.0);
  std::vector<double> y2(2), y3(3);
  EXPECT_THROW(la::matvec_add(y3, m.data(), 2, 3, y3, false), std::invalid_argument);
  EXPECT_THROW(la::matvec_add(y2, m.data(), 2, 3, y2, false), std::invalid_argument);
  EXPECT_THROW(la::matvec_transpose_add(y2, m.data(), 2, 3, y2, false), std::invalid_argument);
  EXPECT_THROW(la::matvec_transpose_add(y3, m.data(), 2, 3, y3, false), std::invalid_argument);
}

// A matrix above the parallel threshold gives the serial bits on pools of 1 and 8 workers and from a thread
// outside every pool.
TEST(Matvec, ParallelModeIsIdenticalForEveryWorkerCount) {
  constexpr std::size_t rows = 603, cols = 701;
  static_assert(rows * cols >= la::parallel_threshold);
  const auto m = spread_values(rows * cols, 77);
  const auto v = spread_values(cols, 78);
  const auto g = spread_values(rows, 79);
  const auto y0 = spread_values(rows, 80);
  const auto z0 = spread_values(cols, 81);
  auto mv = [&](bool parallel) {
    auto y = y0;
    la::matvec_add(y, m.data(), rows, cols, v, parallel);
    return y;
  };
  auto mtg = [&](bool parallel) {
    auto z = z0;
    la::matvec_transpose_add(z, m.data(), rows, cols, g, parallel);
    return z;
  };
  const auto serial_mv = mv(false);
  const auto serial_mtg = mtg(false);
  for (const std::size_t workers : {1u, 8u}) {
    auto pool = zp::ThreadPool::build(workers);
    ASSERT_TRUE(pool.has_value()) << pool.error();
    expect_same_bits((*pool)->install([&] { return mv(true); }), serial_mv, "M v");
    expect_same_bits((*pool)->install([&] { return mtg(true); }), serial_mtg, "M^T g");
  }
  expect_same_bits(mv(true), serial_mv, "M v, process-wide pool");
  expect_same_bits(mtg(true), serial_mtg, "M^T g, process-wide pool");
}

// Fewer than 8 columns: each row is a fixed tree over its products, written out here per column count, and
// each column of M^T g runs over every row in order; the same bits in serial mode, in parallel mode above the
// threshold and on pools of 1, 3 and 8 workers.
TEST(Matvec, NarrowMatricesFollowTheirWrittenOutTrees) {
  const auto tree = [](const double* p, std::size_t cols) {
    const double head = (p[0] + p[1]) + (p[2] + p[3]);
    switch (cols) {
      case 1: return p[0];
      case 2: return p[0] + p[1];
      case 3: return (p[0] + p[1]) + p[2];
      case 4: return head;
      case 5: return head + p[4];
      case 6: return head + (p[4] + p[5]);
      default: return head + ((p[4] + p[5]) + p[6]);
    }
  };
  std::uint32_t seed = 500;
  for (std::size_t cols = 1; cols < 8; ++cols) {
    const std::size_t rows = la::parallel_threshold / cols + 3;
    const auto m = spread_values(rows * cols, seed++);
    const auto v = spread_values(cols, seed++);
    const auto g = spread_values(rows, seed++);
    const auto y0 = spread_values(rows, seed++);
    const auto z0 = spread_values(cols, seed++);
    auto want_y = y0;
    for (std::size_t r = 0; r < rows; ++r) {
      double p[8] = {};
      for (std::size_t j = 0; j < cols; ++j) p[j] = m[r * cols + j] * v[j];
      want_y[r] = want_y[r] + tree(p, cols);
    }
    const auto want_z = reference_mtg(z0, m, rows, cols, g);
    const auto run = [&](bool parallel) {
      auto y = y0;
      la::matvec_add(y, m.data(), rows, cols, v, parallel);
      auto z = z0;
      la::matvec_transpose_add(z, m.data(), rows, cols, g, parallel);
      return std::pair{y, z};
    };
    for (const bool parallel : {false, true}) {
      const auto [y, z] = run(parallel);
      expect_same_bits(y, want_y, "M v");
      expect_same_bits(z, want_z, "M^T g");
    }
    for (const std::size_t workers : {1u, 3u, 8u}) {
      auto pool = zp::ThreadPool::build(workers);
      ASSERT_TRUE(pool.has_value()) << pool.error();
      const auto [y, z] = (*pool)->install([&] { return run(true); });
      expect_same_bits(y, want_y, "M v on a pool");
      expect_same_bits(z, want_z, "M^T g on a pool");
    }
  }
}
