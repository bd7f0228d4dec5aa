// The structural posterior: names and samples, the consistency check, historical components, the
// posterior predictive forecast (guard, streams, rows, cumulative sums) and prior prediction.
#include <gtest/gtest.h>

#include "forecast/pool_support.hpp"
#include "structural/structural_support.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/random/gamma.hpp"
#include "platform/random/seeds.hpp"

namespace {

using namespace structural_support;
namespace rnd = zorvik_platform::random;
using st::Component;
using st::StructuralConfig;
using st::StructuralDraw;
using st::StructuralPosterior;

// Level "level" and a two-coordinate trend "trend": D = 3, K = 2.
StructuralConfig level_trend() {
  // K = 2 components over D = 3 state coordinates; the trend's second innovation is fixed at 0.0
  // and the observation variance is fixed at 0.5, so every draw must match both exactly, as the
  // validation cases rely on.
  StructuralConfig c;
  c.components.push_back(Component::level("level", ig(2.0, 1.0), 0.0, 1.0));
  c.components.push_back(*Component::trend("trend", ig(2.0, 1.0), fixed(0.0), {0.0, 0.0}, {1.0, 0.0, 0.0, 1.0}, 1.0));
  c.observation_variance = fixed(0.5);
  return c;
}

// The draw gets no state path, so forecasting works from the terminal state alone and historical
// components are refused.
StructuralDraw draw_of(std::vector<double> variances, double noise, std::vector<double> terminal) {
  StructuralDraw d;
  d.variances = std::move(variances);
  d.observation_variance = noise;
  d.terminal_state = std::move(terminal);
  return d;
}

// Width comes from the first row and values are concatenated row after row, so a later row of
// another length leaves values.size() unequal to rows x width.
st::StateHistory history_of(const Rows& rows) {
  st::StateHistory h;
  h.rows = rows.size();
  h.width = rows.empty() ? 0 : rows[0].size();
  for (const auto& r : rows) h.values.insert(h.values.end(), r.begin(), r.end());
  return h;
}

// Two chains of two draws over two training times, every draw with its state path.
StructuralPosterior small_posterior() {
  // Each draw carries three path rows for two training times: row 0 is x_0 and the last row must
  // equal terminal_state, which "last state differs" breaks.
  StructuralPosterior p;
  p.config = level_trend();
  p.training_rows = Rows(2, std::vector<double>{1.0, 1.0, 0.0});
  for (int c = 0; c < 2; ++c) {
    auto& chain = p.chains.emplace_back();
    for (int d = 0; d < 2; ++d) {
      // s takes the values 0, 1, 10 and 11, so every draw in the posterior differs.
      const double s = c * 10.0 + d;
      StructuralDraw draw = draw_of({0.1 + s, 0.2, 0.0}, 0.5, {s, 2.0, 3.0});
      draw.states = history_of({{0.0, 0.0, 0.0}, {1.0 + s, 2.0, 0.5}, {s, 2.0, 3.0}});
      chain.push_back(std::move(draw));
    }
  }
  return p;
}

// The seven names run innovation variances per state coordinate, then the observation variance,
// then the terminal state per coordinate, so D = 3 yields 3 + 1 + 3 names.
TEST(StructuralPosterior, NamesAndSamples) {
  const StructuralPosterior p = small_posterior();
  EXPECT_EQ(p.parameter_names(),
            (std::vector<std::string>{"level.innovation[0]", "trend.innovation[0]", "trend.innovation[1]",
                                      "observation_variance", "terminal_state[0]", "terminal_state[1]",
                                      "terminal_state[2]"}));
  // One sample vector per chain, its draws concatenated in draw order: chain 1 holds s = 10, then
  // s = 11, giving 10.1 and 11.1 as the first value of each block of seven.
  const auto samples = p.parameter_samples();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[1], (std::vector<double>{10.1, 0.2, 0.0, 0.5, 10.0, 2.0, 3.0, 11.1, 0.2, 0.0, 0.5, 11.0, 2.0,
                                             3.0}));
  const auto report = p.diagnostics();
  ASSERT_EQ(report.params.size(), 7u);
  EXPECT_EQ(report.chains, 2u);
  EXPECT_EQ(report.params[0].name, "level.innovation[0]");
  // The mean pools every draw of every chain: variances[0] is 0.1 + s for s = 0, 1, 10, 11, so the
  // expected mean is 22.4 / 4 = 5.6.
  EXPECT_DOUBLE_EQ(report.params[0].mean, (0.1 + 1.1 + 10.1 + 11.1) / 4.0);
}

