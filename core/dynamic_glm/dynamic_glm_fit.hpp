// The dynamic GLM fit: block elliptical slice sampling of the whitened latent vector, every chain on its
// own stream (FIT_DGLM), every chain run to its end, the lowest failing chain's error reported.
#pragma once

#include <expected>

#include "core/dynamic_glm/dynamic_glm_config.hpp"
#include "core/dynamic_glm/dynamic_glm_posterior.hpp"
#include "core/forecast/forecast_error.hpp"

namespace zorvik_core::dynamic_glm {

// observations [group][time] (NaN missing), exog [group][time][feature] and exposure [group][time] optional
// (null when absent; exposure for the count families only). The caller's data are only read.
std::expected<DynamicGlmPosterior, BayesianForecastError> fit_dynamic_glm(const Panel& observations,
                                                                          const Cube* exog,
                                                                          const Panel* exposure,
                                                                          const DynamicGlmConfig& config);

}  // namespace zorvik_core::dynamic_glm
