// The expression language of model specifications: the mean of every likelihood, every potential and every
// deterministic output is one `MuExpr` tree.
//
// Trees come from user code and may be arbitrarily deep (a Python loop that adds one term at a time builds a
// chain as long as the loop), so nothing here recurses on the tree: copying, destroying and every walk use
// an explicit stack.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/graph.hpp"

namespace zorvik_core::model::spec {

using graph::ElementwiseOp;

class MuExpr {
 public:
  // Tags in declared order; the order is also that of the kind names in reader messages.
  enum class Kind : std::uint8_t {
    Data = 0,
    Gather = 1,
    Unary = 2,
    Binary = 3,
    Sum = 4,
    Const = 5,
    ParamTimesData = 6,
    Add = 7,
    Param = 8,
    MatVec = 9,
  };
  static constexpr std::size_t kind_count = 10;

  // ----- makers, one per kind
  static MuExpr data(std::string key);
  static MuExpr gather(std::string param_name, std::string data_key);
  static MuExpr unary(ElementwiseOp op, MuExpr operand);
  static MuExpr binary(ElementwiseOp op, MuExpr left, MuExpr right);
  static MuExpr sum(MuExpr operand);
  static MuExpr constant(double value);
  static MuExpr param_times_data(std::string param_name, std::string data_key);
  static MuExpr add(MuExpr left, MuExpr right);
  static MuExpr param(std::string name);
  static MuExpr mat_vec(std::string param_name, std::string data_key);

  MuExpr() = default;  // Const(0.0)
  MuExpr(const MuExpr& other);
  // A moved-from tree is left as Const(0.0): keeping its kind without its operands would break the shape
  // every walk relies on.
  MuExpr(MuExpr&& other) noexcept;
  MuExpr& operator=(const MuExpr& other);
  MuExpr& operator=(MuExpr&& other) noexcept;
  ~MuExpr();

  Kind kind() const { return kind_; }
  // Unary and Binary.
  ElementwiseOp op() const { return op_; }
  // Const.
  double value() const { return value_; }
  // The key of Data, the name of Param, the `param_name` of Gather, ParamTimesData and MatVec.
  const std::string& name() const { return name_; }
  // The `data_key` of Gather, ParamTimesData and MatVec.
  const std::string& data_key() const { return key_; }
  // Data key for Data; for the other keyed kinds `data_key`.
  const std::string& key() const { return kind_ == Kind::Data ? name_ : key_; }
  // Operand of Unary and Sum; left operand of Binary and Add. Null for leaves.
  const MuExpr* left() const { return left_.get(); }
  // Right operand of Binary and Add. Null otherwise.
  const MuExpr* right() const { return right_.get(); }
  MuExpr* left_mut() { return left_.get(); }
  MuExpr* right_mut() { return right_.get(); }
  // Number of operands: 0, 1 (Unary, Sum) or 2 (Binary, Add).
  int arity() const { return right_ ? 2 : (left_ ? 1 : 0); }

  // Whether the shape of the tree makes the expression one number.
  bool is_scalar() const;

  // Structural equality (constants compared bit for bit, so NaN equals the same NaN).
  bool operator==(const MuExpr& other) const;

  // Number of nodes of the tree.
  std::uint64_t node_count() const;
  // Height of the tree: 1 for a leaf.
  std::uint64_t depth() const;

 private:
  // Moves the operands out for iterative destruction.
  void release_children(std::vector<std::unique_ptr<MuExpr>>& out);
  void copy_fields_from(const MuExpr& other);

  Kind kind_ = Kind::Const;
  ElementwiseOp op_ = ElementwiseOp::Add;
  double value_ = 0.0;
  std::string name_;
  std::string key_;
  std::unique_ptr<MuExpr> left_;
  std::unique_ptr<MuExpr> right_;
};

// The kind's name ("Data" ... "MatVec").
std::string_view kind_name(MuExpr::Kind kind);

// Every parameter name the expression mentions, depth first, left operand before right; one copy per
// occurrence, appended to `names`.
void collect_expr_param_names(const MuExpr& expr, std::vector<std::string>& names);

// The nodes of a tree in pre-order (a node, then its left subtree, then its right subtree), with the size of
// each subtree, so that walks that need facts about sub-trees compute them once from the last node back.
// The left child of node i is i + 1 and its right child i + 1 + size[i + 1].
struct PreOrder {
  std::vector<const MuExpr*> nodes;
  std::vector<std::uint64_t> size;

  explicit PreOrder(const MuExpr& root);
  std::uint64_t left(std::uint64_t i) const { return i + 1; }
  std::uint64_t right(std::uint64_t i) const { return i + 1 + size[i + 1]; }
};

}  // namespace zorvik_core::model::spec
