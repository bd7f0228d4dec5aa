// Test-only views of the modelling objects: the engine expression behind an expression object and the
// declarations held by a builder or a specification, as JSON texts, so Python tests can check trees and
// records exactly.
#include <new>
#include <stdexcept>

#include "core/graph/autodiff.hpp"
#include "core/model/spec_json.hpp"
#include "python_bindings/bridge/bridge.hpp"
#include "python_bindings/modelling/builder.hpp"
#include "python_bindings/modelling/expressions.hpp"
#include "python_bindings/generic_results.hpp"

namespace zorvik_py {

namespace {

using namespace bridge;

// The expression goes through the same JSON writer the specifications use; a writer failure
// becomes a ValueError carrying the writer's message, and on success the text is moved out of the
// writer.
Result<std::string> json_of(const MuExpr& expr) {
  zorvik_core::model::spec::json::Writer writer;
  auto written = zorvik_core::model::spec::write_mu_expr(writer, expr);
  if (!written) {
    return fail(value_error(written.error().message()));
  }
  return std::move(writer).take();
}

// (JSON text of the tree, model id or None).
Result<Ref> expr_state(Object value) {
  // A value that is not an expression object fails here, and that error is passed on unchanged.
  Result<Operand> operand = extract_expr(value.object.get());
  if (!operand) return fail(std::move(operand.error()));
  // The binding tree is turned into the engine expression first, so the JSON reflects what the
  // engine would receive rather than the binding's own tree.
  Result<MuExpr> expr = to_mu_expr(operand->tree);
  if (!expr) return fail(std::move(expr.error()));
  Result<std::string> text = json_of(*expr);
  if (!text) return fail(std::move(text.error()));
  // Both conversions run before either is checked; the JSON text's failure is reported first.
  Result<Ref> first = to_python(std::move(*text));
  Result<Ref> second = to_python(operand->model_id);
  if (!first) return first;
  if (!second) return second;
  return make_tuple({std::move(*first), std::move(*second)});
}

// Node count of the engine expression (deep trees cannot be written as JSON).
Result<std::uint64_t> expr_node_count(Object value) {
  // Same route as expr_state but stops at the engine expression, so trees too deep for the JSON
  // writer can still be measured.
  Result<Operand> operand = extract_expr(value.object.get());
  if (!operand) return fail(std::move(operand.error()));
  Result<MuExpr> expr = to_mu_expr(operand->tree);
  if (!expr) return fail(std::move(expr.error()));
  return expr->node_count();
}

// Never raises for a non-expression value: the text "<error>" comes back in its place.
std::string first_param(Object value) {
  Result<Operand> operand = extract_expr(value.object.get());
  return operand ? first_param_name(operand->tree) : std::string("<error>");
}

// (JSON text of the structure, vectors dict, matrices dict of (values, rows, cols)).
Result<Ref> spec_state_of(const spec::ModelSpec& model) {
  // The structure is written first, so a specification the writer rejects fails as a ValueError
  // before any dict is built.
  auto text = zorvik_core::model::spec::model_spec_to_json(model);
  if (!text) return fail(value_error(text.error().message()));
  // Both dicts are created before either is checked; a failed creation is returned as it stands.
  Result<Ref> vectors = check(PyDict_New());
  Result<Ref> matrices = check(PyDict_New());
  if (!vectors) return vectors;
  if (!matrices) return matrices;
  for (const auto& [key, values] : model.vectors) {
    Result<Ref> list = to_python(values);
    if (!list) return list;
    // A failed insertion hands back the pending Python error through fetched().
    if (PyDict_SetItemString(vectors->get(), key.c_str(), list->get()) < 0) return fetched();
  }
  for (const auto& [key, matrix] : model.matrices) {
    Result<Ref> values = to_python(matrix.values);
    Result<Ref> rows = to_python(matrix.rows);
    Result<Ref> cols = to_python(matrix.cols);
    // Any of the three conversions failing reports the pending Python error rather than the
    // individual result.
    if (!values || !rows || !cols) return fetched();
    Result<Ref> entry = make_tuple({std::move(*values), std::move(*rows), std::move(*cols)});
    if (!entry) return entry;
    if (PyDict_SetItemString(matrices->get(), key.c_str(), entry->get()) < 0) return fetched();
  }
  // The JSON string is converted last, after both dicts are filled, giving the (structure,
  // vectors, matrices) order of the tuple.
  Result<Ref> json = to_python(std::move(*text));
  if (!json) return json;
  return make_tuple({std::move(*json), std::move(*vectors), std::move(*matrices)});
}

// A builder is read through its declared specification, and a specification object through the one
// it shares; both end in spec_state_of.
Result<Ref> builder_state(Shared<ModelBuilder> builder) { return spec_state_of(builder->declared); }
Result<Ref> spec_state(Shared<ModelSpecObject> model) { return spec_state_of(*model->spec); }
std::uint64_t builder_id(Shared<ModelBuilder> builder) { return builder->model_id; }
// Reports what peek_next_model_id gives, so tests can predict the id the next builder will carry.
std::uint64_t next_model_id() { return peek_next_model_id(); }

// (log density, gradient, coordinate names) of the specification compiled with its bound data, at an
// unconstrained point.
Result<Ref> spec_log_density(Shared<ModelSpecObject> model, std::vector<double> x) {
  // No overrides are passed, so only the data bound to the specification is compiled in.
  Result<DataMaps> merged = data_with(*model->spec, std::nullopt);
  if (!merged) return fail(std::move(merged.error()));
  auto compiled = compile_python_model(*model->spec, merged->vectors, merged->matrices);
  if (!compiled) return fail(std::move(compiled.error()));
  // The point must have exactly one value per unconstrained coordinate of the compiled graph.
  if (x.size() != compiled->graph.dim) return fail(value_error("point has the wrong length"));
  // Building the evaluator can fail for a graph it cannot take; that error becomes a ValueError.
  auto evaluator = zorvik_core::autodiff::Evaluator::try_new(compiled->graph);
  if (!evaluator) return fail(value_error(evaluator.error()));
  // compute fills both the log density and the gradient, so both are read only after it.
  evaluator->compute(compiled->graph, x);
  std::span<const double> g = evaluator->gradient();
  Result<Ref> value = to_python(evaluator->log_density());
  Result<Ref> gradient = to_python(std::vector<double>(g.begin(), g.end()));
  Result<Ref> names = to_python(compiled->graph.param_names);
  if (!value || !gradient || !names) return fetched();
  return make_tuple({std::move(*value), std::move(*gradient), std::move(*names)});
}

// The shared result helpers over a hand-made result: (samples_flat, samples_by_chain, diagnostics,
// transition_diagnostics).
Result<Ref> result_views(std::vector<std::string> names, std::vector<std::vector<std::vector<double>>> draws) {
  // Only names and draws come from Python; every other per-chain field is filled below.
  zorvik_core::sampler::SampleResult result;
  result.param_names = std::move(names);
  // Fails when the draws within one chain have different lengths.
  auto chains = zorvik_core::sampler::draws_from_rows(draws);
  if (!chains) return fail(value_error("the draws of a chain must have equal lengths"));
  result.samples = std::move(*chains);
  // Each chain gets fixed statistics (accept rate 0.5, step size 0.1, no divergences, no
  // transitions), so the helpers find one entry per chain in every list.
  for (std::size_t c = 0; c < result.samples.size(); ++c) {
    result.accept_rates.push_back(0.5);
    result.step_sizes.push_back(0.1);
    result.divergences.push_back(0);
    result.transitions.emplace_back();
  }
  // All four views are built before any is checked, and the first failure in this order is
  // returned.
  Result<Ref> flat = samples_flat(result);
  Result<Ref> by_chain = samples_by_chain(result);
  Result<Ref> diag = diagnostics(result);
  Result<Ref> telemetry = transition_diagnostics(result);
  if (!flat) return flat;
  if (!by_chain) return by_chain;
  if (!diag) return diag;
  if (!telemetry) return telemetry;
  return make_tuple({std::move(*flat), std::move(*by_chain), std::move(*diag), std::move(*telemetry)});
}

// diagnostics_list over rows of (name, mean, std, hdi_3%, hdi_97%, ess_bulk, ess_tail, r_hat, mcse_mean).
Result<Ref> diagnostics_rows(std::vector<std::string> names, std::vector<std::vector<double>> values) {
  zorvik_core::diagnostics::DiagnosticsReport report;
  // Names and rows are paired up to the shorter list: three names with two rows give two
  // parameters, and the extra name is ignored.
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
    const std::vector<double>& v = values[i];
    // A row holds the eight numbers after the name, in the report's field order, mean first and
    // mcse_mean last.
    if (v.size() != 8) return fail(value_error("each row needs 8 values"));
    report.params.push_back({names[i], v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]});
  }
  return diagnostics_list(report);
}

