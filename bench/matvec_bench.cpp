// Matrix-vector throughput on a 4000 x 500 matrix: y += M v and y += M^T g, serial and parallel mode on
// the process-wide pool (ZORVIK_NUM_THREADS sets its size). Prints GFLOP/s, counting 2 flops per entry.
#include "platform/linalg/matvec.hpp"
#include "platform/parallel/thread_pool.hpp"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double gflops(std::size_t rows, std::size_t cols, const std::function<void()>& product) {
  for (int i = 0; i < 20; ++i) product();  // warm caches and wake the workers
  std::size_t calls = 0;
  const auto start = Clock::now();
  double seconds = 0.0;
  while (seconds < 0.5) {
    for (int i = 0; i < 50; ++i) product();
    calls += 50;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return 2.0 * static_cast<double>(rows) * static_cast<double>(cols) * static_cast<double>(calls) / seconds /
         1e9;
}

}  // namespace

int main() {
  namespace la = zorvik_platform::linalg;
  constexpr std::size_t rows = 4000;
  constexpr std::size_t cols = 500;
  std::vector<double> m(rows * cols);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<double>(i % 97) * 0.01 - 0.48;
  std::vector<double> v(cols, 0.5);
  std::vector<double> g(rows, -0.25);
  std::vector<double> y_rows(rows, 0.0);
  std::vector<double> y_cols(cols, 0.0);

  std::printf("matvec %zu x %zu, pool of %zu workers\n", rows, cols,
              zorvik_platform::parallel::current_num_threads());
  for (const bool parallel : {false, true}) {
    const double mv = gflops(rows, cols, [&] { la::matvec_add(y_rows, m.data(), rows, cols, v, parallel); });
    const double mtg =
        gflops(rows, cols, [&] { la::matvec_transpose_add(y_cols, m.data(), rows, cols, g, parallel); });
    std::printf("%-9s  M v: %7.2f GFLOP/s   M^T g: %7.2f GFLOP/s\n", parallel ? "parallel" : "serial", mv,
                mtg);
  }
  return 0;
}
