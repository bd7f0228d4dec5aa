// The saved posterior: the exact text of a one-draw posterior, byte-identical round trips of a fitted
// posterior that forecasts exactly as the original, the strict reader, the envelope check and validation of
// what was read.
#include <gtest/gtest.h>

#include "structural/structural_support.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace {

using namespace structural_support;
using st::StructuralPosterior;

// A one-draw, one-chain posterior. chains is a list of chains, each a list of draws; training_rows
// holds two rows of width 1; states is null because no path was stored.
const std::string kExample =
    R"({"format":"zorvik.structural","version":1,"posterior":{"config":{"components":[{"name":"level",)"
    R"("transition":[1.0],"observation":[1.0],"initial_mean":[0.0],"initial_covariance":[1.0],"innovations":)"
    R"([{"InverseGamma":{"shape":2.0,"scale":1.0}}],"regression":false}],"observation_variance":{"Fixed":1.0},)"
    R"("student_df":null},"chains":[[{"variances":[0.5],"observation_variance":1.0,"terminal_state":[2.5],)"
    R"("states":null}]],"training_rows":[[1.0],[1.0]]}})";

std::string read_error(const std::string& text) { return error_text(StructuralPosterior::from_json(text)); }

TEST(StructuralPosteriorJson, ExampleReadsAndWritesBackExactly) {
  auto p = StructuralPosterior::from_json(kExample);
  ASSERT_TRUE(p) << p.error().to_string();
  // terminal_state is kept for every draw even when the full state path is not.
  EXPECT_EQ(p->chains[0][0].terminal_state, (std::vector<double>{2.5}));
  EXPECT_FALSE(p->chains[0][0].states);
  auto text = p->to_json();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kExample);
  // "states" left out reads as absent, like null.
  auto left_out = StructuralPosterior::from_json(replaced(kExample, R"(,"states":null)", ""));
  ASSERT_TRUE(left_out);
  // Leaving the key out and writing null read to equal posteriors.
  EXPECT_EQ(*left_out, *p);
  // The array form of every record, "states" included.
  const std::string arrays =
      R"(["zorvik.structural",1,[{"components":[{"name":"level","transition":[1.0],"observation":[1.0],)"
      R"("initial_mean":[0.0],"initial_covariance":[1.0],"innovations":[{"InverseGamma":{"shape":2.0,"scale":1.0}}],)"
      R"("regression":false}],"observation_variance":{"Fixed":1.0},"student_df":null},[[[[0.5],1,[2.5],null]]],)"
      R"([[1],[1]]]])";
  // Array and object forms can be mixed. The document, the posterior, chains and draws are
  // positional here ([variances, observation_variance, terminal_state, states]), while the
  // configuration stays an object.
  auto a = StructuralPosterior::from_json(arrays);
  ASSERT_TRUE(a) << a.error().to_string();
  // The integer 1 for observation_variance is read as 1.0, so writing back gives exactly kExample.
  EXPECT_EQ(*a->to_json(), kExample);
}

