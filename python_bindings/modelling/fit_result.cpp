/*
 * Defines the Python class FitResult over a shared, read-only fit. Most readers fetch the
 * displayed posterior through `shown` and convert one of its values, while transition diagnostics
 * read the posterior in graph coordinates. `metadata` builds a dict of run counts, prediction axis
 * names and observation dimension lengths, and `fit_repr` prints a short table of means and
 * standard deviations. The method table joins the JSON, reader, prediction and ArviZ entries in a
 * fixed order.
 */
#include "python_bindings/modelling/fit_result.hpp"

#include <string>

#include "platform/text/number_text.hpp"
#include "python_bindings/arviz.hpp"
#include "python_bindings/modelling/compiled.hpp"
#include "python_bindings/modelling/fit_json.hpp"
#include "python_bindings/generic_results.hpp"
#include "python_bindings/modelling/prediction_binding.hpp"

namespace zorvik_py {

using bridge::Ref;
using bridge::Result;

namespace {

// Dereferences the display posterior on every call; nothing is cached here.
const SampleResult& shown(const FitResult& self) { return *self.fit->display_posterior(); }

Result<Ref> get_samples(const FitResult& self) { return samples_flat(shown(self)); }
Result<Ref> get_samples_2d(const FitResult& self) { return samples_by_chain(shown(self)); }
// `shown` is called twice, and the means are recomputed on each call.
Result<Ref> mean(const FitResult& self) { return named_values(shown(self).param_names, shown(self).mean()); }
Result<Ref> std_dev(const FitResult& self) { return named_values(shown(self).param_names, shown(self).std()); }
std::vector<double> accept_rates(const FitResult& self) { return shown(self).accept_rates; }
std::vector<double> step_sizes(const FitResult& self) { return shown(self).step_sizes; }
std::vector<std::uint64_t> divergences(const FitResult& self) { return shown(self).divergences; }
std::string summary(const FitResult& self) { return shown(self).diagnostics().to_table(); }
Result<Ref> fit_diagnostics(const FitResult& self) { return diagnostics(shown(self)); }
// Unlike the other readers, this one uses `posterior()`, not the display posterior.
Result<Ref> fit_transition_diagnostics(const FitResult& self) { return transition_diagnostics(*self.fit->posterior()); }

Result<Ref> metadata(const FitResult& self) {
  const zorvik_core::model::fit::ModelFit& fit = *self.fit;
  // Each observation slot's dimension takes the length of its observed vector; a later slot on the same
  // dimension replaces an earlier one.
  DictFiller dimensions;
  // The training data's observation payloads are those the fit's graph stores, slot by slot.
  const auto& slots = fit.model().graph->schema.observations;
  const auto& observed = fit.binding().observations;
  // The loop stops at the shorter of the two lists. A slot with no payload counts as length 0. Two
  // slots on dimension 'obs' with 10 and 12 values give 'obs' = 12.
  for (std::size_t i = 0; i < slots.size() && i < observed.size(); ++i) {
    dimensions.put(slots[i].dim, static_cast<std::uint64_t>(observed[i] ? observed[i]->size() : 0));
  }
  // The three axis names are converted before the dict is built, so a conversion failure returns
  // before anything else is made.
  Result<Ref> chain = bridge::to_python("chain");
  Result<Ref> draw = bridge::to_python("draw");
  Result<Ref> observation = bridge::to_python("observation");
  if (!chain) return chain;
  if (!draw) return draw;
  if (!observation) return observation;
  DictFiller out;
  out.put("kernel", "graph_mcmc")
      .put("chains", fit.num_chains())
      .put("draws", fit.num_draws())
      .set("prediction_axes", bridge::make_tuple({std::move(*chain), std::move(*draw), std::move(*observation)}))
      .set("dimensions", std::move(dimensions).done());
  return std::move(out).done();
}

// Four digits after the decimal point, through the platform's number formatter.
std::string fixed4(double x) { return zorvik_platform::text::format_fixed(x, 4); }

std::string fit_repr(const FitResult& self) {
  const SampleResult& result = shown(self);
  const std::size_t chains = result.samples.size();
  // The draw count is read from the first chain; with no chains it is 0, and the first chain is
  // never touched.
  const std::size_t draws = chains == 0 ? 0 : result.samples[0].size();
  std::string text = "zorvik FitResult (" + std::to_string(chains) + " chains \u00d7 " + std::to_string(draws) +
                     " draws)\n";
  const std::vector<double> means = result.mean();
  const std::vector<double> stds = result.std();
  for (std::size_t j = 0; j < result.param_names.size(); ++j) {
    // Each parameter line is separated by a newline, so the text has no trailing newline.
    if (j > 0) text += "\n";
    text += "  " + result.param_names[j] + ": mean=" + fixed4(means[j]) + ", std=" + fixed4(stds[j]);
  }
  return text;
}

// The method table in its order: the JSON methods, the readers, the predictions, then the ArviZ export.
std::vector<bridge::MethodEntry> fit_methods() {
  using bridge::method;
  // JSON methods come first; readers, predictions and the ArviZ export are appended after them.
  std::vector<bridge::MethodEntry> methods = fit_json_methods();
  const std::vector<bridge::MethodEntry> readers = {
      method<&get_samples>("get_samples", "get_samples($self)\n--\n\n"),
      method<&get_samples_2d>("get_samples_2d", "get_samples_2d($self)\n--\n\n"),
      method<&mean>("mean", "mean($self)\n--\n\n"),
      method<&std_dev>("std", "std($self)\n--\n\n"),
      method<&accept_rates>("accept_rates", "accept_rates($self)\n--\n\n"),
      method<&summary>("summary",
                       "summary($self)\n--\n\nPrint a formatted diagnostics table (R-hat, ESS, MCSE, HDI, "
                       "divergences)."),
      method<&fit_diagnostics>("diagnostics",
                               "diagnostics($self)\n--\n\nReturn per-parameter diagnostics as a list of dicts."),
      method<&fit_transition_diagnostics>("transition_diagnostics",
                                          "transition_diagnostics($self)\n--\n\nStructured sampler telemetry, "
                                          "including integrator work and tree depth."),
      method<&step_sizes>("step_sizes", "step_sizes($self)\n--\n\nPer-chain adapted step sizes."),
      method<&divergences>("divergences", "divergences($self)\n--\n\nPer-chain divergence counts."),
  };
  methods.insert(methods.end(), readers.begin(), readers.end());
  const std::vector<bridge::MethodEntry> predictions = fit_prediction_methods();
  methods.insert(methods.end(), predictions.begin(), predictions.end());
  methods.push_back(fit_to_arviz_method());
  return methods;
}

}  // namespace

const bridge::ClassDef<FitResult>& FitResult::python_class() {
  // Besides the methods, the class has a `model` property, a computed `metadata` property and a
  // custom repr. There is no constructor, so instances come only from native code.
  static const bridge::ClassDef<FitResult> def{
      .name = "FitResult",
      .doc = "",
      .constructor = std::nullopt,
      .methods = fit_methods(),
      .properties = {bridge::property<&fit_model>("model", fit_model_doc), bridge::property<&metadata>("metadata")},
      .slots = {bridge::repr<&fit_repr>()},
  };
  return def;
}

}  // namespace zorvik_py
