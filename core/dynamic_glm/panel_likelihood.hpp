// The dynamic GLM likelihood of one group and the per-chain cache of predictors and group log-likelihoods
// that lets a block update recompute only the groups it affects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/dynamic_glm/dynamic_glm_config.hpp"
#include "core/graph/negative_binomial.hpp"

namespace zorvik_core::dynamic_glm {

// A read-only view of one fit's panel, shared by every chain. The constructor lays the caller's inputs out
// flat, group after group, and prepares what no proposal changes (log exposures, the count terms of the
// Poisson mass, the count and dispersion terms of the negative binomial mass), so the per-cell work of an
// evaluation is the predictor and the mean's part of one mass. The inputs must have passed the fit's checks.
class PanelLikelihood {
 public:
  PanelLikelihood(const Panel& observations, const DynamicGlmConfig& config, const Layout& layout,
                  const Cube* exog, const Panel* exposure);

  const DynamicGlmConfig& config() const { return config_; }
  const Layout& layout() const { return layout_; }
  std::uint64_t features() const { return layout_.coefficients - 1; }

  // Group g's P coefficients of component k into coefficients_out and its T predictor values into
  // predictor_out.
  void fill_predictor(std::span<const double> z, std::uint64_t component, std::uint64_t group,
                      std::span<double> coefficients_out, std::span<double> predictor_out) const;

  // The log-likelihood of group g's observed values given the component-0 predictor path and, for the
  // hurdle family, the component-1 path (empty otherwise). -inf for impossible data; never fails.
  double group_log_likelihood(std::uint64_t group, std::span<const double> predictor,
                              std::span<const double> occurrence_predictor) const;

 private:
  DynamicGlmConfig config_;
  Layout layout_;
  std::size_t times_ = 0;
  std::size_t features_ = 0;
  std::vector<double> y_;             // [group][time], NaN missing
  std::vector<double> exog_;          // [group][time][feature]; empty without features
  bool has_exposure_ = false;
  std::vector<double> exposure_;      // [group][time]; empty without exposure
  std::vector<double> log_exposure_;  // ln e where e > 0
  std::vector<double> count_term_;    // Poisson: the part of the log mass that depends on the count alone
  std::vector<double> count_term2_;   // Poisson counts >= 16: the Stirling correction
  // Negative binomial: the terms of the fixed dispersion, and of the count of every cell that adds a mass
  // (observed, at nonzero exposure), group after group in time order, with its time and each group's first
  // entry (G + 1 offsets). A group with a positive count at zero exposure is impossible whatever the mean.
  negative_binomial::DispersionTerms dispersion_terms_;
  std::vector<negative_binomial::CountTerms> negative_binomial_terms_;
  std::vector<std::size_t> negative_binomial_times_;
  std::vector<std::size_t> negative_binomial_begin_;
  std::vector<bool> impossible_group_;
  double log_sd_ = 0.0;               // ln observation_sd
};

// One chain's cache. Between updates `predictors` and `log_likelihoods` equal what `create` computes from
// the chain's current latent vector.
struct PanelCache {
  std::vector<double> predictors;                // K blocks of G x T, row g of block k = group g's path
  std::vector<double> log_likelihoods;           // G
  std::vector<double> proposal_predictors;       // G x T, the rows a proposal recomputes
  std::vector<double> proposal_log_likelihoods;  // G
  std::vector<double> coefficient_scratch;       // P

  static PanelCache create(const PanelLikelihood& view, std::span<const double> z);

  std::span<double> predictor_row(const Layout& layout, std::uint64_t component, std::uint64_t group) {
    const std::size_t t = layout.times;
    return {predictors.data() + (component * layout.groups + group) * t, t};
  }
  std::span<const double> predictor_row(const Layout& layout, std::uint64_t component,
                                        std::uint64_t group) const {
    const std::size_t t = layout.times;
    return {predictors.data() + (component * layout.groups + group) * t, t};
  }
  std::span<double> proposal_row(const Layout& layout, std::uint64_t group) {
    const std::size_t t = layout.times;
    return {proposal_predictors.data() + group * t, t};
  }
};

}  // namespace zorvik_core::dynamic_glm
