// The JSON form of specifications: byte-exact documents, round trips, tolerated variations, every reader
// message, and the writer's refusal of texts its reader refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "core/model/spec_json.hpp"
#include "platform/json/records.hpp"
#include "model/model_test_support.hpp"

namespace {

using namespace model_test;
namespace json = zorvik_platform::json;

// A document in the writer's own form. Members come in the order dimensions, potentials,
// deterministics, priors, likelihoods, with no whitespace and doubles written with a fractional
// part, so reading it and writing it back must return these exact bytes.
constexpr std::string_view minimal_document =
    R"({"dimensions":{"y":"obs"},"potentials":[],"deterministics":[],"priors":[{"Normal":{"name":"mu","mu":{"Const":0.0},"sigma":{"Const":10.0}}},{"HalfNormal":{"name":"sigma","sigma":{"Const":2.5}}}],"likelihoods":[{"family":"Normal","name":"y","mu_expr":{"Param":"mu"},"sigma":{"Param":"sigma"},"observed_key":"y"}]})";

// The smallest document the reader accepts: all five members are required, as the
// missing-likelihoods case below shows.
constexpr std::string_view empty_document =
    R"({"dimensions":{},"potentials":[],"deterministics":[],"priors":[],"likelihoods":[]})";

// Every prior kind, every expression kind, every family, sorted dimension keys, escaped names and the number
// layout of the writer.
constexpr std::string_view full_document =
    R"({"dimensions":{"A":"upper","a":"lower","ab":"longer","b\"q":"quote"},)"
    R"("potentials":[["pot",{"Sum":{"Binary":["Mul",{"Const":2.0},{"Data":"x"}]}}]],)"
    R"("deterministics":[["d1",{"Unary":["Softplus",{"Gather":{"param_name":"g","data_key":"grp"}}]}],)"
    R"(["d2",{"Add":[{"MatVec":{"param_name":"w","data_key":"X"}},{"ParamTimesData":{"param_name":"mu","data_key":"x"}}]}]],)"
    R"("priors":[{"Normal":{"name":"mu","mu":{"Const":-0.0},"sigma":{"Const":1e+16}}},)"
    R"({"HalfNormal":{"name":"tau","sigma":{"Const":1.5e-7}}},)"
    R"({"Exponential":{"name":"r","rate":{"Param":"tau"}}},)"
    R"({"LogNormal":{"name":"l","mu":{"Param":"mu"},"sigma":{"Param":"tau"}}},)"
    R"({"StudentT":{"name":"t","nu":3.0,"mu":0.1,"sigma":100000.0}},)"
    R"({"Uniform":{"name":"u","lower":-1.0,"upper":0.00001}},)"
    R"({"Bernoulli":{"name":"z","p":0.5}},)"
    R"({"Poisson":{"name":"k","lam":2.0}},)"
    R"({"Gamma":{"name":"ga","alpha":2.0,"beta":3.0}},)"
    R"({"Beta":{"name":"be","alpha":0.5,"beta":0.25}},)"
    R"({"VectorNormal":{"name":"g","n":18446744073709551615,"mu":0.0,"sigma":1.0}}],)"
    R"("likelihoods":[{"family":"Normal","name":"n\u0001\t\\é","mu_expr":{"Param":"mu"},"sigma":null,"observed_key":"y"},)"
    R"({"family":"BernoulliLogit","name":"b","mu_expr":{"Const":1.0},"sigma":{"Const":0.5},"observed_key":"yb"},)"
    R"({"family":"PoissonLog","name":"p","mu_expr":{"Data":"x"},"sigma":null,"observed_key":"yc"},)"
    R"({"family":"ExponentialLog","name":"e","mu_expr":{"Data":"x"},"sigma":null,"observed_key":"ye"},)"
    R"({"family":"LogNormal","name":"ln","mu_expr":{"Data":"x"},"sigma":{"Const":1.0},"observed_key":"yl"},)"
    R"({"family":"NegativeBinomialLog","name":"nb","mu_expr":{"Data":"x"},"sigma":{"Param":"r"},"observed_key":"yn"}]})";

