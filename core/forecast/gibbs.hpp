// The Gibbs schedule and the chain driver every Gibbs-sampled forecasting family runs on, and the
// posterior predictive simulation that replays retained draws into forecast paths.
//
// Chain c of a fit draws from ChaCha8(chain_stream_seed(seed, fit tag, c)); its start values come from a
// second generator seeded by chain_stream_seed(s_c, START_PT, 0). Forecast chain c draws from
// ChaCha8(chain_stream_seed(forecast seed, forecast tag, c)). Every generator belongs to one chain, so the
// numbers never depend on the number of workers. Chains run on the calling thread's current pool; the
// first error recorded wins and chains not yet started are skipped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/forecast/forecast_error.hpp"
#include "core/forecast/forecast_paths.hpp"
#include "platform/parallel/cancel.hpp"
#include "platform/parallel/parallel.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/seeds.hpp"

namespace zorvik_core::forecast_common {

using zorvik_platform::random::ChaCha8;

class GibbsSchedule {
 public:
  // Refuses, in this order: no chains, no draws, no thinning, warmup + draws * thin overflowing 64 bits.
  static std::expected<GibbsSchedule, BayesianForecastError> create(std::uint64_t chains, std::uint64_t warmup,
                                                                    std::uint64_t draws, std::uint64_t thin);

  std::uint64_t chains() const { return chains_; }
  std::uint64_t warmup() const { return warmup_; }
  std::uint64_t draws() const { return draws_; }
  std::uint64_t thin() const { return thin_; }
  std::uint64_t total() const { return total_; }

  // Iteration o (from 0) is retained when o >= warmup and (o - warmup + 1) is a multiple of thin.
  bool retains(std::uint64_t iteration) const {
    return iteration >= warmup_ && (iteration - warmup_ + 1) % thin_ == 0;
  }

  // Retained values chains * draws * product(retained), then one chain's working values product(working),
  // each against MAX_MATERIALIZED_VALUES; the retained count is reported first.
  std::optional<AllocationLimitError> check_fit_size(const char* what,
                                                     std::initializer_list<std::uint64_t> retained,
                                                     std::initializer_list<std::uint64_t> working) const;
  std::optional<AllocationLimitError> check_fit_size(const char* what, std::span<const std::uint64_t> retained,
                                                     std::span<const std::uint64_t> working) const;

 private:
  GibbsSchedule() = default;
  std::uint64_t chains_ = 1;
  std::uint64_t warmup_ = 0;
  std::uint64_t draws_ = 1;
  std::uint64_t thin_ = 1;
  std::uint64_t total_ = 1;
};

// The start-value generator's seed of the chain whose own seed is chain_seed.
inline std::uint64_t start_value_seed(std::uint64_t chain_seed) {
  return zorvik_platform::random::chain_stream_seed(chain_seed, zorvik_platform::random::kTagStartPt, 0);
}

// Start value of a variance with an inverse-gamma(shape, scale) prior: the prior mode m = scale / (shape + 1)
// times exp(U), U uniform on [-2, 2) from one 64-bit draw of the start-value generator; m itself when that
// product is not finite and positive.
double inferred_variance_start(ChaCha8& start_rng, double shape, double scale);

// The number of draws in each chain of a posterior [chain][draw].
template <class Draw>
std::vector<std::uint64_t> draws_per_chain(const std::vector<std::vector<Draw>>& posterior) {
  std::vector<std::uint64_t> counts;
  counts.reserve(posterior.size());
  for (const auto& chain : posterior) counts.push_back(chain.size());
  return counts;
}

// The forecast size guard: horizon 0, then an empty posterior (no chain, or a chain without draws), then
// (total draws) * horizon * paths against MAX_MATERIALIZED_VALUES under the label `what`.
std::optional<BayesianForecastError> check_forecast_size(std::span<const std::uint64_t> draws_per_chain,
                                                          std::uint64_t horizon, std::uint64_t paths,
                                                          const char* what);
// The (total draws) * horizon * paths product test alone, for families that interpose checks of their own.
std::optional<AllocationLimitError> check_forecast_values(std::span<const std::uint64_t> draws_per_chain,
                                                           std::uint64_t horizon, std::uint64_t paths,
                                                           const char* what);

namespace detail {
template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};
}  // namespace detail

// Runs `chains` chains in parallel; body(c, chain_seed, chain_rng) returns the chain's records as
// std::expected<std::vector<Draw>, E>. Returns the lists in chain order or the first recorded error.
template <class Body>
auto run_chains(std::uint64_t chains, std::uint64_t seed, std::uint64_t tag, Body&& body) {
  return zorvik_platform::parallel::try_parallel_map(static_cast<std::size_t>(chains), [&](std::size_t c) {
    const std::uint64_t chain_seed = zorvik_platform::random::chain_stream_seed(seed, tag, c);
    ChaCha8 rng(chain_seed);
    return body(c, chain_seed, rng);
  });
}

