// The expression objects of the modelling language: `Expr` (a tree), `ParamRef` (a scalar parameter) and
// `VectorParamRef` (a vector parameter), with their Python operators and the one coercion of a Python
// operand into an expression operand.
//
// Objects are immutable, so a tree is held as shared, never-changed nodes: an operator makes one new node
// over its operands instead of copying them. A Python loop that adds 10^5 terms therefore costs 10^5 node
// allocations, not 10^10 node copies. The engine's `MuExpr` is made from a tree (iteratively) when a
// declaration receives it. Nothing here recurses on a tree, so trees of any depth are built, converted and
// freed without exhausting the native stack.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/expr.hpp"
#include "python_bindings/bridge/bridge.hpp"

namespace zorvik_py {

using zorvik_core::graph::ElementwiseOp;
using zorvik_core::model::spec::MuExpr;

struct ExprNode;
using ExprTree = std::shared_ptr<const ExprNode>;

// One node of a shared tree; the fields mirror `MuExpr`.
struct ExprNode {
  MuExpr::Kind kind = MuExpr::Kind::Const;
  ElementwiseOp op = ElementwiseOp::Add;
  double value = 0.0;
  std::string name;      // key of Data; parameter name of Param, Gather, ParamTimesData, MatVec
  std::string data_key;  // data key of Gather, ParamTimesData, MatVec
  ExprTree left;         // operand of Unary and Sum; first operand of Binary and Add
  ExprTree right;        // second operand of Binary and Add

  ExprNode() = default;
  ExprNode(const ExprNode&) = delete;
  ExprNode& operator=(const ExprNode&) = delete;
  // Releases a long chain of operands with an explicit stack.
  ~ExprNode();
};

namespace tree {
ExprTree data(std::string key);
ExprTree constant(double value);
ExprTree param(std::string name);
ExprTree gather(std::string param_name, std::string data_key);
ExprTree param_times_data(std::string param_name, std::string data_key);
ExprTree mat_vec(std::string param_name, std::string data_key);
ExprTree unary(ElementwiseOp op, ExprTree operand);
ExprTree sum(ExprTree operand);
ExprTree add(ExprTree left, ExprTree right);
ExprTree binary(ElementwiseOp op, ExprTree left, ExprTree right);
}  // namespace tree

// Most nodes a tree may expand to when it becomes an engine expression. A tree that reuses one operand
// twice per step doubles at every step; this refuses such a tree with a clear error instead of exhausting
// memory.
inline constexpr std::uint64_t expr_node_limit = 20'000'000;

// The engine expression of a tree, or ValueError when it would exceed `expr_node_limit` nodes.
bridge::Result<MuExpr> to_mu_expr(const ExprTree& tree);

// The first parameter named in the tree (left operand first, a name "<constant>" passed over), or
// "<constant>" when it names none.
std::string first_param_name(const ExprTree& tree);

struct Expr {
  ExprTree tree;
  std::optional<std::uint64_t> model_id;  // the builder that vouches for it, if any
  static const bridge::ClassDef<Expr>& python_class();
};

struct ParamRef {
  std::string name;
  std::uint64_t model_id = 0;
  static const bridge::ClassDef<ParamRef>& python_class();
};

struct VectorParamRef {
  std::string name;
  std::uint64_t model_id = 0;
  static const bridge::ClassDef<VectorParamRef>& python_class();
};

// An expression operand: a tree and the id of the builder it belongs to, if any.
struct Operand {
  std::optional<std::uint64_t> model_id;
  ExprTree tree;
};

// The one coercion of a Python value into an operand: an Expr, a ParamRef, a data-key str or a finite
// number. A VectorParamRef is refused with the vector message.
bridge::Result<Operand> extract_expr(PyObject* value);

// ParameterError: a vector parameter used where a single value is needed.
bridge::Error vector_refusal(std::string_view name);

}  // namespace zorvik_py
