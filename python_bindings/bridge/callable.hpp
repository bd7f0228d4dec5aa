// Entry points generated from plain C++ functions. A function's parameter types say how each argument is
// converted (in signature order, the first failure raised); a method's first parameter says how the
// receiver is borrowed: `const T&` or Shared<T> shared, `T&` or Exclusive<T> exclusive. Every entry point
// runs inside the boundary guard.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "python_bindings/bridge/convert.hpp"
#include "python_bindings/bridge/signature.hpp"

namespace zorvik_py::bridge {

template <class F>
struct FunctionTraits;
template <class R, class... A>
struct FunctionTraits<R (*)(A...)> {
  using Return = R;
  using Args = std::tuple<A...>;
  static constexpr std::size_t arity = sizeof...(A);
};

// How a receiver parameter type borrows the instance.
template <class P>
struct Receiver;
template <class T>
struct Receiver<const T&> {
  using Class = T;
  using Holder = Shared<T>;
  static const T& pass(Holder& holder) { return *holder; }
};
template <class T>
struct Receiver<T&> {
  using Class = T;
  using Holder = Exclusive<T>;
  static T& pass(Holder& holder) { return *holder; }
};
template <class T>
struct Receiver<Shared<T>> {
  using Class = T;
  using Holder = Shared<T>;
  static Holder pass(Holder& holder) { return std::move(holder); }
};
template <class T>
struct Receiver<const Shared<T>&> : Receiver<Shared<T>> {
  static const Shared<T>& pass(Shared<T>& holder) { return holder; }
};
template <class T>
struct Receiver<Exclusive<T>> {
  using Class = T;
  using Holder = Exclusive<T>;
  static Holder pass(Holder& holder) { return std::move(holder); }
};
template <class T>
struct Receiver<const Exclusive<T>&> : Receiver<Exclusive<T>> {
  static const Exclusive<T>& pass(Exclusive<T>& holder) { return holder; }
};

template <class P>
Result<typename Receiver<P>::Holder> borrow_receiver(PyObject* self) {
  using T = typename Receiver<P>::Class;
  Instance<T>* instance = downcast<T>(self);
  if (instance == nullptr) {
    return fail(cannot_convert(self, class_name<T>()));
  }
  return Receiver<P>::Holder::acquire(self, instance);
}

// Calls `impl` and turns what it returns into a Python object.
template <class Call>
Result<Ref> call_to_python(Call&& call) {
  using R = decltype(call());
  if constexpr (std::is_void_v<R>) {
    call();
    return none();
  } else {
    return to_python(call());
  }
}

// The signature each generated entry point matches against, set when its table entry is made.
template <auto Impl>
inline Signature* signature_of = nullptr;

// Converts matched arguments into the tuple of native values, in signature order.
template <class... A, std::size_t... I>
Status convert_arguments(std::tuple<std::optional<std::decay_t<A>>...>& values, PyObject* const* slots,
                         const Signature& signature, std::index_sequence<I...>) {
  Status status;
  auto one = [&](auto index_constant) {
    constexpr std::size_t index = decltype(index_constant)::value;
    using T = std::decay_t<std::tuple_element_t<index, std::tuple<A...>>>;
    Result<T> value = convert_argument<T>(slots[index], signature.params[index].name);
    if (!value) {
      status = fail(std::move(value.error()));
      return false;
    }
    std::get<index>(values).emplace(std::move(*value));
    return true;
  };
  (void)(... && one(std::integral_constant<std::size_t, I>()));
  (void)one;
  return status;
}

template <auto Impl, class... A>
Result<Ref> convert_and_call(PyObject* const* slots, auto&&... receiver) {
  const Signature& signature = *signature_of<Impl>;
  std::tuple<std::optional<std::decay_t<A>>...> values;
  Status converted = convert_arguments<A...>(values, slots, signature, std::index_sequence_for<A...>());
  if (!converted) {
    return fail(std::move(converted.error()));
  }
  return std::apply(
      [&](auto&... value) -> Result<Ref> {
        return call_to_python([&]() -> decltype(auto) { return Impl(std::forward<decltype(receiver)>(receiver)..., std::move(*value)...); });
      },
      values);
}

// The receiver is borrowed before any argument is converted, and stays borrowed for the whole call.
template <auto Impl, class Receiver, class... A>
Result<Ref> invoke_matched(PyObject* self, PyObject* const* slots) {
  if constexpr (!std::is_void_v<Receiver>) {
    auto holder = borrow_receiver<Receiver>(self);
    if (!holder) {
      return fail(std::move(holder.error()));
    }
    return convert_and_call<Impl, A...>(slots, bridge::Receiver<Receiver>::pass(*holder));
  } else {
    return convert_and_call<Impl, A...>(slots);
  }
}

template <auto Impl, bool HasReceiver>
struct Dispatch;
template <auto Impl>
struct Dispatch<Impl, true> {
  template <class R, class First, class... A>
  static Result<Ref> call(R (*)(First, A...), PyObject* self, PyObject* const* slots) {
    return invoke_matched<Impl, First, A...>(self, slots);
  }
};
template <auto Impl>
struct Dispatch<Impl, false> {
  template <class R, class... A>
  static Result<Ref> call(R (*)(A...), PyObject* self, PyObject* const* slots) {
    return invoke_matched<Impl, void, A...>(self, slots);
  }
};

template <auto Impl, bool HasReceiver>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> Result<Ref> {
    const Signature& signature = *signature_of<Impl>;
    std::size_t count = static_cast<std::size_t>(nargs);
    std::array<PyObject*, 32> small{};
    std::unique_ptr<PyObject*[]> large;
    PyObject** slots = small.data();
    if (signature.params.size() > small.size()) {
      large.reset(new PyObject*[signature.params.size()]);
      slots = large.get();
    }
    Status matched = match_arguments(signature, args, count, keywords_of_vectorcall(args, count, kwnames), slots);
    if (!matched) {
      return fail(std::move(matched.error()));
    }
    return Dispatch<Impl, HasReceiver>::call(Impl, self, slots);
  }, signature_of<Impl>->function_name.c_str());
}

