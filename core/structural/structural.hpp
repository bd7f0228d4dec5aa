// The structural time-series model: components and configuration, prior prediction, fit, posterior,
// forecast and both saved JSON forms.
#pragma once

#include "core/structural/components.hpp"
#include "core/structural/structural_fit.hpp"
