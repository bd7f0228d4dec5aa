/*
 * Gives Python the claim-count runoff model. The constructor checks the Dirichlet concentrations
 * and the Gamma hyperparameters, then stores them. `fit` turns a NaN-marked count matrix into a
 * `PaymentTriangle` and builds a `RunoffConfig` from the stored prior plus sampling defaults. It
 * runs `fit_runoff` through `interruptible_engine` and wraps the result in one shared, immutable
 * posterior. The `RunoffFit` getters read that posterior and lay its flat draw vectors out as
 * (chain, draw, ...) arrays through `block_array`, which refuses any vector whose length is not
 * the product of the shape. `register_runoff` adds the model class before the fit class and stops
 * at the first failure.
 */
#include "python_bindings/forecasting/runoff.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/arith/checked.hpp"
#include "python_bindings/errors.hpp"
#include "python_bindings/forecasting/forecast_support.hpp"
#include "python_bindings/generic_results.hpp"

namespace zorvik_py {

namespace runoff = zorvik_core::runoff;

using bridge::Maybe;
using bridge::Object;
using bridge::Ref;
using bridge::Result;

namespace {

// Every prior refusal uses this single message, whichever condition failed.
constexpr const char* kPriorRefusal =
    "alpha requires at least two finite positive entries; total_shape and total_rate must be finite and positive";
// Raised by `count_cells` for the first cell that is neither NaN nor an exact count within
// `MAX_EXACT_COUNT`.
constexpr const char* kCountRefusal = "counts must be nonnegative integers <= 2**53 - 1, or NaN for unobserved cells";

// The engine's errors display as their message alone.
bridge::Error runoff_error(const runoff::RunoffError& error) { return inference_error(error); }

// NaN fails both tests and +infinity fails `isfinite`, so only ordinary positive numbers pass.
bool finite_positive(double x) { return std::isfinite(x) && x > 0.0; }

// ----- DirichletMultinomialRunoff

Result<PyRunoff> runoff_new(Object alpha_arg, Maybe<double> total_shape_arg, Maybe<double> total_rate_arg) {
  // The two floats convert before alpha is read; `alpha` itself never fails its (deferred) conversion.
  const double total_shape = total_shape_arg.value_or(2.0);
  // Defaults apply only when the keyword is absent: shape 2.0, rate 0.1.
  const double total_rate = total_rate_arg.value_or(0.1);
  // Conversion errors from `real_vector` are returned as they are, before any prior check runs.
  Result<std::vector<double>> alpha = real_vector(alpha_arg.object.get(), "alpha");
  if (!alpha) {
    return fail(std::move(alpha.error()));
  }
  // Fewer than two entries fail here, so a lone tail category is never accepted.
  bool valid = alpha->size() >= 2 && finite_positive(total_shape) && finite_positive(total_rate);
  double sum = 0.0;
  // The loop keeps summing after a bad entry. Only the flag decides the outcome, and each entry is
  // tested.
  for (double a : *alpha) {
    valid = valid && finite_positive(a);
    sum += a;
  }
  // The sum gets its own test because finite entries can still overflow. For example, alpha =
  // [1e308, 1e308] passes every entry check but sums to infinity and is refused.
  if (!valid || !std::isfinite(sum)) {
    return fail(InferenceError::new_err(kPriorRefusal));
  }
  return PyRunoff{std::move(*alpha), total_shape, total_rate};
}

// Cells in row order: NaN is unobserved, any other value must be an exact count within 2^53 - 1.
Result<std::vector<std::vector<std::optional<std::uint64_t>>>> count_cells(PyObject* counts_arg) {
  // Rows are taken as converted. No check here makes them the same length.
  Result<std::vector<std::vector<double>>> rows = real_matrix(counts_arg, "counts");
  if (!rows) {
    return fail(std::move(rows.error()));
  }
  std::vector<std::vector<std::optional<std::uint64_t>>> cells;
  cells.reserve(rows->size());
  for (const std::vector<double>& row : *rows) {
    // `emplace_back` returns the new row, so each output row mirrors its input row cell for cell.
    std::vector<std::optional<std::uint64_t>>& out = cells.emplace_back();
    out.reserve(row.size());
    for (double x : row) {
      // NaN marks an unobserved cell and becomes an empty optional.
      if (std::isnan(x)) {
        out.emplace_back();
        continue;
      }
      // -0.0 passes as 0; infinity fails the bound.
      if (!(x >= 0.0) || x > static_cast<double>(runoff::MAX_EXACT_COUNT) || x != std::floor(x)) {
        // Reached for negatives, for fractions such as 2.5 (whose floor, 2.0, differs) and for
        // values above the bound. The whole matrix is refused and no partial cells are returned.
        return fail(InferenceError::new_err(kCountRefusal));
      }
      // The cast is exact because x is a whole number no larger than `MAX_EXACT_COUNT`.
      out.emplace_back(static_cast<std::uint64_t>(x));
    }
  }
  return cells;
}

// Counts are converted first, so a bad matrix is refused before the triangle or the config is
// built.
Result<PyRunoffFit> runoff_fit(const PyRunoff& self, Object counts_arg, std::vector<std::int64_t> origins,
                               std::int64_t valuation, std::optional<std::vector<std::optional<std::uint64_t>>> totals,
                               Maybe<std::uint64_t> draws, Maybe<std::uint64_t> warmup, Maybe<std::uint64_t> chains,
                               Maybe<std::uint64_t> seed) {
  auto cells = count_cells(counts_arg.object.get());
  if (!cells) {
    return fail(std::move(cells.error()));
  }
  runoff::PaymentTriangle triangle;
  // Without `totals`, each cohort gets an empty optional (unknown ultimate). For example, three
  // rows give three unknown totals. A given list is passed through without a length check here.
  triangle.totals = totals ? std::move(*totals) : std::vector<std::optional<std::uint64_t>>(cells->size());
  triangle.counts = std::move(*cells);
  triangle.origins = std::move(origins);
  triangle.valuation = valuation;

  // The prior comes from the model object. Sampling settings default to 1000 draws, 500 warmup, 4
  // chains and seed 42.
  runoff::RunoffConfig config;
  config.alpha = self.alpha;
  config.total_shape = self.total_shape;
  config.total_rate = self.total_rate;
  config.draws = draws.value_or(1000);
  config.warmup = warmup.value_or(500);
  config.chains = chains.value_or(4);
  config.seed = seed.value_or(42);

  // `triangle` and `config` are captured by reference and outlive the call. An engine error is
  // passed back unchanged.
  auto posterior = interruptible_engine([&] { return runoff::fit_runoff(triangle, config); });
  if (!posterior) {
    return fail(std::move(posterior.error()));
  }
  // The posterior is held as shared const, so every getter reads the same unchanging draws.
  return PyRunoffFit{std::make_shared<const runoff::RunoffPosterior>(std::move(*posterior))};
}

// ----- RunoffFit

const runoff::RunoffPosterior& post(const PyRunoffFit& self) { return *self.posterior; }

std::string sampler_text(const PyRunoffFit& self) {
  // The label depends only on whether the engine reports every total as known.
  return post(self).all_totals_known ? "independent_conjugate" : "latent_count_gibbs";
}

// The coverage text is fixed and does not depend on the fit.
Result<Ref> runoff_sampler_stats(const PyRunoffFit& self) {
  return sampler_stats(sampler_text(self), post(self).chains, post(self).draws,
                       "shared lag probabilities; unknown cohort intensities and ultimate counts");
}

// Returns a copy of the origins held by the posterior.
std::vector<std::int64_t> fit_origins(const PyRunoffFit& self) { return post(self).origins; }
std::int64_t fit_valuation(const PyRunoffFit& self) { return post(self).valuation; }

// A new array of `values` shaped `shape`, refusing values that do not fill the shape exactly.
template <class T>
Result<Ref> block_array(std::vector<T> values, std::span<const std::size_t> shape) {
  // The product starts at 1, so an empty shape expects exactly one value. Once `checked_mul`
  // overflows, the product stays empty and the layout is refused.
  std::optional<std::uint64_t> product = 1;
  for (std::size_t length : shape) {
    product = product ? zorvik_platform::arith::checked_mul(*product, length) : std::nullopt;
  }
  // For example, shape (4, 1000, 5) needs exactly 20000 values. Any other length is refused rather
  // than reshaped.
  if (!product || *product != values.size()) {
    // Builds text such as "cannot lay out 6 values in shape (2, 2)".
    std::string reason = "cannot lay out " + std::to_string(values.size()) + " values in shape (";
    for (std::size_t i = 0; i < shape.size(); ++i) {
      reason += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
    }
    reason += ")";
    return fail(InferenceError::new_err("runoff draws are not rectangular: " + reason));
  }
  return bridge::array_from_vector(std::move(values), shape);
}

// (chain, draw, width) over a per-draw block.
template <class T>
Result<Ref> per_draw_array(const runoff::RunoffPosterior& p, std::vector<T> values, std::size_t width) {
  // Chains and draws come from the posterior. Only the last axis varies between callers.
  const std::size_t shape[] = {static_cast<std::size_t>(p.chains), static_cast<std::size_t>(p.draws), width};
  return block_array(std::move(values), shape);
}

Result<Ref> lag_probability_samples(const PyRunoffFit& self) {
  // The width is the number of lag columns, whose last column is the tail.
  return per_draw_array(post(self), post(self).lag_probabilities, static_cast<std::size_t>(post(self).columns));
}
Result<Ref> intensity_samples(const PyRunoffFit& self) {
  return per_draw_array(post(self), post(self).intensities, static_cast<std::size_t>(post(self).cohorts));
}
Result<Ref> ultimate_samples(const PyRunoffFit& self) {
  return per_draw_array(post(self), post(self).ultimates, static_cast<std::size_t>(post(self).cohorts));
}
Result<Ref> tail_samples(const PyRunoffFit& self) {
  // `tail_samples()` is computed by the posterior on each access, not read from a stored field.
  return per_draw_array(post(self), post(self).tail_samples(), static_cast<std::size_t>(post(self).cohorts));
}

Result<Ref> allocation_samples(const PyRunoffFit& self) {
  const runoff::RunoffPosterior& p = post(self);
  // Four axes are used here because allocations have one value per cohort and per lag column in
  // each draw.
  const std::size_t shape[] = {static_cast<std::size_t>(p.chains), static_cast<std::size_t>(p.draws),
                               static_cast<std::size_t>(p.cohorts), static_cast<std::size_t>(p.columns)};
  return block_array(p.allocations, shape);
}

Result<Ref> observed_mask(const PyRunoffFit& self) {
  const runoff::RunoffPosterior& p = post(self);
  // The shape comes from the stored counts. An empty triangle gives shape (0, 0).
  const std::size_t cohorts = p.counts.size();
  const std::size_t columns = cohorts == 0 ? 0 : p.counts[0].size();
  // The fill below writes cohorts × columns cells by running index, so ragged rows are refused
  // first.
  for (const auto& row : p.counts) {
    if (row.size() != columns) {
      return fail(InferenceError::new_err("runoff draws are not rectangular: triangle rows differ in length"));
    }
  }
  const std::size_t shape[] = {cohorts, columns};
  return bridge::array_filled<bool>(shape, [&](std::span<bool> out) {
    std::size_t k = 0;
    for (const auto& row : p.counts) {
      // Row-major: cell (cohort, lag) lands at cohort × columns + lag.
      for (const auto& cell : row) out[k++] = cell.has_value();
    }
  });
}

Result<Ref> calendar_samples(const PyRunoffFit& self, std::uint64_t steps) {
  // A count beyond the signed range cannot fit the calendar; 0 draws the engine's own refusal of it.
  const std::int64_t asked =
      steps > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(steps);
  auto sums = post(self).calendar_samples(asked);
  if (!sums) {
    return fail(runoff_error(sums.error()));
  }
  // The width uses `steps`. On success `steps` equals the number asked for, because oversized
  // requests are refused above.
  return per_draw_array(post(self), std::move(*sums), static_cast<std::size_t>(steps));
}

std::string summary(const PyRunoffFit& self) {
  // Uses the same sampler label as the `sampler` property.
  return post(self).diagnostics().to_table_with_sampler("Sampler: " + sampler_text(self));
}

Result<Ref> runoff_diagnostics(const PyRunoffFit& self) { return diagnostics_list(post(self).diagnostics()); }

// The text before the "--" line is the call signature that Python introspection reads.
constexpr const char* kModelDoc =
    "DirichletMultinomialRunoff(alpha, *, total_shape=2.0, total_rate=0.1)\n--\n\n"
    "Pooled Dirichlet lag probabilities for integer payment-event counts.\n"
    "The last alpha entry is an unscheduled tail category.\n"
    "Unknown ultimate counts use an independent Gamma(total_shape, rate=total_rate) Poisson intensity per cohort.\n"
    "Currency amounts are not multinomial event counts and are not accepted as such.";

constexpr const char* kFitDoc =
    "fit($self, counts, origins, valuation, totals=None, *, draws=1000, warmup=500, chains=4, seed=42)\n--\n\n"
    "Fit incremental counts[cohort, lag], with NaN for future or unobserved cells.\n\n"
    "Elapsed regular lags must be observed, including exact zeros. The last column is an unobserved tail\n"
    "unless explicitly closed. Origins and valuation are integer periods; lag zero occurs at the origin.\n"
    "None totals infer unknown ultimates; when every total is known the draws are exact and independent\n"
    "and warmup is ignored.";

constexpr const char* kCalendarDoc =
    "calendar_samples($self, steps)\n--\n\n"
    "Future regular-lag counts aggregated by calendar period valuation+1, ..., valuation+steps.\n\n"
    "Tail counts and regular cells beyond steps are excluded; tail_samples and allocation_samples account\n"
    "for the full reserve.";

}  // namespace

// The definition is built once, on first call, and reused by every later registration.
const bridge::ClassDef<PyRunoff>& PyRunoff::python_class() {
  static const bridge::ClassDef<PyRunoff> def{
      .name = "DirichletMultinomialRunoff",
      .doc = kModelDoc,
      .constructor = bridge::constructor<&runoff_new>(),
      .methods = {bridge::method<&runoff_fit>("fit", kFitDoc)},
      .properties = {},
      .slots = {},
  };
  return def;
}

const bridge::ClassDef<PyRunoffFit>& PyRunoffFit::python_class() {
  using bridge::method;
  using bridge::property;
  // The constructor is `std::nullopt`, so a `RunoffFit` is only ever made by `fit`.
  static const bridge::ClassDef<PyRunoffFit> def{
      .name = "RunoffFit",
      .doc = "",
      .constructor = std::nullopt,
      .methods =
          {
              method<&calendar_samples>("calendar_samples", kCalendarDoc),
              method<&summary>("summary", "summary($self)\n--\n\n"),
              method<&runoff_diagnostics>("diagnostics", "diagnostics($self)\n--\n\n"),
          },
      .properties =
          {
              property<&sampler_text>("sampler"),
              property<&runoff_sampler_stats>("sampler_stats"),
              property<&fit_origins>("origins"),
              property<&fit_valuation>("valuation"),
              property<&observed_mask>("observed_mask"),
              property<&lag_probability_samples>("lag_probability_samples",
                                                 "Shared lag probabilities, shape (chain, draw, lag including tail)."),
              property<&intensity_samples>(
                  "intensity_samples", "Gamma-Poisson intensity draws; known-total cohorts have NaN, not a parameter."),
              property<&ultimate_samples>("ultimate_samples", "Ultimate event counts, shape (chain, draw, cohort)."),
              property<&tail_samples>("tail_samples", "Remaining unscheduled tail counts, shape (chain, draw, cohort)."),
              property<&allocation_samples>(
                  "allocation_samples", "Complete integer allocations, shape (chain, draw, cohort, lag including tail)."),
          },
      .slots = {},
  };
  return def;
}

// The model class is added first. The fit class is attempted only if that succeeds, and the first
// failing status is returned.
bridge::Status register_runoff(bridge::Module& module) {
  bridge::Status added = module.add_class<PyRunoff>();
  if (added) {
    added = module.add_class<PyRunoffFit>();
  }
  return added;
}

}  // namespace zorvik_py
