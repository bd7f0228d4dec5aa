// The Python face of batch forecasting: the `fit_batch` method of the family models, `ForecastBatchFit`,
// `ForecastBatchForecast` and `forecast_cell_seed`.
//
// A call reads every Python argument and prepares every cell with the interpreter lock held; then, with the
// lock released, the batch executor runs the cells on a pool built for the call while the workers touch no
// Python object. A failed cell keeps its message; in "raise" mode the first failure raises instead.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/batch/batch_executor.hpp"
#include "platform/arith/checked.hpp"
#include "platform/text/escape.hpp"
#include "python_bindings/forecasting/forecast_batch.hpp"
#include "python_bindings/generic_results.hpp"

namespace zorvik_py {

namespace fb = forecast_batch;
namespace executor = zorvik_core::forecast_batch;

using bridge::fail;
using bridge::Maybe;
using bridge::Object;
using bridge::Ref;
using bridge::Result;
using bridge::Shared;

namespace {

// Used by two checks: the sum of every prepared cell's retained size in fit_batch, and the sum of
// per-cell forecast value counts in fit_forecast. Both compare against fb::kValueLimit.
constexpr std::string_view kRetainedLimit =
    "batch retained-value limit exceeded (25,000,000); submit smaller caller-managed chunks";
// Raised only when every successfully prepared cell is an autoregression. The 500 and 1 it names
// are the defaults that model_fit_batch fills into the schedule.
constexpr std::string_view kAutoRegressionSchedule =
    "warmup and thin do not apply to BayesianAutoRegression cells, whose posterior draws are exact and "
    "independent; leave them at 500 and 1";

// Raise runs the fail-fast executor and stops at the first failing cell. Collect runs every cell
// and keeps each outcome.
enum class Mode { Raise, Collect };

// The comparison is exact and case-sensitive, so "Raise" or an empty text is refused with
// ValueError before any input is read.
Result<Mode> run_mode(const std::string& errors) {
  if (errors == "raise") return Mode::Raise;
  if (errors == "collect") return Mode::Collect;
  return fail(bridge::value_error("errors must be 'raise' or 'collect'"));
}

// "cell {}: {}" with the id quoted and escaped, so that any id reads back unambiguously.
std::string cell_text(std::string_view id, std::string_view message) {
  // Quoting is left to append_quoted_debug, so an id that itself contains ": " or quotes cannot be
  // mistaken for the separator.
  std::string text = "cell ";
  zorvik_platform::text::append_quoted_debug(text, id);
  text += ": ";
  text += message;
  return text;
}

// An iterable read into a new list (its iteration errors pass unchanged).
Result<Ref> as_list(PyObject* iterable) { return bridge::check(PySequence_List(iterable)); }

// Only called on lists made by as_list, so the Py_ssize_t result is a real length and the cast to
// size_t is not applied to an error value.
std::size_t list_size(const Ref& list) { return static_cast<std::size_t>(PyList_Size(list.get())); }

// An optional per-cell argument: no list for None, else its entries, one per cell.
Result<std::optional<Ref>> per_cell(const std::optional<Object>& argument, std::size_t cells, std::string_view name) {
  // An omitted argument gives an empty optional, so entry() later yields null for every cell
  // without any list being built.
  if (!argument) return std::optional<Ref>();
  Result<Ref> list = as_list(argument->object.get());
  if (!list) return fail(std::move(list.error()));
  // A wrong length refuses the whole call, naming the argument, before any cell is prepared.
  if (list_size(*list) != cells) {
    return fail(bridge::value_error(std::string(name) + " must have one entry per cell"));
  }
  return std::optional<Ref>(std::move(*list));
}

// Entry j of a per-cell list (borrowed from the list, which we own), or null when absent or None.
PyObject* entry(const std::optional<Ref>& list, std::size_t j) {
  // An omitted list and a None entry both become null, so prepare_cell treats "not given" and
  // "given as None" the same way.
  if (!list) return nullptr;
  // The index is in range because per_cell checked the length. The item is a borrowed reference,
  // valid while the owning Ref lives.
  PyObject* item = PyList_GetItem(list->get(), static_cast<Py_ssize_t>(j));
  return item == Py_None ? nullptr : item;
}

// Runs the cells with the lock released and gathers one slot per cell: the result, or the cell's message.
// A set-up refusal raises ValueError; in "raise" mode the first failing cell raises InferenceError.
template <class Output, class Input, class F>
Result<std::vector<std::variant<Output, fb::Message>>> run_cells(const executor::CellList<Input>& cells,
                                                                 std::uint64_t seed, std::uint64_t threads,
                                                                 std::uint64_t chunk_size, Mode mode, F cell_fn) {
  using Slot = std::variant<Output, fb::Message>;
  // Slots come back in the executor's order; index 0 holds a cell's output and index 1 its
  // message.
  std::vector<Slot> slots;
  if (mode == Mode::Collect) {
    // The result has two layers: the outer failure from bridge::interruptible passes through
    // unchanged, and only then is the executor's set-up refusal turned into ValueError.
    auto run = bridge::interruptible([&] { return executor::execute_batch(cells, seed, threads, chunk_size, cell_fn); });
    if (!run) return fail(std::move(run.error()));
    if (!*run) return fail(bridge::value_error(std::move(run->error())));
    slots.reserve((*run)->size());
    // Each cell outcome is moved into its slot, so a failed cell keeps its own message in place
    // instead of aborting the call.
    for (auto& outcome : **run) {
      if (outcome) {
        slots.emplace_back(std::in_place_index<0>, std::move(*outcome));
      } else {
        slots.emplace_back(std::in_place_index<1>, std::move(outcome.error()));
      }
    }
    return slots;
  }
  // The fail-fast error is one of two kinds: a set-up refusal, or the first failing cell with its
  // id and message.
  auto run = bridge::interruptible(
      [&] { return executor::execute_batch_fail_fast(cells, seed, threads, chunk_size, cell_fn); });
  if (!run) return fail(std::move(run.error()));
  if (!*run) {
    const auto& error = run->error();
    // A set-up refusal raises ValueError here, matching the Collect branch's handling.
    if (const auto* setup = error.setup()) return fail(bridge::value_error(setup->message));
    // A cell failure raises InferenceError whose text names the quoted cell id, so the caller
    // learns which cell stopped the batch.
    return fail(inference_error_text(cell_text(error.cell()->id, error.cell()->error)));
  }
  slots.reserve((*run)->size());
  // A fail-fast success means every cell produced output, so every slot is index 0.
  for (auto& output : **run) slots.emplace_back(std::in_place_index<0>, std::move(output));
  return slots;
}

// ----- fit_batch

// A cell ready to run: its series and configuration, or the message of its failed preparation.
struct PreparedCell {
  std::vector<double> series;
  fb::Config config;
  // Kept per cell so fit_batch can sum the batch's total before anything is fitted.
  std::uint64_t retained = 0;  // Config::allocation_size of the series
};
using Prepared = std::variant<PreparedCell, fb::Message>;

// The cell of a `models` entry that is a T, or nothing when it is not one.
template <class T>
std::optional<std::expected<fb::Config, fb::Message>> model_cell(PyObject* entry, const fb::Schedule& schedule) {
  // A null downcast means the entry is not a T, which lets entry_cell move on to the next class.
  bridge::Instance<T>* instance = bridge::downcast<T>(entry);
  if (instance == nullptr) return std::nullopt;
  Result<Shared<T>> model = Shared<T>::acquire(entry, instance);
  // A failure to acquire the model becomes this cell's message rather than a Python exception, so
  // other cells still run.
  if (!model) return std::unexpected(model.error().message());
  // The cell's configuration comes from the entry's own model plus the call-wide schedule.
  return fb::Config::of(**model, schedule);
}

// A `models` entry, tried as each model class in turn.
std::expected<fb::Config, fb::Message> entry_cell(PyObject* entry, const fb::Schedule& schedule) {
  // Classes are tried in this fixed order and the first match wins. Any other object, such as a
  // number or string, fails only this cell with the invalid-configuration message.
  if (auto cell = model_cell<PyHurdleLogNormal>(entry, schedule)) return std::move(*cell);
  if (auto cell = model_cell<PyBayesianLocalLevel>(entry, schedule)) return std::move(*cell);
  if (auto cell = model_cell<PyBayesianSeasonalLocalLevel>(entry, schedule)) return std::move(*cell);
  if (auto cell = model_cell<PyBayesianLocalLinearTrend>(entry, schedule)) return std::move(*cell);
  if (auto cell = model_cell<PyBayesianAutoRegression>(entry, schedule)) return std::move(*cell);
  return std::unexpected(fb::Message("invalid configuration: models entries must be forecasting models or None"));
}

// Cell j's series and configuration, or its message.
Prepared prepare_cell(PyObject* observations, PyObject* model, PyObject* exog, PyObject* prior,
                      const fb::Config& default_config, const fb::Schedule& schedule) {
  // A series that will not convert fails only this cell; its message is stored instead of being
  // raised.
  Result<std::vector<double>> series = real_vector(observations, "observations");
  if (!series) return series.error().message();
  // With no models entry, the cell uses the configuration built from the receiver model.
  std::expected<fb::Config, fb::Message> config =
      model != nullptr ? entry_cell(model, schedule) : std::expected<fb::Config, fb::Message>(default_config);
  if (!config) return std::move(config.error());
  // Hurdle cells refuse any exog or coefficient prior, even if only one of the two is given.
  if (config->is_hurdle()) {
    if (exog != nullptr || prior != nullptr) return fb::Message(fb::kHurdleExog);
  } else if ((exog == nullptr) != (prior == nullptr)) {
    return fb::Message("exog and coefficient_priors must both be supplied for a regression cell");
  } else if (exog != nullptr) {
    Result<fb::ExogRows> rows = real_matrix(exog, "exog");
    if (!rows) return rows.error().message();
    Result<Shared<PyGaussianCoefficientPrior>> coefficients =
        bridge::FromPy<Shared<PyGaussianCoefficientPrior>>::convert(prior);
    // Prior conversion errors use display() behind a fixed prefix, unlike the message() used by
    // the other conversions.
    if (!coefficients) return "invalid coefficient prior: " + coefficients.error().display();
    auto regression = config->with_regression(std::move(*rows), (*coefficients)->prior);
    if (!regression) return std::move(regression.error());
    config = std::move(*regression);
  }
  // Computed after any regression is added, so exog rows are part of the size. A failure here
  // becomes the cell's message.
  auto retained = config->allocation_size(series->size());
  if (!retained) return std::move(retained.error());
  return PreparedCell{std::move(*series), std::move(*config), *retained};
}

Result<PyForecastBatchFit> fit_batch(PyObject* observations, std::vector<std::string> ids,
                                     const std::optional<Object>& models, const std::optional<Object>& exog,
                                     const std::optional<Object>& coefficient_priors, const fb::Config& default_config,
                                     const fb::Schedule& schedule, std::uint64_t seed, std::uint64_t threads,
                                     std::uint64_t chunk_size, const std::string& errors) {
  // The mode is read before observations, so a bad errors text is refused even for an unreadable
  // series argument.
  Result<Mode> mode = run_mode(errors);
  if (!mode) return fail(std::move(mode.error()));
  // Any iterable is accepted; it is read once into a list so its length and items stay fixed
  // during preparation.
  Result<Ref> series = as_list(observations);
  if (!series) return fail(std::move(series.error()));
  const std::size_t n = list_size(*series);
  // Ids pair positionally with series; a mismatch refuses the call with ValueError.
  if (n != ids.size()) return fail(bridge::value_error("ids and observations must have the same length"));
  Result<std::optional<Ref>> model_list = per_cell(models, n, "models");
  if (!model_list) return fail(std::move(model_list.error()));
  Result<std::optional<Ref>> exog_list = per_cell(exog, n, "exog");
  if (!exog_list) return fail(std::move(exog_list.error()));
  Result<std::optional<Ref>> prior_list = per_cell(coefficient_priors, n, "coefficient_priors");
  if (!prior_list) return fail(std::move(prior_list.error()));

  executor::CellList<Prepared> cells;
  cells.reserve(n);
  bool any_prepared = false;
  // Starts true and is cleared by the first prepared non-autoregression cell. Cells that failed
  // preparation do not affect it.
  bool only_autoregression = true;
  std::uint64_t retained = 0;
  bool over_limit = false;
  // Every cell is prepared with the lock held, in order. Preparation failures are recorded, not
  // raised.
  for (std::size_t j = 0; j < n; ++j) {
    Prepared cell = prepare_cell(PyList_GetItem(series->get(), static_cast<Py_ssize_t>(j)), entry(*model_list, j),
                                 entry(*exog_list, j), entry(*prior_list, j), default_config, schedule);
    if (const auto* ready = std::get_if<PreparedCell>(&cell)) {
      any_prepared = true;
      only_autoregression = only_autoregression && ready->config.is_autoregression();
      // On overflow the total saturates at u64_max, so each later addition overflows again and
      // over_limit stays set.
      const auto sum = zorvik_platform::arith::checked_add(retained, ready->retained);
      over_limit = over_limit || !sum || *sum > fb::kValueLimit;
      retained = sum.value_or(zorvik_platform::arith::u64_max);
    }
    // Failed cells are kept too, so the result has exactly one slot per id, in request order.
    cells.emplace_back(ids[j], std::move(cell));
  }
  // For example, three AR cells with warmup=200 are refused. The same batch with one local-level
  // cell in models is accepted, and warmup reaches that cell. A batch whose cells all failed
  // preparation is never refused here.
  if ((schedule.warmup != 500 || schedule.thin != 1) && any_prepared && only_autoregression) {
    return fail(bridge::value_error(std::string(kAutoRegressionSchedule)));
  }
  // Checked after the schedule rule and before any worker starts, so an oversized batch costs no
  // fitting.
  if (over_limit) return fail(bridge::value_error(std::string(kRetainedLimit)));
  // From here on the workers read only the prepared cells; no Python object is touched until the lock is back.
  auto fit_cell = [](const Prepared& cell, std::uint64_t cell_seed) -> std::expected<fb::CellFit, fb::Message> {
    // A preparation failure is reported as this cell's fit failure. In Raise mode it can therefore
    // be the first failing cell.
    if (const auto* message = std::get_if<fb::Message>(&cell)) return std::unexpected(*message);
    const PreparedCell& ready = std::get<PreparedCell>(cell);
    // The seed passed in by the executor for this cell is what the fit uses.
    return ready.config.fit(ready.series, cell_seed);
  };
  auto slots = run_cells<fb::CellFit>(cells, seed, threads, chunk_size, *mode, fit_cell);
  if (!slots) return fail(std::move(slots.error()));
  // Ids move into the result unchanged, so ids[i] labels results[i].
  return PyForecastBatchFit{std::move(ids), std::move(*slots)};
}

// The receiver model supplies the configuration for every cell that has no models entry.
template <class Model>
Result<PyForecastBatchFit> model_fit_batch(const Model& self, Object observations, std::vector<std::string> ids,
                                           std::optional<Object> models, std::optional<Object> exog,
                                           std::optional<Object> coefficient_priors, Maybe<std::uint64_t> chains,
                                           Maybe<std::uint64_t> draws, Maybe<std::uint64_t> warmup,
                                           Maybe<std::uint64_t> thin, Maybe<std::uint64_t> seed,
                                           Maybe<std::uint64_t> threads, Maybe<std::uint64_t> chunk_size,
                                           Maybe<std::string> errors) {
  // Field order is chains, draws, warmup, thin; the defaults are 4, 1000, 500 and 1, as in the
  // text signature.
  const fb::Schedule schedule{chains.value_or(4), draws.value_or(1000), warmup.value_or(500), thin.value_or(1)};
  // The default seed, thread count, chunk size and mode match the signature text: 42, 1, 64 and
  // "raise".
  return fit_batch(observations.object.get(), std::move(ids), models, exog, coefficient_priors,
                   fb::Config::of(self, schedule), schedule, seed.value_or(42), threads.value_or(1),
                   chunk_size.value_or(64), errors.value_or("raise"));
}

// The "--" line after the call form follows the CPython docstring convention, from which Python
// derives the method's text signature.
#define ZORVIK_FIT_BATCH_SIGNATURE                                                                            \
  "fit_batch($self, observations, ids, *, models=None, exog=None, coefficient_priors=None, chains=4, "         \
  "draws=1000, warmup=500, thin=1, seed=42, threads=1, chunk_size=64, errors=\"raise\")\n--\n\n"
// Concatenated right after the signature macro, so it becomes the first line of the docstring's
// description.
#define ZORVIK_FIT_BATCH_LINE "Fit independent ragged cells on one bounded native worker pool."

// ----- ForecastBatchFit

using FitSlot = std::variant<fb::CellFit, fb::Message>;
using ForecastSlot = std::variant<fb::CellForecast, fb::Message>;

// Cell `key`'s new object: KeyError for an unknown id, InferenceError "cell {}: {}" for a failed cell.
template <class Batch>
Result<Ref> cell_object(const Batch& batch, const std::string& key) {
  // Both an unknown id and a found position that has no result slot raise KeyError carrying the
  // requested key.
  const std::optional<std::size_t> found = batch.index.find(key);
  if (!found || *found >= batch.results.size()) {
    return fail(bridge::Error::deferred(&bridge::key_error_class, key));
  }
  const auto& slot = batch.results[*found];
  // Indexing a failed cell raises, whereas `results` shows the same cell as None.
  if (const auto* message = std::get_if<1>(&slot)) {
    return fail(inference_error_text(cell_text(batch.ids[*found], *message)));
  }
  // Every lookup converts the stored result again, producing a new Python object.
  return std::get<0>(slot).to_python();
}

template <class Slots>
Result<Ref> result_list(const Slots& results) {
  // The list is sized up front and each position is set once below, with None for failed cells.
  Result<Ref> list = bridge::check(PyList_New(static_cast<Py_ssize_t>(results.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < results.size(); ++i) {
    Result<Ref> item = results[i].index() == 0 ? std::get<0>(results[i]).to_python() : Result<Ref>(bridge::none());
    // On a conversion error the partly built list is dropped with its Ref and the error is
    // returned.
    if (!item) return item;
    // PyList_SetItem takes over the reference, which is why the item is released rather than
    // copied.
    PyList_SetItem(list->get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

template <class Slots>
Result<Ref> error_dict(const std::vector<std::string>& ids, const Slots& results) {
  DictFiller out;
  // Only failed cells get an entry, so a batch with no failures gives an empty dict.
  for (std::size_t i = 0; i < ids.size() && i < results.size(); ++i) {
    if (const auto* message = std::get_if<1>(&results[i])) out.put(ids[i], *message);
  }
  return std::move(out).done();
}

Result<Ref> fit_get(const PyForecastBatchFit& self, std::string id) { return cell_object(self, id); }
std::size_t fit_length(const PyForecastBatchFit& self) { return self.ids.size(); }
// Returns a copy of the ids, so the caller cannot change the order that results depend on.
std::vector<std::string> fit_ids(const PyForecastBatchFit& self) { return self.ids; }
Result<Ref> fit_results(const PyForecastBatchFit& self) { return result_list(self.results); }
Result<Ref> fit_errors(const PyForecastBatchFit& self) { return error_dict(self.ids, self.results); }

// Unlike `errors`, every id gets a key here, with None for a failed cell.
Result<Ref> fit_diagnostics_dict(const PyForecastBatchFit& self) {
  DictFiller out;
  for (std::size_t i = 0; i < self.ids.size() && i < self.results.size(); ++i) {
    if (const auto* fit = std::get_if<0>(&self.results[i])) {
      // Each successful cell's report is converted with the same fit_diagnostics used for single
      // fits.
      out.set(self.ids[i], fit_diagnostics(fit->report()));
    } else {
      out.set(self.ids[i], bridge::none());
    }
  }
  return std::move(out).done();
}

// One cell of a forecast call: its fit result (in the borrowed fit), its future exog and its seed.
struct ForecastItem {
  const FitSlot* fit = nullptr;
  // Three states: monostate when no future exog was given, converted rows, or the conversion's
  // error message.
  std::variant<std::monostate, fb::ExogRows, fb::Message> exog;
  // Filled from stable_cell_seed in the forecast domain; the executor's own seed for the cell is
  // ignored.
  std::uint64_t seed = 0;
};

std::expected<fb::CellForecast, fb::Message> forecast_cell(const ForecastItem& item, std::uint64_t steps) {
  // A failed fit is checked first, so its message wins over a bad future exog for the same cell.
  if (const auto* message = std::get_if<1>(item.fit)) return std::unexpected(*message);
  if (const auto* message = std::get_if<2>(&item.exog)) return std::unexpected(*message);
  const auto* rows = std::get_if<1>(&item.exog);
  // rows is null when no exog was given, and that null is what the fit's forecast receives.
  return std::get<0>(*item.fit).forecast(steps, item.seed, rows);
}

// The receiver stays borrowed for the whole call, the run included: the items point into its results.
Result<PyForecastBatchForecast> fit_forecast(const PyForecastBatchFit& self, std::uint64_t steps,
                                             std::optional<Object> exog, Maybe<std::uint64_t> seed,
                                             Maybe<std::uint64_t> threads, Maybe<std::uint64_t> chunk_size,
                                             Maybe<std::string> errors) {
  // Like fit_batch, the mode is checked before any other argument is read.
  Result<Mode> mode = run_mode(errors.value_or("raise"));
  if (!mode) return fail(std::move(mode.error()));
  const std::size_t n = self.ids.size();
  // Future exog must have one entry per fitted cell, failed cells included.
  Result<std::optional<Ref>> exog_list = per_cell(exog, n, "exog");
  if (!exog_list) return fail(std::move(exog_list.error()));
  // The default 43 differs from fit_batch's 42.
  const std::uint64_t base_seed = seed.value_or(43);

  executor::CellList<ForecastItem> items;
  items.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    ForecastItem item;
    item.fit = &self.results[j];
    // A future exog that will not convert fails only its own cell, at run time.
    if (PyObject* rows = entry(*exog_list, j)) {
      Result<fb::ExogRows> converted = real_matrix(rows, "future exog");
      if (converted) {
        item.exog.emplace<1>(std::move(*converted));
      } else {
        item.exog.emplace<2>(converted.error().message());
      }
    }
    // The same value that forecast_cell_seed(seed, id, "forecast") returns, so any one cell's
    // forecast can be reproduced alone.
    item.seed = executor::stable_cell_seed(base_seed, self.ids[j], "forecast");
    items.emplace_back(self.ids[j], std::move(item));
  }

  // A cell over its own budget fails by itself and is left out of the total.
  std::uint64_t total = 0;
  // For example, with limit L, two cells of 0.6L each bring the total to 1.2L and the call is
  // refused. A single cell of 1.5L is skipped here and fails on its own later.
  for (const FitSlot& slot : self.results) {
    const auto* fit = std::get_if<0>(&slot);
    if (fit == nullptr) continue;
    const auto values = fit->forecast_values(steps);
    if (!values || *values > fb::kValueLimit) continue;
    total += *values;  // each term at most the limit, so the sum cannot overflow before the test
    // Refused before any forecast runs, so no worker is started for an oversized request.
    if (total > fb::kValueLimit) return fail(bridge::value_error(std::string(kRetainedLimit)));
  }

  // The executor's own seed is the fit domain's; each item carries its forecast seed instead.
  auto slots = run_cells<fb::CellForecast>(
      items, base_seed, threads.value_or(1), chunk_size.value_or(64), *mode,
      [steps](const ForecastItem& item, std::uint64_t) { return forecast_cell(item, steps); });
  if (!slots) return fail(std::move(slots.error()));
  // The ids are copied, so the fit stays usable and can be forecast again.
  return PyForecastBatchForecast{self.ids, std::move(*slots)};
}

// ----- ForecastBatchForecast

Result<Ref> forecast_get(const PyForecastBatchForecast& self, std::string id) { return cell_object(self, id); }
// Same semantics as the fit accessors: the id count, a copy of the ids, a fresh results list, and
// a dict of failed cells only.
std::size_t forecast_length(const PyForecastBatchForecast& self) { return self.ids.size(); }
std::vector<std::string> forecast_ids(const PyForecastBatchForecast& self) { return self.ids; }
Result<Ref> forecast_results(const PyForecastBatchForecast& self) { return result_list(self.results); }
Result<Ref> forecast_errors(const PyForecastBatchForecast& self) { return error_dict(self.ids, self.results); }

// ----- forecast_cell_seed

Result<std::uint64_t> forecast_cell_seed(std::uint64_t seed, std::string cell_id, Maybe<std::string> domain) {
  // The domain defaults to "fit"; only the two exact words are accepted.
  const std::string word = domain.value_or("fit");
  if (word != "fit" && word != "forecast") return fail(bridge::value_error("domain must be 'fit' or 'forecast'"));
  // The domain word is part of the hash input, so the fit and forecast seeds of one cell are
  // derived separately from the same base seed.
  return executor::stable_cell_seed(seed, cell_id, word);
}

}  // namespace

// Each family registers the same template bound to its own class; only the docstrings differ.
bridge::MethodEntry local_level_fit_batch_method() {
  return bridge::method<&model_fit_batch<PyBayesianLocalLevel>>("fit_batch",
                                                                ZORVIK_FIT_BATCH_SIGNATURE ZORVIK_FIT_BATCH_LINE);
}

bridge::MethodEntry seasonal_fit_batch_method() {
  return bridge::method<&model_fit_batch<PyBayesianSeasonalLocalLevel>>(
      "fit_batch", ZORVIK_FIT_BATCH_SIGNATURE ZORVIK_FIT_BATCH_LINE);
}

bridge::MethodEntry trend_fit_batch_method() {
  return bridge::method<&model_fit_batch<PyBayesianLocalLinearTrend>>("fit_batch",
                                                                      ZORVIK_FIT_BATCH_SIGNATURE ZORVIK_FIT_BATCH_LINE);
}

// The extra paragraph explains the schedule refusal that fit_batch applies to batches made only of
// autoregression cells.
bridge::MethodEntry ar_fit_batch_method() {
  return bridge::method<&model_fit_batch<PyBayesianAutoRegression>>(
      "fit_batch", ZORVIK_FIT_BATCH_SIGNATURE ZORVIK_FIT_BATCH_LINE
      "\n\n"
      "AR posterior draws are exact and independent, so `warmup` and `thin`\n"
      "only reach Gibbs-sampled cells named in `models`; a batch with no such\n"
      "cell refuses values other than the defaults instead of ignoring them.");
}

// The hurdle entry replaces the shared summary line with its own description.
bridge::MethodEntry hurdle_fit_batch_method() {
  return bridge::method<&model_fit_batch<PyHurdleLogNormal>>(
      "fit_batch", ZORVIK_FIT_BATCH_SIGNATURE
      "Fit independent sparse-amount cells with stable IDs on one native worker pool.\n"
      "Optional models permit per-cell priors and mixed forecasting model families.\n"
      "Hurdle cells do not support exog; regression cells in a mixed batch may use it.");
}

// Built once on first call. With no constructor, Python code can only obtain these objects from
// fit_batch. Indexing takes a cell id and len() counts the ids.
const bridge::ClassDef<PyForecastBatchFit>& PyForecastBatchFit::python_class() {
  using bridge::method;
  using bridge::property;
  static const bridge::ClassDef<PyForecastBatchFit> def{
      .name = "ForecastBatchFit",
      .doc = "Results preserve requested cell order; failed cells have None in `results`.",
      .constructor = std::nullopt,
      .methods =
          {
              method<&fit_diagnostics_dict>("diagnostics", "diagnostics($self)\n--\n\n"),
              method<&fit_forecast>("forecast",
                                    "forecast($self, steps, *, exog=None, seed=43, threads=1, chunk_size=64, "
                                    "errors=\"raise\")\n--\n\n"),
          },
      .properties =
          {
              property<&fit_ids>("ids"),
              property<&fit_results>("results"),
              property<&fit_errors>("errors"),
          },
      .slots = {bridge::subscript<&fit_get>("id"), bridge::length<&fit_length>()},
  };
  return def;
}

// Same layout as ForecastBatchFit, but without methods, since a forecast is final.
const bridge::ClassDef<PyForecastBatchForecast>& PyForecastBatchForecast::python_class() {
  using bridge::property;
  static const bridge::ClassDef<PyForecastBatchForecast> def{
      .name = "ForecastBatchForecast",
      .doc = "",
      .constructor = std::nullopt,
      .methods = {},
      .properties =
          {
              property<&forecast_ids>("ids"),
              property<&forecast_results>("results"),
              property<&forecast_errors>("errors"),
          },
      .slots = {bridge::subscript<&forecast_get>("id"), bridge::length<&forecast_length>()},
  };
  return def;
}

// Each addition runs only if the previous one succeeded, and the first failure's status is
// returned.
bridge::Status register_forecast_batch(bridge::Module& module) {
  bridge::Status added = module.add_function(*bridge::function<&forecast_cell_seed>(
      "forecast_cell_seed(seed, cell_id, domain=\"fit\")\n--\n\n"
      "Stable seed for reproducing one independent cell using the ordinary fit API."));
  if (added) added = module.add_class<PyForecastBatchFit>();
  if (added) added = module.add_class<PyForecastBatchForecast>();
  return added;
}

}  // namespace zorvik_py