TEST(StructuralPosterior, ValidationRefusals) {
  const std::string dims = "invalid parameter: invalid posterior chain or training row dimensions";
  const std::string draw_dims = "invalid parameter: invalid posterior state or variance dimensions";
  const std::string innovation = "invalid parameter: posterior innovation violates variance specification";
  const std::string history = "invalid parameter: invalid historical states";
  using Edit = std::function<void(StructuralPosterior&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string text;
  };
  // Each case makes one edit to a fresh posterior and names the exact refusal text; a NaN or short
  // training row counts as a dimension error, not a separate one.
  const Case cases[] = {
      {"configuration", [](auto& p) { p.config.components[1].name = "level"; },
       "invalid parameter: components require unique nonempty names, positive dimensions and one variance per "
       "coordinate"},
      {"no chain", [](auto& p) { p.chains.clear(); }, dims},
      {"empty first chain", [](auto& p) { p.chains[0].clear(); }, dims},
      {"unequal chains", [](auto& p) { p.chains[1].pop_back(); }, dims},
      {"NaN training row", [](auto& p) { p.training_rows[1][0] = kNaN; }, dims},
      {"short training row", [](auto& p) { p.training_rows[0].pop_back(); }, dims},
      {"short terminal state", [](auto& p) { p.chains[1][1].terminal_state.pop_back(); }, draw_dims},
      {"non-positive noise", [](auto& p) { p.chains[0][1].observation_variance = 0.0; }, draw_dims},
      {"zero inferred innovation", [](auto& p) { p.chains[0][0].variances[0] = 0.0; }, innovation},
      {"negative innovation", [](auto& p) { p.chains[0][0].variances[1] = -1.0; }, innovation},
      {"fixed innovation mismatch", [](auto& p) { p.chains[0][0].variances[2] = 1e-9; }, innovation},
      {"fixed noise mismatch", [](auto& p) { p.chains[1][0].observation_variance = 0.25; },
       "invalid parameter: posterior noise violates fixed variance specification"},
      {"last state differs", [](auto& p) { p.chains[1][0].states->values.back() = 3.5; }, history},
      {"one state too many", [](auto& p) { p.chains[0][0].states = history_of({{0, 0, 0}, {1, 1, 1}, {1, 1, 1}, {0.0, 2.0, 3.0}}); },
       history},
      {"ragged states", [](auto& p) { p.chains[0][1].states->ragged = true; }, history},
  };
  // Rebuilding the posterior per case keeps earlier edits from masking the refusal under test.
  for (const Case& c : cases) {
    StructuralPosterior p = small_posterior();
    c.edit(p);
    EXPECT_EQ(error_text(p.validate()), c.text) << c.name;
  }
  StructuralPosterior ok = small_posterior();
  // Negative zero compares equal to the fixed 0.0, so it is accepted where 1e-9 is refused.
  ok.chains[0][0].variances[2] = -0.0;  // matches Fixed(0.0)
  ok.chains[1][1].states.reset();      // draws without paths may sit next to draws with them
  EXPECT_TRUE(ok.validate());
  // With training rows cleared, no draw may keep a path, so every path is reset before validating
  // again.
  ok.training_rows.clear();            // no training rows at all: prior-predictive posteriors
  for (auto& chain : ok.chains) {
    for (auto& d : chain) d.states.reset();
  }
  EXPECT_TRUE(ok.validate());
}

