// The negative binomial (NB2) log probability mass on the log-mean scale.
#pragma once

#include <span>

namespace zorvik_core::negative_binomial {

// ln P(Y = y) for Y negative binomial with mean e^eta and variance mu + mu^2 / alpha; -inf for impossible
// arguments (y not a non-negative whole number, alpha not finite and positive). Never fails. The mass is
// rearranged around its saddle point so that every term stays finite when mu, alpha or y is huge or tiny.
double log_mass(double y, double eta, double alpha);

// The same mass split for callers that evaluate fixed counts under a fixed dispersion at many means (a
// likelihood over a panel): the terms that do not involve the mean are prepared once, and
// log_mass(count, dispersion, eta) adds them to the mean's terms in the order log_mass(y, eta, alpha) does,
// so it returns the same bits.

// The terms of the dispersion alone.
struct DispersionTerms {
  explicit DispersionTerms(double alpha);

  double alpha = 0.0;
  double log_alpha = 0.0;
  double stirling_alpha = 0.0;  // the Stirling error of alpha
  bool possible = false;        // alpha finite and positive
};

// The terms of a count under one dispersion; those beyond `y` are prepared for positive counts only.
struct CountTerms {
  CountTerms(double y, const DispersionTerms& dispersion);

  double y = 0.0;
  double log_y = 0.0;
  double log1p_y_over_alpha = 0.0;  // ln(1 + y / alpha)
  double lead = 0.0;                // -0.5 (ln(2 pi) + ln y + ln(1 + y / alpha))
  double stirling_sum = 0.0;        // the Stirling error of alpha + y
  double stirling_y = 0.0;          // the Stirling error of y
  bool possible = false;            // y a non-negative whole number
};

double log_mass(const CountTerms& count, const DispersionTerms& dispersion, double eta);

// out[i] = log_mass(counts[i], dispersion, etas[i]) for every i, bit for bit, at less cost per cell: the cells
// go through each step of the mass together, so the library calls and series of neighbouring cells overlap
// and no step waits on a branch that depends on a cell. etas and out hold counts.size() values.
void log_masses(std::span<const CountTerms> counts, const DispersionTerms& dispersion, std::span<const double> etas,
                std::span<double> out);

}  // namespace zorvik_core::negative_binomial
