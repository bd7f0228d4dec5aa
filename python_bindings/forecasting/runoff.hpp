// The Python face of the claim-count runoff model: `DirichletMultinomialRunoff` (the prior: Dirichlet lag
// concentrations with a final tail category and the Gamma prior of unknown cohort intensities) and
// `RunoffFit` (its posterior). The fit converts the triangle with the interpreter lock held and samples
// with it released; the fit's getters lay the engine's flat draw blocks out as new NumPy arrays.
#pragma once

#include <memory>
#include <vector>

#include "core/families/runoff.hpp"
#include "python_bindings/bridge/bridge.hpp"

namespace zorvik_py {

struct PyRunoff {
  std::vector<double> alpha;  // regular lags, then the tail; at least two finite positive entries
  double total_shape = 2.0;
  double total_rate = 0.1;
  static const bridge::ClassDef<PyRunoff>& python_class();
};

struct PyRunoffFit {
  std::shared_ptr<const zorvik_core::runoff::RunoffPosterior> posterior;
  static const bridge::ClassDef<PyRunoffFit>& python_class();
};

// `DirichletMultinomialRunoff`, then `RunoffFit`.
bridge::Status register_runoff(bridge::Module& module);

}  // namespace zorvik_py
