// The reverse sweep: adjoints from the last node to the first, then the gradient of the parameter nodes.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "core/graph/autodiff.hpp"
#include "core/graph/autodiff_matvec.hpp"
#include "core/graph/numerics.hpp"

namespace zorvik_core::autodiff {

using graph::ElementwiseOp;
using graph::Graph;
using graph::OpCode;
using graph::ParamTransform;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// Magnitudes below smallest_normal, zero included, mark a slope that underflowed or lost bits;
// callers then rebuild the value from its factors.
bool zero_or_subnormal(double s) { return std::fabs(s) < smallest_normal; }
bool finite_nonzero(double v) { return v != 0.0 && std::isfinite(v); }

// m * 2^t with 0.5 <= |m| < 1, rounded once (the assembly of the scaled products).
double assemble(double m, std::int64_t t64) {
  // Clamping to the int32 range keeps a huge int64 exponent sum from wrapping; a clamped value
  // still falls into the infinity or zero branch.
  const std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  const auto t = static_cast<std::int32_t>(std::clamp(t64, lo, hi));
  // pow2 builds 2^k from its biased exponent bits, valid only for k in [-1022, 1023], which the
  // branches below keep to.
  const auto pow2 = [](std::int32_t k) { return std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52); };
  if (t > 1024) return std::copysign(inf, m);
  if (t < -1074) return std::copysign(0.0, m);
  // For subnormal results, scaling by 2^-1021 first keeps the product normal (|m| >= 0.5); the
  // second factor 2^(t+1021), with t+1021 in [-53, -1], makes the one rounding. E.g. t = -1060
  // multiplies by 2^-1021, then 2^-39.
  if (t < -1021) return (m * pow2(-1021)) * pow2(t + 1021);
  // t = 1024 is reached as 2^1023 times 2, since 2^1024 is not a double; with |m| < 1 the result
  // stays finite.
  return (m * pow2(t < 1023 ? t : 1023)) * (t == 1024 ? 2.0 : 1.0);
}

// u - ln(1 + u) as the alternating series u^2/2 - u^3/3 + ..., for |u| < 0.125.
double log1p_gap_series(double u) {
  // Example u = 0.1: 0.005 - 0.000333 + 0.000025 - ... gives 0.0046898, matching 0.1 - ln 1.1
  // without the cancellation of the direct difference.
  double power = u * u;
  double sum = power / 2.0;
  for (int k = 3; k <= 24; ++k) {
    power *= u;
    double term = power / static_cast<double>(k);
    if (k % 2 == 1) term = -term;
    const double next = sum + term;
    // Stops once a term no longer changes the sum; 24 powers cap the loop.
    if (next == sum) break;
    sum = next;
  }
  return sum;
}

double log1p_gap(double u) { return std::fabs(u) < 0.125 ? log1p_gap_series(u) : u - std::log1p(u); }

double logistic_slope(double v) {
  // Using e^-|v| keeps the exponential from overflowing; the expression is symmetric in v, so the
  // sign is not needed. v = 0 gives 1/4.
  const double e = std::exp(-std::fabs(v));
  return e / ((1.0 + e) * (1.0 + e));
}

// Partial derivatives of the op's result with respect to a and b; one-operand codes report 0 for
// b.
inline std::pair<double, double> derivatives_impl(ElementwiseOp op, double a, double b) {
  switch (op) {
    case ElementwiseOp::Add:
      return {1.0, 1.0};
    case ElementwiseOp::Sub:
      return {1.0, -1.0};
    case ElementwiseOp::Mul:
      return {b, a};
    case ElementwiseOp::Div: {
      const double bb = b * b;
      // When b*b under- or overflows, dividing twice keeps the slope representable: a = b = 1e-200
      // makes b*b 0 and -a/bb -inf, while (-a/b)/b gives -1e200.
      return {1.0 / b, std::isnormal(bb) ? -a / bb : (-a / b) / b};
    }
    case ElementwiseOp::Pow: {
      // b = 0 gives da = 0 rather than 0 * a^-1 (NaN at a = 0); a = 0 with b > 0 gives db = 0
      // rather than 0 * ln 0.
      const double da = b == 0.0 ? 0.0 : b * std::pow(a, b - 1.0);
      const double db = (a == 0.0 && b > 0.0) ? 0.0 : std::pow(a, b) * std::log(a);
      return {da, db};
    }
    case ElementwiseOp::Neg:
      return {-1.0, 0.0};
    case ElementwiseOp::Exp:
      return {std::exp(a), 0.0};
    case ElementwiseOp::Log:
      return {1.0 / a, 0.0};
    case ElementwiseOp::Sigmoid:
      return {logistic_slope(a), 0.0};
    case ElementwiseOp::Sqrt:
      return {0.5 / std::sqrt(a), 0.0};
    case ElementwiseOp::Tanh: {
      // 1 - tanh(a)^2 equals 4 times the logistic slope at 2a.
      const double d = logistic_slope(2.0 * a);
      // For large |a| that slope underflows; 4 e^-2|a| is then formed as (2c)^2 with c = e^-|a|,
      // whose factors stay representable longer.
      if (zero_or_subnormal(d)) {
        const double c = std::exp(-std::fabs(a));
        return {(2.0 * c) * (2.0 * c), 0.0};
      }
      return {4.0 * d, 0.0};
    }
    case ElementwiseOp::Softplus:
      return {logistic(a), 0.0};
    case ElementwiseOp::Sin:
      return {std::cos(a), 0.0};
    case ElementwiseOp::Cos:
      return {-std::sin(a), 0.0};
  }
  return {0.0, 0.0};
}