// Reads a text that must succeed. On failure the reader's message is recorded and an empty spec is
// returned, so the remaining checks still run and fail visibly.
ModelSpec read_ok(std::string_view text) {
  auto r = model_spec_from_json(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : ModelSpec{};
}

// Writes a spec that must succeed, recording the writer's message and returning an empty string on
// failure.
std::string write_ok(const ModelSpec& spec) {
  auto r = model_spec_to_json(spec);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : std::string();
}

// Returns the reader's message, or the word ok when the text reads, so a case that wrongly
// succeeds fails its comparison with a readable difference.
std::string read_error(std::string_view text) {
  auto r = model_spec_from_json(text);
  return r ? std::string("ok") : r.error().message();
}

// Each document must survive reading then writing byte for byte. The written text must also read
// back to an equal spec, so reader and writer agree in both directions.
TEST(ModelSpecJson, DocumentsRoundTripByteForByte) {
  for (std::string_view doc : {minimal_document, empty_document, full_document}) {
    const ModelSpec spec = read_ok(doc);
    EXPECT_EQ(write_ok(spec), doc);
    EXPECT_EQ(read_ok(write_ok(spec)), spec);
  }
  // A default-constructed spec is written as the empty document, with every member present though
  // empty.
  EXPECT_EQ(write_ok(ModelSpec{}), empty_document);
}

// The full document's first likelihood name mixes escapes for a control character, a tab and a
// backslash with raw UTF-8 bytes, and all are decoded to bytes. The vector length is the largest
// uint64_t, read exactly rather than through a double.
TEST(ModelSpecJson, ReadsTheMinimalDocumentIntoRecords) {
  const ModelSpec spec = read_ok(minimal_document);
  EXPECT_EQ(spec.dimensions, (std::unordered_map<std::string, std::string>{{"y", "obs"}}));
  EXPECT_EQ(spec.priors, (std::vector<PriorSpec>{normal("mu", C(0), C(10)), half_normal("sigma", C(2.5))}));
  ASSERT_EQ(spec.likelihoods.size(), 1u);
  EXPECT_EQ(spec.likelihoods[0],
            likelihood(LikelihoodFamily::Normal, "y", param("mu"), SigmaSpec::param("sigma"), "y"));
  const ModelSpec full = read_ok(full_document);
  EXPECT_EQ(full.likelihoods[0].name, "n\x01\t\\\xC3\xA9");
  EXPECT_EQ(std::get<prior::VectorNormal>(full.priors.back().value).n, UINT64_MAX);
  // signbit is needed because -0.0 and 0.0 compare equal as doubles, so only the sign bit shows
  // the reader kept the negative zero.
  EXPECT_TRUE(std::signbit(std::get<prior::Normal>(full.priors[0].value).mu.as_const()->value));
}

// structure_definition keeps everything except the data: the vectors and matrices added here are
// absent from it. Its written text equals that of the full spec because the written form holds no
// data members.
TEST(ModelSpecJson, StructureDefinitionWritesLikeItsSpecification) {
  ModelSpec spec = read_ok(full_document);
  spec.vectors["x"] = {1, 2};
  spec.matrices["X"] = NamedMatrix{{1}, 1, 1};
  const ModelSpec structure = spec.structure_definition();
  EXPECT_TRUE(structure.vectors.empty());
  EXPECT_TRUE(structure.matrices.empty());
  EXPECT_EQ(write_ok(structure), write_ok(spec));
  // A specification without data is its own structure definition.
  EXPECT_EQ(read_ok(minimal_document).structure_definition(), read_ok(minimal_document));
}

// Texts the writer would not produce that read successfully and are written back in the writer's form.
TEST(ModelSpecJson, ToleratedVariationsAreWrittenBackInCanonicalForm) {
  // Each case pairs a text the reader accepts with the one canonical text it must be written back
  // as.
  const struct {
    std::string text;
    std::string canonical;
  } cases[] = {
      // Member order, whitespace, escaped keys, the positional form and integer syntax for doubles.
      {" {\"likelihoods\" : [ ] ,\n\t\"priors\":[{\"Normal\":{\"sigma\":{\"Const\":10},\"name\":\"mu\",\"mu\":{\"Const\":0}}}],"
       "\"deterministics\":[],\"potentials\":[],\"\\u0064imensions\":{\"y\":\"obs\"}}\r\n",
       R"({"dimensions":{"y":"obs"},"potentials":[],"deterministics":[],"priors":[{"Normal":{"name":"mu","mu":{"Const":0.0},"sigma":{"Const":10.0}}}],"likelihoods":[]})"},
      {R"([{},[],[],[{"Normal":["mu",{"Const":0.0},{"Const":10.0}]}],[["Normal","y",{"Param":"mu"},null,"y"]]])",
       R"({"dimensions":{},"potentials":[],"deterministics":[],"priors":[{"Normal":{"name":"mu","mu":{"Const":0.0},"sigma":{"Const":10.0}}}],"likelihoods":[{"family":"Normal","name":"y","mu_expr":{"Param":"mu"},"sigma":null,"observed_key":"y"}]})"},
      // A likelihood without "sigma" has no scale; the object form of a family; a repeated dimension key.
      {R"({"dimensions":{"y":"a","y":"b"},"potentials":[],"deterministics":[],"priors":[],"likelihoods":[{"family":{"PoissonLog":null},"name":"y","mu_expr":{"Const":2},"observed_key":"y"}]})",
       R"({"dimensions":{"y":"b"},"potentials":[],"deterministics":[],"priors":[],"likelihoods":[{"family":"PoissonLog","name":"y","mu_expr":{"Const":2.0},"sigma":null,"observed_key":"y"}]})"},
      // Expression forms: positional and reordered keyed kinds, the object form of an op.
      {R"({"dimensions":{},"potentials":[["p",{"Sum":{"Gather":["alpha","group"]}}],["q",{"Sum":{"MatVec":{"data_key":"X","param_name":"w"}}}]],"deterministics":[["d",{"Unary":[{"Exp":null},{"ParamTimesData":["b","x"]}]}]],"priors":[],"likelihoods":[]})",
       R"({"dimensions":{},"potentials":[["p",{"Sum":{"Gather":{"param_name":"alpha","data_key":"group"}}}],["q",{"Sum":{"MatVec":{"param_name":"w","data_key":"X"}}}]],"deterministics":[["d",{"Unary":["Exp",{"ParamTimesData":{"param_name":"b","data_key":"x"}}]}]],"priors":[],"likelihoods":[]})"},
      {R"({"dimensions":{},"potentials":[],"deterministics":[],"priors":[{"VectorNormal":{"name":"v","n":3,"mu":1E2,"sigma":25e-1}},{"Uniform":{"name":"u","lower":-1,"upper":123456789012345678901234567890}}],"likelihoods":[]})",
       R"({"dimensions":{},"potentials":[],"deterministics":[],"priors":[{"VectorNormal":{"name":"v","n":3,"mu":100.0,"sigma":2.5}},{"Uniform":{"name":"u","lower":-1.0,"upper":1.2345678901234568e+29}}],"likelihoods":[]})"},
  };
  // Writing what was read exposes what the reader normalised. Of two repeated dimension keys the
  // later wins, and a missing sigma is written as null. Integers become doubles, so 10 becomes
  // 10.0, and the 30-digit integer becomes the nearest double, 1.2345678901234568e+29.
  for (const auto& c : cases) EXPECT_EQ(write_ok(read_ok(c.text)), c.canonical) << c.text;
}

TEST(ModelSpecJson, ExpressionsRoundTrip) {
  // A leaf; a tree nesting Add, Unary, Sum and MatVec under a Binary, with a tiny negative
  // constant to test number text; and a chain built by deep_chain to depth 30.
  const MuExpr trees[] = {
      constant(1.0),
      MuExpr::binary(ElementwiseOp::Pow, add(ptd("b", "x"), constant(-2.5e-9)),
                     MuExpr::unary(ElementwiseOp::Cos, MuExpr::sum(MuExpr::mat_vec("w", "X")))),
      deep_chain(30, MuExpr::gather("g", "i")),
  };
  // Round-trips through the expression writer and reader alone, not a whole spec. The text must
  // read back to an equal tree and rewrite to identical bytes.
  for (const MuExpr& e : trees) {
    json::Writer w;
    ASSERT_TRUE(write_mu_expr(w, e).has_value());
    const std::string text = w.text();
    // read_text parses the whole text under the nesting limit json_max_depth and hands the reader
    // to read_mu_expr for the single value.
    auto back = json::read_text<MuExpr>(text, json_max_depth, [](json::Reader& r, MuExpr& m) { return read_mu_expr(r, m); });
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, e);
    json::Writer again;
    ASSERT_TRUE(write_mu_expr(again, *back).has_value());
    EXPECT_EQ(again.text(), text);
  }
  json::Writer w;
  // Named expressions are written as an array of [name, expression] pairs, in the order given.
  ASSERT_TRUE(write_named_exprs(w, {{"a", param("x")}, {"b", constant(1.0)}}).has_value());
  EXPECT_EQ(w.text(), R"([["a",{"Param":"x"}],["b",{"Const":1.0}]])");
}

