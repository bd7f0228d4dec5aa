// Batch forecasting: many independent short series ("cells") fitted and forecast in one call on a worker
// pool built for the call.
//
// A cell is an id, a series and a `Config` (one family's engine configuration). `Config::fit` and
// `CellFit::forecast` are what the batch executor (core/batch/batch_executor.hpp) runs on its workers: they
// touch no Python object, read only their own cell and return either a result or the cell's message, the
// text that a batch keeps in the cell's slot. A fitted cell is the family's own fit record, so handing it to
// Python makes exactly the object the family's `fit` would have made with the cell's seed.
//
// Seeds: a cell is fitted with stable_cell_seed(base seed, id, "fit") and forecast with
// stable_cell_seed(forecast seed, id, "forecast"); neither depends on the cell's position, the chunking or
// the worker count.
//
// The Python classes (`fit_batch` of the family models, `ForecastBatchFit`, `ForecastBatchForecast`,
// `forecast_cell_seed`) are in batch_classes.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/families/bayesian_ar.hpp"
#include "core/families/hurdle.hpp"
#include "core/families/local_level.hpp"
#include "core/families/local_linear_trend.hpp"
#include "core/families/regression.hpp"
#include "core/families/seasonal.hpp"
#include "python_bindings/bridge/bridge.hpp"
#include "python_bindings/forecasting/ar.hpp"
#include "python_bindings/forecasting/forecast_support.hpp"
#include "python_bindings/forecasting/hurdle.hpp"
#include "python_bindings/forecasting/local_level.hpp"
#include "python_bindings/forecasting/regression.hpp"
#include "python_bindings/forecasting/seasonal.hpp"
#include "python_bindings/forecasting/trend.hpp"

namespace zorvik_py::forecast_batch {

// Values one cell may retain (its series plus its kept draws), and the values of one cell's forecast; also
// the total over all cells of one call.
inline constexpr std::uint64_t kValueLimit = 25'000'000;
// Filtering work of one cell, (n + 1) x max(chains, 1) x c^2: eight doubles per unit stay within kValueLimit.
inline constexpr std::uint64_t kFilterWorkLimit = 3'125'000;

inline constexpr std::string_view kAllocationLimitExceeded =
    "allocation limit exceeded (25,000,000 scalar values); reduce draws, horizon or cell chunk size";
inline constexpr std::string_view kDimensionOverflow = "dimension overflow";
inline constexpr std::string_view kHurdleExog =
    "hurdle exog is unsupported: occurrence is static and severity has no exogenous features";
inline constexpr std::string_view kExogRowCount = "future exog row count must equal steps";
inline constexpr std::string_view kExogWithoutRegression = "future exog was supplied to a fit without regression";
inline constexpr std::string_view kExogRequired = "future exog is required for regression forecasts";
inline constexpr std::string_view kExogFamilies = "exog is supported for local-level, seasonal and trend models";

// The text a batch keeps in a failed cell's slot.
using Message = std::string;
// Future exogenous rows of one forecast step each.
using ExogRows = std::vector<std::vector<double>>;

// The schedule a batch call gives every cell (autoregression cells read chains and draws only).
struct Schedule {
  std::uint64_t chains = 4;
  std::uint64_t draws = 1000;
  std::uint64_t warmup = 500;
  std::uint64_t thin = 1;
  FitSchedule with_seed(std::uint64_t seed) const { return {chains, draws, warmup, thin, seed}; }
};

// A regression cell: its training exog rows and the engine configuration, kept out of line so that a list
// of cells of the other kinds stays compact.
struct RegressionCell {
  ExogRows exog;
  zorvik_core::bayesian_regression::RegressionConfig config;
};

class CellFit;
class CellForecast;

// One cell's fit settings. The engine configuration's seed field holds a placeholder until `fit` puts the
// cell seed there.
class Config {
 public:
  // Cases in their fixed order: local level, seasonal, trend, autoregression, hurdle, regression.
  using Value = std::variant<zorvik_core::bayesian_forecast::LocalLevelConfig,
                             zorvik_core::bayesian_seasonal::SeasonalLocalLevelConfig,
                             zorvik_core::bayesian_trend::LocalLinearTrendConfig,
                             zorvik_core::bayesian_ar::BayesianArConfig,
                             zorvik_core::hurdle::HurdleLogNormalConfig, std::shared_ptr<const RegressionCell>>;

  explicit Config(Value value) : value_(std::move(value)) {}

  // The default cell of each model class: a copy of the model's fields with the call's schedule.
  static Config of(const PyBayesianLocalLevel& model, const Schedule& schedule);
  static Config of(const PyBayesianSeasonalLocalLevel& model, const Schedule& schedule);
  static Config of(const PyBayesianLocalLinearTrend& model, const Schedule& schedule);
  static Config of(const PyBayesianAutoRegression& model, const Schedule& schedule);
  static Config of(const PyHurdleLogNormal& model, const Schedule& schedule);

