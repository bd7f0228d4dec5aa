// Test-only classes and functions that exercise the binding layer and the strict numeric input from
// Python. Compiled only into a test build (ZORVIK_TEST_HOOKS) and placed on the private attribute
// `_zorvik._test_hooks`, never in the module's names.
#include <chrono>
#include <stdexcept>
#include <thread>

#include "python_bindings/bridge/bridge.hpp"
#include "python_bindings/data_input.hpp"
#include "python_bindings/errors.hpp"

namespace zorvik_py {

// The modelling objects' hooks (model_hooks.cpp).
bridge::Status add_model_test_hooks(bridge::Module& module);
// The forecasting support layer's hooks (forecast_hooks.cpp).
bridge::Status add_forecast_test_hooks(bridge::Module& module);
// The dynamic GLM likelihood hook (dynamic_glm_hooks.cpp).
bridge::Status add_dynamic_glm_test_hooks(bridge::Module& module);

namespace {

using namespace bridge;

// A class with a constructor, methods, a property, a static method and every kind of slot.
struct Probe {
  // a is set by the constructor and changed by bump and mutate; b defaults to 2 and is also the
  // probe's length and index range.
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::optional<std::string> c;
  // Returns one static definition, built on its first call.
  static const ClassDef<Probe>& python_class();
};

// A class Python cannot construct.
struct Sealed {
  // Its definition has no constructor, so instances come only from Probe's seal method.
  static const ClassDef<Sealed>& python_class();
};

// An omitted b becomes 2; c is kept as given, None included.
Probe probe_new(std::int64_t a, Maybe<std::int64_t> b, std::optional<std::string> c) {
  return Probe{a, b.value_or(2), std::move(c)};
}

// Example: a=1, b=2, extra=3 gives 6; with extra omitted it gives 3.
std::int64_t probe_total(const Probe& self, Maybe<std::int64_t> extra) { return self.a + self.b + extra.value_or(0); }
std::int64_t probe_read(const Probe& self) { return self.a; }
void probe_bump(Probe& self) { ++self.a; }

// A callback that raises becomes this call's failure through check.
Result<Ref> call_back(PyObject* callback) { return check(PyObject_CallNoArgs(callback)); }
// a is raised before the callback runs, and the callback runs while this method holds the probe by
// non-const reference.
Result<Ref> probe_mutate(Probe& self, Object callback) {
  ++self.a;
  return call_back(callback.object.get());
}
// The read-only counterpart of mutate: the callback runs while the probe is held by const
// reference.
Result<Ref> probe_inspect(const Probe&, Object callback) { return call_back(callback.object.get()); }

// The sleep runs with the interpreter lock released while the method still holds the probe.
void probe_hold_released(const Probe&, double seconds) {
  without_lock([&] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
}

// The static method fixes b at 2 and leaves c unset, unlike the constructor, which lets both be
// chosen.
Probe probe_make(std::int64_t a) { return Probe{a, 2, std::nullopt}; }
Sealed probe_seal(const Probe&) { return Sealed{}; }

// c is not shown; a=1, b=2 reads "Probe(a=1, b=2)".
std::string probe_repr(const Probe& self) {
  return "Probe(a=" + std::to_string(self.a) + ", b=" + std::to_string(self.b) + ")";
}

// Each operand is named "probe" for a Probe, its str for a Python int, or empty for anything else;
// an empty side returns NotImplemented so Python can try the other operand. Example: probe + 3
// gives "add(probe, 3)" and 3 + probe gives "add(3, probe)".
Result<Ref> operation_text(const char* name, PyObject* left, PyObject* right) {
  auto side = [](PyObject* object) -> Result<std::string> {
    // A failure while testing for a Probe instance is passed on rather than treated as "not a
    // probe".
    Result<std::optional<Shared<Probe>>> probe = shared_if_instance<Probe>(object);
    if (!probe) {
      return fail(std::move(probe.error()));
    }
    return *probe ? "probe" : PyLong_Check(object) ? object_str(object) : "";
  };
  Result<std::string> l = side(left);
  if (!l) {
    return fail(std::move(l.error()));
  }
  Result<std::string> r = side(right);
  if (!r) {
    return fail(std::move(r.error()));
  }
  if (l->empty() || r->empty()) {
    return not_implemented();
  }
  return to_python(std::string(name) + "(" + *l + ", " + *r + ")");
}
Result<Ref> probe_add(PyObject* l, PyObject* r) { return operation_text("add", l, r); }
Result<Ref> probe_subtract(PyObject* l, PyObject* r) { return operation_text("sub", l, r); }
Result<Ref> probe_multiply(PyObject* l, PyObject* r) { return operation_text("mul", l, r); }
Result<Ref> probe_divide(PyObject* l, PyObject* r) { return operation_text("truediv", l, r); }
Result<Ref> probe_matmul(PyObject* l, PyObject* r) { return operation_text("matmul", l, r); }
// The optional modulus argument of three-argument pow is ignored.
Result<Ref> probe_power(PyObject* l, PyObject* r, PyObject*) { return operation_text("pow", l, r); }
std::string probe_negative(const Probe& self) { return "neg(" + std::to_string(self.a) + ")"; }

// The length is b, the same bound probe_item checks indices against.
std::size_t probe_length(const Probe& self) { return static_cast<std::size_t>(self.b); }
// Serves both subscripting and sequence indexing. A negative index has b added once: with b=2,
// index -1 becomes 1 and returns 10, while -3 becomes -1 and raises IndexError.
Result<std::int64_t> probe_item(const Probe& self, std::int64_t index) {
  if (index < 0) {
    index += self.b;
  }
  if (index < 0 || index >= self.b) {
    return fail(index_error("probe index out of range"));
  }
  return index * 10;
}

// The static definition is built once on the first call; the property "a" reuses probe_read, and
// the enter and exit methods let a probe serve as a context manager.
const ClassDef<Probe>& Probe::python_class() {
  static const ClassDef<Probe> def{
      .name = "_Probe",
      .doc = "_Probe(a, b=2, *, c=None)\n--\n\nA class exercising the binding layer.",
      .constructor = constructor<&probe_new>(),
      .methods =
          {
              method<&probe_total>("total", "total($self, extra=0)\n--\n\nSum of a, b and extra."),
              method<&probe_read>("read", "read($self)\n--\n\n"),
              method<&probe_bump>("bump", "bump($self)\n--\n\n"),
              method<&probe_mutate>("mutate", "mutate($self, callback)\n--\n\n"),
              method<&probe_inspect>("inspect", "inspect($self, callback)\n--\n\n"),
              method<&probe_hold_released>("hold_released", "hold_released($self, seconds)\n--\n\n"),
              method<&probe_seal>("seal", "seal($self)\n--\n\n"),
              static_method<&probe_make>("make", "make(a)\n--\n\nA probe with b=2."),
              enter_method<Probe>(),
              exit_method<Probe>(),
          },
      .properties = {property<&probe_read>("a", "The value a.")},
      .slots =
          {
              repr<&probe_repr>(),
              number<Py_nb_add, &probe_add>(),
              number<Py_nb_subtract, &probe_subtract>(),
              number<Py_nb_multiply, &probe_multiply>(),
              number<Py_nb_true_divide, &probe_divide>(),
              number<Py_nb_matrix_multiply, &probe_matmul>(),
              number<Py_nb_power, &probe_power>(),
              negative<&probe_negative>(),
              length<&probe_length>(),
              subscript<&probe_item>("index"),
              sequence_item<&probe_item>(),
          },
  };
  // Every call hands back this same definition.
  return def;
}

// Every part is empty and the constructor is absent, so Python gets a type it can hold but not
// create.
const ClassDef<Sealed>& Sealed::python_class() {
  static const ClassDef<Sealed> def{
      .name = "_Sealed", .doc = "", .constructor = std::nullopt, .methods = {}, .properties = {}, .slots = {}};
  return def;
}

// Conversions, one function per native type, each handing the value back.
std::uint64_t to_u64(std::uint64_t value) { return value; }
// Each echo returns what the argument converter produced, so tests can see which Python values a
// native type accepts and how they come out.
std::int64_t to_i64(std::int64_t value) { return value; }
double to_f64(double value) { return value; }
std::string to_str(std::string value) { return value; }
bool to_bool(bool value) { return value; }
std::vector<double> to_floats(std::vector<double> value) { return value; }
Ref to_dict(Dict value) { return value.object; }
std::optional<std::uint64_t> to_optional(std::optional<std::uint64_t> value) { return value; }
// Only a Probe instance converts to Shared<Probe>; the hook reports its a.
std::int64_t to_probe(Shared<Probe> probe) { return probe->a; }
// Example: ordered(1, "x") gives "1x"; a bad second argument shows whether the first was converted
// before it.
std::string ordered(std::uint64_t first, std::string second) { return std::to_string(first) + second; }

// A plain C++ exception escaping a hook while the interpreter lock is held.
int raise_internal() { throw std::runtime_error("deliberate failure in a test hook"); }

// The failure escapes while the interpreter lock is released: unwinding must take the lock back.
int raise_internal_released() {
  return without_lock([]() -> int { throw std::runtime_error("deliberate failure without the lock"); });
}

// Holds no object, so it measures lock release on its own, apart from probe_hold_released.
void sleep_released(double seconds) {
  without_lock([&] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
}

// Each known kind goes through its own error builder; an unknown kind is a ValueError that names
// it.
Status raise_mapped(std::string kind, std::string message) {
  if (kind == "model_param_ref") {
    return fail(model_error(ModelErrorKind::ParamRef, std::move(message)));
  }
  if (kind == "model_plain") {
    return fail(model_error(ModelErrorKind::Plain, std::move(message)));
  }
  if (kind == "param_error") {
    return fail(param_error(std::move(message)));
  }
  if (kind == "inference") {
    return fail(InferenceError::new_err(std::move(message)));
  }
  return fail(value_error("unknown kind " + kind));
}

// Calls `callable` and, when it raises, returns the exception as (str, "TypeName: text").
Result<Ref> error_texts(Object callable) {
  // A callable that returns normally yields None; only a raised exception produces the pair.
  Result<Ref> called = check(PyObject_CallNoArgs(callable.object.get()));
  if (called) {
    return none();
  }
  Result<Ref> text = to_python(called.error().message());
  Result<Ref> display = to_python(called.error().display());
  // If converting either text fails, the pending Python error is returned instead.
  if (!text || !display) {
    return fail(Error::fetch());
  }
  return make_tuple({std::move(*text), std::move(*display)});
}

// Both lists are converted before either is checked, and the values' failure is reported first.
Result<Ref> numbers_pair(std::vector<double> values, std::vector<std::uint64_t> shape) {
  Result<Ref> first = to_python(std::move(values));
  Result<Ref> second = to_python(std::move(shape));
  if (!first) {
    return first;
  }
  if (!second) {
    return second;
  }
  return make_tuple({std::move(*first), std::move(*second)});
}

// Hands back the flat values and the shape real_numbers read, so tests see both the flattening and
// the dimensions.
Result<Ref> hook_real_numbers(Object value, std::string subject) {
  Result<RealNumbers> numbers = real_numbers(value.object.get(), subject);
  if (!numbers) {
    return fail(std::move(numbers.error()));
  }
  return numbers_pair(std::move(numbers->values), std::move(numbers->shape));
}

// Converts and reports only the number of values, so a benchmark times the conversion alone.
Result<std::size_t> hook_real_numbers_count(Object value, std::string subject) {
  // The flat values are counted and never converted back to Python.
  Result<RealNumbers> numbers = real_numbers(value.object.get(), subject);
  if (!numbers) {
    return fail(std::move(numbers.error()));
  }
  return numbers->values.size();
}

// Vectors become lists; a matrix becomes (values, [rows, cols]), a pair, unlike the triple
// spec_state_of gives.
Result<Ref> maps_to_python(DataMaps maps) {
  Result<Ref> vectors = check(PyDict_New());
  Result<Ref> matrices = check(PyDict_New());
  if (!vectors || !matrices) {
    return fail(Error::fetch());
  }
  for (auto& [key, values] : maps.vectors) {
    Result<Ref> list = to_python(std::move(values));
    // A failed list conversion or insertion both return the pending Python error.
    if (!list || PyDict_SetItemString(vectors->get(), key.c_str(), list->get()) < 0) {
      return fail(Error::fetch());
    }
  }
  for (auto& [key, matrix] : maps.matrices) {
    Result<Ref> entry = numbers_pair(std::move(matrix.values), {matrix.rows, matrix.cols});
    if (!entry || PyDict_SetItemString(matrices->get(), key.c_str(), entry->get()) < 0) {
      return fail(Error::fetch());
    }
  }
  return make_tuple({std::move(*vectors), std::move(*matrices)});
}

// The dict is parsed by the strict data rules and returned in plain Python form.
Result<Ref> hook_parse_data_dict(Dict data) {
  Result<DataMaps> maps = parse_data_dict(data.object.get());
  if (!maps) {
    return fail(std::move(maps.error()));
  }
  return maps_to_python(std::move(*maps));
}

// Both dicts are parsed by the same rules before merging, so an invalid override fails before the
// base is touched.
Result<Ref> hook_merge_data_overrides(Dict base, Dict overrides) {
  Result<DataMaps> into = parse_data_dict(base.object.get());
  if (!into) {
    return fail(std::move(into.error()));
  }
  Result<DataMaps> from = parse_data_dict(overrides.object.get());
  if (!from) {
    return fail(std::move(from.error()));
  }
  // The override maps are moved in; the merged result is read from the base maps.
  merge_data_overrides(into->vectors, into->matrices, std::move(from->vectors), std::move(from->matrices));
  return maps_to_python(std::move(*into));
}

// Matrices given as {key: (values, rows, cols)}, so any storage, inconsistent included, can be made.
Status hook_validate_matrix_storage(Dict matrices) {
  // Each value is indexed as a sequence; one with fewer than three items fails at
  // PySequence_GetItem, and items past the third are ignored.
  MatrixMap map;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(matrices.object.get(), &position, &key, &value)) {
    Ref parts[3];
    for (Py_ssize_t i = 0; i < 3; ++i) {
      // steal takes ownership of the new reference PySequence_GetItem returns.
      parts[i] = Ref::steal(PySequence_GetItem(value, i));
      if (!parts[i]) {
        return fail(Error::fetch());
      }
    }
    Result<std::string> name = FromPy<std::string>::convert(key);
    Result<std::vector<double>> values = FromPy<std::vector<double>>::convert(parts[0].get());
    Result<std::uint64_t> rows = FromPy<std::uint64_t>::convert(parts[1].get());
    Result<std::uint64_t> cols = FromPy<std::uint64_t>::convert(parts[2].get());
    // Any failed part conversion is replaced by one TypeError stating the expected form.
    if (!name || !values || !rows || !cols) {
      return fail(type_error("matrices must map str to (values, rows, cols)"));
    }
    map[*name] = MatrixValues{std::move(*values), *rows, *cols};
  }
  // The storage is built without checks of its own, so rows × cols that does not match the value
  // count reaches validate_matrix_storage unchanged.
  return validate_matrix_storage(map);
}

// Key uses given as ("vector" | "matrix", key) pairs in walk order; bound keys as lists of names.
Status hook_validate_data_keys(std::optional<std::string> observed, std::vector<std::vector<std::string>> uses,
                               std::vector<std::string> vector_keys, std::vector<std::string> matrix_keys) {
  // Each bound key gets a one-value placeholder, a 1×1 matrix for matrix keys, so the checks run
  // against the names alone.
  VectorMap vectors;
  MatrixMap matrices;
  for (const std::string& key : vector_keys) {
    vectors[key] = {0.0};
  }
  for (const std::string& key : matrix_keys) {
    matrices[key] = MatrixValues{{0.0}, 1, 1};
  }
  std::vector<KeyUse> list;
  for (const auto& use : uses) {
    if (use.size() != 2) {
      return fail(type_error("a key use is a (kind, key) pair"));
    }
    // Any kind other than "matrix" counts as a vector use.
    list.push_back(KeyUse{use[0] == "matrix" ? KeyUse::Kind::Matrix : KeyUse::Kind::Vector, use[1]});
  }
  // With an observed key the data-key check runs on it; with None only the expression's key uses
  // are checked.
  if (observed) {
    return validate_data_keys(*observed, list, vectors, matrices);
  }
  return validate_expr_keys(list, vectors, matrices);
}

// Arrays made by the NumPy bridge: values 0, 1, 2, ... (bool: alternating, starting False).
Result<Ref> make_array(std::string dtype, std::vector<std::size_t> shape, bool in_place) {
  // The value count is the product of the lengths: shape [2, 3] gives 6, and an empty shape gives
  // 1.
  std::size_t count = 1;
  for (std::size_t length : shape) {
    count *= length;
  }
  // Writes 0, 1, 2, ... cast to the span's element type, for every numeric dtype.
  auto fill = [](auto span) {
    for (std::size_t i = 0; i < span.size(); ++i) {
      span[i] = static_cast<typename decltype(span)::value_type>(i);
    }
  };
  // in_place is ignored for bool: odd positions are True and even ones False.
  if (dtype == "bool") {
    return array_filled<bool>(shape, [](std::span<bool> values) {
      for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = i % 2 == 1;
      }
    });
  }
  if (dtype == "float64") {
    // in_place fills the array through the callback; otherwise the values are built in a vector
    // first and handed to array_from_vector.
    if (in_place) {
      return array_filled<double>(shape, fill);
    }
    std::vector<double> values(count);
    fill(std::span<double>(values));
    return array_from_vector(std::move(values), shape);
  }
  if (dtype == "int64") {
    if (in_place) {
      return array_filled<std::int64_t>(shape, fill);
    }
    std::vector<std::int64_t> values(count);
    fill(std::span<std::int64_t>(values));
    return array_from_vector(std::move(values), shape);
  }
  if (dtype == "uint64") {
    if (in_place) {
      return array_filled<std::uint64_t>(shape, fill);
    }
    std::vector<std::uint64_t> values(count);
    fill(std::span<std::uint64_t>(values));
    return array_from_vector(std::move(values), shape);
  }
  return fail(value_error("unsupported dtype " + dtype));
}

// Reads with read_array for element type T and returns (flat values, shape).
template <class T>
Result<Ref> read_as(PyObject* value) {
  Result<NdArray<T>> array = read_array<T>(value);
  if (!array) {
    return fail(std::move(array.error()));
  }
  Result<Ref> values = to_python(std::move(array->values));
  Result<Ref> shape = to_python(std::move(array->shape));
  if (!values || !shape) {
    return fail(Error::fetch());
  }
  return make_tuple({std::move(*values), std::move(*shape)});
}

// Only the three numeric dtypes can be read; bool and any other name are a ValueError.
Result<Ref> hook_read_array(Object value, std::string dtype) {
  if (dtype == "float64") {
    return read_as<double>(value.object.get());
  }
  if (dtype == "int64") {
    return read_as<std::int64_t>(value.object.get());
  }
  if (dtype == "uint64") {
    return read_as<std::uint64_t>(value.object.get());
  }
  return fail(value_error("unsupported dtype " + dtype));
}

}  // namespace

// Builds a separate module named "zorvik._test_hooks", fills it, and only then sets it on the
// parent as _test_hooks, so a failure at any step leaves the parent without the attribute.
Status add_test_hooks(PyObject* parent) {
  Result<Ref> hooks = check(PyModule_New("zorvik._test_hooks"));
  if (!hooks) {
    return fail(std::move(hooks.error()));
  }
  Module module(hooks->get());
  const FunctionDef* functions[] = {
      function<&to_u64>("to_u64(value)\n--\n\n"),
      function<&to_i64>("to_i64(value)\n--\n\n"),
      function<&to_f64>("to_f64(value)\n--\n\n"),
      function<&to_str>("to_str(value)\n--\n\n"),
      function<&to_bool>("to_bool(value)\n--\n\n"),
      function<&to_floats>("to_floats(value)\n--\n\n"),
      function<&to_dict>("to_dict(value)\n--\n\n"),
      function<&to_optional>("to_optional(value=None)\n--\n\n"),
      function<&to_probe>("to_probe(value)\n--\n\n"),
      function<&ordered>("ordered(first, second)\n--\n\nConverts first, then second."),
      function<&raise_internal>("raise_internal()\n--\n\n"),
      function<&raise_internal_released>("raise_internal_released()\n--\n\n"),
      function<&sleep_released>("sleep_released(seconds)\n--\n\n"),
      function<&raise_mapped>("raise_mapped(kind, message)\n--\n\n"),
      function<&error_texts>("error_texts(callable)\n--\n\n"),
      function<&hook_real_numbers>("real_numbers(value, subject)\n--\n\n"),
      function<&hook_real_numbers_count>("real_numbers_count(value, subject)\n--\n\n"),
      function<&hook_parse_data_dict>("parse_data_dict(data)\n--\n\n"),
      function<&hook_merge_data_overrides>("merge_data_overrides(base, overrides)\n--\n\n"),
      function<&hook_validate_matrix_storage>("validate_matrix_storage(matrices)\n--\n\n"),
      function<&hook_validate_data_keys>(
          "validate_data_keys(observed, uses, vector_keys, matrix_keys)\n--\n\n"),
      function<&make_array>("make_array(dtype, shape, in_place)\n--\n\n"),
      function<&hook_read_array>("read_array(value, dtype)\n--\n\n"),
  };
  // The first failed addition ends registration and is returned.
  for (const FunctionDef* def : functions) {
    Status added = module.add_function(*def);
    if (!added) {
      return added;
    }
  }
  // The other files' hooks follow in a fixed order, and each step runs only if the previous one
  // succeeded.
  Status added = add_model_test_hooks(module);
  if (added) {
    added = add_forecast_test_hooks(module);
  }
  if (added) {
    added = add_dynamic_glm_test_hooks(module);
  }
  if (added) {
    // The alias is added after _Probe because it names that class.
    added = module.add_class<Probe>();
  }
  if (added) {
    added = module.add_alias("ProbeAlias", "_Probe");
  }
  if (added) {
    added = module.add_class<Sealed>();
  }
  if (!added) {
    return added;
  }
  // Attaching to the parent is the last step, and its failure is returned as a status.
  return check_status(PyObject_SetAttrString(parent, "_test_hooks", hooks->get()));
}

}  // namespace zorvik_py
