/*
 * Converts a ModelSpec and its parts to and from JSON text. Before writing, it refuses any
 * non-finite constant, and any nesting deeper than json_max_depth, with an Invalid ModelError; the
 * depth is computed ahead from the shape of the trees. After writing, it checks the writer's
 * recorded depth again so that levels the caller had open are counted. Expressions are written
 * with an explicit stack instead of recursion, while reading goes through tables of named variants
 * and record fields that the json layer dispatches to. Only the structural fields travel: vectors
 * and matrices are neither written nor read.
 */
#include "core/model/spec_json.hpp"

#include <array>
#include <cmath>

#include "platform/json/records.hpp"
#include "platform/text/number_text.hpp"

namespace zorvik_core::model::spec {

namespace {

using json::Field;
using json::Reader;
using json::Record;
using json::Status;
using json::Variant;
using json::VariantShape;
using json::Writer;

// Position i must name LikelihoodFamily value i, because read_family casts the matched position
// straight to the enum. write_family goes through likelihood_family_name's separate table, so both
// lists must keep the same order for a written family to read back as itself.
constexpr std::array<std::string_view, likelihood_family_count> family_names = {
    "Normal", "BernoulliLogit", "PoissonLog", "ExponentialLog", "LogNormal", "NegativeBinomialLog"};

// Every write failure is an Invalid ModelError whose message starts with this fixed prefix.
std::unexpected<ModelError> unwritable(std::string why) {
  return std::unexpected(ModelError::invalid("cannot write the model specification as JSON: " + std::move(why)));
}

std::string depth_refusal(std::uint64_t depth) {
  return "it nests " + std::to_string(depth) + " levels of arrays and objects, above the reader's limit of " +
         std::to_string(json_max_depth);
}

// Non-finite constants are refused at write time because the text would hold null in their place,
// which the reader does not take as a number.
std::unexpected<ModelError> nonfinite(std::string_view where, double x) {
  return unwritable(std::string(where) + " holds the number " + zorvik_platform::text::format_shortest(x) +
                    ", which would be written as null and refused when read back");
}

// ----- expressions

// The first non-finite constant of a tree, if any.
const MuExpr* first_nonfinite_const(const MuExpr& root) {
  // Depth-first without recursion: the right child is pushed before the left, so the left subtree
  // is searched first. The match returned is the first non-finite constant in pre-order; for
  // example, Add(Const NaN, Const inf) reports the NaN.
  std::vector<const MuExpr*> stack{&root};
  while (!stack.empty()) {
    const MuExpr* e = stack.back();
    stack.pop_back();
    if (e->kind() == MuExpr::Kind::Const && !std::isfinite(e->value())) return e;
    if (e->right()) stack.push_back(e->right());
    if (e->left()) stack.push_back(e->left());
  }
  return nullptr;
}

// enclosing counts the JSON levels the caller will have open around the expression, so the sum is
// the expression's deepest level in the final text. A likelihood's mean passes 1 for its record,
// and a named expression passes 2 for the list and its pair. Finiteness is checked before depth,
// so a tree failing both reports the number.
std::expected<void, ModelError> check_expr(const MuExpr& e, std::string_view where, std::uint64_t enclosing) {
  if (const MuExpr* c = first_nonfinite_const(e)) return nonfinite(where, c->value());
  const std::uint64_t depth = enclosing + expr_json_depth(e);
  if (depth > json_max_depth) return unwritable(depth_refusal(depth));
  return {};
}

// Writes a tree already checked; an explicit stack of pending nodes and closing brackets.
void write_expr_unchecked(Writer& w, const MuExpr& root) {
  struct Action {
    const MuExpr* e;  // null: close with `bracket`
    char bracket;
  };
  // Closing actions are pushed below a node's children, so they pop only after every child has
  // been written; depth costs heap memory here rather than call frames.
  std::vector<Action> stack{{&root, 0}};
  while (!stack.empty()) {
    const Action a = stack.back();
    stack.pop_back();
    // A closing action: bracket '}' ends an object, and anything else ends an array.
    if (!a.e) {
      if (a.bracket == '}') {
        w.end_object();
      } else {
        w.end_array();
      }
      continue;
    }
    const MuExpr& e = *a.e;
    w.begin_object();
    w.key(kind_name(e.kind()));
    // Each node is one object keyed by its kind name. Data and Param hold a string, and Const
    // holds a number. The three keyed kinds hold an inner object with param_name and data_key. Sum
    // holds its operand's object, and Unary, Binary and Add hold an array.
    switch (e.kind()) {
      case MuExpr::Kind::Data:
      case MuExpr::Kind::Param:
        w.string(e.name());
        w.end_object();
        break;
      case MuExpr::Kind::Const:
        w.f64(e.value());
        w.end_object();
        break;
      case MuExpr::Kind::Gather:
      case MuExpr::Kind::ParamTimesData:
      case MuExpr::Kind::MatVec:
        w.begin_object();
        w.key("param_name");
        w.string(e.name());
        w.key("data_key");
        w.string(e.data_key());
        w.end_object();
        w.end_object();
        break;
      // Sum is a newtype variant: the operand's object is the value of the Sum key, and the pushed
      // '}' closes the wrapper once the operand is done.
      case MuExpr::Kind::Sum:
        stack.push_back({nullptr, '}'});
        stack.push_back({e.left(), 0});
        break;
      case MuExpr::Kind::Unary:
      case MuExpr::Kind::Binary:
      case MuExpr::Kind::Add:
        w.begin_array();
        if (e.kind() != MuExpr::Kind::Add) graph::write_elementwise_op(w, e.op());
        // Pushed in reverse of the wanted order, so they pop as left, right (skipped when null),
        // ']' then '}'. This gives {Binary: [op, left, right]}, {Unary: [op, operand]} and {Add:
        // [left, right]}.
        stack.push_back({nullptr, '}'});
        stack.push_back({nullptr, ']'});
        if (e.right()) stack.push_back({e.right(), 0});
        stack.push_back({e.left(), 0});
        break;
    }
  }
}

Status read_op(Reader& r, ElementwiseOp& out) { return graph::read_elementwise_op(r, out); }

struct KeyedFields {
  std::string param_name;
  std::string data_key;
};
constexpr Field<KeyedFields> keyed_fields[] = {
    {"param_name", json::member<&KeyedFields::param_name>},
    {"data_key", json::member<&KeyedFields::data_key>},
};

// One reader serves the three keyed kinds, with the kind chosen at compile time and the label
// passed to read_record. Both fields go into KeyedFields first, so out is replaced only after the
// whole record has read without error.
template <MuExpr::Kind K>
Status read_keyed(Reader& r, MuExpr& out) {
  static constexpr std::string_view expected = K == MuExpr::Kind::Gather           ? "struct variant MuExpr::Gather"
                                               : K == MuExpr::Kind::ParamTimesData ? "struct variant MuExpr::ParamTimesData"
                                                                                   : "struct variant MuExpr::MatVec";
  KeyedFields f;
  if (auto s = json::read_record(r, Record<KeyedFields>{expected, keyed_fields}, f); !s) return s;
  if constexpr (K == MuExpr::Kind::Gather) {
    out = MuExpr::gather(std::move(f.param_name), std::move(f.data_key));
  } else if constexpr (K == MuExpr::Kind::ParamTimesData) {
    out = MuExpr::param_times_data(std::move(f.param_name), std::move(f.data_key));
  } else {
    out = MuExpr::mat_vec(std::move(f.param_name), std::move(f.data_key));
  }
  return json::ok();
}

Status read_expr_data(Reader& r, MuExpr& out) {
  std::string key;
  if (auto s = r.read_string(key); !s) return s;
  out = MuExpr::data(std::move(key));
  return json::ok();
}

Status read_expr_param(Reader& r, MuExpr& out) {
  std::string name;
  if (auto s = r.read_string(name); !s) return s;
  out = MuExpr::param(std::move(name));
  return json::ok();
}

Status read_expr_const(Reader& r, MuExpr& out) {
  double x = 0.0;
  if (auto s = r.read_f64(x); !s) return s;
  out = MuExpr::constant(x);
  return json::ok();
}

// Reading recurses through read_mu_expr for every nested operand; how deep it may go rests on the
// nesting limit the Reader was given, which model_spec_from_json sets to json_max_depth.
Status read_expr_sum(Reader& r, MuExpr& out) {
  MuExpr operand;
  if (auto s = read_mu_expr(r, operand); !s) return s;
  out = MuExpr::sum(std::move(operand));
  return json::ok();
}

// The tuple reader calls the lambda once per position: position 0 is the op and 1 the operand,
// mirroring the array written for Unary.
Status read_expr_unary(Reader& r, MuExpr& out) {
  ElementwiseOp op = ElementwiseOp::Add;
  MuExpr operand;
  auto s = r.read_tuple(
      2, [&](Reader& rr, std::size_t i) { return i == 0 ? read_op(rr, op) : read_mu_expr(rr, operand); },
      "tuple variant MuExpr::Unary");
  if (!s) return s;
  out = MuExpr::unary(op, std::move(operand));
  return json::ok();
}

// Three positions: op, then left, then right; i == 1 picks left and the last position right.
Status read_expr_binary(Reader& r, MuExpr& out) {
  ElementwiseOp op = ElementwiseOp::Add;
  MuExpr left, right;
  auto s = r.read_tuple(
      3,
      [&](Reader& rr, std::size_t i) {
        return i == 0 ? read_op(rr, op) : read_mu_expr(rr, i == 1 ? left : right);
      },
      "tuple variant MuExpr::Binary");
  if (!s) return s;
  out = MuExpr::binary(op, std::move(left), std::move(right));
  return json::ok();
}

// Add carries no op, so both positions are operands, matching the writer that skips the op for
// Add.
Status read_expr_add(Reader& r, MuExpr& out) {
  MuExpr left, right;
  auto s = r.read_tuple(
      2, [&](Reader& rr, std::size_t i) { return read_mu_expr(rr, i == 0 ? left : right); },
      "tuple variant MuExpr::Add");
  if (!s) return s;
  out = MuExpr::add(std::move(left), std::move(right));
  return json::ok();
}

// Each name must equal what kind_name writes for that kind, and each shape must match what
// write_expr_unchecked emits: a string or number for newtypes, an inner object for structs and an
// array for tuples.
constexpr Variant<MuExpr> expr_variants[] = {
    {"Data", VariantShape::Newtype, read_expr_data},
    {"Gather", VariantShape::Struct, read_keyed<MuExpr::Kind::Gather>},
    {"Unary", VariantShape::Tuple, read_expr_unary},
    {"Binary", VariantShape::Tuple, read_expr_binary},
    {"Sum", VariantShape::Newtype, read_expr_sum},
    {"Const", VariantShape::Newtype, read_expr_const},
    {"ParamTimesData", VariantShape::Struct, read_keyed<MuExpr::Kind::ParamTimesData>},
    {"Add", VariantShape::Tuple, read_expr_add},
    {"Param", VariantShape::Newtype, read_expr_param},
    {"MatVec", VariantShape::Struct, read_keyed<MuExpr::Kind::MatVec>},
};

// ----- hyperparameters and scales

Status read_const_or_param(Reader& r, std::variant<HyperParam::Const, HyperParam::Param>& out) {
  // Shared by HyperParam and SigmaSpec, whose variants are the same type; the text is {Const:
  // number} or {Param: name}, the form write_const_or_param writes.
  static constexpr Variant<std::variant<HyperParam::Const, HyperParam::Param>> variants[] = {
      {"Const", VariantShape::Newtype,
       [](Reader& rr, std::variant<HyperParam::Const, HyperParam::Param>& v) -> Status {
         double x = 0.0;
         if (auto s = rr.read_f64(x); !s) return s;
         v = HyperParam::Const{x};
         return json::ok();
       }},
      {"Param", VariantShape::Newtype,
       [](Reader& rr, std::variant<HyperParam::Const, HyperParam::Param>& v) -> Status {
         std::string name;
         if (auto s = rr.read_string(name); !s) return s;
         v = HyperParam::Param{std::move(name)};
         return json::ok();
       }},
  };
  return json::read_variant(r, variants, out);
}

void write_const_or_param(Writer& w, const std::variant<HyperParam::Const, HyperParam::Param>& v) {
  w.begin_object();
  if (const auto* c = std::get_if<HyperParam::Const>(&v)) {
    w.key("Const");
    w.f64(c->value);
  } else {
    w.key("Param");
    w.string(std::get<HyperParam::Param>(v).name);
  }
  w.end_object();
}

// ----- priors

Status hyper_field(Reader& r, HyperParam& h) { return read_hyper_param(r, h); }

template <class P>
Status read_name(Reader& r, P& p) {
  return r.read_string(p.name);
}

// Only Normal, HalfNormal, Exponential and LogNormal read HyperParam objects that may name a
// parameter; the later kinds hold plain numbers read by json::member.
constexpr Field<prior::Normal> normal_fields[] = {
    {"name", read_name<prior::Normal>},
    {"mu", [](Reader& r, prior::Normal& p) { return hyper_field(r, p.mu); }},
    {"sigma", [](Reader& r, prior::Normal& p) { return hyper_field(r, p.sigma); }},
};
constexpr Field<prior::HalfNormal> half_normal_fields[] = {
    {"name", read_name<prior::HalfNormal>},
    {"sigma", [](Reader& r, prior::HalfNormal& p) { return hyper_field(r, p.sigma); }},
};
constexpr Field<prior::Exponential> exponential_fields[] = {
    {"name", read_name<prior::Exponential>},
    {"rate", [](Reader& r, prior::Exponential& p) { return hyper_field(r, p.rate); }},
};
constexpr Field<prior::LogNormal> log_normal_fields[] = {
    {"name", read_name<prior::LogNormal>},
    {"mu", [](Reader& r, prior::LogNormal& p) { return hyper_field(r, p.mu); }},
    {"sigma", [](Reader& r, prior::LogNormal& p) { return hyper_field(r, p.sigma); }},
};
constexpr Field<prior::StudentT> student_t_fields[] = {
    {"name", read_name<prior::StudentT>},
    {"nu", json::member<&prior::StudentT::nu>},
    {"mu", json::member<&prior::StudentT::mu>},
    {"sigma", json::member<&prior::StudentT::sigma>},
};
constexpr Field<prior::Uniform> uniform_fields[] = {
    {"name", read_name<prior::Uniform>},
    {"lower", json::member<&prior::Uniform::lower>},
    {"upper", json::member<&prior::Uniform::upper>},
};
constexpr Field<prior::Bernoulli> bernoulli_fields[] = {
    {"name", read_name<prior::Bernoulli>},
    {"p", json::member<&prior::Bernoulli::p>},
};
constexpr Field<prior::Poisson> poisson_fields[] = {
    {"name", read_name<prior::Poisson>},
    {"lam", json::member<&prior::Poisson::lam>},
};
constexpr Field<prior::Gamma> gamma_fields[] = {
    {"name", read_name<prior::Gamma>},
    {"alpha", json::member<&prior::Gamma::alpha>},
    {"beta", json::member<&prior::Gamma::beta>},
};
constexpr Field<prior::Beta> beta_fields[] = {
    {"name", read_name<prior::Beta>},
    {"alpha", json::member<&prior::Beta::alpha>},
    {"beta", json::member<&prior::Beta::beta>},
};
// n is read as an unsigned 64-bit integer, the one prior field that is neither a double nor a
// name.
constexpr Field<prior::VectorNormal> vector_normal_fields[] = {
    {"name", read_name<prior::VectorNormal>},
    {"n", [](Reader& r, prior::VectorNormal& p) { return r.read_u64(p.n, "usize"); }},
    {"mu", json::member<&prior::VectorNormal::mu>},
    {"sigma", json::member<&prior::VectorNormal::sigma>},
};

// Each kind is read into a fresh P and converted into PriorSpec only on success, so a failed read
// leaves out as it was.
template <class P, std::size_t N>
Status read_prior_kind(Reader& r, PriorSpec& out, std::string_view expected, const Field<P> (&fields)[N]) {
  P p;
  if (auto s = json::read_record(r, Record<P>{expected, fields}, p); !s) return s;
  out = PriorSpec(std::move(p));
  return json::ok();
}

// Names and field sets must agree with prior_kind_name and write_prior, or a written prior will
// not read back.
constexpr Variant<PriorSpec> prior_variants[] = {
    {"Normal", VariantShape::Struct,
     [](Reader& r, PriorSpec& o) { return read_prior_kind(r, o, "struct variant PriorSpec::Normal", normal_fields); }},
    {"HalfNormal", VariantShape::Struct,
     [](Reader& r, PriorSpec& o) {
       return read_prior_kind(r, o, "struct variant PriorSpec::HalfNormal", half_normal_fields);
     }},
    {"Exponential", VariantShape::Struct,
     [](Reader& r, PriorSpec& o) {
       return read_prior_kind(r, o, "struct variant PriorSpec::Exponential", exponential_fields);
     }},
    {"LogNormal", VariantShape::Struct,
     [](Reader& r, PriorSpec& o) {
       return read_prior_kind(r, o, "struct variant PriorSpec::LogNormal", log_normal_fields);
     }},
    {"StudentT", VariantShape::Struct,
     [](Reader& r, PriorSpec& o) {
       return read_prior_kind(r, o, "struct variant PriorSpec::StudentT", student_t_fields);
     }},
    {"Uniform", VariantShape::Struct,
     [](Reader& r, PriorSpec& o) {
       return read_prior_kind(r, o, "struct variant PriorSpec::Uniform", uniform_fields);
     }},
    {"Bernoulli", VariantShape::Struct,
     [](Reader& r, PriorSpec& o) {
       return read_prior_kind(r, o, "struct variant PriorSpec::Bernoulli", bernoulli_fields);
     }},
    {"Poisson", VariantShape::Struct,
     [](Reader& r, PriorSpec& o) {
       return read_prior_kind(r, o, "struct variant PriorSpec::Poisson", poisson_fields);
     }},
    {"Gamma", VariantShape::Struct,
     [](Reader& r, PriorSpec& o) { return read_prior_kind(r, o, "struct variant PriorSpec::Gamma", gamma_fields); }},
    {"Beta", VariantShape::Struct,
     [](Reader& r, PriorSpec& o) { return read_prior_kind(r, o, "struct variant PriorSpec::Beta", beta_fields); }},
    {"VectorNormal", VariantShape::Struct,
     [](Reader& r, PriorSpec& o) {
       return read_prior_kind(r, o, "struct variant PriorSpec::VectorNormal", vector_normal_fields);
     }},
};

// The non-finite numbers of one prior, with where they stand.
std::expected<void, ModelError> check_prior(const PriorSpec& prior) {
  // where begins each message, as in: prior 'tau' field sigma.
  const std::string where = "prior '" + prior.name() + "'";
  auto number = [&](std::string_view field, double x) -> std::expected<void, ModelError> {
    if (!std::isfinite(x)) return nonfinite(where + " field " + std::string(field), x);
    return {};
  };
  // A hyperparameter that names a parameter has no number to check and passes.
  auto hyper = [&](std::string_view field, const HyperParam& h) -> std::expected<void, ModelError> {
    if (const auto* c = h.as_const()) return number(field, c->value);
    return {};
  };
  return std::visit(
      [&](const auto& p) -> std::expected<void, ModelError> {
        using T = std::decay_t<decltype(p)>;
        std::expected<void, ModelError> s;
        if constexpr (std::is_same_v<T, prior::Normal> || std::is_same_v<T, prior::LogNormal>) {
          // Each chain stops at the first failing field and returns its error, so the message
          // names one field; a Normal with mu NaN and sigma inf reports mu.
          if (s = hyper("mu", p.mu); s) s = hyper("sigma", p.sigma);
        } else if constexpr (std::is_same_v<T, prior::HalfNormal>) {
          s = hyper("sigma", p.sigma);
        } else if constexpr (std::is_same_v<T, prior::Exponential>) {
          s = hyper("rate", p.rate);
        } else if constexpr (std::is_same_v<T, prior::StudentT>) {
          if (s = number("nu", p.nu); s && (s = number("mu", p.mu))) s = number("sigma", p.sigma);
        } else if constexpr (std::is_same_v<T, prior::Uniform>) {
          if (s = number("lower", p.lower); s) s = number("upper", p.upper);
        } else if constexpr (std::is_same_v<T, prior::Bernoulli>) {
          s = number("p", p.p);
        } else if constexpr (std::is_same_v<T, prior::Poisson>) {
          s = number("lam", p.lam);
        } else if constexpr (std::is_same_v<T, prior::Gamma> || std::is_same_v<T, prior::Beta>) {
          if (s = number("alpha", p.alpha); s) s = number("beta", p.beta);
        } else {
          if (s = number("mu", p.mu); s) s = number("sigma", p.sigma);
        }
        return s;
      },
      prior.value);
}

// ----- likelihoods

constexpr Field<LikelihoodSpec> likelihood_fields[] = {
    {"family", [](Reader& r, LikelihoodSpec& l) { return read_family(r, l.family); }},
    {"name", json::member<&LikelihoodSpec::name>},
    {"mu_expr", [](Reader& r, LikelihoodSpec& l) { return read_mu_expr(r, l.mu_expr); }},
    {"sigma", [](Reader& r, LikelihoodSpec& l) { return read_sigma(r, l.sigma); }, true},
    {"observed_key", json::member<&LikelihoodSpec::observed_key>},
};

// ----- the document

Status read_named_exprs(Reader& r, NamedExprs& out) {
  // out is emptied first so the entries are exactly those of the text. Each entry is appended
  // before it is read and filled in place, and each must be a [name, expression] array of exactly
  // two items.
  out.clear();
  return r.read_seq([&](Reader& rr) {
    out.emplace_back();
    auto& [name, expr] = out.back();
    return rr.read_tuple(
        2, [&](Reader& r3, std::size_t i) { return i == 0 ? r3.read_string(name) : read_mu_expr(r3, expr); },
        "a tuple of size 2", "a tuple of size 2");
  });
}

// Data vectors and matrices have no field here and no key in write_spec_value, so the text carries
// only the structure of the model.
constexpr Field<ModelSpec> spec_fields[] = {
    {"dimensions",
     [](Reader& r, ModelSpec& s) {
       s.dimensions.clear();
       // insert_or_assign lets a key repeated in the text keep its last value instead of failing.
       return r.read_map([&](Reader& rr, std::string&& key) {
         std::string value;
         if (auto st = rr.read_string(value); !st) return st;
         s.dimensions.insert_or_assign(std::move(key), std::move(value));
         return json::ok();
       });
     }},
    {"potentials", [](Reader& r, ModelSpec& s) { return read_named_exprs(r, s.potentials); }},
    {"deterministics", [](Reader& r, ModelSpec& s) { return read_named_exprs(r, s.deterministics); }},
    {"priors",
     [](Reader& r, ModelSpec& s) {
       s.priors.clear();
       return r.read_seq([&](Reader& rr) {
         s.priors.emplace_back();
         return read_prior(rr, s.priors.back());
       });
     }},
    {"likelihoods",
     [](Reader& r, ModelSpec& s) {
       s.likelihoods.clear();
       return r.read_seq([&](Reader& rr) {
         s.likelihoods.emplace_back();
         return read_likelihood(rr, s.likelihoods.back());
       });
     }},
};

// Nesting of the specification's own text: the document, its lists, their entries, and the deepest value.
std::uint64_t spec_json_depth(const ModelSpec& spec) {
  // Computed from shapes without writing. A Normal prior with {Const: 0} for mu nests the
  // document, the priors list, the prior object, the fields object and the hyperparameter object,
  // giving 5; the other prior kinds stop at 4. A likelihood's scale object sits at 4 and its mean
  // lies below level 3. A named expression lies below the document, the list and the pair, also 3.
  std::uint64_t depth = 2;  // the document and its (always written) lists
  for (const PriorSpec& p : spec.priors) {
    const auto k = p.kind();
    const bool hyper = k == PriorSpec::Kind::Normal || k == PriorSpec::Kind::HalfNormal ||
                       k == PriorSpec::Kind::Exponential || k == PriorSpec::Kind::LogNormal;
    depth = std::max<std::uint64_t>(depth, hyper ? 5 : 4);
  }
  for (const LikelihoodSpec& l : spec.likelihoods) {
    depth = std::max<std::uint64_t>(depth, l.sigma ? 4 : 3);
    depth = std::max(depth, 3 + expr_json_depth(l.mu_expr));
  }
  for (const auto* list : {&spec.potentials, &spec.deterministics}) {
    for (const auto& [name, e] : *list) depth = std::max(depth, 3 + expr_json_depth(e));
  }
  return depth;
}

// Checks priors, likelihood scales and means, potentials, deterministics and then depth, in that
// order, and returns only the first failure found.
std::expected<void, ModelError> check_spec(const ModelSpec& spec) {
  for (const PriorSpec& p : spec.priors) {
    if (auto s = check_prior(p); !s) return s;
  }
  for (const LikelihoodSpec& l : spec.likelihoods) {
    if (l.sigma) {
      if (const auto* c = l.sigma->as_const(); c && !std::isfinite(c->value)) {
        return nonfinite("the scale of likelihood '" + l.name + "'", c->value);
      }
    }
    if (const MuExpr* c = first_nonfinite_const(l.mu_expr)) {
      return nonfinite("the mean expression of likelihood '" + l.name + "'", c->value());
    }
  }
  for (const auto& [name, e] : spec.potentials) {
    if (const MuExpr* c = first_nonfinite_const(e)) return nonfinite("potential '" + name + "'", c->value());
  }
  for (const auto& [name, e] : spec.deterministics) {
    if (const MuExpr* c = first_nonfinite_const(e)) return nonfinite("deterministic '" + name + "'", c->value());
  }
  // This depth is measured from the document's own top; write_model_spec rechecks after writing to
  // count the levels its caller opened.
  if (const std::uint64_t depth = spec_json_depth(spec); depth > json_max_depth) {
    return unwritable(depth_refusal(depth));
  }
  return {};
}

// Each entry is written as a two-item array: the name, then the expression.
void write_named_exprs_unchecked(Writer& w, const NamedExprs& list) {
  w.begin_array();
  for (const auto& [name, e] : list) {
    w.begin_array();
    w.string(name);
    write_expr_unchecked(w, e);
    w.end_array();
  }
  w.end_array();
}

void write_likelihood_unchecked(Writer& w, const LikelihoodSpec& l) {
  w.begin_object();
  w.key("family");
  write_family(w, l.family);
  w.key("name");
  w.string(l.name);
  w.key("mu_expr");
  write_expr_unchecked(w, l.mu_expr);
  // The key is written for every likelihood; an absent scale is written as null, which read_sigma
  // turns back into an empty optional.
  w.key("sigma");
  write_sigma(w, l.sigma);
  w.key("observed_key");
  w.string(l.observed_key);
  w.end_object();
}

void write_spec_value(Writer& w, const ModelSpec& spec) {
  w.begin_object();
  w.key("dimensions");
  json::write_sorted_map(w, spec.dimensions);
  w.key("potentials");
  write_named_exprs_unchecked(w, spec.potentials);
  w.key("deterministics");
  write_named_exprs_unchecked(w, spec.deterministics);
  w.key("priors");
  w.begin_array();
  for (const PriorSpec& p : spec.priors) write_prior(w, p);
  w.end_array();
  w.key("likelihoods");
  w.begin_array();
  for (const LikelihoodSpec& l : spec.likelihoods) write_likelihood_unchecked(w, l);
  w.end_array();
  w.end_object();
}

}  // namespace

// ----- expressions

std::uint64_t expr_json_depth(const MuExpr& expr) {
  // Pre-order puts every child after its parent, so walking the nodes backwards fills each child's
  // depth before its parent reads it. Leaves keep 1, keyed kinds take 2, Sum adds 1, and Unary,
  // Binary and Add add 2 for their object and array. For example, Add(Data, Unary(op, Param)) is 2
  // + max(1, 2 + 1) = 5.
  const PreOrder order(expr);
  std::vector<std::uint64_t> depth(order.nodes.size(), 1);
  for (std::size_t i = order.nodes.size(); i-- > 0;) {
    const MuExpr& e = *order.nodes[i];
    switch (e.kind()) {
      case MuExpr::Kind::Gather:
      case MuExpr::Kind::ParamTimesData:
      case MuExpr::Kind::MatVec:
        depth[i] = 2;
        break;
      case MuExpr::Kind::Sum:
        depth[i] = 1 + depth[order.left(i)];
        break;
      case MuExpr::Kind::Unary:
        depth[i] = 2 + depth[order.left(i)];
        break;
      case MuExpr::Kind::Binary:
      case MuExpr::Kind::Add:
        depth[i] = 2 + std::max(depth[order.left(i)], depth[order.right(i)]);
        break;
      default:
        break;
    }
  }
  // Index 0 is the root, first in pre-order.
  return depth[0];
}

// The pre-check uses enclosing 0 because the writer's max_depth, checked after writing, already
// counts whatever the caller had open; when that late check fails, the text is already in w.
std::expected<void, ModelError> write_mu_expr(Writer& w, const MuExpr& expr) {
  if (auto s = check_expr(expr, "the expression", 0); !s) return s;
  write_expr_unchecked(w, expr);
  if (w.max_depth() > json_max_depth) return unwritable(depth_refusal(w.max_depth()));
  return {};
}

Status read_mu_expr(Reader& r, MuExpr& out) { return json::read_variant(r, expr_variants, out); }

std::expected<void, ModelError> write_named_exprs(Writer& w, const NamedExprs& list) {
  for (const auto& [name, e] : list) {
    // enclosing 2 counts the list array and each entry's pair array; every entry is checked before
    // any of the list is written.
    if (auto s = check_expr(e, "expression '" + name + "'", 2); !s) return s;
  }
  write_named_exprs_unchecked(w, list);
  if (w.max_depth() > json_max_depth) return unwritable(depth_refusal(w.max_depth()));
  return {};
}

// ----- records

void write_hyper_param(Writer& w, const HyperParam& h) { write_const_or_param(w, h.value); }

Status read_hyper_param(Reader& r, HyperParam& out) { return read_const_or_param(r, out.value); }

void write_sigma(Writer& w, const std::optional<SigmaSpec>& s) {
  if (!s) {
    w.null();
    return;
  }
  write_const_or_param(w, s->value);
}

// A null in place of the scale empties out; anything else must be a Const or Param object, read
// into a fresh SigmaSpec.
Status read_sigma(Reader& r, std::optional<SigmaSpec>& out) {
  auto null = r.read_null_if_present();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    out.reset();
    return json::ok();
  }
  out = SigmaSpec{};
  return read_const_or_param(r, out->value);
}

