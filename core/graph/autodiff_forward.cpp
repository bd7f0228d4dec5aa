// The forward sweep: every node's value in node order, then the total of the log-density terms.
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/graph/autodiff.hpp"
#include "core/graph/autodiff_likelihood.hpp"
#include "core/graph/autodiff_matvec.hpp"
#include "core/graph/count_sampling.hpp"
#include "core/graph/negative_binomial.hpp"

namespace zorvik_core::autodiff {

using graph::ElementwiseOp;
using graph::Graph;
using graph::OpCode;

namespace {

// The forward sweep runs the compiled program in node order, writing each instruction's value into
// its scalar slot or vector slice, and then adds the values of the graph's log-density terms into
// log_density_. Operands are read through their strides, so a stride-0 scalar broadcasts over a
// vector. Observation likelihoods go through obs_logp_forward, which also stores per-observation
// slopes in obs_work_ and the scale sum in scale_slope_sum, and the scalar HalfNormal and Gamma
// steps keep their exponential in forward_exp. The reverse sweep at the same position reuses all
// of these, so forward must run first. An invalid scale, shape or bound makes its term negative
// infinity rather than failing.
constexpr double neg_inf = -std::numeric_limits<double>::infinity();

// Picks a loop by which operands are contiguous (stride 1), so a scalar operand is read once
// outside the loop. A length of 0 marks a scalar node, which gets exactly one element.
template <class F>
void elementwise_loop(const detail::Instr& ins, F f) {
  const detail::Operand& a = ins.in[0];
  const detail::Operand& b = ins.in[1];
  const std::uint64_t n = ins.len > 0 ? ins.len : 1;
  double* out = ins.out;
  if (a.vs == 1 && b.vs == 1) {
    for (std::uint64_t k = 0; k < n; ++k) out[k] = f(a.v[k], b.v[k]);
  } else if (a.vs == 1) {
    const double bv = b.v[0];
    for (std::uint64_t k = 0; k < n; ++k) out[k] = f(a.v[k], bv);
  } else if (b.vs == 1) {
    const double av = a.v[0];
    for (std::uint64_t k = 0; k < n; ++k) out[k] = f(av, b.v[k]);
  } else {
    out[0] = f(a.v[0], b.v[0]);
  }
}

void elementwise_forward(const detail::Instr& ins) {
  switch (static_cast<ElementwiseOp>(ins.sub)) {
    case ElementwiseOp::Add:
      return elementwise_loop(ins, [](double a, double b) { return a + b; });
    case ElementwiseOp::Sub:
      return elementwise_loop(ins, [](double a, double b) { return a - b; });
    case ElementwiseOp::Mul:
      return elementwise_loop(ins, [](double a, double b) { return a * b; });
    case ElementwiseOp::Div:
      return elementwise_loop(ins, [](double a, double b) { return a / b; });
    case ElementwiseOp::Pow:
      return elementwise_loop(ins, [](double a, double b) { return std::pow(a, b); });
    case ElementwiseOp::Neg:
      return elementwise_loop(ins, [](double a, double) { return -a; });
    case ElementwiseOp::Exp:
      return elementwise_loop(ins, [](double a, double) { return std::exp(a); });
    case ElementwiseOp::Log:
      return elementwise_loop(ins, [](double a, double) { return std::log(a); });
    case ElementwiseOp::Sigmoid:
      return elementwise_loop(ins, [](double a, double) { return logistic(a); });
    case ElementwiseOp::Sqrt:
      return elementwise_loop(ins, [](double a, double) { return std::sqrt(a); });
    case ElementwiseOp::Tanh:
      return elementwise_loop(ins, [](double a, double) { return std::tanh(a); });
    case ElementwiseOp::Softplus:
      return elementwise_loop(ins, [](double a, double) {
        // max(a, 0) + log1p(e^-|a|) never overflows the exponential: a = 800 gives 800 +
        // log1p(e^-800) = 800, where ln(1 + e^800) would be infinite.
        return (a > 0.0 ? a : 0.0) + std::log1p(std::exp(-std::fabs(a)));
      });
    case ElementwiseOp::Sin:
      return elementwise_loop(ins, [](double a, double) { return std::sin(a); });
    case ElementwiseOp::Cos:
      return elementwise_loop(ins, [](double a, double) { return std::cos(a); });
  }
}

// Half-normal log density of x = e^u plus the Jacobian u, with ls = ln sigma. q = e^(2(u - ls)) =
// x^2 / sigma^2 is handed back for the reverse sweep; at u = ls, q = 1 and the term is
// -half_ln_half_pi - 0.5.
double half_normal_term(double u, double ls, double& q) {
  q = std::exp(2.0 * (u - ls));
  return u - ls - half_ln_half_pi - 0.5 * q;
}

// Gamma log density of x = e^u with rate beta, plus the Jacobian u: alpha ln beta + (alpha - 1) u
// + u folds into alpha (ln beta + u). e = beta x is handed back for the reverse sweep.
double gamma_term(double u, double alpha, double lgamma_alpha, double log_beta, double& e) {
  const double lbu = log_beta + u;
  e = std::exp(lbu);
  return alpha * lbu - lgamma_alpha - e;
}

// Uses the logarithm formed at creation when the scale is constant, otherwise the logarithm of its
// current value.
double log_scale(const detail::Instr& ins, double v) { return ins.has_log_scale ? ins.log_scale : std::log(v); }

}  // namespace

// A non-positive or non-finite sigma or nu gives -inf.
double student_t_logp_scalar(double x, double nu, double mu, double sigma) {
  if (!is_positive_finite(sigma) || !is_positive_finite(nu)) return neg_inf;
  const double ls = std::log(sigma);
  const double ln = std::log(nu);
  const double g = (1.0 + nu) / 2.0;
  // t = ln((x - mu)^2 / (nu sigma^2)) is built from logarithms, so softplus(t) = ln(1 + (x - mu)^2
  // / (nu sigma^2)) does not square a large residual.
  const double t = 2.0 * (std::log(std::fabs(x - mu)) - ls) - ln;
  return -0.5 * (ln + ln_pi) + (lgamma(g) - lgamma(nu / 2.0)) - ls - g * softplus(t);
}

// A scalar node ignores k, bound data reads the binding's vector slot, and a slice reads at its
// buffer offset plus k.
double Evaluator::vec_elem(NodeId node, std::uint64_t k) const {
  const NodeKind& kind = kinds_[node];
  switch (kind.tag) {
    case NodeKind::Tag::ScalarValue:
      return values_[node];
    case NodeKind::Tag::BoundData:
      return (*binding_.vectors[kind.index])[k];
    case NodeKind::Tag::VectorSlice:
      return vector_values_[kind.index + k];
  }
  return 0.0;
}

double Evaluator::forward(const Graph& graph, std::span<const double> xs) {
  // Callers check the position's length first; a shorter one is a bug, never read past.
  if (xs.size() < gradient_.size()) throw std::length_error("position is shorter than the parameter vector");
  const double* x = xs.data();
  const auto& transforms = graph.transforms;
  // Receives the exponential that the vector density loops form but have no per-element place to
  // keep.
  double unused = 0.0;
  for (detail::Instr& ins : program_) {
    double* out = ins.out;
    const auto& in = ins.in;
    switch (ins.code) {
      case OpCode::Elementwise:
        elementwise_forward(ins);
        break;
      case OpCode::Gather: {
        // Coordinates were resolved at creation as start + index, one per element, at offset aux.
        const std::uint64_t* coords = gather_coords_.data() + ins.aux;
        // flag marks every coordinate read as Identity, so the raw position is copied without
        // calling apply.
        if (ins.flag) {
          for (std::uint64_t l = 0; l < ins.len; ++l) out[l] = x[coords[l]];
        } else {
          for (std::uint64_t l = 0; l < ins.len; ++l) {
            const std::uint64_t c = coords[l];
            out[l] = transforms[c].apply(x[c]);
          }
        }
        break;
      }
      case OpCode::Sum: {
        // Starting from -0.0 leaves any sum unchanged, including a single -0.0 term, whereas 0.0 +
        // -0.0 would give +0.0. An operand length of 0 marks a scalar, which is read once.
        double s = -0.0;
        const std::uint64_t n = ins.n > 0 ? ins.n : 1;
        for (std::uint64_t k = 0; k < n; ++k) s += in[0].v[k * in[0].vs];
        *out = s;
        break;
      }
      case OpCode::BroadcastToObs:
      case OpCode::BroadcastToRows: {
        const double v = *in[0].v;
        for (std::uint64_t k = 0; k < ins.len; ++k) out[k] = v;
        break;
      }
      case OpCode::Param:
        *out = x[ins.start];
        break;
      case OpCode::Const:  // written at creation
      case OpCode::Data:   // read in place
        break;
      case OpCode::Add:
        *out = *in[0].v + *in[1].v;
        break;
      case OpCode::Mul:
        *out = *in[0].v * *in[1].v;
        break;
      case OpCode::Exp:
        *out = std::exp(*in[0].v);
        break;
      case OpCode::Sigmoid:
        *out = logistic(*in[0].v);
        break;
      case OpCode::Interval:
        *out = graph::ParamTransform::interval(ins.c[0], ins.c[1]).apply(*in[0].v);
        break;
      case OpCode::ScalarMulVector: {
        const double s = *in[0].v;
        const detail::Operand& v = in[1];
        // A contiguous vector operand is scaled element by element; a scalar operand fills every
        // element with the same product.
        if (v.vs == 1) {
          for (std::uint64_t h = 0; h < ins.len; ++h) out[h] = v.v[h] * s;
        } else {
          for (std::uint64_t h = 0; h < ins.len; ++h) out[h] = v.v[0] * s;
        }
        break;
      }
      case OpCode::VectorAdd: {
        const detail::Operand& a = in[0];
        const detail::Operand& b = in[1];
        // Fast path when both operands are contiguous; otherwise h * vs is 0 for the scalar side,
        // so it broadcasts.
        if (a.vs == 1 && b.vs == 1) {
          for (std::uint64_t h = 0; h < ins.len; ++h) out[h] = a.v[h] + b.v[h];
        } else {
          for (std::uint64_t h = 0; h < ins.len; ++h) out[h] = a.v[h * a.vs] + b.v[h * b.vs];
        }
        break;
      }
      case OpCode::ScalarAddVector: {
        const double s = *in[0].v;
        const detail::Operand& v = in[1];
        if (v.vs == 1) {
          for (std::uint64_t h = 0; h < ins.len; ++h) out[h] = v.v[h] + s;
        } else {
          for (std::uint64_t h = 0; h < ins.len; ++h) out[h] = v.v[0] + s;
        }
        break;
      }
      case OpCode::NormalLogp: {
        const double sigma = *in[2].v;
        if (!is_positive_finite(sigma)) {
          *out = neg_inf;
        } else {
          const double d = *in[0].v - *in[1].v;
          // A power-of-two sigma is multiplied by its exact reciprocal: sigma = 0.5 multiplies by
          // 2 and gives the same bits as dividing.
          const double z = ins.has_inverse_scale ? d * ins.inverse_scale : d / sigma;
          *out = -0.5 * z * z + (-half_ln_two_pi - log_scale(ins, sigma));
        }
        break;
      }
      case OpCode::ObsLogp:
        *out = obs_logp_forward(ins);
        break;
      case OpCode::HalfNormalLogp: {
        const double sigma = *in[1].v;
        *out = is_positive_finite(sigma) ? half_normal_term(*in[0].v, log_scale(ins, sigma), ins.forward_exp)
                                         : neg_inf;
        break;
      }
      case OpCode::StudentTLogp:
        *out = student_t_logp_scalar(*in[0].v, *in[1].v, *in[2].v, *in[3].v);
        break;
      case OpCode::PositiveSupport:
        *out = is_positive_finite(*in[0].v) ? 0.0 : neg_inf;
        break;
      case OpCode::BernoulliLogp: {
        const double y = *in[0].v;
        const double p = *in[1].v;
        // p outside [0, 1] (NaN included) or y other than 0 or 1 gives -inf. log1p(-p) keeps
        // precision for small p, and y = 1 with p = 0 gives ln 0 = -inf.
        if (p >= 0.0 && p <= 1.0) {
          *out = y == 1.0 ? std::log(p) : (y == 0.0 ? std::log1p(-p) : neg_inf);
        } else {
          *out = neg_inf;
        }
        break;
      }
      case OpCode::PoissonLogp:
        *out = count_sampling::log_mass(*in[0].v, *in[1].v);
        break;
      case OpCode::GammaLogp: {
        const double alpha = *in[1].v;
        const double beta = *in[2].v;
        if (is_positive_finite(alpha) && is_positive_finite(beta)) {
          *out = gamma_term(*in[0].v, alpha, ins.has_shape_terms ? ins.lgamma_shape : lgamma(alpha),
                            log_scale(ins, beta), ins.forward_exp);
        } else {
          *out = neg_inf;
        }
        break;
      }
      case OpCode::LinearPredictor: {
        // Each row starts at the intercept (0 without one) and then adds column k times its
        // coefficient for each of the count columns stored at aux, always in the same order.
        const double icpt = ins.flag ? *in[0].v : 0.0;
        for (std::uint64_t m = 0; m < ins.len; ++m) out[m] = icpt;
        const detail::Column* cols = columns_.data() + ins.aux;
        for (std::uint64_t k = 0; k < ins.count; ++k) {
          const double coef = *cols[k].coefficient.v;
          const double* col = cols[k].values;
          for (std::uint64_t m = 0; m < ins.len; ++m) out[m] += col[m] * coef;
        }
        break;
      }
      case OpCode::MatVec: {
        // A non-zero c[0] marks an intercept. When some coordinate's transform is not Identity,
        // the constrained values are written into scratch_ at the same offsets and multiplied
        // instead of the raw position.
        const double icpt = ins.c[0] != 0.0 ? *in[0].v : 0.0;
        for (std::uint64_t r = 0; r < ins.n; ++r) out[r] = icpt;
        const double* v = x + ins.start;
        if (!ins.flag) {
          double* s = scratch_.data() + ins.start;
          for (std::uint64_t m = 0; m < ins.count; ++m) s[m] = transforms[ins.start + m].apply(v[m]);
          v = s;
        }
        detail::matvec_add(out, ins.data, ins.n, ins.cols, v, ins.parallel);
        break;
      }
      case OpCode::VectorNormalLogp: {
        // Mean, scale and ln sigma are constants fixed at creation. The sum runs over the raw
        // coordinates start to start + count.
        const double mu = ins.c[0], sigma = ins.c[1];
        const double base = -half_ln_two_pi - ins.log_scale;
        const std::uint64_t end = ins.start + ins.count;
        double s = 0.0;
        if (ins.has_inverse_scale) {
          const double inv = ins.inverse_scale;
          for (std::uint64_t c = ins.start; c < end; ++c) {
            const double z = (x[c] - mu) * inv;
            s += base - 0.5 * z * z;
          }
        } else {
          for (std::uint64_t c = ins.start; c < end; ++c) {
            const double z = (x[c] - mu) / sigma;
            s += base - 0.5 * z * z;
          }
        }
        *out = s;
        break;
      }
      case OpCode::VectorHalfNormalLogp: {
        const double sigma = ins.c[0];
        // An invalid sigma makes every term -inf, so the sum is -inf whenever count > 0 and 0 when
        // count is 0.
        const bool ok = is_positive_finite(sigma);
        double s = 0.0;
        for (std::uint64_t c = ins.start; c < ins.start + ins.count; ++c) {
          s += ok ? half_normal_term(x[c], ins.log_scale, unused) : neg_inf;
        }
        *out = s;
        break;
      }
      case OpCode::VectorStudentTLogp: {
        double s = 0.0;
        for (std::uint64_t c = ins.start; c < ins.start + ins.count; ++c) {
          s += student_t_logp_scalar(x[c], ins.c[0], ins.c[1], ins.c[2]);
        }
        *out = s;
        break;
      }
      case OpCode::VectorGammaLogp: {
        const double alpha = ins.c[0], beta = ins.c[1];
        const bool ok = is_positive_finite(alpha) && is_positive_finite(beta);
        double s = 0.0;
        for (std::uint64_t c = ins.start; c < ins.start + ins.count; ++c) {
          // Same rule as the half-normal above: invalid constants give -inf for any non-empty
          // range.
          s += ok ? gamma_term(x[c], alpha, ins.lgamma_shape, ins.log_scale, unused) : neg_inf;
        }
        *out = s;
        break;
      }
      case OpCode::BetaLogp: {
        const double alpha = ins.c[0], beta = ins.c[1];
        // With p = logistic(x), ln p = -softplus(-x) and ln(1 - p) = -softplus(x). The Jacobian
        // p(1 - p) raises the exponents alpha - 1 and beta - 1 to alpha and beta.
        const double b = lgamma_or_inf(alpha + beta) - lgamma_or_inf(alpha) - lgamma_or_inf(beta);
        double s = 0.0;
        for (std::uint64_t c = ins.start; c < ins.start + ins.count; ++c) {
          s += b - alpha * softplus(-x[c]) - beta * softplus(x[c]);
        }
        *out = s;
        break;
      }
      case OpCode::IntervalJacobian: {
        const double lower = ins.c[0], upper = ins.c[1];
        // The bounds must be finite, ordered and have a finite width: lower = -1e308 with upper =
        // 1e308 overflows upper - lower and gives -inf. The sum adds ln p + ln(1 - p) of the
        // logistic for each coordinate.
        if (lower < upper && std::isfinite(lower) && std::isfinite(upper) && std::isfinite(upper - lower)) {
          double s = 0.0;
          for (std::uint64_t c = ins.start; c < ins.start + ins.count; ++c) {
            s += -(softplus(-x[c]) + softplus(x[c]));
          }
          *out = s;
        } else {
          *out = neg_inf;
        }
        break;
      }
    }
  }
  double total = -0.0;
  // Reads values_ directly, so every log-density term node must be scalar.
  for (NodeId t : graph.logp_terms) total += values_[t];
  log_density_ = total;
  return total;
}

double Evaluator::obs_logp_forward(detail::Instr& ins) {
  // Each family forms its terms and, from the same intermediate values, the derivative of every term with
  // respect to its predictor, which the reverse sweep at this point only scales.
  const detail::Operand& mean = ins.in[0];
  const double* eta = mean.v;
  const std::uint64_t es = mean.vs;
  const double* y = ins.data;
  const std::uint64_t n = ins.n;
  // One slope per observation, at the instruction's offset in obs_work_.
  double* slope = obs_work_.data() + ins.work;
  switch (static_cast<LikelihoodFamily>(ins.sub)) {
    case LikelihoodFamily::Normal: {
      const double sigma = *ins.in[1].v;
      if (!is_positive_finite(sigma)) return neg_inf;
      // The sum of squares, and z_i / sigma with the sum of (z_i^2 - 1) / sigma for the reverse sweep.
      double ss = 0.0;
      double acc = 0.0;
      if (ins.has_inverse_scale) {
        // Dividing by a power of two and multiplying by its exact reciprocal round alike.
        const double inv = ins.inverse_scale;
        for (std::uint64_t i = 0; i < n; ++i) {
          const double z = (y[i] - eta[i * es]) * inv;
          ss += z * z;
          // z / sigma is the term's derivative with respect to eta_i, and (z^2 - 1) / sigma is its
          // derivative with respect to sigma.
          slope[i] = z * inv;
          acc += (z * z - 1.0) * inv;
        }
      } else {
        for (std::uint64_t i = 0; i < n; ++i) {
          const double z = (y[i] - eta[i * es]) / sigma;
          ss += z * z;
          slope[i] = z / sigma;
          acc += (z * z - 1.0) / sigma;
        }
      }
      ins.scale_slope_sum = acc;
      return static_cast<double>(n) * (-half_ln_two_pi - log_scale(ins, sigma)) - 0.5 * ss;
    }
    case LikelihoodFamily::BernoulliLogit:
      return detail::bernoulli_logit_terms(eta, es, y, n, slope);
    case LikelihoodFamily::PoissonLog: {
      // One class byte and two cached data-only values per observation, both indexed from aux.
      const std::uint8_t* cls = obs_class_.data() + ins.aux;
      const double* cache = obs_cache_.data() + 2 * ins.aux;
      detail::exp_terms(eta, es, n, slope);  // the rates, replaced below by the slopes y_i - e^eta_i
      double s = 0.0;
      for (std::uint64_t i = 0; i < n; ++i) {
        const double e = eta[i * es];
        const double yi = y[i];
        const double lambda = slope[i];
        slope[i] = yi - lambda;
        // Class 0 or a non-finite log rate gives -inf; its slope has already been stored.
        if (cls[i] == 0 || !std::isfinite(e)) {
          s += neg_inf;
          continue;
        }
        double term;
        if (lambda == std::numeric_limits<double>::infinity()) {
          term = neg_inf;
        } else if (lambda < smallest_normal) {
          term = yi * e - lambda - lgamma(yi + 1.0);
        } else if (cls[i] == 1) {
          // -lambda is the whole log mass exactly when y_i is 0.
          term = -lambda;
        } else if (cls[i] == 2) {
          term = yi * std::log(lambda) - lambda - cache[2 * i];
        } else {
          // Saddle-point form of the Poisson mass, with its data-only parts cached.
          const double d = (yi - lambda) / lambda;
          double dev;
          // For |d| < 0.125 the series avoids the cancellation in lambda + y ln(y / lambda) - y.
          // When y / lambda overflows, e.g. y = 1e300 with lambda = 1e-300, the logarithms are
          // subtracted instead.
          if (std::fabs(d) < 0.125) {
            dev = lambda * count_sampling::deviance_series(d);
          } else {
            const double q = yi / lambda;
            const double lr = (std::isfinite(q) && q > 0.0) ? std::log(q) : std::log(yi) - std::log(lambda);
            dev = lambda + yi * lr - yi;
          }
          term = -dev - cache[2 * i] - cache[2 * i + 1];
        }
        s += term;
      }
      return s;
    }
    case LikelihoodFamily::ExponentialLog: {
      // The exponential log density with rate e^eta is eta - y e^eta, and its slope in eta is 1 -
      // y e^eta.
      detail::exp_terms(eta, es, n, slope);  // the rates, replaced below by the slopes 1 - y_i e^eta_i
      double s = 0.0;
      for (std::uint64_t i = 0; i < n; ++i) {
        const double ex = slope[i];
        s += eta[i * es] - y[i] * ex;
        slope[i] = 1.0 - y[i] * ex;
      }
      return s;
    }
    case LikelihoodFamily::LogNormal: {
      const double sigma = *ins.in[1].v;
      if (!is_positive_finite(sigma)) return neg_inf;
      const double base = -half_ln_two_pi - log_scale(ins, sigma);
      // Each observation's first cached value serves as ln y. Subtracting it turns the normal
      // density of ln y into the log-normal density of y.
      const double* ly = obs_cache_.data() + 2 * ins.aux;
      double s = 0.0;
      double acc = 0.0;
      for (std::uint64_t i = 0; i < n; ++i) {
        const double z = (ly[2 * i] - eta[i * es]) / sigma;
        s += -0.5 * z * z + (base - ly[2 * i]);
        slope[i] = z / sigma;
        acc += (z * z - 1.0) / sigma;
      }
      ins.scale_slope_sum = acc;
      return s;
    }
    case LikelihoodFamily::NegativeBinomialLog: {
      const double alpha = *ins.in[1].v;
      double s = 0.0;
      // No slopes are written for this family; each term comes from negative_binomial::log_mass.
      for (std::uint64_t i = 0; i < n; ++i) s += negative_binomial::log_mass(y[i], eta[i * es], alpha);
      return s;
    }
  }
  // Reached only for a family code outside the switch.
  return neg_inf;
}

}  // namespace zorvik_core::autodiff
