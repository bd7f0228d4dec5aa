// The graph fit artifact: the writer, byte-identical round trips, and every refusal of the reader.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/model/fit_artifact.hpp"
#include "platform/json/writer.hpp"
#include "platform/parallel/thread_pool.hpp"
#include "tests/cpp/model/fit_fixtures.hpp"

namespace {

using namespace fit_fixtures;
namespace fa = zorvik_core::model::fit_artifact;
namespace par = zorvik_platform::parallel;

// Positive infinity, used both as a special energy error and to make a stored unconstrained draw
// nonfinite.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a fit over the shared regression data. A refusal from make is reported with its message,
// and the result is then unwrapped regardless, so callers must pass results that make accepts.
fit::ModelFit make_fit(const native::GraphModel& model, smp::SampleResult result) {
  auto f = fit::ModelFit::make(model, bind_data(model, regression_inputs()), std::move(result));
  EXPECT_TRUE(f) << f.error().message();
  return std::move(*f);
}

// Serialises an artifact record directly rather than through a fit. The reader tests write
// deliberately spoiled records this way, and write_artifact must still succeed on them, so every
// expected message in those tests comes from the reader.
std::string write(const fa::Artifact& a) {
  zorvik_platform::json::Writer w;
  EXPECT_TRUE(fa::write_artifact(w, a));
  return std::move(w).take();
}

// Edits the first occurrence only. A missing pattern fails the test and leaves the text unchanged,
// so each pattern passed in must really occur in the text, such as the fixture's tree depth of 2
// or its first energy error of 0.0.
std::string replace_first(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Small sampler settings for both sampler kinds: two chains of 25 kept draws after 25 warm-up
// iterations, with a fixed seed.
smp::SamplerConfig config(smp::SamplerKind kind) {
  smp::SamplerConfig c;
  c.chains = 2;
  c.draws = 25;
  c.warmup = 25;
  c.target_accept = 0.8;
  c.num_leapfrog_steps = 6;
  c.max_tree_depth = 5;
  c.seed = 3;
  c.sampler = kind;
  return c;
}

// The regression model has a log-transformed sigma, so sampled fits must carry unconstrained
// samples; the text must begin with the fit format, version 2, and the embedded model artifact.
TEST(FitArtifact, SampledFitsRoundTripByteForByte) {
  const auto model = compile_model(regression_spec());
  for (const auto kind : {smp::SamplerKind::Nuts, smp::SamplerKind::Hmc}) {
    auto f = model.sample(bind_data(model, regression_inputs()), config(kind), std::nullopt);
    ASSERT_TRUE(f) << f.error().message();
    auto text = f->to_json();
    ASSERT_TRUE(text) << text.error().message();
    // rfind with a start of 0 can only match at position 0, so this is a prefix test.
    EXPECT_EQ(text->rfind("{\"format\":\"zorvik.graph-fit\",\"version\":2,\"model\":{\"format\":\"zorvik.graph-model\"", 0), 0u);
    EXPECT_NE(text->find("\"unconstrained_samples\":"), std::string::npos);
    // HMC transitions carry no tree depth and are written as null. NUTS transitions must carry one
    // on every transition.
    if (kind == smp::SamplerKind::Hmc) {
      EXPECT_EQ(text->find("\"tree_depth\":0"), std::string::npos);
      EXPECT_EQ(text->find("\"tree_depth\":1"), std::string::npos);
      EXPECT_NE(text->find("\"tree_depth\":null"), std::string::npos);
    } else {
      EXPECT_EQ(text->find("\"tree_depth\":null"), std::string::npos);
    }
    auto restored = fit::ModelFit::from_json(*text);
    ASSERT_TRUE(restored) << restored.error().message();
    // Writing the restored fit again must reproduce the original text byte for byte.
    EXPECT_EQ(restored->to_json().value(), *text);
    // A restored fit's binding is identified as "restored", whatever the original binding's id
    // was.
    EXPECT_EQ(restored->binding().id, "restored");
    // The log-likelihood recomputed from the restored draws and data must equal the original
    // exactly, not just approximately.
    EXPECT_EQ(restored->log_likelihood().value(), f->log_likelihood().value());
    EXPECT_EQ(restored->posterior()->transitions, f->posterior()->transitions);
  }
}

TEST(FitArtifact, WriterSpellsSpecialEnergyErrorsAndRefusesWhatTheReaderWould) {
  // With a constant sigma, every coordinate uses the identity transform. One chain of 3 kept draws
  // after 1 warm-up iteration gives 4 transitions; index 0 is the warm-up.
  const auto identity = compile_model(regression_spec(false));
  auto result = posterior(identity, 1, 3, 1);
  // The first three values are nonfinite, so their transitions are marked divergent. Negative zero
  // is finite, so transition 3 stays nondivergent and must keep its sign when written.
  const double specials[] = {kInf, -kInf, std::nan(""), -0.0};
  for (std::size_t i = 0; i < 4; ++i) {
    result.transitions[0][i].energy_error = specials[i];
    result.transitions[0][i].divergent = !std::isfinite(specials[i]);
  }
  // Transitions 0, 1 and 2 are divergent, but transition 0 is warm-up and is not counted, which
  // leaves 2.
  result.divergences[0] = 2;  // kept iterations 1 and 2
  auto text = make_fit(identity, result).to_json();
  ASSERT_TRUE(text) << text.error().message();
  // The infinities and NaN are written as named strings, and negative zero as the number -0.0.
  for (const char* spelled : {"\"energy_error\":\"positive_infinity\"", "\"energy_error\":\"negative_infinity\"",
                              "\"energy_error\":\"nan\"", "\"energy_error\":-0.0"}) {
    EXPECT_NE(text->find(spelled), std::string::npos) << spelled;
  }
  // An identity-only model writes no unconstrained samples, and the restored fit holds none
  // either.
  EXPECT_EQ(text->find("unconstrained_samples"), std::string::npos);
  auto restored = fit::ModelFit::from_json(*text);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->posterior()->unconstrained_samples, nullptr);
  // NaN cannot be compared with ==, so the restored value at transition 2 is checked with isnan.
  EXPECT_TRUE(std::isnan(restored->posterior()->transitions[0][2].energy_error));
  EXPECT_EQ(restored->to_json().value(), *text);

  // Each case spoils one field of a fresh, otherwise valid result. The fit's writer must then
  // refuse it with the reader's message, after the artifact prefix.
  struct Case {
    std::function<void(smp::SampleResult&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](smp::SampleResult& r) { r.step_sizes[0] = std::nan(""); }, "invalid diagnostic acceptance rates or step sizes"},
      {[](smp::SampleResult& r) { r.accept_rates[0] = 1.5; }, "invalid diagnostic acceptance rates or step sizes"},
      {[](smp::SampleResult& r) { r.transitions[0][0].accept_prob = std::nan(""); },
       "transition probabilities, step sizes, or trajectory lengths"},
      {[](smp::SampleResult& r) { r.transitions[0][3].energy_error = kInf; },
       "nonfinite energy error on a nondivergent transition"},
      {[](smp::SampleResult& r) { r.divergences[0] = 1; }, "divergence counts disagree with transition diagnostics"},
  };
  for (const auto& c : cases) {
    // One chain, 4 draws and 1 warm-up gives 5 transitions. Transition 3 is kept and nondivergent,
    // so an infinite energy error there is refused. A divergence count of 1 with no divergent
    // transition disagrees.
    auto spoiled = posterior(identity, 1, 4, 1);
    c.spoil(spoiled);
    auto r = make_fit(identity, spoiled).to_json();
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), "invalid graph fit artifact: " + c.message);
  }
  // A fit cannot hold a non-finite constrained draw (its display refuses it), but stored unconstrained draws
  // are checked on writing.
  const auto model = compile_model(regression_spec());
  // The full regression model stores unconstrained draws. The shared draws are const, so a copy is
  // spoiled at chain 0, draw 1, coordinate 0 and installed through a new pointer.
  auto stored = posterior(model, 1, 2);
  auto raw = *stored.unconstrained_samples;
  raw[0][1][0] = kInf;
  stored.unconstrained_samples = std::make_shared<const smp::Draws>(raw);
  EXPECT_EQ(make_fit(model, stored).to_json().error().message(),
            "invalid graph fit artifact: posterior positions must be finite");
}

