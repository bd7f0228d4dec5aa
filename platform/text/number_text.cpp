#include "platform/text/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <system_error>

namespace zorvik_platform::text {

namespace {

// Returns true and appends the text of a non-finite value; false otherwise.
bool append_non_finite(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";  // the sign and payload of a NaN are never shown
    return true;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

void append_shortest_impl(std::string& out, double x, bool point_on_integral) {
  if (append_non_finite(out, x)) return;
  // The shortest round-trip digits come from the exponent form; they are then
  // laid out positionally. (The fixed form of to_chars would print every exact
  // digit of large integers, 123456789012345683968 where the shortest text is
  // 123456789012345680000.)
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  if (res.ec != std::errc{}) {
    throw std::logic_error("append_shortest: buffer too small");  // a bug: 24 chars suffice
  }
  const char* p = sci;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  // Significant digits without the point, then the decimal exponent.
  char digits[20];
  int n = 0;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exp10 = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exp10);
  // Value = 0.d1d2...dn * 10^(exp10 + 1); `point` digits stand before the point.
  const int point = exp10 + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (point >= n) {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(point - n), '0');
    if (point_on_integral) out += ".0";
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits + point, static_cast<std::size_t>(n - point));
  }
}

}  // namespace

void append_shortest(std::string& out, double x) { append_shortest_impl(out, x, false); }

std::string format_shortest(double x) {
  std::string out;
  append_shortest(out, x);
  return out;
}

void append_shortest_with_point(std::string& out, double x) { append_shortest_impl(out, x, true); }

std::string format_shortest_with_point(double x) {
  std::string out;
  append_shortest_with_point(out, x);
  return out;
}

void append_fixed(std::string& out, double x, int decimals) {
  if (append_non_finite(out, x)) return;
  if (decimals < 0) decimals = 0;
  const std::size_t start = out.size();
  // sign + 309 integer digits + point + decimals, with slack.
  const std::size_t capacity = 1 + 309 + 1 + static_cast<std::size_t>(decimals) + 8;
  out.resize(start + capacity);
  char* first = out.data() + start;
  // libstdc++ prints the exact binary value rounded to `decimals` places with
  // ties to even, independent of the C locale and rounding mode.
  const auto res =
      std::to_chars(first, out.data() + out.size(), x, std::chars_format::fixed, decimals);
  if (res.ec != std::errc{}) {
    throw std::logic_error("append_fixed: buffer too small");
  }
  out.resize(static_cast<std::size_t>(res.ptr - out.data()));
}

std::string format_fixed(double x, int decimals) {
  std::string out;
  append_fixed(out, x, decimals);
  return out;
}

}  // namespace zorvik_platform::text
