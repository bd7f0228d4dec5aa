/*
 * Evaluates one observation under a likelihood family. The public log_density, mean and sample
 * check their inputs and call the matching private *_of function, which switches on the family and
 * validates its scale through required and positive. They then turn a NaN log density, a
 * non-finite mean or an unusable draw into a NotRepresentable error. Input problems become
 * InvalidInput errors, and each error carries a message built here.
 */
#include "core/graph/observation.hpp"

#include <cmath>
#include <limits>

#include "core/graph/negative_binomial.hpp"
#include "core/graph/scalar_functions.hpp"
#include "core/graph/vector_math.hpp"
#include "platform/random/chacha.hpp"
#include "platform/random/gamma.hpp"
#include "platform/random/uniform.hpp"
#include "platform/random/ziggurat.hpp"
#include "platform/text/number_text.hpp"

namespace zorvik_core::observation {
namespace {

namespace rnd = zorvik_platform::random;
using autodiff::half_ln_two_pi;
using autodiff::is_positive_finite;
using autodiff::logistic;
using autodiff::smallest_normal;

// Infinity passes this test, so log_density rejects a non-finite y before any family uses it.
bool is_count(double y) { return std::floor(y) == y && y >= 0.0; }

std::string not_positive_text(std::string_view name, double value) {
  return std::string(name) + " must be finite and positive; got " + zorvik_platform::text::format_shortest(value);
}

// A scale that must be present, finite and positive.
Result<double> positive_scale(std::optional<double> scale, std::string_view name) {
  auto value = required(scale, name);
  if (!value) return value;
  return positive(name, *value);
}

Result<double> count_draw(rnd::ChaCha8& rng, double lambda) {
  auto k = count_sampling::poisson(rng, lambda);
  if (!k) return std::unexpected(ObservationError::from(k.error()));
  return *k;
}

Result<double> log_density_of(LikelihoodFamily family, std::optional<double> scale, double y, double eta) {
  switch (family) {
    case LikelihoodFamily::Normal: {
      auto sigma = positive_scale(scale, "sigma");
      if (!sigma) return sigma;
      const double z = (y - eta) / *sigma;
      return -0.5 * z * z + (-half_ln_two_pi - std::log(*sigma));
    }
    case LikelihoodFamily::LogNormal: {
      auto sigma = positive_scale(scale, "sigma");
      if (!sigma) return sigma;
      if (auto ok = positive("LogNormal observation", y); !ok) return ok;
      const double l = std::log(y);
      const double z = (l - eta) / *sigma;
      // The -ln y term turns the normal density of ln y into a density of y. Sigma is checked
      // before y, so a bad sigma is reported first.
      return -0.5 * z * z + (-half_ln_two_pi - std::log(*sigma) - l);
    }
    // The exponential and log-one-plus kernels of the graph's observation terms, so that each pointwise value
    // is, bit for bit, the term the forward sweep adds.
    case LikelihoodFamily::BernoulliLogit:
      // Each branch picks the sign that gives vector_math::exp a non-positive argument, so it
      // cannot overflow. y = 1 gives ln logistic(eta) and y = 0 gives ln logistic(-eta); for
      // example, eta = -800 with y = 1 gives about -800.
      if (y == 1.0) {
        return eta >= 0.0 ? -vector_math::log1p(vector_math::exp(-eta))
                          : -(vector_math::log1p(vector_math::exp(eta)) - eta);
      }
      if (y == 0.0) {
        return eta > 0.0 ? -(vector_math::log1p(vector_math::exp(-eta)) + eta)
                         : -vector_math::log1p(vector_math::exp(eta));
      }
      return std::unexpected(ObservationError::invalid_input("Bernoulli observation must be zero or one"));
    case LikelihoodFamily::PoissonLog: {
      if (!is_count(y)) {
        return std::unexpected(ObservationError::invalid_input("count observation must be a nonnegative integer"));
      }
      const double mu = vector_math::exp(eta);
      // An infinite rate leaves no mass on any finite count, so the result is -inf rather than
      // NaN.
      if (mu == std::numeric_limits<double>::infinity()) return -std::numeric_limits<double>::infinity();
      // An underflowed rate still has an exact log: y eta - mu - ln y!.
      if (mu < smallest_normal) return eta * y - mu - autodiff::lgamma(y + 1.0);
      return count_sampling::log_mass(y, mu);
    }
    case LikelihoodFamily::ExponentialLog:
      if (y < 0.0) return std::unexpected(ObservationError::invalid_input("Exponential observation must be nonnegative"));
      // With rate lambda = e^eta, the density lambda e^(-lambda y) has log eta - y lambda. A y of
      // zero is allowed.
      return eta - y * vector_math::exp(eta);
    case LikelihoodFamily::NegativeBinomialLog: {
      // The count is checked before alpha, so an input with both a bad count and a missing alpha
      // reports the count.
      if (!is_count(y)) {
        return std::unexpected(ObservationError::invalid_input("count observation must be a nonnegative integer"));
      }
      auto alpha = positive_scale(scale, "alpha");
      if (!alpha) return alpha;
      return negative_binomial::log_mass(y, eta, *alpha);
    }
  }
  // Reached only for a family value outside the cases above.
  return std::unexpected(ObservationError::invalid_input("unknown likelihood family"));
}

Result<double> mean_of(LikelihoodFamily family, std::optional<double> scale, double eta) {
  switch (family) {
    case LikelihoodFamily::Normal:
      return eta;
    case LikelihoodFamily::BernoulliLogit:
      return logistic(eta);
    case LikelihoodFamily::ExponentialLog:
      // The exponential family's rate is e^eta, so its mean is e^-eta.
      return std::exp(-eta);
    case LikelihoodFamily::PoissonLog:
    case LikelihoodFamily::NegativeBinomialLog:
      return std::exp(eta);
    case LikelihoodFamily::LogNormal: {
      auto sigma = positive_scale(scale, "sigma");
      if (!sigma) return sigma;
      return std::exp(eta + 0.5 * *sigma * *sigma);
    }
  }
  return std::unexpected(ObservationError::invalid_input("unknown likelihood family"));
}

Result<double> sample_of(LikelihoodFamily family, std::optional<double> scale, rnd::ChaCha8& rng, double eta) {
  switch (family) {
    case LikelihoodFamily::BernoulliLogit: {
      const double u = rnd::uniform01(rng);
      return u < logistic(eta) ? 1.0 : 0.0;
    }
    case LikelihoodFamily::PoissonLog: {
      // An e^eta that underflows to 0 or overflows fails here as NotRepresentable, before the
      // generator is used.
      auto lambda = representable("Poisson rate", std::exp(eta));
      if (!lambda) return lambda;
      return count_draw(rng, *lambda);
    }
    case LikelihoodFamily::ExponentialLog: {
      auto lambda = representable("Exponential rate", std::exp(eta));
      if (!lambda) return lambda;
      return rnd::standard_exponential(rng) * (1.0 / *lambda);
    }
    case LikelihoodFamily::NegativeBinomialLog: {
      // Gamma-Poisson mixture.
      auto alpha = positive_scale(scale, "alpha");
      if (!alpha) return alpha;
      // A gamma rate with shape alpha and scale mu / alpha has mean mu. Mixing a Poisson over that
      // rate gives the negative binomial with variance mu + mu^2 / alpha.
      auto theta = representable("Gamma scale", std::exp(eta) / *alpha);
      if (!theta) return theta;
      auto gamma = rnd::Gamma::create(*alpha, *theta);
      if (!gamma) return std::unexpected(ObservationError::not_representable(gamma.error().message()));
      const double g = gamma->sample(rng);
      // A gamma draw of exactly 0 would fail `representable`, and a zero rate can only yield 0, so
      // 0 is returned without a Poisson draw.
      if (g == 0.0) return 0.0;
      auto lambda = representable("Poisson rate", g);
      if (!lambda) return lambda;
      return count_draw(rng, *lambda);
    }
    case LikelihoodFamily::Normal:
    case LikelihoodFamily::LogNormal: {
      auto sigma = positive_scale(scale, "sigma");
      if (!sigma) return sigma;
      // Normal and log-normal share one standard normal draw; the log-normal exponentiates it.
      const double v = eta + *sigma * rnd::standard_normal(rng);
      return family == LikelihoodFamily::LogNormal ? std::exp(v) : v;
    }
  }
  return std::unexpected(ObservationError::invalid_input("unknown likelihood family"));
}

}  // namespace

Result<double> required(std::optional<double> scale, std::string_view name) {
  if (!scale) return std::unexpected(ObservationError::invalid_input("missing " + std::string(name)));
  return *scale;
}

Result<double> positive(std::string_view name, double value) {
  if (!is_positive_finite(value)) return std::unexpected(ObservationError::invalid_input(not_positive_text(name, value)));
  return value;
}

Result<double> representable(std::string_view name, double value) {
  if (!is_positive_finite(value)) {
    return std::unexpected(ObservationError::not_representable(not_positive_text(name, value)));
  }
  return value;
}

Result<double> log_density(LikelihoodFamily family, std::optional<double> scale, double y, double eta) {
  // Both inputs must be finite before any family sees them, yet finite inputs can still give an
  // infinite log density.
  if (!std::isfinite(y) || !std::isfinite(eta)) {
    return std::unexpected(ObservationError::invalid_input("observation and linear predictor must be finite"));
  }
  auto value = log_density_of(family, scale, y, eta);
  // Only NaN is refused here; -inf, for example from an impossible count, and +inf pass through as
  // values.
  if (value && std::isnan(*value)) {
    return std::unexpected(ObservationError::not_representable("observation log likelihood is not representable"));
  }
  return value;
}

Result<double> mean(LikelihoodFamily family, std::optional<double> scale, double eta) {
  auto value = mean_of(family, scale, eta);
  // The value is checked rather than eta. So an infinite or NaN eta fails here, for example Normal
  // with eta = inf.
  if (value && !std::isfinite(*value)) {
    return std::unexpected(ObservationError::not_representable("observation mean is not representable"));
  }
  return value;
}

Result<double> sample(LikelihoodFamily family, std::optional<double> scale, rnd::ChaCha8& rng, double eta) {
  if (!std::isfinite(eta)) return std::unexpected(ObservationError::invalid_input("linear predictor must be finite"));
  auto value = sample_of(family, scale, rng, eta);
  // A log-normal draw whose exponential underflows to 0 is refused, as are non-finite draws; the
  // draw has already been taken from the generator by then.
  if (value && (!std::isfinite(*value) || (family == LikelihoodFamily::LogNormal && *value == 0.0))) {
    return std::unexpected(ObservationError::not_representable("simulated observation is not representable"));
  }
  return value;
}

}  // namespace zorvik_core::observation
