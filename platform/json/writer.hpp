// The compact JSON writer: appends to one growing text, no whitespace, commas placed by the writer.
// Callers write record keys in declared order; write_sorted_map writes name-to-value maps in ascending
// byte order of the names. Strings are escaped as \" \\ \b \t \n \f \r and \u00xx (lower-case hex)
// for the other bytes below 0x20; every other byte, DEL and non-ASCII included, is written unchanged.
// Doubles follow number_text.hpp; non-finite ones are written as null.
//
// The writer itself never fails. It records the deepest nesting it wrote and whether a non-finite
// double became null, so that a document writer can refuse a text its own reader would refuse instead
// of reporting success.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik_platform::json {

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t reserve) { out_.reserve(reserve); }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);  // a member key and its colon; the value follows

  void string(std::string_view text);
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  void f64(double value);
  void boolean(bool value);
  void null();

  // Deepest nesting of arrays and objects written so far, counted like the reader counts it.
  std::uint32_t max_depth() const { return max_depth_; }
  // True once a NaN or infinity has been written (as null).
  bool wrote_nonfinite() const { return wrote_nonfinite_; }

  const std::string& text() const& { return out_; }
  std::string take() && { return std::move(out_); }
  std::size_t size() const { return out_.size(); }

 private:
  void before_value() {
    if (need_comma_) out_ += ',';
  }
  void open(char bracket);
  void close(char bracket);

  std::string out_;
  bool need_comma_ = false;
  bool wrote_nonfinite_ = false;
  std::uint32_t depth_ = 0;
  std::uint32_t max_depth_ = 0;
};

// Appends text as a JSON string, quotes included.
void append_string(std::string& out, std::string_view text);

// ---- default writers by type, the counterpart of read_value
inline void write_value(Writer& w, std::string_view v) { w.string(v); }
inline void write_value(Writer& w, const std::string& v) { w.string(v); }
inline void write_value(Writer& w, const char* v) { w.string(v); }
inline void write_value(Writer& w, double v) { w.f64(v); }
inline void write_value(Writer& w, bool v) { w.boolean(v); }
inline void write_value(Writer& w, std::uint64_t v) { w.u64(v); }
inline void write_value(Writer& w, std::uint32_t v) { w.u64(v); }
template <class T>
void write_value(Writer& w, const std::vector<T>& v);
template <class T>
void write_value(Writer& w, const std::optional<T>& v);
template <class T>
void write_value(Writer& w, const std::map<std::string, T>& v);

template <class T>
void write_value(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& x : v) write_value(w, x);
  w.end_array();
}

template <class T>
void write_value(Writer& w, const std::optional<T>& v) {
  if (v) {
    write_value(w, *v);
  } else {
    w.null();
  }
}

// std::map<std::string, T> iterates in byte order of its keys already.
template <class T>
void write_value(Writer& w, const std::map<std::string, T>& v) {
  w.begin_object();
  for (const auto& [k, x] : v) {
    w.key(k);
    write_value(w, x);
  }
  w.end_object();
}

// Writes (name, value) pairs from any container as an object in ascending byte order of the names.
template <class Pairs>
void write_sorted_map(Writer& w, const Pairs& pairs) {
  std::vector<const typename Pairs::value_type*> order;
  order.reserve(pairs.size());
  for (const auto& p : pairs) order.push_back(&p);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) {
    return std::string_view(a->first) < std::string_view(b->first);
  });
  w.begin_object();
  for (const auto* p : order) {
    w.key(p->first);
    write_value(w, p->second);
  }
  w.end_object();
}

// A record member: its key, then its value.
template <class T>
void write_field(Writer& w, std::string_view name, const T& value) {
  w.key(name);
  write_value(w, value);
}

}  // namespace zorvik_platform::json