// A valid artifact of the regression model (4 chains of 6 draws, 2 warm-up iterations, sigma log-transformed).
class FitArtifactReader : public ::testing::Test {
 protected:
  // The members initialise in declaration order: text needs model, and record needs text.
  // Reordering them would read uninitialised members.
  native::GraphModel model = compile_model(regression_spec());
  // The fixture's default warm-up of 2 gives 8 transitions per chain, indices 0 and 1 being
  // warm-up, with 6 draws over alpha, beta and sigma in that order.
  std::string text = make_fit(model, posterior(model, 4, 6)).to_json().value();
  // artifact_from_json only parses the text into a record, which each case copies and spoils.
  fa::Artifact record = fa::artifact_from_json(text).value();

  // A success returns a marker that cannot equal any error message, so a spoiled artifact that is
  // wrongly accepted shows up as a mismatch.
  static std::string restore_error(const std::string& t) {
    auto r = fit::ModelFit::from_json(t);
    return r ? "(restored)" : r.error().message();
  }
};

TEST_F(FitArtifactReader, RefusesCraftedArtifactsWithTheirMessages) {
  using Spoil = std::function<void(fa::Artifact&)>;
  const std::string p = "invalid graph fit artifact: ";
  auto& dummy = record;
  (void)dummy;
  // Messages from compiling the embedded model or binding the training data arrive without the
  // artifact prefix; the others carry it.
  const std::vector<std::pair<Spoil, std::string>> cases = {
      {[](fa::Artifact& a) { a.format = "zorvik.graph-model"; }, p + "unsupported format/version"},
      {[](fa::Artifact& a) { a.version = 0; }, p + "unsupported format/version"},
      {[](fa::Artifact& a) { a.version = 3; }, p + "unsupported format/version"},
      {[](fa::Artifact& a) { a.version = 1; }, p + "version 1 does not support unconstrained posterior positions"},
      {[](fa::Artifact& a) { a.model.definition.priors.push_back(spec::prior::VectorNormal{"v", 10, 0, 1}); },
       "artifact model parameter dimensions exceed posterior axis"},
      {[](fa::Artifact& a) { a.model.format = "zorvik.graph-fit"; }, "unsupported graph model artifact format/version"},
      {[](fa::Artifact& a) {
         // The name is appended to the posterior too, keeping the names in step with the model;
         // the expected refusal is the one about the discrete prior.
         a.model.definition.priors.push_back(spec::prior::Poisson{"k", 3.0});
         a.posterior.param_names.push_back("k");
       },
       "Discrete prior parameter(s) [k] cannot be sampled with HMC/NUTS. Bernoulli and Poisson priors are currently "
       "supported only by sample_prior_predictive(); posterior inference requires continuous parameters or explicit "
       "marginalisation."},
      {[](fa::Artifact& a) { a.training.vectors["weight"] = {1, 2, 3, 4}; }, "unexpected data key 'weight'"},
      {[](fa::Artifact& a) { a.training.vectors.erase("x"); }, "missing required Vector data key 'x'"},
      {[](fa::Artifact& a) { a.posterior.coordinate_space = "unconstrained"; }, p + "unsupported posterior coordinate space"},
      {[](fa::Artifact& a) { std::swap(a.posterior.param_names[0], a.posterior.param_names[1]); },
       p + "posterior parameter names/order differ from the model"},
      {[](fa::Artifact& a) {
         // Clearing every chain of both draw sets keeps the chains but leaves them without draws.
         for (auto& chain : a.posterior.samples) chain.clear();
         for (auto& chain : *a.posterior.unconstrained_samples) chain.clear();
       },
       p + "posterior must contain chains, draws, and parameters"},
      {[](fa::Artifact& a) { a.posterior.unconstrained_samples.reset(); },
       p + "version 2 requires unconstrained posterior positions for transformed parameters"},
      {[](fa::Artifact& a) { a.posterior.unconstrained_samples->pop_back(); },
       p + "unconstrained posterior chain/draw dimensions differ from samples"},
      {[](fa::Artifact& a) { a.posterior.samples[2].pop_back(); }, p + "posterior draw counts differ between chains"},
      {[](fa::Artifact& a) { a.posterior.samples[1][3].push_back(0.5); },
       p + "posterior positions have invalid dimensions or nonfinite values"},
      {[](fa::Artifact& a) { (*a.posterior.unconstrained_samples)[0][0].pop_back(); },
       p + "unconstrained posterior positions have invalid dimensions or nonfinite values"},
      {[](fa::Artifact& a) { (*a.posterior.unconstrained_samples)[0][4][1] += 1e-3; },
       p + "unconstrained posterior positions disagree with constrained samples"},
      {[](fa::Artifact& a) {
         // Version 1 carries no stored positions, so they are derived from the constrained draws,
         // and each draw is checked against its transform's support; coordinate 2 is sigma.
         a.version = 1;
         a.posterior.unconstrained_samples.reset();
         a.posterior.samples[0][2][2] = -0.5;  // sigma below its support
       },
       p + "posterior position is outside its parameter transform support"},
      {[](fa::Artifact& a) {
         // 1e-300 is positive and so inside sigma's support; it is refused by the density check
         // instead.
         a.version = 1;
         a.posterior.unconstrained_samples.reset();
         a.posterior.samples[0][2][2] = 1e-300;  // the likelihood underflows to -inf
       },
       p + "posterior position has a nonfinite target density or gradient"},
      {[](fa::Artifact& a) { a.posterior.divergences.pop_back(); }, p + "diagnostic chain dimensions do not match posterior"},
      {[](fa::Artifact& a) { a.posterior.accept_rates[3] = 1.0000001; }, p + "invalid diagnostic acceptance rates or step sizes"},
      {[](fa::Artifact& a) { a.posterior.step_sizes[0] = 0.0; }, p + "invalid diagnostic acceptance rates or step sizes"},
      {[](fa::Artifact& a) { a.posterior.transitions[1].pop_back(); },
       p + "diagnostic transition dimensions do not match posterior"},
      {[](fa::Artifact& a) { for (auto& c : a.posterior.transitions) c.erase(c.begin(), c.begin() + 3); },
       p + "diagnostic transition dimensions do not match posterior"},
      {[](fa::Artifact& a) { a.posterior.transitions[0][5].accept_prob = 1.0000001; },
       p + "transition probabilities, step sizes, or trajectory lengths"},
      {[](fa::Artifact& a) { a.posterior.transitions[0][5].step_size = 0.0; },
       p + "transition probabilities, step sizes, or trajectory lengths"},
      {[](fa::Artifact& a) { a.posterior.transitions[0][5].num_leapfrog_steps = 0; },
       p + "transition probabilities, step sizes, or trajectory lengths"},
      {[](fa::Artifact& a) { a.posterior.transitions[0][5].energy_error = {fa::SpecialEnergyError::NaN}; },
       p + "nonfinite energy error on a nondivergent transition"},
      {[](fa::Artifact& a) { a.posterior.transitions[0][1].is_warmup = false; },
       p + "warmup flags do not match the posterior draw count"},
      {[](fa::Artifact& a) { a.posterior.transitions[0][2].is_warmup = true; },
       p + "warmup flags do not match the posterior draw count"},
      {[](fa::Artifact& a) { a.posterior.transitions[0][4].divergent = true; },
       p + "divergence counts disagree with transition diagnostics"},
  };
  // Each case starts from a fresh copy of the record, so spoils never accumulate.
  for (const auto& [spoil, message] : cases) {
    fa::Artifact a = record;
    spoil(a);
    EXPECT_EQ(restore_error(write(a)), message);
  }
}

