// The declarative model: parameters with their priors, likelihoods over named data, custom log-density terms
// ("potentials"), named deterministic outputs, dimension names and the data the model was built with; and
// the one failure type of the specification, the compiler and the graph model.
//
// A `ModelSpec` checks nothing when it is filled; the compiler judges it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/graph/data.hpp"
#include "core/graph/graph.hpp"
#include "core/model/expr.hpp"

namespace zorvik_core::model::spec {

// A failure with a kind and its whole message; rendered by the message alone.
struct ModelError {
  enum class Kind : std::uint8_t { Invalid = 0, Reference = 1 };

  Kind kind = Kind::Invalid;
  std::string text;

  static ModelError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
  static ModelError reference(std::string message) { return {Kind::Reference, std::move(message)}; }

  const std::string& message() const { return text; }
  bool operator==(const ModelError&) const = default;
};

// The two cases of hyperparameters and scales (declared outside them so that the variants holding them are
// default-constructible inside the enclosing definitions).
struct ConstValue {
  double value = 0.0;
  bool operator==(const ConstValue&) const = default;
};
struct ParamName {
  std::string name;
  bool operator==(const ParamName&) const = default;
};

// A prior hyperparameter: a constant, or the name of an earlier declared parameter.
struct HyperParam {
  using Const = ConstValue;
  using Param = ParamName;
  std::variant<Const, Param> value;

  static HyperParam constant(double x) { return {Const{x}}; }
  static HyperParam param(std::string name) { return {Param{std::move(name)}}; }
  bool is_param() const { return std::holds_alternative<Param>(value); }
  const Param* as_param() const { return std::get_if<Param>(&value); }
  const Const* as_const() const { return std::get_if<Const>(&value); }
  bool operator==(const HyperParam&) const = default;
};

// A likelihood scale (alpha for the negative binomial family): a constant or a parameter's name.
struct SigmaSpec {
  using Const = HyperParam::Const;
  using Param = HyperParam::Param;
  std::variant<Const, Param> value;

  static SigmaSpec constant(double x) { return {Const{x}}; }
  static SigmaSpec param(std::string name) { return {Param{std::move(name)}}; }
  bool is_param() const { return std::holds_alternative<Param>(value); }
  const Param* as_param() const { return std::get_if<Param>(&value); }
  const Const* as_const() const { return std::get_if<Const>(&value); }
  bool operator==(const SigmaSpec&) const = default;
};

// One prior, eleven kinds; the variant index is the kind's code.
namespace prior {
struct Normal {
  std::string name;
  HyperParam mu, sigma;
  bool operator==(const Normal&) const = default;
};
struct HalfNormal {
  std::string name;
  HyperParam sigma;
  bool operator==(const HalfNormal&) const = default;
};
struct Exponential {
  std::string name;
  HyperParam rate;
  bool operator==(const Exponential&) const = default;
};
struct LogNormal {
  std::string name;
  HyperParam mu, sigma;
  bool operator==(const LogNormal&) const = default;
};
struct StudentT {
  std::string name;
  double nu = 0.0, mu = 0.0, sigma = 0.0;
  bool operator==(const StudentT&) const = default;
};
struct Uniform {
  std::string name;
  double lower = 0.0, upper = 0.0;
  bool operator==(const Uniform&) const = default;
};
struct Bernoulli {
  std::string name;
  double p = 0.0;
  bool operator==(const Bernoulli&) const = default;
};
struct Poisson {
  std::string name;
  double lam = 0.0;
  bool operator==(const Poisson&) const = default;
};
struct Gamma {  // shape alpha, rate beta
  std::string name;
  double alpha = 0.0, beta = 0.0;
  bool operator==(const Gamma&) const = default;
};
struct Beta {
  std::string name;
  double alpha = 0.0, beta = 0.0;
  bool operator==(const Beta&) const = default;
};
struct VectorNormal {
  std::string name;
  std::uint64_t n = 0;
  double mu = 0.0, sigma = 0.0;
  bool operator==(const VectorNormal&) const = default;
};
}  // namespace prior

struct PriorSpec {
  enum class Kind : std::uint8_t {
    Normal = 0,
    HalfNormal,
    Exponential,
    LogNormal,
    StudentT,
    Uniform,
    Bernoulli,
    Poisson,
    Gamma,
    Beta,
    VectorNormal,
  };
  static constexpr std::size_t kind_count = 11;

