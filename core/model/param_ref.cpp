/*
 * Checks that parameter references name declared parameters and builds readable messages when they
 * do not. validate_param_references indexes the first position of each declared name and reports a
 * duplicate before looking at any reference. It then takes references in order. An unknown name
 * gets a nearby suggestion from suggest_name, which measures Levenshtein distance over Unicode
 * scalar values rather than bytes. A reference from a declaration to a name declared at or after
 * it is refused. message() renders each of the three error kinds as one sentence.
 */
#include "core/model/param_ref.hpp"

#include <algorithm>
#include <unordered_map>

namespace zorvik_core::param_ref {

namespace {

// Unicode scalar values of a UTF-8 text; a byte that does not start a well-formed sequence stands for itself
// (offset above the code point range so it never equals a character).
std::vector<std::uint32_t> scalar_values(std::string_view s) {
  std::vector<std::uint32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    // The lead byte fixes the sequence length, its own payload bits and the smallest code point
    // that length may encode; each continuation byte (10xxxxxx) adds six bits.
    if (b0 < 0x80) {
      len = 1;
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2;
      cp = b0 & 0x1F;
      min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0F;
      min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
      cp = b0 & 0x07;
      min = 0x10000;
    }
    // A sequence cut off by the end of the text is invalid.
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (b & 0x3F);
      }
    }
    // This refuses overlong forms (C0 80 decodes to 0, below 0x80), values above 0x10FFFF and
    // surrogates.
    if (ok && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.push_back(cp);
      i += len;
    } else {
      // An invalid byte is emitted offset by 0x110000 and only one byte is consumed, so the
      // following bytes are decoded afresh; a lone 0xFF becomes 0x1100FF.
      out.push_back(0x110000u + b0);
      i += 1;
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

std::uint64_t levenshtein(std::string_view a, std::string_view b) {
  const std::vector<std::uint32_t> ca = scalar_values(a);
  const std::vector<std::uint32_t> cb = scalar_values(b);
  // When one side is empty, the distance is the other side's length in scalar values.
  if (ca.empty()) return cb.size();
  if (cb.empty()) return ca.size();
  // Only two rows are kept. After each swap, prev holds the row just computed, which is why the
  // answer is read from prev.
  std::vector<std::uint64_t> prev(cb.size() + 1);
  std::vector<std::uint64_t> cur(cb.size() + 1);
  for (std::size_t j = 0; j <= cb.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= ca.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= cb.size(); ++j) {
      // A mismatch costs one substitution, so "cat" and "cut" are at distance 1.
      const std::uint64_t substitute = prev[j - 1] + (ca[i - 1] == cb[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitute});
    }
    std::swap(prev, cur);
  }
  return prev[cb.size()];
}

std::optional<std::string> suggest_name(std::string_view name, const std::vector<std::string>& declared) {
  const std::uint64_t chars = scalar_values(name).size();
  // Names under 3 characters allow 1 edit; longer names allow a third of their length, capped at
  // 3. So 7 characters allow 2, and 12 allow min(4, 3) = 3.
  const std::uint64_t allowed = chars < 3 ? 1 : std::min<std::uint64_t>(chars / 3, 3);
  std::optional<std::string> best;
  std::uint64_t best_distance = 0;
  for (const std::string& candidate : declared) {
    const std::uint64_t d = levenshtein(name, candidate);
    // The strict comparison keeps the earliest declared name among equally close candidates.
    if (d <= allowed && (!best || d < best_distance)) {
      best = candidate;
      best_distance = d;
    }
  }
  return best;
}

std::string ParamRefError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Unknown>) {
          std::string out = "unknown parameter '" + e.name + "' referenced by " + e.context + ".";
          if (e.suggestion) out += " Did you mean '" + *e.suggestion + "'?";
          if (e.declared.empty()) {
            out += " This model declares no parameters.";
          } else {
            out += " Declared parameters: [" + join(e.declared) + "]";
          }
          return out;
        } else if constexpr (std::is_same_v<T, DeclaredLater>) {
          return "parameter '" + e.name + "' is referenced by " + e.context +
                 " but is declared later (declaration #" + std::to_string(e.referencing) +
                 " references declaration #" + std::to_string(e.referenced) + "). Declare '" + e.name +
                 "' before the prior that uses it.";
        } else {
          return "parameter '" + e.name + "' is declared twice (declarations #" + std::to_string(e.first) +
                 " and #" + std::to_string(e.second) + "); references to it would be ambiguous.";
        }
      },
      detail);
}

std::optional<ParamRefError> validate_param_references(const std::vector<std::string>& declared,
                                                       const std::vector<ParamReference>& references) {
  // The keys are views into declared, which outlives the map.
  std::unordered_map<std::string_view, std::uint64_t> first_index;
  first_index.reserve(declared.size());
  for (std::uint64_t i = 0; i < declared.size(); ++i) {
    auto [it, inserted] = first_index.emplace(declared[i], i);
    // The error reports the first index and the repeated one, for example #0 and #2.
    if (!inserted) return ParamRefError{ParamRefError::DeclaredTwice{declared[i], it->second, i}};
  }
  for (const ParamReference& ref : references) {
    auto it = first_index.find(ref.name);
    if (it == first_index.end()) {
      return ParamRefError{
          ParamRefError::Unknown{ref.name, ref.context, declared, suggest_name(ref.name, declared)}};
    }
    // A reference made from a declaration may only name an earlier one. Referring to itself (equal
    // indices) or to a later one is refused.
    if (ref.declaration && it->second >= *ref.declaration) {
      return ParamRefError{ParamRefError::DeclaredLater{ref.name, ref.context, it->second, *ref.declaration}};
    }
  }
  return std::nullopt;
}

}  // namespace zorvik_core::param_ref
