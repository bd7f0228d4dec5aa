// Batch sampling from Python: many datasets of one compiled structure (`CompiledModel.sample_batch`, whose
// answer is a `BatchFit`) or many independent (ModelSpec, data) pairs (`batch_sample`, a list of
// `BatchResult`). Datasets are bound with the interpreter lock held; the cells then run on a worker pool
// built for the call with the lock released. Every cell's posterior stays in shared storage: results hand
// out references to it, never copies.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/model/fit.hpp"
#include "python_bindings/bridge/bridge.hpp"

namespace zorvik_py {

// One cell of a batch as Python reads it: the cell's fit, shared and never changed.
struct BatchResult {
  std::shared_ptr<const zorvik_core::model::fit::ModelFit> fit;
  static const bridge::ClassDef<BatchResult>& python_class();
};

// The answer of `CompiledModel.sample_batch`: dataset ids in input order and, per dataset, its fit or the
// text of its failure.
struct BatchFit {
  using Entry = std::variant<std::shared_ptr<const zorvik_core::model::fit::ModelFit>, std::string>;
  std::vector<std::string> ids;
  std::vector<Entry> results;
  static const bridge::ClassDef<BatchFit>& python_class();
};

// The `sample_batch` entry of CompiledModel's method table.
bridge::MethodEntry compiled_sample_batch_method();

// The module function `batch_sample`, for the module body.
const bridge::FunctionDef& batch_sample_function();

}  // namespace zorvik_py
