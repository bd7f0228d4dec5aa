// What several benches share: the best-of-several wall-time clock, the exit on a failed engine call, and the
// reading of a series file given on the command line. A header, since every bench/*.cpp is built as a bench
// of its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace zorvik_bench {

// The smallest wall time of `runs` calls of f, in seconds.
template <class F>
double best_seconds(int runs, F&& f) {
  double best = std::numeric_limits<double>::infinity();
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// The same in milliseconds.
template <class F>
double best_ms(int runs, F&& f) {
  return best_seconds(runs, std::forward<F>(f)) * 1e3;
}

// The value of an engine result (nothing for a status), or "<what> failed: <error>" on standard error and
// exit status 1.
template <class R>
decltype(auto) must(R&& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().to_string().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return *std::forward<R>(r);
}

// The whitespace-separated values of the file named by argv[index] when the bench has that argument (a file
// that cannot be opened is reported and ends the bench with status 1), else simulate().
template <class Simulate>
std::vector<double> series_or(int argc, char** argv, int index, Simulate&& simulate) {
  if (argc <= index) return simulate();
  std::FILE* file = std::fopen(argv[index], "r");
  if (file == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", argv[index]);
    std::exit(1);
  }
  std::vector<double> y;
  double value = 0.0;
  while (std::fscanf(file, "%lf", &value) == 1) y.push_back(value);
  std::fclose(file);
  return y;
}

}  // namespace zorvik_bench
