// The exponential and log-one-plus kernels: accuracy against long double references over wide sweeps, the
// special values, and the same bits from the scalar form, the array form and every instruction set.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/graph/vector_math.hpp"
#include "core/graph/vector_math_kernels.hpp"

namespace {

namespace vm = zorvik_core::vector_math;
namespace kernels = zorvik_core::vector_math::kernels;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// splitmix64, so the sweeps are the same everywhere.
struct Stream {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double uniform(double lo, double hi) { return lo + (hi - lo) * (static_cast<double>(next() >> 11) * 0x1p-53); }
  // |x| spread evenly over the binades [2^lo, 2^hi).
  double log_uniform(int lo, int hi) {
    return std::ldexp(1.0 + static_cast<double>(next() >> 12) * 0x1p-52, lo + static_cast<int>(next() % (hi - lo)));
  }
};

// |got - exact| in units of the last place of the exact value (subnormal spacing below the normal range).
double ulps(double got, long double exact) {
  const double rounded = static_cast<double>(exact);
  if (rounded == 0.0 && got == 0.0) return 0.0;
  int exponent = 0;
  std::frexp(rounded == 0.0 ? std::numeric_limits<double>::denorm_min() : rounded, &exponent);
  const long double ulp = std::ldexp(1.0L, std::max(exponent - 53, -1074));
  return static_cast<double>(std::fabs(static_cast<long double>(got) - exact) / ulp);
}

struct Worst {
  double error = 0.0;
  double at = 0.0;
  void note(double e, double x) {
    if (!(e <= error)) {
      error = e;
      at = x;
    }
  }
};

class Accuracy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::numeric_limits<long double>::digits < 64) GTEST_SKIP() << "long double is no wider than double here";
  }
};

TEST_F(Accuracy, ExpIsWithinOneUlpOverItsWholeRange) {
  Stream s{11};
  Worst normal, subnormal;
  const auto check = [&](double x) {
    const double got = vm::exp(x);
    const long double exact = std::exp(static_cast<long double>(x));
    (x < -708.39 ? subnormal : normal).note(ulps(got, exact), x);
  };
  for (int i = 0; i < 300000; ++i) check(s.uniform(-745.1, 709.78));  // every binade of the result
  for (int i = 0; i < 100000; ++i) check(s.uniform(-1.0, 1.0));       // around 1, where the binade changes
  for (int i = 0; i < 50000; ++i) check((s.next() & 1 ? 1.0 : -1.0) * s.log_uniform(-60, 0));
  for (int i = 0; i < 50000; ++i) check(s.uniform(-745.13, -700.0));  // gradual underflow
  EXPECT_LT(normal.error, 1.0) << "at " << normal.at;
  // Below the normal range the last product rounds a second time, to fewer digits.
  EXPECT_LT(subnormal.error, 1.0) << "at " << subnormal.at;
  std::printf("worst exp error: %.3f ulp (normal results), %.3f ulp (subnormal results)\n", normal.error,
              subnormal.error);
}

TEST_F(Accuracy, Log1pIsWithinOneUlpOverItsWholeRange) {
  Stream s{12};
  Worst worst;
  const auto check = [&](double x) { worst.note(ulps(vm::log1p(x), std::log1p(static_cast<long double>(x))), x); };
  for (int i = 0; i < 200000; ++i) check(s.uniform(-1.0, 2.0));       // both sides of the mantissa split
  for (int i = 0; i < 100000; ++i) check(s.uniform(0.0, 1.0));        // the Bernoulli terms' range
  for (int i = 0; i < 100000; ++i) check(-1.0 + s.log_uniform(-53, -1));  // just above -1
  for (int i = 0; i < 100000; ++i) check((s.next() & 1 ? 1.0 : -1.0) * s.log_uniform(-1074, -1));  // small
  for (int i = 0; i < 100000; ++i) check(s.log_uniform(0, 1024));     // large
  EXPECT_LT(worst.error, 1.0) << "at " << worst.at;
  std::printf("worst log1p error: %.3f ulp\n", worst.error);
}

TEST(VectorMath, SpecialValues) {
  const double max = std::numeric_limits<double>::max();
  const double tiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    double x;
    std::optional<double> exp;  // absent: not a special value of that function (the sweeps cover it)
    std::optional<double> log1p;
  };
  const Case cases[] = {
      {0.0, 1.0, 0.0},
      {-0.0, 1.0, -0.0},
      {inf, inf, inf},
      {-inf, 0.0, nan},
      {nan, nan, nan},
      {-1.0, {}, -inf},
      {-1.5, {}, nan},
      {tiny, 1.0, tiny},
      {-tiny, 1.0, -tiny},
      {0x1p-60, 1.0, 0x1p-60},
      {-0x1p-60, 1.0, -0x1p-60},
      {709.79, inf, {}},
      {1000.0, inf, {}},
      {max, inf, {}},
      {-745.1, tiny, nan},  // e^-745.1 rounds up to the smallest subnormal
      {-745.2, 0.0, nan},   // and e^-745.2 down to zero
      {-1000.0, 0.0, nan},
  };
  const auto expect = [](double got, double want, const char* name, double x) {
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << name << "(" << x << ") = " << got;
    } else {
      EXPECT_EQ(bits(got), bits(want)) << name << "(" << x << ") = " << got;
    }
  };
  for (const Case& c : cases) {
    if (c.exp) expect(vm::exp(c.x), *c.exp, "exp", c.x);
    if (c.log1p) expect(vm::log1p(c.x), *c.log1p, "log1p", c.x);
  }
  // The largest finite exponential.
  EXPECT_TRUE(std::isfinite(vm::exp(709.78)));
  EXPECT_GT(vm::exp(709.78), 1.7e308);
}

