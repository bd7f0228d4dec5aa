// JSON form of the data schema.
#include "core/graph/data_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace zorvik_core::data;

// Turns a read into a comparable string: "ok" on success, otherwise the error message cut just
// before " at line ", so the expected messages below need not carry positions. A message without
// that marker makes find return npos, and substr then keeps it whole.
std::string read_error(std::string_view text) {
  auto s = schema_from_json(text);
  if (s) return "ok";
  const std::string m = s.error().message();
  return m.substr(0, m.find(" at line "));
}

// This is the exact compact text the writer must produce for example_schema. It has no whitespace
// and puts slot fields in key, kind, dim order. A kind without data is a bare string, and a kind
// with data is a one-key object holding a struct.
const char* const example =
    R"({"vectors":[{"key":"x","kind":"Vector","dim":"obs"}],"observations":[{"key":"y","kind":{"Observation":{"likelihood":"y"}},"dim":"obs"}],"matrices":[{"key":"X","kind":{"Matrix":{"n_cols":3}},"dim":"obs"}]})";

// Builds the value that example encodes: one vector, one observation and one three-column matrix,
// all on dimension "obs".
DataSchema example_schema() {
  return DataSchema{{{"x", SlotKind::Vector{}, "obs"}},
                    {{"y", SlotKind::Observation{"y"}, "obs"}},
                    {{"X", SlotKind::Matrix{3}, "obs"}}};
}

TEST(DataSchemaJson, WritesCompactFormAndReadsItBack) {
  // Compared as whole strings, so field order, quoting and spacing must all match example byte for
  // byte.
  EXPECT_EQ(to_json(example_schema()), example);
  auto back = schema_from_json(example);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, example_schema());

  // An empty schema still writes all three arrays, and that text reads back as an empty schema.
  EXPECT_EQ(to_json(DataSchema{}), R"({"vectors":[],"observations":[],"matrices":[]})");
  EXPECT_EQ(*schema_from_json(R"({"vectors":[],"observations":[],"matrices":[]})"), DataSchema{});

  // Escapes in keys and names survive the round trip.
  DataSchema odd{{{"a\"b\\c\n", SlotKind::Vector{}, "d\u00e9"}}, {{"y", SlotKind::Observation{"\t"}, "o"}}, {}};
  EXPECT_EQ(*schema_from_json(to_json(odd)), odd);
}

// Each case is input the writer never produces, and each must still read as example_schema.
TEST(DataSchemaJson, AcceptsOtherReadableForms) {
  struct Case {
    const char* what;
    const char* text;
  } cases[] = {
      {"keys in any order, whitespace",
       " {\"matrices\" : [ {\"dim\":\"obs\",\"kind\":{\"Matrix\":{\"n_cols\":3}},\"key\":\"X\"} ],\n"
       "\t\"observations\":[[\"y\",{\"Observation\":[\"y\"]},\"obs\"]],\r\"vectors\":[{\"key\":\"x\",\"kind\":{\"Vector\":null},\"dim\":\"obs\"}]} "},
      {"array forms",
       R"([[["x","Vector","obs"]],[["y",{"Observation":{"likelihood":"y"}},"obs"]],[["X",{"Matrix":[3]},"obs"]]])"},
  };
  // ASSERT stops at the first refused case, and the streamed text names which case it was.
  for (const Case& c : cases) {
    auto s = schema_from_json(c.text);
    ASSERT_TRUE(s) << c.what << ": " << s.error().message();
    EXPECT_EQ(*s, example_schema()) << c.what;
  }
}

