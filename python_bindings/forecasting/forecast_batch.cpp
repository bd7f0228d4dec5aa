/*
 * Runs a batch of per-cell Bayesian forecasts. A model and a sampling schedule become a Config
 * that holds one engine configuration in a variant; Config::with_regression can replace a local
 * level, seasonal or trend configuration with a regression cell that carries its exog rows.
 * Config::fit checks a memory and work budget before copying the series, sets the cell seed and
 * produces a CellFit. CellFit::forecast checks its own value budget before checking the exog and
 * simulating into a CellForecast. Fits and forecasts keep engine records behind shared pointers,
 * and CellIndex maps each cell id to its first position.
 */
#include "python_bindings/forecasting/forecast_batch.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>

#include "platform/arith/checked.hpp"

namespace zorvik_py::forecast_batch {

namespace bf = zorvik_core::bayesian_forecast;
namespace bs = zorvik_core::bayesian_seasonal;
namespace bt = zorvik_core::bayesian_trend;
namespace ar = zorvik_core::bayesian_ar;
namespace hu = zorvik_core::hurdle;
namespace reg = zorvik_core::bayesian_regression;

using zorvik_platform::arith::checked_add;
using zorvik_platform::arith::checked_product;

namespace {

// Builds one visitor from several lambdas for the std::visit calls below.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Wraps a fixed message as the error of any std::expected that uses Message.
std::unexpected<Message> refuse(std::string_view message) { return std::unexpected(Message(message)); }

// c (state dimension filtered per time step) and d (values kept per retained draw) of a cell, with the
// chains and draws its schedule asks for.
struct CellDimensions {
  // filtered is the size c that enters the filtering work as c squared in allocation_size.
  std::uint64_t filtered = 0;
  std::uint64_t per_draw = 0;
  std::uint64_t chains = 0;
  std::uint64_t draws = 0;
};

// Local level gives (1, 3), trend (2, 5) and hurdle (1, 4). Seasonal with period 12 gives (12,
// 15), and AR of order 3 gives (3, 5). A regression with 2 coefficients, a base of dimension 1 and
// 2 innovation priors gives states 3, kept 5 and per_draw 6.
std::expected<CellDimensions, Message> dimensions(const Config::Value& value) {
  using zorvik_platform::arith::u64_max;
  return std::visit(
      Overloaded{
          [](const bf::LocalLevelConfig& c) -> std::expected<CellDimensions, Message> {
            return CellDimensions{1, 3, c.chains, c.draws};
          },
          [](const bs::SeasonalLocalLevelConfig& c) -> std::expected<CellDimensions, Message> {
            // Refused when period + 3 would wrap around.
            if (c.period > u64_max - 3) return refuse(kDimensionOverflow);
            return CellDimensions{c.period, c.period + 3, c.chains, c.draws};
          },
          [](const bt::LocalLinearTrendConfig& c) -> std::expected<CellDimensions, Message> {
            return CellDimensions{2, 5, c.chains, c.draws};
          },
          [](const ar::BayesianArConfig& c) -> std::expected<CellDimensions, Message> {
            if (c.order > u64_max - 2) return refuse(kDimensionOverflow);
            return CellDimensions{c.order, c.order + 2, c.chains, c.draws};
          },
          [](const hu::HurdleLogNormalConfig& c) -> std::expected<CellDimensions, Message> {
            return CellDimensions{1, 4, c.chains, c.draws};
          },
          [](const std::shared_ptr<const RegressionCell>& cell) -> std::expected<CellDimensions, Message> {
            const reg::RegressionConfig& c = cell->config;
            const std::optional<std::uint64_t> states =
                checked_add(c.coefficient_prior.mean.size(), c.base_model.dimension);
            const std::optional<std::uint64_t> kept =
                states ? checked_add(*states, c.innovation_priors.size()) : std::nullopt;
            // kept must be below u64_max so that kept + 1 cannot wrap. A failed checked_add also
            // counts as overflow.
            if (!kept || *kept == u64_max) return refuse(kDimensionOverflow);
            return CellDimensions{*states, *kept + 1, c.chains, c.draws};
          },
      },
      value);
}

// f: values simulated per retained draw and forecast step.
std::uint64_t forecast_factor(const CellFit::Value& value) {
  // Indexed by the alternative index of CellFit::Value. The entries must follow the variant's
  // order, in which index 5 is the regression fit that forecast reaches with get_if<5>. Reordering
  // the variant without this table would budget the wrong factor.
  constexpr std::uint64_t factors[] = {3, 4, 4, 3, 3, 6};
  return factors[value.index()];
}

// Replaces any engine error type with its display text, so every branch returns the same Message
// error.
template <class T, class E>
std::expected<T, Message> with_display_text(std::expected<T, E> result) {
  if (!result) return std::unexpected(display_text(result.error()));
  return std::move(*result);
}

}  // namespace

// ----- Config

// The seed stays a placeholder until `fit` puts the cell seed there.
Config Config::of(const PyBayesianLocalLevel& model, const Schedule& schedule) {
  // Seed 0 is only a placeholder; fit overwrites the seed of every cell.
  return Config(model.engine_config(schedule.with_seed(0)));
}

Config Config::of(const PyBayesianSeasonalLocalLevel& model, const Schedule& schedule) {
  return Config(model.engine_config(schedule.with_seed(0)));
}

Config Config::of(const PyBayesianLocalLinearTrend& model, const Schedule& schedule) {
  return Config(model.engine_config(schedule.with_seed(0)));
}

// The schedule's warmup and thin are not read for autoregression.
Config Config::of(const PyBayesianAutoRegression& model, const Schedule& schedule) {
  // Exact independent draws: warmup and thin do not apply.
  return Config(ar::BayesianArConfig{model.prior, model.order, schedule.chains, schedule.draws, 0});
}

Config Config::of(const PyHurdleLogNormal& model, const Schedule& schedule) {
  // Only the four sampling fields are replaced. Every other hurdle setting comes from the model.
  hu::HurdleLogNormalConfig c = model.config;  // its seed is the model's own, a placeholder here
  c.chains = schedule.chains;
  c.draws = schedule.draws;
  c.warmup = schedule.warmup;
  c.thin = schedule.thin;
  return Config(std::move(c));
}

// A hurdle cell is refused with its own message before the family check. The regression
// configuration is built from the base configuration and the coefficient prior, and construction
// errors become display text. The new cell shares the exog rows and the configuration through one
// shared pointer.
std::expected<Config, Message> Config::with_regression(ExogRows exog, reg::GaussianCoefficientPrior prior) const {
  using Made = std::expected<reg::RegressionConfig, reg::StateSpaceError>;
  if (is_hurdle()) return refuse(kHurdleExog);
  // Autoregression cells, and a cell that is a regression already, have no base model to extend.
  if (!std::holds_alternative<bf::LocalLevelConfig>(value_) &&
      !std::holds_alternative<bs::SeasonalLocalLevelConfig>(value_) &&
      !std::holds_alternative<bt::LocalLinearTrendConfig>(value_)) {
    return refuse(kExogFamilies);
  }
  Made made = std::visit(
      Overloaded{
          [&](const bf::LocalLevelConfig& c) -> Made {
            return reg::RegressionConfig::from_local_level(c, std::move(prior));
          },
          [&](const bs::SeasonalLocalLevelConfig& c) -> Made {
            return reg::RegressionConfig::from_seasonal(c, std::move(prior));
          },
          [&](const bt::LocalLinearTrendConfig& c) -> Made {
            return reg::RegressionConfig::from_trend(c, std::move(prior));
          },
          [](const auto&) -> Made { return std::unexpected(reg::StateSpaceError{}); },  // excluded above
      },
      value_);
  if (!made) return std::unexpected(display_text(made.error()));
  return Config(std::make_shared<const RegressionCell>(RegressionCell{std::move(exog), std::move(*made)}));
}

// work is (n + 1) · max(chains, 1) · c · c and retained is chains · draws · per_draw. An overflow
// counts as exceeding a limit. For example, 100 observations on a local level with 4 chains and
// 1000 draws give work 101 · 4 · 1 · 1 = 404, retained 4 · 1000 · 3 = 12000 and a total of 12100.
std::expected<std::uint64_t, Message> Config::allocation_size(std::uint64_t n) const {
  auto dims = dimensions(value_);
  if (!dims) return std::unexpected(std::move(dims.error()));
  const std::uint64_t c = dims->filtered;
  const auto work = checked_product(n + 1, std::max<std::uint64_t>(dims->chains, 1), c, c);
  const auto retained = checked_product(dims->chains, dims->draws, dims->per_draw);
  if (!work || *work > kFilterWorkLimit || !retained || *retained > kValueLimit) {
    return refuse(kAllocationLimitExceeded);
  }
  const std::uint64_t total = n + *retained;  // both at most kValueLimit here
  if (total > kValueLimit) return refuse(kAllocationLimitExceeded);
  return total;
}

// The budget is checked before the series is copied, so an oversized cell allocates nothing. Each
// branch takes its configuration by value, writes the cell seed into that copy only and moves the
// observations into the fit.
std::expected<CellFit, Message> Config::fit(std::span<const double> series, std::uint64_t cell_seed) const {
  if (auto size = allocation_size(series.size()); !size) return std::unexpected(std::move(size.error()));
  std::vector<double> observations(series.begin(), series.end());
  return std::visit(
      Overloaded{
          [&](bf::LocalLevelConfig c) -> std::expected<CellFit, Message> {
            c.seed = cell_seed;
            auto fitted = with_display_text(bf::fit_bayesian_local_level(observations, c));
            if (!fitted) return std::unexpected(std::move(fitted.error()));
            return CellFit(PyBayesianLocalLevelFit(std::make_shared<const bf::LocalLevelPosterior>(std::move(*fitted)),
                                                   std::move(observations), c));
          },
          [&](bs::SeasonalLocalLevelConfig c) -> std::expected<CellFit, Message> {
            c.seed = cell_seed;
            auto fitted = with_display_text(bs::fit_bayesian_seasonal_local_level(observations, c));
            if (!fitted) return std::unexpected(std::move(fitted.error()));
            return CellFit(PyBayesianSeasonalLocalLevelFit(
                std::make_shared<const bs::SeasonalLocalLevelPosterior>(std::move(*fitted)), std::move(observations),
                std::move(c)));
          },
          [&](bt::LocalLinearTrendConfig c) -> std::expected<CellFit, Message> {
            c.seed = cell_seed;
            auto fitted = with_display_text(bt::fit_bayesian_local_linear_trend(observations, c));
            if (!fitted) return std::unexpected(std::move(fitted.error()));
            return CellFit(PyBayesianLocalLinearTrendFit(
                std::make_shared<const bt::LocalLinearTrendPosterior>(std::move(*fitted)), std::move(observations),
                c));
          },
          [&](ar::BayesianArConfig c) -> std::expected<CellFit, Message> {
            c.seed = cell_seed;
            auto fitted = with_display_text(ar::fit_bayesian_ar(observations, c));
            if (!fitted) return std::unexpected(std::move(fitted.error()));
            return CellFit(PyBayesianArFit(std::make_shared<const ar::BayesianArPosterior>(std::move(*fitted)),
                                           std::move(observations), std::move(c)));
          },
          [&](hu::HurdleLogNormalConfig c) -> std::expected<CellFit, Message> {
            c.seed = cell_seed;
            auto fitted = with_display_text(hu::fit_hurdle_lognormal(observations, c));
            if (!fitted) return std::unexpected(std::move(fitted.error()));
            return CellFit(PyHurdleFit(std::make_shared<const hu::HurdleLogNormalPosterior>(std::move(*fitted)),
                                       std::move(observations), std::move(c)));
          },
          [&](const std::shared_ptr<const RegressionCell>& cell) -> std::expected<CellFit, Message> {
            // The regression cell is shared, so the configuration is copied before the seed is
            // set.
            reg::RegressionConfig c = cell->config;
            c.seed = cell_seed;
            auto fitted = with_display_text(reg::fit_regression(observations, cell->exog, c));
            if (!fitted) return std::unexpected(std::move(fitted.error()));
            return CellFit(std::make_shared<const PyBayesianRegressionFit>(
                std::make_shared<const reg::RegressionPosterior>(std::move(*fitted)), std::move(observations)));
          },
      },
      value_);
}

// ----- CellFit

const ForecastFit& CellFit::report() const noexcept {
  // The regression fit is held through a shared pointer and is dereferenced here. Every other
  // alternative is already a ForecastFit.
  return std::visit(
      Overloaded{
          [](const std::shared_ptr<const PyBayesianRegressionFit>& fit) -> const ForecastFit& { return *fit; },
          [](const auto& fit) -> const ForecastFit& { return fit; },
      },
      value_);
}

// The product is chains · draws · steps · factor, or nothing on overflow. For example, 4 chains,
// 1000 draws and 12 steps of a local level give 4 · 1000 · 12 · 3 = 144000.
std::optional<std::uint64_t> CellFit::forecast_values(std::uint64_t steps) const {
  const auto [chains, draws] = report().shape();
  return checked_product(chains, draws, steps, forecast_factor(value_));
}

std::expected<CellForecast, Message> CellFit::forecast(std::uint64_t steps, std::uint64_t seed,
                                                       const ExogRows* exog) const {
  // The budget comes before any test of the exog.
  if (const auto values = forecast_values(steps); !values || *values > kValueLimit) {
    return refuse(kAllocationLimitExceeded);
  }
  // A regression cell needs exog with exactly one row per step.
  if (const auto* regression = std::get_if<5>(&value_)) {
    if (exog == nullptr) return refuse(kExogRequired);
    if (exog->size() != steps) return refuse(kExogRowCount);
    const PyBayesianRegressionFit& fit = **regression;
    auto simulated = with_display_text(fit.regression_posterior->forecast(*exog, seed));
    if (!simulated) return std::unexpected(std::move(simulated.error()));
    const reg::RegressionConfig& config = fit.regression_posterior->config;
    return CellForecast(PyBayesianRegressionForecast{
        std::make_shared<const reg::RegressionForecast>(std::move(*simulated)), config.base_model.dimension,
        config.seasonal_base});
  }
  // Every other cell refuses exog, and a hurdle cell refuses it with its own message.
  if (exog != nullptr) return refuse(is_hurdle() ? kHurdleExog : kExogWithoutRegression);
  return std::visit(
      Overloaded{
          [&](const PyBayesianLocalLevelFit& fit) -> std::expected<CellForecast, Message> {
            auto simulated = with_display_text(fit.level_posterior->forecast(steps, seed));
            if (!simulated) return std::unexpected(std::move(simulated.error()));
            return CellForecast(PyBayesianForecastResult{
                std::make_shared<const bf::PosteriorPredictiveForecast>(std::move(*simulated))});
          },
          [&](const PyBayesianSeasonalLocalLevelFit& fit) -> std::expected<CellForecast, Message> {
            auto simulated = with_display_text(fit.seasonal_posterior->forecast(steps, seed));
            if (!simulated) return std::unexpected(std::move(simulated.error()));
            return CellForecast(PyBayesianSeasonalForecast{
                std::make_shared<const bs::SeasonalPosteriorPredictiveForecast>(std::move(*simulated))});
          },
          [&](const PyBayesianLocalLinearTrendFit& fit) -> std::expected<CellForecast, Message> {
            auto simulated = with_display_text(fit.trend_posterior->forecast(steps, seed));
            if (!simulated) return std::unexpected(std::move(simulated.error()));
            return CellForecast(PyBayesianTrendForecast{
                std::make_shared<const bt::TrendPosteriorPredictiveForecast>(std::move(*simulated))});
          },
          [&](const PyBayesianArFit& fit) -> std::expected<CellForecast, Message> {
            auto simulated = with_display_text(fit.ar_posterior->forecast(steps, seed));
            if (!simulated) return std::unexpected(std::move(simulated.error()));
            return CellForecast(
                PyBayesianArForecast{std::make_shared<const ar::BayesianArForecast>(std::move(*simulated))});
          },
          [&](const PyHurdleFit& fit) -> std::expected<CellForecast, Message> {
            auto simulated = with_display_text(fit.posterior_record->forecast(steps, seed));
            if (!simulated) return std::unexpected(std::move(simulated.error()));
            return CellForecast(
                PyHurdleForecast{std::make_shared<const hu::HurdleLogNormalForecast>(std::move(*simulated))});
          },
          [](const std::shared_ptr<const PyBayesianRegressionFit>&) -> std::expected<CellForecast, Message> {
            // Never reached, because regression fits return in the branch above.
            return refuse(kExogRequired);  // handled above
          },
      },
      value_);
}

// The engine records are immutable and shared by reference count, so a new Python object costs a few
// pointer copies however large the posterior; the objects made are still new on every access.
bridge::Result<bridge::Ref> CellFit::to_python() const {
  // Every call makes a new Python object over the same shared engine record.
  return std::visit(
      Overloaded{
          [](const std::shared_ptr<const PyBayesianRegressionFit>& fit) { return bridge::to_python(*fit); },
          [](const auto& fit) { return bridge::to_python(fit); },
      },
      value_);
}

bridge::Result<bridge::Ref> CellForecast::to_python() const {
  return std::visit([](const auto& forecast) { return bridge::to_python(forecast); }, value_);
}

// ----- CellIndex

CellIndex::CellIndex(const std::vector<std::string>& ids) {
  first_.reserve(ids.size());
  // A repeated id keeps the index of its first occurrence, so find never returns a later
  // duplicate.
  for (std::size_t i = 0; i < ids.size(); ++i) first_.try_emplace(ids[i], i);  // keeps the first of a repeat
}

// Gives the position of the first cell with this id, or nothing for an unknown id.
std::optional<std::size_t> CellIndex::find(const std::string& id) const {
  const auto found = first_.find(id);
  if (found == first_.end()) return std::nullopt;
  return found->second;
}

}  // namespace zorvik_py::forecast_batch
