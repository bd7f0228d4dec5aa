// Pieces of the fixed-width summary table that DiagnosticsReport::to_table renders.
// Widths count characters (Unicode scalar values of UTF-8 text), not bytes.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostics/diagnostics.hpp"

namespace zorvik_core::diagnostics {

inline constexpr std::size_t table_columns = 9;
inline constexpr std::size_t name_abbreviation_limit = 48;
inline constexpr double r_hat_warning_threshold = 1.01;
inline constexpr double ess_warning_threshold = 400.0;

using TableRow = std::array<std::string, table_columns>;

std::size_t char_count(std::string_view text);

// A name longer than `limit` characters becomes its first limit - 1 - limit/3 characters, "…" and its
// last limit/3 characters.
std::string abbreviate(std::string_view name, std::size_t limit);

// The names as shown: unchanged when none is longer than 48 characters; otherwise abbreviated, unless
// two abbreviations (trailing spaces stripped) would coincide, in which case all are shown in full.
std::vector<std::string> display_names(std::span<const ParamDiagnostics> params);

std::array<std::size_t, table_columns> column_widths(const TableRow& headers,
                                                     const std::array<std::size_t, table_columns>& minimum,
                                                     std::span<const TableRow> rows);

// First cell left-aligned, the others right-aligned, single spaces between.
std::string render_row(const TableRow& cells, const std::array<std::size_t, table_columns>& widths);

}  // namespace zorvik_core::diagnostics