// n_cols must be a JSON integer that fits in an unsigned 64-bit value, so 0 is accepted as well as
// the largest value.
TEST(DataSchemaJson, ColumnCounts) {
  // The raw text is spliced into the n_cols position, so malformed numbers reach the number parser
  // unchanged.
  auto with_cols = [](const std::string& n) {
    return R"({"vectors":[],"observations":[],"matrices":[{"key":"X","kind":{"Matrix":{"n_cols":)" + n +
           R"(}},"dim":"obs"}]})";
  };
  EXPECT_EQ(schema_from_json(with_cols("0"))->matrices[0].kind, SlotKind(SlotKind::Matrix{0}));
  // 18446744073709551615 is 2^64 - 1, the largest std::uint64_t.
  EXPECT_EQ(schema_from_json(with_cols("18446744073709551615"))->matrices[0].kind,
            SlotKind(SlotKind::Matrix{18446744073709551615ULL}));
  // Each of these is refused: a float even with a zero fraction, a negative, exponent notation,
  // 2^64 (one past the maximum), a quoted number and null.
  for (const char* bad : {"2.0", "-1", "1e3", "18446744073709551616", "\"3\"", "null"}) {
    EXPECT_FALSE(schema_from_json(with_cols(bad))) << bad;
  }
}

// Messages name the offending field, variant, type or length, and list what would have been
// accepted.
TEST(DataSchemaJson, RefusalMessages) {
  // Wraps one slot text as the only vector of an otherwise empty schema.
  auto schema_with_vector = [](const std::string& slot) {
    return R"({"vectors":[)" + slot + R"(],"observations":[],"matrices":[]})";
  };
  // Puts a kind text into a slot that is otherwise valid, so only the kind can cause the error.
  auto schema_with_kind = [&](const std::string& kind) {
    return schema_with_vector(R"({"key":"x","kind":)" + kind + R"(,"dim":"obs"})");
  };
  // With only observations present the reported field is vectors, and a four-element top-level
  // array fails as trailing characters rather than as a length error.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"vectors":[],"observations":[],"matrices":[],"extra":[]})",
       "unknown field `extra`, expected one of `vectors`, `observations`, `matrices`"},
      {schema_with_vector(R"({"key":"x","kind":"Vector","dim":"obs","size":1})"),
       "unknown field `size`, expected one of `key`, `kind`, `dim`"},
      {schema_with_kind(R"({"Observation":{"name":"y"}})"), "unknown field `name`, expected `likelihood`"},
      {schema_with_kind(R"({"Matrix":{"cols":2}})"), "unknown field `cols`, expected `n_cols`"},
      {schema_with_vector(R"({"key":"x","key":"y","kind":"Vector","dim":"obs"})"), "duplicate field `key`"},
      {schema_with_vector(R"({"key":"x","kind":"Vector"})"), "missing field `dim`"},
      {R"({"observations":[]})", "missing field `vectors`"},
      {schema_with_kind(R"("vector")"), "unknown variant `vector`, expected one of `Vector`, `Observation`, `Matrix`"},
      {schema_with_kind(R"({"Scalar":null})"),
       "unknown variant `Scalar`, expected one of `Vector`, `Observation`, `Matrix`"},
      {schema_with_kind(R"("Observation")"), "invalid type: unit variant, expected struct variant"},
      {schema_with_kind(R"("Matrix")"), "invalid type: unit variant, expected struct variant"},
      {"3", "invalid type: integer `3`, expected struct DataSchema"},
      {schema_with_vector(R"("x")"), "invalid type: string \"x\", expected struct DataSlot"},
      {schema_with_kind(R"({"Observation":5})"),
       "invalid type: integer `5`, expected struct variant SlotKind::Observation"},
      {schema_with_kind(R"({"Matrix":"3"})"), "invalid type: string \"3\", expected struct variant SlotKind::Matrix"},
      {R"([[],[]])", "invalid length 2, expected struct DataSchema with 3 elements"},
      {schema_with_vector(R"(["x","Vector"])"), "invalid length 2, expected struct DataSlot with 3 elements"},
      {schema_with_kind(R"({"Observation":[]})"),
       "invalid length 0, expected struct variant SlotKind::Observation with 1 element"},
      {schema_with_kind(R"({"Matrix":[]})"), "invalid length 0, expected struct variant SlotKind::Matrix with 1 element"},
      {R"([[],[],[],[]])", "trailing characters"},
  };
  // read_error strips the position, so each message is compared only up to " at line ".
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;

  // Positions are reported.
  auto e = schema_from_json("{\n\"vectors\":[],\"observations\":[],\"matrices\":[],\"x\":1}");
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message().find(" at line 2 column "), std::string::npos) << e.error().message();
}

}  // namespace
