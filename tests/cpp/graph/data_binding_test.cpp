// Data schema operations, binding of named inputs and checks of a binding against a graph.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/data.hpp"
#include "core/graph/graph.hpp"

namespace {

using namespace zorvik_core;
using namespace std::string_literals;
using data::BindError;
using data::DataBinding;
using data::DataInputs;
using data::DataSchema;
using data::DataSlot;
using data::MatrixBinding;
using data::Payload;
using data::SlotKind;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Each call allocates fresh shared storage, so two payloads built from equal numbers never compare
// equal by pointer; the pointer-identity checks below rely on this.
Payload vec(std::vector<double> v) { return std::make_shared<const std::vector<double>>(std::move(v)); }

// Rows and columns are stored as given and not checked against the value count, which lets cases
// declare shapes that disagree with their data, such as 2x3 over five values.
MatrixBinding mat(std::uint64_t rows, std::uint64_t cols, std::vector<double> v) {
  return MatrixBinding{vec(std::move(v)), rows, cols};
}

// The dimension defaults to "obs", the one shared by y, x and X in the fixture, so their lengths
// are compared with one another; g is put on "group" to keep it apart.
DataSlot vector_slot(std::string key, std::string dim = "obs") { return {std::move(key), SlotKind::Vector{}, std::move(dim)}; }
DataSlot obs_slot(std::string key, std::string likelihood, std::string dim = "obs") {
  return {std::move(key), SlotKind::Observation{std::move(likelihood)}, std::move(dim)};
}
DataSlot matrix_slot(std::string key, std::uint64_t cols, std::string dim = "obs") {
  return {std::move(key), SlotKind::Matrix{cols}, std::move(dim)};
}

// Reduces a bind result to "ok" or its error text, with schema id "0"; strictness and finite
// checking default to on, matching most cases.
std::string bind_message(const DataSchema& schema, DataInputs inputs, bool strict = true, bool check_finite = true) {
  auto b = DataBinding::bind(schema, std::move(inputs), "0", strict, check_finite);
  return b ? std::string("ok") : b.error().message();
}

// ---------------------------------------------------------------- schema

TEST(DataSchema, KindTextForms) {
  EXPECT_EQ(SlotKind(SlotKind::Vector{}).text(), "Vector");
  EXPECT_EQ(SlotKind(SlotKind::Matrix{3}).text(), "Matrix { n_cols: 3 }");
  EXPECT_EQ(SlotKind(SlotKind::Observation{"y_lik"}).text(), "Observation { likelihood: \"y_lik\" }");
  // The s suffix keeps the embedded NUL inside the std::string, so all six special characters
  // reach text() and come back as backslash escapes, with NUL shown as \0.
  EXPECT_EQ(SlotKind(SlotKind::Observation{"a\"b\\c\td\r\n\0"s}).text(),
            "Observation { likelihood: \"a\\\"b\\\\c\\td\\r\\n\\0\" }");
  // Non-printable characters and combining marks are shown by code point; printable non-ASCII stays.
  EXPECT_EQ(SlotKind(SlotKind::Observation{"e\u0301\x07\u00e9"}).text(),
            "Observation { likelihood: \"e\\u{301}\\u{7}\u00e9\" }");
}

TEST(DataSchema, RequiredKeysListObservationsThenVectorsThenMatrices) {
  DataSchema s{{vector_slot("x"), vector_slot("g")},
               {obs_slot("y", "y"), obs_slot("w", "w")},
               {matrix_slot("X", 2), matrix_slot("y", 1)}};
  // Keys come back observations first, then vectors, then matrices, each in slot order, and
  // duplicates are kept: "y" names both an observation and a matrix, so six keys appear.
  EXPECT_EQ(s.required_keys(), (std::vector<std::string>{"y", "w", "x", "g", "X", "y"}));
  EXPECT_TRUE(DataSchema{}.required_keys().empty());
}

TEST(DataSchema, EqualityComparesEverySlotInOrder) {
  // Each variant below differs from base in one respect (a dim, slot order, likelihood name,
  // column count, slot kind or slot count), and each must compare unequal.
  const DataSchema base{{vector_slot("x"), vector_slot("g")}, {obs_slot("y", "y")}, {matrix_slot("X", 3)}};
  DataSchema same = base;
  EXPECT_EQ(base, same);
  DataSchema other_dim = base;
  other_dim.vectors[1].dim = "group";
  DataSchema swapped = base;
  std::swap(swapped.vectors[0], swapped.vectors[1]);
  DataSchema other_likelihood = base;
  other_likelihood.observations[0].kind = SlotKind::Observation{"z"};
  DataSchema other_cols = base;
  other_cols.matrices[0].kind = SlotKind::Matrix{4};
  DataSchema other_kind = base;
  other_kind.vectors[0].kind = SlotKind::Matrix{0};
  DataSchema longer = base;
  longer.matrices.push_back(matrix_slot("Z", 1));
  for (const DataSchema* s : {&other_dim, &swapped, &other_likelihood, &other_cols, &other_kind, &longer}) {
    EXPECT_NE(base, *s);
  }
}

TEST(EditDistance, Levenshtein) {
  struct Case {
    const char* a;
    const char* b;
    std::uint64_t d;
  } cases[] = {
      {"", "", 0},         {"abc", "", 3},        {"", "abcd", 4},      {"beta", "betta", 1},
      {"bet", "betta", 2}, {"ab", "ba", 2},       {"Beta", "beta", 1},  {"kitten", "sitting", 3},
      {"é", "e", 2},       {"flaw", "lawn", 2},
  };
  // Both argument orders are checked, so each distance must be symmetric. "ab"/"ba" giving 2 shows
  // no transposition step, "Beta"/"beta" giving 1 shows case matters, and "é"/"e" giving 2 shows
  // the distance counts UTF-8 bytes, one substitution plus one deletion.
  for (const Case& c : cases) {
    EXPECT_EQ(data::edit_distance(c.a, c.b), c.d) << c.a << " / " << c.b;
    EXPECT_EQ(data::edit_distance(c.b, c.a), c.d) << c.b << " / " << c.a;
  }
}

// ---------------------------------------------------------------- bind

// y observed (dimension obs), x a covariate along obs, g a group-level vector, X a 2-column matrix along obs.
DataSchema fixture_schema() {
  // Four slots: x along obs, g along its own "group" dimension, y observed under likelihood name
  // "y_lik", and X with two columns along obs.
  return DataSchema{{vector_slot("x"), vector_slot("g", "group")}, {obs_slot("y", "y_lik")}, {matrix_slot("X", 2)}};
}

// Matches the fixture schema: y, x and X each have four entries along obs (X as 4x2 with eight
// values), while g has two because its dimension is separate.
DataInputs fixture_inputs() {
  DataInputs in;
  in.vectors["y"] = vec({1, 2, 3, 4});
  in.vectors["x"] = vec({0.5, 0.5, 0.5, 0.5});
  in.vectors["g"] = vec({0, 2});
  in.matrices["X"] = mat(4, 2, {1, 2, 3, 4, 5, 6, 7, 8});
  return in;
}

// Each case edits a fresh copy of the fixture inputs, and the expected text shows which check
// fires first when several could.
TEST(Bind, MessagesInCheckOrder) {
  struct Case {
    const char* what;
    void (*edit)(DataInputs&);
    std::string message;
  } cases[] = {
      {"missing observation", [](DataInputs& in) { in.vectors.erase("y"); },
       "missing required Observation { likelihood: \"y_lik\" } data key 'y'"},
      {"missing matrix", [](DataInputs& in) { in.matrices.erase("X"); },
       "missing required Matrix { n_cols: 2 } data key 'X'"},
      {"vector given as matrix",
       [](DataInputs& in) {
         in.vectors.erase("x");
         // Supplying x only among the matrices is reported as a kind mismatch naming both kinds,
         // not as a missing key.
         in.matrices["x"] = mat(2, 2, {1, 2, 3, 4});
       },
       "data key 'x' has kind Matrix { n_cols: 2 }, expected Vector"},
      {"matrix given as vector",
       [](DataInputs& in) {
         in.matrices.erase("X");
         in.vectors["X"] = vec({1});
       },
       "data key 'X' has kind Vector, expected Matrix { n_cols: 2 }"},
      {"missing before unexpected",
       [](DataInputs& in) {
         in.vectors.erase("g");
         // g is missing and "aaa" is unexpected; the missing key wins, so required keys are
         // checked before extra ones.
         in.vectors["aaa"] = vec({1});
       },
       "missing required Vector data key 'g'"},
      {"unexpected, no close key", [](DataInputs& in) { in.vectors["zzzzz"] = vec({1}); },
       "unexpected data key 'zzzzz'"},
      {"unexpected, suggestion",
       [](DataInputs& in) {
         // Both extra keys are reported through 'xx' alone. Its suggestion is 'X', not 'x' at
         // distance 1: 'X' sorts first in byte order and is within two edits (replace x with X,
         // drop one x).
         in.vectors["xx"] = vec({1});
         in.vectors["zzzzz"] = vec({1});
       },
       "unexpected data key 'xx'; did you mean 'X'?"},
      {"matrix key among vectors is unexpected even if it names a matrix slot",
       [](DataInputs& in) { in.vectors["X"] = vec({1}); }, "unexpected data key 'X'; did you mean 'X'?"},
      {"empty", [](DataInputs& in) { in.vectors["g"] = vec({}); }, "data key 'g' must not be empty"},
      {"length from the first key of the dimension", [](DataInputs& in) { in.vectors["x"] = vec({1, 2, 3, 4, 5}); },
       "'x' has length 5, expected 4 (from 'y')"},
      {"matrix rows count along the dimension", [](DataInputs& in) { in.matrices["X"] = mat(3, 2, {1, 2, 3, 4, 5, 6}); },
       "'X' has length 3, expected 4 (from 'y')"},
      {"shape before columns and lengths", [](DataInputs& in) { in.matrices["X"] = mat(2, 3, {1, 2, 3, 4, 5}); },
       "matrix 'X' declares shape 2x3 but contains 5 values"},
      {"shape overflow",
       [](DataInputs& in) { in.matrices["X"] = mat(std::uint64_t{1} << 33, std::uint64_t{1} << 31, {1}); },
       "matrix 'X' declares shape 8589934592x2147483648 but contains 1 values"},
      {"columns", [](DataInputs& in) { in.matrices["X"] = mat(4, 3, std::vector<double>(12, 1.0)); },
       "matrix 'X' has 3 columns, expected 2"},
      {"empty matrix", [](DataInputs& in) { in.matrices["X"] = mat(0, 2, {}); }, "data key 'X' must not be empty"},
      {"non-finite observation first", [](DataInputs& in) {
         // The non-finite value in y at index 3 is reported even though x holds NaN at index 0, so
         // observations are scanned before vectors.
         in.vectors["y"] = vec({1, 2, 3, inf});
         in.vectors["x"] = vec({nan, 0, 0, 0});
       },
       "data key 'y' contains non-finite value inf at flat index 3"},
      {"non-finite vector", [](DataInputs& in) { in.vectors["x"] = vec({0, nan, 0, 0}); },
       "data key 'x' contains non-finite value NaN at flat index 1"},
      {"non-finite matrix, flat index", [](DataInputs& in) { in.matrices["X"] = mat(4, 2, {1, 2, 3, 4, 5, -inf, 7, 8}); },
       "data key 'X' contains non-finite value -inf at flat index 5"},
  };
  // A fresh schema and fresh inputs for every case keep one case's edit from leaking into the
  // next.
  for (const Case& c : cases) {
    DataInputs in = fixture_inputs();
    c.edit(in);
    EXPECT_EQ(bind_message(fixture_schema(), std::move(in)), c.message) << c.what;
  }
}

TEST(Bind, SuggestionIsFirstRequiredKeyWithinTwoInByteOrder) {
  DataSchema s{{vector_slot("beta"), vector_slot("alpha")}, {}, {}};
  DataInputs in;
  in.vectors["alpha"] = vec({1});
  in.vectors["beta"] = vec({1});
  in.vectors["zeta"] = vec({1});
  in.vectors["betta"] = vec({1});
  // zeta and betta are both extra, and betta is the one reported; its suggestion is beta, one edit
  // away, while alpha is far.
  EXPECT_EQ(bind_message(s, in), "unexpected data key 'betta'; did you mean 'beta'?");

  DataSchema s2{{vector_slot("beta"), vector_slot("bet")}, {}, {}};
  DataInputs in2;
  in2.vectors["bet"] = vec({1});
  in2.vectors["beta"] = vec({1});
  in2.vectors["betta"] = vec({1});
  // "betta" is one edit from "beta" and two from "bet", yet "bet" is suggested: it sorts before
  // "beta" and is within two, so the first key in byte order wins over the nearest.
  EXPECT_EQ(bind_message(s2, in2), "unexpected data key 'betta'; did you mean 'bet'?");

  // Without strict checking, keys no slot expects are ignored (even non-finite ones).
  in2.vectors["betta"] = vec({nan});
  // With strict off, the NaN in betta does not fail the finite check, so the check only covers
  // keys bound to slots.
  EXPECT_EQ(bind_message(s2, in2, false), "ok");
}

TEST(Bind, EmptySchemaBindsAnythingUnlessStrict) {
  DataInputs in;
  in.vectors["a"] = vec({1, 2});
  in.matrices["M"] = mat(1, 1, {3});
  auto b = DataBinding::bind(DataSchema{}, in, "cell", false, true);
  ASSERT_TRUE(b);
  // With no slot to take a count from, n_obs comes out as 1.
  EXPECT_EQ(b->n_obs, 1u);
  EXPECT_TRUE(b->vectors.empty() && b->observations.empty() && b->matrices.empty());
  // In strict mode the same inputs are refused; no suggestion follows because the empty schema
  // requires no keys.
  EXPECT_EQ(bind_message(DataSchema{}, in), "unexpected data key 'M'");
}

TEST(Bind, SharesTheCallersArraysAndRecordsSchemaIdAndCount) {
  DataInputs in = fixture_inputs();
  const Payload y = in.vectors["y"];
  const Payload x = in.vectors["x"];
  const Payload xm = in.matrices["X"].values;
  auto b = DataBinding::bind(fixture_schema(), in, std::string("dataset-7"), true, true);
  ASSERT_TRUE(b);
  // Pointer equality shows that binding keeps the caller's arrays instead of copying them.
  EXPECT_EQ(b->observations.at(0).get(), y.get());
  EXPECT_EQ(b->vectors.at(0).get(), x.get());
  EXPECT_EQ(b->matrices.at(0).values.get(), xm.get());
  EXPECT_EQ(b->matrices.at(0).rows, 4u);
  EXPECT_EQ(b->schema, fixture_schema());
  EXPECT_EQ(b->id, "dataset-7");
  EXPECT_EQ(b->n_obs, 4u);

  // n_obs falls back to the first vector, then to the first matrix's rows.
  DataSchema only_vectors{{vector_slot("g", "group")}, {}, {matrix_slot("X", 2)}};
  DataInputs in2;
  in2.vectors["g"] = vec({1, 2, 3});
  in2.matrices["X"] = mat(5, 2, std::vector<double>(10, 0.0));
  // Without observations, n_obs is taken from g's length 3 rather than X's 5 rows; the two lie
  // along different dimensions, so no length clash arises.
  EXPECT_EQ(DataBinding::bind(only_vectors, in2, "0", true, true)->n_obs, 3u);
  only_vectors.vectors.clear();
  in2.vectors.clear();
  // With the vectors gone as well, the count falls back to X's row count of 5.
  EXPECT_EQ(DataBinding::bind(only_vectors, in2, "0", true, true)->n_obs, 5u);
}

TEST(Bind, NonFiniteValuesPassWhenUnchecked) {
  DataInputs in = fixture_inputs();
  in.vectors["x"] = vec({nan, inf, -inf, 0});
  // With finite checking off, bind accepts NaN and both infinities in x.
  EXPECT_EQ(bind_message(fixture_schema(), in, true, false), "ok");
}

TEST(Bind, SharesPayloadWith) {
  auto a = DataBinding::bind(fixture_schema(), fixture_inputs(), "a", true, true);
  auto c = DataBinding::bind(fixture_schema(), fixture_inputs(), "c", true, true);
  ASSERT_TRUE(a && c);
  const DataBinding copy = *a;
  for (const char* key : {"y", "x", "g", "X"}) {
    // Copying a DataBinding keeps the same payload pointers, so the copy shares every key, while c
    // holds equal numbers in separate storage.
    EXPECT_TRUE(a->shares_payload_with(copy, key)) << key;
    EXPECT_FALSE(a->shares_payload_with(*c, key)) << key;  // equal contents, other storage
  }
  EXPECT_FALSE(a->shares_payload_with(copy, "nothing"));

  // A key held as a vector by one binding and as a matrix by the other is not shared.
  DataInputs in;
  // a's first vector storage is bound under key "k", a key that a itself lacks; since sharing is
  // looked up by key, the same storage still does not count as shared.
  in.vectors["k"] = a->vectors[0];
  auto as_vector = DataBinding::bind(DataSchema{{vector_slot("k")}, {}, {}}, in, "v", true, true);
  ASSERT_TRUE(as_vector);
  EXPECT_FALSE(as_vector->shares_payload_with(*a, "k"));
}

// ---------------------------------------------------------------- validate_for and from_graph

graph::Node node(graph::Op op, std::uint64_t id, std::optional<std::string> name = std::nullopt) {
  return graph::Node{std::move(op), std::move(name), id};
}

// A graph over the fixture schema: group indices in g gather a 3-coordinate span, y observed by `family`.
graph::Graph fixture_graph(LikelihoodFamily family = LikelihoodFamily::Normal, std::uint64_t groups = 3) {
  // Node 0 reads data vector slot 1 (g), node 1 gathers over `groups` groups, and node 3 scores
  // observation slot 0 under `family`; `groups` sets the upper bound in the index messages, [0, 3)
  // by default.
  graph::Graph g;
  g.schema = fixture_schema();
  g.vectors = {{0.5, 0.5, 0.5, 0.5}, {0, 2}};
  g.observations = {{1, 2, 3, 4}};
  g.matrices = {graph::MatrixData{{1, 2, 3, 4, 5, 6, 7, 8}, 4, 2}};
  g.dim = 3;
  g.nodes.push_back(node(graph::op::Data{1}, 0, "g"));
  g.nodes.push_back(node(graph::op::Gather{0, groups, 0}, 1));
  g.nodes.push_back(node(graph::op::Const{1.0}, 2));
  g.nodes.push_back(node(graph::op::ObsLogp{family, 1, 2, 0}, 3));
  g.logp_terms = {3};
  return g;
}

// Builds a binding by hand from the graph's stored data, in fresh payloads with n_obs fixed at 4,
// so validate_for can be tested apart from bind.
DataBinding fixture_binding(const graph::Graph& g) {
  DataBinding b;
  for (const auto& v : g.vectors) b.vectors.push_back(vec(v));
  for (const auto& v : g.observations) b.observations.push_back(vec(v));
  for (const auto& m : g.matrices) b.matrices.push_back(mat(m.rows, m.cols, m.values));
  b.schema = g.schema;
  b.n_obs = 4;
  return b;
}

std::string validate_message(const DataBinding& b, const graph::Graph& g) {
  auto r = b.validate_for(g);
  return r ? std::string("ok") : r.error().message();
}

// Cases are listed in the order validate_for checks them; each edits a fresh binding built from
// the same graph.
TEST(ValidateFor, StructuralChecksInOrder) {
  const graph::Graph g = fixture_graph();
  struct Case {
    const char* what;
    void (*edit)(DataBinding&);
    std::string message;
  } cases[] = {
      {"fits", [](DataBinding&) {}, "ok"},
      {"schema", [](DataBinding& b) { b.schema.vectors[0].dim = "other"; },
       "binding was created for a different data schema"},
      {"length names the dimension", [](DataBinding& b) { b.vectors[0] = vec({1, 2, 3, 4, 5}); },
       "'x' has length 5, expected 4 (from 'obs')"},
      {"matrix rows along the dimension", [](DataBinding& b) { b.matrices[0].rows = 2; },
       "'X' has length 2, expected 4 (from 'obs')"},
      {"empty vector", [](DataBinding& b) { b.vectors[1] = vec({}); }, "data key 'g' must not be empty"},
      {"matrix without columns", [](DataBinding& b) { b.matrices[0] = mat(4, 0, {}); },
       "data key 'X' must not be empty"},
      {"extra matrix beyond the schema", [](DataBinding& b) { b.matrices.push_back(mat(0, 1, {})); },
       "data key 'matrix slot 1' must not be empty"},
      {"matrix shape", [](DataBinding& b) { b.matrices[0] = mat(4, 2, {1, 2, 3}); },
       "matrix 'binding matrix slot 0' declares shape 4x2 but contains 3 values"},
  };
  for (const Case& c : cases) {
    DataBinding b = fixture_binding(g);
    c.edit(b);
    EXPECT_EQ(validate_message(b, g), c.message) << c.what;
  }

  // Empty observation data is reported before empty vector data.
  DataBinding b = fixture_binding(g);
  b.vectors[1] = vec({});
  b.observations[0] = vec({});
  graph::Graph g2 = g;
  // Giving every slot its own dimension stops the empty y from failing a length comparison first,
  // so the emptiness check decides and reports the observation before the empty g.
  g2.schema.vectors[0].dim = "x";
  g2.schema.observations[0].dim = "y";
  g2.schema.matrices[0].dim = "X";
  b.schema = g2.schema;
  EXPECT_EQ(validate_message(b, g2), "data key 'y' must not be empty");
}

TEST(ValidateFor, GroupIndices) {
  struct Case {
    std::vector<double> indices;
    std::string message;
  } cases[] = {
      {{0, 2.0, -0.0, 1}, "ok"},
      {{0, 3}, "group indices in 'g' must be integers in [0, 3); found 3 at index 1"},
      {{1.5, 0}, "group indices in 'g' must be integers in [0, 3); found 1.5 at index 0"},
      {{0, 0, nan}, "group indices in 'g' must be integers in [0, 3); found NaN at index 2"},
      {{-1}, "group indices in 'g' must be integers in [0, 3); found -1 at index 0"},
      {{inf}, "group indices in 'g' must be integers in [0, 3); found inf at index 0"},
  };
  const graph::Graph g = fixture_graph();
  // Indices must be whole numbers in [0, groups); 2.0 and -0.0 pass, and the first value breaking
  // the rule is reported together with its position.
  for (const Case& c : cases) {
    DataBinding b = fixture_binding(g);
    b.vectors[1] = vec(c.indices);
    EXPECT_EQ(validate_message(b, g), c.message);
  }
  // With no schema slot for the index data, the message names the slot by position.
  graph::Graph g2 = fixture_graph();
  // Dropping g's slot and data, then appending index data, leaves vector slot 1 without a schema
  // slot, so the message uses the positional name.
  g2.schema.vectors.pop_back();
  g2.vectors.pop_back();
  DataBinding b = fixture_binding(g2);
  b.vectors.push_back(vec({0, 5}));
  EXPECT_EQ(validate_message(b, g2),
            "group indices in 'data vector slot 1' must be integers in [0, 3); found 5 at index 1");
}

TEST(ValidateFor, ObservedValuesByFamily) {
  using F = LikelihoodFamily;
  struct Case {
    F family;
    std::vector<double> y;
    std::string message;
  } cases[] = {
      {F::Normal, {-1, 0.5, 2, 1e300}, "ok"},
      {F::Normal, {1, nan, 0, 0}, "Normal likelihood 'y_lik' requires finite observed values; found NaN at index 1"},
      {F::BernoulliLogit, {0, 1, -0.0, 1}, "ok"},
      {F::BernoulliLogit, {0, 1, 0.5, 1},
       "Bernoulli-logit likelihood 'y_lik' requires binary (0 or 1) observed values; found 0.5 at index 2"},
      {F::PoissonLog, {0, 3, -0.0, 1e15}, "ok"},
      {F::PoissonLog, {0, 2.5, 0, 0},
       "Poisson-log likelihood 'y_lik' requires non-negative integers observed values; found 2.5 at index 1"},
      {F::PoissonLog, {-1, 0, 0, 0},
       "Poisson-log likelihood 'y_lik' requires non-negative integers observed values; found -1 at index 0"},
      {F::ExponentialLog, {0, 0.1, -0.0, 7}, "ok"},
      {F::ExponentialLog, {0, 0, 0, -0.1},
       "Exponential likelihood 'y_lik' requires non-negative observed values; found -0.1 at index 3"},
      {F::LogNormal, {0.1, 1, 2, 3}, "ok"},
      {F::LogNormal, {0.1, 0, 2, 3},
       "LogNormal likelihood 'y_lik' requires strictly positive observed values; found 0 at index 1"},
      {F::LogNormal, {0.1, inf, 2, 3},
       "LogNormal likelihood 'y_lik' requires strictly positive observed values; found inf at index 1"},
      {F::NegativeBinomialLog, {0, 4, 9, 2}, "ok"},
      {F::NegativeBinomialLog, {0, 4, 9, -inf},
       "NegativeBinomial likelihood 'y_lik' requires non-negative integers observed values; found -inf at index 3"},
  };
  // Each family sets its own rule for observed values: Normal needs finite values (1e300 passes),
  // Bernoulli-logit needs 0 or 1, Poisson and negative binomial need whole numbers of at least
  // zero, Exponential needs values of at least zero, LogNormal needs finite values above zero.
  // -0.0 passes wherever zero does.
  for (const Case& c : cases) {
    const graph::Graph g = fixture_graph(c.family);
    DataBinding b = fixture_binding(g);
    b.observations[0] = vec(c.y);
    EXPECT_EQ(validate_message(b, g), c.message) << static_cast<int>(c.family);
  }
}

TEST(ValidateFor, ObservationSlotFallbacks) {
  // A slot of another kind in the observation list: the family name stands in for the likelihood name.
  graph::Graph g = fixture_graph(LikelihoodFamily::BernoulliLogit);
  // With the observation slot recast as a Vector, no likelihood name is available, so the family
  // name fills both places in the message.
  g.schema.observations[0].kind = SlotKind::Vector{};
  DataBinding b = fixture_binding(g);
  b.observations[0] = vec({2, 0, 0, 0});
  EXPECT_EQ(validate_message(b, g),
            "Bernoulli-logit likelihood 'Bernoulli-logit' requires binary (0 or 1) observed values; found 2 at index 0");

  // An observation term reading a slot the binding lacks.
  graph::Graph g2 = fixture_graph();
  // Pointing the observation term at slot 1, which the one-observation binding lacks, is reported
  // as a schema mismatch.
  std::get<graph::op::ObsLogp>(g2.nodes[3].op).slot = 1;
  EXPECT_EQ(validate_message(fixture_binding(g2), g2), "binding was created for a different data schema");
}

TEST(ValidateFor, NonFiniteDataOnlyMattersWhereAFamilyOrGatherReadsIt) {
  const graph::Graph g = fixture_graph();
  DataInputs in = fixture_inputs();
  in.vectors["x"] = vec({nan, inf, 0, 0});
  // Bound with finite checking off; validate_for then passes the NaN and inf in x because no
  // family or gather reads x.
  auto b = DataBinding::bind(g.schema, in, "0", true, false);
  ASSERT_TRUE(b);
  EXPECT_EQ(validate_message(*b, g), "ok");
  in.vectors["y"] = vec({1, 2, nan, 4});
  b = DataBinding::bind(g.schema, in, "0", true, false);
  ASSERT_TRUE(b);
  // The NaN in y is caught by the Normal family's rule during validation, even though bind let it
  // through.
  EXPECT_EQ(validate_message(*b, g), "Normal likelihood 'y_lik' requires finite observed values; found NaN at index 2");
}

TEST(FromGraph, CopiesStoredDataOnceAndValidates) {
  const graph::Graph g = fixture_graph();
  // from_graph copies the graph's stored vectors, observations and matrices into a binding with id
  // "0" and n_obs 4, then validates it.
  auto b = DataBinding::from_graph(g);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id, "0");
  EXPECT_EQ(b->n_obs, 4u);
  EXPECT_EQ(b->schema, g.schema);
  EXPECT_EQ(*b->vectors[1], g.vectors[1]);
  EXPECT_EQ(*b->observations[0], g.observations[0]);
  EXPECT_EQ(*b->matrices[0].values, g.matrices[0].values);
  EXPECT_EQ(b->matrices[0].cols, 2u);

  graph::Graph bad = fixture_graph(LikelihoodFamily::PoissonLog);
  bad.observations[0][2] = 2.5;
  // The 2.5 breaks the Poisson rule, so from_graph fails with the same message validate_for gives.
  auto e = DataBinding::from_graph(bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "Poisson-log likelihood 'y_lik' requires non-negative integers observed values; found 2.5 at index 2");

  // A structure-only graph has no data for its slots.
  graph::Graph empty = fixture_graph();
  empty.vectors.clear();
  empty.observations.clear();
  empty.matrices.clear();
  // With every data array cleared, the binding has fewer slots than the schema, which is reported
  // as a schema mismatch.
  auto s = DataBinding::from_graph(empty);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "binding was created for a different data schema");
}

}  // namespace