// Each adjustment sits exactly on the accepting side of a check that the previous test refuses
// just past it.
TEST_F(FitArtifactReader, AcceptsTheEdgesOfEveryCheck) {
  using Adjust = std::function<void(fa::Artifact&)>;
  const std::vector<Adjust> cases = {
      [](fa::Artifact& a) { a.posterior.transitions[0][4].accept_prob = 1.0; },
      [](fa::Artifact& a) { a.posterior.accept_rates[2] = -0.0; },
      [](fa::Artifact& a) {  // a divergent warm-up transition does not count
        // Transition 1 of chain 0 is the second warm-up iteration, so its divergence leaves the
        // chain's count of 0 valid.
        a.posterior.transitions[0][1].divergent = true;
        a.posterior.transitions[0][1].energy_error = {fa::SpecialEnergyError::PositiveInfinity};
      },
      [](fa::Artifact& a) {  // a divergent kept transition does
        // Transition 7 is the last of chain 3's 8 transitions and a kept one, so the count must
        // become 1.
        a.posterior.transitions[3][7].divergent = true;
        a.posterior.transitions[3][7].energy_error = {fa::SpecialEnergyError::NegativeInfinity};
        a.posterior.divergences[3] = 1;
      },
      [](fa::Artifact& a) {  // no warm-up at all
        // Removing the two warm-up transitions leaves 6, matching the 6 draws.
        for (auto& c : a.posterior.transitions) c.erase(c.begin(), c.begin() + 2);
      },
      [](fa::Artifact& a) {  // NUTS and HMC transitions mixed; "accepted" is not checked
        a.posterior.transitions[1][3].tree_depth.reset();
        a.posterior.transitions[1][3].accepted = false;
      },
      [](fa::Artifact& a) {  // an identity coordinate within 2^-49 of its draw
        // The 2^-50 gap is accepted here, and the 2^-48 gap below is refused, which bounds the
        // tolerance between them.
        a.posterior.samples[0][0][0] = 1.0;
        (*a.posterior.unconstrained_samples)[0][0][0] = 1.0 + std::ldexp(1.0, -50);
      },
      [](fa::Artifact& a) {  // version 1 recomputes positions from the constrained draws
        a.version = 1;
        a.posterior.unconstrained_samples.reset();
      },
  };
  // The case index in the message identifies which adjustment was refused.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    fa::Artifact a = record;
    cases[i](a);
    auto r = fit::ModelFit::from_json(write(a));
    EXPECT_TRUE(r) << "case " << i << ": " << r.error().message();
  }
  // Four times the accepted gap on the same identity coordinate crosses the tolerance.
  fa::Artifact beyond = record;
  beyond.posterior.samples[0][0][0] = 1.0;
  (*beyond.posterior.unconstrained_samples)[0][0][0] = 1.0 + std::ldexp(1.0, -48);
  EXPECT_EQ(restore_error(write(beyond)),
            "invalid graph fit artifact: unconstrained posterior positions disagree with constrained samples");

  // Version 1: positions computed from the draws are kept for the log-transformed coordinate.
  fa::Artifact v1 = record;
  // Without stored positions, version 1 must derive them when restoring, and the fit keeps them.
  v1.version = 1;
  v1.posterior.unconstrained_samples.reset();
  auto restored = fit::ModelFit::from_json(write(v1)).value();
  ASSERT_NE(restored.posterior()->unconstrained_samples, nullptr);
  // Chain 1, draw 2, coordinate 2 has c + d + k = 5, so sigma is 0.15 and its log-transformed
  // position is log 0.15.
  EXPECT_DOUBLE_EQ((*restored.posterior()->unconstrained_samples)[1][2][2], std::log(0.1 + 0.01 * 5));
}