void write_family(Writer& w, LikelihoodFamily family) { w.string(likelihood_family_name(family)); }

// The matched string's position in family_names becomes the enum value: NegativeBinomialLog, at
// position 5, becomes LikelihoodFamily value 5.
Status read_family(Reader& r, LikelihoodFamily& out) {
  std::size_t index = 0;
  if (auto s = r.read_unit_variant(family_names, index); !s) return s;
  out = static_cast<LikelihoodFamily>(index);
  return json::ok();
}

// The text is {Kind: {name, fields...}}, with the kind name from prior_kind_name as the outer key
// and name as the first field for every kind.
void write_prior(Writer& w, const PriorSpec& prior) {
  w.begin_object();
  w.key(prior_kind_name(prior.kind()));
  w.begin_object();
  w.key("name");
  w.string(prior.name());
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, prior::Normal> || std::is_same_v<T, prior::LogNormal>) {
          w.key("mu");
          write_hyper_param(w, p.mu);
          w.key("sigma");
          write_hyper_param(w, p.sigma);
        } else if constexpr (std::is_same_v<T, prior::HalfNormal>) {
          w.key("sigma");
          write_hyper_param(w, p.sigma);
        } else if constexpr (std::is_same_v<T, prior::Exponential>) {
          w.key("rate");
          write_hyper_param(w, p.rate);
        } else if constexpr (std::is_same_v<T, prior::StudentT>) {
          json::write_field(w, "nu", p.nu);
          json::write_field(w, "mu", p.mu);
          json::write_field(w, "sigma", p.sigma);
        } else if constexpr (std::is_same_v<T, prior::Uniform>) {
          json::write_field(w, "lower", p.lower);
          json::write_field(w, "upper", p.upper);
        } else if constexpr (std::is_same_v<T, prior::Bernoulli>) {
          json::write_field(w, "p", p.p);
        } else if constexpr (std::is_same_v<T, prior::Poisson>) {
          json::write_field(w, "lam", p.lam);
        } else if constexpr (std::is_same_v<T, prior::Gamma> || std::is_same_v<T, prior::Beta>) {
          json::write_field(w, "alpha", p.alpha);
          json::write_field(w, "beta", p.beta);
        } else {
          json::write_field(w, "n", p.n);
          json::write_field(w, "mu", p.mu);
          json::write_field(w, "sigma", p.sigma);
        }
      },
      prior.value);
  w.end_object();
  w.end_object();
}

