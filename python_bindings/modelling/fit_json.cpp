/*
 * Gives FitResult its JSON save and load. `to_json` serialises the shared fit, and the static
 * `from_json` builds a new FitResult from text. Each runs the engine call with the interpreter
 * lock released and turns an engine error into a model error.
 */
#include "python_bindings/modelling/fit_json.hpp"

#include <memory>
#include <string>
#include <utility>

#include "core/model/fit.hpp"
#include "python_bindings/errors.hpp"
#include "python_bindings/modelling/fit_result.hpp"

namespace zorvik_py {

namespace {

using bridge::fail;
using bridge::Result;
using zorvik_core::model::fit::ModelFit;

Result<std::string> to_json(bridge::Shared<FitResult> self) {
  const ModelFit& fit = *self->fit;
  // The lambda captures `fit` by reference; the shared handle in `self` keeps the fit alive while
  // the lock is released.
  auto text = bridge::without_lock([&] { return fit.to_json(); });
  if (!text) return fail(model_error(std::move(text.error())));
  return std::move(*text);
}

Result<FitResult> from_json(std::string text) {
  auto fit = bridge::without_lock([&] { return ModelFit::from_json(text); });
  if (!fit) return fail(model_error(std::move(fit.error())));
  // The restored fit gets a new, read-only shared owner, so it is not shared with any existing
  // FitResult.
  return FitResult{std::make_shared<const ModelFit>(std::move(*fit))};
}

}  // namespace

std::vector<bridge::MethodEntry> fit_json_methods() {
  return {
      bridge::method<&to_json>("to_json",
                               "to_json($self)\n--\n\nVersioned JSON including bound training data, stored graph "
                               "draws, and sampler telemetry."),
      bridge::static_method<&from_json>("from_json", "from_json(text)\n--\n\n"),
  };
}

}  // namespace zorvik_py
