/*
 * Renders a report's parameter diagnostics as a fixed-width text table. to_table_with_sampler
 * formats each parameter into a row of numbers, display_names shortens long names only when the
 * short forms stay distinct, column_widths takes each column's widest cell, header or floor, and
 * render_row pads every cell to that width. Widths and padding count UTF-8 characters by skipping
 * continuation bytes, so the multi-byte rule and ellipsis count as one character each. Under the
 * table go either the caller's sampler line or a mean accept rate with a divergence count, and
 * then any warnings.
 */
#include "core/diagnostics/summary_table.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/text/number_text.hpp"

namespace zorvik_core::diagnostics {
namespace {

constexpr std::string_view kRule = "─";       // U+2500
constexpr std::string_view kEllipsis = "…";   // U+2026

std::string fixed_text(double x, int decimals) { return zorvik_platform::text::format_fixed(x, decimals); }

// Any non-finite value, infinities included, prints as "NaN"; finite values are rounded to whole
// numbers.
std::string ess_text(double x) { return std::isfinite(x) ? fixed_text(x, 0) : "NaN"; }

const TableRow kHeaders = {"Parameter", "mean", "std", "hdi_3%", "hdi_97%", "ess_bulk", "ess_tail", "r_hat", "mcse_mean"};
// Floors for column_widths, in the same column order as kHeaders.
const std::array<std::size_t, table_columns> kMinimumWidths = {12, 8, 8, 10, 10, 10, 10, 8, 10};

// UTF-8 continuation bytes have the bit pattern 10xxxxxx, so skipping them counts one byte per
// code point of valid UTF-8.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Byte offset of character `count` of `text` (its length when shorter).
std::size_t byte_offset(std::string_view text, std::size_t count) {
  // Only lead bytes are counted. For "héllo" (bytes h, é as two bytes, l, l, o), count 2 returns
  // 3, the offset of the first "l".
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    if (seen == count) return i;
    ++seen;
  }
  return text.size();
}

void pad(std::string& out, std::size_t spaces) { out.append(spaces, ' '); }

}  // namespace

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(static_cast<unsigned char>(c)); }));
}

std::string abbreviate(std::string_view name, std::size_t limit) {
  const std::size_t count = char_count(name);
  // Names at or under the limit are returned unchanged, byte for byte.
  if (count <= limit) return std::string(name);
  // With limit 48, tail is 16 and head is 31, so head, ellipsis and tail make exactly 48
  // characters; a 60-character name keeps characters 0 to 30 and 44 to 59.
  const std::size_t tail = limit / 3;
  const std::size_t head = limit - 1 - tail;
  std::string out(name.substr(0, byte_offset(name, head)));
  out += kEllipsis;
  out += name.substr(byte_offset(name, count - tail));
  return out;
}

std::vector<std::string> display_names(std::span<const ParamDiagnostics> params) {
  std::vector<std::string> names;
  names.reserve(params.size());
  bool any_long = false;
  for (const auto& p : params) {
    names.push_back(p.name);
    // Abbreviation happens only when at least one name goes over the limit; otherwise every name
    // is kept as it is.
    any_long = any_long || char_count(p.name) > name_abbreviation_limit;
  }
  if (!any_long) return names;
  std::vector<std::string> short_names;
  std::set<std::string> distinct;
  short_names.reserve(names.size());
  for (const auto& name : names) {
    short_names.push_back(abbreviate(name, name_abbreviation_limit));
    std::string stripped = short_names.back();
    // An all-space name leaves npos + 1, which is 0, so the whole string is erased and it compares
    // as empty.
    stripped.erase(stripped.find_last_not_of(' ') + 1);
    distinct.insert(std::move(stripped));
  }
  // Two identical original names also leave the set smaller than the list, so duplicates always
  // lead to full names.
  return distinct.size() == names.size() ? short_names : names;
}

std::array<std::size_t, table_columns> column_widths(const TableRow& headers,
                                                     const std::array<std::size_t, table_columns>& minimum,
                                                     std::span<const TableRow> rows) {
  std::array<std::size_t, table_columns> widths{};
  for (std::size_t k = 0; k < table_columns; ++k) {
    // Each width is the largest of the floor, the header and every row's cell in that column, all
    // measured in characters.
    widths[k] = std::max(minimum[k], char_count(headers[k]));
    for (const auto& row : rows) widths[k] = std::max(widths[k], char_count(row[k]));
  }
  return widths;
}

