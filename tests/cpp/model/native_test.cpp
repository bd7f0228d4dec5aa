// The graph model: log density, single-dataset sampling, the model artifact and prediction binding.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "core/graph/data_json.hpp"
#include "core/model/spec_json.hpp"
#include "tests/cpp/model/fit_fixtures.hpp"

namespace {

using namespace fit_fixtures;

// Tests compile specs from the shared fixtures into a graph model, bind data to it, and exercise
// four paths: log_density at unconstrained positions, sample into fits that keep the graph alive,
// the to_json and from_json round trip of the model artifact with its size and shape checks, and
// bind_prediction against a training binding. Every test builds its own model and binding, so
// nothing carries over between tests. A model refuses a binding made for a different data schema
// before it looks at the position. Failures are compared by exact message text or by a fixed
// prefix, so these tests pin the wording callers see.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Two chains of 30 draws after 30 warmup iterations give 60 draws per parameter, enough to check
// shapes without a long run; tests that need two distinct runs pass different seeds.
smp::SamplerConfig small_config(std::uint64_t seed = 7) {
  smp::SamplerConfig c;
  c.chains = 2;
  c.draws = 30;
  c.warmup = 30;
  c.step_size = 0.0;
  c.target_accept = 0.8;
  c.num_leapfrog_steps = 8;
  c.max_tree_depth = 6;
  c.seed = seed;
  return c;
}

// y ~ Normal(alpha, 1): data are the observations only.
spec::ModelSpec intercept_spec() {
  // One scalar prior and one likelihood with constant sigma and no stored vectors or matrices, so
  // the observed key y must come from bound data, and its length sets the obs dimension.
  spec::ModelSpec s;
  s.priors.push_back(normal("alpha", 0.0, 1.0));
  spec::LikelihoodSpec lik;
  lik.name = "y_obs";
  lik.mu_expr = MuExpr::param("alpha");
  lik.sigma = spec::SigmaSpec::constant(1.0);
  lik.observed_key = "y";
  s.likelihoods.push_back(std::move(lik));
  return s;
}

// y ~ Normal(X beta, 1), beta a vector as wide as X.
spec::ModelSpec matvec_spec() {
  spec::ModelSpec s;
  s.priors.push_back(normal("beta", 0.0, 1.0));
  spec::LikelihoodSpec lik;
  lik.name = "y_obs";
  lik.mu_expr = MuExpr::mat_vec("beta", "X");
  lik.sigma = spec::SigmaSpec::constant(1.0);
  lik.observed_key = "y";
  s.likelihoods.push_back(std::move(lik));
  // X is stored in the spec with dimensions 4 and 3 and twelve values, and y holds four values;
  // the artifact tests show this matrix data is not written into the stored definition, where only
  // the schema keeps the width.
  s.matrices["X"] = spec::NamedMatrix{{1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1}, 4, 3};
  s.vectors["y"] = {1.0, 2.0, 3.0, 4.0};
  return s;
}

// Log density of Normal(mu, sigma) at x, written out so the expected totals below do not depend on
// the code under test; at x = mu with sigma = 1 it gives -0.5 * log(2 pi), about -0.919.
double normal_logpdf(double x, double mu, double sigma) {
  const double z = (x - mu) / sigma;
  return -0.5 * z * z - std::log(sigma) - 0.5 * std::log(2.0 * std::numbers::pi);
}

TEST(GraphModelLogDensity, MatchesClosedFormAndFiniteDifferences) {
  const auto model = compile_model(regression_spec());
  const auto binding = bind_data(model, regression_inputs());
  // The third coordinate is the unconstrained log(sigma), so this position means sigma = 0.8; the
  // first two are the intercept and the coefficient of x.
  const std::vector<double> q = {0.3, -0.7, std::log(0.8)};
  auto r = model.log_density(binding, q);
  ASSERT_TRUE(r) << r.error().message();

  // Priors (the half-normal with the log map's Jacobian) and the four observations.
  const double sigma = 0.8;
  // log(2) plus the standard normal density at sigma is the half-normal with scale 1, and the
  // trailing log(sigma) is the derivative of sigma = exp(q[2]) with respect to q[2].
  double expected = normal_logpdf(0.3, 0, 5) + normal_logpdf(-0.7, 0, 2) + std::log(2.0) + normal_logpdf(sigma, 0, 1) +
                    std::log(sigma);
  const std::vector<double> x = {-1.0, 0.0, 1.0, 2.0}, y = {-0.5, 0.9, 2.1, 3.2};
  // Each observation's mean is the intercept 0.3 plus the slope -0.7 times x, with the sigma of
  // 0.8 taken from the position.
  for (std::size_t i = 0; i < x.size(); ++i) expected += normal_logpdf(y[i], 0.3 - 0.7 * x[i], sigma);
  EXPECT_NEAR(r->first, expected, 1e-12);

  // The gradient has one entry per unconstrained coordinate, and each entry is compared with a
  // central difference using step 1e-6.
  ASSERT_EQ(r->second.size(), 3u);
  for (std::size_t k = 0; k < q.size(); ++k) {
    const double h = 1e-6;
    auto up = q, down = q;
    up[k] += h;
    down[k] -= h;
    // A central difference has error of order h squared, so the tolerance is set by rounding in
    // the subtraction and is scaled by the size of the difference when it is above 1.
    const double fd = (model.log_density(binding, up)->first - model.log_density(binding, down)->first) / (2 * h);
    EXPECT_NEAR(r->second[k], fd, 1e-6 * std::max(1.0, std::fabs(fd))) << "coordinate " << k;
  }
}

TEST(GraphModelLogDensity, RefusesPositionsOffTheFiniteAxis) {
  const auto model = compile_model(regression_spec());
  const auto binding = bind_data(model, regression_inputs());
  // Lengths 2, 4 and 0 against an axis of 3, and a NaN or infinite entry in any slot, all give one
  // Invalid error with one message.
  const std::vector<std::vector<double>> bad = {
      {0.1, 0.2}, {0.1, 0.2, 0.3, 0.4}, {0.1, kNaN, 0.3}, {kInf, 0.2, 0.3}, {0.1, 0.2, -kInf}, {}};
  for (const auto& q : bad) {
    auto r = model.log_density(binding, q);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "position must match the finite unconstrained parameter axis");
    EXPECT_EQ(r.error().kind, spec::ModelError::Kind::Invalid);
  }
  // Negative zero is finite, so it is accepted like 0.0.
  EXPECT_TRUE(model.log_density(binding, std::vector<double>{-0.0, -0.0, -0.0}));
}

