/*
 * Builds immutable, shared expression trees from the Python operators of `Expr`, `ParamRef` and
 * `VectorParamRef`, and turns a finished tree into the engine's `MuExpr`. Each number-protocol
 * slot either goes through `dispatch` or through a class-specific handler. The handler coerces the
 * other Python value with `extract_expr`, refuses operands from two different model ids, and makes
 * one new node over the two existing trees. `to_mu_expr`, `first_param_name` and the `ExprNode`
 * destructor all walk trees with explicit stacks. Vector parameters are refused in arithmetic;
 * only indexing and `@` build expressions from them.
 */
#include "python_bindings/modelling/expressions.hpp"

#include <cmath>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/model/validate.hpp"
#include "python_bindings/errors.hpp"

namespace zorvik_py {

using bridge::Error;
using bridge::fail;
using bridge::Ref;
using bridge::Result;
using bridge::Status;

// Moving the children onto a local stack before this node's members are destroyed keeps the
// release of a long chain from recursing through nested shared_ptr destructors, one native frame
// per level.
ExprNode::~ExprNode() {
  // Leaves, and nodes already emptied by an outer destructor's loop, have nothing to unwind and
  // return at once.
  if (!left && !right) {
    return;
  }
  std::vector<ExprTree> pending;
  if (left) {
    pending.push_back(std::move(left));
  }
  if (right) {
    pending.push_back(std::move(right));
  }
  while (!pending.empty()) {
    // Moving out of the stack gives this loop a reference of its own, so `use_count` below counts
    // the other owners plus this one.
    ExprTree node = std::move(pending.back());
    pending.pop_back();
    // The last owner takes the operands over, so the node dies childless; a node still shared elsewhere
    // keeps its operands. Trees are touched only with the interpreter lock held.
    if (node.use_count() == 1) {
      // The const_cast is needed because trees hold const nodes; it runs only when this local
      // handle is the sole owner, so no other tree loses the operands. When `node` leaves scope at
      // the end of the iteration, it is destroyed childless and its own destructor returns at the
      // first check.
      auto& owned = const_cast<ExprNode&>(*node);
      if (owned.left) {
        pending.push_back(std::move(owned.left));
      }
      if (owned.right) {
        pending.push_back(std::move(owned.right));
      }
    }
  }
}

namespace tree {

namespace {
// Returns a mutable node so the builders below can fill its fields before it is handed out as a
// const `ExprTree`.
std::shared_ptr<ExprNode> node(MuExpr::Kind kind) {
  auto made = std::make_shared<ExprNode>();
  made->kind = kind;
  return made;
}
// Leaf nodes carrying a name and, for Gather, ParamTimesData and MatVec, a data key; they have no
// operands.
ExprTree keyed(MuExpr::Kind kind, std::string name, std::string data_key) {
  auto made = node(kind);
  made->name = std::move(name);
  made->data_key = std::move(data_key);
  return made;
}
}  // namespace

// Data keeps its key in `name` and leaves `data_key` empty, which is the field `to_mu_expr` reads
// for Data.
ExprTree data(std::string key) { return keyed(MuExpr::Kind::Data, std::move(key), {}); }
// The value is stored as given; `extract_expr` rejects non-finite numbers before calling this.
ExprTree constant(double value) {
  auto made = node(MuExpr::Kind::Const);
  made->value = value;
  return made;
}
ExprTree param(std::string name) { return keyed(MuExpr::Kind::Param, std::move(name), {}); }
ExprTree gather(std::string param_name, std::string data_key) {
  return keyed(MuExpr::Kind::Gather, std::move(param_name), std::move(data_key));
}
ExprTree param_times_data(std::string param_name, std::string data_key) {
  return keyed(MuExpr::Kind::ParamTimesData, std::move(param_name), std::move(data_key));
}
ExprTree mat_vec(std::string param_name, std::string data_key) {
  return keyed(MuExpr::Kind::MatVec, std::move(param_name), std::move(data_key));
}
// The operand is shared, not copied: the new node only takes one more reference to the existing
// tree.
ExprTree unary(ElementwiseOp op, ExprTree operand) {
  auto made = node(MuExpr::Kind::Unary);
  made->op = op;
  made->left = std::move(operand);
  return made;
}
ExprTree sum(ExprTree operand) {
  auto made = node(MuExpr::Kind::Sum);
  made->left = std::move(operand);
  return made;
}
// Addition has its own node kind instead of Binary with op Add; `binary_expr` chooses this builder
// when the op is Add.
ExprTree add(ExprTree left, ExprTree right) {
  auto made = node(MuExpr::Kind::Add);
  made->left = std::move(left);
  made->right = std::move(right);
  return made;
}
ExprTree binary(ElementwiseOp op, ExprTree left, ExprTree right) {
  auto made = node(MuExpr::Kind::Binary);
  made->op = op;
  made->left = std::move(left);
  made->right = std::move(right);
  return made;
}

}  // namespace tree

Result<MuExpr> to_mu_expr(const ExprTree& root) {
  // Post-order over the expanded tree: a node is built once its operands are on the value stack. A shared
  // operand is expanded at every use, so the count of nodes built is checked as it grows.
  struct Frame {
    const ExprNode* node;
    bool expanded;
  };
  // The walk starts from the root, not yet expanded; each node is pushed twice, first to queue its
  // operands and then to be built.
  std::vector<Frame> frames{{root.get(), false}};
  std::vector<MuExpr> values;
  std::uint64_t built = 0;
  while (!frames.empty()) {
    Frame frame = frames.back();
    frames.pop_back();
    const ExprNode& n = *frame.node;
    if (!frame.expanded) {
      // Each unexpanded visit is counted, so a sub-tree used k times counts k times. Starting from
      // x = p and repeating x = x + x gives 2n+1 nodes after each step: 23 steps give 16,777,215
      // nodes, which is under the limit, while 24 steps give 33,554,431 and are refused.
      if (++built > expr_node_limit) {
        return fail(bridge::value_error("expression has more than " + std::to_string(expr_node_limit) +
                                        " nodes once expanded; build it without reusing growing sub-expressions"));
      }
      // Re-pushed as expanded before its operands, so it is popped only after both operands have
      // been built.
      frames.push_back({frame.node, true});
      // Right is pushed before left so the left operand is popped and built first; on `values`,
      // the first operand then sits below the second.
      if (n.right) {
        frames.push_back({n.right.get(), false});
      }
      if (n.left) {
        frames.push_back({n.left.get(), false});
      }
      continue;
    }
    switch (n.kind) {
      case MuExpr::Kind::Data:
        values.push_back(MuExpr::data(n.name));
        break;
      case MuExpr::Kind::Gather:
        values.push_back(MuExpr::gather(n.name, n.data_key));
        break;
      case MuExpr::Kind::ParamTimesData:
        values.push_back(MuExpr::param_times_data(n.name, n.data_key));
        break;
      case MuExpr::Kind::MatVec:
        values.push_back(MuExpr::mat_vec(n.name, n.data_key));
        break;
      case MuExpr::Kind::Param:
        values.push_back(MuExpr::param(n.name));
        break;
      case MuExpr::Kind::Const:
        values.push_back(MuExpr::constant(n.value));
        break;
      case MuExpr::Kind::Unary:
      case MuExpr::Kind::Sum: {
        // A one-operand node consumes the single value its operand left on top of the stack.
        MuExpr operand = std::move(values.back());
        values.pop_back();
        values.push_back(n.kind == MuExpr::Kind::Sum ? MuExpr::sum(std::move(operand))
                                                     : MuExpr::unary(n.op, std::move(operand)));
        break;
      }
      case MuExpr::Kind::Binary:
      case MuExpr::Kind::Add: {
        // The second operand was built last, so it is popped first.
        MuExpr second = std::move(values.back());
        values.pop_back();
        MuExpr first = std::move(values.back());
        values.pop_back();
        values.push_back(n.kind == MuExpr::Kind::Add ? MuExpr::add(std::move(first), std::move(second))
                                                     : MuExpr::binary(n.op, std::move(first), std::move(second)));
        break;
      }
    }
  }
  // After the root is built, exactly one value remains on the stack: the whole expression.
  return std::move(values.back());
}

std::string first_param_name(const ExprTree& root) {
  // The same marker is the fallback answer and a name to pass over, so a parameter literally named
  // "<constant>" is never reported.
  static const std::string constant_marker = "<constant>";
  // Pre-order, left operand first. A shared sub-tree already searched holds no answer, so it is skipped.
  std::vector<const ExprNode*> stack{root.get()};
  std::unordered_set<const ExprNode*> searched;
  while (!stack.empty()) {
    const ExprNode* n = stack.back();
    stack.pop_back();
    // `insert` reports false for a node reached again through another parent; its sub-tree was
    // already searched.
    if (!searched.insert(n).second) {
      continue;
    }
    switch (n->kind) {
      case MuExpr::Kind::Param:
      case MuExpr::Kind::Gather:
      case MuExpr::Kind::ParamTimesData:
      case MuExpr::Kind::MatVec:
        // Only these four kinds carry a parameter name in `name`; a Data node's `name` is a data
        // key and is not considered.
        if (n->name != constant_marker) {
          return n->name;
        }
        break;
      default:
        break;
    }
    // Right is pushed before left so the left operand is popped first, giving the left-first order
    // promised by the declaration.
    if (n->right) {
      stack.push_back(n->right.get());
    }
    if (n->left) {
      stack.push_back(n->left.get());
    }
  }
  return constant_marker;
}

// The message names both ways a vector parameter can enter an expression: indexing by a group key,
// which gives Gather, and `@`, which gives MatVec.
Error vector_refusal(std::string_view name) {
  std::string n(name);
  return Error::deferred(&parameter_error_class,
                         "vector parameter '" + n +
                             "' has no single value, so it cannot be used directly in arithmetic. Select one "
                             "element per observation with " +
                             n + "['group_key'], or take a matrix-vector product with " + n + " @ 'matrix_key'.");
}

namespace {

// Used when a value is none of the accepted operand kinds.
const char* const kUnsupportedOperand =
    "expected a numeric constant, a parameter, an expression, or a data key string (e.g. beta * 'x')";

// Three outcomes: an error, an empty optional when the object is not a T, or a shared handle to
// the instance.
template <class T>
Result<std::optional<bridge::Shared<T>>> as_instance(PyObject* object) {
  return bridge::shared_if_instance<T>(object);
}

}  // namespace

// Values are tried in a fixed order: Expr, ParamRef, VectorParamRef, str, then number. Strings are
// tested before the float conversion. Strings and numbers get no model id, so they combine with
// any model's expression.
Result<Operand> extract_expr(PyObject* value) {
  auto expr = as_instance<Expr>(value);
  if (!expr) {
    return fail(std::move(expr.error()));
  }
  if (*expr) {
    // The existing tree is shared into the operand; nothing is copied.
    return Operand{(**expr)->model_id, (**expr)->tree};
  }
  auto param = as_instance<ParamRef>(value);
  if (!param) {
    return fail(std::move(param.error()));
  }
  if (*param) {
    // A fresh Param leaf is made for each use of the reference.
    return Operand{(**param)->model_id, tree::param((**param)->name)};
  }
  auto vector = as_instance<VectorParamRef>(value);
  if (!vector) {
    return fail(std::move(vector.error()));
  }
  if (*vector) {
    return fail(vector_refusal((**vector)->name));
  }
  // Any str is taken as a data key; the key is not looked up here.
  if (PyUnicode_Check(value)) {
    Result<std::string> key = bridge::FromPy<std::string>::convert(value);
    if (!key) {
      return fail(std::move(key.error()));
    }
    return Operand{std::nullopt, tree::data(std::move(*key))};
  }
  // PyFloat_AsDouble also accepts objects convertible to float, such as Python ints. A result of
  // -1.0 together with a pending exception signals failure; a genuine -1.0 has no exception set.
  double number = PyFloat_AsDouble(value);
  if (number == -1.0 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();  // the conversion's own error is replaced by the operand message
    return fail(bridge::value_error(kUnsupportedOperand));
  }
  // NaN and infinities are refused as a model error, not as a ValueError.
  auto finite = zorvik_core::model::validate::validate_finite("expression constant", number);
  if (!finite) {
    return fail(model_error(std::move(finite.error())));
  }
  return Operand{std::nullopt, tree::constant(number)};
}

namespace {

// The new node of a two-operand operation; `reversed` puts the other operand first.
Result<Ref> binary_expr(const Operand& self, PyObject* other, ElementwiseOp op, bool reversed) {
  // A failed coercion, including the vector refusal, is passed through unchanged.
  Result<Operand> o = extract_expr(other);
  if (!o) {
    return fail(std::move(o.error()));
  }
  // Only two present ids are compared; an id-less operand such as 2.0 or 'x' joins either side.
  // The offending name is taken from `self`'s tree.
  if (self.model_id && o->model_id && *o->model_id != *self.model_id) {
    return fail(Error::deferred(&parameter_error_class,
                                "expression mixes parameters from two different models (offending parameter: '" +
                                    first_param_name(self.tree) +
                                    "'). Build the whole linear predictor from a single ModelBuilder."));
  }
  // The result keeps whichever id exists, so 2.0 + p stays tied to p's builder.
  std::optional<std::uint64_t> id = self.model_id ? self.model_id : o->model_id;
  // With `reversed`, 2.0 - p becomes binary(Sub, constant 2.0, param p), keeping Python's operand
  // order.
  ExprTree a = reversed ? o->tree : self.tree;
  ExprTree b = reversed ? self.tree : o->tree;
  ExprTree made = op == ElementwiseOp::Add ? tree::add(std::move(a), std::move(b))
                                           : tree::binary(op, std::move(a), std::move(b));
  return bridge::to_python(Expr{std::move(made), id});
}

// Only - / and ** put the class operand second when it stands on the right.
constexpr bool reflected_reverses(ElementwiseOp op) {
  // + and * commute, so their reflected forms may build 2 + p as p + 2 without changing the value.
  return op == ElementwiseOp::Sub || op == ElementwiseOp::Div || op == ElementwiseOp::Pow;
}

// An empty optional means the object is not an Expr, telling `dispatch` to try the other side.
Result<std::optional<Operand>> operand_of_class_expr(PyObject* object) {
  auto expr = as_instance<Expr>(object);
  if (!expr) {
    return fail(std::move(expr.error()));
  }
  if (!*expr) {
    return std::optional<Operand>();
  }
  return std::optional<Operand>(Operand{(**expr)->model_id, (**expr)->tree});
}

// Like the Expr version, but a ParamRef contributes a freshly made Param leaf.
Result<std::optional<Operand>> operand_of_class_param(PyObject* object) {
  auto param = as_instance<ParamRef>(object);
  if (!param) {
    return fail(std::move(param.error()));
  }
  if (!*param) {
    return std::optional<Operand>();
  }
  return std::optional<Operand>(Operand{(**param)->model_id, tree::param((**param)->name)});
}

Status modulus_check(PyObject* modulus) {
  // Binary ** passes None and the two-operand slots pass nothing, so only three-argument pow(x, y,
  // m) is refused.
  if (modulus != nullptr && modulus != Py_None) {
    return fail(bridge::value_error("modular power is unsupported"));
  }
  return {};
}

// The number-protocol entry of class C for one operator: the forward method when the left operand is of
// the class, else the reflected method when the right one is, else NotImplemented.
template <auto ClassOperand, ElementwiseOp Op>
Result<Ref> dispatch(PyObject* left, PyObject* right, PyObject* modulus = nullptr) {
  // The left operand is tested first; when both operands are of the class, the forward path runs
  // with the right one as `other`.
  Result<std::optional<Operand>> self = ClassOperand(left);
  if (!self) {
    return fail(std::move(self.error()));
  }
  if (*self) {
    if constexpr (Op == ElementwiseOp::Pow) {
      Status ok = modulus_check(modulus);
      if (!ok) {
        return fail(std::move(ok.error()));
      }
    }
    return binary_expr(**self, right, Op, false);
  }
  // Reflected case: the class operand stands on the right and `left` becomes `other`.
  self = ClassOperand(right);
  if (!self) {
    return fail(std::move(self.error()));
  }
  if (*self) {
    if constexpr (Op == ElementwiseOp::Pow) {
      Status ok = modulus_check(modulus);
      if (!ok) {
        return fail(std::move(ok.error()));
      }
    }
    return binary_expr(**self, left, Op, reflected_reverses(Op));
  }
  // NotImplemented lets the interpreter try the other operand's method or raise TypeError.
  return bridge::not_implemented();
}

// Adapts `dispatch` to the two-argument slot signature; the modulus defaults to nullptr.
template <auto ClassOperand, ElementwiseOp Op>
Result<Ref> binary_slot(PyObject* left, PyObject* right) {
  return dispatch<ClassOperand, Op>(left, right);
}
// The three-argument power slot forwards the modulus so `dispatch` can refuse it.
template <auto ClassOperand>
Result<Ref> power_slot(PyObject* base, PyObject* exponent, PyObject* modulus) {
  return dispatch<ClassOperand, ElementwiseOp::Pow>(base, exponent, modulus);
}

// A ParamRef times a str is a parameter-times-data term on either side; anything else is a product node.
Result<Ref> param_mul_with(const ParamRef& self, PyObject* other) {
  // A str makes a single ParamTimesData leaf instead of Mul(Param, Data), so both beta * 'x' and
  // 'x' * beta give param_times_data('beta', 'x').
  if (PyUnicode_Check(other)) {
    Result<std::string> key = bridge::FromPy<std::string>::convert(other);
    if (!key) {
      return fail(std::move(key.error()));
    }
    return bridge::to_python(Expr{tree::param_times_data(self.name, std::move(*key)), self.model_id});
  }
  // The parameter is always placed first, whichever side it stood on; multiplication commutes, so
  // the value is unchanged.
  return binary_expr(Operand{self.model_id, tree::param(self.name)}, other, ElementwiseOp::Mul, false);
}

Result<Ref> param_multiply(PyObject* left, PyObject* right) {
  // The left side is tried first, so with two ParamRefs the left one is `self` and the right one
  // is multiplied in as an operand.
  for (PyObject* side : {left, right}) {
    auto param = as_instance<ParamRef>(side);
    if (!param) {
      return fail(std::move(param.error()));
    }
    if (*param) {
      return param_mul_with(***param, side == left ? right : left);
    }
  }
  return bridge::not_implemented();
}

// `ref @ 'matrix_key'`, with the reference on the left only.
template <class T>
Result<Ref> matrix_product(PyObject* left, PyObject* right) {
  // Only the left operand is tested, so 'm' @ p and p @ 2.0 both yield NotImplemented.
  auto ref = as_instance<T>(left);
  if (!ref) {
    return fail(std::move(ref.error()));
  }
  if (!*ref || !PyUnicode_Check(right)) {
    return bridge::not_implemented();
  }
  Result<std::string> key = bridge::FromPy<std::string>::convert(right);
  if (!key) {
    return fail(std::move(key.error()));
  }
  return bridge::to_python(Expr{tree::mat_vec((**ref)->name, std::move(*key)), (**ref)->model_id});
}

// A vector parameter in arithmetic: refused for operands the language knows, NotImplemented otherwise so
// the interpreter reports the unsupported operand types.
Result<Ref> vector_reject(const std::string& name, PyObject* other) {
  // bool is a subclass of int, so True and False count as known operands and get the vector
  // message.
  bool known = PyUnicode_Check(other) || PyFloat_Check(other) || PyLong_Check(other);
  known = known || bridge::downcast<Expr>(other) != nullptr || bridge::downcast<ParamRef>(other) != nullptr ||
          bridge::downcast<VectorParamRef>(other) != nullptr;
  if (known) {
    return fail(vector_refusal(name));
  }
  return bridge::not_implemented();
}

// For v + x, the forward check runs first; if x is unknown, the right side is tested too, so x + v
// with a vector x still gets a vector message.
Result<Ref> vector_arithmetic(PyObject* left, PyObject* right) {
  auto self = as_instance<VectorParamRef>(left);
  if (!self) {
    return fail(std::move(self.error()));
  }
  if (*self) {
    Result<Ref> forward = vector_reject((**self)->name, right);
    // An error, or any result other than NotImplemented, ends the search at once.
    if (!forward || forward->get() != Py_NotImplemented) {
      return forward;
    }
  }
  auto other = as_instance<VectorParamRef>(right);
  if (!other) {
    return fail(std::move(other.error()));
  }
  if (*other) {
    return vector_reject((**other)->name, left);
  }
  return bridge::not_implemented();
}
// The modulus is ignored: every path through vector_arithmetic either refuses or returns
// NotImplemented.
Result<Ref> vector_power(PyObject* base, PyObject* exponent, PyObject*) { return vector_arithmetic(base, exponent); }

Result<Ref> vector_negative(const VectorParamRef& self) { return fail(vector_refusal(self.name)); }
// v['g'] selects one element of the vector per observation, keyed by the data column 'g', as a
// Gather leaf.
Expr vector_gather(const VectorParamRef& self, std::string data_key) {
  return Expr{tree::gather(self.name, std::move(data_key)), self.model_id};
}

// The nine methods shared by Expr and ParamRef.
ExprTree operand_tree(const Expr& self) { return self.tree; }
// A new Param leaf is made on each call, so p.exp() and p.log() do not share a node.
ExprTree operand_tree(const ParamRef& self) { return tree::param(self.name); }
std::optional<std::uint64_t> operand_id(const Expr& self) { return self.model_id; }
std::optional<std::uint64_t> operand_id(const ParamRef& self) { return self.model_id; }

template <class T, ElementwiseOp Op>
Expr unary_method(const T& self) {
  return Expr{tree::unary(Op, operand_tree(self)), operand_id(self)};
}
template <class T>
Expr sum_method(const T& self) {
  return Expr{tree::sum(operand_tree(self)), operand_id(self)};
}

// Exactly nine entries: eight elementwise functions and sum, with the same names for both classes.
template <class T>
std::vector<bridge::MethodEntry> unary_methods() {
  using bridge::method;
  return {
      method<&unary_method<T, ElementwiseOp::Exp>>("exp", "exp($self)\n--\n\n"),
      method<&unary_method<T, ElementwiseOp::Log>>("log", "log($self)\n--\n\n"),
      method<&unary_method<T, ElementwiseOp::Sqrt>>("sqrt", "sqrt($self)\n--\n\n"),
      method<&unary_method<T, ElementwiseOp::Sigmoid>>("sigmoid", "sigmoid($self)\n--\n\n"),
      method<&unary_method<T, ElementwiseOp::Tanh>>("tanh", "tanh($self)\n--\n\n"),
      method<&unary_method<T, ElementwiseOp::Softplus>>("softplus", "softplus($self)\n--\n\n"),
      method<&unary_method<T, ElementwiseOp::Sin>>("sin", "sin($self)\n--\n\n"),
      method<&unary_method<T, ElementwiseOp::Cos>>("cos", "cos($self)\n--\n\n"),
      method<&sum_method<T>>("sum", "sum($self)\n--\n\n"),
  };
}

// These four slots are identical for Expr and ParamRef. Multiply and negation are added per class,
// because ParamRef's multiply treats a str specially.
template <auto ClassOperand>
std::vector<bridge::SlotEntry> arithmetic_slots() {
  using bridge::number;
  return {
      number<Py_nb_add, &binary_slot<ClassOperand, ElementwiseOp::Add>>(),
      number<Py_nb_subtract, &binary_slot<ClassOperand, ElementwiseOp::Sub>>(),
      number<Py_nb_true_divide, &binary_slot<ClassOperand, ElementwiseOp::Div>>(),
      number<Py_nb_power, &power_slot<ClassOperand>>(),
  };
}

}  // namespace

const bridge::ClassDef<Expr>& Expr::python_class() {
  // The static local is initialised once, on first call, and the same definition is returned
  // afterwards.
  static const bridge::ClassDef<Expr> def = [] {
    std::vector<bridge::SlotEntry> slots = arithmetic_slots<&operand_of_class_expr>();
    // Expr uses the generic dispatch for *, so p_expr * 'x' becomes a Mul node over a Data leaf,
    // not a ParamTimesData leaf.
    slots.push_back(bridge::number<Py_nb_multiply, &binary_slot<&operand_of_class_expr, ElementwiseOp::Mul>>());
    // Unary minus is a Neg node over the operand.
    slots.push_back(bridge::negative<&unary_method<Expr, ElementwiseOp::Neg>>());
    return bridge::ClassDef<Expr>{
        .name = "Expr",
        .doc = "Recursive expression tree built on the Python side, compiled to graph\nnodes at sampling time.",
        .constructor = std::nullopt,
        .methods = unary_methods<Expr>(),
        .properties = {},
        .slots = std::move(slots),
    };
  }();
  return def;
}

const bridge::ClassDef<ParamRef>& ParamRef::python_class() {
  static const bridge::ClassDef<ParamRef> def = [] {
    std::vector<bridge::SlotEntry> slots = arithmetic_slots<&operand_of_class_param>();
    // ParamRef's * goes through `param_multiply`, which builds ParamTimesData when the other
    // operand is a str.
    slots.push_back(bridge::number<Py_nb_multiply, &param_multiply>());
    // p @ 'matrix_key' makes a MatVec leaf with p's name.
    slots.push_back(bridge::number<Py_nb_matrix_multiply, &matrix_product<ParamRef>>());
    slots.push_back(bridge::negative<&unary_method<ParamRef, ElementwiseOp::Neg>>());
    return bridge::ClassDef<ParamRef>{
        .name = "ParamRef",
        .doc = "A scalar parameter, as returned by a `ModelBuilder` prior.",
        .constructor = std::nullopt,
        .methods = unary_methods<ParamRef>(),
        .properties = {},
        .slots = std::move(slots),
    };
  }();
  return def;
}

const bridge::ClassDef<VectorParamRef>& VectorParamRef::python_class() {
  // Every arithmetic slot routes to a refusal or NotImplemented; only @ and subscripting build
  // expressions, and the class has no elementwise methods.
  static const bridge::ClassDef<VectorParamRef> def{
      .name = "VectorParamRef",
      .doc = "A vector parameter, from `ModelBuilder.vector_normal_prior`. It has no\nscalar value: index it by a "
             "group column or multiply it into a matrix.",
      .constructor = std::nullopt,
      .methods = {},
      .properties = {},
      .slots =
          {
              bridge::number<Py_nb_add, &vector_arithmetic>(),
              bridge::number<Py_nb_subtract, &vector_arithmetic>(),
              bridge::number<Py_nb_multiply, &vector_arithmetic>(),
              bridge::number<Py_nb_true_divide, &vector_arithmetic>(),
              bridge::number<Py_nb_power, &vector_power>(),
              bridge::number<Py_nb_matrix_multiply, &matrix_product<VectorParamRef>>(),
              bridge::negative<&vector_negative>(),
              bridge::subscript<&vector_gather>("data_key"),
          },
  };
  return def;
}

}  // namespace zorvik_py