  const Value& value() const noexcept { return value_; }
  bool is_autoregression() const noexcept { return value_.index() == 3; }
  bool is_hurdle() const noexcept { return value_.index() == 4; }

  // The same cell as a regression on its base model (local level, seasonal or trend) over `exog` with the
  // coefficient prior; the message for the other kinds, or the display text of a refused configuration.
  std::expected<Config, Message> with_regression(ExogRows exog,
                                                 zorvik_core::bayesian_regression::GaussianCoefficientPrior prior) const;

  // Values the cell retains, n + d x chains x draws for a series of n values, after the per-cell budgets
  // (filtering work, retained draws, total); "dimension overflow" or the allocation-limit message.
  std::expected<std::uint64_t, Message> allocation_size(std::uint64_t n) const;

  // Fits the series with the cell seed; the engine's display text on failure. Runs on a worker thread.
  std::expected<CellFit, Message> fit(std::span<const double> series, std::uint64_t cell_seed) const;

 private:
  Value value_;
};

// One fitted cell: the family's own fit record (the regression's out of line). Immutable.
class CellFit {
 public:
  using Value = std::variant<PyBayesianLocalLevelFit, PyBayesianSeasonalLocalLevelFit, PyBayesianLocalLinearTrendFit,
                             PyBayesianArFit, PyHurdleFit, std::shared_ptr<const PyBayesianRegressionFit>>;

  explicit CellFit(Value value) : value_(std::move(value)) {}

  const Value& value() const noexcept { return value_; }
  bool is_hurdle() const noexcept { return value_.index() == 4; }
  // The family's reporting interface (diagnostics, shape).
  const ForecastFit& report() const noexcept;

  // Values of a forecast of `steps` steps, chains x draws x steps x f (f: the values simulated per draw and
  // step by the cell's family), or nothing when that overflows.
  std::optional<std::uint64_t> forecast_values(std::uint64_t steps) const;

  // Forecasts the cell with its forecast seed; `exog` (null when absent) is for regression cells only. Runs
  // on a worker thread.
  std::expected<CellForecast, Message> forecast(std::uint64_t steps, std::uint64_t seed, const ExogRows* exog) const;

  // A new object of the family's fit class. Lock held.
  bridge::Result<bridge::Ref> to_python() const;

 private:
  Value value_;
};

// One cell's forecast: the family's own forecast record. Immutable.
class CellForecast {
 public:
  using Value = std::variant<PyBayesianForecastResult, PyBayesianSeasonalForecast, PyBayesianTrendForecast,
                             PyBayesianArForecast, PyHurdleForecast, PyBayesianRegressionForecast>;

  explicit CellForecast(Value value) : value_(std::move(value)) {}

  const Value& value() const noexcept { return value_; }
  // A new object of the family's forecast class. Lock held.
  bridge::Result<bridge::Ref> to_python() const;

 private:
  Value value_;
};

// The position of the first cell of each id, so that reading every cell of a batch by id costs one lookup
// per cell instead of a walk along the ids.
class CellIndex {
 public:
  explicit CellIndex(const std::vector<std::string>& ids);
  std::optional<std::size_t> find(const std::string& id) const;

 private:
  std::unordered_map<std::string, std::size_t> first_;
};

}  // namespace zorvik_py::forecast_batch

namespace zorvik_py {

// `ForecastBatchFit`: the ids in request order and, per cell, its fit or its message. Immutable.
struct PyForecastBatchFit {
  using Slot = std::variant<forecast_batch::CellFit, forecast_batch::Message>;
  PyForecastBatchFit(std::vector<std::string> cell_ids, std::vector<Slot> cell_results)
      : ids(std::move(cell_ids)), results(std::move(cell_results)), index(ids) {}

  std::vector<std::string> ids;
  std::vector<Slot> results;
  forecast_batch::CellIndex index;  // of `ids`
  static const bridge::ClassDef<PyForecastBatchFit>& python_class();
};

// `ForecastBatchForecast`: the ids and, per cell, its forecast or its message. Immutable.
struct PyForecastBatchForecast {
  using Slot = std::variant<forecast_batch::CellForecast, forecast_batch::Message>;
  PyForecastBatchForecast(std::vector<std::string> cell_ids, std::vector<Slot> cell_results)
      : ids(std::move(cell_ids)), results(std::move(cell_results)), index(ids) {}

  std::vector<std::string> ids;
  std::vector<Slot> results;
  forecast_batch::CellIndex index;  // of `ids`
  static const bridge::ClassDef<PyForecastBatchForecast>& python_class();
};

// The `fit_batch` method of each family model class.
bridge::MethodEntry local_level_fit_batch_method();
bridge::MethodEntry seasonal_fit_batch_method();
bridge::MethodEntry trend_fit_batch_method();
bridge::MethodEntry ar_fit_batch_method();
bridge::MethodEntry hurdle_fit_batch_method();

// `forecast_cell_seed`, then `ForecastBatchFit` and `ForecastBatchForecast`.
bridge::Status register_forecast_batch(bridge::Module& module);

}  // namespace zorvik_py
