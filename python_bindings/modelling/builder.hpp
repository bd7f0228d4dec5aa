// The model builder: a user declares parameters with priors, likelihoods over named data, deterministic
// outputs and custom density terms, then freezes the declarations into a `ModelSpec`. Declarations check
// only their own arguments, the owner of every reference they receive and, on a builder holding data,
// the data keys they read; checks across declarations run when the specification is built or compiled.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/model/spec.hpp"
#include "python_bindings/bridge/bridge.hpp"
#include "python_bindings/data_input.hpp"

namespace zorvik_py {

namespace spec = zorvik_core::model::spec;

// The next builder's id; the first builder of a process gets 1.
std::uint64_t peek_next_model_id();

struct ModelBuilder {
  std::uint64_t model_id = 0;
  // Declarations in order, the dimension names and the bound data.
  spec::ModelSpec declared;
  static const bridge::ClassDef<ModelBuilder>& python_class();
};

// The Python `ModelSpec`: one frozen specification, its bound data included, shared by every call that
// samples it (also while the interpreter lock is released).
struct ModelSpecObject {
  std::shared_ptr<const spec::ModelSpec> spec;
  static const bridge::ClassDef<ModelSpecObject>& python_class();
};

// ParameterError for a reference or expression of another builder.
bridge::Error foreign_param_error(std::string_view name, std::string_view context);

// An argument that is None or a dict (a subclass included); anything else is refused with the binding
// layer's "argument '{}': ..." TypeError.
bridge::Result<std::optional<bridge::Dict>> optional_dict(const bridge::Object& value, std::string_view name);

// The specification's bound data with a call's data dict laid over it, matrix storage checked.
bridge::Result<DataMaps> data_with(const spec::ModelSpec& model, std::optional<bridge::Dict> data);

// Compiles a specification with the given data; engine errors become ParameterError or ValueError.
bridge::Result<spec::CompiledDefinition> compile_python_model(const spec::ModelSpec& model,
                                                              const spec::NamedVectors& vectors,
                                                              const spec::NamedMatrices& matrices);

}  // namespace zorvik_py
