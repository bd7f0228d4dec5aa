// The exponential and log-one-plus kernels, written once for a lane type T that is either a double or a
// 4-lane vector of doubles. Each lane runs the same sequence of separately rounded IEEE operations (no fused
// multiply-add: the build uses -ffp-contract=off; no table lookups; comparisons become lane selects), so a
// value comes out with the same bits whether it is computed alone, in a vector of any width the compiler
// picks, or on any dispatch target. Included only by the files that instantiate the kernels.
//
// exp(x): x = k ln 2 + r with |r| <= ln(2)/2 and r carried as r + rr (Cody-Waite reduction with a 32-bit
// high part of ln 2, then an exact two-sum), e^r = (1 + r) + r^2/2 + r^3 P(r) with P the Taylor series to
// r^11/14! (truncation below 2^-62), 1 + r split exactly into hi + lo so that only the last addition rounds
// at the result's precision, and 2^k applied as two exact powers of two (the second product is the only
// rounding for a subnormal result). Overflow gives +inf, underflow +0, NaN stays NaN.
//
// log1p(u): 1 + u = w + e exactly (two-sum), w = 2^k m with m in [sqrt(1/2), sqrt(2)), f = m - 1 (exact),
// ln(1 + f) = f - f^2/2 + s (f^2/2 + R(s^2)) with s = f / (2 + f) and R the atanh series to s^22 (truncation
// below 2^-61 relative). f - f^2/2 is formed exactly (Dekker's product for f^2, a fast two-sum for the
// difference) and k ln 2 + (f - f^2/2) by a two-sum, so the small remaining terms carry the only rounding
// errors besides the final addition; e / w adds the first-order correction for the rounding of 1 + u.
// |u| < 2^-54 (zeros and subnormals too) returns u, -1 gives -inf, below -1 NaN, +inf gives +inf.
//
// Both stay within 1 ulp of the exact value; the tests check this against long double references over wide
// sweeps of inputs (worst seen: exp 0.61 ulp for a normal result and 0.75 for a subnormal one, where the
// second rounding adds its half unit; log1p 0.66 ulp).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#define ZORVIK_KERNEL_INLINE inline __attribute__((always_inline))

// Run-time dispatch of the array loops over the kernels: compiled for several instruction sets, the loader
// picks the best one the processor has. The kernels' lanes are independent and every operation is a
// separately rounded IEEE one, so the instruction set changes how many lanes one instruction handles, never
// a result.
#if defined(__x86_64__) && defined(__GNUC__)
#define ZORVIK_KERNEL_DISPATCH __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define ZORVIK_KERNEL_DISPATCH
#endif

namespace zorvik_core::vector_math::kernels {

// Wide vectors cross no function boundary (every helper below is always inlined into its caller), so the
// calling convention for them, which differs between instruction sets, never comes into play.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// Four lanes: the width of AVX2, where GCC keeps every compare and select of the kernels a vector
// instruction (with eight lanes it splits some of them into one compare per lane there).
inline constexpr std::size_t lanes = 4;
typedef double Vec __attribute__((vector_size(lanes * sizeof(double))));
typedef std::uint64_t UVec __attribute__((vector_size(lanes * sizeof(std::uint64_t))));
typedef std::int64_t MVec __attribute__((vector_size(lanes * sizeof(std::int64_t))));

// ----- the lane abstraction: the same spelling for a double and for a vector

ZORVIK_KERNEL_INLINE std::uint64_t to_bits(double x) { return std::bit_cast<std::uint64_t>(x); }
ZORVIK_KERNEL_INLINE UVec to_bits(Vec x) { return reinterpret_cast<UVec>(x); }
ZORVIK_KERNEL_INLINE double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }
ZORVIK_KERNEL_INLINE Vec from_bits(UVec b) { return reinterpret_cast<Vec>(b); }

template <class T>
ZORVIK_KERNEL_INLINE T splat(double c) {
  if constexpr (sizeof(T) == sizeof(double)) {
    return c;
  } else {
    return T{} + c;
  }
}

// Lane selects are written as `mask ? a : b` in the kernels' own bodies (a bool for a double, a lane mask
// of 0 / -1 for a vector). A mask passed to a helper function as an argument would be materialised lane by
// lane before the helper is inlined into its vector-instruction caller, so no helper takes one.

