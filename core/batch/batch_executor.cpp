/*
 * Validates a batch and then builds its pool, in an order that decides the message a bad batch
 * gets: a zero count is reported before any repeated id, and the pool is built only after both
 * checks pass.
 */
#include "core/batch/batch_executor.hpp"

#include <unordered_set>

namespace zorvik_core::forecast_batch::detail {

std::expected<PoolHandle, std::string> prepare_batch(std::span<const std::string_view> ids, std::uint64_t threads,
                                                     std::uint64_t chunk_size) {
  if (threads == 0 || chunk_size == 0) return std::unexpected(std::string("threads and chunk_size must be positive"));
  // Holds views of the caller's ids, not copies; the first repeat found ends the check.
  std::unordered_set<std::string_view> seen;
  seen.reserve(ids.size());
  for (const std::string_view id : ids) {
    if (!seen.insert(id).second) return std::unexpected(std::string("cell IDs must be unique"));
  }
  // Built even for an empty batch, and anew on every call.
  auto pool = zorvik_platform::parallel::ThreadPool::build(static_cast<std::size_t>(threads));
  if (!pool) return std::unexpected("could not build batch worker pool: " + pool.error());
  return std::move(*pool);
}

}  // namespace zorvik_core::forecast_batch::detail
