/*
 * Reads JSON text in one forward pass with a byte cursor, idx_, and hands each value to a typed
 * read or a caller's callback instead of building a tree; only read_any builds a Value. Every read
 * skips whitespace with peek_ws and dispatches on the next byte. Scalars go through parse_str,
 * parse_number and parse_ident. Compound reads call enter, run their body in a lambda, call leave,
 * and then look for the closing bracket. Errors are either placed at once by error_here or
 * error_peek, or left unplaced and positioned later from the cursor by fix. read_document runs one
 * root read and then finish.
 */
#include "platform/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

namespace zorvik_platform::json {

namespace {

// Wraps an Error so that the Status and Result functions below can return it directly as their
// failure.
std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Returns -1 for any byte that is not a hex digit, so parse_hex4 can finish the group of four
// before it fails.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point as 1 to 4 UTF-8 bytes; e.g. U+00E9 becomes 0xC3 (0xC0 | 0xE9 >> 6) and
// 0xA9 (0x80 | 0x29). parse_escape passes at most U+10FFFF and rejects lone surrogates before
// calling.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence starting at s[i] (its lead byte is >= 0x80), or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  // Bytes past the end read as 0, which is not a continuation byte, so a sequence cut off by the
  // end of the text yields 0.
  const auto at = [&](std::size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c = at(0);
  const auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
  // Leads 0xC0 and 0xC1 fall through to 0 because they could only start overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // After 0xE0 the second byte must be at least 0xA0, which excludes overlong forms; after 0xED
    // it must be at most 0x9F, which keeps U+D800..U+DFFF out.
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(at(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // After 0xF0 the second byte must be at least 0x90; after 0xF4 it must be at most 0x8F, which
    // caps the code point at U+10FFFF. Leads above 0xF4 return 0.
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

// e.g. ("a tuple", 1) gives "a tuple with 1 element" and ("a tuple", 3) gives "a tuple with 3
// elements".
std::string length_text(std::string_view expected, std::size_t n) {
  std::string s(expected);
  s += " with ";
  s += std::to_string(n);
  s += n == 1 ? " element" : " elements";
  return s;
}

std::string_view shape_text(VariantShape shape) {
  switch (shape) {
    case VariantShape::Newtype: return "newtype variant";
    case VariantShape::Tuple: return "tuple variant";
    case VariantShape::Struct: return "struct variant";
    case VariantShape::Unit: break;
  }
  return "unit variant";
}

}  // namespace

// ASCII bytes advance one at a time and every other lead byte advances by its checked sequence
// length; an empty text is well-formed.
bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Integers beyond 2^53 round to the nearest double; any non-number kind falls through to
// float_value.
double Value::as_f64() const {
  switch (kind) {
    case Kind::Unsigned: return static_cast<double>(unsigned_value);
    case Kind::Negative: return static_cast<double>(negative_value);
    default: return float_value;
  }
}

// One extra level is stored because enter() decrements before it tests. With max_depth 2 the count
// starts at 3, two openings leave 1, and a third opening reaches 0 and fails. A max_depth of 0
// rejects the first bracket.
Reader::Reader(std::string_view text, std::uint32_t max_depth)
    : text_(text), remaining_depth_(std::min(max_depth, max_depth_cap) + 1) {}

// ---------------------------------------------------------------- positions and errors

namespace {

Error at_index(std::string_view text, std::size_t i, Error e) {
  const std::string_view before = text.substr(0, i);
  const std::size_t nl = before.rfind('\n');
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  e.line = 1 + static_cast<std::uint64_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
  e.column = i - line_start;
  e.positioned = true;
  return e;
}

}  // namespace

Error Reader::error_here(std::string_view reason) const {
  // idx_ is one past the last byte taken, so the column names that byte.
  return at_index(text_, idx_, Error{std::string(reason), 0, 0, false});
}

Error Reader::error_peek(std::string_view reason) const {
  // Counting one byte further makes the column name the next, untaken byte; the clamp to the text
  // size makes the end of text name the last byte.
  return at_index(text_, std::min(text_.size(), idx_ + 1), Error{std::string(reason), 0, 0, false});
}

// An error that already has a position keeps it, so an inner, more precise place wins over where
// the cursor stands later.
Error Reader::fix(Error e) const { return e.positioned ? std::move(e) : at_index(text_, idx_, std::move(e)); }

Error Reader::positioned(Error e) const { return fix(std::move(e)); }

int Reader::peek_ws() {
  while (idx_ < text_.size()) {
    const char c = text_[idx_];
    // Only the four JSON whitespace bytes are skipped; the byte is returned as 0..255 so that -1
    // stays distinct for the end.
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++idx_;
  }
  return -1;
}

Status Reader::finish() {
  if (peek_ws() >= 0) return fail(error_peek(reason::trailing_characters));
  return ok();
}

Status Reader::enter() {
  // Depth is spent before the bracket is taken, so the recursion error points at that bracket;
  // leave() gives the level back.
  if (--remaining_depth_ == 0) return fail(error_peek(reason::recursion_limit));
  return ok();
}

// ---------------------------------------------------------------- literals, strings, numbers

Status Reader::parse_ident(std::string_view rest) {
  // Called after the first letter was taken. Each byte is taken before it is compared, so a
  // mismatch points at the wrong byte and a short text reports end of value.
  for (const char expected : rest) {
    if (idx_ >= text_.size()) return fail(error_here(reason::eof_value));
    const char c = text_[idx_++];
    if (c != expected) return fail(error_here(reason::expected_ident));
  }
  return ok();
}

Result<std::uint32_t> Reader::parse_hex4() {
  // With fewer than four bytes left, the cursor jumps to the end so that the error names the last
  // byte.
  if (text_.size() - idx_ < 4) {
    idx_ = text_.size();
    return fail(error_here(reason::eof_string));
  }
  std::uint32_t v = 0;
  bool valid = true;
  // All four bytes are consumed even when one is not hex, so an invalid escape points at the
  // fourth digit; bad digits add 0 meanwhile.
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(static_cast<unsigned char>(text_[idx_ + static_cast<std::size_t>(k)]));
    if (h < 0) valid = false;
    v = v * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
  }
  idx_ += 4;
  if (!valid) return fail(error_here(reason::invalid_escape));
  return v;
}

Status Reader::parse_escape(std::string& out) {
  if (idx_ >= text_.size()) return fail(error_here(reason::eof_string));
  const char c = text_[idx_++];
  switch (c) {
    case '"': out += '"'; return ok();
    case '\\': out += '\\'; return ok();
    case '/': out += '/'; return ok();
    case 'b': out += '\b'; return ok();
    case 'f': out += '\f'; return ok();
    case 'n': out += '\n'; return ok();
    case 'r': out += '\r'; return ok();
    case 't': out += '\t'; return ok();
    case 'u': break;
    default: return fail(error_here(reason::invalid_escape));
  }
  auto first = parse_hex4();
  if (!first) return fail(std::move(first.error()));
  std::uint32_t cp = *first;
  // A trailing surrogate cannot start a pair, so it fails on its own.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error_here(reason::lone_surrogate));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A leading surrogate must be followed at once by an escaped trailing one.
    for (const char expected : {'\\', 'u'}) {
      if (idx_ >= text_.size()) return fail(error_here(reason::eof_string));
      if (text_[idx_++] != expected) return fail(error_here(reason::unexpected_end_of_hex_escape));
    }
    auto second = parse_hex4();
    if (!second) return fail(std::move(second.error()));
    if (*second < 0xDC00 || *second > 0xDFFF) return fail(error_here(reason::lone_surrogate));
    cp = (((cp - 0xD800) << 10) | (*second - 0xDC00)) + 0x10000;
  }
  append_utf8(out, cp);
  return ok();
}

Status Reader::parse_str(std::string& out) {
  // out is cleared first, so a reused buffer such as key_ holds only this string.
  out.clear();
  std::size_t start = idx_;
  const std::size_t n = text_.size();
  const char* const data = text_.data();
  for (;;) {
    // The fast scan stops at a quote, a backslash, a control byte or any byte of 0x80 and up; the
    // ordinary bytes before it are later copied in one append from start.
    while (idx_ < n) {
      const auto c = static_cast<unsigned char>(data[idx_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++idx_;
    }
    if (idx_ >= n) return fail(error_here(reason::eof_string));
    const auto c = static_cast<unsigned char>(data[idx_]);
    if (c == '"') {
      out.append(data + start, idx_ - start);
      ++idx_;
      return ok();
    }
    if (c == '\\') {
      out.append(data + start, idx_ - start);
      ++idx_;
      // The text before the backslash is flushed first so that the escaped output lands in order;
      // copying restarts after the escape.
      if (auto s = parse_escape(out); !s) return s;
      start = idx_;
      continue;
    }
    if (c < 0x20) {
      // The cursor passes the control byte so that the error names it.
      ++idx_;
      return fail(error_here(reason::control_character));
    }
    // A valid multibyte sequence is skipped but not flushed, so it joins the current run and is
    // copied raw with it.
    const std::size_t len = utf8_length(text_, idx_);
    if (len == 0) {
      ++idx_;
      return fail(error_here(reason::invalid_unicode));
    }
    idx_ += len;
  }
}

// Validates the JSON number grammar while taking the number, then converts it: integers that fit
// exactly (u64, or i64 when negative) stay integers, everything else becomes the correctly rounded
// double. Underflow gives zero or a subnormal; overflow fails with "number out of range".
Result<Reader::Number> Reader::parse_number() {
  // Expects the cursor on a '-' or a digit, which every caller checks, so the first byte is read
  // without a bounds test.
  const char* const begin = text_.data();
  const char* const end = begin + text_.size();
  const char* const start = begin + idx_;
  const char* p = start;
  // Moves the cursor to q so that errors and the position after the number follow the scan.
  const auto at = [&](const char* q) { idx_ = static_cast<std::size_t>(q - begin); };
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  if (p == end) {
    at(p);
    return fail(error_here(reason::eof_value));
  }
  // Up to 19 significant digits are gathered in `mantissa`; later ones only count in `dropped`.
  std::uint64_t mantissa = 0;
  int digits = 0;
  bool dropped = false;
  std::int64_t exp10 = 0;
  // Leading zeros are not counted as significant digits, but fraction zeros still lower exp10;
  // e.g. "0.00125" ends with mantissa 125, 3 digits and exp10 -5. Past 19 digits, an integer digit
  // raises exp10 instead, and any nonzero digit sets dropped.
  const auto take_digit = [&](char c, bool fraction) {
    if (digits < 19) {
      if (mantissa != 0 || c != '0') {
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
        ++digits;
      }
      if (fraction) --exp10;
    } else {
      if (c != '0') dropped = true;
      if (!fraction) ++exp10;
    }
  };
  const char lead = *p++;
  bool integer_overflow = false;
  std::uint64_t integer = 0;
  if (lead == '0') {
    // A leading 0 may not be followed by another digit, as in "01"; the error names that digit.
    if (p < end && is_digit(*p)) {
      at(p);
      return fail(error_peek(reason::invalid_number));
    }
  } else if (lead >= '1' && lead <= '9') {
    integer = static_cast<std::uint64_t>(lead - '0');
    take_digit(lead, false);
    while (p < end && is_digit(*p)) {
      const auto d = static_cast<std::uint64_t>(*p - '0');
      // integer * 10 + d exceeds UINT64_MAX exactly when integer > (UINT64_MAX - d) / 10. The
      // wrapped value is then unused because the number becomes a float.
      if (!integer_overflow && integer > (std::numeric_limits<std::uint64_t>::max() - d) / 10) integer_overflow = true;
      integer = integer * 10 + d;
      take_digit(*p, false);
      ++p;
    }
  } else {
    at(p);
    return fail(error_here(reason::invalid_number));
  }
  bool is_float = integer_overflow;
  if (p < end && *p == '.') {
    is_float = true;
    ++p;
    const char* const digits_start = p;
    while (p < end && is_digit(*p)) take_digit(*p++, true);
    if (p == digits_start) {
      at(p);
      // For "1." the error names the byte after the point, or reports end of value when the text
      // stops there.
      return fail(error_peek(p < end ? reason::invalid_number : reason::eof_value));
    }
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    is_float = true;
    ++p;
    bool exp_negative = false;
    if (p < end && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
    if (p == end) {
      at(p);
      return fail(error_here(reason::eof_value));
    }
    if (!is_digit(*p++)) {
      at(p);
      return fail(error_here(reason::invalid_number));
    }
    std::int64_t e = p[-1] - '0';
    while (p < end && is_digit(*p)) {
      // The exponent stops growing once it reaches 10^9, which keeps exp10 well inside int64 while
      // still far out of range; from_chars rereads the full text anyway.
      if (e < 1'000'000'000) e = e * 10 + (*p - '0');
      ++p;
    }
    exp10 += exp_negative ? -e : e;
  }
  at(p);

  Number num{};
  // A number without point or exponent stays an exact integer. Any non-negative one up to 2^64 - 1
  // is Unsigned and any negative one down to -2^63 is Negative. -0 drops through to Float and
  // becomes -0.0.
  if (!is_float) {
    if (!negative) {
      num.kind = Number::Kind::Unsigned;
      num.u = integer;
      return num;
    }
    if (integer != 0 && integer <= (std::uint64_t{1} << 63)) {
      num.kind = Number::Kind::Negative;
      // 2^63 cannot be negated as an int64, so -9223372036854775808 maps directly to the minimum.
      num.i = integer == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                   : -static_cast<std::int64_t>(integer);
      return num;
    }
  }
  num.kind = Number::Kind::Float;
  // Exact mantissa and power of ten: one correctly rounded multiplication or division.
  static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // A mantissa up to 2^53 and powers up to 10^22 are exact doubles, so one multiply or divide
  // rounds only once; e.g. "1.5e-7" is 15 / 1e8.
  if (!dropped && mantissa <= (std::uint64_t{1} << 53) && exp10 >= -22 && exp10 <= 22) {
    double v = static_cast<double>(mantissa);
    v = exp10 < 0 ? v / powers[-exp10] : v * powers[exp10];
    num.f = negative ? -v : v;
    return num;
  }
  double v = 0.0;
  // The slow path rereads the original text from start, sign included, to get the correctly
  // rounded value.
  const auto res = std::from_chars(start, p, v);
  if (res.ec == std::errc::result_out_of_range) {
    // The leading digit's decimal magnitude tells overflow (positive) from underflow.
    if (mantissa != 0 && exp10 + digits > 0) return fail(error_here(reason::number_out_of_range));
    v = negative ? -0.0 : 0.0;
  }
  num.f = v;
  return num;
}

Error Reader::peek_invalid_type(std::string_view expected) {
  // Consumes a scalar to name what was found, so the error names the scalar's last byte. '[' and
  // '{' are not taken, so that error points just before the bracket. A malformed literal, string
  // or number returns its own parse error instead.
  const int c = idx_ < text_.size() ? static_cast<unsigned char>(text_[idx_]) : -1;
  switch (c) {
    case 'n': {
      eat();
      if (auto s = parse_ident("ull"); !s) return std::move(s.error());
      return fix(invalid_type(found_null, expected));
    }
    case 't': {
      eat();
      if (auto s = parse_ident("rue"); !s) return std::move(s.error());
      return fix(invalid_type(found_bool(true), expected));
    }
    case 'f': {
      eat();
      if (auto s = parse_ident("alse"); !s) return std::move(s.error());
      return fix(invalid_type(found_bool(false), expected));
    }
    case '"': {
      eat();
      std::string s;
      if (auto st = parse_str(s); !st) return std::move(st.error());
      return fix(invalid_type(found_string(s), expected));
    }
    case '[': return fix(invalid_type(found_sequence, expected));
    case '{': return fix(invalid_type(found_map, expected));
    default: break;
  }
  if (c == '-' || is_digit(c)) {
    auto num = parse_number();
    if (!num) return std::move(num.error());
    switch (num->kind) {
      case Number::Kind::Unsigned: return fix(invalid_type(found_integer(num->u), expected));
      case Number::Kind::Negative: return fix(invalid_type(found_negative_integer(num->i), expected));
      case Number::Kind::Float: return fix(invalid_type(found_float(num->f), expected));
    }
  }
  return error_peek(reason::expected_value);
}

// ---------------------------------------------------------------- scalars

Status Reader::read_string(std::string& out) {
  const int c = peek_ws();
  if (c < 0) return fail(error_peek(reason::eof_value));
  // peek_invalid_type consumes the wrong scalar, so its error lands on that value's last byte.
  if (c != '"') return fail(peek_invalid_type("a string"));
  eat();
  return parse_str(out);
}

Status Reader::read_u64(std::uint64_t& out, std::string_view expected) {
  const int c = peek_ws();
  if (c < 0) return fail(error_peek(reason::eof_value));
  // Anything that starts like a number is parsed first. "-1" then becomes an invalid value, while
  // "1.5" or an integer past UINT64_MAX becomes an invalid type, float.
  if (c != '-' && !is_digit(c)) return fail(peek_invalid_type(expected));
  auto num = parse_number();
  if (!num) return fail(std::move(num.error()));
  switch (num->kind) {
    case Number::Kind::Unsigned: out = num->u; return ok();
    case Number::Kind::Negative: return fail(fix(invalid_value(found_negative_integer(num->i), expected)));
    case Number::Kind::Float: break;
  }
  return fail(fix(invalid_type(found_float(num->f), expected)));
}

Status Reader::read_u32(std::uint32_t& out, std::string_view expected) {
  std::uint64_t v = 0;
  const int c = peek_ws();
  if (c < 0) return fail(error_peek(reason::eof_value));
  if (c != '-' && !is_digit(c)) return fail(peek_invalid_type(expected));
  auto num = parse_number();
  if (!num) return fail(std::move(num.error()));
  switch (num->kind) {
    case Number::Kind::Unsigned: v = num->u; break;
    case Number::Kind::Negative: return fail(fix(invalid_value(found_negative_integer(num->i), expected)));
    case Number::Kind::Float: return fail(fix(invalid_type(found_float(num->f), expected)));
  }
  // e.g. 4294967296 parses as Unsigned but exceeds UINT32_MAX, so it fails as an invalid value.
  if (v > std::numeric_limits<std::uint32_t>::max()) return fail(fix(invalid_value(found_integer(v), expected)));
  out = static_cast<std::uint32_t>(v);
  return ok();
}

Status Reader::read_f64(double& out) {
  const int c = peek_ws();
  if (c < 0) return fail(error_peek(reason::eof_value));
  if (c != '-' && !is_digit(c)) return fail(peek_invalid_type("f64"));
  auto num = parse_number();
  if (!num) return fail(std::move(num.error()));
  switch (num->kind) {
    // Integers are accepted as f64 and converted, rounding those beyond 2^53.
    case Number::Kind::Unsigned: out = static_cast<double>(num->u); break;
    case Number::Kind::Negative: out = static_cast<double>(num->i); break;
    case Number::Kind::Float: out = num->f; break;
  }
  return ok();
}

Status Reader::read_bool(bool& out) {
  const int c = peek_ws();
  if (c < 0) return fail(error_peek(reason::eof_value));
  if (c == 't' || c == 'f') {
    eat();
    // c still holds the first letter after eat, so it picks both the remaining letters and the
    // result.
    if (auto s = parse_ident(c == 't' ? "rue" : "alse"); !s) return s;
    out = c == 't';
    return ok();
  }
  return fail(peek_invalid_type("a boolean"));
}

Status Reader::read_unit() {
  const int c = peek_ws();
  if (c < 0) return fail(error_peek(reason::eof_value));
  if (c == 'n') {
    eat();
    return parse_ident("ull");
  }
  return fail(peek_invalid_type("unit"));
}

Result<bool> Reader::read_null_if_present() {
  // A value that starts with 'n' but is not null fails instead of returning false.
  if (peek_ws() != 'n') return false;
  eat();
  if (auto s = parse_ident("ull"); !s) return fail(std::move(s.error()));
  return true;
}

// ---------------------------------------------------------------- structure

Result<bool> Reader::next_element(bool& first) {
  // first belongs to the caller's loop and flips on the first element; a comma is required before
  // every later one. A comma in first place is passed on untaken for the element reader to reject.
  int c = peek_ws();
  if (c < 0) return fail(error_peek(reason::eof_list));
  if (c == ']') return false;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (first) {
    first = false;
  } else {
    return fail(error_peek(reason::expected_list_comma_or_end));
  }
  // After a comma, neither the end of text nor ']' can start an element.
  if (c < 0) return fail(error_peek(reason::eof_value));
  if (c == ']') return fail(error_peek(reason::trailing_comma));
  return true;
}

// Returns true with the key's opening quote still untaken; the caller eats the quote and reads the
// key.
Result<bool> Reader::next_key(bool& first) {
  int c = peek_ws();
  if (c < 0) return fail(error_peek(reason::eof_object));
  if (c == '}') return false;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (first) {
    first = false;
  } else {
    return fail(error_peek(reason::expected_object_comma_or_end));
  }
  if (c == '"') return true;
  if (c == '}') return fail(error_peek(reason::trailing_comma));
  if (c < 0) return fail(error_peek(reason::eof_value));
  return fail(error_peek(reason::key_must_be_a_string));
}

Status Reader::colon() {
  const int c = peek_ws();
  if (c == ':') {
    eat();
    return ok();
  }
  return fail(error_peek(c < 0 ? reason::eof_object : reason::expected_colon));
}

Status Reader::end_seq() {
  const int c = peek_ws();
  if (c == ']') {
    eat();
    return ok();
  }
  // A comma here means the body stopped early. "[1,2,]" is a trailing comma, while a tuple of two
  // given "[1,2,3]" names the '3' as trailing characters.
  if (c == ',') {
    eat();
    return fail(error_peek(peek_ws() == ']' ? reason::trailing_comma : reason::trailing_characters));
  }
  return fail(error_peek(c < 0 ? reason::eof_list : reason::trailing_characters));
}

Status Reader::end_map() {
  const int c = peek_ws();
  if (c == '}') {
    eat();
    return ok();
  }
  if (c == ',') return fail(error_peek(reason::trailing_comma));
  return fail(error_peek(c < 0 ? reason::eof_object : reason::trailing_characters));
}

// The closing bracket is looked for even after the body failed, as the position of an error that the
// body could not place (a missing field, a short array) is where the closing step leaves the reader.
Status Reader::finish_compound(Status body, Status end) const {
  // A body error takes precedence and, if unplaced, is placed where the closing step left the
  // cursor; only after that is a closing error returned.
  if (!body) return fail(fix(std::move(body.error())));
  if (!end) return end;
  return ok();
}

Status Reader::read_seq(FnRef<Status(Reader&)> element, std::string_view expected) {
  const int c = peek_ws();
  if (c < 0) return fail(error_peek(reason::eof_value));
  if (c != '[') return fail(peek_invalid_type(expected));
  // enter runs before the bracket is taken, and leave runs before the closing step whatever the
  // body returned, so the depth stays balanced on failure.
  if (auto s = enter(); !s) return s;
  eat();
  Status body = [&]() -> Status {
    bool first = true;
    for (;;) {
      auto more = next_element(first);
      if (!more) return fail(std::move(more.error()));
      if (!*more) return ok();
      if (auto s = element(*this); !s) return s;
    }
  }();
  leave();
  Status end = end_seq();
  return finish_compound(std::move(body), std::move(end));
}

Status Reader::read_map(FnRef<Status(Reader&, std::string&&)> value, std::string_view expected) {
  const int c = peek_ws();
  if (c < 0) return fail(error_peek(reason::eof_value));
  if (c != '{') return fail(peek_invalid_type(expected));
  if (auto s = enter(); !s) return s;
  eat();
  Status body = [&]() -> Status {
    bool first = true;
    for (;;) {
      auto more = next_key(first);
      if (!more) return fail(std::move(more.error()));
      if (!*more) return ok();
      // Takes the key's opening quote that next_key left in place.
      eat();
      std::string key;
      if (auto s = parse_str(key); !s) return s;
      if (auto s = colon(); !s) return s;
      // The key is moved into the callback, so a repeated key reaches it once per occurrence.
      if (auto s = value(*this, std::move(key)); !s) return s;
    }
  }();
  leave();
  Status end = end_map();
  return finish_compound(std::move(body), std::move(end));
}

Status Reader::read_tuple(std::size_t n, FnRef<Status(Reader&, std::size_t)> element, std::string_view expected,
                          std::string_view length) {
  const int c = peek_ws();
  if (c < 0) return fail(error_peek(reason::eof_value));
  if (c != '[') return fail(peek_invalid_type(expected));
  if (auto s = enter(); !s) return s;
  eat();
  Status body = [&]() -> Status {
    bool first = true;
    for (std::size_t i = 0; i < n; ++i) {
      auto more = next_element(first);
      if (!more) return fail(std::move(more.error()));
      // Fewer elements than n fails with the count read so far; e.g. n 3 and "[1,2]" reports
      // length 2 against "... with 3 elements", placed at the closing bracket.
      if (!*more) return fail(invalid_length(i, length.empty() ? length_text(expected, n) : std::string(length)));
      if (auto s = element(*this, i); !s) return s;
    }
    return ok();
  }();
  leave();
  Status end = end_seq();
  return finish_compound(std::move(body), std::move(end));
}

Status Reader::read_record(std::string_view expected, std::size_t field_count, FnRef<FieldInfo(std::size_t)> field,
                           FnRef<Status(Reader&, std::size_t)> read_field) {
  const int c = peek_ws();
  if (c < 0) return fail(error_peek(reason::eof_value));
  // The array form is a tuple of every field in declared order, with the default length message,
  // so optional fields are required there too.
  if (c == '[') return read_tuple(field_count, read_field, expected);
  if (c != '{') return fail(peek_invalid_type(expected));
  if (auto s = enter(); !s) return s;
  eat();
  Status body = [&]() -> Status {
    // Which fields have been read; records have few fields, larger ones use the vector.
    std::uint64_t seen_small = 0;
    std::vector<bool> seen_large(field_count > 64 ? field_count : 0);
    const auto seen = [&](std::size_t i) { return field_count > 64 ? bool(seen_large[i]) : ((seen_small >> i) & 1u) != 0; };
    bool first = true;
    for (;;) {
      auto more = next_key(first);
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      eat();
      // key_ is a member, so its buffer is reused across keys and records.
      if (auto s = parse_str(key_); !s) return s;
      std::size_t index = field_count;
      for (std::size_t i = 0; i < field_count; ++i) {
        // The search is linear, and the first field with the name wins.
        if (field(i).name == key_) {
          index = i;
          break;
        }
      }
      if (index == field_count) {
        std::vector<std::string_view> names;
        for (std::size_t i = 0; i < field_count; ++i) names.push_back(field(i).name);
        // The unknown-field error is left unplaced. After end_map fails on the colon, the error is
        // placed past the key's closing quote and any whitespace after it.
        return fail(unknown_field(key_, names));
      }
      // The duplicate check comes before the colon, so a repeated key fails without its value
      // being read.
      if (seen(index)) return fail(duplicate_field(field(index).name));
      if (auto s = colon(); !s) return s;
      if (auto s = read_field(*this, index); !s) return s;
      if (field_count > 64) {
        seen_large[index] = true;
      } else {
        // A field is marked only after its value reads without error.
        seen_small |= std::uint64_t{1} << index;
      }
    }
    for (std::size_t i = 0; i < field_count; ++i) {
      // Missing fields are checked in declared order and the first one fails; optional fields may
      // stay absent.
      if (!seen(i) && !field(i).optional) return fail(missing_field(field(i).name));
    }
    return ok();
  }();
  leave();
  Status end = end_map();
  return finish_compound(std::move(body), std::move(end));
}

Status Reader::read_identifier(std::size_t count, FnRef<std::string_view(std::size_t)> name, std::size_t& index) {
  const int c = peek_ws();
  if (c < 0) return fail(error_peek(reason::eof_value));
  if (c != '"') return fail(peek_invalid_type("variant identifier"));
  eat();
  if (auto s = parse_str(key_); !s) return s;
  for (std::size_t i = 0; i < count; ++i) {
    if (name(i) == key_) {
      index = i;
      return ok();
    }
  }
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back(name(i));
  // Placed at once, just after the name's closing quote.
  return fail(fix(unknown_variant(key_, names)));
}

// An error of a bare-string variant that needs content has no position of its own: like the errors of
// a record body it is placed by the enclosing value.
Status Reader::read_variant(std::size_t variant_count, FnRef<VariantInfo(std::size_t)> variant,
                            FnRef<Status(Reader&, std::size_t)> content) {
  // Adapts variant to the name-only lookup that read_identifier takes.
  const auto name = [&](std::size_t i) { return variant(i).name; };
  const int c = peek_ws();
  if (c < 0) return fail(error_peek(reason::eof_value));
  if (c == '"') {
    std::size_t index = 0;
    if (auto s = read_identifier(variant_count, name, index); !s) return s;
    const VariantShape shape = variant(index).shape;
    // A bare string may only name a unit variant; the invalid-type error is left unplaced for the
    // enclosing value to position.
    if (shape != VariantShape::Unit) return fail(invalid_type(found_unit_variant, shape_text(shape)));
    return content(*this, index);
  }
  if (c != '{') return fail(error_peek(reason::expected_value));
  if (auto s = enter(); !s) return s;
  eat();
  Status body = [&]() -> Status {
    std::size_t index = 0;
    if (auto s = read_identifier(variant_count, name, index); !s) return s;
    if (auto s = colon(); !s) return s;
    if (variant(index).shape == VariantShape::Unit) {
      // A unit variant's object form must hold null, which is read here so that content reads
      // nothing.
      if (auto s = read_unit(); !s) return s;
    }
    return content(*this, index);
  }();
  leave();
  // Unlike the other compound reads, a failed body returns at once without looking for the closing
  // brace.
  if (!body) return body;
  const int close = peek_ws();
  if (close == '}') {
    eat();
    return ok();
  }
  // Anything other than '}' after the one member, including a comma before a second member, fails
  // with error_here. That error is placed at the last byte taken rather than at the next byte.
  return fail(error_here(close < 0 ? reason::eof_object : reason::expected_value));
}

Status Reader::read_unit_variant(std::span<const std::string_view> names, std::size_t& index) {
  return read_variant(
      names.size(), [&](std::size_t i) { return VariantInfo{names[i], VariantShape::Unit}; },
      [&](Reader&, std::size_t i) {
        index = i;
        return ok();
      });
}

Status Reader::read_any_into(Value& v) {
  const int c = peek_ws();
  if (c < 0) return fail(error_peek(reason::eof_value));
  switch (c) {
    case 'n':
      eat();
      // kind is set before the literal is checked, so a failed read leaves v partly filled.
      v.kind = Value::Kind::Null;
      return parse_ident("ull");
    case 't':
    case 'f':
      eat();
      v.kind = Value::Kind::Bool;
      v.boolean = c == 't';
      return parse_ident(c == 't' ? "rue" : "alse");
    case '"':
      eat();
      v.kind = Value::Kind::String;
      return parse_str(v.text);
    case '[': {
      v.kind = Value::Kind::Array;
      if (auto s = enter(); !s) return s;
      eat();
      Status body = [&]() -> Status {
        bool first = true;
        for (;;) {
          auto more = next_element(first);
          if (!more) return fail(std::move(more.error()));
          if (!*more) return ok();
          // The element is appended before it is read, so on failure v keeps a partial last item.
          // Nesting recurses through read_any_into, spending one depth level per bracket.
          v.items.emplace_back();
          if (auto s = read_any_into(v.items.back()); !s) return s;
        }
      }();
      leave();
      Status end = end_seq();
      return finish_compound(std::move(body), std::move(end));
    }
    case '{': {
      v.kind = Value::Kind::Object;
      if (auto s = enter(); !s) return s;
      eat();
      Status body = [&]() -> Status {
        bool first = true;
        for (;;) {
          auto more = next_key(first);
          if (!more) return fail(std::move(more.error()));
          if (!*more) return ok();
          eat();
          // Each member is appended before its key and value are read, so duplicate keys are all
          // kept, in text order.
          v.members.emplace_back();
          if (auto s = parse_str(v.members.back().first); !s) return s;
          if (auto s = colon(); !s) return s;
          if (auto s = read_any_into(v.members.back().second); !s) return s;
        }
      }();
      leave();
      Status end = end_map();
      return finish_compound(std::move(body), std::move(end));
    }
    default: break;
  }
  if (c == '-' || is_digit(c)) {
    auto num = parse_number();
    if (!num) return fail(std::move(num.error()));
    switch (num->kind) {
      case Number::Kind::Unsigned:
        v.kind = Value::Kind::Unsigned;
        v.unsigned_value = num->u;
        break;
      case Number::Kind::Negative:
        v.kind = Value::Kind::Negative;
        v.negative_value = num->i;
        break;
      case Number::Kind::Float:
        v.kind = Value::Kind::Float;
        v.float_value = num->f;
        break;
    }
    return ok();
  }
  return fail(error_peek(reason::expected_value));
}

Result<Value> Reader::read_any() {
  Value v;
  if (auto s = read_any_into(v); !s) return fail(std::move(s.error()));
  return v;
}

Status Reader::read_untagged(std::string_view enum_name, FnRef<bool(const Value&)> accept) {
  // The whole value is read before accept sees it, so a mismatch is found after the value's end.
  // That error is unplaced and is positioned later by the enclosing read.
  auto v = read_any();
  if (!v) return fail(std::move(v.error()));
  if (!accept(*v)) return fail(untagged_mismatch(enum_name));
  return ok();
}

Status read_document(std::string_view text, std::uint32_t max_depth, FnRef<Status(Reader&)> read_root) {
  Reader r(text, max_depth);
  // An unplaced error from the root read is placed where reading stopped; trailing characters are
  // checked only after the root read succeeds.
  if (auto s = read_root(r); !s) return fail(r.positioned(std::move(s.error())));
  return r.finish();
}

}  // namespace zorvik_platform::json
