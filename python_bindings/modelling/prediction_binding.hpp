// What a fitted graph model answers about its posterior from Python: deterministic outputs, pointwise
// log-likelihoods and posterior predictive draws, for the training data or for new data and sizes. Arguments
// and new data are converted with the interpreter lock held; the engine work runs with it released; the
// answers are dicts of new float64 arrays keyed in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/model/fit.hpp"
#include "python_bindings/bridge/bridge.hpp"

namespace zorvik_py {

struct FitResult;

// Observation counts per dimension name: a dict of str keys to non-negative ints.
struct PredictionSizes {
  std::unordered_map<std::string, std::uint64_t> counts;
};

// New data of a prediction call: nothing without a dict; a dict parsed strictly.
bridge::Result<std::optional<zorvik_core::data::DataInputs>> prediction_inputs(const std::optional<bridge::Dict>& data);

// ValueError "ShapeError/IncompatibleShape: incompatible shapes", for values that do not fill their shape.
bridge::Error shape_error();
// A new float64 array of the shape over the values, or the shape error when their count differs.
bridge::Result<bridge::Ref> shaped_array(std::vector<double> values, std::vector<std::size_t> shape);

// likelihood name -> (chain, draw, observation) array of pointwise log-likelihoods.
bridge::Result<bridge::Ref> log_likelihood_dict(const zorvik_core::model::fit::ModelFit& fit,
                                                std::vector<std::vector<double>> lists);

// The engine work of the ArviZ export, in one stretch without the interpreter lock: the pointwise
// log-likelihood and the posterior predictive grid, each only when asked for.
struct ExportDraws {
  std::optional<std::vector<std::vector<double>>> log_likelihood;
  std::optional<std::pair<zorvik_core::model::fit::PredictiveDraws, std::vector<std::uint64_t>>> predictive;
};
std::expected<ExportDraws, zorvik_core::model::spec::ModelError> export_draws(
    const zorvik_core::model::fit::ModelFit& fit, bool log_likelihood, bool predictive,
    std::optional<std::uint64_t> ppc_samples, std::uint64_t ppc_seed);

// The prediction methods of FitResult, in their method-table order.
std::vector<bridge::MethodEntry> fit_prediction_methods();

// `predict` on a shared fit, for the result classes that hand out the same answer.
bridge::Result<bridge::Ref> predict_fit(const zorvik_core::model::fit::ModelFit& fit,
                                        std::optional<bridge::Dict> data, std::uint64_t seed, bool expected,
                                        std::optional<PredictionSizes> sizes);

}  // namespace zorvik_py

namespace zorvik_py::bridge {
template <>
struct FromPy<PredictionSizes> {
  static Result<PredictionSizes> convert(PyObject* object);
};
}  // namespace zorvik_py::bridge