TEST_F(FitArtifactReader, IdentityModelsNeedNoStoredPositions) {
  const auto identity = compile_model(regression_spec(false));
  // Its own identity-only fit of 2 chains and 3 draws, not the fixture's text.
  const std::string plain = make_fit(identity, posterior(identity, 2, 3)).to_json().value();
  auto restored = fit::ModelFit::from_json(plain);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->posterior()->unconstrained_samples, nullptr);
  // With no stored draws, the position is derived. Alpha at chain 1, draw 2 is 0.1 + 0.01 * 3 =
  // 0.13, and the identity transform leaves it unchanged.
  EXPECT_EQ(restored->position(1, 2).values()[0], 0.1 + 0.01 * 3);
}

TEST_F(FitArtifactReader, NestingCountsFromTheWholeText) {
  // The definition is read inside the fit artifact: its expression's levels add to the five that hold it
  // (artifact, model, definition, deterministics, the [name, expression] pair). 127 levels are read, a 128th
  // is refused.
  auto with_sums = [&](std::size_t sums) {
    // n Sum objects wrap one Param object, which gives n + 1 levels. For example, 121 sums give
    // 122 levels, plus the five holders, which makes 127.
    std::string expr;
    for (std::size_t i = 0; i < sums; ++i) expr += "{\"Sum\":";
    expr += "{\"Param\":\"alpha\"}" + std::string(sums, '}');
    // The deep pair is inserted as the first entry of the first deterministics list in the text.
    return replace_first(text, "\"deterministics\":[", "\"deterministics\":[[\"deep\"," + expr + "],");
  };
  // Parsing alone is enough to meet the recursion limit; no fit is built.
  EXPECT_TRUE(fa::artifact_from_json(with_sums(121)));
  auto refused = fa::artifact_from_json(with_sums(122));
  ASSERT_FALSE(refused);
  // The message ends with a position that depends on the text, so only its prefix is compared.
  EXPECT_EQ(refused.error().message().rfind("invalid graph fit artifact: recursion limit exceeded at line 1 column ", 0), 0u)
      << refused.error().message();
}

