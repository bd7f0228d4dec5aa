// The chain driver of gradient-based sampling: settings and model checks, the size guards, one task per chain
// (start-point search, then the NUTS or static HMC kernel), the parallel gathering of the chains and the
// mapping of draws to the constrained scale.
//
// The driver sees a model through `SamplingModel`: its coordinate layout and names, its transforms, the
// checks that depend on its structure and data, and a way to build a fresh log density over the model's own
// copy of its data for every chain. A bound graph is one such model.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/diagnostics/diagnostics.hpp"
#include "core/sampling/progress.hpp"
#include "core/sampling/sampler_records.hpp"
#include "core/sampling/sampling_target.hpp"

namespace zorvik_core::sampler {

class SamplingModel {
 public:
  virtual ~SamplingModel() = default;
  // Coordinate count and the spans of the declared parameters.
  virtual const TargetLayout& layout() const = 0;
  // One name per coordinate.
  virtual const std::vector<std::string>& param_names() const = 0;
  // The constrained value of coordinate i at unconstrained value x.
  virtual double constrain(std::uint64_t i, double x) const = 0;
  // Whether every coordinate's transform is the identity.
  virtual bool all_identity() const = 0;
  // Refusals that depend on the model's structure alone; run before the size guard on stored draws.
  virtual std::expected<void, std::string> check_structure() const { return {}; }
  // Refusals that depend on its data; run after the start vectors' shapes are checked.
  virtual std::expected<void, std::string> check_data() const { return {}; }
  // A log density over the model's own copy of its data (one per chain, one per start search).
  virtual std::expected<std::unique_ptr<LogDensityTarget>, std::string> make_target() const = 0;
};

// One flat block per chain, [draw][coordinate] inside it.
using Draws = std::vector<ChainDraws>;

// Nested lists [chain][draw][coordinate] as flat chains; nullopt when the draws of one chain differ in length.
std::optional<Draws> draws_from_rows(const std::vector<std::vector<std::vector<double>>>& rows);
// Flat chains as nested lists [chain][draw][coordinate].
std::vector<std::vector<std::vector<double>>> draws_to_rows(const Draws& draws);

struct SampleResult {
  Draws samples;  // constrained
  std::vector<double> accept_rates;
  std::vector<double> step_sizes;
  std::vector<std::uint64_t> divergences;  // kept iterations only
  std::vector<std::vector<hmc::TransitionStats>> transitions;  // warm-up included
  std::vector<std::string> param_names;
  // Present exactly when some transform is not the identity; shared by every copy of the result.
  std::shared_ptr<const Draws> unconstrained_samples;

  // Values of coordinate j, chain after chain, draw after draw.
  std::vector<double> draws_of(std::size_t j) const;
  // One value per parameter name; NaN for every coordinate when the draws are not rectangular.
  std::vector<double> mean() const;
  std::vector<double> std() const;
  std::uint64_t total_divergences() const;
  // Convergence diagnostics of the constrained draws, recomputed on every call.
  diagnostics::DiagnosticsReport diagnostics() const;
  // Per-chain and total telemetry of the transition records.
  diagnostics::TransitionDiagnostics transition_diagnostics() const;
};

using InitList = std::vector<std::vector<double>>;

// One finite vector of length dim per chain, or nothing to check.
std::expected<void, std::string> validate_initial_values(const std::optional<InitList>& init, std::uint64_t chains,
                                                         std::uint64_t dim);

// Model checks, the stored-draw size guard and the evaluation of every supplied start vector.
std::expected<void, std::string> checked_initial(const SamplingModel& model, const SamplerConfig& config,
                                                 const std::optional<InitList>& init);

// One chain: start-point search (without init), then the configured kernel.
std::expected<hmc::ChainResult, std::string> run_chain_task(const SamplingModel& model, const SamplerConfig& config,
                                                            const InitList* init, progress::ProgressState* progress,
                                                            std::uint64_t chain);

// The chains in parallel on the calling thread's pool; settings and inits must have passed the checks.
std::expected<SampleResult, std::string> sample_checked(const SamplingModel& model, const SamplerConfig& config,
                                                        const InitList* init, progress::ProgressState* progress);

struct ConstrainedDraws {
  Draws constrained;
  std::shared_ptr<const Draws> unconstrained;  // only when some transform is not the identity
};
// Takes the chains' draws: with identity transforms they become the constrained draws as they are;
// otherwise they are kept as the unconstrained draws beside a constrained copy.
std::expected<ConstrainedDraws, std::string> constrain_chains(const SamplingModel& model,
                                                              std::vector<hmc::ChainResult>& chains);

// A whole sampling run: checks, progress display, pool, chains, result.
std::expected<SampleResult, std::string> sample_with_init(const SamplingModel& model, const SamplerConfig& config,
                                                          const std::optional<InitList>& init);

}  // namespace zorvik_core::sampler
