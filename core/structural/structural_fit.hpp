// The structural posterior: the conjugate Gibbs fit (forward filtering, backward sampling of the state
// path, then every inferred variance and, with Student-t errors, one precision weight per observed time),
// the posterior's queries and its posterior predictive forecast, and its saved JSON form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostics/diagnostics.hpp"
#include "core/structural/components.hpp"

namespace zorvik_core::structural {

struct StructuralFitOptions {
  std::uint64_t chains = 4;
  std::uint64_t draws = 1000;
  std::uint64_t warmup = 500;
  std::uint64_t thin = 1;
  std::uint64_t seed = 42;
  bool store_states = false;
};

// A sampled state path x_0 .. x_N stored flat, row after row (row 0 the pre-sample state). A history read
// from text whose rows differ in length is kept as `ragged` and never validates.
struct StateHistory {
  std::size_t rows = 0;
  std::size_t width = 0;
  std::vector<double> values;  // rows * width
  bool ragged = false;

  std::span<const double> row(std::size_t t) const { return {values.data() + t * width, width}; }
  bool operator==(const StateHistory&) const = default;
};

// One retained draw.
struct StructuralDraw {
  std::vector<double> variances;       // D innovation variances, state order
  double observation_variance = 0.0;   // the Student-t scale when degrees of freedom are given
  std::vector<double> terminal_state;  // x_N, paired with the last observation
  std::optional<StateHistory> states;  // x_0 .. x_N, when the fit stored states

  bool operator==(const StructuralDraw&) const = default;
};

// Forecast paths, flat blocks [chain][draw][step] (state and component with a trailing axis of D and K).
// Every chain holds `draws` draws.
struct StructuralPaths {
  std::size_t chains = 0;
  std::size_t draws = 0;
  std::size_t steps = 0;
  std::size_t dimension = 0;   // D
  std::size_t components = 0;  // K
  std::vector<double> state;                   // chains * draws * steps * D
  std::vector<double> component;               // chains * draws * steps * K
  std::vector<double> mean;                    // chains * draws * steps
  std::vector<double> observation;             // chains * draws * steps
  std::vector<double> cumulative_observation;  // chains * draws * steps

  std::size_t path_index(std::size_t chain, std::size_t draw) const { return (chain * draws + draw) * steps; }
  std::span<const double> state_at(std::size_t chain, std::size_t draw, std::size_t step) const {
    return {state.data() + (path_index(chain, draw) + step) * dimension, dimension};
  }
  std::span<const double> component_at(std::size_t chain, std::size_t draw, std::size_t step) const {
    return {component.data() + (path_index(chain, draw) + step) * components, components};
  }
  bool operator==(const StructuralPaths&) const = default;
};

// Per-component contributions along stored state paths, flat [chain][draw][time][component].
struct HistoricalComponents {
  std::size_t chains = 0;
  std::size_t draws = 0;
  std::size_t times = 0;
  std::size_t components = 0;
  std::vector<double> values;

  double at(std::size_t chain, std::size_t draw, std::size_t time, std::size_t component) const {
    return values[((chain * draws + draw) * times + time) * components + component];
  }
};

struct StructuralPosterior {
  StructuralConfig config;
  std::vector<std::vector<StructuralDraw>> chains;    // [chain][draw]
  std::vector<std::vector<double>> training_rows;     // N rows of D values

  // Innovation names, "observation_variance", then "terminal_state[{i}]": 2D + 1 names.
  std::vector<std::string> parameter_names() const;
  // One flat block per chain, draw after draw, 2D + 1 values per draw in parameter_names order; nothing is
  // validated.
  std::vector<std::vector<double>> parameter_samples() const;
  // The forecasting diagnostics of the parameter samples.
  diagnostics::DiagnosticsReport diagnostics() const;
  // [chain][draw][time][component]: each component's part of Z_t x_(t+1); needs stored states.
  Result<HistoricalComponents> historical_components() const;
  // The consistency of configuration, chains, training rows and every draw.
  Status validate() const;
  // One simulated path per retained draw, h = steps, from each draw's terminal state.
  Result<StructuralPaths> forecast(std::uint64_t steps, const std::optional<std::vector<std::vector<double>>>& exog,
                                   std::uint64_t seed) const;

  // The saved-posterior document {"format":"zorvik.structural","version":1,"posterior":{...}}.
  Result<std::string> to_json() const;
  static Result<StructuralPosterior> from_json(std::string_view text);

  bool operator==(const StructuralPosterior&) const = default;
};

// The Gibbs fit of one series (NaN marks a missing observation); exog holds one row per observation time
// when the configuration has regression components. Chains run on the calling thread's current pool.
Result<StructuralPosterior> fit(std::span<const double> observations,
                                const std::optional<std::vector<std::vector<double>>>& exog,
                                const StructuralConfig& config, const StructuralFitOptions& options);

}  // namespace zorvik_core::structural