TEST(StructuralPosteriorJson, FittedPosteriorRoundTripsAndForecastsIdentically) {
  st::StructuralConfig c;
  c.components.push_back(*st::Component::trend("trend", ig(2.0, 0.1), ig(3.0, 0.001), {0.0, 0.0},
                                               {10.0, 0.0, 0.0, 1.0}, 0.9));
  c.components.push_back(*st::Component::seasonal("season", 7.0, 2, ig(3.0, 0.01), 1.0));
  c.components.push_back(st::Component::regression_block("x", {0.0}, {1.0}, {ig(4.0, 0.001)}));
  c.observation_variance = ig(2.0, 0.5);
  c.student_df = 6.0;
  std::vector<double> y;
  Rows exog;
  for (int t = 0; t < 40; ++t) {
    exog.push_back({std::sin(0.4 * t)});
    // One missing observation (t = 7), so a NaN in the training data must survive writing and
    // reading.
    y.push_back(t == 7 ? std::nan("") : 0.05 * t + std::cos(0.9 * t) + 0.5 * std::sin(0.4 * t));
  }
  st::StructuralFitOptions o;
  o.chains = 2;
  o.draws = 8;
  o.warmup = 5;
  o.thin = 2;
  // Both with and without stored state paths, since either shape of draw must round-trip.
  for (const bool store : {false, true}) {
    o.store_states = store;
    auto post = st::fit(y, exog, c, o);
    ASSERT_TRUE(post) << post.error().to_string();
    auto text = post->to_json();
    ASSERT_TRUE(text);
    auto back = StructuralPosterior::from_json(*text);
    ASSERT_TRUE(back) << back.error().to_string();
    // Equality of the whole posterior covers the configuration, every draw and the training rows.
    EXPECT_EQ(*back, *post);
    auto again = back->to_json();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *text);
    const Rows future = {{0.1}, {0.2}, {0.3}};
    auto original = post->forecast(3, future, 43);
    // Identical arguments, the trailing 43 included, go to both posteriors. Equal forecasts then
    // show the restored posterior carries everything forecasting reads.
    auto restored = back->forecast(3, future, 43);
    ASSERT_TRUE(original);
    ASSERT_TRUE(restored);
    EXPECT_EQ(*restored, *original);
    // The text holds "states":null exactly when paths were not stored.
    EXPECT_EQ(text->find("\"states\":null") != std::string::npos, !store);
  }
}

TEST(StructuralPosteriorJson, ReaderRefusals) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const std::string with_seed = replaced(kExample, R"("version":1,)", R"("version":1,"seed":1,)");
  const Case cases[] = {
      {"unknown document key", with_seed,
       "unknown field `seed`, expected one of `format`, `version`, `posterior` at line 1 column " +
           std::to_string(with_seed.find(R"("seed")") + 6)},
      {"unknown key before a bad version", replaced(with_seed, R"("version":1)", R"("version":2)"),
       "unknown field `seed`"},
      {"unknown posterior key", replaced(kExample, R"("training_rows")", R"("seed":0,"training_rows")"),
       "unknown field `seed`, expected one of `config`, `chains`, `training_rows`"},
      {"unknown draw key", replaced(kExample, R"("states":null)", R"("states":null,"seed":0)"),
       "unknown field `seed`, expected one of `variances`, `observation_variance`, `terminal_state`, `states`"},
      {"unknown configuration key", replaced(kExample, R"("student_df":null)", R"("student_df":null,"seed":0)"),
       "unknown field `seed`, expected one of `components`, `observation_variance`, `student_df`"},
      {"null number", replaced(kExample, R"("observation_variance":1.0)", R"("observation_variance":null)"),
       "invalid type: null, expected f64"},
      {"number for a draw", replaced(kExample, R"("chains":[[{)", R"("chains":[[3,{)"),
       "invalid type: integer `3`, expected struct StructuralDraw"},
      {"missing key", replaced(kExample, R"("terminal_state":[2.5],)", ""), "missing field `terminal_state`"},
      {"short draw array", replaced(kExample, R"({"variances":[0.5],"observation_variance":1.0,"terminal_state":[2.5],"states":null})",
                                    "[[0.5],1.0,[2.5]]"),
       "invalid length 3, expected struct StructuralDraw with 4 elements"},
      {"short document array", R"(["zorvik.structural",1])", "invalid length 2, expected struct SavedPosterior with 3 elements"},
      {"version -1", replaced(kExample, R"("version":1)", R"("version":-1)"), "invalid value: integer `-1`, expected u32"},
      {"version 1.5", replaced(kExample, R"("version":1)", R"("version":1.5)"), "invalid type: floating point `1.5`, expected u32"},
      {"trailing text", kExample + "{}", "trailing characters"},
      {"malformed", kExample.substr(0, 40), "EOF while parsing a value"},
  };
  for (const Case& c : cases) {
    const std::string text = read_error(c.text);
    EXPECT_TRUE(text.starts_with("invalid parameter: " + c.message)) << c.name << ": " << text;
    // Every refusal here carries a position, unlike the model test, where some cases state only
    // the reason.
    EXPECT_NE(text.find(" at line 1 column "), std::string::npos) << c.name << ": " << text;
  }
}