  std::variant<prior::Normal, prior::HalfNormal, prior::Exponential, prior::LogNormal, prior::StudentT,
               prior::Uniform, prior::Bernoulli, prior::Poisson, prior::Gamma, prior::Beta, prior::VectorNormal>
      value;

  PriorSpec() = default;
  template <class T>
  PriorSpec(T v) : value(std::move(v)) {}  // NOLINT: a prior of any kind converts

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // The declared parameter's name.
  const std::string& name() const;
  bool operator==(const PriorSpec&) const = default;
};

// "Normal" ... "VectorNormal".
std::string_view prior_kind_name(PriorSpec::Kind kind);

struct LikelihoodSpec {
  LikelihoodFamily family = LikelihoodFamily::Normal;
  std::string name;
  MuExpr mu_expr;
  std::optional<SigmaSpec> sigma;
  std::string observed_key;
  bool operator==(const LikelihoodSpec&) const = default;
};

// "Normal", "BernoulliLogit", "PoissonLog", "ExponentialLog", "LogNormal", "NegativeBinomialLog".
std::string_view likelihood_family_name(LikelihoodFamily family);
inline constexpr std::size_t likelihood_family_count = 6;

// A named data matrix: row-major values, rows × cols of them.
struct NamedMatrix {
  std::vector<double> values;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  bool operator==(const NamedMatrix&) const = default;
};

using NamedVectors = std::unordered_map<std::string, std::vector<double>>;
using NamedMatrices = std::unordered_map<std::string, NamedMatrix>;
using NamedExprs = std::vector<std::pair<std::string, MuExpr>>;

struct ModelSpec {
  std::unordered_map<std::string, std::string> dimensions;  // data key -> dimension name
  NamedExprs potentials;
  NamedExprs deterministics;
  std::vector<PriorSpec> priors;
  std::vector<LikelihoodSpec> likelihoods;
  NamedVectors vectors;
  NamedMatrices matrices;

  // A deep copy with the five structural fields and no data.
  ModelSpec structure_definition() const;
  bool operator==(const ModelSpec&) const = default;
};

// How one displayed parameter column is derived from a constrained draw.
struct DisplayPlain {
  std::string name;  // "{}[{}]" for a vector coordinate
  std::uint64_t index = 0;
  bool operator==(const DisplayPlain&) const = default;
};
struct DisplayNonCentered {
  std::string name;
  HyperParam mu, sigma;
  std::uint64_t raw = 0;  // coordinate of the standard-normal raw value; shown as mu + sigma * raw
  bool operator==(const DisplayNonCentered&) const = default;
};
struct DisplayParamSpec {
  using Plain = DisplayPlain;
  using NonCentered = DisplayNonCentered;
  std::variant<Plain, NonCentered> value;

  const std::string& name() const;
  bool operator==(const DisplayParamSpec&) const = default;
};

// The parts of a graph model handed to the model layer: the structure definition, the likelihood names, the
// display list and the structure-only graph in shared immutable storage.
struct GraphModelParts {
  ModelSpec definition;
  std::vector<std::string> likelihood_names;
  std::vector<DisplayParamSpec> display;
  std::shared_ptr<const graph::Graph> graph;
};

// What compilation returns.
struct CompiledDefinition {
  graph::Graph graph;
  std::vector<DisplayParamSpec> display;
  std::vector<std::string> likelihood_names;
  std::unordered_map<std::string, std::uint64_t> matrix_products;  // parameter -> column count

  // Consumes the definition: the graph is reduced to its structure; its data and the matrix-product map are
  // released.
  static GraphModelParts into_model(CompiledDefinition definition, const ModelSpec& spec);
};

}  // namespace zorvik_core::model::spec
