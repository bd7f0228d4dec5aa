// Reader errors: one reason text plus the line and column at which reading stopped, rendered as
// "{reason} at line {line} column {column}". The builders below produce the fixed message templates
// that every record reader shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zorvik_platform::json {

struct Error {
  std::string reason;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  // False while an error made by a record or variant helper travels up to the enclosing value that
  // knows where reading stopped; every error that leaves a reader is positioned.
  bool positioned = false;

  // "{reason} at line {line} column {column}".
  std::string message() const;
};

using Status = std::expected<void, Error>;
template <class T>
using Result = std::expected<T, Error>;

inline Status ok() { return {}; }

// Syntax reasons of the tokenizer.
namespace reason {
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
inline constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view key_must_be_a_string = "key must be a string";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_unicode = "invalid unicode code point";
inline constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace reason

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; an empty list gives "" (callers word that case).
std::string expected_list(std::span<const std::string_view> names);

// Unpositioned errors with the shared templates. The reader positions them where reading stopped.
Error custom_error(std::string reason);
Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(std::size_t found, std::string_view expected);
Error unknown_field(std::string_view field, std::span<const std::string_view> expected);
Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);
Error untagged_mismatch(std::string_view enum_name);

// Descriptions of a value found where something else was expected.
std::string found_integer(std::uint64_t value);
std::string found_negative_integer(std::int64_t value);
std::string found_float(double value);            // the number in the writer's layout
std::string found_string(std::string_view text);  // quoted, with escapes
inline constexpr std::string_view found_null = "null";
inline constexpr std::string_view found_sequence = "sequence";
inline constexpr std::string_view found_map = "map";
inline constexpr std::string_view found_unit_variant = "unit variant";
std::string found_bool(bool value);

}  // namespace zorvik_platform::json
