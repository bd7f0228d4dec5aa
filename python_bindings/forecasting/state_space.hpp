// The Python face of the linear Gaussian state-space model: `LinearGaussianStateSpace` (constructor, four
// builders, time-varying observation rows) and the records its filter, smoother and Gaussian forecast
// return, `KalmanFilterResult`, `KalmanSmootherResult` and `ForecastResult`. Engine work runs with the
// interpreter lock released and stops on Ctrl-C (KeyboardInterrupt); every refusal of the model description
// or of the engine becomes StateSpaceError with the engine's own text, and a block of a result that cannot
// be allocated a MemoryError naming it. No object changes after it is made.
#pragma once

#include <cstdint>
#include <memory>

#include "core/state_space/state_space.hpp"
#include "python_bindings/bridge/bridge.hpp"

namespace zorvik_py {

struct PyLinearGaussianStateSpace {
  zorvik_core::state_space::LinearGaussianStateSpace model;
  static const bridge::ClassDef<PyLinearGaussianStateSpace>& python_class();
};

// The result records are shared with the arrays that view them, so a property hands NumPy the stored
// block itself (read-only) instead of a copy.
struct PyKalmanFilterResult {
  std::shared_ptr<const zorvik_core::state_space::KalmanFilterResult> record;
  std::uint64_t dimension = 0;
  static const bridge::ClassDef<PyKalmanFilterResult>& python_class();
};

struct PyKalmanSmootherResult {
  std::shared_ptr<const zorvik_core::state_space::KalmanSmootherResult> record;
  std::uint64_t dimension = 0;
  static const bridge::ClassDef<PyKalmanSmootherResult>& python_class();
};

struct PyForecastResult {
  std::shared_ptr<const zorvik_core::state_space::ForecastResult> record;
  std::uint64_t dimension = 0;
  static const bridge::ClassDef<PyForecastResult>& python_class();
};

// `LinearGaussianStateSpace`, `KalmanFilterResult`, `KalmanSmootherResult`, `ForecastResult`, in this order.
bridge::Status register_state_space(bridge::Module& module);

}  // namespace zorvik_py
