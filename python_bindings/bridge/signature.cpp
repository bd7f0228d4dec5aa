/*
 * Reads the text signature at the head of a docstring, turns its parameter list into a Signature,
 * and fills one slot per parameter from a call's positionals and keywords. parse_signature runs on
 * the text that text_signature extracts. At call time keywords_of_vectorcall or keywords_of_dict
 * collects borrowed (name, value) pairs, and match_arguments places them, raising a TypeError for
 * any mismatch. The slots array given to match_arguments must hold at least params.size() entries.
 */
#include "python_bindings/bridge/signature.hpp"

namespace zorvik_py::bridge {

namespace {

// Strips only spaces and newlines from both ends; tabs and other whitespace stay.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Splits at top-level commas: defaults may hold strings, brackets or calls.
std::vector<std::string_view> split_parameters(std::string_view list) {
  std::vector<std::string_view> parts;
  // depth counts open brackets of any kind outside strings; quote holds the opening quote
  // character while inside a string and zero otherwise.
  int depth = 0;
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    char c = list[i];
    if (quote != 0) {
      // A backslash inside a string skips the next character, so an escaped quote does not end the
      // string.
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      // Only a comma at depth zero outside a string ends a part: "a, b=(1, 2), c='x,y'" splits
      // into "a", "b=(1, 2)" and "c='x,y'".
      parts.push_back(trim(list.substr(start, i - start)));
      start = i + 1;
    }
  }
  // The text after the last comma is kept only when not blank, so an empty list yields no parts
  // and a trailing comma adds none.
  std::string_view last = trim(list.substr(start));
  if (!last.empty()) {
    parts.push_back(last);
  }
  return parts;
}

// Joins names as 'a', 'b' and 'c': " and " before the last, ", " elsewhere; a single name gives
// just 'a'.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      text += i + 1 == names.size() ? " and " : ", ";
    }
    text += "'" + names[i] + "'";
  }
  return text;
}

// Builds text such as "f() missing 2 required positional arguments: 'a' and 'b'".
Error missing(const Signature& signature, const std::vector<std::string>& names, const char* kind) {
  std::string text = signature.function_name + " missing " + std::to_string(names.size()) + " required " + kind +
                     (names.size() == 1 ? " argument: " : " arguments: ");
  return type_error(text + quoted_list(names));
}

}  // namespace

std::string_view text_signature(std::string_view doc) {
  // end points at the ")" that closes the signature, so head below includes that parenthesis.
  std::size_t end = doc.find(")\n--\n\n");
  if (end == std::string_view::npos) {
    return {};
  }
  std::string_view head = doc.substr(0, end + 1);
  std::size_t open = head.find('(');
  // The name before "(" may hold no space or newline, so prose that merely contains "(...)" and
  // the marker is not taken for a signature.
  if (open == std::string_view::npos || head.substr(0, open).find_first_of(" \n") != std::string_view::npos) {
    return {};
  }
  return head;
}

std::string_view signature_name(std::string_view text_signature) {
  // With no "(" in the text, find returns npos and the whole text is the name.
  return text_signature.substr(0, text_signature.find('('));
}

Signature parse_signature(std::string_view text_signature, std::string function_name) {
  Signature signature;
  signature.function_name = std::move(function_name);
  std::size_t open = text_signature.find('(');
  // rfind takes the last ")", so parentheses inside defaults do not cut the list short.
  std::size_t close = text_signature.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    throw InternalFailure("malformed text signature: " + std::string(text_signature));
  }
  bool keyword_only = false;
  for (std::string_view part : split_parameters(text_signature.substr(open + 1, close - open - 1))) {
    // "$self", "$module" and "/" take no slot; parameters before "/" still count as positional and
    // can also be matched by keyword here.
    if (part.starts_with('$') || part == "/") {
      continue;
    }
    if (part == "*") {
      keyword_only = true;
      continue;
    }
    std::size_t equals = part.find('=');
    Param param;
    param.name = std::string(trim(part.substr(0, equals)));
    param.required = equals == std::string_view::npos;
    param.keyword_only = keyword_only;
    // For "(a, b, c=1, *, d)" positional ends at 3 and required_positional at 2, the 1-based
    // position of the last positional parameter without a default.
    if (!keyword_only) {
      ++signature.positional;
      if (param.required) {
        signature.required_positional = signature.positional;
      }
    }
    signature.params.push_back(std::move(param));
  }
  return signature;
}