std::pair<double, double> div_adjoints(double g, double a, double b) {
  // g / b is one rounding, rather than g times a rounded 1/b.
  const double p = g / b;
  const double e = derivatives_impl(ElementwiseOp::Div, a, b).second;
  double q = g * e;
  // Recovery is tried when the slope -a/b^2 is subnormal (lost bits) but g times it is normal, or
  // when q vanished or overflowed while g, a and b are all finite and nonzero.
  const bool tiny_slope = e != 0.0 && !std::isnormal(e) && std::isnormal(q);
  const bool lost = (q == 0.0 || !std::isfinite(q)) && finite_nonzero(g) && finite_nonzero(a) && finite_nonzero(b);
  if (tiny_slope || lost) {
    // scaled_ratio receives the factors g, a over b, b; if it returns a value, its negation
    // replaces q, matching -g a / b^2.
    if (auto r = numerics::scaled_ratio({g, a}, {b, b})) q = -*r;
  }
  return {p, q};
}

std::pair<double, double> pow_adjoints(double g, double a, double b) {
  const auto [da, db] = derivatives_impl(ElementwiseOp::Pow, a, b);
  double p = g * da;
  double q = g * db;
  // p = g b a^(b-1) underflowed or overflowed although every factor is finite and nonzero: retry
  // as g b a^b / a through scaled_ratio, then through scaled_power_product.
  if ((p == 0.0 || !std::isfinite(p)) && finite_nonzero(g) && finite_nonzero(a) && finite_nonzero(b)) {
    if (auto r = numerics::scaled_ratio({g, b, std::pow(a, b)}, {a})) {
      p = *r;
    } else if (auto r2 = numerics::scaled_power_product(g, b, a, b - 1.0)) {
      p = *r2;
    }
  }
  const double la = std::log(a);
  // Same recovery for q = g a^b ln a, which needs ln a nonzero, so a != 1.
  if ((q == 0.0 || !std::isfinite(q)) && finite_nonzero(g) && finite_nonzero(la) && finite_nonzero(a)) {
    const double ab = std::pow(a, b);
    if (finite_nonzero(ab)) {
      // Each factor is split into mantissa and exponent; the mantissas multiply without overflow
      // or underflow, the product is split again, and the exponent sum, kept in int64, goes to
      // assemble for the final scaling.
      const auto sg = numerics::split_exponent(g);
      const auto sab = numerics::split_exponent(ab);
      const auto sla = numerics::split_exponent(la);
      const auto sm = numerics::split_exponent((sg.mantissa * sab.mantissa) * sla.mantissa);
      q = assemble(sm.mantissa,
                   std::int64_t{sg.exponent} + sab.exponent + sla.exponent + std::int64_t{sm.exponent});
    } else if (auto r = numerics::scaled_power_product(g, la, a, b)) {
      q = *r;
    }
  }
  return {p, q};
}

// Adjoint contributions g times d/da and g times d/db; Log, Div and Pow form them directly so g
// and the slope are not rounded separately or lost to overflow.
inline std::pair<double, double> adjoints_impl(ElementwiseOp op, double g, double a, double b) {
  switch (op) {
    case ElementwiseOp::Log:
      return {g / a, 0.0};
    case ElementwiseOp::Div:
      return div_adjoints(g, a, b);
    case ElementwiseOp::Pow:
      return pow_adjoints(g, a, b);
    default: {
      const auto [da, db] = derivatives_impl(op, a, b);
      return {g * da, g * db};
    }
  }
}

// The contribution to a alone, for a b operand whose adjoint reaches nothing (bound data): the same p as
// adjoints_impl without forming q.
inline double a_adjoint_impl(ElementwiseOp op, double g, double a, double b) {
  switch (op) {
    case ElementwiseOp::Log:
      return g / a;
    case ElementwiseOp::Div:
      return g / b;
    case ElementwiseOp::Pow:
      return pow_adjoints(g, a, b).first;
    default:
      return g * derivatives_impl(op, a, b).first;
  }
}