// Wraps one expression as the only potential of an otherwise empty document. The prefix before it
// is 36 characters, so the expression starts at column 37; that is why a bare 1 reports column 37
// and {} reports column 38.
std::string with_potential(std::string_view expr) {
  return R"({"dimensions":{},"potentials":[["p",)" + std::string(expr) +
         R"(]],"deterministics":[],"priors":[],"likelihoods":[]})";
}
// Wraps one prior in an otherwise empty document. Its prefix is 63 characters, so the prior starts
// at column 64, where the bare 5 case reports.
std::string with_prior(std::string_view prior) {
  return R"({"dimensions":{},"potentials":[],"deterministics":[],"priors":[)" + std::string(prior) +
         R"(],"likelihoods":[]})";
}
// Wraps one likelihood in an otherwise empty document. Its prefix is 80 characters, so the
// likelihood starts at column 81, where the bare 1 case reports.
std::string with_likelihood(std::string_view lik) {
  return R"({"dimensions":{},"potentials":[],"deterministics":[],"priors":[],"likelihoods":[)" + std::string(lik) +
         "]}";
}

// Each case places one malformed expression through with_potential, and each message gives the
// 1-based column where the reader stopped. A value that is not an object with exactly one key
// reports expected value, and a bare kind name reports the variant shape it needed. Keyed kinds
// also accept a two-element positional array, so a third element reports trailing characters.
TEST(ModelSpecJson, ExpressionReaderMessages) {
  // Variant lists in the messages keep the reader's fixed order, not alphabetical order.
  const std::string kinds =
      "one of `Data`, `Gather`, `Unary`, `Binary`, `Sum`, `Const`, `ParamTimesData`, `Add`, `Param`, `MatVec`";
  const struct {
    std::string expr;
    std::string message;
  } cases[] = {
      {R"({"data":"x"})", "unknown variant `data`, expected " + kinds + " at line 1 column 43"},
      {R"("Data")", "invalid type: unit variant, expected newtype variant at line 1 column 43"},
      {R"("Unary")", "invalid type: unit variant, expected tuple variant at line 1 column 44"},
      {R"("MatVec")", "invalid type: unit variant, expected struct variant at line 1 column 45"},
      {R"("Nope")", "unknown variant `Nope`, expected " + kinds + " at line 1 column 42"},
      {"1", "expected value at line 1 column 37"},
      {"null", "expected value at line 1 column 37"},
      {"[]", "expected value at line 1 column 37"},
      {"{}", "expected value at line 1 column 38"},
      {R"({"Data":1})", "invalid type: integer `1`, expected a string at line 1 column 45"},
      {R"({"Param":["a"]})", "invalid type: sequence, expected a string at line 1 column 45"},
      {R"({"Const":null})", "invalid type: null, expected f64 at line 1 column 49"},
      {R"({"Const":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 48"},
      {R"({"Unary":["Exp"]})",
       "invalid length 1, expected tuple variant MuExpr::Unary with 2 elements at line 1 column 52"},
      {R"({"Binary":["Add",{"Const":1.0}]})",
       "invalid length 2, expected tuple variant MuExpr::Binary with 3 elements at line 1 column 67"},
      {R"({"Add":[]})", "invalid length 0, expected tuple variant MuExpr::Add with 2 elements at line 1 column 45"},
      {R"({"Add":[{"Const":1.0},{"Const":2.0},{"Const":3.0}]})", "trailing characters at line 1 column 73"},
      {R"({"Add":[{"Const":1.0},{"Const":2.0},]})", "trailing comma at line 1 column 73"},
      {R"({"Add":{"Const":1.0}})", "invalid type: map, expected tuple variant MuExpr::Add at line 1 column 43"},
      {R"({"Unary":"Exp"})", "invalid type: string \"Exp\", expected tuple variant MuExpr::Unary at line 1 column 50"},
      {R"({"Unary":["exp",{"Const":1}]})",
       "unknown variant `exp`, expected one of `Add`, `Sub`, `Mul`, `Div`, `Pow`, `Neg`, `Exp`, `Log`, `Sigmoid`, "
       "`Sqrt`, `Tanh`, `Softplus`, `Sin`, `Cos` at line 1 column 51"},
      {R"({"Gather":{"param_name":"a","data_key":"g","extra":"x"}})",
       "unknown field `extra`, expected `param_name` or `data_key` at line 1 column 86"},
      {R"({"MatVec":{"param_name":"w"}})", "missing field `data_key` at line 1 column 64"},
      {R"({"MatVec":{}})", "missing field `param_name` at line 1 column 48"},
      {R"({"Gather":{"param_name":"a","param_name":"b"}})", "duplicate field `param_name` at line 1 column 76"},
      {R"({"Gather":["a"]})",
       "invalid length 1, expected struct variant MuExpr::Gather with 2 elements at line 1 column 51"},
      {R"({"ParamTimesData":["a","b","c"]})", "trailing characters at line 1 column 64"},
      {R"({"ParamTimesData":"a"})",
       "invalid type: string \"a\", expected struct variant MuExpr::ParamTimesData at line 1 column 57"},
      {R"({"MatVec":{"param_name":1,"data_key":"X"}})", "invalid type: integer `1`, expected a string at line 1 column 61"},
      {R"({"Param":"a","Data":"b"})", "expected value at line 1 column 48"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(with_potential(c.expr)), c.message) << c.expr;
}

TEST(ModelSpecJson, SpecificationReaderMessages) {
  const std::string doc_fields = "one of `dimensions`, `potentials`, `deterministics`, `priors`, `likelihoods`";
  const std::string prior_kinds =
      "one of `Normal`, `HalfNormal`, `Exponential`, `LogNormal`, `StudentT`, `Uniform`, `Bernoulli`, `Poisson`, "
      "`Gamma`, `Beta`, `VectorNormal`";
  const std::string families =
      "one of `Normal`, `BernoulliLogit`, `PoissonLog`, `ExponentialLog`, `LogNormal`, `NegativeBinomialLog`";
  const std::string lik_fields = "one of `family`, `name`, `mu_expr`, `sigma`, `observed_key`";
  // Builds a Normal prior whose mu is the given text, so the mean's own reader errors show in
  // place.
  auto normal_with = [](std::string_view mu) {
    return R"({"Normal":{"name":"a","mu":)" + std::string(mu) + R"(,"sigma":{"Const":1.0}}})";
  };
  // Builds a VectorNormal whose n is the given text. n must be a non-negative integer that fits 64
  // bits. 1e2 is reported as the float 100.0 even though it is whole, and 18446744073709551616,
  // one past the largest value, is reported as a float.
  auto vector_n = [](std::string_view n) {
    return R"({"VectorNormal":{"name":"v","n":)" + std::string(n) + R"(,"mu":0.0,"sigma":1.0}})";
  };
  // Builds a likelihood from the given family and sigma texts, with every other field valid.
  auto lik = [](std::string_view family, std::string_view sigma) {
    return R"({"family":)" + std::string(family) + R"(,"name":"y","mu_expr":{"Param":"m"},"sigma":)" +
           std::string(sigma) + R"(,"observed_key":"y"})";
  };
  // A top-level array is read positionally and must hold all five members, hence the length error
  // for three. A prior or scale object with two keys reports expected value at the second key, and
  // 1e999 is refused as out of range rather than read as infinity.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      // The document.
      {"5", "invalid type: integer `5`, expected struct ModelSpec at line 1 column 1"},
      {"[{},[],[]]", "invalid length 3, expected struct ModelSpec with 5 elements at line 1 column 10"},
      {R"({"Dimensions":{}})", "unknown field `Dimensions`, expected " + doc_fields + " at line 1 column 13"},
      {R"({"priors":[],"priors":[]})", "duplicate field `priors` at line 1 column 21"},
      {R"({"dimensions":{},"potentials":[],"deterministics":[],"priors":[]})",
       "missing field `likelihoods` at line 1 column 65"},
      {R"({"dimensions":[],"potentials":[],"deterministics":[],"priors":[],"likelihoods":[]})",
       "invalid type: sequence, expected a map at line 1 column 14"},
      {R"({"dimensions":{"y":1},"potentials":[],"deterministics":[],"priors":[],"likelihoods":[]})",
       "invalid type: integer `1`, expected a string at line 1 column 20"},
      {R"({"dimensions":{},"potentials":{},"deterministics":[],"priors":[],"likelihoods":[]})",
       "invalid type: map, expected a sequence at line 1 column 30"},
      {R"({"dimensions":{},"potentials":[["p"]],"deterministics":[],"priors":[],"likelihoods":[]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 36"},
      {R"({"dimensions":{},"potentials":[],"deterministics":[["d",{"Const":1.0},1]],"priors":[],"likelihoods":[]})",
       "trailing characters at line 1 column 71"},
      {R"({"dimensions":{},"potentials":["p"],"deterministics":[],"priors":[],"likelihoods":[]})",
       "invalid type: string \"p\", expected a tuple of size 2 at line 1 column 34"},
      // Priors.
      {with_prior(R"("Normal")"), "invalid type: unit variant, expected struct variant at line 1 column 72"},
      {with_prior(R"({"normal":{}})"), "unknown variant `normal`, expected " + prior_kinds + " at line 1 column 72"},
      {with_prior("5"), "expected value at line 1 column 64"},
      {with_prior(R"({"HalfNormal":{"name":"a","sigma":{"Const":1.0}},"Poisson":{"name":"b","lam":1.0}})"),
       "expected value at line 1 column 111"},
      {with_prior(R"({"Normal":{"name":"a","mu":{"Const":0.0}}})"), "missing field `sigma` at line 1 column 104"},
      {with_prior(R"({"Normal":["a",{"Const":0.0}]})"),
       "invalid length 2, expected struct variant PriorSpec::Normal with 3 elements at line 1 column 92"},
      {with_prior(R"({"Normal":5})"), "invalid type: integer `5`, expected struct variant PriorSpec::Normal at line 1 column 74"},
      {with_prior(R"({"Bernoulli":{"name":"a","p":0.5,"q":1}})"),
       "unknown field `q`, expected `name` or `p` at line 1 column 99"},
      {with_prior(R"({"Normal":{"name":"a","x":1}})"),
       "unknown field `x`, expected one of `name`, `mu`, `sigma` at line 1 column 88"},
      {with_prior(R"({"Gamma":{"Name":"a"}})"), "unknown field `Name`, expected one of `name`, `alpha`, `beta` at line 1 column 79"},
      {with_prior(R"({"StudentT":{"name":"a","nu":"3"}})"), "invalid type: string \"3\", expected f64 at line 1 column 95"},
      {with_prior(R"({"Uniform":{"name":"a","lower":null}})"), "invalid type: null, expected f64 at line 1 column 98"},
      {with_prior(R"({"Beta":{"name":"a","alpha":1e999}})"), "number out of range at line 1 column 96"},
      {with_prior(normal_with("0.0")), "expected value at line 1 column 91"},
      {with_prior(normal_with(R"("Const")")), "invalid type: unit variant, expected newtype variant at line 1 column 97"},
      {with_prior(normal_with(R"({"Constant":1.0})")),
       "unknown variant `Constant`, expected `Const` or `Param` at line 1 column 101"},
      {with_prior(normal_with(R"({"Const":null})")), "invalid type: null, expected f64 at line 1 column 103"},
      {with_prior(normal_with(R"({"Param":1})")), "invalid type: integer `1`, expected a string at line 1 column 100"},
      {with_prior(normal_with(R"({"Const":1.0,"Param":"b"})")), "expected value at line 1 column 102"},
      {with_prior(normal_with(R"({1:2})")), "invalid type: integer `1`, expected variant identifier at line 1 column 92"},
      {with_prior(vector_n("3.0")), "invalid type: floating point `3.0`, expected usize at line 1 column 98"},
      {with_prior(vector_n("-1")), "invalid value: integer `-1`, expected usize at line 1 column 97"},
      {with_prior(vector_n("1e2")), "invalid type: floating point `100.0`, expected usize at line 1 column 98"},
      {with_prior(vector_n("18446744073709551616")),
       "invalid type: floating point `1.8446744073709552e+19`, expected usize at line 1 column 115"},
      {with_prior(vector_n(R"("3")")), "invalid type: string \"3\", expected usize at line 1 column 98"},
      // Likelihoods.
      {with_likelihood("1"), "invalid type: integer `1`, expected struct LikelihoodSpec at line 1 column 81"},
      {with_likelihood(lik(R"("normal")", "null")),
       "unknown variant `normal`, expected " + families + " at line 1 column 98"},
      {with_likelihood(lik("3", "null")), "expected value at line 1 column 91"},
      {with_likelihood(lik(R"("Normal")", R"({"Const":1.0,"Param":"s"})")), "expected value at line 1 column 154"},
      {with_likelihood(lik(R"("Normal")", "1.0")), "expected value at line 1 column 143"},
      {with_likelihood(R"({"family":"Normal","mu":{"Param":"m"}})"),
       "unknown field `mu`, expected " + lik_fields + " at line 1 column 103"},
      {with_likelihood(R"({"family":"Normal","name":"y","mu_expr":{"Param":"m"},"sigma":null})"),
       "missing field `observed_key` at line 1 column 147"},
      {with_likelihood(R"(["Normal","y",{"Param":"m"},null])"),
       "invalid length 4, expected struct LikelihoodSpec with 5 elements at line 1 column 113"},
      {with_likelihood(R"({"family":"Normal","name":1})"), "invalid type: integer `1`, expected a string at line 1 column 107"},
      // Syntax.
      {std::string(empty_document) + "x", "trailing characters at line 1 column 83"},
      {R"({"dimensions":{},"potentials":[)", "EOF while parsing a list at line 1 column 31"},
      {R"({"dimensions":{})", "EOF while parsing an object at line 1 column 16"},
      {R"({"dimensions")", "EOF while parsing an object at line 1 column 13"},
      {R"({"dimensions":)", "EOF while parsing a value at line 1 column 14"},
      {R"({"dimensions" {}})", "expected `:` at line 1 column 15"},
      {R"({"dimensions":{} "potentials":[]})", "expected `,` or `}` at line 1 column 18"},
      {R"({"dimensions":{},"potentials":[["p",{"Const":1}] ["q",{"Const":1}]]})", "expected `,` or `]` at line 1 column 50"},
      {"{\"dimensions\":{},\n  \"priors\":[{\"Normal\":{\"name\":\"a\",\"mu\":0}}]}", "expected value at line 2 column 40"},
  };
  // Whole texts are passed unwrapped, since several cases break the document itself.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

// The writer refuses any text nested deeper than the reader accepts, so a successful write is one
// the reader can take back. These checks pin the boundary from both sides.
TEST(ModelSpecJson, NestingLimitOfTheReaderAndTheWriter) {
  // A Sum nests one object per level: the document (1), the list (2), the entry (3), then one per Sum.
  auto sums = [](int n) {
    MuExpr e = constant(1.0);
    for (int i = 0; i < n; ++i) e = MuExpr::sum(std::move(e));
    return e;
  };
  ModelSpec at_limit;
  at_limit.potentials = {{"p", sums(123)}};  // 3 + 124 objects = 127 levels
  // 127 levels is exactly the reader's limit, so this spec is written and read back unchanged.
  const std::string text = write_ok(at_limit);
  EXPECT_EQ(read_ok(text), at_limit);
  ModelSpec beyond;
  // One more Sum gives 128 levels, and the writer refuses before producing any text.
  beyond.potentials = {{"p", sums(124)}};
  auto refused = model_spec_to_json(beyond);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "cannot write the model specification as JSON: it nests 128 levels of arrays and objects, above the "
            "reader's limit of 127");
  // The reader refuses the same text, so the writer would otherwise report success for an unreadable text.
  const std::string unreadable = with_potential([&] {
    // Built by hand because the writer refuses this tree: 124 Sum objects around a Const, the same
    // shape as sums(124).
    std::string e = R"({"Const":1.0})";
    for (int i = 0; i < 124; ++i) e = R"({"Sum":)" + e + "}";
    return e;
  }());
  // Column 905 comes from the 36-character prefix plus 124 seven-character Sum openings, which end
  // at 904. The Const's opening brace at 905 is therefore the 128th level and trips the limit.
  EXPECT_EQ(read_error(unreadable), "recursion limit exceeded at line 1 column 905");

  // Inside an enclosing artifact the enclosing levels count too.
  json::Writer w;
  // Two enclosing objects are opened first, so the at-limit spec's 127 levels become 129 here. It
  // is refused, although it was written without trouble on its own.
  w.begin_object();
  w.key("model");
  w.begin_object();
  auto nested = write_model_spec(w, "definition", at_limit);
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().message(),
            "cannot write the model specification as JSON: it nests 129 levels of arrays and objects, above the "
            "reader's limit of 127");
}

