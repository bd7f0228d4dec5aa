// Throughput of the random platform: draws per second of the standard samplers on one ChaCha8 stream.
// Run by hand: build/cpp/bench_random_bench [draws]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/random/random.hpp"

namespace rnd = zorvik_platform::random;

namespace {

// Each call seeds a fresh ChaCha8 with 42, so every sampler reads the same stream; a tenth of the
// draw count runs first, untimed.
template <class Draw>
void measure(const char* label, std::uint64_t draws, Draw draw) {
  rnd::ChaCha8 g(42);
  // Every draw is added here and printed as the checksum, so the results are used and the loops
  // cannot be dropped.
  double sink = 0.0;
  for (std::uint64_t i = 0; i < draws / 10; ++i) sink += static_cast<double>(draw(g));  // warm up
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < draws; ++i) sink += static_cast<double>(draw(g));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // With 20,000,000 draws in 0.5 s this prints 40.0 M draws/s and 25.00 ns/draw.
  std::printf("%-28s %10.1f M draws/s  %6.2f ns/draw  (checksum %.6g)\n", label, draws / seconds / 1e6,
              seconds / static_cast<double>(draws) * 1e9, sink);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t draws = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000000ULL;
  // Samplers are built once outside measure, so only sample() is timed.
  const auto gamma_small = rnd::Gamma::create(0.5, 1.0).value();
  const auto gamma_large = rnd::Gamma::create(2.5, 1.0).value();
  const auto beta = rnd::Beta::create(2.0, 3.0).value();
  const auto binomial = rnd::Binomial::create(1000, 0.3).value();

  measure("standard_normal", draws, [](rnd::ChaCha8& g) { return rnd::standard_normal(g); });
  // Shifting by 11 keeps the top 53 bits, which a double holds exactly when added to the sink.
  measure("next_u64", draws, [](rnd::ChaCha8& g) { return g.next_u64() >> 11; });
  measure("uniform01", draws, [](rnd::ChaCha8& g) { return rnd::uniform01(g); });
  measure("standard_exponential", draws, [](rnd::ChaCha8& g) { return rnd::standard_exponential(g); });
  // The slower samplers get a quarter of the draw count: 5,000,000 by default.
  measure("gamma(2.5)", draws / 4, [&](rnd::ChaCha8& g) { return gamma_large.sample(g); });
  measure("gamma(0.5)", draws / 4, [&](rnd::ChaCha8& g) { return gamma_small.sample(g); });
  measure("beta(2, 3)", draws / 4, [&](rnd::ChaCha8& g) { return beta.sample(g); });
  measure("binomial(1000, 0.3)", draws / 4, [&](rnd::ChaCha8& g) { return binomial.sample(g); });
  return 0;
}
