// The elementwise observation terms of the forward sweep that run on vector instructions: each observation's
// log density and its derivative with respect to the linear predictor in one pass, so that the reverse
// sweep only scales the stored derivatives by the term's adjoint. Sums run in observation order, as the
// scalar loops they replace, so only the exponential and log-one-plus kernels decide the bits.
#pragma once

#include <cstdint>

namespace zorvik_core::autodiff::detail {

// Bernoulli-logit with logits eta[i * eta_stride] (stride 0 or 1) and observations y[i], i < n: returns
// the sum of the terms l_i (starting at 0.0, in index order) and writes dl_i / deta_i into slope[i].
//   l_i = -softplus(-eta) when y = 1, -softplus(eta) when y = 0, y eta - softplus(eta) otherwise;
//   slope_i = logistic(-eta), -logistic(eta), y - logistic(eta) in the same cases,
// every softplus and logistic resting on the one exponential e^-|eta| (softplus in its two-branch form
// log1p(e^-|v|) (+ v when v > 0), logistic(v) as 1 / (1 + e^-|v|) for v >= 0 and e^-|v| / (e^-|v| + 1)).
double bernoulli_logit_terms(const double* eta, std::uint64_t eta_stride, const double* y, std::uint64_t n,
                             double* slope);

// out[i] = e^(eta[i * eta_stride]) for i < n (stride 0 or 1).
void exp_terms(const double* eta, std::uint64_t eta_stride, std::uint64_t n, double* out);

}  // namespace zorvik_core::autodiff::detail
