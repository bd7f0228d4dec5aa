// Everything of the random-number platform: the ChaCha8 stream, uniforms, seeds and the standard samplers.
#pragma once

#include "platform/random/beta.hpp"
#include "platform/random/binomial.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/distribution_error.hpp"
#include "platform/random/gamma.hpp"
#include "platform/random/seeds.hpp"
#include "platform/random/shuffle.hpp"
#include "platform/random/uniform.hpp"
#include "platform/random/ziggurat.hpp"
