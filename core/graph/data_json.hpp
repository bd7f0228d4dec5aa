// The JSON form of a data schema, as the graph model artifact stores it.
//
// Written compact: {"vectors":[...],"observations":[...],"matrices":[...]}, each slot as
// {"key":..,"kind":..,"dim":..}, a kind as "Vector", {"Observation":{"likelihood":..}} or
// {"Matrix":{"n_cols":..}}. Read strictly; records are also accepted in their array form, and the Vector
// kind as the one-member object {"Vector":null}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/graph/data.hpp"
#include "platform/json/error.hpp"

namespace zorvik_platform::json {
class Reader;
class Writer;
}  // namespace zorvik_platform::json

namespace zorvik_core::data {

// The nesting a schema text may use: 127 levels, the 128th is refused.
inline constexpr std::uint32_t json_max_depth = 127;

// Writes the schema's JSON form; cannot fail.
void write_value(zorvik_platform::json::Writer& w, const DataSchema& schema);
void write_value(zorvik_platform::json::Writer& w, const DataSlot& slot);
void write_value(zorvik_platform::json::Writer& w, const SlotKind& kind);

// Reads one value at the reader's position.
zorvik_platform::json::Status read_value(zorvik_platform::json::Reader& r, DataSchema& out);
zorvik_platform::json::Status read_value(zorvik_platform::json::Reader& r, DataSlot& out);
zorvik_platform::json::Status read_value(zorvik_platform::json::Reader& r, SlotKind& out);

// A whole text holding one schema.
std::string to_json(const DataSchema& schema);
zorvik_platform::json::Result<DataSchema> schema_from_json(std::string_view text);

}  // namespace zorvik_core::data
