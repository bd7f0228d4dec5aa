// Shared pieces of the structural sources: error conversions, the size test over any number of factors,
// the JSON form of the configuration (embedded in both saved documents) and small loops.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/forecast/forecast_error.hpp"
#include "core/structural/components.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace zorvik_core::structural {

// The JSON form of the configuration (both saved documents embed it), as the JSON layer's by-type reader
// and writer of the type.
zorvik_platform::json::Status read_value(zorvik_platform::json::Reader& r, StructuralConfig& config);
void write_value(zorvik_platform::json::Writer& w, const StructuralConfig& config);

}  // namespace zorvik_core::structural

namespace zorvik_core::structural::detail {

// The product of the factors, left to right, against the value limit under `label` (the overflow form as
// soon as one partial product overflows 64 bits).
Status size_limit(const char* label, std::span<const std::uint64_t> factors);

// sum_i row[i] * x[i] over the row's length, from -0.0 in increasing i.
inline double dot(std::span<const double> row, const double* x) {
  double s = -0.0;
  for (std::size_t i = 0; i < row.size(); ++i) s += row[i] * x[i];
  return s;
}

// The state offset and dimension of a component.
struct Block {
  std::size_t offset;
  std::size_t size;
};
// The blocks of the configuration's components, in list order.
std::vector<Block> blocks_of(const StructuralConfig& config);

// c = sum over the coordinates of block b of row[i] * x[i], from -0.0 in coordinate order.
inline double contribution(const Block& b, std::span<const double> row, const double* x) {
  double s = -0.0;
  for (std::size_t i = b.offset; i < b.offset + b.size; ++i) s += row[i] * x[i];
  return s;
}

// Both saved documents nest at most 127 arrays and objects; the 128th is refused.
inline constexpr std::uint32_t kJsonMaxDepth = 127;

// A reader failure as an invalid-parameter error: "{reason} at line {line} column {column}".
StateSpaceError reader_error(const zorvik_platform::json::Error& e);

// Refuses what the writer would put into a text its reader refuses: component names that are not UTF-8,
// non-finite numbers (written as null) and nesting beyond the reader's limit.
Status check_written(const zorvik_platform::json::Writer& w);
Status check_names(const StructuralConfig& config);

}  // namespace zorvik_core::structural::detail
