/*
 * Turns Python calls into a model specification held in each builder's `declared` field. A builder
 * draws a process-wide id when it is made and stamps it on every ParamRef, VectorParamRef and Expr
 * it returns. Each use of a reference is checked against that id, so a reference from another
 * builder is refused. Numbers and references are checked as they are declared. Data keys are
 * checked against bound data only when the constructor received some. build then checks references
 * across priors and likelihoods and freezes a copy; data_with and compile_python_model merge
 * per-call data and compile a frozen spec.
 */
#include "python_bindings/modelling/builder.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "core/model/compile.hpp"
#include "core/model/param_ref.hpp"
#include "core/model/validate.hpp"
#include "python_bindings/modelling/compiled.hpp"
#include "python_bindings/errors.hpp"
#include "python_bindings/modelling/expressions.hpp"

namespace zorvik_py {

using bridge::Dict;
using bridge::Error;
using bridge::fail;
using bridge::Maybe;
using bridge::Object;
using bridge::Ref;
using bridge::Result;
using bridge::Status;
using zorvik_core::LikelihoodFamily;
namespace validate = zorvik_core::model::validate;
namespace prior = zorvik_core::model::spec::prior;

namespace {

// The only mutable process-wide value of the modelling layer: one fetch-and-add per builder made.
std::atomic<std::uint64_t> next_model_id{1};

// Converts a core validation status into a binding status, wrapping any failure as a model error;
// success becomes an empty Status.
Status checked(validate::Status status) {
  if (!status) {
    return fail(model_error(std::move(status.error())));
  }
  return {};
}

// Only builder_new fills these maps, so this is true only when the constructor got a data dict
// holding at least one vector or matrix. When it is false, add_likelihood and received_expr skip
// their key checks.
bool has_bound_data(const ModelBuilder& self) {
  return !self.declared.vectors.empty() || !self.declared.matrices.empty();
}

// A Python number as float64, as the interpreter converts numbers; nothing when it does not convert.
std::optional<double> as_number(PyObject* value) {
  // PyFloat_AsDouble returns -1.0 both for a real -1.0 and on failure, so only a pending error
  // marks a failure. Clearing it lets callers try other readings of the same object. Ints and
  // bools convert as well, so True reads as 1.0.
  double x = PyFloat_AsDouble(value);
  if (x == -1.0 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return x;
}

// Three outcomes: an error if the instance test itself fails, an empty optional when the object is
// not a ParamRef, and otherwise a ParamRef value constructed from the Python object's contents.
Result<std::optional<ParamRef>> as_param_ref(PyObject* value) {
  auto ref = bridge::shared_if_instance<ParamRef>(value);
  if (!ref) {
    return fail(std::move(ref.error()));
  }
  if (!*ref) {
    return std::optional<ParamRef>();
  }
  return std::optional<ParamRef>(***ref);
}

// ----- construction and data

Result<std::unordered_map<std::string, std::string>> dims_map(const Dict& dims) {
  // Read from a snapshot of strong references: a conversion cannot change what is walked.
  Result<Ref> items = bridge::check(PyDict_Items(dims.object.get()));
  // PyDict_Items returns a new list, and the list keeps every pair alive. The borrowed items taken
  // below therefore stay valid even if a string conversion runs Python code that changes the dict.
  if (!items) {
    return fail(std::move(items.error()));
  }
  std::unordered_map<std::string, std::string> out;
  for (Py_ssize_t i = 0, n = PyList_Size(items->get()); i < n; ++i) {
    PyObject* pair = PyList_GetItem(items->get(), i);
    Result<std::string> key = bridge::FromPy<std::string>::convert(PyTuple_GetItem(pair, 0));
    // Both keys and values must convert to strings. A failure on either is reported against the
    // argument name "dims".
    if (!key) {
      return fail(bridge::argument_error("dims", std::move(key.error())));
    }
    Result<std::string> value = bridge::FromPy<std::string>::convert(PyTuple_GetItem(pair, 1));
    if (!value) {
      return fail(bridge::argument_error("dims", std::move(value.error())));
    }
    out.insert_or_assign(std::move(*key), std::move(*value));
  }
  return out;
}

// An absent argument is treated as None. Both arguments are checked to be None or a dict before
// either one is read, and any failure returns before an id is drawn.
Result<ModelBuilder> builder_new(Maybe<Object> data_arg, Maybe<Object> dims_arg) {
  auto data = optional_dict(data_arg.value_or(Object{}), "data");
  if (!data) {
    return fail(std::move(data.error()));
  }
  auto dims = optional_dict(dims_arg.value_or(Object{}), "dims");
  if (!dims) {
    return fail(std::move(dims.error()));
  }
  ModelBuilder builder;
  // The constructor's dims only seed the map. A later data(name, dim) call replaces the entry for
  // that name.
  if (*dims) {
    auto converted = dims_map(**dims);
    if (!converted) {
      return fail(std::move(converted.error()));
    }
    builder.declared.dimensions = std::move(*converted);
  }
  if (*data) {
    Result<DataMaps> maps = parse_data_dict((*data)->object.get());
    if (!maps) {
      return fail(std::move(maps.error()));
    }
    builder.declared.vectors = std::move(maps->vectors);
    builder.declared.matrices = std::move(maps->matrices);
  }
  // Drawn last, so a refused construction consumes no id.
  builder.model_id = next_model_id.fetch_add(1, std::memory_order_relaxed);
  return builder;
}

// A given dim overwrites any dimension already recorded for this name, including one from the
// constructor. With no dim, any existing entry is kept. The name is not checked against bound data
// here, and the returned Expr carries this builder's id.
Expr builder_data(ModelBuilder& self, std::string name, std::optional<std::string> dim) {
  if (dim) {
    self.declared.dimensions.insert_or_assign(name, std::move(*dim));
  }
  return Expr{tree::data(std::move(name)), self.model_id};
}

// ----- priors

Result<spec::HyperParam> hyper_arg(const ModelBuilder& self, PyObject* value, const std::string& hyper,
                                   const std::string& prior_name) {
  // Numbers are tried first and must be finite. sigma and rate must also be strictly positive,
  // while mu may be any finite value. For example, sigma=0.0 is refused and mu=-3 becomes a
  // constant.
  if (std::optional<double> x = as_number(value)) {
    if (!std::isfinite(*x)) {
      return fail(bridge::value_error(hyper + " must be finite"));
    }
    if ((hyper == "sigma" || hyper == "rate") && *x <= 0.0) {
      return fail(bridge::value_error(hyper + " must be > 0"));
    }
    return spec::HyperParam::constant(*x);
  }
  auto ref = as_param_ref(value);
  if (!ref) {
    return fail(std::move(ref.error()));
  }
  // Anything that is neither a number nor a ParamRef is refused, for instance a data key string.
  if (!*ref) {
    return fail(bridge::value_error("'" + hyper +
                                    "' must be a float or a ParamRef (e.g. from normal_prior / half_normal_prior)"));
  }
  std::string context = "prior '" + prior_name + "' hyperparameter " + hyper;
  // A ParamRef from another builder fails here before its name is looked up.
  if ((*ref)->model_id != self.model_id) {
    return fail(foreign_param_error((*ref)->name, context));
  }
  std::vector<std::string> declared;
  declared.reserve(self.declared.priors.size());
  for (const spec::PriorSpec& p : self.declared.priors) {
    declared.push_back(p.name());
  }
  // The reference must name a prior this builder has already declared. The third field is the
  // index the new prior will take, since declare appends it at priors.size().
  auto failure = zorvik_core::param_ref::validate_param_references(
      declared, {zorvik_core::param_ref::ParamReference{(*ref)->name, context, self.declared.priors.size()}});
  if (failure) {
    return fail(param_error(failure->message()));
  }
  return spec::HyperParam::param((*ref)->name);
}

// The name is read before `prior` is moved into the list. The returned reference carries this
// builder's id.
ParamRef declare(ModelBuilder& self, spec::PriorSpec prior) {
  ParamRef ref{prior.name(), self.model_id};
  self.declared.priors.push_back(std::move(prior));
  return ref;
}

// mu is checked before sigma, so only the first bad hyperparameter is reported. Nothing is
// declared when either check fails.
Result<ParamRef> normal_prior(ModelBuilder& self, std::string name, Object mu, Object sigma) {
  auto m = hyper_arg(self, mu.object.get(), "mu", name);
  if (!m) return fail(std::move(m.error()));
  auto s = hyper_arg(self, sigma.object.get(), "sigma", name);
  if (!s) return fail(std::move(s.error()));
  return declare(self, prior::Normal{name, std::move(*m), std::move(*s)});
}

Result<ParamRef> half_normal_prior(ModelBuilder& self, std::string name, Object sigma) {
  auto s = hyper_arg(self, sigma.object.get(), "sigma", name);
  if (!s) return fail(std::move(s.error()));
  return declare(self, prior::HalfNormal{name, std::move(*s)});
}

Result<ParamRef> exponential_prior(ModelBuilder& self, std::string name, Object rate) {
  auto r = hyper_arg(self, rate.object.get(), "rate", name);
  if (!r) return fail(std::move(r.error()));
  return declare(self, prior::Exponential{name, std::move(*r)});
}

Result<ParamRef> log_normal_prior(ModelBuilder& self, std::string name, Object mu, Object sigma) {
  auto m = hyper_arg(self, mu.object.get(), "mu", name);
  if (!m) return fail(std::move(m.error()));
  auto s = hyper_arg(self, sigma.object.get(), "sigma", name);
  if (!s) return fail(std::move(s.error()));
  return declare(self, prior::LogNormal{name, std::move(*m), std::move(*s)});
}

// Unlike normal_prior, every argument must be a plain number. All three checks run while the
// initializer list is built, and the loop then reports the first failure in the order nu, mu,
// sigma.
Result<ParamRef> student_t_prior(ModelBuilder& self, std::string name, double nu, Maybe<double> mu,
                                 Maybe<double> sigma) {
  double m = mu.value_or(0.0);
  double s = sigma.value_or(1.0);
  for (Status ok : {checked(validate::validate_positive_finite("nu", nu)),
                    checked(validate::validate_finite("mu", m)),
                    checked(validate::validate_positive_finite("sigma", s))}) {
    if (!ok) return fail(std::move(ok.error()));
  }
  return declare(self, prior::StudentT{name, nu, m, s});
}

Result<ParamRef> uniform_prior(ModelBuilder& self, std::string name, Maybe<double> lower, Maybe<double> upper) {
  double lo = lower.value_or(0.0);
  double hi = upper.value_or(1.0);
  Status ok = checked(validate::validate_finite("lower", lo));
  if (ok) ok = checked(validate::validate_finite("upper", hi));
  // Equal bounds are refused as well. For example, lower=upper=2 fails this test.
  if (ok && !(lo < hi)) ok = fail(bridge::value_error("lower must be less than upper"));
  // Both bounds can be finite while their difference is not. For example, -1e308 and 1e308 give a
  // width that overflows to infinity, and this check is the one that sees it.
  if (ok) ok = checked(validate::validate_positive_finite("uniform width", hi - lo));
  if (!ok) return fail(std::move(ok.error()));
  return declare(self, prior::Uniform{name, lo, hi});
}

Result<ParamRef> bernoulli_prior(ModelBuilder& self, std::string name, Maybe<double> p) {
  double value = p.value_or(0.5);
  Status ok = checked(validate::validate_finite("p", value));
  // Both ends are included, so p=0 and p=1 are accepted.
  if (ok && !(value >= 0.0 && value <= 1.0)) ok = fail(bridge::value_error("p must be between 0 and 1"));
  if (!ok) return fail(std::move(ok.error()));
  return declare(self, prior::Bernoulli{name, value});
}

Result<ParamRef> poisson_prior(ModelBuilder& self, std::string name, double lam) {
  // lam has no default and must be strictly positive and finite.
  Status ok = checked(validate::validate_positive_finite("lam", lam));
  if (!ok) return fail(std::move(ok.error()));
  return declare(self, prior::Poisson{name, lam});
}

Result<ParamRef> gamma_prior(ModelBuilder& self, std::string name, double alpha, double beta) {
  // alpha is checked first. beta is checked only when alpha passed.
  Status ok = checked(validate::validate_positive_finite("alpha", alpha));
  if (ok) ok = checked(validate::validate_positive_finite("beta", beta));
  if (!ok) return fail(std::move(ok.error()));
  return declare(self, prior::Gamma{name, alpha, beta});
}

Result<ParamRef> beta_prior(ModelBuilder& self, std::string name, double alpha, double beta) {
  Status ok = checked(validate::validate_positive_finite("alpha", alpha));
  if (ok) ok = checked(validate::validate_positive_finite("beta", beta));
  if (!ok) return fail(std::move(ok.error()));
  return declare(self, prior::Beta{name, alpha, beta});
}

// The length is only recorded here; the compiler refuses a length past its coordinate limit before it
// allocates anything for it.
Result<VectorParamRef> vector_normal_prior(ModelBuilder& self, std::string name, std::uint64_t n, Maybe<double> mu,
                                           Maybe<double> sigma) {
  // Only constants are accepted for mu and sigma. n=0 is refused. The prior is appended directly
  // rather than through declare because the returned reference is a VectorParamRef.
  double m = mu.value_or(0.0);
  double s = sigma.value_or(1.0);
  Status ok = n >= 1 ? Status() : fail(bridge::value_error("n must be >= 1"));
  if (ok) ok = checked(validate::validate_finite("mu", m));
  if (ok) ok = checked(validate::validate_positive_finite("sigma", s));
  if (!ok) return fail(std::move(ok.error()));
  VectorParamRef ref{name, self.model_id};
  self.declared.priors.push_back(prior::VectorNormal{std::move(name), n, m, s});
  return ref;
}

// ----- likelihoods, deterministics, potentials

Result<MuExpr> likelihood_expr(const ModelBuilder& self, PyObject* value, const std::string& label,
                               const std::string& likelihood) {
  // Both instance tests run before branching, so an error from either stops the call. The argument
  // is then read in a fixed order: Expr, ParamRef, a string taken as a data key, and finally a
  // number taken as a finite constant.
  Operand operand;
  auto expr = bridge::shared_if_instance<Expr>(value);
  if (!expr) return fail(std::move(expr.error()));
  auto ref = as_param_ref(value);
  if (!ref) return fail(std::move(ref.error()));
  if (*expr) {
    operand = Operand{(**expr)->model_id, (**expr)->tree};
  } else if (*ref) {
    operand = Operand{(*ref)->model_id, tree::param((*ref)->name)};
  } else if (PyUnicode_Check(value)) {
    Result<std::string> key = bridge::FromPy<std::string>::convert(value);
    if (!key) return fail(std::move(key.error()));
    // Strings and numbers carry no model id, so the ownership check below passes them without
    // comparison.
    operand = Operand{std::nullopt, tree::data(std::move(*key))};
  } else if (std::optional<double> x = as_number(value)) {
    Status ok = checked(validate::validate_finite(label, *x));
    if (!ok) return fail(std::move(ok.error()));
    operand = Operand{std::nullopt, tree::constant(*x)};
  } else {
    return fail(bridge::value_error(
        label + " must be an Expr (e.g. beta * 'x'), a ParamRef, or a data key string naming one column (e.g. 'x')"));
  }
  // Only operands with an id are compared. The error names the first parameter in the tree as the
  // one from another builder.
  if (operand.model_id && *operand.model_id != self.model_id) {
    return fail(foreign_param_error(first_param_name(operand.tree),
                                    "the linear predictor of likelihood '" + likelihood + "'"));
  }
  return to_mu_expr(operand.tree);
}

Result<spec::SigmaSpec> scale_spec(const ModelBuilder& self, PyObject* value, const std::string& label,
                                   const std::string& likelihood) {
  // A numeric scale must be positive and finite. Otherwise the value must be a ParamRef of this
  // builder. Its name is not looked up among the priors here, because build's reference check
  // covers the likelihoods.
  if (std::optional<double> x = as_number(value)) {
    Status ok = checked(validate::validate_positive_finite(label, *x));
    if (!ok) return fail(std::move(ok.error()));
    return spec::SigmaSpec::constant(*x);
  }
  auto ref = as_param_ref(value);
  if (!ref) return fail(std::move(ref.error()));
  if (!*ref) {
    return fail(bridge::value_error(label + " must be a float or a ParamRef (e.g. from half_normal_prior)"));
  }
  if ((*ref)->model_id != self.model_id) {
    return fail(foreign_param_error((*ref)->name, "the " + label + " of likelihood '" + likelihood + "'"));
  }
  return spec::SigmaSpec::param((*ref)->name);
}

// The steps run in order: expression, then scale, then data keys. Nothing is appended unless all
// of them pass, so a refused call leaves the builder unchanged.
Status add_likelihood(ModelBuilder& self, LikelihoodFamily family, std::string name, PyObject* expression,
                      const char* expression_label, PyObject* scale, const char* scale_label,
                      std::string observed_key) {
  Result<MuExpr> mu = likelihood_expr(self, expression, expression_label, name);
  if (!mu) return fail(std::move(mu.error()));
  std::optional<spec::SigmaSpec> sigma;
  // Families without a scale pass nullptr, which leaves sigma empty.
  if (scale != nullptr) {
    auto s = scale_spec(self, scale, scale_label, name);
    if (!s) return fail(std::move(s.error()));
    sigma = std::move(*s);
  }
  // Without bound data, the observed key and the keys the expression reads are not checked at this
  // point.
  if (has_bound_data(self)) {
    Status keys = validate_data_keys(observed_key, *mu, self.declared.vectors, self.declared.matrices);
    if (!keys) return keys;
  }
  self.declared.likelihoods.push_back(
      spec::LikelihoodSpec{family, std::move(name), std::move(*mu), std::move(sigma), std::move(observed_key)});
  return {};
}

Status normal_likelihood(ModelBuilder& self, std::string name, Object mu_expr, Object sigma,
                         std::string observed_key) {
  return add_likelihood(self, LikelihoodFamily::Normal, std::move(name), mu_expr.object.get(), "mu_expr",
                        sigma.object.get(), "sigma", std::move(observed_key));
}
// The logit and log families have no scale, so they pass nullptr for both the scale and its label.
Status bernoulli_logit_likelihood(ModelBuilder& self, std::string name, Object eta_expr, std::string observed_key) {
  return add_likelihood(self, LikelihoodFamily::BernoulliLogit, std::move(name), eta_expr.object.get(), "eta_expr",
                        nullptr, nullptr, std::move(observed_key));
}
Status poisson_log_likelihood(ModelBuilder& self, std::string name, Object eta_expr, std::string observed_key) {
  return add_likelihood(self, LikelihoodFamily::PoissonLog, std::move(name), eta_expr.object.get(), "eta_expr",
                        nullptr, nullptr, std::move(observed_key));
}
Status exponential_likelihood(ModelBuilder& self, std::string name, Object eta_expr, std::string observed_key) {
  return add_likelihood(self, LikelihoodFamily::ExponentialLog, std::move(name), eta_expr.object.get(), "eta_expr",
                        nullptr, nullptr, std::move(observed_key));
}
Status log_normal_likelihood(ModelBuilder& self, std::string name, Object mu_expr, Object sigma,
                             std::string observed_key) {
  return add_likelihood(self, LikelihoodFamily::LogNormal, std::move(name), mu_expr.object.get(), "mu_expr",
                        sigma.object.get(), "sigma", std::move(observed_key));
}
// alpha goes through scale_spec, so the same rules as sigma apply: a positive finite number, or a
// ParamRef of this builder.
Status negative_binomial_likelihood(ModelBuilder& self, std::string name, Object eta_expr, Object alpha,
                                    std::string observed_key) {
  return add_likelihood(self, LikelihoodFamily::NegativeBinomialLog, std::move(name), eta_expr.object.get(),
                        "eta_expr", alpha.object.get(), "alpha", std::move(observed_key));
}

// extract_expr, the owner check and, on a builder holding data, the keys the expression reads.
Result<std::pair<Operand, MuExpr>> received_expr(const ModelBuilder& self, PyObject* value, const char* context) {
  // Ownership is checked on the raw operand so a foreign parameter is reported before any
  // conversion error.
  Result<Operand> operand = extract_expr(value);
  if (!operand) return fail(std::move(operand.error()));
  if (operand->model_id && *operand->model_id != self.model_id) {
    return fail(foreign_param_error(first_param_name(operand->tree), context));
  }
  Result<MuExpr> expr = to_mu_expr(operand->tree);
  if (!expr) return fail(std::move(expr.error()));
  if (has_bound_data(self)) {
    Status keys = validate_expr_keys(*expr, self.declared.vectors, self.declared.matrices);
    if (!keys) return fail(std::move(keys.error()));
  }
  return std::pair<Operand, MuExpr>(std::move(*operand), std::move(*expr));
}

// The expression is checked before the name. The name must be non-empty and differ from every
// deterministic, prior and likelihood name; potential names are not compared.
Result<Expr> deterministic(ModelBuilder& self, std::string name, Object expression) {
  auto received = received_expr(self, expression.object.get(), "deterministic");
  if (!received) return fail(std::move(received.error()));
  bool taken = name.empty();
  for (const auto& [existing, _] : self.declared.deterministics) taken = taken || existing == name;
  for (const spec::PriorSpec& p : self.declared.priors) taken = taken || p.name() == name;
  for (const spec::LikelihoodSpec& l : self.declared.likelihoods) taken = taken || l.name == name;
  if (taken) {
    return fail(bridge::value_error("deterministic name must be unique"));
  }
  self.declared.deterministics.emplace_back(std::move(name), std::move(received->second));
  // The returned Expr wraps the expression's own tree, not a reference to the name. For example,
  // deterministic("m", beta*'x') returns beta*'x' again.
  return Expr{std::move(received->first.tree), received->first.model_id};
}

Status potential(ModelBuilder& self, std::string name, Object expression) {
  // Here the empty name is refused before the expression is read. This is the reverse of
  // deterministic's order.
  if (name.empty()) {
    return fail(bridge::value_error("potential name must not be empty"));
  }
  auto received = received_expr(self, expression.object.get(), "potential");
  if (!received) return fail(std::move(received.error()));
  // Vector expressions are refused here and must first be reduced, for example with .sum().
  if (!received->second.is_scalar()) {
    return fail(bridge::value_error("potential requires a scalar expression; use .sum()"));
  }
  // Names are compared only with other potentials.
  for (const auto& [existing, _] : self.declared.potentials) {
    if (existing == name) {
      return fail(bridge::value_error("duplicate potential name"));
    }
  }
  self.declared.potentials.emplace_back(std::move(name), std::move(received->second));
  return {};
}

// ----- build

Result<ModelSpecObject> build(const ModelBuilder& self) {
  // Reference errors surface here rather than during sampling.
  Status ok = checked(validate::validate_model_references(self.declared.priors, self.declared.likelihoods));
  if (!ok) return fail(std::move(ok.error()));
  // `self` is a const reference, so the spec is copied into new shared const storage. Later calls
  // on the builder do not change a spec already built.
  return ModelSpecObject{std::make_shared<const spec::ModelSpec>(self.declared)};
}

}  // namespace

// A relaxed load: it reports the id the next builder would get, but another thread may take that
// id first.
std::uint64_t peek_next_model_id() { return next_model_id.load(std::memory_order_relaxed); }

// The message names the parameter and the place it was used, and the error uses the parameter
// error class.
Error foreign_param_error(std::string_view name, std::string_view context) {
  return Error::deferred(&parameter_error_class,
                         "parameter '" + std::string(name) + "' used in " + std::string(context) +
                             " belongs to a different model. A ParamRef returned by one ModelBuilder cannot be "
                             "used in another.");
}

// None or a dict (a subclass included), refused in the binding layer's words.
Result<std::optional<Dict>> optional_dict(const Object& value, std::string_view name) {
  // A null pointer (an omitted argument) and None both mean no dict. Any other non-dict is refused
  // under the argument's name.
  PyObject* object = value.object.get();
  if (object == nullptr || object == Py_None) {
    return std::optional<Dict>();
  }
  Result<Dict> dict = bridge::FromPy<Dict>::convert(object);
  if (!dict) {
    return fail(bridge::argument_error(name, std::move(dict.error())));
  }
  return std::optional<Dict>(std::move(*dict));
}

// Starts from a copy of the spec's bound data, and call data overrides it when given. Matrix
// storage is validated on the merged result, so the spec's own matrices are checked on every call,
// even when `data` is empty.
Result<DataMaps> data_with(const spec::ModelSpec& model, std::optional<Dict> data) {
  DataMaps merged{model.vectors, model.matrices};
  if (data) {
    Result<DataMaps> call = parse_data_dict(data->object.get());
    if (!call) return fail(std::move(call.error()));
    merge_data_overrides(merged.vectors, merged.matrices, std::move(call->vectors), std::move(call->matrices));
  }
  Status storage = validate_matrix_storage(merged.matrices);
  if (!storage) return fail(std::move(storage.error()));
  return merged;
}

Result<spec::CompiledDefinition> compile_python_model(const spec::ModelSpec& model, const spec::NamedVectors& vectors,
                                                      const spec::NamedMatrices& matrices) {
  // A core compile failure is converted into a Python model error. On success the compiled
  // definition is moved out.
  auto compiled = zorvik_core::model::compile::compile(model, vectors, matrices);
  if (!compiled) return fail(model_error(std::move(compiled.error())));
  return std::move(*compiled);
}

const bridge::ClassDef<ModelBuilder>& ModelBuilder::python_class() {
  using bridge::method;
  // Built once on first call; a function-local static is initialised once even with several
  // threads. Each doc string opens with "signature\n--\n\n", the form CPython reads as a text
  // signature.
  static const bridge::ClassDef<ModelBuilder> def{
      .name = "ModelBuilder",
      .doc = "ModelBuilder(data=None, dims=None)\n--\n\n",
      .constructor = bridge::constructor<&builder_new>(),
      .methods =
          {
              method<&builder_data>("data",
                                    "data($self, name, dim=None)\n--\n\nDeclare a numeric data expression and its "
                                    "observation dimension."),
              bridge::enter_method<ModelBuilder>(
                  "__enter__($self)\n--\n\nSupport scoped model construction without changing builder "
                  "semantics.\nNo ambient builder is installed and exceptions are never suppressed."),
              bridge::exit_method<ModelBuilder>(),
              method<&normal_prior>("normal_prior", "normal_prior($self, name, mu, sigma)\n--\n\n"),
              method<&half_normal_prior>("half_normal_prior", "half_normal_prior($self, name, sigma)\n--\n\n"),
              method<&exponential_prior>("exponential_prior", "exponential_prior($self, name, rate)\n--\n\n"),
              method<&log_normal_prior>("log_normal_prior", "log_normal_prior($self, name, mu, sigma)\n--\n\n"),
              method<&student_t_prior>("student_t_prior",
                                       "student_t_prior($self, name, nu, mu=0.0, sigma=1.0)\n--\n\n"),
              method<&uniform_prior>("uniform_prior", "uniform_prior($self, name, lower=0.0, upper=1.0)\n--\n\n"),
              method<&bernoulli_prior>("bernoulli_prior", "bernoulli_prior($self, name, p=0.5)\n--\n\n"),
              method<&poisson_prior>("poisson_prior", "poisson_prior($self, name, lam)\n--\n\n"),
              method<&gamma_prior>("gamma_prior", "gamma_prior($self, name, alpha, beta)\n--\n\n"),
              method<&beta_prior>("beta_prior", "beta_prior($self, name, alpha, beta)\n--\n\n"),
              method<&vector_normal_prior>("vector_normal_prior",
                                           "vector_normal_prior($self, name, n, mu=0.0, sigma=1.0)\n--\n\n"),
              method<&normal_likelihood>("normal_likelihood",
                                         "normal_likelihood($self, name, mu_expr, sigma, observed_key)\n--\n\n"),
              method<&bernoulli_logit_likelihood>(
                  "bernoulli_logit_likelihood", "bernoulli_logit_likelihood($self, name, eta_expr, observed_key)\n--\n\n"),
              method<&poisson_log_likelihood>("poisson_log_likelihood",
                                              "poisson_log_likelihood($self, name, eta_expr, observed_key)\n--\n\n"),
              method<&exponential_likelihood>("exponential_likelihood",
                                              "exponential_likelihood($self, name, eta_expr, observed_key)\n--\n\n"),
              method<&log_normal_likelihood>(
                  "log_normal_likelihood", "log_normal_likelihood($self, name, mu_expr, sigma, observed_key)\n--\n\n"),
              method<&negative_binomial_likelihood>(
                  "negative_binomial_likelihood",
                  "negative_binomial_likelihood($self, name, eta_expr, alpha, observed_key)\n--\n\n"),
              method<&deterministic>("deterministic",
                                     "deterministic($self, name, expression)\n--\n\nRecord a named scalar or vector "
                                     "expression at every posterior draw."),
              method<&potential>("potential",
                                 "potential($self, name, expression)\n--\n\nAdd a scalar custom log-density term; "
                                 "reduce vector expressions with sum()."),
              method<&build>("build",
                             "build($self)\n--\n\nFinalise the model. Validates every parameter reference up front so "
                             "an\nunresolvable name fails here rather than mid-sample."),
              method<&compile_builder>("compile", compile_doc),
          },
      .properties = {},
      .slots = {},
  };
  return def;
}

const bridge::ClassDef<ModelSpecObject>& ModelSpecObject::python_class() {
  // No constructor is exposed, so Python code cannot create a ModelSpec directly; build in this
  // file returns one.
  static const bridge::ClassDef<ModelSpecObject> def{
      .name = "ModelSpec", .doc = "", .constructor = std::nullopt, .methods = {}, .properties = {}, .slots = {}};
  return def;
}

}  // namespace zorvik_py
