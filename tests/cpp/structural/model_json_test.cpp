// The saved-model document: the exact text of a one-component model, byte-identical round trips, the
// strict reader's refusals with their positions, the array form of records, and the format/version check.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "core/structural/components.hpp"
#include "structural/structural_support.hpp"

namespace {

using namespace structural_support;
using st::Component;
using st::StructuralConfig;
using st::VarianceParameter;

const std::string kExample =
    R"({"format":"zorvik.structural.model","version":1,"model":{"components":[{"name":"level","transition":[1.0],)"
    R"("observation":[1.0],"initial_mean":[0.0],"initial_covariance":[10.0],"innovations":[{"InverseGamma":)"
    R"({"shape":2.0,"scale":0.5}}],"regression":false}],"observation_variance":{"Fixed":1.0},"student_df":null}})";

std::string read_error(const std::string& text) { return error_text(StructuralConfig::from_json(text)); }

// " at line 1 column {c}" where c is the 1-based column of the first occurrence of `marker`'s last byte.
std::string at_end_of(const std::string& text, const std::string& marker) {
  // find returns the 0-based offset of the marker's first byte, so offset plus length is the
  // 1-based column of its last byte: a 7-byte marker at offset 10 ends at 0-based 16, which is
  // column 17 = 10 + 7.
  const std::size_t at = text.find(marker);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void; a missing marker is still reported, but the column that follows is then meaningless.
  EXPECT_NE(at, std::string::npos) << marker;
  return " at line 1 column " + std::to_string(at + marker.size());
}

// A configuration that touches every component kind and several awkward numbers: a negative zero,
// values that print in exponent form, a fraction with no short decimal, and a Student-t degree of
// freedom.
StructuralConfig rich_config() {
  const auto ig = VarianceParameter::inverse_gamma;
  StructuralConfig c;
  // Differs from the level in WritesTheDocumentExactly only in the third argument (0.25 instead of
  // 0.0), so a non-zero value in that slot goes through the writer too.
  c.components.push_back(Component::level("level", ig(2.0, 0.5), 0.25, 10.0));
  // trend, seasonal and ar return a checked result; the dereference assumes these arguments are
  // accepted. The fixed(-0.0) here is the innovations[1] whose sign is checked after reading back.
  c.components.push_back(*Component::trend("trend", ig(3.0, 1e-7), VarianceParameter::fixed(-0.0), {1.5, -2.0},
                                           {4.0, 0.1, 0.1, 2.0}, 0.95));
  // 1e16 must come out as "1e+16" in the text, as the round-trip test checks.
  c.components.push_back(*Component::seasonal("season", 12.0, 2, ig(2.0, 0.1), 1e16));
  // Mixes a fixed zero variance with an inferred one inside a single regression block.
  c.components.push_back(Component::regression_block("x", {0.0, 1.0}, {1.0, 0.0, 0.0, 1.0},
                                                     {VarianceParameter::fixed(0.0), ig(5.0, 0.01)}));
  c.components.push_back(*Component::ar("ar", {0.5, -0.2}, ig(2.0, 1.0), {0.0, 0.0}, {1.0, 0.3, 0.3, 1.0}));
  // 1/3 has no finite decimal form, so it survives the round trip only if the writer emits enough
  // digits to recover the exact double.
  c.observation_variance = ig(2.5, 1.0 / 3.0);
  c.student_df = 4.5;
  return c;
}

TEST(StructuralModelJson, WritesTheDocumentExactly) {
  StructuralConfig c;
  // Built to match kExample field for field: the level's 0.0 and 10.0 appear as initial_mean and
  // initial_covariance, and student_df is left unset so it is written as null.
  c.components.push_back(Component::level("level", VarianceParameter::inverse_gamma(2.0, 0.5), 0.0, 10.0));
  c.observation_variance = VarianceParameter::fixed(1.0);
  auto text = c.to_json();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kExample);
  // Reads the literal rather than the written text, so the reader is checked against the expected
  // document even if writing had gone wrong.
  auto back = StructuralConfig::from_json(kExample);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST(StructuralModelJson, RoundTripIsByteIdentical) {
  const StructuralConfig c = rich_config();
  // Validating first means a failure to write can only come from the writer itself, not from a bad
  // configuration.
  ASSERT_TRUE(c.validate());
  auto text = c.to_json();
  ASSERT_TRUE(text);
  auto back = StructuralConfig::from_json(*text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, c);
  // -0.0 == 0.0 is true, so the equality just above cannot tell the two zeros apart; only the sign
  // bit shows the negative zero was kept.
  EXPECT_TRUE(std::signbit(back->components[1].innovations[1].value));  // -0.0 survives
  auto again = back->to_json();
  ASSERT_TRUE(again);
  // Writing what was read must reproduce the first text byte for byte. That holds only if every
  // double reads back to the same bits and the writer's key order and number format are fixed.
  EXPECT_EQ(*again, *text);
  // Every number reads back bit for bit, including values written in exponent form.
  EXPECT_NE(text->find("\"scale\":1e-7"), std::string::npos);
  EXPECT_NE(text->find("1e+16"), std::string::npos);
}

TEST(StructuralModelJson, AcceptsReorderedKeysLeftOutStudentDfAndArrayForms) {
  // student_df left out means absent, like null.
  EXPECT_TRUE(StructuralConfig::from_json(replaced(kExample, R"(,"student_df":null)", "")));
  // Keys in any order.
  const std::string reordered =
      R"({"model":{"student_df":3,"observation_variance":{"Fixed":2},"components":[{"regression":false,)"
      R"("innovations":[{"InverseGamma":{"scale":0.5,"shape":2}}],"initial_covariance":[10],"initial_mean":[0],)"
      R"("observation":[1],"transition":[1],"name":"level"}]},"version":1,"format":"zorvik.structural.model"})";
  auto r = StructuralConfig::from_json(reordered);
  ASSERT_TRUE(r) << r.error().to_string();
  // The document writes 3 and 2 as integers; they arrive as doubles.
  EXPECT_EQ(r->student_df, 3.0);
  EXPECT_EQ(r->observation_variance, VarianceParameter::fixed(2.0));
  // Every record as an array of its values in declared order (student_df then included).
  const std::string arrays =
      R"(["zorvik.structural.model",1,[[["level",[1.0],[1.0],[0.0],[10.0],[{"InverseGamma":[2.0,0.5]}],false]],)"
      R"({"Fixed":1.0},null]])";
  // Positional order is format, version, model; within model, components, observation_variance,
  // student_df; within a component, its seven fields; an InverseGamma is [shape, scale]. Here
  // student_df must be present, as null.
  auto a = StructuralConfig::from_json(arrays);
  ASSERT_TRUE(a) << a.error().to_string();
  // The array form is read but written back in object form, identical to kExample.
  EXPECT_EQ(*a->to_json(), kExample);
  // {"Fixed":0} is a valid innovation (an integer is a number too).
  EXPECT_TRUE(StructuralConfig::from_json(
      replaced(kExample, R"({"InverseGamma":{"shape":2.0,"scale":0.5}})", R"({"Fixed":0})")));
}

TEST(StructuralModelJson, ReaderRefusals) {
  // Each of these texts is kExample with one edit; the matching case below gives the message and,
  // where one is stated, the column it is reported at.
  const std::string doc_extra = replaced(kExample, R"("version":1,)", R"("version":1,"extra":true,)");
  const std::string config_extra = replaced(kExample, R"("student_df":null)", R"("student_df":null,"seed":1)");
  const std::string component_extra = replaced(kExample, R"("regression":false)", R"("regression":false,"x":1)");
  const std::string ig_extra = replaced(kExample, R"("scale":0.5)", R"("scale":0.5,"rate":1)");
  const std::string duplicate = replaced(kExample, R"("version":1,)", R"("version":1,"version":1,)");
  // Without regression, the missing field is detected at the component's closing brace. That is
  // why the expected column is the end of a marker reaching that brace.
  const std::string missing = replaced(kExample, R"(,"regression":false)", "");
  const std::string unknown_case = replaced(kExample, R"({"Fixed":1.0})", R"({"Variance":1.0})");
  // A bare variant name is not accepted: a variance needs a one-key object carrying its value.
  const std::string bare_case = replaced(kExample, R"({"Fixed":1.0})", R"("Fixed")");
  const std::string null_variance = replaced(kExample, R"({"Fixed":1.0})", "null");
  const std::string number_component = replaced(kExample, R"("components":[{)", R"("components":[7,{)");
  const std::string string_number = replaced(kExample, R"("initial_mean":[0.0])", R"("initial_mean":["0"])");
  // In array form an InverseGamma needs both shape and scale; one element is refused as too short.
  const std::string short_ig = replaced(kExample, R"({"shape":2.0,"scale":0.5})", "[2.0]");
  // The position expected is at the x, the first byte after the document that is not whitespace.
  const std::string trailing = kExample + " x";

  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // In the deep-nesting case, the outer '[' starts the array form of the document, whose first
  // element must be the format string. The second '[' is therefore refused at once, before the
  // reader descends further.
  const Case cases[] = {
      {"unknown document key", doc_extra,
       "unknown field `extra`, expected one of `format`, `version`, `model`" + at_end_of(doc_extra, R"("extra")")},
      {"unknown configuration key", config_extra,
       "unknown field `seed`, expected one of `components`, `observation_variance`, `student_df`" +
           at_end_of(config_extra, R"("seed")")},
      {"unknown component key", component_extra,
       "unknown field `x`, expected one of `name`, `transition`, `observation`, `initial_mean`, "
       "`initial_covariance`, `innovations`, `regression`" +
           at_end_of(component_extra, R"("x")")},
      {"unknown inverse-gamma key", ig_extra,
       "unknown field `rate`, expected `shape` or `scale`" + at_end_of(ig_extra, R"("rate")")},
      {"duplicate key", duplicate, "duplicate field `version`" + at_end_of(duplicate, R"("version":1,"version")")},
      {"missing key", missing, "missing field `regression`" + at_end_of(missing, R"("initial_covariance":[10.0],"innovations":[{"InverseGamma":{"shape":2.0,"scale":0.5}}]})")},
      {"unknown case", unknown_case,
       "unknown variant `Variance`, expected `Fixed` or `InverseGamma`" + at_end_of(unknown_case, R"("Variance")")},
      {"bare case name", bare_case, "invalid type: unit variant, expected newtype variant"},
      {"null variance", null_variance, "expected value"},
      {"number for a component", number_component, "invalid type: integer `7`, expected struct Component"},
      {"string for a number", string_number, "invalid type: string \"0\", expected f64"},
      {"short array record", short_ig,
       "invalid length 1, expected struct variant VarianceParameter::InverseGamma with 2 elements"},
      {"trailing text", trailing, "trailing characters" + at_end_of(trailing, " x")},
      {"version -1", replaced(kExample, R"("version":1)", R"("version":-1)"), "invalid value: integer `-1`, expected u32"},
      {"version 1.5", replaced(kExample, R"("version":1)", R"("version":1.5)"),
       "invalid type: floating point `1.5`, expected u32"},
      {"deep nesting", std::string(100000, '['), "invalid type: sequence, expected a string"},
  };
  for (const Case& c : cases) {
    const std::string text = read_error(c.text);
    // ASSERT so that a case whose error has another prefix, or a text that was accepted, stops the
    // loop instead of reporting a second, confusing failure.
    ASSERT_TRUE(text.starts_with("invalid parameter: ")) << c.name << ": " << text;
    // Cases that state no position check the reason; the position follows it.
    EXPECT_TRUE(text.starts_with("invalid parameter: " + c.message)) << c.name << ": " << text;
  }
}

TEST(StructuralModelJson, FormatVersionAndValidationAfterParsing) {
  const std::string unsupported = "invalid parameter: unsupported structural model format/version";
  // Any version other than 1 is refused with the same message, whatever else the document holds.
  EXPECT_EQ(read_error(replaced(kExample, R"("version":1)", R"("version":2)")), unsupported);
  // The format must match exactly, so a prefix of it and a different letter case are both refused.
  EXPECT_EQ(read_error(replaced(kExample, "zorvik.structural.model", "zorvik.structural")), unsupported);
  EXPECT_EQ(read_error(replaced(kExample, "zorvik.structural.model", "Zorvik.structural.model")), unsupported);
  // A version that is wrong together with a bad configuration still reports the version.
  EXPECT_EQ(read_error(replaced(replaced(kExample, R"("version":1)", R"("version":0)"), R"("initial_covariance":[10.0])",
                                R"("initial_covariance":[0.0])")),
            unsupported);
  // Parsing succeeds here, since an integer is a valid Fixed value. The refusal comes from
  // validation run after reading: an observation variance must be positive, even though an
  // innovation of {"Fixed":0} is accepted.
  EXPECT_EQ(read_error(replaced(kExample, R"({"Fixed":1.0})", R"({"Fixed":0})")),
            "invalid parameter: observation variance must be positive");
  // Puts a second component also named "level" in front of the original, so the names collide.
  const std::string two = replaced(kExample, R"("components":[)",
                                   R"("components":[{"name":"level","transition":[1.0],"observation":[1.0],)"
                                   R"("initial_mean":[0.0],"initial_covariance":[1.0],"innovations":[{"Fixed":1}],)"
                                   R"("regression":false},)");
  EXPECT_EQ(read_error(two),
            "invalid parameter: components require unique nonempty names, positive dimensions and one variance per "
            "coordinate");
  // An empty components array parses but fails validation.
  EXPECT_EQ(read_error(replaced(kExample, R"("components":[{"name":"level","transition":[1.0],"observation":[1.0],"initial_mean":[0.0],"initial_covariance":[10.0],"innovations":[{"InverseGamma":{"shape":2.0,"scale":0.5}}],"regression":false}])",
                                R"("components":[])")),
            "invalid parameter: at least one component is required");
}

TEST(StructuralModelJson, WriterRefusesWhatItsReaderWouldRefuse) {
  StructuralConfig c;
  // 0xff never occurs in UTF-8, yet validate accepts the name; only writing, which needs text JSON
  // can carry, refuses it.
  c.components.push_back(Component::level("bad\xff name", VarianceParameter::fixed(1.0), 0.0, 1.0));
  c.observation_variance = VarianceParameter::fixed(1.0);
  ASSERT_TRUE(c.validate());
  auto text = c.to_json();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().to_string(),
            "invalid parameter: component names must be valid UTF-8 text to be written as JSON");
  // An invalid configuration is never written.
  c.components[0].name = "ok";
  // The writer validates first and reports the same message the reader gives for this
  // configuration.
  c.observation_variance = VarianceParameter::fixed(0.0);
  EXPECT_EQ(c.to_json().error().to_string(), "invalid parameter: observation variance must be positive");
  // Non-ASCII names that are valid UTF-8 round-trip.
  c.observation_variance = VarianceParameter::fixed(1.0);
  // Contains two-byte and four-byte UTF-8 sequences, which must be written and read back
  // unchanged.
  c.components[0].name = "niveau \xc3\xa9t\xc3\xa9 \xf0\x9f\x93\x88";
  auto good = c.to_json();
  ASSERT_TRUE(good);
  EXPECT_EQ(StructuralConfig::from_json(*good)->components[0].name, c.components[0].name);
}

}  // namespace