template <auto Impl>
PyObject* vectorcall_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return fastcall_entry<Impl, true>(self, args, nargs, kwnames);
}
template <auto Impl>
PyObject* vectorcall_function(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return fastcall_entry<Impl, false>(self, args, nargs, kwnames);
}

template <class F>
PyCFunction as_cfunction(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// One method, static method or module function of a table.
struct MethodEntry {
  std::string name;
  std::string doc;
  PyCFunction function = nullptr;
  int flags = 0;
  Signature* signature = nullptr;  // its function_name is completed with the class name
};

// Makes the Signature of an entry from its docstring's text signature, or from `params` (a parameter
// list written as in a text signature) when the docstring carries none.
Signature* make_signature(std::string_view name, std::string_view doc, const char* params);

template <auto Impl>
MethodEntry method(const char* name, const char* doc = "", const char* params = nullptr) {
  signature_of<Impl> = make_signature(name, doc, params);
  return MethodEntry{name, doc, as_cfunction(&vectorcall_method<Impl>), METH_FASTCALL | METH_KEYWORDS,
                     signature_of<Impl>};
}

template <auto Impl>
MethodEntry static_method(const char* name, const char* doc = "", const char* params = nullptr) {
  signature_of<Impl> = make_signature(name, doc, params);
  return MethodEntry{name, doc, as_cfunction(&vectorcall_function<Impl>),
                     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, signature_of<Impl>};
}

// A module function; its name is the one of its text signature.
struct FunctionDef {
  MethodEntry entry;
  PyMethodDef definition{};
};

template <auto Impl>
const FunctionDef* function(const char* doc, const char* params = nullptr) {
  std::string_view head = text_signature(doc);
  std::string name(head.empty() ? std::string_view() : signature_name(head));
  if (name.empty()) {
    throw InternalFailure("a module function needs a text signature");
  }
  signature_of<Impl> = make_signature(name, doc, params);
  signature_of<Impl>->function_name = name + "()";
  auto* def = new FunctionDef{
      MethodEntry{name, doc, as_cfunction(&vectorcall_function<Impl>), METH_FASTCALL | METH_KEYWORDS,
                  signature_of<Impl>},
      {}};
  def->definition = PyMethodDef{def->entry.name.c_str(), def->entry.function, def->entry.flags,
                                def->entry.doc.c_str()};
  return def;
}

// A read-only property.
struct PropertyEntry {
  std::string name;
  std::string doc;
  getter get = nullptr;
};

template <auto Impl>
PyObject* property_entry(PyObject* self, void*) {
  return guard([&]() -> Result<Ref> {
    using First = std::tuple_element_t<0, typename FunctionTraits<decltype(Impl)>::Args>;
    auto holder = borrow_receiver<First>(self);
    if (!holder) {
      return fail(std::move(holder.error()));
    }
    return call_to_python([&]() -> decltype(auto) { return Impl(Receiver<First>::pass(*holder)); });
  });
}

template <auto Impl>
PropertyEntry property(const char* name, const char* doc = "") {
  return PropertyEntry{name, doc, &property_entry<Impl>};
}

// A type slot: a function pointer placed in the class's type spec.
struct SlotEntry {
  int slot = 0;
  void* function = nullptr;
};

template <class F>
SlotEntry make_slot(int slot, F* function) {
  return SlotEntry{slot, reinterpret_cast<void*>(function)};
}

// Unary slots (`__repr__`, `__neg__`) take the receiver.
template <auto Impl>
PyObject* unary_entry(PyObject* self) {
  return guard([&]() -> Result<Ref> {
    using First = std::tuple_element_t<0, typename FunctionTraits<decltype(Impl)>::Args>;
    auto holder = borrow_receiver<First>(self);
    if (!holder) {
      return fail(std::move(holder.error()));
    }
    return call_to_python([&]() -> decltype(auto) { return Impl(Receiver<First>::pass(*holder)); });
  });
}

template <auto Impl>
SlotEntry repr() {
  return make_slot(Py_tp_repr, &unary_entry<Impl>);
}
template <auto Impl>
SlotEntry negative() {
  return make_slot(Py_nb_negative, &unary_entry<Impl>);
}

// Binary number slots receive both operands as they came (the receiver may be either); an
// implementation returns not_implemented() for operands it does not handle.
template <auto Impl>
PyObject* binary_entry(PyObject* left, PyObject* right) {
  return guard([&]() -> Result<Ref> { return call_to_python([&]() -> decltype(auto) { return Impl(left, right); }); });
}
template <auto Impl>
PyObject* ternary_entry(PyObject* base, PyObject* exponent, PyObject* modulus) {
  return guard([&]() -> Result<Ref> {
    return call_to_python([&]() -> decltype(auto) { return Impl(base, exponent, modulus); });
  });
}

template <int Slot, auto Impl>
SlotEntry number() {
  if constexpr (Slot == Py_nb_power) {
    return make_slot(Slot, &ternary_entry<Impl>);
  } else {
    static_assert(Slot == Py_nb_add || Slot == Py_nb_subtract || Slot == Py_nb_multiply ||
                      Slot == Py_nb_true_divide || Slot == Py_nb_matrix_multiply,
                  "unsupported number slot");
    return make_slot(Slot, &binary_entry<Impl>);
  }
}

// `len()`.
template <auto Impl>
Py_ssize_t length_entry(PyObject* self) {
  using First = std::tuple_element_t<0, typename FunctionTraits<decltype(Impl)>::Args>;
  return guarded<std::size_t>(
      [&]() -> Result<std::size_t> {
        auto holder = borrow_receiver<First>(self);
        if (!holder) {
          return fail(std::move(holder.error()));
        }
        Result<std::size_t> size(Impl(Receiver<First>::pass(*holder)));
        if (size && *size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
          return fail(Error::deferred(&overflow_error_class, "length too large"));
        }
        return size;
      },
      [](std::size_t size) { return static_cast<Py_ssize_t>(size); }, static_cast<Py_ssize_t>(-1));
}

template <auto Impl>
SlotEntry length() {
  return make_slot(Py_mp_length, &length_entry<Impl>);
}

// Subscription: the key is converted like an argument of the given name.
template <auto Impl>
inline const char* subscript_key_name = "key";

template <auto Impl>
PyObject* subscript_entry(PyObject* self, PyObject* key) {
  return guard([&]() -> Result<Ref> {
    using Args = typename FunctionTraits<decltype(Impl)>::Args;
    using First = std::tuple_element_t<0, Args>;
    using Key = std::decay_t<std::tuple_element_t<1, Args>>;
    auto holder = borrow_receiver<First>(self);
    if (!holder) {
      return fail(std::move(holder.error()));
    }
    Result<Key> converted = convert_argument<Key>(key, subscript_key_name<Impl>);
    if (!converted) {
      return fail(std::move(converted.error()));
    }
    return call_to_python(
        [&]() -> decltype(auto) { return Impl(Receiver<First>::pass(*holder), std::move(*converted)); });
  });
}

template <auto Impl>
SlotEntry subscript(const char* key_name) {
  subscript_key_name<Impl> = key_name;
  return make_slot(Py_mp_subscript, &subscript_entry<Impl>);
}

// Item access by position for the interpreter's sequence protocol (iteration over `__getitem__`).
template <auto Impl>
PyObject* item_entry(PyObject* self, Py_ssize_t index) {
  return guard([&]() -> Result<Ref> {
    using First = std::tuple_element_t<0, typename FunctionTraits<decltype(Impl)>::Args>;
    auto holder = borrow_receiver<First>(self);
    if (!holder) {
      return fail(std::move(holder.error()));
    }
    return call_to_python(
        [&]() -> decltype(auto) { return Impl(Receiver<First>::pass(*holder), static_cast<std::int64_t>(index)); });
  });
}

template <auto Impl>
SlotEntry sequence_item() {
  return make_slot(Py_sq_item, &item_entry<Impl>);
}

// The constructor (`tp_new`): the function returns the native value of the new instance.
template <auto Impl>
PyObject* constructor_entry(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> Result<Ref> {
    const Signature& signature = *signature_of<Impl>;
    Result<Keywords> keywords = keywords_of_dict(kwargs);
    if (!keywords) {
      return fail(std::move(keywords.error()));
    }
    std::size_t count = static_cast<std::size_t>(PyTuple_Size(args));
    std::vector<PyObject*> positional(count);
    for (std::size_t i = 0; i < count; ++i) {
      positional[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
    }
    std::vector<PyObject*> slots(signature.params.size() + 1);
    Status matched = match_arguments(signature, positional.data(), count, *keywords, slots.data());
    if (!matched) {
      return fail(std::move(matched.error()));
    }
    return Dispatch<Impl, false>::call(Impl, nullptr, slots.data());
  }, signature_of<Impl>->function_name.c_str());
}

struct ConstructorEntry {
  SlotEntry slot;
  Signature** signature = nullptr;  // completed from the class docstring's text signature
};

template <auto Impl>
ConstructorEntry constructor() {
  signature_of<Impl> = nullptr;
  return ConstructorEntry{make_slot(Py_tp_new, &constructor_entry<Impl>), &signature_of<Impl>};
}

// `__enter__` returns the object itself and `__exit__` returns False, so a `with` block never
// suppresses an exception.
template <class T>
Ref enter_self(Shared<T> self) {
  return self.ref();
}
template <class T>
bool exit_false(const T&, Object, Object, Object) {
  return false;
}
template <class T>
MethodEntry enter_method(const char* doc = "__enter__($self)\n--\n\n") {
  return method<&enter_self<T>>("__enter__", doc);
}
template <class T>
MethodEntry exit_method(const char* doc = "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n") {
  return method<&exit_false<T>>("__exit__", doc);
}

}  // namespace zorvik_py::bridge