// Adds v to element k of an operand's adjoint, or, for the step that writes the slice first, stores 0.0 + v
// (the bits of the addition to a cleared slice: 0.0 + -0.0 is 0.0).
inline void put(const detail::Operand& o, std::uint64_t k, double v, bool first) {
  if (first) {
    o.adj[k] = 0.0 + v;
  } else {
    o.adj[k * o.as] += v;
  }
}

template <ElementwiseOp OP>
void elementwise_backward_op(const detail::Instr& ins) {
  const detail::Operand& a = ins.in[0];
  const detail::Operand& b = ins.in[1];
  // A scalar step has len 0 but still one element.
  const std::uint64_t n = ins.len > 0 ? ins.len : 1;
  const double* g = ins.gout;
  // Bits 0 and 1 of assign mark operands a and b as the first writer of their adjoint slices.
  const bool first_a = (ins.assign & 1) != 0;
  const bool first_b = (ins.assign & 2) != 0;
  if constexpr (OP == ElementwiseOp::Exp) {
    // The node's value is exp(a): the same bits as the derivative. A second operand, which a one-operand
    // code ignores, still receives g times its zero derivative below (NaN for an infinite g).
    if (!ins.b_adjoint_live) {
      if (!ins.a_adjoint_live) return;
      for (std::uint64_t k = 0; k < n; ++k) {
        const double gk = g[k];
        // A zero g is skipped rather than multiplied, so it never meets an infinite derivative
        // (1/a at a = 0 for Log) and turns into NaN; a first write still stores 0.
        if (gk != 0.0) {
          put(a, k, gk * ins.out[k], first_a);
        } else if (first_a) {
          a.adj[k] = 0.0;
        }
      }
      return;
    }
  }
  if (!ins.b_adjoint_live) {
    if (!ins.a_adjoint_live) return;
    for (std::uint64_t k = 0; k < n; ++k) {
      const double gk = g[k];
      if (gk != 0.0) {
        // Only p is formed, sparing pow_adjoints' recovery of q for a b operand whose adjoint is
        // not needed.
        put(a, k, a_adjoint_impl(OP, gk, a.v[k * a.vs], b.v[k * b.vs]), first_a);
      } else if (first_a) {
        a.adj[k] = 0.0;
      }
    }
    return;
  }
  for (std::uint64_t k = 0; k < n; ++k) {
    const double gk = g[k];
    if (gk == 0.0) {
      if (first_a) a.adj[k] = 0.0;
      if (first_b) b.adj[k] = 0.0;
      continue;
    }
    const auto [p, q] = adjoints_impl(OP, gk, a.v[k * a.vs], b.v[k * b.vs]);
    put(a, k, p, first_a);
    put(b, k, q, first_b);
  }
}

// A skipped step (its adjoint is zero throughout) still owes zeros to the slices it writes first.
void clear_first_writes(const detail::Instr& ins) {
  // adjoint_writes gives the length of the slices this step writes.
  const std::uint64_t len = detail::adjoint_writes(ins).len;
  for (std::size_t j = 0; j < ins.in.size(); ++j) {
    if ((ins.assign & (1u << j)) != 0) std::fill(ins.in[j].adj, ins.in[j].adj + len, 0.0);
  }
}

void elementwise_backward(const detail::Instr& ins) {
  // Dispatching once per step lets each per-element loop be specialised at compile time.
  switch (static_cast<ElementwiseOp>(ins.sub)) {
    case ElementwiseOp::Add:
      return elementwise_backward_op<ElementwiseOp::Add>(ins);
    case ElementwiseOp::Sub:
      return elementwise_backward_op<ElementwiseOp::Sub>(ins);
    case ElementwiseOp::Mul:
      return elementwise_backward_op<ElementwiseOp::Mul>(ins);
    case ElementwiseOp::Div:
      return elementwise_backward_op<ElementwiseOp::Div>(ins);
    case ElementwiseOp::Pow:
      return elementwise_backward_op<ElementwiseOp::Pow>(ins);
    case ElementwiseOp::Neg:
      return elementwise_backward_op<ElementwiseOp::Neg>(ins);
    case ElementwiseOp::Exp:
      return elementwise_backward_op<ElementwiseOp::Exp>(ins);
    case ElementwiseOp::Log:
      return elementwise_backward_op<ElementwiseOp::Log>(ins);
    case ElementwiseOp::Sigmoid:
      return elementwise_backward_op<ElementwiseOp::Sigmoid>(ins);
    case ElementwiseOp::Sqrt:
      return elementwise_backward_op<ElementwiseOp::Sqrt>(ins);
    case ElementwiseOp::Tanh:
      return elementwise_backward_op<ElementwiseOp::Tanh>(ins);
    case ElementwiseOp::Softplus:
      return elementwise_backward_op<ElementwiseOp::Softplus>(ins);
    case ElementwiseOp::Sin:
      return elementwise_backward_op<ElementwiseOp::Sin>(ins);
    case ElementwiseOp::Cos:
      return elementwise_backward_op<ElementwiseOp::Cos>(ins);
  }
}