// Non-finite doubles would be written as null, which the reader rejects for f64 fields. Each case
// puts one into a different field and checks that the message names where it sits.
TEST(ModelSpecJson, WriterRefusesNonFiniteNumbers) {
  const struct {
    std::function<void(ModelSpec&)> edit;
    std::string message;
  } cases[] = {
      {[](ModelSpec& s) { s.priors = {normal("mu", C(0), C(NAN))}; },
       "prior 'mu' field sigma holds the number NaN"},
      {[](ModelSpec& s) { s.priors = {uniform("u", -INFINITY, 1)}; }, "prior 'u' field lower holds the number -inf"},
      {[](ModelSpec& s) { s.priors = {vector_normal("v", 2, INFINITY, 1)}; }, "prior 'v' field mu holds the number inf"},
      {[](ModelSpec& s) {
         s.likelihoods = {likelihood(LikelihoodFamily::Normal, "y", param("m"), SigmaSpec::constant(INFINITY), "y")};
       },
       "the scale of likelihood 'y' holds the number inf"},
      {[](ModelSpec& s) {
         s.likelihoods = {likelihood(LikelihoodFamily::Normal, "y", add(param("m"), constant(NAN)), std::nullopt, "y")};
       },
       "the mean expression of likelihood 'y' holds the number NaN"},
      {[](ModelSpec& s) { s.potentials = {{"p", MuExpr::sum(constant(-INFINITY))}}; },
       "potential 'p' holds the number -inf"},
      {[](ModelSpec& s) { s.deterministics = {{"d", constant(NAN)}}; }, "deterministic 'd' holds the number NaN"},
  };
  for (const auto& c : cases) {
    ModelSpec s;
    c.edit(s);
    auto r = model_spec_to_json(s);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind, ModelError::Kind::Invalid);
    // Every message shares one prefix and one suffix; only the middle names the record, the field
    // and the value NaN, inf or -inf.
    EXPECT_EQ(r.error().message(), "cannot write the model specification as JSON: " + c.message +
                                       ", which would be written as null and refused when read back");
  }
  // The expression writer alone refuses too.
  json::Writer w;
  // write_mu_expr refuses an infinite constant without any enclosing spec.
  EXPECT_FALSE(write_mu_expr(w, constant(INFINITY)).has_value());
}

// write_model_spec writes a key and the spec as one member of an object the caller holds open, and
// places the comma after the format member itself. The spec's vectors are not written, so the
// member equals the minimal document.
TEST(ModelSpecJson, MemberWriterPlacesCommasAndReadsBackWithoutData) {
  ModelSpec spec = read_ok(minimal_document);
  spec.vectors["y"] = {1, 2};
  json::Writer w;
  w.begin_object();
  w.key("format");
  w.string("zorvik.graph-model");
  ASSERT_TRUE(write_model_spec(w, "definition", spec).has_value());
  w.end_object();
  EXPECT_EQ(w.text(), R"({"format":"zorvik.graph-model","definition":)" + std::string(minimal_document) + "}");
  // Reading that text back yields no vectors, so data added before writing do not come back
  // through this member form.
  EXPECT_TRUE(read_ok(minimal_document).vectors.empty());
}

}  // namespace
