// Entry point of the extension module: start-up once per process and the module body, which registers
// every class, function, constant and exception class in one fixed order. Each name is appended to
// `__all__` as it is added, so that order is part of the module's interface.
#include <atomic>
#include <cstdint>

#include "python_bindings/modelling/batch.hpp"
#include "python_bindings/bridge/bridge.hpp"
#include "python_bindings/modelling/builder.hpp"
#include "python_bindings/modelling/compiled.hpp"
#include "python_bindings/errors.hpp"
#include "python_bindings/forecasting/ar.hpp"
#include "python_bindings/forecasting/dynamic_glm.hpp"
#include "python_bindings/forecasting/forecast_batch.hpp"
#include "python_bindings/forecasting/forecast_support.hpp"
#include "python_bindings/forecasting/hierarchical.hpp"
#include "python_bindings/forecasting/hurdle.hpp"
#include "python_bindings/forecasting/local_level.hpp"
#include "python_bindings/forecasting/regression.hpp"
#include "python_bindings/forecasting/runoff.hpp"
#include "python_bindings/forecasting/seasonal.hpp"
#include "python_bindings/forecasting/state_space.hpp"
#include "python_bindings/forecasting/structural.hpp"
#include "python_bindings/forecasting/trend.hpp"
#include "python_bindings/modelling/expressions.hpp"
#include "python_bindings/modelling/fit_result.hpp"
#include "python_bindings/modelling/sampling.hpp"

namespace zorvik_py {

#ifdef ZORVIK_TEST_HOOKS
// Test-only classes and functions, placed on the private attribute `_test_hooks` of a test build.
bridge::Status add_test_hooks(PyObject* module);
#endif

namespace {

using bridge::Module;
using bridge::Status;

Status add_version(Module& module) {
  bridge::Result<bridge::Ref> version = bridge::to_python("0.13.0");
  if (!version) {
    return bridge::fail(std::move(version.error()));
  }
  return module.add("__version__", version->get());
}

Status add_exception_classes(Module& module) {
  const std::pair<const char*, PyObject* (*)()> classes[] = {
      {"ParameterError", &parameter_error_class},
      {"StateSpaceError", &state_space_error_class},
      {"InferenceError", &inference_error_class},
  };
  for (auto [name, cls] : classes) {
    Status added = module.add(name, cls());
    if (!added) {
      return added;
    }
  }
  return {};
}

// The general modelling classes, in their registration order.
Status add_modelling_classes(Module& module) {
  for (Status (*add)(Module&) : {
           +[](Module& m) { return m.add_class<ModelBuilder>(); },
           +[](Module& m) { return m.add_class<ModelSpecObject>(); },
           +[](Module& m) { return m.add_class<ParamRef>(); },
           +[](Module& m) { return m.add_class<VectorParamRef>(); },
           +[](Module& m) { return m.add_class<Expr>(); },
           +[](Module& m) { return m.add_class<FitResult>(); },
           +[](Module& m) { return m.add_class<BatchResult>(); },
           +[](Module& m) { return m.add_class<CompiledModel>(); },
           +[](Module& m) { return m.add_class<BoundModel>(); },
           +[](Module& m) { return m.add_class<BatchFit>(); },
       }) {
    Status added = add(module);
    if (!added) {
      return added;
    }
  }
  return {};
}

// The module functions, in their registration order.
Status add_module_functions(Module& module) {
  Status added = module.add_function(sample_function());
  if (added) {
    added = module.add_function(batch_sample_function());
  }
  if (added) {
    added = module.add_function(sample_prior_predictive_function());
  }
  return added;
}

using Step = Status (*)(Module&);

// The module body, in its fixed order. A step whose classes are not built yet is an empty slot; it is
// filled in place when they are, so the order of the names that exist is already the final order.
constexpr Step kModuleBody[] = {
    &register_dynamic_glm,   // 1. dynamic GLM classes and factory functions
    &register_hurdle,        // 2. hurdle classes and hurdle_lognormal_logp
    &register_regression,    // 3. regression classes and fourier_design
    +[](Module& m) {         // 4. structural classes, added by the body itself in this order
      Status added = m.add_class<PyVarianceParameter>();
      if (added) added = m.add_class<PyStructuralComponent>();
      if (added) added = m.add_class<PyStructuralModel>();
      if (added) added = m.add_class<PyStructuralFit>();
      if (added) added = m.add_class<PyStructuralForecast>();
      return added;
    },
    &register_runoff,        // 5. runoff classes
    &register_forecast_batch,  // 6. forecast_cell_seed and the batch-forecast classes
    &register_state_space,   // 7. state-space classes
    &register_forecast_support,  // 8. _empirical_quantiles and InverseGammaPrior
    &register_hierarchical,  // 9. hierarchical classes
    &register_local_level,   // 10. local-level classes
    &register_seasonal,      // 11. seasonal classes
    &register_trend,         // 12. trend classes
    &register_ar,            // 13. autoregression classes, BayesianAR alias after BayesianAutoRegression
    &add_version,            // 14. __version__
    &add_modelling_classes,  // 15. general modelling classes
    &add_exception_classes,  // 16. exception classes
    &add_module_functions,   // 17. sample, batch_sample, sample_prior_predictive
};
static_assert(std::size(kModuleBody) == 17);

Status module_body(PyObject* object) {
  Module module(object);
  for (Step step : kModuleBody) {
    if (step == nullptr) {
      continue;
    }
    Status done = step(module);
    if (!done) {
      return done;
    }
  }
#ifdef ZORVIK_TEST_HOOKS
  return add_test_hooks(object);
#else
  return {};
#endif
}

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_zorvik",
    "",  // the module's docstring is the empty text
    0,   // no per-module state; a later import in this interpreter runs the entry point again
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The first interpreter that imported the module (-1 while unset) and the module once made.
std::atomic<std::int64_t> first_interpreter{-1};
PyObject* module_object = nullptr;

bridge::Result<bridge::Ref> start_up() {
  std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter < 0) {
    return bridge::fetched();
  }
  std::int64_t expected = -1;
  if (!first_interpreter.compare_exchange_strong(expected, interpreter) && expected != interpreter) {
    return bridge::fail(bridge::import_error(
        "zorvik does not support sub-interpreters: it can only be imported in the first interpreter that "
        "imported it"));
  }
  if (module_object != nullptr) {
    return bridge::Ref::borrow(module_object);
  }
  bridge::Result<bridge::Ref> module = bridge::check(PyModule_Create2(&module_definition, PYTHON_ABI_VERSION));
  if (!module) {
    return module;
  }
  Status filled = module_body(module->get());
  if (!filled) {
    return bridge::fail(std::move(filled.error()));  // the half-built module is released here
  }
  if (module_object == nullptr) {
    module_object = bridge::Ref(*module).release();  // kept for the life of the process
  }
  return bridge::Ref::borrow(module_object);
}

}  // namespace

}  // namespace zorvik_py

PyMODINIT_FUNC PyInit__zorvik(void) {
  return zorvik_py::bridge::guard([] { return zorvik_py::start_up(); });
}
