/*
 * Connects the sampler to the batch executor. Each cell gets a copy of the shared settings with
 * its own seed, has its start points checked and is then sampled, all inside the executor's pool.
 * The error mode chooses between keeping every cell's outcome and failing on the first failing
 * cell. One set of progress counters, reached through a raw pointer, is shared by every cell.
 */
#include "core/batch/batch_sampling.hpp"

#include <utility>

#include "core/batch/batch_executor.hpp"
#include "platform/arith/checked.hpp"
#include "platform/parallel/cancel.hpp"

namespace zorvik_core::sampler {

namespace ar = zorvik_platform::arith;
namespace fb = zorvik_core::forecast_batch;

namespace {

// Points into the by-value cell vector of sample_batch_cells, which is not resized after the list
// is built, so the pointer stays valid while cells run; position is the cell's input index.
struct CellInput {
  std::uint64_t position;
  const BatchCell* cell;
};

}  // namespace

std::uint64_t batch_cell_seed(SeedPolicy policy, std::uint64_t batch_seed, std::uint64_t position,
                              std::string_view id) {
  // Example: batch seed 7 at position 3 gives 7 + 3 x 2^32 = 12884901895.
  if (policy == SeedPolicy::PositionV0) return batch_seed + (position << 32);  // modulo 2^64
  return fb::stable_cell_seed(batch_seed, id, fb::kFitDomain);
}

std::shared_ptr<progress::ProgressState> batch_progress_state(const SamplerConfig& settings, std::uint64_t cells) {
  // Per-chain iterations and both products saturate instead of wrapping; for example 500 warmup,
  // 1000 draws, 4 chains and 10 cells give 60000 iterations over 40 chains.
  const std::uint64_t per_chain = ar::saturating_add(settings.warmup, settings.draws);
  return std::make_shared<progress::ProgressState>(
      ar::saturating_mul(ar::saturating_mul(per_chain, settings.chains), cells),
      ar::saturating_mul(settings.chains, cells), settings.draws, settings.warmup,
      progress::work_per_iteration(settings.sampler == SamplerKind::Hmc, settings.num_leapfrog_steps,
                                   settings.max_tree_depth));
}

std::expected<BatchSamples, std::string> sample_batch_cells(std::vector<BatchCell> cells, const SamplerConfig& settings,
                                                            const BatchExecution& execution) {
  SamplerConfig shared = settings;
  // The copy every cell starts from carries no worker count or display of its own; the batch's
  // workers come from execution.threads and its single display is set up below.
  shared.threads = 0;
  shared.show_progress = false;
  if (auto valid = shared.validate(); !valid) return std::unexpected(std::move(valid.error()));

  // Declared before the executor runs so that the display stops only after the batch pool is shut down.
  progress::ProgressGuard guard;
  std::shared_ptr<progress::ProgressState> state;
  if (settings.show_progress) {
    state = batch_progress_state(settings, cells.size());
    guard = progress::ProgressGuard::spawn(state);
  }

  fb::CellList<CellInput> list;
  list.reserve(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) list.emplace_back(cells[i].id, CellInput{i, &cells[i]});

  const std::uint64_t batch_seed = settings.seed;
  progress::ProgressState* counters = state.get();
  const auto run_cell = [&](const CellInput& input, std::uint64_t executor_seed)
      -> std::expected<SampleResult, std::string> {
    const BatchCell& cell = *input.cell;
    // A cell that starts after a cancellation gives up at once, like a chain at its next iteration.
    if (zorvik_platform::parallel::cancellation_requested()) {
      return std::unexpected(std::string(hmc::sampling_interrupted));
    }
    if (!cell.model) return std::unexpected(cell.model.error());
    SamplerConfig config = shared;
    // CellIdV1 reuses the seed the executor already derived from the id; PositionV0 uses the input
    // index, not the chunk or worker.
    config.seed = execution.seed_policy == SeedPolicy::CellIdV1
                      ? executor_seed
                      : batch_cell_seed(SeedPolicy::PositionV0, batch_seed, input.position, cell.id);
    const SamplingModel& model = **cell.model;
    if (auto checked = checked_initial(model, config, cell.init); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    return sample_checked(model, config, cell.init ? &*cell.init : nullptr, counters);
  };

  if (execution.error_mode == BatchErrorMode::Collect) {
    return fb::execute_batch(list, batch_seed, execution.threads, execution.chunk_size, run_cell);
  }
  auto all = fb::execute_batch_fail_fast(list, batch_seed, execution.threads, execution.chunk_size, run_cell);
  if (!all) {
    if (const auto* setup = all.error().setup()) return std::unexpected(setup->message);
    const auto* failed = all.error().cell();
    return std::unexpected("dataset '" + failed->id + "': " + failed->error);
  }
  BatchSamples out;
  out.reserve(all->size());
  for (auto& result : *all) out.emplace_back(std::move(result));
  return out;
}

}  // namespace zorvik_core::sampler