Status read_prior(Reader& r, PriorSpec& out) { return json::read_variant(r, prior_variants, out); }

// Checks the scale constant, then the mean with enclosing 1 for the likelihood's own object,
// before writing anything.
std::expected<void, ModelError> write_likelihood(Writer& w, const LikelihoodSpec& lik) {
  if (lik.sigma) {
    if (const auto* c = lik.sigma->as_const(); c && !std::isfinite(c->value)) {
      return nonfinite("the scale of likelihood '" + lik.name + "'", c->value);
    }
  }
  if (auto s = check_expr(lik.mu_expr, "the mean expression of likelihood '" + lik.name + "'", 1); !s) return s;
  write_likelihood_unchecked(w, lik);
  if (w.max_depth() > json_max_depth) return unwritable(depth_refusal(w.max_depth()));
  return {};
}

Status read_likelihood(Reader& r, LikelihoodSpec& out) {
  return json::read_record(r, Record<LikelihoodSpec>{"struct LikelihoodSpec", likelihood_fields}, out);
}

// ----- the specification

std::expected<void, ModelError> write_model_spec(Writer& w, std::string_view key, const ModelSpec& spec) {
  // The spec is checked before the key is written, so a refused spec leaves nothing in w; the
  // depth failure below, though, comes after the whole value is in w.
  if (auto s = check_spec(spec); !s) return s;
  w.key(key);
  write_spec_value(w, spec);
  // The enclosing levels count too.
  if (w.max_depth() > json_max_depth) return unwritable(depth_refusal(w.max_depth()));
  return {};
}

Status read_model_spec(Reader& r, ModelSpec& out) {
  // Reset first because vectors and matrices have no field in the record; without the reset they
  // would keep whatever out held before.
  out = ModelSpec{};
  return json::read_record(r, Record<ModelSpec>{"struct ModelSpec", spec_fields}, out);
}

std::expected<std::string, ModelError> model_spec_to_json(const ModelSpec& spec) {
  // The fresh writer has no enclosing levels, so check_spec's depth bound is the whole check and
  // no writer recheck follows.
  if (auto s = check_spec(spec); !s) return std::unexpected(s.error());
  Writer w;
  write_spec_value(w, spec);
  return std::move(w).take();
}

json::Result<ModelSpec> model_spec_from_json(std::string_view text) {
  // read_text is given json_max_depth as its nesting limit, the same bound check_spec applies to
  // text written by model_spec_to_json.
  return json::read_text<ModelSpec>(text, json_max_depth,
                                    [](Reader& r, ModelSpec& s) { return read_model_spec(r, s); });
}

}  // namespace zorvik_core::model::spec
