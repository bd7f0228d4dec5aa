/*
 * Maps each error kind of an elliptical slice update to a fixed message.
 */
#include "core/sampling/elliptical_slice.hpp"

namespace zorvik_core::elliptical_slice {

std::string_view EllipticalSliceError::message() const noexcept {
  switch (kind_) {
    case Kind::InvalidState:
      return "ESS needs finite states, a nonempty valid block and finite current log likelihood";
    case Kind::NonFiniteLikelihood:
      return "ESS likelihood returned NaN or positive infinity";
    case Kind::BracketExhausted:
      return "ESS bracket exhausted; no sample was returned";
  }
  // Reached only when kind_ holds a value outside the three enumerators.
  return "ESS failed";
}

}  // namespace zorvik_core::elliptical_slice