// The kernels compiled for explicit instruction sets, as the dispatching array forms are.
#pragma GCC diagnostic ignored "-Wpsabi"
#if defined(__x86_64__) && defined(__GNUC__)
#define ZORVIK_TEST_TARGETS 1
template <int Which>
ZORVIK_KERNEL_INLINE void lanes_of(const double* x, double* out, std::size_t n) {
  for (std::size_t i = 0; i + kernels::lanes <= n; i += kernels::lanes) {
    kernels::Vec v;
    std::memcpy(&v, x + i, sizeof v);
    v = Which == 0 ? kernels::exp_kernel(v) : kernels::log1p_kernel(v);
    std::memcpy(out + i, &v, sizeof v);
  }
}
__attribute__((target("avx2"))) void exp_avx2(const double* x, double* out, std::size_t n) { lanes_of<0>(x, out, n); }
__attribute__((target("avx2"))) void log1p_avx2(const double* x, double* out, std::size_t n) {
  lanes_of<1>(x, out, n);
}
__attribute__((target("avx512f"))) void exp_avx512(const double* x, double* out, std::size_t n) {
  lanes_of<0>(x, out, n);
}
__attribute__((target("avx512f"))) void log1p_avx512(const double* x, double* out, std::size_t n) {
  lanes_of<1>(x, out, n);
}
void exp_baseline(const double* x, double* out, std::size_t n) { lanes_of<0>(x, out, n); }
void log1p_baseline(const double* x, double* out, std::size_t n) { lanes_of<1>(x, out, n); }
#endif

TEST(VectorMath, ScalarArrayAndEveryInstructionSetGiveTheSameBits) {
  Stream s{13};
  std::vector<double> x = {0.0, -0.0, inf, -inf, nan, -1.0, -2.0, 1e-300, -5e-324, 709.79, -745.1, 700.0};
  for (int i = 0; i < 4000; ++i) x.push_back(s.uniform(-745.0, 709.0));
  for (int i = 0; i < 4000; ++i) x.push_back(s.uniform(-1.0, 3.0));
  for (int i = 0; i < 1001; ++i) x.push_back((s.next() & 1 ? 1.0 : -1.0) * s.log_uniform(-80, 10));
  const std::size_t n = x.size();  // not a multiple of the lane count, so the array forms' tails run too
  ASSERT_NE(n % kernels::lanes, 0u);

  struct Form {
    std::string name;
    void (*run)(const double*, double*, std::size_t);
    double (*scalar)(double);
  };
  std::vector<Form> forms = {
      {"exp", [](const double* a, double* o, std::size_t m) { vm::exp(a, o, m); }, [](double v) { return vm::exp(v); }},
      {"log1p", [](const double* a, double* o, std::size_t m) { vm::log1p(a, o, m); },
       [](double v) { return vm::log1p(v); }},
  };
#ifdef ZORVIK_TEST_TARGETS
  forms.push_back({"exp baseline", exp_baseline, [](double v) { return vm::exp(v); }});
  forms.push_back({"log1p baseline", log1p_baseline, [](double v) { return vm::log1p(v); }});
  if (__builtin_cpu_supports("avx2")) {
    forms.push_back({"exp avx2", exp_avx2, [](double v) { return vm::exp(v); }});
    forms.push_back({"log1p avx2", log1p_avx2, [](double v) { return vm::log1p(v); }});
  }
  if (__builtin_cpu_supports("avx512f")) {
    forms.push_back({"exp avx512f", exp_avx512, [](double v) { return vm::exp(v); }});
    forms.push_back({"log1p avx512f", log1p_avx512, [](double v) { return vm::log1p(v); }});
  }
#endif
  for (const Form& form : forms) {
    std::vector<double> out(n, 1.25);
    form.run(x.data(), out.data(), n);
    // The explicitly targeted loops above stop before the tail.
    const std::size_t checked = form.name.find(' ') == std::string::npos ? n : n - n % kernels::lanes;
    for (std::size_t i = 0; i < checked; ++i) {
      const double want = form.scalar(x[i]);
      if (std::isnan(want)) {
        ASSERT_TRUE(std::isnan(out[i])) << form.name << " at x = " << x[i];
      } else {
        ASSERT_EQ(bits(out[i]), bits(want)) << form.name << " at x = " << x[i];
      }
    }
  }
  // In place.
  std::vector<double> in_place = x;
  vm::exp(in_place.data(), in_place.data(), n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isnan(x[i])) {
      ASSERT_EQ(bits(in_place[i]), bits(vm::exp(x[i]))) << x[i];
    }
  }
}

}  // namespace