// G times the interval map's derivative at v, formed so that an underflowing product is avoided.
double interval_contribution(double g, double v, double lower, double upper) {
  // The slope is w times the logistic slope at v, as in transform_slope, multiplied by g.
  const double w = upper - lower;
  const double e = std::exp(-std::fabs(v));
  const double s = e / ((1.0 + e) * (1.0 + e));
  // c*c equals e^-|v|, which stands in for s when s has underflowed.
  const double c = std::exp(-std::fabs(v) / 2.0);
  const double b = (zero_or_subnormal(s) && std::isfinite(w)) ? w * c * c : w * s;
  if (w == 0.0 || b != 0.0) return g * b;
  // s survived but w*s underflowed: multiplying g into w first can lift the product.
  if (s != 0.0) return (g * w) * s;
  // Zero or non-finite inputs leave no rescue to attempt.
  if (g == 0.0 || !std::isfinite(g) || !std::isfinite(v) || !std::isfinite(w)) return g * b;
  // Example v = 1400, w = 1, g = 1e300: c is about 1e-304, so w*c*c underflows to 0, while (g*c)*c
  // keeps about 1e-308.
  return ((g * c) * c) * w;
}

}  // namespace

std::pair<double, double> elementwise_derivatives(ElementwiseOp op, double a, double b) {
  return derivatives_impl(op, a, b);
}

std::pair<double, double> elementwise_adjoints(ElementwiseOp op, double g, double a, double b) {
  return adjoints_impl(op, g, a, b);
}

namespace {
// Derivative of a parameter's constrained value with respect to its unconstrained coordinate x.
inline double transform_slope(const ParamTransform& t, double x) {
  switch (t.kind) {
    case ParamTransform::Kind::Identity:
      return 1.0;
    case ParamTransform::Kind::Log:
      return std::exp(x);
    case ParamTransform::Kind::Logit:
      return logistic_slope(x);
    // Same underflow fallback as interval_contribution, without g.
    case ParamTransform::Kind::Interval: {
      const double w = t.upper - t.lower;
      const double s = logistic_slope(x);
      if (zero_or_subnormal(s) && std::isfinite(w)) {
        const double c = std::exp(-std::fabs(x) / 2.0);
        return w * c * c;
      }
      return w * s;
    }
  }
  return 1.0;
}

}  // namespace

double transform_derivative(const ParamTransform& t, double x) { return transform_slope(t, x); }

double digamma(double x) {
  // NaN and -inf give NaN; +inf gives +inf.
  if (std::isnan(x) || x == -inf) return std::numeric_limits<double>::quiet_NaN();
  if (x == inf) return inf;
  if (x <= 0.0) {
    // Zero and negative integers are poles.
    if (std::floor(x) == x) return std::numeric_limits<double>::quiet_NaN();
    // Reflection: psi(x) = psi(1 - x) - pi / tan(pi x).
    return digamma(1.0 - x) - std::numbers::pi / std::tan(std::numbers::pi * x);
  }
  double acc = 0.0;
  // Recurrence psi(x) = psi(x + 1) - 1/x shifts x to at least 8, where the asymptotic series is
  // accurate.
  while (x < 8.0) {
    acc -= 1.0 / x;
    x += 1.0;
  }
  const double r = 1.0 / (x * x);
  // Asymptotic series ln x - 1/(2x) - 1/(12x^2) + 1/(120x^4) - 1/(252x^6). Example x = 1: acc =
  // -2.5929 after shifting to 8, and the result is about -0.5772.
  return (-0.5 / x + std::log(x)) + acc - (1.0 / 12.0 - (1.0 / 120.0 - r / 252.0) * r) * r;
}

StudentTDerivatives student_t_derivatives(double x, double nu, double mu, double sigma) {
  const double r = x - mu;
  const double ls = std::log(sigma);
  const double ln = std::log(nu);
  const double lr = std::log(std::fabs(r));
  // h = ln(r^2 / (nu sigma^2)), so l = ln(1 + r^2/(nu sigma^2)) and s = r^2 / (nu sigma^2 + r^2)
  // come from one logarithm.
  const double h = 2.0 * (lr - ls) - ln;
  const double l = softplus(h);
  const double s = logistic(h);
  StudentTDerivatives d;
  // dx = -(nu + 1) r / (nu sigma^2 + r^2), formed in logs so a large r or a small sigma cannot
  // overflow; r = 0 skips it, since ln|r| is -inf.
  if (r != 0.0) d.dx = -std::copysign(1.0, r) * std::exp(std::log(1.0 + nu) + lr - 2.0 * ls - ln - l);
  // At r = 0, s = 0, so dsigma = -1/sigma.
  const double t = s * (1.0 + nu) - 1.0;
  d.dsigma = t / sigma;
  d.dnu = t * 0.5 / nu + (0.5 * digamma((1.0 + nu) / 2.0) - 0.5 * digamma(nu / 2.0) - 0.5 * l);
  return d;
}

