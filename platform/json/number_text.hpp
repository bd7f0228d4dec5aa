// The JSON layout of doubles: the shortest digits that read back to the same double, written in plain
// decimal when 1e-5 <= |x| < 1e16 (integral values end in ".0": 0.0, -0.0, 2.0) and otherwise as one
// digit, a point and further digits only when there are more, then "e+" or "e-" and the exponent
// without leading zeros (1e+16, 1.5e-7). Non-finite values are written as null.
#pragma once

#include <string>

namespace zorvik_platform::json {

// Appends the layout of x to out.
void append_f64(std::string& out, double x);

std::string f64_text(double x);

}  // namespace zorvik_platform::json