TEST(StructuralPosterior, HistoricalComponentsSumToTheFittedSignal) {
  const StructuralPosterior p = small_posterior();
  // Components are indexed as at(chain, draw, time, component) over the training times, not the
  // path rows: time 0 reads path row 1.
  auto parts = p.historical_components();
  ASSERT_TRUE(parts) << parts.error().to_string();
  EXPECT_EQ(parts->times, 2u);
  EXPECT_EQ(parts->components, 2u);
  // Chain 1, draw 1 (s = 11): x_1 = [12, 2, 0.5] gives level 12 and trend 2; x_2 = [11, 2, 3] gives 11 and 2.
  EXPECT_EQ(parts->at(1, 1, 0, 0), 12.0);
  EXPECT_EQ(parts->at(1, 1, 0, 1), 2.0);
  EXPECT_EQ(parts->at(1, 1, 1, 0), 11.0);

  // Removing the path of a single draw is enough to refuse the whole decomposition.
  StructuralPosterior missing = p;
  missing.chains[1][1].states.reset();
  EXPECT_EQ(error_text(missing.historical_components()),
            "invalid parameter: fit with store_states=true to obtain historical components");

  // On a fitted regression model the parts add up to Z_t x_(t+1) at every time and draw.
  StructuralConfig c = level_trend();
  // The static regression coefficient adds a fourth state coordinate and a third component, so
  // training rows have width 4 and the sum below runs over three parts.
  c.components.push_back(Component::regression_block("x", {0.0}, {4.0}, {fixed(0.0)}));
  Rows exog;
  std::vector<double> y;
  for (int t = 0; t < 30; ++t) {
    exog.push_back({std::cos(t * 0.7)});
    y.push_back(0.1 * t + 2.0 * std::cos(t * 0.7) + std::sin(t * 1.3));
  }
  st::StructuralFitOptions o;
  o.chains = 2;
  o.draws = 10;
  o.warmup = 10;
  o.store_states = true;
  auto post = st::fit(y, exog, c, o);
  ASSERT_TRUE(post) << post.error().to_string();
  auto fitted = post->historical_components();
  ASSERT_TRUE(fitted);
  for (std::size_t ch = 0; ch < 2; ++ch) {
    for (std::size_t d = 0; d < 10; ++d) {
      const st::StateHistory& h = *post->chains[ch][d].states;
      for (std::size_t t = 0; t < 30; ++t) {
        double signal = 0.0;
        // Path row t + 1 pairs with training row t, because row 0 of each history is x_0.
        for (std::size_t i = 0; i < 4; ++i) signal += post->training_rows[t][i] * h.row(t + 1)[i];
        double sum = 0.0;
        for (std::size_t k = 0; k < 3; ++k) sum += fitted->at(ch, d, t, k);
        // The tolerance is relative to the signal's size, with a floor of 1e-12 for signals near
        // zero.
        EXPECT_NEAR(sum, signal, 1e-12 * (1.0 + std::fabs(signal)));
      }
    }
  }
}

TEST(StructuralPosterior, ForecastGuardRowsAndRefusals) {
  // 4 chains of 1,000 draws, K = 2, D = 3: 781 steps make 24,992,000 values, 782 are refused.
  StructuralPosterior big;
  big.config = level_trend();
  // The big posterior has no training rows and no paths, so only the size guard can refuse it.
  big.chains.assign(4, std::vector<StructuralDraw>(1000, draw_of({0.5, 0.5, 0.0}, 0.5, {0.0, 0.0, 0.0})));
  // Eight values per step per path, consistent with mean, observation and cumulative sum plus K
  // component and D state values: 4 x 1000 x 781 x 8 = 24,992,000 passes, while 782 steps give
  // 25,024,000.
  EXPECT_TRUE(st::allocation("structural forecast", 4, 1000, 781, 8));
  EXPECT_EQ(error_text(big.forecast(782, std::nullopt, 1)),
            with_advice("invalid parameter: structural forecast would materialize 25024000 values, above the safety "
                        "limit of 25 million"));
  EXPECT_EQ(error_text(big.forecast(0, std::nullopt, 1)),
            "invalid parameter: steps and posterior chains must be nonempty");

  // The regression posterior appends a zero innovation and a terminal coefficient of 2 to every
  // draw, and drops training rows and paths so the wider state still validates.
  StructuralPosterior regression = small_posterior();
  regression.config.components.push_back(Component::regression_block("x", {0.0}, {1.0}, {fixed(0.0)}));
  regression.training_rows.clear();
  for (auto& chain : regression.chains) {
    for (auto& d : chain) {
      d.variances.push_back(0.0);
      d.terminal_state.push_back(2.0);
      d.states.reset();
    }
  }
  ASSERT_TRUE(regression.validate());
  const std::string design =
      "invalid parameter: design must have one finite row per time and match total regression features";
  // Omitting the design and passing two rows for three steps give the same refusal.
  EXPECT_EQ(error_text(regression.forecast(3, std::nullopt, 1)), design);
  EXPECT_EQ(error_text(regression.forecast(3, Rows{{1.0}, {1.0}}, 1)), design);
  auto paths = regression.forecast(3, Rows{{1.0}, {0.5}, {-2.0}}, 1);
  ASSERT_TRUE(paths) << paths.error().to_string();
  // The static coefficient 2 contributes 2 x exog at every step of every draw.
  for (std::size_t c = 0; c < 2; ++c) {
    for (std::size_t d = 0; d < 2; ++d) {
      // Component 2 is the regression: 2 x 1.0 at step 0 and 2 x -2.0 at step 2.
      EXPECT_EQ(paths->component_at(c, d, 0)[2], 2.0);
      EXPECT_EQ(paths->component_at(c, d, 2)[2], -4.0);
    }
  }

  StructuralPosterior invalid = small_posterior();
  // The forecast validates the posterior first, so a NaN noise gets the draw-dimension refusal.
  invalid.chains[0][0].observation_variance = kNaN;
  EXPECT_EQ(error_text(invalid.forecast(3, std::nullopt, 1)),
            "invalid parameter: invalid posterior state or variance dimensions");
}

