// Display of sampled parameters: a draw on the graph's coordinates becomes one value per displayed parameter,
// a non-centred parameter shown under its own name as mu + sigma * raw instead of its raw coordinate.
//
// The sampling-result functions are templates over the sampler's result record, which needs the members
// samples (one flat chain block per chain, read as [chain][draw][coordinate]), accept_rates, step_sizes,
// divergences, transitions, param_names and the shared unconstrained_samples.
#pragma once

#include <cmath>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/model/spec.hpp"

namespace zorvik_core::model::compile {

using spec::DisplayParamSpec;
using spec::ModelError;

// One value per display entry, in display-list order. An entry naming a coordinate beyond the draw is an
// error, never a read outside it.
std::expected<std::vector<double>, ModelError> derive_display_draw(std::span<const double> draw,
                                                                   const std::vector<DisplayParamSpec>& display);

// The entries' names in display-list order.
std::vector<std::string> display_names(const std::vector<DisplayParamSpec>& display);

// True when the display maps every coordinate to itself under the same name.
bool display_is_identity(const std::vector<DisplayParamSpec>& display, const std::vector<std::string>& names);

// A new result on the displayed parameters; unconstrained draws are shared, not copied.
template <class Result>
std::expected<Result, ModelError> derive_display_sample_result(const Result& result,
                                                               const std::vector<DisplayParamSpec>& display) {
  Result out;
  out.samples.reserve(result.samples.size());
  for (const auto& chain : result.samples) {
    auto& out_chain = out.samples.emplace_back(display.size());
    out_chain.reserve(chain.size());
    for (const auto& draw : chain) {
      auto shown = derive_display_draw(std::span<const double>(draw.data(), draw.size()), display);
      if (!shown) return std::unexpected(std::move(shown.error()));
      out_chain.push_back(*shown);
    }
  }
  out.accept_rates = result.accept_rates;
  out.step_sizes = result.step_sizes;
  out.divergences = result.divergences;
  out.transitions = result.transitions;
  out.param_names = display_names(display);
  out.unconstrained_samples = result.unconstrained_samples;
  return out;
}

// The input itself when the display changes nothing and every value is finite; otherwise a new result.
template <class Result>
std::expected<std::shared_ptr<const Result>, ModelError> display_sample_result(
    std::shared_ptr<const Result> result, const std::vector<DisplayParamSpec>& display) {
  if (display_is_identity(display, result->param_names)) {
    for (const auto& chain : result->samples) {
      for (const auto& draw : chain) {
        for (const double v : draw) {
          if (!std::isfinite(v)) {
            auto shown = derive_display_draw(std::span<const double>(draw.data(), draw.size()), display);
            if (!shown) return std::unexpected(std::move(shown.error()));
            break;
          }
        }
      }
    }
    return result;
  }
  auto derived = derive_display_sample_result(*result, display);
  if (!derived) return std::unexpected(std::move(derived.error()));
  return std::make_shared<const Result>(std::move(*derived));
}

}  // namespace zorvik_core::model::compile
