#pragma once

// Number texts for messages, reprs and tables.
//
// Messages show a double in the shortest decimal text that reads back to the
// same double, always positional (no exponent): 1e-7 is "0.0000001", 1e21 is
// "1000000000000000000000", 2.0 is "2", 0.5 is "0.5". Negative zero keeps its
// sign ("-0"); infinities are "inf" and "-inf"; every NaN is "NaN".
//
// Tables use a fixed number of decimals in the same notation, correctly
// rounded from the exact binary value (exact ties go to the even digit).

#include <string>

namespace zorvik_platform::text {

// Shortest round-trip text, positional.
std::string format_shortest(double x);
void append_shortest(std::string& out, double x);

// The same digits, but a whole value keeps a fraction part: 2.0 is "2.0",
// negative zero "-0.0", 1e21 "1000000000000000000000.0"; for value lists
// that read like float literals. Still positional; non-finite values as above.
std::string format_shortest_with_point(double x);
void append_shortest_with_point(std::string& out, double x);

// Exactly `decimals` digits after the point (no point at all for 0 decimals).
// A negative value keeps its "-" even when it rounds to zero ("-0.00"), as
// negative zero does. Non-finite values print as in format_shortest.
// A negative `decimals` is treated as 0.
std::string format_fixed(double x, int decimals);
void append_fixed(std::string& out, double x, int decimals);

}  // namespace zorvik_platform::text
