/*
 * Turns one draw over the graph's coordinates into the values shown to the user, one per display
 * entry, and reports whether a display list is a plain identity. derive_display_draw walks the
 * entries in order and records each shown value under its name, so a non-centred entry can resolve
 * a named mu or sigma from an entry shown before it. display_names and display_is_identity only
 * read the list.
 */
#include "core/model/display.hpp"

#include "core/model/validate.hpp"

namespace zorvik_core::model::compile {

std::expected<std::vector<double>, ModelError> derive_display_draw(std::span<const double> draw,
                                                                   const std::vector<DisplayParamSpec>& display) {
  auto coordinate = [&](const std::string& name, std::uint64_t index) -> std::expected<double, ModelError> {
    if (index >= draw.size()) {
      return std::unexpected(ModelError::invalid("displayed parameter '" + name + "' reads coordinate " +
                                                 std::to_string(index) + " of a draw holding " +
                                                 std::to_string(draw.size()) + " values"));
    }
    return draw[index];
  };
  // Values already shown, keyed by entry name; resolve_hyper_value looks named hyperparameters up
  // here, so an entry must come after any entry it refers to.
  validate::Values shown;
  std::vector<double> out;
  out.reserve(display.size());
  for (const DisplayParamSpec& entry : display) {
    double value = 0.0;
    if (const auto* plain = std::get_if<DisplayParamSpec::Plain>(&entry.value)) {
      auto v = coordinate(plain->name, plain->index);
      if (!v) return std::unexpected(std::move(v.error()));
      value = *v;
    } else {
      const auto& nc = std::get<DisplayParamSpec::NonCentered>(entry.value);
      const std::string context = "non-centered parameter '" + nc.name + "'";
      auto mu = validate::resolve_hyper_value(nc.mu, shown, context);
      if (!mu) return std::unexpected(std::move(mu.error()));
      auto sigma = validate::resolve_hyper_value(nc.sigma, shown, context);
      if (!sigma) return std::unexpected(std::move(sigma.error()));
      auto raw = coordinate(nc.name, nc.raw);
      if (!raw) return std::unexpected(std::move(raw.error()));
      // The non-centred value is mu + sigma * raw; for example mu 1.0, sigma 2.0 and raw -0.5 give
      // 0.0.
      const double scaled = *sigma * *raw;
      value = *mu + scaled;
    }
    if (!std::isfinite(value)) {
      return std::unexpected(
          ModelError::invalid("sampled parameter '" + entry.name() + "' is nonfinite after display transformation"));
    }
    // insert_or_assign lets a repeated name replace the earlier value for the lookups of later
    // entries.
    shown.insert_or_assign(entry.name(), value);
    out.push_back(value);
  }
  return out;
}

std::vector<std::string> display_names(const std::vector<DisplayParamSpec>& display) {
  std::vector<std::string> names;
  names.reserve(display.size());
  for (const DisplayParamSpec& entry : display) names.push_back(entry.name());
  return names;
}

// Identity needs equal lengths and, at each position i, a Plain entry reading coordinate i under
// names[i]; one NonCentered entry makes it false.
bool display_is_identity(const std::vector<DisplayParamSpec>& display, const std::vector<std::string>& names) {
  if (display.size() != names.size()) return false;
  for (std::size_t i = 0; i < display.size(); ++i) {
    const auto* plain = std::get_if<DisplayParamSpec::Plain>(&display[i].value);
    if (!plain || plain->index != i || plain->name != names[i]) return false;
  }
  return true;
}

}  // namespace zorvik_core::model::compile