Status match_arguments(const Signature& signature, PyObject* const* positional, std::size_t count,
                       const Keywords& keywords, PyObject** slots) {
  if (count > signature.positional) {
    // With positional 3 and required_positional 2, four arguments give "f takes from 2 to 3
    // positional arguments but 4 were given".
    std::string takes = signature.required_positional == signature.positional
                            ? std::to_string(signature.positional)
                            : "from " + std::to_string(signature.required_positional) + " to " +
                                  std::to_string(signature.positional);
    return fail(type_error(signature.function_name + " takes " + takes + " positional argument" +
                           (signature.positional == 1 ? "" : "s") + " but " + std::to_string(count) +
                           (count == 1 ? " was" : " were") + " given"));
  }
  // Every slot is cleared first so keyword placement can spot repeats; count never exceeds
  // positional, and positional parameters precede keyword-only ones, so positionals land only in
  // positional slots.
  for (std::size_t i = 0; i < signature.params.size(); ++i) {
    slots[i] = i < count ? positional[i] : nullptr;
  }
  for (const auto& [name_object, value] : keywords) {
    Py_ssize_t size = 0;
    // A non-str key, or a str that fails to encode, clears any pending error and becomes one
    // TypeError.
    const char* data = PyUnicode_Check(name_object) ? PyUnicode_AsUTF8AndSize(name_object, &size) : nullptr;
    if (data == nullptr) {
      PyErr_Clear();
      return fail(type_error(signature.function_name + " keywords must be strings"));
    }
    std::string_view name(data, static_cast<std::size_t>(size));
    std::size_t index = 0;
    // Linear search by name, so a keyword may name either a positional or a keyword-only
    // parameter.
    while (index < signature.params.size() && signature.params[index].name != name) {
      ++index;
    }
    if (index == signature.params.size()) {
      return fail(type_error(signature.function_name + " got an unexpected keyword argument '" +
                             std::string(name) + "'"));
    }
    // A slot already filled, by position or an earlier keyword, means the argument was given
    // twice.
    if (slots[index] != nullptr) {
      return fail(type_error(signature.function_name + " got multiple values for argument '" +
                             std::string(name) + "'"));
    }
    slots[index] = value;
  }
  std::vector<std::string> absent_positional;
  std::vector<std::string> absent_keyword;
  // All missing required parameters are gathered and reported in one message, positional ones
  // before keyword-only ones.
  for (std::size_t i = 0; i < signature.params.size(); ++i) {
    const Param& param = signature.params[i];
    if (param.required && slots[i] == nullptr) {
      (param.keyword_only ? absent_keyword : absent_positional).push_back(param.name);
    }
  }
  if (!absent_positional.empty()) {
    return fail(missing(signature, absent_positional, "positional"));
  }
  if (!absent_keyword.empty()) {
    return fail(missing(signature, absent_keyword, "keyword"));
  }
  return {};
}

Keywords keywords_of_vectorcall(PyObject* const* args, std::size_t count, PyObject* names) {
  Keywords keywords;
  if (names == nullptr) {
    return keywords;
  }
  Py_ssize_t size = PyTuple_Size(names);
  keywords.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // Vectorcall stores keyword values right after the count positionals in args, in the order of
    // the names tuple.
    keywords.emplace_back(PyTuple_GetItem(names, i), args[count + static_cast<std::size_t>(i)]);
  }
  return keywords;
}

Result<Keywords> keywords_of_dict(PyObject* dict) {
  Keywords keywords;
  if (dict == nullptr) {
    return keywords;
  }
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // PyDict_Next hands out borrowed keys and values, which the pairs keep as they are.
  while (PyDict_Next(dict, &position, &key, &value)) {
    keywords.emplace_back(key, value);
  }
  return keywords;
}

}  // namespace zorvik_py::bridge
