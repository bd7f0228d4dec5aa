// Test-only entry points for the forecasting support layer: the rank-checked array converters, the three
// engine-error converters, the quantile generics over paths given from Python, the array builders over
// empty posteriors, and a state-space allocation failure in engine work. Compiled only into a test build.
#include <string>
#include <vector>

#include "core/state_space/state_space_model.hpp"
#include "python_bindings/bridge/bridge.hpp"
#include "python_bindings/forecasting/forecast_support.hpp"

namespace zorvik_py {

namespace {

using namespace bridge;
namespace fc = zorvik_core::forecast_common;

Result<Ref> hook_real_array(Object value, std::string subject, std::uint64_t rank) {
  PyObject* object = value.object.get();
  switch (rank) {
    case 1:
      return to_python(real_vector(object, subject));
    case 2:
      return to_python(real_matrix(object, subject));
    case 3:
      return to_python(real_cube(object, subject));
    default:
      return fail(value_error("rank must be 1, 2 or 3"));
  }
}

// An engine error of another subsystem, rendered as prefix + message.
struct PrefixedError {
  std::string prefix;
  std::string text;
  std::string to_string() const { return prefix + text; }
};

Result<Ref> hook_error(std::string converter, std::uint64_t kind, std::string message) {
  if (converter == "bayesian_forecast") {
    BayesianForecastError error{static_cast<BayesianForecastError::Kind>(kind), std::move(message)};
    return fail(bayesian_forecast_error(error));
  }
  const PrefixedError error{"matrix is not positive definite: ", std::move(message)};
  if (converter == "state_space") return fail(state_space_error(error));
  if (converter == "inference") return fail(inference_error(error));
  return fail(value_error("unknown converter"));
}

Result<PathArray> paths_from(PyObject* value) {
  Result<NdArray<double>> cube = real_array(value, "paths", 3);
  if (!cube) return fail(std::move(cube.error()));
  PathArray paths(std::vector<std::uint64_t>(cube->shape[0], cube->shape[1]), cube->shape[2]);
  std::copy(cube->values.begin(), cube->values.end(), paths.values().begin());
  return paths;
}

// `mode` picks the generic: "array" (one probability), "interval" (a level) or "values" (the
// probabilities). `extra_rows` makes the quantile operation answer that many rows more than asked.
Result<Ref> hook_quantiles(Object paths_value, std::string mode, std::vector<double> arguments,
                           Maybe<std::int64_t> extra) {
  const std::int64_t extra_rows = extra.value_or(0);
  Result<PathArray> paths = paths_from(paths_value.object.get());
  if (!paths) return fail(std::move(paths.error()));
  const PathArray& stored = *paths;
  std::vector<double> asked;
  QuantileOperation operation = [&](std::span<const double> p) -> QuantileRows {
    asked.assign(p.begin(), p.end());
    QuantileRows rows = fc::path_quantiles(stored, p);
    if (rows && extra_rows > 0) rows->push_back(rows->back());
    if (rows && extra_rows < 0) rows->pop_back();
    return rows;
  };
  Result<Ref> answer;
  if (mode == "array") {
    answer = quantile_array(operation, arguments.at(0));
  } else if (mode == "interval") {
    answer = quantile_interval(operation, arguments.at(0));
  } else {
    Result<std::vector<std::vector<double>>> rows = quantile_values(arguments, operation);
    if (!rows) return fail(std::move(rows.error()));
    answer = to_python(std::move(*rows));
  }
  if (!answer) return answer;
  // The probabilities the engine was asked for, then the answer.
  Result<Ref> probabilities = to_python(asked);
  if (!probabilities) return probabilities;
  return make_tuple({std::move(*probabilities), std::move(*answer)});
}

struct Draw {
  double value = 0.0;
  std::vector<double> vector;
};

// (chain, draw), (chain, draw, k) and (chain, draw, step) arrays of `chains` chains of `draws` draws.
Result<Ref> hook_builders(std::uint64_t chains, std::uint64_t draws, std::uint64_t k, std::uint64_t steps) {
  std::vector<std::vector<Draw>> posterior(chains);
  for (std::uint64_t c = 0; c < chains; ++c) {
    for (std::uint64_t d = 0; d < draws; ++d) {
      Draw draw{static_cast<double>(c * 100 + d), {}};
      for (std::uint64_t j = 0; j < k; ++j) draw.vector.push_back(static_cast<double>(c * 100 + d * 10 + j));
      posterior[c].push_back(std::move(draw));
    }
  }
  Result<Ref> scalars = draw_array(posterior, [](const Draw& d) { return d.value; });
  Result<Ref> vectors = draw_vector_array(posterior, k, [](const Draw& d) -> const std::vector<double>& {
    return d.vector;
  });
  PathArray paths(std::vector<std::uint64_t>(chains, draws), steps);
  for (std::size_t i = 0; i < paths.values().size(); ++i) paths.values()[i] = static_cast<double>(i);
  Result<Ref> owned = path_array(paths);
  auto shared = std::make_shared<const PathArray>(std::move(paths));
  Result<Ref> viewed = path_array(shared, *shared);
  if (!scalars) return scalars;
  if (!vectors) return vectors;
  if (!owned) return owned;
  if (!viewed) return viewed;
  return make_tuple({std::move(*scalars), std::move(*vectors), std::move(*owned), std::move(*viewed)});
}

// Fails in engine work as a state-space call does when one of its blocks cannot be allocated.
Result<int> hook_allocation_failure(std::string label, std::uint64_t times, std::uint64_t width, std::uint64_t depth) {
  return interruptible([&]() -> int {
    throw zorvik_core::state_space::AllocationFailure(label, {times, width, depth});
  });
}

}  // namespace

Status add_forecast_test_hooks(Module& module) {
  const FunctionDef* functions[] = {
      function<&hook_real_array>("forecast_real_array(value, subject, rank)\n--\n\n"),
      function<&hook_error>("forecast_error(converter, kind, message)\n--\n\n"),
      function<&hook_quantiles>("forecast_quantiles(paths, mode, arguments, extra_rows=0)\n--\n\n"),
      function<&hook_builders>("forecast_builders(chains, draws, k, steps)\n--\n\n"),
      function<&hook_allocation_failure>("state_space_allocation_failure(label, times, width, depth)\n--\n\n"),
  };
  for (const FunctionDef* def : functions) {
    Status added = module.add_function(*def);
    if (!added) return added;
  }
  return {};
}

}  // namespace zorvik_py