TEST(GraphModelLogDensity, ChecksTheBindingBeforeThePosition) {
  const auto model = compile_model(regression_spec());
  // The binding comes from the intercept model but is handed to the regression model; the position
  // is both NaN and one entry short, yet the schema mismatch is what is reported, so the binding
  // is checked first.
  const auto other = compile_model(intercept_spec());
  data::DataInputs in;
  in.vectors["y"] = payload({1.0, 2.0});
  const auto foreign = bind_data(other, std::move(in));
  auto r = model.log_density(foreign, std::vector<double>{kNaN});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "binding was created for a different data schema");
}

TEST(GraphModelLogDensity, ReturnsANonFiniteDensityAsAValue) {
  spec::ModelSpec s;
  s.priors.push_back(normal("alpha", 0.0, 1.0));
  spec::LikelihoodSpec lik;
  lik.family = LikelihoodFamily::PoissonLog;
  lik.name = "count_obs";
  lik.mu_expr = MuExpr::param("alpha");
  lik.observed_key = "count";
  s.likelihoods.push_back(std::move(lik));
  const auto model = compile_model(s);
  data::DataInputs in;
  in.vectors["count"] = payload({1.0, 3.0});
  // A Poisson likelihood with log rate 800 overflows exp in double precision, so the density is
  // not finite; log_density still succeeds and returns that value rather than an error.
  auto r = model.log_density(bind_data(model, std::move(in)), std::vector<double>{800.0});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(std::isfinite(r->first));
}

