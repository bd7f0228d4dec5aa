// Structure templates: data maps under which a specification compiles without the data it will later be
// bound to, so that a model is compiled once and bound to many datasets.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/model/spec.hpp"

namespace zorvik_core::model::validate {

using TemplateData = std::pair<spec::NamedVectors, spec::NamedMatrices>;
// Name of every VectorNormal prior -> its length.
using VectorNormalLengths = std::unordered_map<std::string, std::uint64_t>;

// The specification's own data plus a placeholder for every key it needs but lacks: [0.0] for keys read as
// data (0 is a valid group index), [1.0] for observed keys, and a 1 x n matrix of ones for the matrix of a
// VectorNormal parameter of length n.
std::expected<TemplateData, spec::ModelError> template_data_for_spec(const spec::ModelSpec& spec);

// Adds the placeholders of one expression.
std::expected<void, spec::ModelError> template_visit(const spec::MuExpr& expr, spec::NamedVectors& vectors,
                                                     spec::NamedMatrices& matrices,
                                                     const VectorNormalLengths& lengths);

}  // namespace zorvik_core::model::validate
