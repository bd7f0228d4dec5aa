// The summary table text: layout, number formats, name abbreviation and warnings.

#include "core/diagnostics/summary_table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace dg = zorvik_core::diagnostics;

namespace {

// These feed non-finite values into each column to show how every column prints them.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Fields follow the table's column order: name, mean, std, hdi_3%, hdi_97%, ess_bulk, ess_tail,
// r_hat, mcse_mean.
dg::ParamDiagnostics mu_row() { return {"mu", 0.12345, 1.0, -1.5, 1.7, 1234.4, 980.6, 1.0004, 0.00123456}; }

// Wraps the rows in a report of two chains and 1000 draws. Its accept rates 0.8 and 0.9 average to
// the 0.85 printed below.
dg::DiagnosticsReport report_of(std::vector<dg::ParamDiagnostics> params, std::uint64_t divergences = 0) {
  dg::DiagnosticsReport r;
  r.params = std::move(params);
  r.accept_rates = {0.8, 0.9};
  r.chains = 2;
  r.draws = 1000;
  r.divergences = divergences;
  return r;
}

// Splits on newlines. Text without a trailing newline yields no empty last line, and the line
// counts below depend on that.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Builds n box-drawing characters. Each takes several bytes in UTF-8, so rule lengths are compared
// with char_count, not size().
std::string rule(std::size_t n) {
  std::string r;
  for (std::size_t i = 0; i < n; ++i) r += "─";
  return r;
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string r;
  for (std::size_t i = 0; i < n; ++i) r += s;
  return r;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// These are exact warning lines; the tests look for them as substrings or whole lines.
const std::string kRHatWarning = "WARNING: Some R-hat values > 1.01; chains may not have converged.";
const std::string kEssWarning = "WARNING: Some ESS values < 400; consider increasing draws or tuning.";

}  // namespace

TEST(SummaryTable, ExampleReportRendersExactly) {
  const std::string expected =
      "2 chains × 1000 draws per chain\n"
      "\n"
      "Parameter        mean      std     hdi_3%    hdi_97%   ess_bulk   ess_tail    r_hat  mcse_mean\n" +
      rule(94) + "\n" +
      "mu             0.1235   1.0000    -1.5000     1.7000       1234        981   1.0004   0.001235\n" + rule(94) +
      "\n" + "Mean accept rate: 0.85  │  Divergences: 0";
  EXPECT_EQ(report_of({mu_row()}).to_table(), expected);
}

TEST(SummaryTable, CellFormats) {
  struct Case {
    dg::ParamDiagnostics p;
    std::vector<std::string> cells;  // the 8 number cells, trimmed
  };
  // In case a, the sign of zero survives (-0.0 and -0.00001 print -0.0000), 399.9 rounds to 400
  // and 0.49 to 0. In case b, non-finite values print NaN, inf or -inf, but the ESS columns show
  // NaN for any of them. In case c, 1e20 prints as a full integer.
  const std::vector<Case> cases = {
      // 0.0012345 lies just below the midpoint of 0.001234 and 0.001235.
      {{"a", -0.0, 0.0, -0.00001, 1e6, 399.9, 0.49, 1.01, 0.0012345},
       {"-0.0000", "0.0000", "-0.0000", "1000000.0000", "400", "0", "1.0100", "0.001234"}},
      {{"b", kNaN, kInf, -kInf, kNaN, kNaN, kInf, kNaN, -kInf}, {"NaN", "inf", "-inf", "NaN", "NaN", "NaN", "NaN", "-inf"}},
      {{"c", 1e-5, 2.5, 0.00005, -2.00005, 1e20, -kInf, kInf, 1.0},
       {"0.0000", "2.5000", "0.0001", "-2.0000", "100000000000000000000", "NaN", "inf", "1.000000"}},
  };
  for (const auto& c : cases) {
    const auto lines = lines_of(report_of({c.p}).to_table());
    // Index 4 is the first parameter row. Extraction with >> splits on whitespace, so column
    // padding does not affect the cells read.
    std::istringstream row(lines.at(4));
    std::string name;
    row >> name;
    EXPECT_EQ(name, c.p.name);
    for (const auto& want : c.cells) {
      std::string got;
      row >> got;
      EXPECT_EQ(got, want) << c.p.name;
    }
  }
}

TEST(SummaryTable, Warnings) {
  struct Case {
    const char* what;
    double r_hat, ess_bulk, ess_tail;
    bool r_hat_warning, ess_warning;
  };
  // The R-hat warning needs r_hat strictly above 1.01 or a non-finite r_hat. The ESS warning needs
  // either ESS below 400, and a NaN ESS does not trigger it.
  const Case cases[] = {
      {"all fine", 1.0004, 1234, 981, false, false},
      {"r_hat exactly 1.01", 1.01, 1234, 981, false, false},
      {"r_hat just above 1.01", 1.0100000000000002, 1234, 981, true, false},
      {"r_hat NaN, ESS NaN", kNaN, kNaN, kNaN, true, false},
      {"r_hat +inf", kInf, 1234, 981, true, false},
      {"ess_tail 399.9", 1.0, 1234, 399.9, false, true},
      {"ess_bulk below", 1.0, 12, 981, false, true},
  };
  for (const auto& c : cases) {
    auto p = mu_row();
    p.r_hat = c.r_hat;
    p.ess_bulk = c.ess_bulk;
    p.ess_tail = c.ess_tail;
    // mu_row alone triggers neither warning, so any warning here comes from the edited second row.
    const std::string text = report_of({mu_row(), p}).to_table();
    EXPECT_EQ(contains(text, kRHatWarning), c.r_hat_warning) << c.what;
    EXPECT_EQ(contains(text, kEssWarning), c.ess_warning) << c.what;
  }
  // Both warnings come in order after the accept-rate line, and the text has no trailing newline.
  auto bad = mu_row();
  bad.r_hat = 1.2;
  bad.ess_bulk = 10;
  const auto lines = lines_of(report_of({bad}).to_table());
  // Nine lines: the seven table lines plus one per warning.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[6], "Mean accept rate: 0.85  │  Divergences: 0");
  EXPECT_EQ(lines[7], kRHatWarning);
  EXPECT_EQ(lines[8], kEssWarning);
  EXPECT_NE(report_of({bad}).to_table().back(), '\n');
}

TEST(SummaryTable, SamplerLineAndDivergenceWarning) {
  const std::string divergence_warning = "WARNING: 7 divergent transitions; results may be unreliable.";
  // A sampler line replaces the accept-rate line, and the divergence warning is left out even with
  // 7 divergences.
  const std::string with_line = report_of({mu_row()}, 7).to_table_with_sampler("Sampler: Gibbs  │  Draws: 1000");
  const auto lines = lines_of(with_line);
  EXPECT_EQ(lines.back(), "Sampler: Gibbs  │  Draws: 1000");
  EXPECT_FALSE(contains(with_line, "Mean accept rate"));
  EXPECT_FALSE(contains(with_line, "divergent"));

  const std::string without = report_of({mu_row()}, 7).to_table();
  // Without a sampler line, any nonzero divergence count appends this warning as the last line.
  EXPECT_EQ(lines_of(without).back(), divergence_warning);
  EXPECT_TRUE(contains(without, "Mean accept rate: 0.85  │  Divergences: 7"));
  EXPECT_FALSE(contains(report_of({mu_row()}, 0).to_table(), "divergent"));

  // No accept rates: the rate prints as 0.00.
  auto empty_rates = report_of({mu_row()});
  empty_rates.accept_rates.clear();
  EXPECT_TRUE(contains(empty_rates.to_table(), "Mean accept rate: 0.00  │  Divergences: 0"));
}

TEST(SummaryTable, ReportWithoutParameters) {
  dg::DiagnosticsReport r;
  const auto lines = lines_of(r.to_table());
  // With no rows the two rules sit on adjacent lines, and the defaults print zero chains and
  // draws.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "0 chains × 0 draws per chain");
  EXPECT_EQ(lines[2].substr(0, 9), "Parameter");
  EXPECT_EQ(lines[3], rule(94));
  EXPECT_EQ(lines[4], rule(94));
  EXPECT_EQ(lines[5], "Mean accept rate: 0.00  │  Divergences: 0");
}

TEST(SummaryTable, NameAbbreviation) {
  const std::string head(31, 'h');
  const std::string tail(16, 't');
  const std::string long_a = head + std::string(13, 'a') + tail;  // 60 characters
  const std::string long_b = head + std::string(13, 'b') + tail;
  const std::string abbreviated = head + "…" + tail;

  // 60 characters shrink to 48: the first 31, an ellipsis, and the last 16.
  EXPECT_EQ(dg::abbreviate(long_a, 48), abbreviated);
  EXPECT_EQ(dg::char_count(dg::abbreviate(long_a, 48)), 48u);
  EXPECT_EQ(dg::abbreviate(std::string(48, 'x'), 48), std::string(48, 'x'));
  // Characters, not bytes: 50 two-byte letters keep 31 + 16 of them.
  EXPECT_EQ(dg::abbreviate(repeat("é", 50), 48), repeat("é", 31) + "…" + repeat("é", 16));

  auto named = [](std::vector<std::string> names) {
    std::vector<dg::ParamDiagnostics> params;
    for (auto& n : names) params.push_back({n, 0, 0, 0, 0, 0, 0, 0, 0});
    return params;
  };
  // Only names longer than 48 characters are abbreviated; short ones pass through unchanged.
  EXPECT_EQ(dg::display_names(named({long_a, "mu"})), (std::vector<std::string>{abbreviated, "mu"}));
  // Colliding abbreviations: every name is shown in full.
  EXPECT_EQ(dg::display_names(named({long_a, long_b})), (std::vector<std::string>{long_a, long_b}));
  // So are they when two short names coincide once trailing spaces are stripped.
  EXPECT_EQ(dg::display_names(named({long_a, "x", "x "})), (std::vector<std::string>{long_a, "x", "x "}));

  // The first column widens to the longest shown name: 48, or 60 when names are kept in full.
  auto first_rule_length = [](const dg::DiagnosticsReport& r) { return dg::char_count(lines_of(r.to_table())[3]); };
  auto p = mu_row();
  p.name = long_a;
  // The name column is 12 characters wide by default. A 48-character name therefore adds 36 to the
  // 94-wide table, and a 60-character name adds 48.
  EXPECT_EQ(first_rule_length(report_of({p})), 94u + 36u);
  auto q = mu_row();
  q.name = long_b;
  const auto both = report_of({p, q});
  EXPECT_EQ(first_rule_length(both), 94u + 48u);
  // A name kept in full is still followed by a space before the numbers.
  EXPECT_EQ(lines_of(both.to_table())[4].substr(0, long_a.size() + 1), long_a + " ");
}

TEST(SummaryTable, WidthsCountCharacters) {
  auto p = mu_row();
  p.name = "σ_α";
  const auto lines = lines_of(report_of({p}).to_table());
  // σ and α take two bytes each. Padding counted in characters still leaves ten spaces after the
  // three-character name.
  EXPECT_EQ(lines[4].substr(0, std::string("σ_α").size() + 10), "σ_α" + std::string(10, ' '));
  EXPECT_EQ(dg::char_count(lines[4]), 94u);
  // A cell wider than its column widens it; nothing is cut.
  auto wide = mu_row();
  wide.mean = -123456789.0;
  const auto wide_lines = lines_of(report_of({wide}).to_table());
  EXPECT_TRUE(contains(wide_lines[4], " -123456789.0000 "));
  // The 15-character cell widens the mean column by 7, and the header line and rules widen with
  // it.
  EXPECT_EQ(dg::char_count(wide_lines[3]), 94u + 7u);
  EXPECT_EQ(dg::char_count(wide_lines[2]), 94u + 7u);
}