TEST(GraphModelSample, FitsShareTheGraphAndOutliveTheModel) {
  // The fits are held outside the block, so they are read after the model and its bindings have
  // been destroyed, which works only because each fit keeps its own reference to the graph.
  std::optional<fit::ModelFit> a, b;
  {
    const auto model = compile_model(regression_spec());
    auto fa = model.sample(bind_data(model, regression_inputs()), small_config(1), std::nullopt);
    auto fb = model.sample(bind_data(model, regression_inputs()), small_config(2), std::nullopt);
    ASSERT_TRUE(fa) << fa.error().message();
    ASSERT_TRUE(fb) << fb.error().message();
    a.emplace(std::move(*fa));
    b.emplace(std::move(*fb));
    // Pointer equality shows the fit holds the model's own graph rather than a copy of it.
    EXPECT_EQ(a->model().graph.get(), model.graph.get());
  }
  // Both fits still point at the same graph after the model is gone.
  EXPECT_EQ(a->model().graph.get(), b->model().graph.get());
  EXPECT_EQ(a->num_draws(), 30u);
  EXPECT_EQ(a->num_chains(), 2u);
  // Plain display rules: the display posterior is the posterior itself.
  EXPECT_EQ(a->posterior().get(), a->display_posterior().get());
  auto ll = a->log_likelihood();
  ASSERT_TRUE(ll) << ll.error().message();
  // The pointwise log likelihood of the first likelihood holds one value per chain, draw and
  // observation: 2 * 30 * 4 = 240.
  EXPECT_EQ((*ll)[0].size(), 2u * 30u * 4u);
}

TEST(GraphModelSample, PassesSamplerFailuresOnUnchanged) {
  const auto model = compile_model(regression_spec());
  auto config = small_config();
  // Zero chains fails the sampler's config check, and its message is passed through as is.
  config.chains = 0;
  auto r = model.sample(bind_data(model, regression_inputs()), config, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "chains and draws must be positive");

  // One init vector for a two-chain config is refused, because one is needed per chain.
  auto init = model.sample(bind_data(model, regression_inputs()), small_config(), smp::InitList{{0.0, 0.0, 0.0}});
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().message(), "init must contain one finite unconstrained parameter vector per chain");

  spec::ModelSpec discrete = intercept_spec();
  // A Poisson prior adds a discrete latent parameter, which gradient-based samplers cannot move,
  // so sample refuses the whole model; rfind at 0 compares only the message's start.
  discrete.priors.push_back(spec::prior::Poisson{"k", 3.0});
  const auto dmodel = compile_model(discrete);
  data::DataInputs in;
  in.vectors["y"] = payload({1.0});
  auto d = dmodel.sample(bind_data(dmodel, std::move(in)), small_config(), std::nullopt);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message().rfind("discrete latent parameter(s) 'k' (Poisson) cannot be sampled with HMC/NUTS", 0), 0u)
      << d.error().message();
}

// ----- the model artifact

std::string artifact_text(std::string_view format, std::string_view version, const std::string& definition,
                          const std::string& schema, std::string_view extra = "") {
  // Builds an artifact object with keys in the order format, version, definition, schema; version
  // is spliced in unquoted so a test can pass 1.0 or 2, and extra goes before the closing brace to
  // add fields.
  return "{\"format\":\"" + std::string(format) + "\",\"version\":" + std::string(version) +
         ",\"definition\":" + definition + ",\"schema\":" + schema + std::string(extra) + "}";
}

TEST(GraphModelArtifact, RoundTripsByteForByte) {
  // For each spec, writing, restoring and writing again must give identical text, and the restored
  // graph must keep the same schema and parameter names.
  for (const auto& s : {regression_spec(), matvec_spec(), intercept_spec()}) {
    const auto model = compile_model(s);
    auto text = model.to_json();
    ASSERT_TRUE(text) << text.error().message();
    auto restored = native::GraphModel::from_json(*text);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(restored->to_json().value(), *text);
    EXPECT_EQ(restored->graph->schema, model.graph->schema);
    EXPECT_EQ(restored->graph->param_names, model.graph->param_names);
    // Even for matvec_spec, which was compiled with X, the restored definition carries no matrix
    // data.
    EXPECT_TRUE(restored->definition.matrices.empty());
  }
  const auto model = compile_model(regression_spec());
  // The text must begin with format and version, ahead of the definition.
  EXPECT_EQ(model.to_json()->rfind("{\"format\":\"zorvik.graph-model\",\"version\":1,\"definition\":{", 0), 0u);
}