NegativeBinomialDerivatives negative_binomial_derivatives(double y, double eta, double alpha) {
  // Negative or non-integer counts, non-positive or non-finite alpha, or non-finite eta give the
  // default {}.
  if (y < 0.0 || !std::isfinite(y) || std::floor(y) != y || !is_positive_finite(alpha) || !std::isfinite(eta)) {
    return {};
  }
  const double la = std::log(alpha);
  // m = ln(mu/alpha), so q = alpha/(alpha + mu).
  const double m = eta - la;
  const double q = logistic(-m);
  const double mu = std::exp(eta);
  NegativeBinomialDerivatives d;
  // deta = alpha (y - mu)/(alpha + mu); when e^eta overflows, q mu is rewritten as alpha times
  // logistic(m), so no inf times 0 arises.
  d.deta = std::isfinite(mu) ? q * (y - mu) : q * y - logistic(m) * alpha;
  const double f = d.deta / alpha;
  double k;
  // k = f - ln(1 + f) with f = (y - mu)/(alpha + mu), so 1 + f = (alpha + y)/(alpha + mu); small f
  // uses the series, otherwise dd = ln(1 + f) is formed as a difference of softplus terms.
  if (std::fabs(f) < 0.125) {
    k = log1p_gap_series(f);
  } else {
    const double dd = softplus(std::log(y) - la) - softplus(m);
    k = std::expm1(dd) - dd;
  }
  // big_d = psi(y + alpha) - psi(alpha) - ln(1 + y/alpha), and is 0 for y = 0.
  double big_d = 0.0;
  if (y != 0.0) {
    double a = alpha;
    double acc = 0.0;
    while (a < 16.0) {
      // Each step adds D(a) - D(a + 1), which by psi(a + 1) = psi(a) + 1/a equals log1p_gap(1/a) -
      // log1p_gap(1/(y + a)); shifting a to at least 16 readies the asymptotic series.
      acc += log1p_gap(1.0 / a) - log1p_gap(1.0 / (y + a));
      a += 1.0;
    }
    const double r = 1.0 / a;
    const double phi = std::log1p(y / a);
    const double r2 = r * r, r4 = r2 * r2, r6 = r4 * r2, r8 = r4 * r4, r10 = r8 * r2, r12 = r6 * r6;
    // Asymptotic expansion of D(a): each Bernoulli term 1/a^2k - 1/(a + y)^2k is written as -r^2k
    // expm1(-2k phi) with phi = ln(1 + y/a), so a small y against a suffers no cancellation.
    big_d = 0.5 * r * y / (a + y) - (r2 / 12.0) * std::expm1(-2.0 * phi) + (r4 / 120.0) * std::expm1(-4.0 * phi) -
            (r6 / 252.0) * std::expm1(-6.0 * phi) + (r8 / 240.0) * std::expm1(-8.0 * phi) -
            (r10 / 132.0) * std::expm1(-10.0 * phi) + (691.0 * r12 / 32760.0) * std::expm1(-12.0 * phi) + acc;
  }
  // dalpha = psi(y + alpha) - psi(alpha) + ln(alpha/(alpha + mu)) + (mu - y)/(alpha + mu).
  d.dalpha = big_d - k;
  return d;
}

