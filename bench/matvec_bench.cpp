// Matrix-vector throughput: y += M v and y += M^T g, serial and parallel mode on the process-wide pool
// (ZORVIK_NUM_THREADS sets its size), for a wide matrix (4000 x 500), the matrices of the gradient benchmark's
// regressions (5000 x 20, at the parallel threshold; 100000 x 5, narrow) and a tall one (20000 x 50). Prints
// GFLOP/s (best of several short windows), counting 2 flops per matrix entry.
#include "platform/linalg/matvec.hpp"
#include "platform/parallel/thread_pool.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Best of several short windows, so that a busy machine disturbs the figure less.
double gflops(std::size_t rows, std::size_t cols, const std::function<void()>& product) {
  for (int i = 0; i < 20; ++i) product();  // warm caches and wake the workers
  double best = 0.0;
  for (int window = 0; window < 7; ++window) {
    std::size_t calls = 0;
    const auto start = Clock::now();
    double seconds = 0.0;
    while (seconds < 0.1) {
      for (int i = 0; i < 10; ++i) product();
      calls += 10;
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    const double flops =
        2.0 * static_cast<double>(rows) * static_cast<double>(cols) * static_cast<double>(calls);
    best = std::max(best, flops / seconds / 1e9);
  }
  return best;
}

void run(std::size_t rows, std::size_t cols) {
  namespace la = zorvik_platform::linalg;
  std::vector<double> m(rows * cols);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<double>(i % 97) * 0.01 - 0.48;
  std::vector<double> v(cols, 0.5);
  std::vector<double> g(rows, -0.25);
  std::vector<double> y_rows(rows, 0.0);
  std::vector<double> y_cols(cols, 0.0);
  for (const bool parallel : {false, true}) {
    const double mv = gflops(rows, cols, [&] { la::matvec_add(y_rows, m.data(), rows, cols, v, parallel); });
    const double mtg =
        gflops(rows, cols, [&] { la::matvec_transpose_add(y_cols, m.data(), rows, cols, g, parallel); });
    std::printf("%6zu x %-4zu %-9s  M v: %7.2f GFLOP/s   M^T g: %7.2f GFLOP/s\n", rows, cols,
                parallel ? "parallel" : "serial", mv, mtg);
  }
}

}  // namespace

int main() {
  std::printf("pool of %zu workers\n", zorvik_platform::parallel::current_num_threads());
  run(4000, 500);
  run(5000, 20);
  run(100000, 5);
  run(20000, 50);
  return 0;
}
