// Display of sampled parameters: single draws and whole sampling results.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "core/model/display.hpp"
#include "core/sampling/sampler.hpp"
#include "model/model_test_support.hpp"

namespace {

using namespace model_test;
namespace compile = zorvik_core::model::compile;

using Rows = std::vector<std::vector<std::vector<double>>>;
using zorvik_core::sampler::Draws;

// Converts nested rows into Draws. The rows are indexed by chain, then draw, then coordinate, as
// the later samples[1][0][2] writes show. value() reads the success directly, so a malformed
// fixture stops here rather than at an assertion.
Draws flat(const Rows& rows) { return zorvik_core::sampler::draws_from_rows(rows).value(); }

// The members the display functions read of a sampling result.
struct FakeResult {
  // Holds the draws of the displayed coordinates. display_sample_result recomputes these and
  // param_names, and the non-centred test checks that the other fields come through unchanged.
  Draws samples;
  std::vector<double> accept_rates;
  std::vector<double> step_sizes;
  std::vector<std::uint64_t> divergences;
  std::vector<std::vector<int>> transitions;
  std::vector<std::string> param_names;
  // Held by shared pointer so a displayed result can keep pointing at the very same unconstrained
  // draws; the non-centred test compares the pointers, not the contents.
  std::shared_ptr<const Draws> unconstrained_samples;
};

// Makes an entry that shows coordinate index of each draw unchanged, under the given name.
DisplayParamSpec plain(std::string name, std::uint64_t index) {
  return DisplayParamSpec{DisplayParamSpec::Plain{std::move(name), index}};
}
// Makes an entry whose shown value is mu + sigma * the draw's coordinate raw. For example, mu 1,
// sigma 2 and raw -0.5 give 0.
DisplayParamSpec noncentered(std::string name, HyperParam mu, HyperParam sigma, std::uint64_t raw) {
  return DisplayParamSpec{DisplayParamSpec::NonCentered{std::move(name), std::move(mu), std::move(sigma), raw}};
}

// Coordinates 0 and 1 are shown as mu and tau, and theta is built from coordinate 2 using their
// already shown values. A hyperparameter resolves only against entries listed earlier, so the
// order of this list matters.
const std::vector<DisplayParamSpec> hierarchical = {plain("mu", 0), plain("tau", 1),
                                                    noncentered("theta", P("mu"), P("tau"), 2)};

// First draw: theta = 1 + 2 * -0.5 = 0. Second draw: the constants 0 and 2 scale raw 3.5 to 7,
// which shows that constants need no earlier entry.
TEST(ModelDisplay, DrawsThroughPlainAndNonCentredEntries) {
  auto shown = compile::derive_display_draw(std::vector<double>{1.0, 2.0, -0.5}, hierarchical);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(*shown, (std::vector<double>{1.0, 2.0, 0.0}));
  auto doubled = compile::derive_display_draw(std::vector<double>{3.5}, {noncentered("z", C(0), C(2), 0)});
  EXPECT_EQ(*doubled, std::vector<double>{7.0});
}

// Each case is refused, never clipped: a NaN passed straight through a plain entry, 1 + 1e300 *
// 1e10 overflowing to infinity, a hyperparameter named before its entry or never named at all, and
// a coordinate past the draw's end. The Available list is reported as [a, b] although b was
// declared first.
TEST(ModelDisplay, DrawFailures) {
  const struct {
    std::vector<double> draw;
    std::vector<DisplayParamSpec> display;
    ModelError::Kind kind;
    std::string message;
  } cases[] = {
      {{0.0, NAN, 1.0}, {plain("beta[0]", 0), plain("beta[1]", 1), plain("beta[2]", 2)}, ModelError::Kind::Invalid,
       "sampled parameter 'beta[1]' is nonfinite after display transformation"},
      {{1.0, 1e300, 1e10}, hierarchical, ModelError::Kind::Invalid,
       "sampled parameter 'theta' is nonfinite after display transformation"},
      // A hyperparameter may only name an entry shown before this one.
      {{1.0, 2.0}, {noncentered("theta", P("mu"), C(1), 1), plain("mu", 0)}, ModelError::Kind::Reference,
       "parameter 'mu' referenced by non-centered parameter 'theta' has no value yet. It must be declared before "
       "the parameter that depends on it. Available at this point: []"},
      {{1.0, 2.0}, {plain("b", 0), plain("a", 1), noncentered("t", C(0), P("s"), 1)}, ModelError::Kind::Reference,
       "parameter 's' referenced by non-centered parameter 't' has no value yet. It must be declared before the "
       "parameter that depends on it. Available at this point: [a, b]"},
      // An index beyond the draw is refused, never read.
      {{1.0}, {plain("a", 0), plain("b", 5)}, ModelError::Kind::Invalid,
       "displayed parameter 'b' reads coordinate 5 of a draw holding 1 values"},
      {{1.0}, {noncentered("t", C(0), C(1), 1)}, ModelError::Kind::Invalid,
       "displayed parameter 't' reads coordinate 1 of a draw holding 1 values"},
  };
  for (const auto& c : cases) {
    auto r = compile::derive_display_draw(c.draw, c.display);
    // Streams the expected message as context, so a case that unexpectedly succeeds identifies
    // itself.
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Two chains of two draws over three coordinates. The per-chain diagnostics differ, so a dropped
// or swapped field shows in the comparisons. The unconstrained set is empty and matters only
// through its pointer identity.
FakeResult two_chain_result(std::vector<std::string> names) {
  FakeResult r;
  r.samples = flat({{{1.0, 2.0, -0.5}, {0.0, 1.0, 1.0}}, {{2.0, 0.5, 2.0}, {1.0, 1.0, 0.0}}});
  r.accept_rates = {0.8, 0.9};
  r.step_sizes = {0.1, 0.2};
  r.divergences = {0, 3};
  r.transitions = {{1}, {2, 3}};
  r.param_names = std::move(names);
  r.unconstrained_samples = std::make_shared<const Draws>();
  return r;
}

// A display of plain entries that keeps the result's own names and coordinates needs no new
// result, so the same shared object comes back. Its draws are still checked for finiteness, as the
// infinity placed in chain 1, draw 0, coordinate 2 proves.
TEST(ModelDisplay, IdentityDisplayReturnsTheSameSharedResult) {
  auto result = std::make_shared<const FakeResult>(two_chain_result({"a", "b[0]", "b[1]"}));
  const std::vector<DisplayParamSpec> display = {plain("a", 0), plain("b[0]", 1), plain("b[1]", 2)};
  auto shown = compile::display_sample_result(result, display);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->get(), result.get());

  FakeResult bad = two_chain_result({"a", "b[0]", "b[1]"});
  bad.samples[1][0][2] = INFINITY;
  auto refused = compile::display_sample_result(std::make_shared<const FakeResult>(bad), display);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "sampled parameter 'b[1]' is nonfinite after display transformation");

  // Same count but other names is not the identity: a new result is made.
  auto renamed = compile::display_sample_result(result, {plain("x", 0), plain("b[0]", 1), plain("b[1]", 2)});
  ASSERT_TRUE(renamed.has_value());
  // Changing only the first name forces a fresh result, which carries the new name.
  EXPECT_NE(renamed->get(), result.get());
  EXPECT_EQ((*renamed)->param_names[0], "x");
}

// Theta per draw is mu + tau * raw. Chain 0 gives 1 + 2 * -0.5 = 0 and 0 + 1 * 1 = 1; chain 1
// gives 2 + 0.5 * 2 = 3 and 1 + 1 * 0 = 1. The raw coordinate's name is replaced by theta.
TEST(ModelDisplay, NonCentredResultShowsParametersUnderTheirNames) {
  auto result = std::make_shared<const FakeResult>(two_chain_result({"mu", "tau", "theta__raw"}));
  auto shown = compile::display_sample_result(result, hierarchical);
  ASSERT_TRUE(shown.has_value());
  const FakeResult& r = **shown;
  EXPECT_EQ(r.param_names, (std::vector<std::string>{"mu", "tau", "theta"}));
  EXPECT_EQ(r.samples, flat({{{1.0, 2.0, 0.0}, {0.0, 1.0, 1.0}}, {{2.0, 0.5, 3.0}, {1.0, 1.0, 1.0}}}));
  EXPECT_EQ(r.accept_rates, result->accept_rates);
  EXPECT_EQ(r.step_sizes, result->step_sizes);
  EXPECT_EQ(r.divergences, result->divergences);
  EXPECT_EQ(r.transitions, result->transitions);
  // The unconstrained draws stay shared, in coordinate order.
  EXPECT_EQ(r.unconstrained_samples.get(), result->unconstrained_samples.get());

  // Chain 1, draw 1 becomes 0 + 1e300 * 1e300, which overflows to infinity, so the whole result is
  // refused.
  FakeResult overflow = two_chain_result({"mu", "tau", "theta__raw"});
  overflow.samples[1][1][0] = 0.0;
  overflow.samples[1][1][1] = 1e300;
  overflow.samples[1][1][2] = 1e300;
  auto refused = compile::display_sample_result(std::make_shared<const FakeResult>(overflow), hierarchical);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "sampled parameter 'theta' is nonfinite after display transformation");
}

// Compiling expands the length-2 vector prior into b[0] and b[1]. Then t, whose mean is the
// parameter mu, is shown from coordinate 3 as mu + 2 * raw: 1 + 2 * 0.25 = 1.5.
TEST(ModelDisplay, CompiledDefinitionDisplaysItsOwnDraws) {
  ModelSpec s;
  s.priors = {vector_normal("b", 2, 0, 1), normal("mu", C(0), C(1)), normal("t", P("mu"), C(2))};
  auto def = compile::compile(s, {}, {});
  ASSERT_TRUE(def.has_value()) << def.error().message();
  EXPECT_EQ(compile::display_names(def->display), (std::vector<std::string>{"b[0]", "b[1]", "mu", "t"}));
  auto shown = compile::derive_display_draw(std::vector<double>{5, 6, 1, 0.25}, def->display);
  EXPECT_EQ(*shown, (std::vector<double>{5, 6, 1, 1.5}));
}

}  // namespace
