#include "platform/json/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace zorvik_platform::json {

void append_f64(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  if (x == 0.0) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  // The shortest round-trip digits come from to_chars in scientific form ("d.ddde[+-]xx"); the
  // layout is rebuilt from its digits and exponent.
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const char* p = buf;
  const char* const end = res.ptr;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  char digits[24];
  int n = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  ++p;  // 'e'
  int exp = 0;
  std::from_chars(*p == '+' ? p + 1 : p, end, exp);

  if (negative) out += '-';
  if (exp >= -5 && exp < 16) {
    if (exp >= 0) {
      if (n <= exp + 1) {
        out.append(digits, static_cast<std::size_t>(n));
        out.append(static_cast<std::size_t>(exp + 1 - n), '0');
        out += ".0";
      } else {
        out.append(digits, static_cast<std::size_t>(exp + 1));
        out += '.';
        out.append(digits + exp + 1, static_cast<std::size_t>(n - exp - 1));
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, static_cast<std::size_t>(n));
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, static_cast<std::size_t>(n - 1));
  }
  out += exp < 0 ? "e-" : "e+";
  char ebuf[8];
  const auto eres = std::to_chars(ebuf, ebuf + sizeof ebuf, std::abs(exp));
  out.append(ebuf, eres.ptr);
}

std::string f64_text(double x) {
  std::string s;
  append_f64(s, x);
  return s;
}

}  // namespace zorvik_platform::json
