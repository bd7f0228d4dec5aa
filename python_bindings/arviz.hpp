// Export to ArviZ. ArviZ is imported only when an export is asked for, and reached through ordinary Python
// calls. Two generations of its interface exist: generation 0, whose `from_dict` takes the groups as
// keyword arguments and returns an InferenceData with groups as attributes, and generation 1 and later,
// whose `from_dict` takes one dict of groups and returns a DataTree whose groups are items holding a
// `dataset`. The version rule and the group passing are shared by every result class that exports.
#pragma once

#include <cstdint>
#include <vector>

#include "python_bindings/bridge/bridge.hpp"

namespace zorvik_py {

// The generation of the imported `arviz` module: the leading decimal number of its `__version__`.
bridge::Result<std::uint64_t> arviz_api_generation(PyObject* arviz);

// Calls the module's `from_dict` in the form the generation expects; the groups dict is released after it.
bridge::Result<bridge::Ref> arviz_from_groups_versioned(PyObject* arviz, std::uint64_t generation, bridge::Ref groups);

// Relabels the draw axis of a thinned posterior predictive group with the posterior draw labels at the kept
// positions; `idata` is left unchanged when a step fails.
bridge::Status assign_posterior_predictive_draw_coords(std::uint64_t generation, PyObject* idata,
                                                       const std::vector<std::uint64_t>& kept);

// `FitResult.to_arviz`.
bridge::MethodEntry fit_to_arviz_method();

}  // namespace zorvik_py
