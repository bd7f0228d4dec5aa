/*
 * Builds MuExpr trees, whose nodes are one of ten kinds and own up to two operands through
 * unique_ptr, and walks them with explicit heap stacks instead of recursion. The makers set only
 * the kind and the fields that kind uses. Copy, move-assignment and destruction move operands onto
 * vectors, so a deep tree is copied or freed without a deep native call chain. PreOrder flattens a
 * tree with subtree sizes, and is_scalar, equality, node_count, depth and collect_expr_param_names
 * each run their own stack walk.
 */
#include "core/model/expr.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

namespace zorvik_core::model::spec {

namespace {

// Indexed by the Kind's underlying value, so this order must match the order of the Kind
// enumeration.
constexpr std::array<std::string_view, MuExpr::kind_count> kind_names = {
    "Data", "Gather", "Unary", "Binary", "Sum", "Const", "ParamTimesData", "Add", "Param", "MatVec"};

}  // namespace

std::string_view kind_name(MuExpr::Kind kind) { return kind_names[static_cast<std::size_t>(kind)]; }

// ----- makers

MuExpr MuExpr::data(std::string key) {
  MuExpr e;
  e.kind_ = Kind::Data;
  e.name_ = std::move(key);
  return e;
}

MuExpr MuExpr::gather(std::string param_name, std::string data_key) {
  MuExpr e;
  e.kind_ = Kind::Gather;
  e.name_ = std::move(param_name);
  e.key_ = std::move(data_key);
  return e;
}

MuExpr MuExpr::unary(ElementwiseOp op, MuExpr operand) {
  MuExpr e;
  e.kind_ = Kind::Unary;
  e.op_ = op;
  e.left_ = std::make_unique<MuExpr>(std::move(operand));
  return e;
}

MuExpr MuExpr::binary(ElementwiseOp op, MuExpr left, MuExpr right) {
  MuExpr e;
  e.kind_ = Kind::Binary;
  e.op_ = op;
  e.left_ = std::make_unique<MuExpr>(std::move(left));
  e.right_ = std::make_unique<MuExpr>(std::move(right));
  return e;
}

MuExpr MuExpr::sum(MuExpr operand) {
  MuExpr e;
  e.kind_ = Kind::Sum;
  e.left_ = std::make_unique<MuExpr>(std::move(operand));
  return e;
}

MuExpr MuExpr::constant(double value) {
  MuExpr e;
  e.kind_ = Kind::Const;
  e.value_ = value;
  return e;
}

MuExpr MuExpr::param_times_data(std::string param_name, std::string data_key) {
  // ParamTimesData and MatVec reuse gather to set the name and key, then overwrite only the kind.
  MuExpr e = gather(std::move(param_name), std::move(data_key));
  e.kind_ = Kind::ParamTimesData;
  return e;
}

MuExpr MuExpr::add(MuExpr left, MuExpr right) {
  MuExpr e;
  e.kind_ = Kind::Add;
  e.left_ = std::make_unique<MuExpr>(std::move(left));
  e.right_ = std::make_unique<MuExpr>(std::move(right));
  return e;
}

MuExpr MuExpr::param(std::string name) {
  MuExpr e;
  e.kind_ = Kind::Param;
  e.name_ = std::move(name);
  return e;
}

MuExpr MuExpr::mat_vec(std::string param_name, std::string data_key) {
  MuExpr e = gather(std::move(param_name), std::move(data_key));
  e.kind_ = Kind::MatVec;
  return e;
}

// ----- copying and destruction without recursion

void MuExpr::copy_fields_from(const MuExpr& other) {
  kind_ = other.kind_;
  op_ = other.op_;
  value_ = other.value_;
  name_ = other.name_;
  key_ = other.key_;
}

// Each destination node is allocated and given its fields before its operands are filled from the
// stack, so copy depth is bounded by heap memory rather than the call stack.
MuExpr::MuExpr(const MuExpr& other) {
  copy_fields_from(other);
  std::vector<std::pair<const MuExpr*, MuExpr*>> stack;
  stack.emplace_back(&other, this);
  while (!stack.empty()) {
    auto [src, dst] = stack.back();
    stack.pop_back();
    if (src->left_) {
      dst->left_ = std::make_unique<MuExpr>();
      dst->left_->copy_fields_from(*src->left_);
      stack.emplace_back(src->left_.get(), dst->left_.get());
    }
    if (src->right_) {
      dst->right_ = std::make_unique<MuExpr>();
      dst->right_->copy_fields_from(*src->right_);
      stack.emplace_back(src->right_.get(), dst->right_.get());
    }
  }
}

MuExpr::MuExpr(MuExpr&& other) noexcept
    : kind_(other.kind_),
      op_(other.op_),
      value_(other.value_),
      name_(std::move(other.name_)),
      key_(std::move(other.key_)),
      left_(std::move(other.left_)),
      right_(std::move(other.right_)) {
  // The moved-from expression is left as a Const 0.0 leaf with empty strings and no operands,
  // which its destructor frees at once.
  other.kind_ = Kind::Const;
  other.value_ = 0.0;
  other.name_.clear();
  other.key_.clear();
}

MuExpr& MuExpr::operator=(const MuExpr& other) {
  if (this != &other) {
    MuExpr copy(other);  // `other` may live inside this tree
    *this = std::move(copy);
  }
  return *this;
}

MuExpr& MuExpr::operator=(MuExpr&& other) noexcept {
  if (this != &other) {
    // Take `other` apart first: it may be a sub-tree of this one, which releasing our operands destroys.
    MuExpr taken;
    taken.copy_fields_from(other);
    taken.name_ = std::move(other.name_);
    taken.key_ = std::move(other.key_);
    taken.left_ = std::move(other.left_);
    taken.right_ = std::move(other.right_);
    // `other` may be a sub-tree of this one and is destroyed below; it is reset before that.
    other.kind_ = Kind::Const;
    other.value_ = 0.0;
    other.name_.clear();
    other.key_.clear();
    // The old operands are freed one node at a time through this vector, each node's children
    // detached before it dies, so no destructor recurses.
    std::vector<std::unique_ptr<MuExpr>> pending;
    release_children(pending);
    while (!pending.empty()) {
      std::unique_ptr<MuExpr> node = std::move(pending.back());
      pending.pop_back();
      node->release_children(pending);
    }
    // The taken fields and operands are installed only after the old tree is gone.
    copy_fields_from(taken);
    name_ = std::move(taken.name_);
    key_ = std::move(taken.key_);
    left_ = std::move(taken.left_);
    right_ = std::move(taken.right_);
  }
  return *this;
}

void MuExpr::release_children(std::vector<std::unique_ptr<MuExpr>>& out) {
  if (left_) out.push_back(std::move(left_));
  if (right_) out.push_back(std::move(right_));
}

MuExpr::~MuExpr() {
  if (!left_ && !right_) return;
  // A popped node has its children moved onto the vector before it is destroyed, so destruction
  // never goes more than one level deep.
  std::vector<std::unique_ptr<MuExpr>> pending;
  release_children(pending);
  while (!pending.empty()) {
    std::unique_ptr<MuExpr> node = std::move(pending.back());
    pending.pop_back();
    node->release_children(pending);
    // `node` now has no operands, so its destructor returns at once.
  }
}

// ----- walks

PreOrder::PreOrder(const MuExpr& root) {
  // Right is pushed before left so left pops first, giving root, then left subtree, then right
  // subtree.
  std::vector<const MuExpr*> stack{&root};
  while (!stack.empty()) {
    const MuExpr* e = stack.back();
    stack.pop_back();
    nodes.push_back(e);
    if (e->right()) stack.push_back(e->right());
    if (e->left()) stack.push_back(e->left());
  }
  // Sizes are summed from the back: in pre-order every child follows its parent, so a child's size
  // is final when its parent is reached. For Add(Param, Const) the nodes are [Add, Param, Const],
  // all start at 1, and Add ends at 3.
  size.assign(nodes.size(), 1);
  for (std::uint64_t i = nodes.size(); i-- > 0;) {
    const int arity = nodes[i]->arity();
    if (arity >= 1) size[i] += size[left(i)];
    if (arity == 2) size[i] += size[right(i)];
  }
}

bool MuExpr::is_scalar() const {
  // The rule is a conjunction over the operands, so it holds exactly when every node reached through Unary,
  // Binary and Add operands (stopping at Sum, whose operand does not matter) is a scalar kind.
  std::vector<const MuExpr*> stack{this};
  while (!stack.empty()) {
    const MuExpr* e = stack.back();
    stack.pop_back();
    switch (e->kind_) {
      case Kind::Sum:
      case Kind::Const:
      case Kind::Param:
        break;
      case Kind::Unary:
        stack.push_back(e->left());
        break;
      case Kind::Binary:
      case Kind::Add:
        stack.push_back(e->right());
        stack.push_back(e->left());
        break;
      case Kind::Data:
      case Kind::Gather:
      case Kind::ParamTimesData:
      case Kind::MatVec:
        // Any data-bearing kind reached outside a Sum makes the whole expression non-scalar.
        return false;
    }
  }
  return true;
}

bool MuExpr::operator==(const MuExpr& other) const {
  std::vector<std::pair<const MuExpr*, const MuExpr*>> stack;
  stack.emplace_back(this, &other);
  while (!stack.empty()) {
    auto [a, b] = stack.back();
    stack.pop_back();
    if (a->kind_ != b->kind_ || a->name_ != b->name_ || a->key_ != b->key_ || a->arity() != b->arity()) {
      return false;
    }
    // The op matters only for Unary and Binary; other kinds may hold any op without affecting
    // equality.
    if ((a->kind_ == Kind::Unary || a->kind_ == Kind::Binary) && a->op_ != b->op_) return false;
    // Const values are compared by bit pattern, so NaNs with identical bits compare equal while
    // 0.0 and -0.0 differ.
    if (a->kind_ == Kind::Const &&
        std::bit_cast<std::uint64_t>(a->value_) != std::bit_cast<std::uint64_t>(b->value_)) {
      return false;
    }
    if (a->left_) stack.emplace_back(a->left(), b->left());
    if (a->right_) stack.emplace_back(a->right(), b->right());
  }
  return true;
}

std::uint64_t MuExpr::node_count() const {
  // Counts every node once, in any order, since only the total is returned.
  std::uint64_t count = 0;
  std::vector<const MuExpr*> stack{this};
  while (!stack.empty()) {
    const MuExpr* e = stack.back();
    stack.pop_back();
    ++count;
    if (e->left()) stack.push_back(e->left());
    if (e->right()) stack.push_back(e->right());
  }
  return count;
}

std::uint64_t MuExpr::depth() const {
  std::uint64_t deepest = 0;
  std::vector<std::pair<const MuExpr*, std::uint64_t>> stack;
  // The root has depth 1 and each operand adds one to its parent's depth, so a lone leaf returns
  // 1.
  stack.emplace_back(this, 1);
  while (!stack.empty()) {
    auto [e, d] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, d);
    if (e->left()) stack.emplace_back(e->left(), d + 1);
    if (e->right()) stack.emplace_back(e->right(), d + 1);
  }
  return deepest;
}

// Appends, in pre-order, the name of every Param, Gather, ParamTimesData and MatVec node;
// duplicates are kept and names is not cleared first.
void collect_expr_param_names(const MuExpr& expr, std::vector<std::string>& names) {
  std::vector<const MuExpr*> stack{&expr};
  while (!stack.empty()) {
    const MuExpr* e = stack.back();
    stack.pop_back();
    switch (e->kind()) {
      case MuExpr::Kind::Param:
      case MuExpr::Kind::Gather:
      case MuExpr::Kind::ParamTimesData:
      case MuExpr::Kind::MatVec:
        names.push_back(e->name());
        break;
      default:
        break;
    }
    if (e->right()) stack.push_back(e->right());
    if (e->left()) stack.push_back(e->left());
  }
}

}  // namespace zorvik_core::model::spec