std::string render_row(const TableRow& cells, const std::array<std::size_t, table_columns>& widths) {
  std::string line;
  for (std::size_t k = 0; k < table_columns; ++k) {
    const std::size_t len = char_count(cells[k]);
    // A cell wider than its width gets no padding and pushes the rest of the line to the right.
    const std::size_t fill = widths[k] > len ? widths[k] - len : 0;
    // Columns after the first get one separator space and then left padding, which right-aligns
    // them; the first column is padded after its text, which left-aligns it.
    if (k > 0) line += ' ';
    if (k > 0) pad(line, fill);
    line += cells[k];
    if (k == 0) pad(line, fill);
  }
  return line;
}

std::string DiagnosticsReport::to_table() const { return to_table_with_sampler(std::nullopt); }

std::string DiagnosticsReport::to_table_with_sampler(std::optional<std::string_view> sampler_line) const {
  const std::vector<std::string> names = display_names(params);
  std::vector<TableRow> rows;
  rows.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const ParamDiagnostics& p = params[i];
    rows.push_back({names[i], fixed_text(p.mean, 4), fixed_text(p.std, 4), fixed_text(p.hdi_lower, 4),
                    fixed_text(p.hdi_upper, 4), ess_text(p.ess_bulk), ess_text(p.ess_tail), fixed_text(p.r_hat, 4),
                    fixed_text(p.mcse_mean, 6)});
  }
  const auto widths = column_widths(kHeaders, kMinimumWidths, rows);
  // The rule spans every width plus the 8 single-space separators; with all floors in effect that
  // is 86 + 8 = 94 characters.
  std::size_t rule_length = table_columns - 1;
  for (std::size_t w : widths) rule_length += w;
  std::string rule;
  // The reserve is in bytes because each rule character takes several bytes.
  rule.reserve(rule_length * kRule.size());
  for (std::size_t i = 0; i < rule_length; ++i) rule += kRule;

  std::vector<std::string> lines;
  lines.push_back(std::to_string(chains) + " chains × " + std::to_string(draws) + " draws per chain");
  lines.emplace_back();
  lines.push_back(render_row(kHeaders, widths));
  lines.push_back(rule);
  for (const auto& row : rows) lines.push_back(render_row(row, widths));
  lines.push_back(rule);
  // A caller-supplied sampler line replaces the accept-rate line and also turns off the divergence
  // warning further down.
  if (sampler_line) {
    lines.emplace_back(*sampler_line);
  } else {
    double sum = 0.0;
    for (double r : accept_rates) sum += r;
    // With no accept rates the line shows 0.00 rather than dividing by zero.
    const double mean_rate = accept_rates.empty() ? 0.0 : sum / static_cast<double>(accept_rates.size());
    lines.push_back("Mean accept rate: " + fixed_text(mean_rate, 2) + "  │  Divergences: " + std::to_string(divergences));
  }
  const bool r_hat_warning = std::any_of(params.begin(), params.end(), [](const ParamDiagnostics& p) {
    // A NaN r_hat triggers the warning through the isfinite test.
    return !std::isfinite(p.r_hat) || p.r_hat > r_hat_warning_threshold;
  });
  const bool ess_warning = std::any_of(params.begin(), params.end(), [](const ParamDiagnostics& p) {
    // A NaN ESS does not trigger this warning, because comparisons with NaN are false.
    return p.ess_bulk < ess_warning_threshold || p.ess_tail < ess_warning_threshold;
  });
  if (r_hat_warning) lines.emplace_back("WARNING: Some R-hat values > 1.01; chains may not have converged.");
  if (ess_warning) lines.emplace_back("WARNING: Some ESS values < 400; consider increasing draws or tuning.");
  if (!sampler_line && divergences > 0) {
    lines.push_back("WARNING: " + std::to_string(divergences) + " divergent transitions; results may be unreliable.");
  }
  std::string text;
  // Lines are joined with '\n' and the text has no trailing newline.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace zorvik_core::diagnostics
