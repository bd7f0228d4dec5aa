// The chunked parallel executor shared by every batch feature: graph-model batch sampling and the
// forecasting families' batch fits and forecasts.
//
// A batch is an ordered list of (cell id, cell input). Each call builds its own pool of exactly `threads`
// workers (never the process-wide one), runs the cells in consecutive chunks of `chunk_size`, one chunk after
// the other, and gathers the outcomes in input order. A chunk is a barrier: no cell of a chunk starts before
// every cell of the previous one has finished. Work a cell does in parallel (its chains) runs nested in the
// same pool, so `threads` bounds all the work of the batch.
//
// The cell function is called as f(const Input&, std::uint64_t seed) and returns std::expected<R, E>; it is
// called from several workers at once and must not depend on the order in which cells run. The seed of a
// cell depends only on the batch seed and the cell's id, never on its position, chunk or the worker count.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/parallel/cancel.hpp"
#include "platform/parallel/parallel.hpp"
#include "platform/parallel/thread_pool.hpp"
#include "platform/random/seeds.hpp"

namespace zorvik_core::forecast_batch {

// The seed of a cell: 64-bit FNV-1a over "zorvik-cell-v1", the seed and the id's length (8 bytes each,
// least significant first), the id's bytes and the domain word.
using zorvik_platform::random::stable_cell_seed;

// The domain of every seed the executor hands to a cell function.
inline constexpr std::string_view kFitDomain = "fit";

// The failure of a batch whose run was cancelled (platform/parallel/cancel.hpp): checked as each chunk ends,
// so no chunk starts after a cancellation and no cell stopped by it is passed off as a result; the cells of
// the running chunk stop as their own work allows.
inline constexpr std::string_view kBatchInterrupted = "batch was interrupted";

// The failure of execute_batch_fail_fast.
template <class E>
struct BatchError {
  // Invalid worker or chunk count, a repeated id, or a pool that could not be built.
  struct Setup {
    std::string message;
  };
  // The first recorded failing cell: a copy of its id and its own error.
  struct Cell {
    std::string id;
    E error;
  };

  std::variant<Setup, Cell> value;

  bool is_setup() const noexcept { return std::holds_alternative<Setup>(value); }
  const Setup* setup() const noexcept { return std::get_if<Setup>(&value); }
  const Cell* cell() const noexcept { return std::get_if<Cell>(&value); }
};

template <class Input>
using CellList = std::vector<std::pair<std::string, Input>>;

namespace detail {

using PoolHandle = std::shared_ptr<zorvik_platform::parallel::ThreadPool>;

// Steps shared by both variants before any cell runs: positive counts, unique ids (exact byte
// comparison), then a new pool of exactly `threads` workers. The ids are read in input order.
std::expected<PoolHandle, std::string> prepare_batch(std::span<const std::string_view> ids, std::uint64_t threads,
                                                     std::uint64_t chunk_size);

template <class Input>
std::vector<std::string_view> ids_of(const CellList<Input>& cells) {
  std::vector<std::string_view> ids;
  ids.reserve(cells.size());
  for (const auto& cell : cells) ids.emplace_back(cell.first);
  return ids;
}

// Shuts the call's pool down on every path once it was built; the workers are told to exit and the call
// does not wait for them.
class PoolShutdown {
 public:
  explicit PoolShutdown(PoolHandle& pool) noexcept : pool_(pool) {}
  PoolShutdown(const PoolShutdown&) = delete;
  PoolShutdown& operator=(const PoolShutdown&) = delete;
  ~PoolShutdown() {
    pool_->shutdown();
    pool_.reset();
  }

 private:
  PoolHandle& pool_;
};

template <class Input, class F>
using cell_outcome_t = std::remove_cvref_t<std::invoke_result_t<F&, const Input&, std::uint64_t>>;

}  // namespace detail

// Runs every cell and keeps each one's success or failure, in input order. A set-up failure ("threads and
// chunk_size must be positive", "cell IDs must be unique", "could not build batch worker pool: {}") is
// returned as a message before any cell runs; a cancellation as kBatchInterrupted.
template <class Input, class F>
auto execute_batch(const CellList<Input>& cells, std::uint64_t seed, std::uint64_t threads, std::uint64_t chunk_size,
                   F&& cell_fn)
    -> std::expected<std::vector<detail::cell_outcome_t<Input, F>>, std::string> {
  using Outcome = detail::cell_outcome_t<Input, F>;
  namespace par = zorvik_platform::parallel;
  const auto ids = detail::ids_of(cells);
  auto pool = detail::prepare_batch(ids, threads, chunk_size);
  if (!pool) return std::unexpected(std::move(pool.error()));
  detail::PoolShutdown shutdown(*pool);

  std::vector<Outcome> results;
  results.reserve(cells.size());
  for (std::size_t lo = 0; lo < cells.size(); lo += chunk_size) {
    const std::size_t len = std::min<std::uint64_t>(chunk_size, cells.size() - lo);
    auto outcomes = (*pool)->install([&] {
      return par::parallel_map(len, [&](std::size_t j) -> Outcome {
        const auto& [id, input] = cells[lo + j];
        return cell_fn(input, stable_cell_seed(seed, id, kFitDomain));
      });
    });
    if (par::cancellation_requested()) return std::unexpected(std::string(kBatchInterrupted));
    for (auto& outcome : outcomes) results.push_back(std::move(outcome));
  }
  return results;
}

// Runs the cells until the first failure. Within a chunk the first failure recorded (by time) wins, cells of
// the chunk not yet started are skipped and running ones finish with their results dropped; later chunks
// never run and earlier results are dropped. A cancellation fails the call as a Setup error holding
// kBatchInterrupted.
template <class Input, class F>
auto execute_batch_fail_fast(const CellList<Input>& cells, std::uint64_t seed, std::uint64_t threads,
                             std::uint64_t chunk_size, F&& cell_fn)
    -> std::expected<std::vector<typename detail::cell_outcome_t<Input, F>::value_type>,
                     BatchError<typename detail::cell_outcome_t<Input, F>::error_type>> {
  using Outcome = detail::cell_outcome_t<Input, F>;
  using R = typename Outcome::value_type;
  using Error = BatchError<typename Outcome::error_type>;
  namespace par = zorvik_platform::parallel;
  const auto ids = detail::ids_of(cells);
  auto pool = detail::prepare_batch(ids, threads, chunk_size);
  if (!pool) return std::unexpected(Error{typename Error::Setup{std::move(pool.error())}});
  detail::PoolShutdown shutdown(*pool);

  std::vector<R> results;
  results.reserve(cells.size());
  for (std::size_t lo = 0; lo < cells.size(); lo += chunk_size) {
    const std::size_t len = std::min<std::uint64_t>(chunk_size, cells.size() - lo);
    auto chunk = (*pool)->install([&] {
      return par::try_parallel_map<R, Error>(len, [&](std::size_t j) -> std::expected<R, Error> {
        const auto& [id, input] = cells[lo + j];
        Outcome outcome = cell_fn(input, stable_cell_seed(seed, id, kFitDomain));
        if (outcome) return std::move(*outcome);
        return std::unexpected(Error{typename Error::Cell{id, std::move(outcome.error())}});
      });
    });
    if (par::cancellation_requested()) {
      return std::unexpected(Error{typename Error::Setup{std::string(kBatchInterrupted)}});
    }
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    for (auto& r : *chunk) results.push_back(std::move(r));
  }
  return results;
}

}  // namespace zorvik_core::forecast_batch
