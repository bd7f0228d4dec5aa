/*
 * Writes a double as JSON number text. It takes the shortest round-trip digits that std::to_chars
 * gives in scientific form and lays them out again as plain decimal or as exponent notation.
 * f64_text is append_f64 into a fresh string.
 */
#include "platform/json/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace zorvik_platform::json {

void append_f64(std::string& out, double x) {
  // Infinities and NaN have no JSON number form, so they become the literal null.
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  // Zero is handled before to_chars so that its sign is kept: negative zero gives "-0.0".
  if (x == 0.0) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  // The shortest round-trip digits come from to_chars in scientific form ("d.ddde[+-]xx"); the
  // layout is rebuilt from its digits and exponent in a local buffer, then appended once.
  char sci[40];
  const char* const end = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific).ptr;
  const char* p = sci;
  char buf[48];
  char* o = buf;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  char digits[24];
  int n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  const bool exp_negative = *p == '-';
  ++p;  // sign
  int exp = 0;
  for (; p < end; ++p) exp = exp * 10 + (*p - '0');
  if (exp_negative) exp = -exp;

  const auto put = [&](const char* from, int count) {
    std::memcpy(o, from, static_cast<std::size_t>(count));
    o += count;
  };
  // Plain decimal is used for exponents -5 through 15; e.g. 123.45 arrives as digits 12345 with
  // exp 2 and becomes "123", "." and "45".
  if (exp >= -5 && exp < 16) {
    if (exp >= 0) {
      // All digits lie left of the point: 2.0 ("2e+00", n 1, exp 0) gets no padding zeros, then
      // ".0".
      if (n <= exp + 1) {
        put(digits, n);
        std::memset(o, '0', static_cast<std::size_t>(exp + 1 - n));
        o += exp + 1 - n;
        put(".0", 2);
      } else {
        put(digits, exp + 1);
        *o++ = '.';
        put(digits + exp + 1, n - exp - 1);
      }
    } else {
      // e.g. 0.00125 (exp -3) gets "0.", then two zeros, then 125.
      put("0.", 2);
      std::memset(o, '0', static_cast<std::size_t>(-exp - 1));
      o += -exp - 1;
      put(digits, n);
    }
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      put(digits + 1, n - 1);
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    // The magnitude is written without padding, so 1.5e-7 ends in "e-7" where to_chars wrote
    // "e-07".
    o = std::to_chars(o, buf + sizeof buf, exp < 0 ? -exp : exp).ptr;
  }
  out.append(buf, o);
}

std::string f64_text(double x) {
  std::string s;
  append_f64(s, x);
  return s;
}

}  // namespace zorvik_platform::json