Result<Ref> stats_head(std::string sampler, std::uint64_t chains, std::uint64_t draws, std::string coverage) {
  return sampler_stats(sampler, chains, draws, coverage);
}

Result<Ref> values_by_name(std::vector<std::string> names, std::vector<double> values) {
  return named_values(names, values);
}

// Throws a C++ exception of the given kind ("bad_alloc", "length_error" from an oversized request, or
// "runtime_error" for a bug), on the calling thread or inside engine work run interruptibly on its own thread.
Result<int> escape(std::string kind, bool in_engine) {
  // Any kind other than the two named ones throws a runtime_error whose text names the kind.
  const auto raise = [&kind]() -> int {
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "length_error") {
      std::vector<double> values;
      // Asking a vector to reserve more than max_size() makes it throw std::length_error.
      values.reserve(values.max_size() + 1);
    }
    throw std::runtime_error("deliberate " + kind);
  };
  // Off the engine path the exception leaves straight from the calling thread; otherwise
  // interruptible runs the lambda and has to carry the exception back.
  if (!in_engine) return raise();
  return interruptible(raise);
}

}  // namespace

// The fits' hooks (fit_hooks.cpp).
Status add_fit_test_hooks(Module& module);

// Functions are added in order and the first failed addition is returned at once; the fit hooks
// come last.
Status add_model_test_hooks(Module& module) {
  const FunctionDef* functions[] = {
      function<&expr_state>("expr_state(value)\n--\n\n"),
      function<&expr_node_count>("expr_node_count(value)\n--\n\n"),
      function<&first_param>("first_param(value)\n--\n\n"),
      function<&builder_state>("builder_state(builder)\n--\n\n"),
      function<&spec_state>("spec_state(model_spec)\n--\n\n"),
      function<&builder_id>("builder_id(builder)\n--\n\n"),
      function<&next_model_id>("next_model_id()\n--\n\n"),
      function<&spec_log_density>("spec_log_density(model_spec, x)\n--\n\n"),
      function<&result_views>("result_views(names, draws)\n--\n\n"),
      function<&diagnostics_rows>("diagnostics_rows(names, values)\n--\n\n"),
      function<&stats_head>("sampler_stats(sampler, chains, draws, coverage)\n--\n\n"),
      function<&values_by_name>("named_values(names, values)\n--\n\n"),
      function<&escape>("escape(kind, in_engine)\n--\n\n"),
  };
  for (const FunctionDef* def : functions) {
    Status added = module.add_function(*def);
    if (!added) return added;
  }
  return add_fit_test_hooks(module);
}

}  // namespace zorvik_py
