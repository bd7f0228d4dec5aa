// Batch sampling of graph models: each dataset is one cell of the batch executor, sampled like one run with
// its own seed; every successful cell becomes a fit.
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/batch/batch_sampling.hpp"
#include "core/model/fit.hpp"
#include "core/model/native.hpp"

namespace zorvik_core::model::native {

namespace {

// Copies the batch options field by field into the executor's settings.
sampler::BatchExecution execution_of(const ModelBatchOptions& options) {
  sampler::BatchExecution e;
  e.threads = options.threads;
  e.chunk_size = options.chunk_size;
  e.error_mode = options.errors;
  e.seed_policy = options.seed_policy;
  return e;
}

}  // namespace

std::expected<std::vector<ModelBatchEntry>, ModelError> GraphModel::sample_batch(
    std::vector<std::pair<std::string, BindingOrError>> datasets, const BatchSamplerConfig& config,
    const ModelBatchOptions& options, std::unordered_map<std::string, InitList> init) const {
  // The check runs on a copy with progress display off. sample_model_batch converts config again,
  // so this copy affects only validation.
  sampler::SamplerConfig checked = config.to_sampler_config();
  checked.show_progress = false;
  if (auto r = checked.validate(); !r) return std::unexpected(ModelError::invalid(std::move(r.error())));
  // A set of the ids keeps batches of thousands of datasets with start points linear.
  std::unordered_set<std::string_view> ids;
  // The set is built only when starts are given. Its views point into the datasets' ids, which
  // stay in place until the cell loop moves them out.
  if (!init.empty()) {
    for (const auto& dataset : datasets) ids.insert(dataset.first);
  }
  // Every key in init must name a dataset; starts for "c" with datasets "a" and "b" are refused.
  for (const auto& [id, starts] : init) {
    if (!ids.contains(id)) {
      return std::unexpected(ModelError::invalid("initialization supplied for unknown dataset ID '" + id + "'"));
    }
  }
  std::vector<ModelBatchCell> cells;
  cells.reserve(datasets.size());
  for (auto& [id, binding] : datasets) {
    std::optional<InitList> starts;
    if (auto it = init.find(id); it != init.end()) {
      starts = std::move(it->second);
      // Erasing the entry means that, if two datasets share an id, only the first of them gets the
      // starts.
      init.erase(it);
    }
    // Each cell gets a copy of this model; the copies share one graph through its shared pointer.
    cells.push_back(ModelBatchCell{std::move(id), *this, std::move(binding), std::move(starts)});
  }
  return sample_model_batch(std::move(cells), config, options);
}

std::expected<std::vector<ModelBatchEntry>, ModelError> sample_model_batch(std::vector<ModelBatchCell> cells,
                                                                           const BatchSamplerConfig& config,
                                                                           const ModelBatchOptions& options) {
  std::vector<sampler::BatchCell> batch;
  batch.reserve(cells.size());
  for (const auto& cell : cells) {
    sampler::BatchCell b;
    b.id = cell.id;
    if (const auto* binding = std::get_if<data::DataBinding>(&cell.binding)) {
      // A bound dataset becomes a cell model that shares the graph and owns its own copy of the
      // binding.
      b.model = std::make_shared<const BoundGraphModel>(cell.model.graph, *binding);
    } else {
      // A dataset that failed to bind is carried as an unexpected model holding its message.
      b.model = std::unexpected(std::get<std::string>(cell.binding));
    }
    b.init = cell.init;
    batch.push_back(std::move(b));
  }
  // Results are read at the same index as cells, so result i belongs to cell i.
  auto results = sampler::sample_batch_cells(std::move(batch), config.to_sampler_config(), execution_of(options));
  if (!results) return std::unexpected(ModelError::invalid(std::move(results.error())));

  std::vector<ModelBatchEntry> entries;
  entries.reserve(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    auto& cell = cells[i];
    auto& result = (*results)[i];
    ModelBatchEntry entry = std::string();
    // The executor's failure takes precedence. Then comes the binding failure's text, and only
    // then the fit; a fit that cannot be made becomes its message.
    if (!result) {
      entry = std::move(result.error());
    } else if (auto* text = std::get_if<std::string>(&cell.binding)) {
      entry = std::move(*text);
    } else {
      auto fit = fit::ModelFit::make(std::move(cell.model), std::get<data::DataBinding>(std::move(cell.binding)),
                                     std::move(*result));
      if (fit) {
        entry = std::move(*fit);
      } else {
        entry = fit.error().message();
      }
    }
    // In Raise mode, the first failing cell in cell order ends the batch with its id prefixed, for
    // example "dataset 'b': ...". Entries already built are discarded.
    if (options.errors == BatchErrorMode::Raise) {
      if (const auto* text = std::get_if<std::string>(&entry)) {
        return std::unexpected(ModelError::invalid("dataset '" + cell.id + "': " + *text));
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace zorvik_core::model::native
