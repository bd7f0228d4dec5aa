// Everything of the linear Gaussian state-space model: the model and its builders, the square-root filter
// and smoother, state paths and simulation, Gaussian forecasts.
#pragma once

#include "core/state_space/gaussian_forecast.hpp"
#include "core/state_space/kalman.hpp"
#include "core/state_space/state_paths.hpp"
#include "core/state_space/state_space_model.hpp"
