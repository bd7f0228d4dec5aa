// Batch sampling of model cells: one model structure sampled against many datasets in one call.
//
// Every cell is one sampling run (checks, start points, chains) on the batch executor: cells run in parallel
// on a pool built for the batch and each cell's chains run nested in that same pool, so the batch's worker
// count bounds all of its sampling work. One progress display serves the whole batch.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sampling/progress.hpp"
#include "core/sampling/sampler.hpp"
#include "core/sampling/sampler_records.hpp"

namespace zorvik_core::sampler {

// One dataset of a batch.
struct BatchCell {
  // Unique within the batch.
  std::string id;
  // The shared model structure bound to this cell's data, or the message of the failure that prevented
  // binding it (the cell then fails with that message, unchanged).
  std::expected<std::shared_ptr<const SamplingModel>, std::string> model;
  // Optional per-chain start vectors on the unconstrained scale, as for one run.
  std::optional<InitList> init;
};

// Raise: the first failing cell fails the batch. Collect: every cell keeps its own result.
enum class BatchErrorMode : std::uint8_t { Raise = 0, Collect = 1 };

// CellIdV1: the executor's seed of the cell id. PositionV0: seed + (i << 32) for the cell at position i.
enum class SeedPolicy : std::uint8_t { CellIdV1 = 0, PositionV0 = 1 };

struct BatchExecution {
  std::uint64_t threads = 0;     // workers of the batch pool
  std::uint64_t chunk_size = 0;  // cells per chunk
  BatchErrorMode error_mode = BatchErrorMode::Collect;
  SeedPolicy seed_policy = SeedPolicy::CellIdV1;
};

// One entry per cell, in input order: its result or its failure message. In Raise mode every entry holds a
// result (a failing cell fails the whole call as "dataset '{}': {}").
using BatchSamples = std::vector<std::expected<SampleResult, std::string>>;

// The seed a cell at `position` with `id` is sampled with.
std::uint64_t batch_cell_seed(SeedPolicy policy, std::uint64_t batch_seed, std::uint64_t position,
                              std::string_view id);

// The shared counters of a batch of `cells` cells: (warmup + draws) x chains x cells iterations in all and
// chains x cells chains.
std::shared_ptr<progress::ProgressState> batch_progress_state(const SamplerConfig& settings, std::uint64_t cells);

// Samples every cell with the shared settings (`settings.threads` is not used: `execution.threads` says
// how many workers the batch has). The settings are checked once, before any display, pool or cell; a
// failure there or in the executor's set-up fails the whole call with that message.
std::expected<BatchSamples, std::string> sample_batch_cells(std::vector<BatchCell> cells, const SamplerConfig& settings,
                                                            const BatchExecution& execution);

}  // namespace zorvik_core::sampler
