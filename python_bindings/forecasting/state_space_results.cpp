// `KalmanFilterResult`, `KalmanSmootherResult` and `ForecastResult`: read-only views of the engine's
// records. The engine keeps every per-time list as one flat block, so each property hands NumPy a
// read-only view of the stored block, shaped (T, n), (T, n, n), (h, h) or (h), that keeps the record alive;
// nothing is copied and nothing a caller does to an array can change the record.
#include <array>
#include <cmath>
#include <span>
#include <string>
#include <utility>

#include "python_bindings/forecasting/forecast_support.hpp"
#include "python_bindings/forecasting/state_space.hpp"

namespace zorvik_py {

using bridge::fail;
using bridge::Maybe;
using bridge::Ref;
using bridge::Result;
using bridge::Status;
namespace ss = zorvik_core::state_space;

namespace {

// ----- views of stored blocks

struct SharedBlockStorage final : bridge::NativeStorage {
  // The owner is the type-erased shared pointer to the whole record, so the stored block outlives
  // every array that views it, however long NumPy keeps this storage.
  SharedBlockStorage(std::shared_ptr<const void> keep, std::span<const double> values) : owner(std::move(keep)) {
    // The pointer's const is removed only to fit the storage's data field; read_only, set below,
    // keeps NumPy from writing through it.
    data = const_cast<double*>(values.data());  // exposed read-only
    // The byte size of the viewed span, for example 48 for six doubles.
    bytes = values.size_bytes();
    read_only = true;
  }
  std::shared_ptr<const void> owner;
};

// A float64 array of `shape` over the first product-of-shape values of a stored block.
template <std::size_t Rank>
Result<Ref> block_array(std::shared_ptr<const void> owner, std::span<const double> block,
                        const std::array<std::size_t, Rank>& shape) {
  // count is the product of the shape's lengths, for example 16 for (4, 2, 2).
  std::size_t count = 1;
  for (std::size_t length : shape) count *= length;
  // rows_of and matrices_of derive the row count from the block's size, so this fires only when a
  // record's blocks disagree with each other, for example an (h, h) covariance block with fewer
  // than h times h values.
  if (count > block.size()) {
    throw bridge::InternalFailure("a state-space record holds fewer values than its array's shape");
  }
  // An empty shape such as (0, 3) gets a fresh empty array rather than a view, since there is no
  // stored value to point at.
  if (count == 0) {
    return bridge::array_from_vector(std::vector<double>(), shape);
  }
  // Only the leading count values are exposed, and each element is 8 bytes wide.
  return bridge::wrap_storage(std::make_unique<SharedBlockStorage>(std::move(owner), block.first(count)), "float64",
                              shape, sizeof(double));
}

// (rows, n) of a block of rows of n values; the row count is what the block holds.
Result<Ref> rows_of(std::shared_ptr<const void> owner, const std::vector<double>& block, std::uint64_t n) {
  // The row count is the block's size divided by n, for example 12 values with n 3 giving (4, 3);
  // n 0 gives shape (0, 0) rather than a division by zero.
  const std::size_t rows = n == 0 ? 0 : block.size() / n;
  return block_array<2>(std::move(owner), block, {rows, static_cast<std::size_t>(n)});
}

// (rows, n, n) of a block of row-major n x n matrices.
Result<Ref> matrices_of(std::shared_ptr<const void> owner, const std::vector<double>& block, std::uint64_t n) {
  // width is one n x n matrix, so n 2 and a block of 12 values give (3, 2, 2).
  const std::size_t width = static_cast<std::size_t>(n * n);
  const std::size_t rows = width == 0 ? 0 : block.size() / width;
  return block_array<3>(std::move(owner), block, {rows, static_cast<std::size_t>(n), static_cast<std::size_t>(n)});
}

// One-dimensional over the whole block, so its length is the block's size.
Result<Ref> values_of(std::shared_ptr<const void> owner, const std::vector<double>& block) {
  return block_array<1>(std::move(owner), block, {block.size()});
}

// ----- KalmanFilterResult

double filter_log_likelihood(const PyKalmanFilterResult& self) { return self.record->log_likelihood; }
// Each property call builds a new view over the same stored block; nothing is copied.
Result<Ref> filter_predicted_means(const PyKalmanFilterResult& self) {
  return rows_of(self.record, self.record->predicted_means, self.dimension);
}
Result<Ref> filter_predicted_covariances(const PyKalmanFilterResult& self) {
  return matrices_of(self.record, self.record->predicted_covariances, self.dimension);
}
Result<Ref> filter_filtered_means(const PyKalmanFilterResult& self) {
  return rows_of(self.record, self.record->filtered_means, self.dimension);
}
Result<Ref> filter_filtered_covariances(const PyKalmanFilterResult& self) {
  return matrices_of(self.record, self.record->filtered_covariances, self.dimension);
}

// ----- KalmanSmootherResult

double smoother_log_likelihood(const PyKalmanSmootherResult& self) { return self.record->log_likelihood(); }
// The block belongs to the nested filter record, but the owner handed over is the whole smoother
// record, which keeps that nested block alive.
Result<Ref> smoother_filtered_means(const PyKalmanSmootherResult& self) {
  return rows_of(self.record, self.record->filter.filtered_means, self.dimension);
}
Result<Ref> smoother_filtered_covariances(const PyKalmanSmootherResult& self) {
  return matrices_of(self.record, self.record->filter.filtered_covariances, self.dimension);
}
Result<Ref> smoother_smoothed_means(const PyKalmanSmootherResult& self) {
  return rows_of(self.record, self.record->smoothed_means, self.dimension);
}
Result<Ref> smoother_smoothed_covariances(const PyKalmanSmootherResult& self) {
  return matrices_of(self.record, self.record->smoothed_covariances, self.dimension);
}

// ----- ForecastResult

Result<Ref> forecast_state_means(const PyForecastResult& self) {
  // State means are shaped (h, n) by the stored dimension.
  return rows_of(self.record, self.record->state_means, self.dimension);
}
Result<Ref> forecast_state_covariances(const PyForecastResult& self) {
  return matrices_of(self.record, self.record->state_covariances, self.dimension);
}
// A one-dimensional view of length h, one value per forecast step.
Result<Ref> forecast_observation_means(const PyForecastResult& self) {
  return values_of(self.record, self.record->observation_means);
}
Result<Ref> forecast_observation_variances(const PyForecastResult& self) {
  return values_of(self.record, self.record->observation_variances);
}
// h is taken from the length of the observation means, so the covariance view is (h, h) over the
// first h times h stored values.
Result<Ref> forecast_observation_covariance(const PyForecastResult& self) {
  const std::size_t h = self.record->observation_means.size();
  return block_array<2>(self.record, self.record->observation_covariance, {h, h});
}
// Entry k is the mean of the sum of the first k + 1 forecast observations.
Result<Ref> forecast_cumulative_means(const PyForecastResult& self) {
  return values_of(self.record, self.record->cumulative_observation_means);
}
Result<Ref> forecast_cumulative_variances(const PyForecastResult& self) {
  return values_of(self.record, self.record->cumulative_observation_variances);
}

// The level is checked here, with the message every forecast class uses, before the engine repeats the test.
Result<Ref> gaussian_interval_arrays(const PyForecastResult& self, double level, bool cumulative) {
  // Only the success of this check is used; the two probabilities it returns are not needed here.
  Result<std::array<double, 2>> checked = interval_probabilities(level);
  if (!checked) {
    return fail(std::move(checked.error()));
  }
  // cumulative picks the prefix-sum interval over the pointwise one; both work on the stored
  // record at the requested level.
  ss::Result<ss::GaussianInterval> interval = cumulative ? self.record->cumulative_observation_interval(level)
                                                         : self.record->observation_interval(level);
  if (!interval) {
    return fail(state_space_error(interval.error()));
  }
  // The lower and upper bounds are moved into the arrays that are returned.
  return interval_arrays(std::move(interval->lower), std::move(interval->upper));
}

// An omitted level becomes 0.95, the default the docstring shows.
Result<Ref> forecast_interval(const PyForecastResult& self, Maybe<double> level) {
  return gaussian_interval_arrays(self, level.value_or(0.95), false);
}
Result<Ref> forecast_cumulative_interval(const PyForecastResult& self, Maybe<double> level) {
  return gaussian_interval_arrays(self, level.value_or(0.95), true);
}

// The same text for every forecast, matching the intervals' doc: uncertainty is conditional on the
// fixed parameters.
std::string forecast_uncertainty_kind(const PyForecastResult&) { return "conditional_fixed_parameters"; }

}  // namespace

// No constructor is registered; these records come from the model's filter, smooth and forecast
// methods.
const bridge::ClassDef<PyKalmanFilterResult>& PyKalmanFilterResult::python_class() {
  using bridge::property;
  static const bridge::ClassDef<PyKalmanFilterResult> def{
      .name = "KalmanFilterResult",
      .doc = "",
      .constructor = std::nullopt,
      .methods = {},
      .properties =
          {
              property<&filter_log_likelihood>("log_likelihood"),
              property<&filter_predicted_means>("predicted_means"),
              property<&filter_predicted_covariances>("predicted_covariances"),
              property<&filter_filtered_means>("filtered_means"),
              property<&filter_filtered_covariances>("filtered_covariances"),
          },
      .slots = {},
  };
  return def;
}

const bridge::ClassDef<PyKalmanSmootherResult>& PyKalmanSmootherResult::python_class() {
  using bridge::property;
  static const bridge::ClassDef<PyKalmanSmootherResult> def{
      .name = "KalmanSmootherResult",
      .doc = "",
      .constructor = std::nullopt,
      .methods = {},
      .properties =
          {
              property<&smoother_log_likelihood>("log_likelihood"),
              property<&smoother_filtered_means>("filtered_means"),
              property<&smoother_filtered_covariances>("filtered_covariances"),
              property<&smoother_smoothed_means>("smoothed_means"),
              property<&smoother_smoothed_covariances>("smoothed_covariances"),
          },
      .slots = {},
  };
  return def;
}

const bridge::ClassDef<PyForecastResult>& PyForecastResult::python_class() {
  using bridge::method;
  using bridge::property;
  static const bridge::ClassDef<PyForecastResult> def{
      .name = "ForecastResult",
      .doc = "",
      .constructor = std::nullopt,
      .methods =
          {
              method<&forecast_interval>("interval",
                                         "interval($self, level=0.95)\n--\n\n"
                                         "Pointwise Gaussian predictive interval conditional on the fixed model\n"
                                         "parameters. This does not include parameter-estimation uncertainty."),
              method<&forecast_cumulative_interval>(
                  "cumulative_interval",
                  "cumulative_interval($self, level=0.95)\n--\n\n"
                  "Gaussian predictive intervals for cumulative observations 1..h,\n"
                  "conditional on the fixed model parameters."),
          },
      .properties =
          {
              property<&forecast_state_means>("state_means"),
              property<&forecast_state_covariances>("state_covariances"),
              property<&forecast_observation_means>("observation_means"),
              property<&forecast_observation_variances>("observation_variances"),
              property<&forecast_observation_covariance>(
                  "observation_covariance",
                  "Joint covariance matrix across forecast observations. Off-diagonal\n"
                  "entries retain the dependence needed for aggregate forecast intervals."),
              property<&forecast_cumulative_means>("cumulative_observation_means",
                                                   "Prefix-sum forecast means. Entry h-1 summarizes observations 1..h."),
              property<&forecast_cumulative_variances>(
                  "cumulative_observation_variances",
                  "Prefix-sum forecast variances including cross-horizon covariance."),
              property<&forecast_uncertainty_kind>("uncertainty_kind"),
          },
      .slots = {},
  };
  return def;
}

// Classes are added in the header's order, and each is added only if every earlier one succeeded;
// the first failing status is returned.
Status register_state_space(bridge::Module& module) {
  Status added = module.add_class<PyLinearGaussianStateSpace>();
  if (added) added = module.add_class<PyKalmanFilterResult>();
  if (added) added = module.add_class<PyKalmanSmootherResult>();
  if (added) added = module.add_class<PyForecastResult>();
  return added;
}

}  // namespace zorvik_py