// The stream of a forecast chain: per step the transition's normals (one per coordinate, the process
// covariance being diagonal), then a Gamma precision with Student-t errors, then the observation normal.
TEST(StructuralPosterior, ForecastReplaysTheDocumentedStream) {
  // The stream is replayed once without Student-t errors and once with df = 4.
  for (const bool student : {false, true}) {
    StructuralPosterior p;
    p.config.components.push_back(Component::level("level", ig(2.0, 1.0), 0.0, 1.0));
    // The second level has a fixed zero innovation, yet the replay still consumes a normal for its
    // coordinate.
    p.config.components.push_back(Component::level("other", fixed(0.0), 0.0, 1.0));
    p.config.observation_variance = ig(2.0, 1.0);
    if (student) p.config.student_df = 4.0;
    p.chains = {{draw_of({0.25, 0.0}, 2.0, {1.0, -3.0}), draw_of({0.5, 0.0}, 1.5, {0.0, 1.0})},
                {draw_of({1.0, 0.0}, 0.5, {5.0, 5.0}), draw_of({0.75, 0.0}, 1.0, {-1.0, 0.0})}};
    auto paths = p.forecast(4, std::nullopt, 123);
    ASSERT_TRUE(paths) << paths.error().to_string();
    const auto gamma = rnd::Gamma::create(2.0, 0.5);
    ASSERT_TRUE(gamma);
    for (std::size_t c = 0; c < 2; ++c) {
      // One generator per chain, seeded from the forecast seed, a tag and the chain index; draw 1
      // continues the stream where draw 0 stopped.
      rnd::ChaCha8 rng(rnd::chain_stream_seed(123, rnd::kTagFrcstSt, c));
      for (std::size_t d = 0; d < 2; ++d) {
        const StructuralDraw& draw = p.chains[c][d];
        std::vector<double> x = draw.terminal_state;
        double cumulative = 0.0;
        for (std::size_t j = 0; j < 4; ++j) {
          for (std::size_t i = 0; i < 2; ++i) x[i] = x[i] + rnd::standard_normal(rng) * std::sqrt(draw.variances[i]);
          // Starting the sum from -0.0 keeps the exact comparison below bit-for-bit, including the
          // sign of a zero mean.
          const double mean = (-0.0 + x[0]) + x[1];
          // Without Student-t errors no Gamma sample is taken, so the Gaussian stream has one
          // fewer value per step.
          const double lambda = student ? gamma->sample(rng) : 1.0;
          const double y = std::sqrt(draw.observation_variance / lambda) * rnd::standard_normal(rng) + mean;
          cumulative += y;
          // path_index gives the offset of a draw's first step in the flat arrays, and step j sits
          // j places later.
          const std::size_t at = paths->path_index(c, d) + j;
          EXPECT_EQ(paths->state_at(c, d, j)[0], x[0]);
          EXPECT_EQ(paths->state_at(c, d, j)[1], x[1]);
          EXPECT_EQ(paths->component_at(c, d, j)[0] + paths->component_at(c, d, j)[1], paths->mean[at]);
          EXPECT_EQ(paths->mean[at], mean);
          EXPECT_EQ(paths->observation[at], y) << student << c << d << j;
          EXPECT_EQ(paths->cumulative_observation[at], cumulative);
        }
      }
    }
    // Same seed, same paths, whatever the worker count.
    auto again = on_workers(1, [&] { return p.forecast(4, std::nullopt, 123); });
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *paths);
  }
}

