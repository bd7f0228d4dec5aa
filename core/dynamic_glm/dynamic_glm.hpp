// The dynamic generalised linear model for group-by-time panels: configuration and layout, panel
// likelihood, fit, forecast and prior prediction, posterior and artifact JSON.
#pragma once

#include "core/dynamic_glm/dynamic_glm_config.hpp"
#include "core/dynamic_glm/dynamic_glm_fit.hpp"
#include "core/dynamic_glm/dynamic_glm_forecast.hpp"
#include "core/dynamic_glm/dynamic_glm_posterior.hpp"
#include "core/dynamic_glm/panel_likelihood.hpp"