// The Gibbs chains of a schedule.
//   start(ChaCha8& start_rng) -> State, or std::expected<State, E>: the chain's initial state, drawing from
//     the start-value generator only.
//   iterate(State&, ChaCha8& chain_rng, bool retained) -> std::expected<std::optional<Draw>, E>: one sweep;
//     on a retained iteration it must return the draw record.
// Returns [chain][draw] with exactly schedule.draws() records per chain, or the first recorded error.
template <class Draw, class E, class Start, class Iterate>
std::expected<std::vector<std::vector<Draw>>, E> run_gibbs_chains(const GibbsSchedule& schedule, std::uint64_t seed,
                                                                  std::uint64_t tag, Start&& start,
                                                                  Iterate&& iterate) {
  return run_chains(schedule.chains(), seed, tag,
                    [&](std::size_t, std::uint64_t chain_seed,
                        ChaCha8& rng) -> std::expected<std::vector<Draw>, E> {
                      ChaCha8 start_rng(start_value_seed(chain_seed));
                      auto started = start(start_rng);
                      auto run = [&](auto& state) -> std::expected<std::vector<Draw>, E> {
                        std::vector<Draw> records;
                        records.reserve(static_cast<std::size_t>(schedule.draws()));
                        for (std::uint64_t o = 0; o < schedule.total(); ++o) {
                          // A cancelled run unwinds here (platform/parallel/cancel.hpp).
                          zorvik_platform::parallel::throw_if_cancelled();
                          const bool retained = schedule.retains(o);
                          std::expected<std::optional<Draw>, E> step = iterate(state, rng, retained);
                          if (!step) return std::unexpected(std::move(step.error()));
                          if (retained) records.push_back(std::move(**step));
                        }
                        return records;
                      };
                      if constexpr (detail::is_expected<decltype(started)>::value) {
                        if (!started) return std::unexpected(std::move(started.error()));
                        return run(*started);
                      } else {
                        return run(started);
                      }
                    });
}

// Chains of independent draws (exact posteriors, prior draws): each of `chains` chains makes `draws` records,
// draw(chain_rng) -> std::expected<Draw, E> called in order on the chain's own generator. Returns
// [chain][draw] or the first recorded error; like the Gibbs chains, a cancelled run unwinds before a draw.
template <class Draw, class E, class MakeDraw>
std::expected<std::vector<std::vector<Draw>>, E> run_independent_chains(std::uint64_t chains, std::uint64_t draws,
                                                                        std::uint64_t seed, std::uint64_t tag,
                                                                        MakeDraw&& draw) {
  return run_chains(chains, seed, tag,
                    [&](std::size_t, std::uint64_t, ChaCha8& rng) -> std::expected<std::vector<Draw>, E> {
                      std::vector<Draw> records;
                      records.reserve(static_cast<std::size_t>(draws));
                      for (std::uint64_t d = 0; d < draws; ++d) {
                        zorvik_platform::parallel::throw_if_cancelled();
                        std::expected<Draw, E> record = draw(rng);
                        if (!record) return std::unexpected(std::move(record.error()));
                        records.push_back(std::move(*record));
                      }
                      return records;
                    });
}

// The posterior predictive simulation with one output per draw: out(c, d, draw, rng) ->
// std::expected<Output, E>, called for every draw of chain c in draw order with the chain's forecast
// generator. Returns [chain][draw] or the first recorded error. Like the chains, a cancelled simulation
// unwinds with Cancelled before its next draw.
template <class Draw, class Simulate>
auto simulate_draws(const std::vector<std::vector<Draw>>& posterior, std::uint64_t seed, std::uint64_t tag,
                    Simulate&& simulate) {
  using Ret = std::invoke_result_t<Simulate&, std::size_t, std::size_t, const Draw&, ChaCha8&>;
  using Output = typename Ret::value_type;
  using E = typename Ret::error_type;
  return run_chains(posterior.size(), seed, tag,
                    [&](std::size_t c, std::uint64_t, ChaCha8& rng) -> std::expected<std::vector<Output>, E> {
                      std::vector<Output> outputs;
                      outputs.reserve(posterior[c].size());
                      for (std::size_t d = 0; d < posterior[c].size(); ++d) {
                        zorvik_platform::parallel::throw_if_cancelled();
                        Ret r = simulate(c, d, posterior[c][d], rng);
                        if (!r) return std::unexpected(std::move(r.error()));
                        outputs.push_back(std::move(*r));
                      }
                      return outputs;
                    });
}

// The posterior predictive simulation of the path-array families, with the split into N path arrays done
// in place: the N arrays are allocated once and simulate(c, d, draw, rng, paths) writes draw d's N paths,
// each of `horizon` values, into paths[k] (spans into array k). Returns the N arrays in order or the first
// recorded error. The caller has run the forecast size guard.
template <std::size_t N, class Draw, class Simulate>
auto simulate_paths(const std::vector<std::vector<Draw>>& posterior, std::uint64_t horizon, std::uint64_t seed,
                    std::uint64_t tag, Simulate&& simulate) {
  using Ret = std::invoke_result_t<Simulate&, std::size_t, std::size_t, const Draw&, ChaCha8&,
                                   const std::array<std::span<double>, N>&>;
  using E = typename Ret::error_type;
  using Out = std::expected<std::array<PathArray, N>, E>;
  const std::vector<std::uint64_t> counts = draws_per_chain(posterior);
  std::array<PathArray, N> arrays;
  for (PathArray& a : arrays) a = PathArray(counts, static_cast<std::size_t>(horizon));
  auto done = run_chains(posterior.size(), seed, tag,
                         [&](std::size_t c, std::uint64_t, ChaCha8& rng) -> std::expected<void, E> {
                           std::array<std::span<double>, N> out;
                           for (std::size_t d = 0; d < posterior[c].size(); ++d) {
                             zorvik_platform::parallel::throw_if_cancelled();
                             for (std::size_t k = 0; k < N; ++k) out[k] = arrays[k].path(c, d);
                             Ret r = simulate(c, d, posterior[c][d], rng, std::as_const(out));
                             if (!r) return std::unexpected(std::move(r.error()));
                           }
                           return {};
                         });
  if (!done) return Out(std::unexpect, std::move(done.error()));
  return Out(std::move(arrays));
}

}  // namespace zorvik_core::forecast_common