TEST(GraphModelArtifact, RefusesCraftedTexts) {
  const auto model = compile_model(matvec_spec());
  const std::string def = spec::model_spec_to_json(model.definition).value();
  const std::string schema = data::to_json(model.graph->schema);
  // Swaps the kind of the schema's one matrix slot, which for matvec_spec is a Matrix of 3
  // columns, for the given JSON.
  auto with_matrix = [&](const std::string& kind) {
    std::string s = schema;
    const std::string from = "{\"Matrix\":{\"n_cols\":3}}";
    s.replace(s.find(from), from.size(), kind);
    return s;
  };
  // Renames the first dim value obs in the schema text.
  auto with_dim = [&](const std::string& dim) {
    std::string s = schema;
    const std::string from = "\"dim\":\"obs\"";
    s.replace(s.find(from), from.size(), "\"dim\":\"" + dim + "\"");
    return s;
  };
  // Drops the first 13 characters, which the next assertion pins as the empty vectors prefix, and
  // writes in a vectors list holding one slot z.
  const std::string extra_vector = "{\"vectors\":[{\"key\":\"z\",\"kind\":\"Vector\",\"dim\":\"obs\"}]" + schema.substr(13);
  ASSERT_EQ(schema.substr(0, 13), "{\"vectors\":[]");

  struct Case {
    std::string text;
    std::string message;  // exact, or a prefix when `prefix`
    bool prefix = false;
  };
  // Messages from reading the JSON carry this prefix and end with the place where reading stopped,
  // so those cases compare only a prefix; later checks give fixed messages.
  const std::string reading = "invalid graph model artifact: ";
  // The cases cover reading faults (a float version, a missing or unknown field, trailing text, a
  // short array), an unknown format or version, a matrix width outside 1 to 1000000 or a
  // non-matrix kind in a matrix slot, and schemas that do not match what the definition compiles
  // to.
  const std::vector<Case> cases = {
      {artifact_text("zorvik.graph-model", "1.0", def, schema), reading + "invalid type: floating point `1.0`, expected u32", true},
      {artifact_text("zorvik.graph-model", "2", def, schema), "unsupported graph model artifact format/version"},
      {artifact_text("zorvik.graph-fit", "1", def, schema), "unsupported graph model artifact format/version"},
      {"{\"format\":\"zorvik.graph-model\",\"version\":1,\"definition\":" + def + "}", reading + "missing field `schema`", true},
      {artifact_text("zorvik.graph-model", "1", def, schema, ",\"extra\":1"),
       reading + "unknown field `extra`, expected one of `format`, `version`, `definition`, `schema`", true},
      {artifact_text("zorvik.graph-model", "1", def, schema) + "x", reading + "trailing characters", true},
      {"[\"zorvik.graph-model\",1," + def + "]", reading + "invalid length 3, expected struct ModelArtifact with 4 elements", true},
      {artifact_text("zorvik.graph-model", "1", def, with_matrix("{\"Matrix\":{\"n_cols\":0}}")),
       "matrix column count must be between 1 and 1000000"},
      {artifact_text("zorvik.graph-model", "1", def, with_matrix("{\"Matrix\":{\"n_cols\":1000001}}")),
       "matrix column count must be between 1 and 1000000"},
      {artifact_text("zorvik.graph-model", "1", def, with_matrix("\"Vector\"")), "invalid matrix schema"},
      {artifact_text("zorvik.graph-model", "1", def, extra_vector), "artifact schema disagrees with its model definition"},
      {artifact_text("zorvik.graph-model", "1", def, with_dim("rows")), "artifact schema disagrees with its model definition"},
  };
  for (const auto& c : cases) {
    auto r = native::GraphModel::from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    // Every refusal here is of kind Invalid, and prefix cases must also report a line and column.
    EXPECT_EQ(r.error().kind, spec::ModelError::Kind::Invalid);
    if (c.prefix) {
      EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << r.error().message();
      EXPECT_NE(r.error().message().find(" at line 1 column "), std::string::npos) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
  }
  // The array form of the record is read too.
  auto array = native::GraphModel::from_json("[\"zorvik.graph-model\",1," + def + "," + schema + "]");
  ASSERT_TRUE(array) << array.error().message();
  // The array form restores to the same model and is written back in object form.
  EXPECT_EQ(array->to_json().value(), model.to_json().value());
}

TEST(GraphModelArtifact, MatrixWidthsComeFromTheSchemaAlone) {
  // The stored definition reads X through a plain prior: without a schema slot the width is unknown.
  const auto model = compile_model(matvec_spec());
  const std::string def = spec::model_spec_to_json(model.definition).value();
  // The schema's matrices list is empty, so X has no width to compile from.
  auto r = native::GraphModel::from_json(
      artifact_text("zorvik.graph-model", "1", def,
                    "{\"vectors\":[],\"observations\":[{\"key\":\"y\",\"kind\":{\"Observation\":{\"likelihood\":\"y_obs\"}},"
                    "\"dim\":\"obs\"}],\"matrices\":[]}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "cannot compile matrix 'X' without bound data: declare 'beta' with vector_normal_prior so its column count "
            "is structural");
  // The schema's width, not the width the model was built with, sizes the restored model.
  auto one = native::GraphModel::from_json(artifact_text(
      "zorvik.graph-model", "1", def,
      data::to_json(model.graph->schema).replace(data::to_json(model.graph->schema).find("\"n_cols\":3"), 10, "\"n_cols\":1")));
  ASSERT_TRUE(one) << one.error().message();
  // A dimension of 1 shows beta was sized from the schema's single column, not from the 3 columns
  // X had when the model was built.
  EXPECT_EQ(one->graph->dim, 1u);
}

TEST(GraphModelArtifact, RefusesDeclaredSizesBeforeCompiling) {
  // A few hundred bytes declaring millions of coordinates are refused before any of them is built.
  const std::string schema = "{\"vectors\":[],\"observations\":[],\"matrices\":[]}";
  // Builds a definition with one VectorNormal prior per given length and restores it with an empty
  // schema.
  auto declare = [&](std::vector<std::uint64_t> lengths) {
    spec::ModelSpec s;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      s.priors.push_back(spec::prior::VectorNormal{"v" + std::to_string(i), lengths[i], 0.0, 1.0});
    }
    return native::GraphModel::from_json(artifact_text("zorvik.graph-model", "1", spec::model_spec_to_json(s).value(), schema));
  };
  // 999999 + 2 = 1000001 is over the limit of 1000000 by one.
  EXPECT_EQ(declare({999'999, 2}).error().message(),
            "graph model artifact parameters would hold 1000001 values, above the safety limit of 1000000; a restored "
            "model may declare at most this many parameter coordinates");
  // u64 max plus 1 wraps around, so the total is reported as an overflow instead of as a count.
  EXPECT_EQ(declare({~std::uint64_t{0}, 1}).error().message(),
            "graph model artifact parameters size overflows the safety limit of 1000000 values; a restored model may "
            "declare at most this many parameter coordinates");
  // Three slots of 400000 columns each are valid one by one but add up to 1200000 columns, over
  // the limit.
  std::string wide = "{\"vectors\":[],\"observations\":[],\"matrices\":[";
  for (int i = 0; i < 3; ++i) {
    wide += std::string(i > 0 ? "," : "") + "{\"key\":\"M" + std::to_string(i) +
            "\",\"kind\":{\"Matrix\":{\"n_cols\":400000}},\"dim\":\"obs\"}";
  }
  wide += "]}";
  EXPECT_EQ(native::GraphModel::from_json(artifact_text("zorvik.graph-model", "1", spec::model_spec_to_json(spec::ModelSpec{}).value(), wide))
                .error()
                .message(),
            "graph model artifact matrix columns would hold 1200000 values, above the safety limit of 1000000; a "
            "restored model may declare at most this many matrix columns");
  // 3 + 2 = 5 coordinates is well under the limit and gives a graph of dimension 5.
  auto small = declare({3, 2});
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(small->graph->dim, 5u);

  // The kind and width of every matrix slot are refused in slot order before either size limit applies.
  auto slots = [](const std::vector<std::string>& kinds) {
    std::string s = "{\"vectors\":[],\"observations\":[],\"matrices\":[";
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      s += std::string(i > 0 ? "," : "") + "{\"key\":\"M" + std::to_string(i) + "\",\"kind\":" + kinds[i] +
           ",\"dim\":\"obs\"}";
    }
    return s + "]}";
  };
  spec::ModelSpec huge;
  huge.priors.push_back(spec::prior::VectorNormal{"v", 5'000'000, 0.0, 1.0});
  const std::string huge_def = spec::model_spec_to_json(huge).value();
  const std::string wide_slot = "{\"Matrix\":{\"n_cols\":600000}}";
  // In the second and third cases the first two slots already add up to 1200000 columns, yet the
  // third slot's fault is reported, so every slot is checked before any total; the last case shows
  // the column total is reported ahead of the 5000000 declared parameters.
  const std::vector<std::pair<std::string, std::string>> ordered = {
      {slots({"\"Vector\""}), "invalid matrix schema"},
      {slots({wide_slot, wide_slot, "\"Vector\""}), "invalid matrix schema"},
      {slots({wide_slot, wide_slot, "{\"Matrix\":{\"n_cols\":0}}"}), "matrix column count must be between 1 and 1000000"},
      {slots({wide_slot, wide_slot}),
       "graph model artifact matrix columns would hold 1200000 values, above the safety limit of 1000000; a "
       "restored model may declare at most this many matrix columns"},
  };
  for (const auto& [schema_text, message] : ordered) {
    auto r = native::GraphModel::from_json(artifact_text("zorvik.graph-model", "1", huge_def, schema_text));
    ASSERT_FALSE(r) << schema_text;
    EXPECT_EQ(r.error().message(), message) << schema_text;
  }
}

// write_model_artifact applies the same parameter limit as from_json, so an artifact that could
// not be restored is not written, while exactly 1000000 coordinates are allowed.
TEST(GraphModelArtifact, WriterRefusesWhatARestoreWouldRefuse) {
  native::ModelArtifact a;
  a.definition.priors = {spec::prior::VectorNormal{"v", 1'000'001, 0.0, 1.0}};
  zorvik_platform::json::Writer w(64);
  const auto written = native::write_model_artifact(w, a);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "graph model artifact parameters would hold 1000001 values, above the safety limit of 1000000; a restored "
            "model may declare at most this many parameter coordinates");
  a.definition.priors = {spec::prior::VectorNormal{"v", 1'000'000, 0.0, 1.0}};
  zorvik_platform::json::Writer ok(64);
  EXPECT_TRUE(native::write_model_artifact(ok, a));
}

TEST(GraphModelArtifact, ParameterLimitCountsPriorsThenMatrixWidths) {
  native::ModelArtifact a;
  a.definition.priors = {spec::prior::VectorNormal{"v", 2, 0.0, 1.0}, normal("a", 0, 1), normal("b", 0, 1)};
  // The priors declare 2 + 1 + 1 = 4 coordinates, one more than an axis of 3.
  EXPECT_EQ(native::validate_parameter_limit(a, 3).error().message(),
            "artifact model parameter dimensions exceed posterior axis");
  EXPECT_TRUE(native::validate_parameter_limit(a, 4));
  a.schema.matrices.push_back({"X", data::SlotKind::Matrix{5}, "obs"});
  a.schema.matrices.push_back({"Z", data::SlotKind::Vector{}, "obs"});  // passed over here
  // The Matrix slot of 5 columns is wider than the axis of 4, while the Vector slot adds no width.
  EXPECT_EQ(native::validate_parameter_limit(a, 4).error().message(),
            "artifact matrix width exceeds posterior parameter axis");
  // With both the priors and the matrix over an axis of 3, the prior count is reported, so priors
  // are checked before matrix widths.
  EXPECT_EQ(native::validate_parameter_limit(a, 3).error().message(),
            "artifact model parameter dimensions exceed posterior axis");
  a.definition.priors = {spec::prior::VectorNormal{"v", ~std::uint64_t{0}, 0.0, 1.0}, normal("a", 0, 1)};
  // u64 max plus 1 wraps around and is reported as overflow, even with the axis set to u64 max.
  EXPECT_EQ(native::validate_parameter_limit(a, ~std::uint64_t{0}).error().message(), "artifact parameter count overflow");
}

// ----- prediction binding

// y ~ Normal(a + b x + c z, 1)
spec::ModelSpec two_covariate_spec() {
  // Covariates x and z enter the mean next to the observations y, so prediction data must supply
  // both, with lengths that agree.
  spec::ModelSpec s;
  for (const char* n : {"a", "b", "c"}) s.priors.push_back(normal(n, 0, 1));
  spec::LikelihoodSpec lik;
  lik.name = "y_obs";
  lik.mu_expr = MuExpr::add(MuExpr::add(MuExpr::param("a"), MuExpr::param_times_data("b", "x")),
                            MuExpr::param_times_data("c", "z"));
  lik.sigma = spec::SigmaSpec::constant(1.0);
  lik.observed_key = "y";
  s.likelihoods.push_back(std::move(lik));
  return s;
}

TEST(PredictionBinding, FillsObservationsWithPlaceholders) {
  const auto model = compile_model(intercept_spec());
  data::DataInputs in;
  in.vectors["y"] = payload({3.0, 4.0, 5.0});
  // with_binding gives a graph that keeps the training binding, here 3 observations, for
  // prediction to fall back on.
  const auto training = model.graph->with_binding(bind_data(model, std::move(in)));

  auto sized = native::bind_prediction(training, {}, {{"obs", 5}});
  ASSERT_TRUE(sized) << sized.error().message();
  // Observations are filled with 1.0 placeholders whose length comes from the sizes map, or from
  // the training binding when no size is given.
  EXPECT_EQ(sized->observations[0], std::vector<double>(5, 1.0));

  auto unsized = native::bind_prediction(training, {}, {});
  ASSERT_TRUE(unsized) << unsized.error().message();
  EXPECT_EQ(unsized->observations[0], std::vector<double>(3, 1.0));

  // A size of zero is refused.
  EXPECT_EQ(native::bind_prediction(training, {}, {{"obs", 0}}).error().message(), "prediction dimensions must be positive");
  // A structure-only graph stores no training length to fall back on.
  EXPECT_EQ(native::bind_prediction(*model.graph, {}, {}).error().message(), "supply size for prediction dimension 'obs'");
}

TEST(PredictionBinding, CovariatesAndSizesMustAgree) {
  const auto model = compile_model(two_covariate_spec());
  data::DataInputs train;
  train.vectors["x"] = payload({1, 2, 3});
  train.vectors["z"] = payload({0, 1, 0});
  train.vectors["y"] = payload({1, 2, 3});
  const auto training = model.graph->with_binding(bind_data(model, std::move(train)));
  auto covariates = [](std::size_t nx, std::size_t nz) {
    data::DataInputs in;
    in.vectors["x"] = payload(std::vector<double>(nx, 0.5));
    in.vectors["z"] = payload(std::vector<double>(nz, 0.5));
    return in;
  };
  struct Case {
    data::DataInputs inputs;
    std::unordered_map<std::string, std::uint64_t> sizes;
    std::string message;
  };
  std::vector<Case> cases;
  // 12 covariate values disagree with the requested size of 10.
  cases.push_back({covariates(12, 12), {{"obs", 10}}, "prediction dimension 'obs' has inconsistent lengths"});
  // Without a size, x of length 4 and z of length 5 disagree with each other.
  cases.push_back({covariates(4, 5), {}, "prediction dimension 'obs' has inconsistent lengths"});
  // Only a dimension the graph declares may be sized.
  cases.push_back({{}, {{"time", 3}}, "unknown prediction dimension 'time'"});
  // Covariates have no training fallback, so they must be supplied, and x is reported before z.
  cases.push_back({{}, {}, "missing prediction data key 'x'"});
  {
    data::DataInputs only_x;
    only_x.vectors["x"] = payload({1.0});
    cases.push_back({std::move(only_x), {}, "missing prediction data key 'z'"});
  }
  {
    auto extra = covariates(2, 2);
    // A key the schema does not declare is refused.
    extra.vectors["weight"] = payload({1.0, 2.0});
    cases.push_back({std::move(extra), {}, "unexpected data key 'weight'"});
  }
  {
    auto nonfinite = covariates(2, 2);
    nonfinite.vectors["x"] = payload({1.0, kNaN});
    // A NaN is reported with its key and its flat index, here 1.
    cases.push_back({std::move(nonfinite), {}, "data key 'x' contains non-finite value NaN at flat index 1"});
  }
  for (auto& c : cases) {
    // Inputs and sizes are moved into the call, so each case can be run only once.
    auto r = native::bind_prediction(training, std::move(c.inputs), std::move(c.sizes));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }

  // Supplied observed values are replaced by placeholders of the covariates' length.
  auto in = covariates(10, 10);
  in.vectors["y"] = payload({7, 7, 7});
  auto ok = native::bind_prediction(training, std::move(in), {{"obs", 10}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->observations[0], std::vector<double>(10, 1.0));
  // The covariate is bound with the values supplied, 10 copies of 0.5.
  EXPECT_EQ(ok->vectors[0], std::vector<double>(10, 0.5));
}

}  // namespace
