/*
 * Tests the JSON artifact that stores a dynamic GLM posterior together with its observation panel.
 * Writing and reading must round-trip byte for byte, including NaN, negative zero and subnormal
 * values, and a reloaded fit must forecast exactly as the saved one. Both the writer and the
 * reader check the saved observations against the posterior's family and observed count. The
 * reader refuses bad versions, unknown, duplicate or renamed fields, wrong types, trailing text
 * and edited posteriors, all as `InvalidConfiguration`. Each record may also be written as an
 * array of its values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/dynamic_glm/dynamic_glm_fit.hpp"
#include "core/dynamic_glm/dynamic_glm_posterior.hpp"
#include "dynamic_glm/dynamic_glm_support.hpp"

namespace {

using namespace dglm_test;
using dg::Family;

// Replaces the first occurrence of `from` (which must be present).
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // A missing `from` fails the current test and leaves the text unchanged, so later checks still
  // run.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// `rfind` starting at position 0 can match only at the start.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

struct Saved {
  dg::DynamicGlmPosterior posterior;
  dg::Panel observations;
  std::string text;
};

Saved saved_poisson() {
  Saved s;
  s.posterior = random_posterior(config(Family::Poisson), 2, 3, 1);
  s.observations = count_panel(2, 3);
  // The saved text of a random Poisson posterior with 2 groups, 3 times and 1 feature, plus its
  // count panel; the tests below edit copies of it.
  s.text = *s.posterior.to_json(s.observations);
  return s;
}

TEST(DynamicGlmArtifact, FittedPanelRoundTripsByteForByte) {
  auto c = config(Family::Poisson);
  c.chains = 2;
  c.draws = 4;
  c.warmup = 4;
  dg::Panel y = count_panel(2, 5);
  // One missing observation, written as null.
  y[1][3] = kNaN;
  const dg::Cube exog(2, std::vector<std::vector<double>>(5, std::vector<double>{0.25}));
  const auto fit = dg::fit_dynamic_glm(y, &exog, nullptr, c);
  ASSERT_TRUE(fit.has_value());
  const auto text = fit->to_json(y);
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  EXPECT_TRUE(starts_with(*text, "{\"version\":1,\"posterior\":{\"config\":{\"family\":\"Poisson\",\"initial_mean\":0.5,"))
      << text->substr(0, 80);
  // The artifact carries no format tag; the reader rejects one as an unknown field.
  EXPECT_EQ(text->find("\"format\""), std::string::npos);
  EXPECT_NE(text->find(",\"observations\":[[0.0,5.0,3.0,1.0,6.0],[3.0,1.0,6.0,null,2.0]]}"), std::string::npos);

  const auto loaded = dg::DynamicGlmPosterior::from_json(*text);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  // The loaded value is a pair of posterior and observation panel.
  EXPECT_EQ(loaded->first, *fit);
  EXPECT_TRUE(std::isnan(loaded->second[1][3]));
  EXPECT_EQ(loaded->second[0], y[0]);
  // Writing the loaded pair again gives the same bytes.
  EXPECT_EQ(*loaded->first.to_json(loaded->second), *text);

  // A restored fit forecasts exactly as the one that was saved.
  const dg::Cube future(2, std::vector<std::vector<double>>(3, std::vector<double>{1.0}));
  EXPECT_EQ(*loaded->first.forecast(3, &future, nullptr, 43), *fit->forecast(3, &future, nullptr, 43));
}

TEST(DynamicGlmArtifact, HurdleArtifactKeepsEveryValue) {
  auto p = random_posterior(config(Family::HurdleLogNormal), 2, 2, 0);
  // A subnormal state must survive the round trip unchanged.
  p.chains[0][0].states[1][1][0] = 1e-310;  // subnormal
  // -0.0, 2.75 and 1e-300 are the three non-missing values; NaN is not counted.
  p.observed_count = 3;
  const dg::Panel obs = {{-0.0, 2.75}, {kNaN, 1e-300}};
  const auto text = p.to_json(obs);
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  const auto loaded = dg::DynamicGlmPosterior::from_json(*text);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->first, p);
  EXPECT_EQ(*loaded->first.to_json(loaded->second), *text);
}

TEST(DynamicGlmArtifact, SavedObservationsMustMatchThePosterior) {
  const std::string mismatch = "saved observations do not match fitted metadata";
  struct Case {
    const char* what;
    Family family;
    dg::Panel obs;
    std::uint64_t observed;
    bool ok;
  };
  const Case cases[] = {
      {"counts", Family::Poisson, {{0, 1, 2}, {3, 4, 9007199254740991.0}}, 6, true},
      {"missing count", Family::NegativeBinomial, {{0, kNaN, 2}, {3, 4, 5}}, 5, true},
      {"observed count differs", Family::Poisson, {{0, kNaN, 2}, {3, 4, 5}}, 6, false},
      {"fractional count", Family::Poisson, {{0, 2.5, 2}, {3, 4, 5}}, 6, false},
      {"negative count", Family::NegativeBinomial, {{0, -1, 2}, {3, 4, 5}}, 6, false},
      {"count above 2^53 - 1", Family::Poisson, {{0, 9007199254740992.0, 2}, {3, 4, 5}}, 6, false},
      {"infinite value", Family::Gaussian, {{0, kInf, 2}, {3, 4, 5}}, 6, false},
      {"negative zero amount", Family::HurdleLogNormal, {{0, -0.0, 2.5}, {3, 4, 5}}, 6, true},
      {"negative amount", Family::HurdleLogNormal, {{0, -1, 2}, {3, 4, 5}}, 6, false},
      {"any finite real", Family::Gaussian, {{-7.25, -1, 2e300}, {3, 4, 5}}, 6, true},
      {"too few rows", Family::Gaussian, {{0, 1, 2}}, 3, false},
      {"short row", Family::Gaussian, {{0, 1, 2}, {3, 4}}, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = random_posterior(config(c.family), 2, 3, 0);
    p.observed_count = c.observed;
    const auto v = dg::validate_saved_observations(c.obs, p);
    EXPECT_EQ(v.has_value(), c.ok);
    // The writer runs the same check as `validate_saved_observations`.
    const auto text = p.to_json(c.obs);
    if (c.ok) {
      ASSERT_TRUE(text.has_value());
      EXPECT_TRUE(dg::DynamicGlmPosterior::from_json(*text).has_value());
    } else {
      expect_invalid(v, mismatch);
      expect_invalid(text, mismatch);
    }
  }
  // The reader applies the same check: a saved count of non-missing values that no longer matches.
  const Saved s = saved_poisson();
  // Changing the observed count breaks the match with the six stored values.
  expect_invalid(dg::DynamicGlmPosterior::from_json(replaced(s.text, "\"observed_count\":6", "\"observed_count\":5")),
                 mismatch);
  // Turning the first count into null leaves five non-missing values against a count of 6.
  expect_invalid(dg::DynamicGlmPosterior::from_json(replaced(s.text, "[[0.0,5.0,3.0],", "[[null,5.0,3.0],")), mismatch);
}

TEST(DynamicGlmArtifact, ReaderRefusals) {
  const Saved s = saved_poisson();
  ASSERT_TRUE(dg::DynamicGlmPosterior::from_json(s.text).has_value());
  // Skips the 16 characters of `,"observations":`, so the closing brace of the outer object stays
  // on the end.
  const std::string observations = s.text.substr(s.text.find(",\"observations\":") + 16);
  const std::string posterior =
      s.text.substr(s.text.find("\"posterior\":") + 12, s.text.find(",\"observations\":") - s.text.find("\"posterior\":") - 12);
  struct Case {
    const char* what;
    std::string text;
    std::string message;  // the full message, or its start when `prefix`
    bool prefix;
  };
  const Case cases[] = {
      {"version 2", replaced(s.text, "\"version\":1", "\"version\":2"), "unsupported dynamic GLM artifact version", false},
      {"version 2^32", replaced(s.text, "\"version\":1", "\"version\":4294967296"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21", false},
      {"negative version", replaced(s.text, "\"version\":1", "\"version\":-1"),
       "invalid value: integer `-1`, expected u32 at line 1 column 13", false},
      {"fractional version", replaced(s.text, "\"version\":1", "\"version\":1.0"),
       "invalid type: floating point `1.0`, expected u32 at line 1 column 14", false},
      {"format tag", replaced(s.text, "{\"version\":1,", "{\"format\":\"zorvik.dynamic_glm\",\"version\":1,"),
       "unknown field `format`, expected one of `version`, `posterior`, `observations` at line 1 column", true},
      {"unknown draw key", replaced(s.text, "\"states\":", "\"paths\":"),
       "unknown field `paths`, expected one of `population_coefficients`, `coefficients`, `states` at line 1", true},
      {"duplicate key", replaced(s.text, "\"groups\":2,", "\"groups\":2,\"groups\":2,"), "duplicate field `groups`", true},
      {"renamed key", replaced(s.text, "\"observed_count\":6", "\"observed\":6"), "unknown field `observed`", true},
      {"missing observations", "{\"version\":1,\"posterior\":" + posterior + "}", "missing field `observations`", true},
      {"null coefficient", replaced(s.text, "\"population_coefficients\":[[", "\"population_coefficients\":[[null,"),
       "invalid type: null, expected f64", true},
      {"null count", replaced(s.text, "\"groups\":2", "\"groups\":null"), "invalid type: null, expected u64", true},
      {"family name", replaced(s.text, "\"Poisson\"", "\"poisson\""),
       "unknown variant `poisson`, expected one of `Poisson`, `NegativeBinomial`, `HurdleLogNormal`, `Gaussian`", true},
      {"posterior of the wrong type", "{\"version\":1,\"posterior\":3,\"observations\":[]}",
       "invalid type: integer `3`, expected struct DynamicGlmPosterior", true},
      {"trailing text", s.text + " x", "trailing characters at line 1 column " + std::to_string(s.text.size() + 2), false},
      {"short array form", "[1," + posterior + "]", "invalid length 2, expected struct Artifact with 3 elements", true},
      {"long array form", "[1," + posterior + "," + observations.substr(0, observations.size() - 1) + ",5]",
       "trailing characters", true},
      {"short draw array", replaced(s.text, "{\"population_coefficients\":", "[[[1]]],{\"population_coefficients\":"),
       "invalid length 1, expected struct DynamicGlmDraw with 3 elements", true},
      // The reader reads by the artifact's shape, so a deep text stops at the first level the shape does not
      // allow, whatever its depth, without descending further.
      {"deep nesting", "{\"version\":1,\"posterior\":" + posterior + ",\"observations\":" +
                           std::string(100000, '[') + std::string(100000, ']') + "}",
       "invalid type: sequence, expected f64", true},
      {"deep record arrays", "{\"version\":1,\"posterior\":" + std::string(100000, '[') + "}", "expected value", true},
      {"declared sizes overflow", replaced(replaced(s.text, "\"groups\":2", "\"groups\":1099511627776"),
                                           "\"time_count\":3", "\"time_count\":1099511627776"),
       "dynamic GLM size overflows", true},
      {"declared features", replaced(s.text, "\"features\":1", "\"features\":18446744073709551615"),
       "invalid posterior dimensions", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = dg::DynamicGlmPosterior::from_json(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::InvalidConfiguration);
    if (c.prefix) {
      EXPECT_TRUE(starts_with(r.error().message, c.message)) << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, c.message);
    }
  }

  // Every record may be an array of all its values in declared order, at every level.
  const auto config_at = posterior.find("{\"family\"");
  const auto config_end = posterior.find('}', config_at);
  // The configuration's fields in the order the ASSERT_EQ below shows, one value each.
  const std::string array_config =
      "[\"Poisson\",0.5,0.2,1.0,0.5,0.1,0.05,0.7,4.0,2,20,20,1,11]";
  ASSERT_EQ(posterior.substr(config_at, config_end - config_at + 1),
            "{\"family\":\"Poisson\",\"initial_mean\":0.5,\"occurrence_initial_mean\":0.2,\"coefficient_sd\":1.0,"
            "\"group_sd\":0.5,\"process_sd\":0.1,\"shared_process_sd\":0.05,\"observation_sd\":0.7,\"dispersion\":4.0,"
            "\"chains\":2,\"draws\":20,\"warmup\":20,\"thin\":1,\"seed\":11}");
  std::string array_posterior = posterior;
  array_posterior.replace(config_at, config_end - config_at + 1, array_config);
  // `[version, posterior, observations]`, with the closing brace dropped from the observations
  // text.
  const auto as_arrays = dg::DynamicGlmPosterior::from_json("[1," + array_posterior + "," + observations.substr(0, observations.size() - 1) + "]");
  ASSERT_TRUE(as_arrays.has_value()) << as_arrays.error().to_string();
  EXPECT_EQ(as_arrays->first, s.posterior);
}

TEST(DynamicGlmArtifact, EditedPosteriorIsValidatedOnRead) {
  const Saved s = saved_poisson();
  // The draws were made with group_sd 0.5, so their group coefficients differ from the population's.
  expect_invalid(dg::DynamicGlmPosterior::from_json(replaced(s.text, "\"group_sd\":0.5", "\"group_sd\":0")),
                 "zero group_sd requires group coefficients to equal population coefficients");
  // The text still holds two chains of draws.
  expect_invalid(dg::DynamicGlmPosterior::from_json(replaced(s.text, "\"chains\":2", "\"chains\":3")),
                 "invalid posterior dimensions");
  expect_invalid(dg::DynamicGlmPosterior::from_json(replaced(s.text, "\"coefficient_sd\":1.0", "\"coefficient_sd\":0")),
                 "coefficient_sd must be finite and positive");

  // The writer validates too: nothing inconsistent is written.
  auto broken = s.posterior;
  // A NaN state is refused when written, not just when read.
  broken.chains[1][3].states[0][1][0] = kNaN;
  expect_invalid(broken.to_json(s.observations), "invalid coefficients/state shape or values");
}

}  // namespace