void Evaluator::backward(const Graph& graph, std::span<const double> xs) {
  // Only the leading gradient_.size() entries of xs are read.
  if (xs.size() < gradient_.size()) throw std::length_error("position is shorter than the parameter vector");
  const double* x = xs.data();
  const auto& transforms = graph.transforms;
  // Vector adjoint slices are not cleared here: the step that writes each first stores into it (see
  // Instr::assign). Scalar adjoints and the gradient are short and are.
  std::fill(adjoints_.begin(), adjoints_.end(), 0.0);
  std::fill(gradient_.begin(), gradient_.end(), 0.0);
  for (const auto& [offset, len] : cleared_slices_) {
    std::fill(vector_adjoints_.begin() + static_cast<std::ptrdiff_t>(offset),
              vector_adjoints_.begin() + static_cast<std::ptrdiff_t>(offset + len), 0.0);
  }
  // Each log-density term is seeded with adjoint 1; += makes a term listed twice get 2.
  for (NodeId t : graph.logp_terms) adjoints_[t] += 1.0;
  double* grad = gradient_.data();

  const detail::Instr* const program = program_.data();
  // reverse_steps_ orders the program so each step's output adjoint is complete before the step
  // reads it.
  for (const std::size_t step : reverse_steps_) {
    const detail::Instr& ins = program[step];
    const OpCode code = ins.code;
    const double* g = ins.gout;
    // len 0 marks a scalar step whose one adjoint is at *g.
    if (ins.len == 0) {
      if (*g == 0.0) {
        if (ins.assign != 0) clear_first_writes(ins);
        continue;
      }
    } else {
      bool any = false;
      for (std::uint64_t k = 0; k < ins.len; ++k) {
        if (g[k] != 0.0) {
          any = true;
          break;
        }
      }
      // An all-zero adjoint contributes nothing; skipping also keeps zero times an infinite slope
      // from producing NaN. First-write slices must still be zeroed, since vector adjoints are not
      // cleared up front.
      if (!any) {
        if (ins.assign != 0) clear_first_writes(ins);
        continue;
      }
    }
    const double G = *g;  // the adjoint of a scalar node
    const auto& in = ins.in;
    switch (code) {
      case OpCode::Elementwise:
        elementwise_backward(ins);
        break;
      case OpCode::Gather: {
        const std::uint64_t* coords = gather_coords_.data() + ins.aux;
        // With flag set the slope is taken as 1; otherwise each coordinate's transform slope at
        // x[c] applies the chain rule.
        if (ins.flag) {
          for (std::uint64_t l = 0; l < ins.len; ++l) grad[coords[l]] += g[l] * 1.0;
        } else {
          for (std::uint64_t l = 0; l < ins.len; ++l) {
            const std::uint64_t c = coords[l];
            grad[c] += g[l] * transform_slope(transforms[c], x[c]);
          }
        }
        break;
      }
      case OpCode::Sum: {
        const std::uint64_t n = ins.n > 0 ? ins.n : 1;
        if ((ins.assign & 1) != 0) {
          // Every input element receives G, as the sum's derivative is 1 for each.
          for (std::uint64_t k = 0; k < n; ++k) in[0].adj[k] = 0.0 + G;
        } else {
          for (std::uint64_t k = 0; k < n; ++k) in[0].adj[k * in[0].as] += G;
        }
        break;
      }
      case OpCode::BroadcastToObs:
      case OpCode::BroadcastToRows: {
        double s = 0.0;
        // The broadcast value's adjoint is the sum of all output adjoints, added in index order.
        for (std::uint64_t k = 0; k < ins.len; ++k) s += g[k];
        *in[0].adj += s;
        break;
      }
      case OpCode::Add:
        *in[0].adj += G;
        *in[1].adj += G;
        break;
      case OpCode::Mul:
        *in[0].adj += *in[1].v * G;
        *in[1].adj += G * *in[0].v;
        break;
      case OpCode::Exp:
        *in[0].adj += G * *ins.out;  // the node's own value is exp of its operand
        break;
      case OpCode::Sigmoid:
        *in[0].adj += logistic_slope(*in[0].v) * G;
        break;
      case OpCode::Interval:
        *in[0].adj += interval_contribution(G, *in[0].v, ins.c[0], ins.c[1]);
        break;
      case OpCode::ScalarMulVector: {
        const double s = *in[0].v;
        const detail::Operand& v = in[1];
        double acc = 0.0;
        if ((ins.assign & 2) != 0) {
          // v's adjoint gets s times g_h; the scalar's adjoint gets the dot product of g with v.
          for (std::uint64_t h = 0; h < ins.len; ++h) {
            v.adj[h] = 0.0 + s * g[h];
            acc += g[h] * v.v[h * v.vs];
          }
        } else {
          for (std::uint64_t h = 0; h < ins.len; ++h) {
            v.adj[h * v.as] += s * g[h];
            acc += g[h] * v.v[h * v.vs];
          }
        }
        *in[0].adj += acc;
        break;
      }
      case OpCode::VectorAdd: {
        const detail::Operand& a = in[0];
        const detail::Operand& b = in[1];
        const bool first_a = (ins.assign & 1) != 0;
        const bool first_b = (ins.assign & 2) != 0;
        for (std::uint64_t h = 0; h < ins.len; ++h) {
          put(a, h, g[h], first_a);
          put(b, h, g[h], first_b);
        }
        break;
      }
      case OpCode::ScalarAddVector: {
        const detail::Operand& v = in[1];
        double acc = 0.0;
        if ((ins.assign & 2) != 0) {
          for (std::uint64_t h = 0; h < ins.len; ++h) {
            v.adj[h] = 0.0 + g[h];
            acc += g[h];
          }
        } else {
          for (std::uint64_t h = 0; h < ins.len; ++h) {
            v.adj[h * v.as] += g[h];
            acc += g[h];
          }
        }
        *in[0].adj += acc;
        break;
      }
      case OpCode::NormalLogp: {
        // Operands are x, mu and sigma; an invalid sigma contributes nothing.
        const double sigma = *in[2].v;
        if (!is_positive_finite(sigma)) break;
        const double d = *in[0].v - *in[1].v;
        if (ins.has_inverse_scale) {
          const double inv = ins.inverse_scale;
          const double z = d * inv;
          *in[0].adj -= (z * inv) * G;
          *in[1].adj += (z * inv) * G;
          *in[2].adj += G * (z * z - 1.0) * inv;
        } else {
          const double z = d / sigma;
          *in[0].adj -= (z / sigma) * G;
          *in[1].adj += (z / sigma) * G;
          *in[2].adj += G * (z * z - 1.0) / sigma;
        }
        break;
      }
      case OpCode::HalfNormalLogp: {
        const double sigma = *in[1].v;
        if (!is_positive_finite(sigma)) break;
        const double q = ins.forward_exp;  // exp(2 (u - ln sigma)) from the forward sweep
        *in[0].adj += (1.0 - q) * G;
        *in[1].adj += G * (q - 1.0) / sigma;
        break;
      }
      case OpCode::StudentTLogp: {
        const auto d = student_t_derivatives(*in[0].v, *in[1].v, *in[2].v, *in[3].v);
        *in[0].adj += d.dx * G;
        *in[2].adj -= d.dx * G;
        *in[3].adj += d.dsigma * G;
        *in[1].adj += d.dnu * G;
        break;
      }
      case OpCode::BernoulliLogp: {
        const double y = *in[0].v;
        const double p = *in[1].v;
        double factor = 0.0;
        // Only y exactly 0 or 1 with p in [0, 1] gets a slope; anything else leaves 0. E.g. y = 1,
        // p = 0.25 gives 4.
        if (p >= 0.0 && p <= 1.0) {
          if (y == 1.0) {
            factor = 1.0 / p;
          } else if (y == 0.0) {
            factor = -1.0 / (1.0 - p);
          }
        }
        *in[1].adj += G * factor;
        break;
      }
      case OpCode::PoissonLogp: {
        const double y = *in[0].v;
        const double lambda = *in[1].v;
        double factor = 0.0;
        if (std::isfinite(y) && y >= 0.0 && std::floor(y) == y && std::isfinite(lambda) && lambda >= 0.0) {
          // y = 0 gives -1 directly, so lambda = 0 cannot produce 0/0; y = 3, lambda = 2 gives
          // 0.5.
          factor = y != 0.0 ? (y - lambda) / lambda : -1.0;
        }
        *in[1].adj += G * factor;
        break;
      }
      case OpCode::GammaLogp: {
        const double alpha = *in[1].v;
        const double beta = *in[2].v;
        if (!is_positive_finite(alpha) || !is_positive_finite(beta)) break;
        // ln beta + u, using the cached log of beta when present.
        const double lbu = (ins.has_log_scale ? ins.log_scale : std::log(beta)) + *in[0].v;
        const double e = ins.forward_exp;  // exp(ln beta + u) from the forward sweep
        *in[0].adj += G * (alpha - e);
        *in[1].adj += (lbu - (ins.has_shape_terms ? ins.digamma_shape : digamma(alpha))) * G;
        *in[2].adj += G * (alpha - e) / beta;
        break;
      }
      case OpCode::LinearPredictor: {
        const detail::Column* cols = columns_.data() + ins.aux;
        for (std::uint64_t k = 0; k < ins.count; ++k) {
          // Only the overlap of the step's length and the column's length is summed.
          const std::uint64_t n = std::min(ins.len, cols[k].len);
          double acc = 0.0;
          for (std::uint64_t m = 0; m < n; ++m) acc += g[m] * cols[k].values[m];
          *cols[k].coefficient.adj += acc;
        }
        if (ins.flag) {
          double acc = 0.0;
          for (std::uint64_t m = 0; m < ins.len; ++m) acc += g[m];
          *in[0].adj += acc;
        }
        break;
      }
      case OpCode::MatVec: {
        if (ins.flag) {
          // With flag set, M^T g lands directly in the gradient from coordinate start; otherwise
          // it goes into scratch at the same offset and each entry is scaled by its coordinate's
          // transform slope.
          detail::matvec_transpose_add(grad + ins.start, ins.data, ins.n, ins.cols, g, ins.parallel);
        } else {
          double* s = scratch_.data() + ins.start;
          // Zeroed first because matvec_transpose_add accumulates.
          std::fill(s, s + ins.count, 0.0);
          detail::matvec_transpose_add(s, ins.data, ins.n, ins.cols, g, ins.parallel);
          for (std::uint64_t m = 0; m < ins.count; ++m) {
            const std::uint64_t c = ins.start + m;
            grad[c] += s[m] * transform_slope(transforms[c], x[c]);
          }
        }
        // A nonzero c[0] marks an intercept operand, whose adjoint is the sum of g over the rows.
        if (ins.c[0] != 0.0) {
          double acc = 0.0;
          for (std::uint64_t r = 0; r < ins.n; ++r) acc += g[r];
          *in[0].adj += acc;
        }
        break;
      }
      case OpCode::ObsLogp:
        obs_logp_backward(ins, G);
        break;
      case OpCode::VectorNormalLogp: {
        const double mu = ins.c[0], sigma = ins.c[1];
        const std::uint64_t end = ins.start + ins.count;
        if (ins.has_inverse_scale) {
          const double inv = ins.inverse_scale;
          for (std::uint64_t c = ins.start; c < end; ++c) grad[c] -= (x[c] - mu) * inv * inv * G;
        } else {
          for (std::uint64_t c = ins.start; c < end; ++c) grad[c] -= (x[c] - mu) / sigma / sigma * G;
        }
        break;
      }
      case OpCode::VectorHalfNormalLogp: {
        const double ls = ins.log_scale;
        for (std::uint64_t c = ins.start; c < ins.start + ins.count; ++c) {
          grad[c] += (1.0 - std::exp(2.0 * (x[c] - ls))) * G;
        }
        break;
      }
      case OpCode::VectorStudentTLogp:
        for (std::uint64_t c = ins.start; c < ins.start + ins.count; ++c) {
          grad[c] += student_t_derivatives(x[c], ins.c[0], ins.c[1], ins.c[2]).dx * G;
        }
        break;
      case OpCode::VectorGammaLogp: {
        const double alpha = ins.c[0], lb = ins.log_scale;
        for (std::uint64_t c = ins.start; c < ins.start + ins.count; ++c) {
          grad[c] += (alpha - std::exp(lb + x[c])) * G;
        }
        break;
      }
      case OpCode::BetaLogp: {
        const double alpha = ins.c[0], beta = ins.c[1];
        for (std::uint64_t c = ins.start; c < ins.start + ins.count; ++c) {
          // Slope of alpha ln logistic(x) + beta ln logistic(-x) in the unconstrained x.
          grad[c] += (alpha * logistic(-x[c]) - beta * logistic(x[c])) * G;
        }
        break;
      }
      case OpCode::IntervalJacobian: {
        const double lower = ins.c[0], upper = ins.c[1];
        // d/dx of ln logistic(x) + ln logistic(-x) is 1 - 2 logistic(x); bounds that are not
        // finite and ordered add nothing.
        if (lower < upper && std::isfinite(lower) && std::isfinite(upper) && std::isfinite(upper - lower)) {
          for (std::uint64_t c = ins.start; c < ins.start + ins.count; ++c) {
            grad[c] += (1.0 - 2.0 * logistic(x[c])) * G;
          }
        }
        break;
      }
      case OpCode::Param:
      case OpCode::Const:
      case OpCode::Data:
      case OpCode::PositiveSupport:
        break;
    }
  }
  // Scalar parameter nodes' adjoints are added to the gradient only after the sweep, once every
  // step has contributed to them.
  for (const auto& [c, node] : param_reads_) grad[c] += adjoints_[node];
}

