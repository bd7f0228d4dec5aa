#pragma once

// Debug escaping of texts shown inside messages and reprs, so that names
// with quotes, control characters or invisible code points stay readable and
// unambiguous:
//   double quote and backslash get a backslash before them
//   tab, carriage return, line feed, NUL -> \t \r \n \0
//   any other code point that is not printable, and every grapheme extender
//   (combining marks, variation selectors, zero-width joiner) -> \u{hex},
//   lower-case hexadecimal without leading zeros (U+0007 -> \u{7},
//   U+0301 -> \u{301})
// Everything else, the single quote and printable non-ASCII included, is
// copied unchanged.
//
// Input that is not valid UTF-8 never fails: each byte that does not start a
// well-formed sequence (stray continuation bytes, overlong forms, surrogates,
// code points above U+10FFFF, truncated sequences) is shown as \x followed by
// two lower-case hexadecimal digits, and decoding resumes at the next byte.
// "\x" cannot come from valid input, whose backslashes are doubled.

#include <string>
#include <string_view>

namespace zorvik_platform::text {

// The escaped text, without surrounding quotes.
std::string escape_debug(std::string_view utf8);
void append_escape_debug(std::string& out, std::string_view utf8);

// The escaped text between double quotes: a"b prints as "a\"b".
std::string quote_debug(std::string_view utf8);
void append_quoted_debug(std::string& out, std::string_view utf8);

}  // namespace zorvik_platform::text
