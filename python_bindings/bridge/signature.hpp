// Argument matching by position and keyword. A signature is read from the same text signature that
// `inspect.signature` shows ("name($self, a, b=1, *, c=None)"), so the two can never disagree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python_bindings/bridge/error.hpp"

namespace zorvik_py::bridge {

struct Param {
  std::string name;
  bool required = true;
  bool keyword_only = false;
};

struct Signature {
  std::string function_name;  // as used in messages: "data()" or "ModelBuilder.data()"
  std::vector<Param> params;
  std::size_t positional = 0;           // parameters that may be given by position
  std::size_t required_positional = 0;  // of those, the ones without a default
};

// The text signature at the head of a docstring ("name(...)\n--\n\n"), or an empty view.
std::string_view text_signature(std::string_view doc);
// The name before the parenthesis of a text signature.
std::string_view signature_name(std::string_view text_signature);
// Parses the parameter list of a text signature. `$self`, `$module` and `/` are skipped; `*` starts the
// keyword-only parameters; a parameter with `=` has a default.
Signature parse_signature(std::string_view text_signature, std::string function_name);

// Keyword arguments as (name, value) pairs of borrowed objects.
using Keywords = std::vector<std::pair<PyObject*, PyObject*>>;

// Matches the call to the parameters: slots[i] receives the borrowed object for parameter i, or null when
// it was not given. Refuses surplus positionals, unknown or repeated keywords and missing required
// parameters with the binding layer's TypeError texts.
Status match_arguments(const Signature& signature, PyObject* const* positional, std::size_t count,
                       const Keywords& keywords, PyObject** slots);

// Keyword pairs of a vectorcall (names tuple, values after the positionals) or of a dict.
Keywords keywords_of_vectorcall(PyObject* const* args, std::size_t count, PyObject* names);
Result<Keywords> keywords_of_dict(PyObject* dict);

}  // namespace zorvik_py::bridge