TEST(StructuralPosteriorJson, EnvelopeAndValidationAfterReading) {
  const std::string unsupported = "invalid parameter: unsupported structural posterior format/version";
  EXPECT_EQ(read_error(replaced(kExample, R"("version":1)", R"("version":2)")), unsupported);
  EXPECT_EQ(read_error(replaced(kExample, R"("zorvik.structural")", R"("Zorvik.structural")")), unsupported);
  EXPECT_EQ(read_error(replaced(kExample, R"("zorvik.structural")", R"("zorvik.structurals")")), unsupported);
  // A model document's format string is not accepted as a posterior's.
  EXPECT_EQ(read_error(replaced(kExample, R"("zorvik.structural")", R"("zorvik.structural.model")")), unsupported);

  const std::string history = "invalid parameter: invalid historical states";
  // With two training rows a stored path has three rows of width 1, and its last row must equal
  // terminal_state (2.5). This one does, so it is accepted, and read_error yields "<success>".
  EXPECT_EQ(read_error(replaced(kExample, R"("states":null)", R"("states":[[0.0],[1.0],[2.5]])")), "<success>");
  // Each of the next four paths breaks one rule: too few rows, too many rows, a row of the wrong
  // width, or a last row (2.0) differing from terminal_state (2.5).
  EXPECT_EQ(read_error(replaced(kExample, R"("states":null)", R"("states":[[0.0],[2.5]])")), history);
  EXPECT_EQ(read_error(replaced(kExample, R"("states":null)", R"("states":[[0.0],[1.0],[0.5],[2.5]])")), history);
  EXPECT_EQ(read_error(replaced(kExample, R"("states":null)", R"("states":[[0.0],[1.0,2.0],[2.5]])")), history);
  EXPECT_EQ(read_error(replaced(kExample, R"("states":null)", R"("states":[[0.0],[1.0],[2.0]])")), history);
  // A posterior with no chains is refused after reading, with the dimension message.
  EXPECT_EQ(read_error(replaced(kExample, R"("chains":[[{"variances":[0.5],"observation_variance":1.0,"terminal_state":[2.5],"states":null}]])",
                                R"("chains":[])")),
            "invalid parameter: invalid posterior chain or training row dimensions");
  // Each draw's innovation variances are checked against their specifications; a negative value is
  // refused.
  EXPECT_EQ(read_error(replaced(kExample, R"("variances":[0.5])", R"("variances":[-0.5])")),
            "invalid parameter: posterior innovation violates variance specification");
  // The configuration fixes the observation variance at 1.0, so a draw holding 2.0 is refused.
  EXPECT_EQ(read_error(replaced(kExample, R"("observation_variance":1.0,)", R"("observation_variance":2.0,)")),
            "invalid parameter: posterior noise violates fixed variance specification");
  const std::string twin = replaced(
      kExample, R"("components":[)",
      R"("components":[{"name":"level","transition":[1.0],"observation":[1.0],"initial_mean":[0.0],)"
      R"("initial_covariance":[1.0],"innovations":[{"Fixed":1}],"regression":false},)");
  // Configuration validation also runs on the embedded configuration, so duplicate component names
  // are refused here as in a model document.
  EXPECT_EQ(read_error(twin),
            "invalid parameter: components require unique nonempty names, positive dimensions and one variance per "
            "coordinate");
}

TEST(StructuralPosteriorJson, WriterRefusesAnInvalidPosterior) {
  auto p = StructuralPosterior::from_json(kExample);
  ASSERT_TRUE(p);
  // A NaN terminal state makes the posterior invalid, and the writer refuses it rather than
  // emitting it.
  p->chains[0][0].terminal_state[0] = std::nan("");
  EXPECT_EQ(error_text(p->to_json()), "invalid parameter: invalid posterior state or variance dimensions");
}

}  // namespace
