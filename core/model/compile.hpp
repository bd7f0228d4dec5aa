// The compiler: a model specification with named data becomes a graph over one flat vector of unconstrained
// parameters, with the rules for displaying sampled parameters and the names of its likelihoods.
//
// Hierarchical Normal priors are non-centred automatically; priors used in matrix products become vector
// parameters; sums of parameter-times-data terms collapse into one linear-predictor node. Every walk over an
// expression is iterative, so trees of any depth compile without exhausting the native stack.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/graph/graph.hpp"
#include "core/model/spec.hpp"
#include "core/model/validate.hpp"

namespace zorvik_core::model::compile {

using spec::CompiledDefinition;
using spec::DisplayParamSpec;
using spec::LikelihoodSpec;
using spec::ModelError;
using spec::ModelSpec;
using spec::MuExpr;
using spec::NamedMatrices;
using spec::NamedVectors;
using spec::PriorSpec;
using validate::ValueNodes;

using Status = std::expected<void, ModelError>;
// Parameter name -> (first coordinate, length) of every vector parameter.
using VectorParams = std::unordered_map<std::string, graph::ParamSpan>;
// Parameter name -> column count of the matrix it multiplies.
using MatrixProducts = std::unordered_map<std::string, std::uint64_t>;

// The most coordinates a compiled model may have; declared sizes come from outside input and are checked
// against it before anything is allocated.
inline constexpr std::uint64_t coordinate_limit = 25'000'000;

std::expected<CompiledDefinition, ModelError> compile(const ModelSpec& spec, const NamedVectors& vectors,
                                                      const NamedMatrices& matrices);

// Appends one prior: its coordinates, value node, term and display entries.
Status build_prior_into_graph(const PriorSpec& prior, graph::Graph& graph, VectorParams& vector_params,
                              ValueNodes& value_nodes, const MatrixProducts& matrix_products,
                              std::vector<DisplayParamSpec>& display);

// A Normal prior with a parameter among its hyperparameters that is not the parameter of a matrix product.
bool should_auto_noncenter(const PriorSpec& prior, const MatrixProducts& matrix_products);

// Plain entries for the coordinates first .. dim.
void append_raw_display_params(std::vector<DisplayParamSpec>& display, const graph::Graph& graph,
                               std::uint64_t first);

// The matrix-product map of every MatVec in likelihood means, potentials and deterministics.
std::expected<MatrixProducts, ModelError> collect_matvec_params(const ModelSpec& spec,
                                                                const NamedMatrices& matrices);

Status build_likelihood_into_graph(graph::Graph& graph, const LikelihoodSpec& likelihood,
                                   const NamedVectors& vectors, const NamedMatrices& matrices,
                                   const VectorParams& vector_params, const ValueNodes& value_nodes);

// The scale node of a likelihood.
std::expected<graph::NodeId, ModelError> resolve_sigma(const spec::SigmaSpec& sigma, graph::Graph& graph,
                                                       const ValueNodes& value_nodes);

// The node computing an expression; linear sub-expressions become linear predictors.
std::expected<graph::NodeId, ModelError> build_mu_expr(graph::Graph& graph, const MuExpr& expr,
                                                       const NamedVectors& vectors, const NamedMatrices& matrices,
                                                       const VectorParams& vector_params,
                                                       const ValueNodes& value_nodes);

// The linear form of an expression: (parameter, data key) terms in order and an optional intercept.
struct LinearForm {
  struct Term {
    std::string param;
    std::string key;
    bool operator==(const Term&) const = default;
  };
  std::vector<Term> terms;
  std::optional<std::variant<double, std::string>> intercept;  // a constant or a parameter name
};
// The linear form when the expression is a tree of Add nodes over parameter-times-data terms and at most one
// Param or Const; nullopt otherwise.
std::optional<LinearForm> try_extract_linear(const MuExpr& expr);

// The value node of a scalar parameter.
std::expected<graph::NodeId, ModelError> lookup_param_value_node(const std::string& name,
                                                                 const ValueNodes& value_nodes,
                                                                 std::string_view context);

}  // namespace zorvik_core::model::compile
