// The negative binomial (NB2) log probability mass on the log-mean scale.
#pragma once

namespace zorvik_core::negative_binomial {

// ln P(Y = y) for Y negative binomial with mean e^eta and variance mu + mu^2 / alpha; -inf for impossible
// arguments (y not a non-negative whole number, alpha not finite and positive). Never fails. The mass is
// rearranged around its saddle point so that every term stays finite when mu, alpha or y is huge or tiny.
double log_mass(double y, double eta, double alpha);

}  // namespace zorvik_core::negative_binomial
