// Small analytic log densities for the sampler tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/sampling/sampling_target.hpp"

namespace zorvik_test {

using zorvik_core::sampler::LogDensityTarget;

// Independent normals with means m and standard deviations s.
struct NormalTarget : LogDensityTarget {
  std::vector<double> mean, sd;
  std::uint64_t evaluations = 0;
  NormalTarget(std::vector<double> m, std::vector<double> s) : mean(std::move(m)), sd(std::move(s)) {}
  static NormalTarget standard(std::size_t dim) {
    return NormalTarget(std::vector<double>(dim, 0.0), std::vector<double>(dim, 1.0));
  }
  double log_density_and_gradient(std::span<const double> x, std::span<double> g) override {
    ++evaluations;
    double lp = 0.0;
    for (std::size_t i = 0; i < mean.size(); ++i) {
      const double z = (x[i] - mean[i]) / sd[i];
      lp -= 0.5 * z * z;
      g[i] = -z / sd[i];
    }
    return lp;
  }
};

// Zero-mean Gaussian with a dense precision matrix (row-major).
struct GaussianTarget : LogDensityTarget {
  std::vector<double> precision;
  std::size_t dim;
  GaussianTarget(std::vector<double> prec, std::size_t d) : precision(std::move(prec)), dim(d) {}
  // Covariance with unit variances and correlation rho between coordinates 0 and 1 (2-D).
  static GaussianTarget correlated_pair(double sd0, double sd1, double rho) {
    const double det = sd0 * sd0 * sd1 * sd1 * (1 - rho * rho);
    return GaussianTarget({sd1 * sd1 / det, -rho * sd0 * sd1 / det, -rho * sd0 * sd1 / det, sd0 * sd0 / det}, 2);
  }
  double log_density_and_gradient(std::span<const double> x, std::span<double> g) override {
    double lp = 0.0;
    for (std::size_t i = 0; i < dim; ++i) {
      double s = 0.0;
      for (std::size_t j = 0; j < dim; ++j) s += precision[i * dim + j] * x[j];
      g[i] = -s;
      lp -= 0.5 * x[i] * s;
    }
    return lp;
  }
};

// Log density `outside` (−∞ by default) everywhere except at the origin, where it is 0; gradient 0.
struct SpikeTarget : LogDensityTarget {
  double outside = -std::numeric_limits<double>::infinity();
  std::uint64_t evaluations = 0;
  explicit SpikeTarget(double out = -std::numeric_limits<double>::infinity()) : outside(out) {}
  double log_density_and_gradient(std::span<const double> x, std::span<double> g) override {
    ++evaluations;
    bool origin = true;
    for (std::size_t i = 0; i < x.size(); ++i) {
      g[i] = 0.0;
      if (x[i] != 0.0) origin = false;
    }
    return origin ? 0.0 : outside;
  }
};

// Constant log density with zero gradient.
struct FlatTarget : LogDensityTarget {
  double log_density_and_gradient(std::span<const double> x, std::span<double> g) override {
    for (std::size_t i = 0; i < x.size(); ++i) g[i] = 0.0;
    return 0.0;
  }
};

// Neal's funnel: v ~ N(0, 3), x_i ~ N(0, exp(v/2)).
struct FunnelTarget : LogDensityTarget {
  std::size_t dim;
  explicit FunnelTarget(std::size_t d) : dim(d) {}
  double log_density_and_gradient(std::span<const double> x, std::span<double> g) override {
    const double v = x[0];
    double lp = -v * v / 18.0;
    g[0] = -v / 9.0;
    const double inv_var = std::exp(-v);
    for (std::size_t i = 1; i < dim; ++i) {
      lp += -0.5 * x[i] * x[i] * inv_var - 0.5 * v;
      g[i] = -x[i] * inv_var;
      g[0] += 0.5 * x[i] * x[i] * inv_var - 0.5;
    }
    return lp;
  }
};

// Mean and Monte Carlo standard error from a sequence of draws, with the effective size estimated by batch
// means (enough for tolerance checks).
struct MomentCheck {
  double mean = 0.0;
  double sd = 0.0;
  double mcse_mean = 0.0;
  double mcse_sd = 0.0;
};

inline MomentCheck moments(const std::vector<double>& xs) {
  const std::size_t n = xs.size();
  MomentCheck m;
  for (double x : xs) m.mean += x;
  m.mean /= static_cast<double>(n);
  double ss = 0.0;
  for (double x : xs) ss += (x - m.mean) * (x - m.mean);
  m.sd = std::sqrt(ss / static_cast<double>(n - 1));
  // Batch means over 20 batches, for the mean and for the second central moment.
  const std::size_t batches = 20, len = n / batches;
  double bm = 0.0, bv = 0.0;
  std::vector<double> means(batches), sqs(batches);
  for (std::size_t b = 0; b < batches; ++b) {
    double s = 0.0, q = 0.0;
    for (std::size_t i = b * len; i < (b + 1) * len; ++i) {
      s += xs[i];
      q += (xs[i] - m.mean) * (xs[i] - m.mean);
    }
    means[b] = s / static_cast<double>(len);
    sqs[b] = q / static_cast<double>(len);
  }
  double mv = 0.0;
  for (std::size_t b = 0; b < batches; ++b) mv += sqs[b];
  mv /= batches;
  for (std::size_t b = 0; b < batches; ++b) {
    bm += (means[b] - m.mean) * (means[b] - m.mean);
    bv += (sqs[b] - mv) * (sqs[b] - mv);
  }
  m.mcse_mean = std::sqrt(bm / (batches - 1) / batches);
  // Delta method: sd = sqrt(var), so se(sd) ≈ se(var) / (2 sd).
  m.mcse_sd = std::sqrt(bv / (batches - 1) / batches) / (2.0 * m.sd);
  return m;
}

}  // namespace zorvik_test