TEST_F(FitArtifactReader, ReportsTheLowestFailingChainWhateverTheWorkers) {
  // Two faults in different chains: chain 1 has a constrained draw with an extra coordinate, and
  // chain 3 has a shifted unconstrained coordinate. Whatever the worker count, only chain 1's
  // message may be reported.
  fa::Artifact a = record;
  a.posterior.samples[1][3].push_back(0.5);
  (*a.posterior.unconstrained_samples)[3][0][0] += 1.0;
  const std::string bad = write(a);
  for (const std::size_t workers : {1, 2, 4}) {
    auto pool = par::ThreadPool::build(workers).value();
    // The restore runs inside the pool, so its work is split among that pool's workers.
    const std::string message = pool->install([&] { return restore_error(bad); });
    // The pool is shut down before the next worker count builds another.
    pool->shutdown();
    EXPECT_EQ(message, "invalid graph fit artifact: posterior positions have invalid dimensions or nonfinite values");
  }
}

TEST_F(FitArtifactReader, ReadingRules) {
  const std::string p = "invalid graph fit artifact: ";
  // Every fixture transition has tree depth 2 as its last field, so the first match closes the
  // first transition object.
  const std::string first_transition_end = "\"tree_depth\":2}";
  struct Case {
    std::string text;
    // Each text below edits the first transition, chain or field it meets: the first transition's
    // energy error is 0.0, and chain 0's acceptance rate is 0.8 with a divergence count of 0.
    std::string message;  // a prefix of the message, which ends with the position
  };
  const std::vector<Case> cases = {
      {replace_first(text, first_transition_end, "\"tree_depth\":2,\"extra\":1}"),
       p + "unknown field `extra`, expected one of `is_warmup`, `accepted`, `accept_prob`, `energy_error`, `divergent`, "
           "`step_size`, `num_leapfrog_steps`, `tree_depth` at line 1 column "},
      {replace_first(text, "\"energy_error\":0.0", "\"energy_error\":\"inf\""),
       p + "data did not match any variant of untagged enum EnergyError at line 1 column "},
      {replace_first(text, "\"energy_error\":0.0", "\"energy_error\":null"),
       p + "data did not match any variant of untagged enum EnergyError at line 1 column "},
      {replace_first(text, "\"energy_error\":0.0,", ""), p + "missing field `energy_error` at line 1 column "},
      {replace_first(text, "\"accept_rates\":[0.8", "\"accept_rates\":[null"),
       p + "invalid type: null, expected f64 at line 1 column "},
      {replace_first(text, "\"divergences\":[0", "\"divergences\":[-1"), p + "invalid value: integer `-1`, expected u64"},
      {text + "x", p + "trailing characters at line 1 column "},
      {replace_first(text, "\"format\":\"zorvik.graph-fit\",", "\"format\":\"zorvik.graph-fit\",\"format\":\"x\","),
       p + "duplicate field `format` at line 1 column "},
  };
  // Only the message prefix is fixed, because the reported position varies.
  for (const auto& c : cases) {
    const std::string message = restore_error(c.text);
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
  }

  // Accepted spellings: a number for energy_error, tree_depth missing or null, unconstrained_samples null in
  // version 1, the special values as one-key objects.
  const std::vector<std::string> accepted = {
      replace_first(text, "\"energy_error\":0.0", "\"energy_error\":3"),
      replace_first(text, ",\"tree_depth\":2}", "}"),
      replace_first(text, "\"tree_depth\":2}", "\"tree_depth\":null}"),
  };
  for (const auto& t : accepted) EXPECT_EQ(restore_error(t), "(restored)");
  const auto three = fit::ModelFit::from_json(accepted[0]).value();
  // The integer 3 is read back as the double 3.0.
  EXPECT_EQ(three.posterior()->transitions[0][0].energy_error, 3.0);
  // A missing tree_depth is restored as an empty optional, the same as null.
  EXPECT_FALSE(fit::ModelFit::from_json(accepted[1]).value().posterior()->transitions[0][0].tree_depth);

  const auto identity = compile_model(regression_spec(false));
  // No warm-up, so both transitions are kept; the divergent NaN one gives a count of 1.
  auto result = posterior(identity, 1, 2, 0);
  result.transitions[0][1].divergent = true;
  result.transitions[0][1].energy_error = std::nan("");
  result.divergences[0] = 1;
  // The text is downgraded to version 1, then an explicit null for unconstrained_samples is
  // inserted just before accept_rates.
  std::string v1 = replace_first(make_fit(identity, result).to_json().value(), "\"version\":2", "\"version\":1");
  v1 = replace_first(v1, "\"accept_rates\":", "\"unconstrained_samples\":null,\"accept_rates\":");
  EXPECT_EQ(restore_error(v1), "(restored)");
  // The special value may also be spelled as a one-key object whose value is null.
  EXPECT_EQ(restore_error(replace_first(v1, "\"energy_error\":\"nan\"", "\"energy_error\":{\"nan\":null}")), "(restored)");
  // An empty array still counts as stored positions, which version 1 refuses.
  EXPECT_EQ(restore_error(replace_first(v1, "\"unconstrained_samples\":null", "\"unconstrained_samples\":[]")),
            p + "version 1 does not support unconstrained posterior positions");
}

}  // namespace