TEST(StructuralPriorPredict, RefusalsAndSizes) {
  const StructuralConfig level = level_config();
  StructuralConfig invalid = level;
  invalid.observation_variance = fixed(0.0);
  // Steps and draws are both zero here, yet the variance is reported, so the configuration is
  // checked first.
  EXPECT_EQ(error_text(invalid.prior_predict(0, std::nullopt, 0, 1)),
            "invalid parameter: observation variance must be positive");
  EXPECT_EQ(error_text(level.prior_predict(0, std::nullopt, 10, 1)), "invalid parameter: draws and steps must be positive");
  EXPECT_EQ(error_text(level.prior_predict(10, std::nullopt, 0, 1)), "invalid parameter: draws and steps must be positive");
  // D = 1, K = 1: steps x draws x 5 paths values, and 3 x draws x D prior values.
  EXPECT_TRUE(st::allocation("structural prior predictive", 5000, 1000, 5, 1));
  EXPECT_EQ(error_text(level.prior_predict(5001, std::nullopt, 1000, 1)),
            with_advice("invalid parameter: structural prior predictive would materialize 25005000 values, above the "
                        "safety limit of 25 million"));
  // The prior-draw store is checked before the paths: 3 x 8,333,334 x 1 = 25,000,002 is reported,
  // though the paths would be larger.
  EXPECT_EQ(error_text(level.prior_predict(1, std::nullopt, 8'333'334, 1)),
            with_advice("invalid parameter: structural prior draws would materialize 25000002 values, above the "
                        "safety limit of 25 million"));
  // A regression component without exog fails in the forecast, after the prior draws.
  StructuralConfig regression = level;
  regression.components.push_back(Component::regression_block("x", {0.0}, {1.0}, {fixed(0.0)}));
  // The missing design is refused only after the prior draws are taken, as the forecast runs on
  // them.
  EXPECT_EQ(error_text(regression.prior_predict(2, std::nullopt, 5, 1)),
            "invalid parameter: design must have one finite row per time and match total regression features");
  EXPECT_TRUE(regression.prior_predict(2, Rows{{1.0}, {2.0}}, 5, 1));
}

// Level-only model, fixed innovation q, initial N(m0, p0) and an inverse-gamma observation variance with
// mean b / (a - 1): y_j has mean m0, variance p0 + j q + E[H], and y_1, y_2 covariance p0 + q.
TEST(StructuralPriorPredict, MomentsMatchTheClosedForm) {
  StructuralConfig c;
  // Fixed innovation q = 0.5, initial mean 3 and initial variance 2.
  c.components.push_back(Component::level("level", fixed(0.5), 3.0, 2.0));
  c.observation_variance = ig(6.0, 5.0);  // E[H] = 1, Var[H] = 1 / 4
  constexpr std::size_t draws = 40000;
  auto paths = c.prior_predict(3, std::nullopt, draws, 8);
  ASSERT_TRUE(paths) << paths.error().to_string();
  // Prior prediction yields a single chain holding every draw.
  ASSERT_EQ(paths->chains, 1u);
  ASSERT_EQ(paths->draws, draws);
  for (std::size_t j = 0; j < 3; ++j) {
    std::vector<double> v;
    for (std::size_t d = 0; d < draws; ++d) v.push_back(paths->observation[paths->path_index(0, d) + j]);
    const Moments m = moments(v);
    // Step j is the (j + 1)-th transition: j = 0 gives 2 + 0.5 + 1 = 3.5 and j = 2 gives 4.5.
    const double variance = 2.0 + 0.5 * static_cast<double>(j + 1) + 1.0;
    const double n = static_cast<double>(draws);
    EXPECT_NEAR(m.mean, 3.0, 4.0 * std::sqrt(variance / n)) << j;
    // The sample variance's standard error: sqrt((mu4 - sigma^4) / n), with mu4 bounded here by 4 sigma^4
    // (a Gaussian has 3 sigma^4; the inverse-gamma noise adds a little kurtosis).
    EXPECT_NEAR(m.sd * m.sd, variance, 4.0 * variance * std::sqrt(3.0 / n)) << j;
  }
  double cov = 0.0;
  for (std::size_t d = 0; d < draws; ++d) {
    const std::size_t at = paths->path_index(0, d);
    // The products pair steps 1 and 2 about the known mean 3, so dividing by draws estimates the
    // covariance directly.
    cov += (paths->observation[at] - 3.0) * (paths->observation[at + 1] - 3.0);
  }
  cov /= static_cast<double>(draws);
  // The expected 2.5 is p0 + q; the tolerance takes four standard errors, bounding the product's
  // variance by var(y_1) x var(y_2) = 3.5 x 4.0.
  EXPECT_NEAR(cov, 2.5, 4.0 * std::sqrt(3.5 * 4.0 / static_cast<double>(draws)));

  // The same configuration, steps and seed repeat exactly.
  auto again = c.prior_predict(3, std::nullopt, draws, 8);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *paths);
}

}  // namespace
