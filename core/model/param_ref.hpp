// Parameter references of a model specification: who names which parameter, and the first reference that
// fails (unknown name, with a suggestion of a close declared name; use before declaration; a name declared
// twice).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorvik_core::param_ref {

// One use of a parameter name.
struct ParamReference {
  std::string name;
  std::string context;                     // where the reference stands, as messages show it
  std::optional<std::uint64_t> declaration;  // index of the referencing prior; absent for likelihoods
  bool operator==(const ParamReference&) const = default;
};

struct ParamRefError {
  struct Unknown {
    std::string name;
    std::string context;
    std::vector<std::string> declared;  // every declared name, in declaration order
    std::optional<std::string> suggestion;
    bool operator==(const Unknown&) const = default;
  };
  struct DeclaredLater {
    std::string name;
    std::string context;
    std::uint64_t referenced = 0;   // declaration index of the named parameter
    std::uint64_t referencing = 0;  // declaration index of the prior that names it
    bool operator==(const DeclaredLater&) const = default;
  };
  struct DeclaredTwice {
    std::string name;
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    bool operator==(const DeclaredTwice&) const = default;
  };
  std::variant<Unknown, DeclaredLater, DeclaredTwice> detail;

  std::string message() const;
  bool operator==(const ParamRefError&) const = default;
};

// First a name declared twice, then each reference in order: unknown, or declared at or after the prior that
// references it.
std::optional<ParamRefError> validate_param_references(const std::vector<std::string>& declared,
                                                       const std::vector<ParamReference>& references);

// Edit distance over Unicode scalar values (unit costs; bytes that are not valid UTF-8 count one each).
std::uint64_t levenshtein(std::string_view a, std::string_view b);

// The closest declared name within the allowed distance for `name`, earliest on ties.
std::optional<std::string> suggest_name(std::string_view name, const std::vector<std::string>& declared);

}  // namespace zorvik_core::param_ref
