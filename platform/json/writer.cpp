/*
 * Builds compact JSON text one token at a time. Each value method first lets before_value add a
 * comma if the previous token ended a value, appends its text, then sets need_comma_. Opening
 * brackets and keys clear the flag, so the first element, or the value after a colon, gets no
 * comma. open and close also track the nesting depth and its maximum.
 */
#include "platform/json/writer.hpp"

#include <charconv>
#include <cmath>

#include "platform/json/number_text.hpp"

namespace zorvik_platform::json {

void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  // run marks the first byte not yet copied, so unescaped bytes go out in one append per stretch.
  // For a"b this appends a, then \", then b after the loop.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
        break;
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  need_comma_ = false;
  if (++depth_ > max_depth_) max_depth_ = depth_;
}

void Writer::close(char bracket) {
  out_ += bracket;
  need_comma_ = true;
  --depth_;
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_ += ':';
  need_comma_ = false;
}

void Writer::string(std::string_view text) {
  before_value();
  append_string(out_, text);
  need_comma_ = true;
}

void Writer::u64(std::uint64_t value) {
  before_value();
  // 24 bytes hold the 20 digits of the largest uint64 value.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void Writer::i64(std::int64_t value) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void Writer::f64(double value) {
  before_value();
  // Set before append_f64, which writes a NaN or infinity as null.
  if (!std::isfinite(value)) wrote_nonfinite_ = true;
  append_f64(out_, value);
  need_comma_ = true;
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  need_comma_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
  need_comma_ = true;
}

}  // namespace zorvik_platform::json
