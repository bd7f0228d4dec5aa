// The strict JSON reader: one forward pass over the text, no document tree. Each typed read consumes
// exactly one value at the current position; records, sequences, maps, tuples and variants are read
// through callbacks, so every record reader is a short table (see records.hpp).
//
// Positions. Lines and columns count from 1 and columns count bytes; the column is the number of bytes
// of the line that the reader has taken, so it names the last byte taken.
//  - An error found on a byte the reader looked at without taking it (an unexpected character, a
//    missing colon or comma, a trailing comma or trailing characters, the opening bracket of a level
//    past the nesting limit) points at that byte.
//  - An error about a value that was read points at the value's last byte: the closing quote of a
//    string, the last digit of a number (also for "number out of range"), the last letter of null.
//  - An array or object found where something else was expected is not taken: the invalid type points
//    just before its opening bracket.
//  - An unknown or duplicate key points at the key's closing quote, or past the whitespace after it.
//  - A record that ends early ("missing field", "invalid length") points at its closing brace or
//    bracket.
//  - A second member in a choice object points at the last byte of the first member's value.
//  - Errors that have no place of their own (a bare choice name whose variant needs content, an
//    untagged value that matches no alternative) point where the enclosing record or list stopped
//    after looking for its closing bracket.
//  - End of text points at the last byte of the text (column 0 after a line feed).
//
// Nesting: a reader accepts at most max_depth nested arrays and objects counted from the outermost value
// of the text; opening one more fails with "recursion limit exceeded". The limit is clamped to
// max_depth_cap so that no text can exhaust the native stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/error.hpp"

namespace zorvik_platform::json {

// A non-owning reference to a callable; valid only while the call it is passed to runs.
template <class Sig>
class FnRef;

template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef> && std::is_invocable_r_v<R, F&, A...>)
  FnRef(F&& f)  // NOLINT: implicit by design, like a function parameter
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}

  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// A value read without a target type; only untagged enums need one, to try their alternatives.
struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0.0;
  std::string text;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  bool is_number() const { return kind == Kind::Unsigned || kind == Kind::Negative || kind == Kind::Float; }
  // The number as the nearest double (only for is_number()).
  double as_f64() const;
};

struct FieldInfo {
  std::string_view name;
  bool optional = false;  // may be left out of the object form; the array form always holds it
};

enum class VariantShape : std::uint8_t { Unit, Newtype, Tuple, Struct };

struct VariantInfo {
  std::string_view name;
  VariantShape shape = VariantShape::Unit;
};

class Reader {
 public:
  static constexpr std::uint32_t max_depth_cap = 1024;

  Reader(std::string_view text, std::uint32_t max_depth);

  // After the outermost value: only whitespace may follow ("trailing characters").
  Status finish();

  // ---- scalars; the second argument of the integer reads is the expected text of their messages.
  Status read_string(std::string& out);                                  // "a string"
  Status read_u64(std::uint64_t& out, std::string_view expected = "u64");
  Status read_u32(std::uint32_t& out, std::string_view expected = "u32");
  Status read_f64(double& out);                                          // "f64"
  Status read_bool(bool& out);                                           // "a boolean"
  Status read_unit();                                                    // null, "unit"
  // Takes a null and returns true, or leaves any other value in place and returns false. Optional
  // values read null as absent and anything else with their own reader.
  Result<bool> read_null_if_present();

  // ---- compound values
  // An array of any length, one call per element.
  Status read_seq(FnRef<Status(Reader&)> element, std::string_view expected = "a sequence");
  // An object read as a map: one call per member, after its key and colon; keys may repeat.
  Status read_map(FnRef<Status(Reader&, std::string&& key)> value, std::string_view expected = "a map");
  // An array of exactly n elements. length_text defaults to "{expected} with {n} element(s)".
  Status read_tuple(std::size_t n, FnRef<Status(Reader&, std::size_t index)> element, std::string_view expected,
                    std::string_view length_text = {});
  // A record: an object with exactly its keys in any order (unknown and duplicate keys fail at once,
  // the first missing non-optional key in declared order fails at the closing brace), or an array of
  // all its values in declared order.
  Status read_record(std::string_view expected, std::size_t field_count, FnRef<FieldInfo(std::size_t)> field,
                     FnRef<Status(Reader&, std::size_t index)> read_field);
  // A choice: a one-member object {"Name": content}, or the bare string "Name" for a unit variant
  // (a unit variant's object form holds null). content is called after the variant is known: for a
  // unit variant it must not read anything, for the others it reads the content.
  Status read_variant(std::size_t variant_count, FnRef<VariantInfo(std::size_t)> variant,
                      FnRef<Status(Reader&, std::size_t index)> content);
  // A choice whose variants all have no content.
  Status read_unit_variant(std::span<const std::string_view> names, std::size_t& index);
  // Any JSON value, kept whole.
  Result<Value> read_any();
  // An untagged enum: any value, handed to accept; if it accepts nothing the read fails with
  // "data did not match any variant of untagged enum {enum_name}".
  Status read_untagged(std::string_view enum_name, FnRef<bool(const Value&)> accept);

  // Positions an error made by a caller (an Error from the builders in error.hpp) where reading stands.
  Error positioned(Error e) const;
  std::size_t offset() const { return idx_; }

 private:
  struct Number {
    enum class Kind : std::uint8_t { Unsigned, Negative, Float } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
  };

  int peek_ws();  // skips whitespace; the next byte, or -1 at the end
  void eat() { ++idx_; }
  Error error_here(std::string_view reason) const;  // at the last byte taken
  Error error_peek(std::string_view reason) const;  // at the next byte
  Error fix(Error e) const;
  Error peek_invalid_type(std::string_view expected);
  Status enter();
  void leave() { ++remaining_depth_; }
  Result<bool> next_element(bool& first);
  Result<bool> next_key(bool& first);
  Status colon();
  Status end_seq();
  Status end_map();
  Status finish_compound(Status body, Status end) const;
  Status parse_ident(std::string_view rest);
  Status parse_str(std::string& out);  // after the opening quote
  Status parse_escape(std::string& out);
  Result<std::uint32_t> parse_hex4();
  Result<Number> parse_number();
  Status read_identifier(std::size_t count, FnRef<std::string_view(std::size_t)> name, std::size_t& index);
  Status read_any_into(Value& v);

  std::string_view text_;
  std::size_t idx_ = 0;
  std::uint32_t remaining_depth_;
  std::string key_;
};

// Reads a whole text: the outermost value with read_root, then only whitespace. Every error is
// positioned.
Status read_document(std::string_view text, std::uint32_t max_depth, FnRef<Status(Reader&)> read_root);

// Whether the text is well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF), as
// the reader requires of every string; a writer checks a name with it before writing a text it could not
// read back.
bool is_utf8(std::string_view text);

}  // namespace zorvik_platform::json