template <class T>
ZORVIK_KERNEL_INLINE T abs(T x) {
  return from_bits(to_bits(x) & 0x7fffffffffffffffULL);
}

// ----- constants

inline constexpr double ln2_hi = 0x1.62e42ffp-1;           // ln 2 to 32 bits: k ln2_hi is exact for |k| < 2^21
inline constexpr double ln2_lo = -0x1.718432a1b0e26p-35;   // ln 2 - ln2_hi
inline constexpr double inv_ln2 = 0x1.71547652b82fep+0;    // 1 / ln 2
inline constexpr double round_shift = 0x1.8p52;            // x + 1.5 * 2^52 - 1.5 * 2^52 rounds x to an integer
inline constexpr double exp_upper = 710.0;                 // e^710 overflows
inline constexpr double exp_lower = -746.0;                // e^-746 rounds to 0
inline constexpr std::uint64_t k_bias = 1076;              // -(smallest k after clamping): k + k_bias >= 0
inline constexpr double sqrt_half = 0x1.6a09e667f3bcdp-1;  // the lower end of the mantissa range of log1p
inline constexpr double tiny_log1p = 0x1p-54;              // below this, log1p(u) rounds to u

// ----- exp

template <class T>
ZORVIK_KERNEL_INLINE T exp_kernel(T x) {
  x = x > splat<T>(exp_upper) ? splat<T>(exp_upper) : x;
  x = x < splat<T>(exp_lower) ? splat<T>(exp_lower) : x;
  // k = x / ln 2 rounded to the nearest integer (ties to even) and kept in the low bits of `shifted`.
  const T shifted = x * inv_ln2 + round_shift;
  const T kd = shifted - round_shift;
  const auto biased_k = to_bits(shifted) - (to_bits(round_shift) - k_bias);  // k + k_bias, in [0, 2100]
  // r + rr = x - k ln 2: a is exact (k ln2_hi has at most 43 bits and cancels against x), then a two-sum.
  const T a = x - kd * ln2_hi;
  const T nb = -(kd * ln2_lo);
  const T r = a + nb;
  const T bv = r - a;
  const T rr = (a - (r - bv)) + (nb - bv);
  // e^r - 1 - r - r^2/2 = r^3 P(r), P by Estrin's scheme over the Taylor coefficients 1/3! .. 1/14!.
  const T r2 = r * r;
  const T r4 = r2 * r2;
  const T r8 = r4 * r4;
  const T p01 = 0x1.5555555555555p-3 + r * 0x1.5555555555555p-5;   // 1/6, 1/24
  const T p23 = 0x1.1111111111111p-7 + r * 0x1.6c16c16c16c17p-10;  // 1/120, 1/720
  const T p45 = 0x1.a01a01a01a01ap-13 + r * 0x1.a01a01a01a01ap-16;  // 1/5040, 1/40320
  const T p67 = 0x1.71de3a556c734p-19 + r * 0x1.27e4fb7789f5cp-22;  // 1/9!, 1/10!
  const T p89 = 0x1.ae64567f544e4p-26 + r * 0x1.1eed8eff8d898p-29;  // 1/11!, 1/12!
  const T pab = 0x1.6124613a86d09p-33 + r * 0x1.93974a8c07c9dp-37;  // 1/13!, 1/14!
  const T poly = ((p01 + r2 * p23) + r4 * (p45 + r2 * p67)) + r8 * (p89 + r2 * pab);
  const T q = r2 * 0.5 + (r2 * r) * poly;
  // e^(r + rr) = (hi + lo) + q + rr (1 + r), with hi + lo = 1 + r exactly.
  const T hi = 1.0 + r;
  const T lo = (1.0 - hi) + r;
  const T p = hi + (lo + (q + (rr + rr * r)));
  // 2^k as 2^k1 * 2^k2 with k1 = floor((k + k_bias) / 2) - 538 and k2 = k - k1, both in [-538, 512]: p * 2^k1
  // is exact and the second product rounds once.
  const auto half = biased_k >> 1;
  const T scale1 = from_bits((half + (1023 - 538)) << 52);
  const T scale2 = from_bits((biased_k - half + (1023 - 538)) << 52);
  return (p * scale1) * scale2;
}

