// Test-only hooks for fits: variants of a fit that no sampler or artifact can produce, to reach the
// checks the result methods keep for them.
#include <memory>
#include <utility>

#include "core/model/fit.hpp"
#include "python_bindings/bridge/bridge.hpp"
#include "python_bindings/errors.hpp"
#include "python_bindings/modelling/fit_result.hpp"
#include "python_bindings/modelling/prediction_binding.hpp"

namespace zorvik_py {

namespace {

using namespace bridge;
using zorvik_core::model::fit::ModelFit;

// The same fit with its transition records cut: the last post-warm-up transition of `chain` removed, or,
// with `drop_chain`, the last chain's records removed altogether.
Result<FitResult> telemetry_variant(Shared<FitResult> self, std::uint64_t chain, bool drop_chain) {
  const ModelFit& fit = *self->fit;
  zorvik_core::sampler::SampleResult result = *fit.posterior();
  if (drop_chain) {
    if (!result.transitions.empty()) result.transitions.pop_back();
  } else if (chain < result.transitions.size() && !result.transitions[chain].empty()) {
    result.transitions[chain].pop_back();
  }
  auto made = ModelFit::from_shared(fit.model(), fit.binding(),
                                    std::make_shared<const zorvik_core::sampler::SampleResult>(std::move(result)));
  if (!made) return fail(model_error(std::move(made.error())));
  return FitResult{std::make_shared<const ModelFit>(std::move(*made))};
}

// The shaping step of the result dicts, on any values and shape.
Result<Ref> hook_shaped_array(std::vector<double> values, std::vector<std::size_t> shape) {
  return shaped_array(std::move(values), std::move(shape));
}

}  // namespace

Status add_fit_test_hooks(Module& module) {
  Status added = module.add_function(*function<&telemetry_variant>("telemetry_variant(fit, chain, drop_chain)\n--\n\n"));
  if (!added) return added;
  return module.add_function(*function<&hook_shaped_array>("shaped_array(values, shape)\n--\n\n"));
}

}  // namespace zorvik_py