void Evaluator::obs_logp_backward(const detail::Instr& ins, double G) {
  const detail::Operand& mean = ins.in[0];
  const bool first = (ins.assign & 1) != 0;
  double* adj = mean.adj;
  const std::uint64_t as = mean.as;
  const std::uint64_t n = ins.n;
  // The derivative of each term with respect to its predictor, formed by the forward sweep, times G.
  const auto add_scaled = [&](const double* slope) {
    if (first) {
      for (std::uint64_t i = 0; i < n; ++i) adj[i] = 0.0 + slope[i] * G;
    } else {
      for (std::uint64_t i = 0; i < n; ++i) adj[i * as] += slope[i] * G;
    }
  };
  // The forward sweep leaves the per-observation slopes in obs_work_ at ins.work; only the
  // negative binomial recomputes its slopes here.
  const double* slope = obs_work_.data() + ins.work;
  switch (static_cast<LikelihoodFamily>(ins.sub)) {
    case LikelihoodFamily::Normal:
    case LikelihoodFamily::LogNormal: {
      // An invalid scale contributes nothing, but a first-write slice is still zeroed.
      if (!is_positive_finite(*ins.in[1].v)) {
        if (first) std::fill(adj, adj + n, 0.0);
        return;
      }
      add_scaled(slope);  // z_i / sigma
      *ins.in[1].adj += G * ins.scale_slope_sum;
      return;
    }
    case LikelihoodFamily::BernoulliLogit:  // G r_i
    case LikelihoodFamily::PoissonLog:      // (y_i - e^eta_i) G
    case LikelihoodFamily::ExponentialLog:  // (1 - y_i e^eta_i) G
      add_scaled(slope);
      return;
    case LikelihoodFamily::NegativeBinomialLog: {
      const double* eta = mean.v;
      const std::uint64_t es = mean.vs;
      const double* y = ins.data;
      const double alpha = *ins.in[1].v;
      double acc = 0.0;
      for (std::uint64_t i = 0; i < n; ++i) {
        // The alpha parts are summed in index order and scaled by G once at the end.
        const auto d = negative_binomial_derivatives(y[i], eta[i * es], alpha);
        put(mean, i, d.deta * G, first);
        acc += d.dalpha;
      }
      *ins.in[1].adj += G * acc;
      return;
    }
  }
}

}  // namespace zorvik_core::autodiff