// ----- log1p

template <class T>
ZORVIK_KERNEL_INLINE T log1p_kernel(T u) {
  // w + e = 1 + u exactly.
  const T w = 1.0 + u;
  const T bv = w - 1.0;
  const T e = (1.0 - (w - bv)) + (u - bv);
  // w = 2^k m with m in [sqrt(1/2), sqrt(2)): shifting the bits by those of 1 - sqrt(1/2) carries into the
  // exponent field exactly when the mantissa reaches sqrt(1/2).
  const auto shifted = to_bits(w) + (to_bits(1.0) - to_bits(sqrt_half));
  const T m = from_bits((shifted & 0x000fffffffffffffULL) + to_bits(sqrt_half));
  const T kd = from_bits((shifted >> 52) | to_bits(0x1p52)) - (0x1p52 + 1023.0);
  const T f = m - 1.0;
  // ln(1 + f) = 2 atanh(s) = f - f^2/2 + s (f^2/2 + R), R = sum over j = 1..11 of 2 s^(2j) / (2j + 1).
  const T s = f / (2.0 + f);
  const T z = s * s;
  const T z2 = z * z;
  const T z4 = z2 * z2;
  const T z8 = z4 * z4;
  const T c12 = 0x1.5555555555555p-1 + z * 0x1.999999999999ap-2;    // 2/3, 2/5
  const T c34 = 0x1.2492492492492p-2 + z * 0x1.c71c71c71c71cp-3;    // 2/7, 2/9
  const T c56 = 0x1.745d1745d1746p-3 + z * 0x1.3b13b13b13b14p-3;    // 2/11, 2/13
  const T c78 = 0x1.1111111111111p-3 + z * 0x1.e1e1e1e1e1e1ep-4;    // 2/15, 2/17
  const T c9a = 0x1.af286bca1af28p-4 + z * 0x1.8618618618618p-4;    // 2/19, 2/21
  const T cb = splat<T>(0x1.642c8590b2164p-4);                      // 2/23
  const T series = ((c12 + z2 * c34) + z4 * (c56 + z2 * c78)) + z8 * (c9a + z2 * cb);
  const T big_r = z * series;
  // f^2 = sq_hi + sq_lo exactly (Veltkamp's split and Dekker's product), then f - f^2/2 = d_hi + d_lo
  // exactly (|f| > f^2/2, so a fast two-sum suffices).
  const T t = f * 134217729.0;  // 2^27 + 1
  const T fh = t - (t - f);
  const T fl = f - fh;
  const T sq_hi = f * f;
  const T sq_lo = ((fh * fh - sq_hi) + 2.0 * (fh * fl)) + fl * fl;
  const T hfsq = 0.5 * sq_hi;
  const T d_hi = f - hfsq;
  const T d_lo = (f - d_hi) - hfsq;
  const T rest = (d_lo - 0.5 * sq_lo) + s * (hfsq + big_r);
  // k ln2_hi + d_hi = a_hi + a_lo exactly, then the small terms, smallest first.
  const T kh = kd * ln2_hi;
  const T a_hi = kh + d_hi;
  const T ab = a_hi - kh;
  const T a_lo = (kh - (a_hi - ab)) + (d_hi - ab);
  const T result = a_hi + (a_lo + (kd * ln2_lo + (rest + e / w)));
  // The special cases, tested on the bits (GCC keeps integer compares of the bits as vector compares; some
  // combinations of the floating-point ones it splits into one compare per lane).
  const auto ub = to_bits(u);
  const auto magnitude = ub & 0x7fffffffffffffffULL;
  T out = magnitude < to_bits(tiny_log1p) ? u : result;                      // |u| < 2^-54, zeros included
  out = ub == to_bits(1.0 / 0.0) ? u : out;                                  // +inf
  out = ub == to_bits(-1.0) ? splat<T>(-1.0 / 0.0) : out;                     // -1
  out = (ub > to_bits(-1.0)) & (ub <= to_bits(-1.0 / 0.0)) ? splat<T>(0.0 / 0.0) : out;  // below -1, -inf too
  return out;
}

#pragma GCC diagnostic pop

}  // namespace zorvik_core::vector_math::kernels
