// `LinearGaussianStateSpace`: the constructor, the four builders, `with_observation_rows`, `dimension`, and
// the three methods that run the engine on a series (`filter`, `smooth`, `forecast`). The class only reads
// and shapes arguments; every check of the model's contents is the engine's.
#include "python_bindings/forecasting/state_space.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/arith/checked.hpp"
#include "python_bindings/forecasting/forecast_support.hpp"

namespace zorvik_py {

using bridge::fail;
using bridge::Maybe;
using bridge::NdArray;
using bridge::Object;
using bridge::Result;
namespace ss = zorvik_core::state_space;

namespace {

// ----- argument reading

struct SquareMatrix {
  // size is both the row and the column count once square_matrix accepts the array, and values
  // then holds size times size entries, for example 9 for a 3 x 3 transition.
  std::uint64_t size = 0;
  std::vector<double> values;  // row-major
};

// A two-dimensional value whose rows are as long as there are rows; zero rows read as size 0.
Result<SquareMatrix> square_matrix(PyObject* value, const char* subject) {
  // The argument is read as a real array of rank 2, and any failure to read it is passed up
  // unchanged before the shape is compared.
  Result<NdArray<double>> array = real_array(value, subject, 2);
  if (!array) {
    return fail(std::move(array.error()));
  }
  const std::size_t rows = array->shape[0];
  // The column count is compared only when there is at least one row, so shape (3, 2) is refused
  // while shape (0, 5) passes as an empty matrix of size 0.
  if (rows != 0 && array->shape[1] != rows) {
    return fail(state_space_error(ss::StateSpaceError::invalid_dimension(std::string(subject) +
                                                                         " must be a square matrix")));
  }
  // The array's values are moved into the result rather than copied.
  return SquareMatrix{rows, std::move(array->values)};
}

// Converts an engine Result into a bridge Result, passing the engine's error through
// state_space_error so the caller sees StateSpaceError with the engine's own text.
template <class T>
Result<T> engine_result(ss::Result<T>&& result) {
  if (!result) {
    return fail(state_space_error(result.error()));
  }
  return std::move(*result);
}

// The same conversion for a freshly built model, which is moved into a new Python-facing record;
// every builder and with_observation_rows below ends here.
Result<PyLinearGaussianStateSpace> wrap(ss::Result<ss::LinearGaussianStateSpace> model) {
  if (!model) {
    return fail(state_space_error(model.error()));
  }
  return PyLinearGaussianStateSpace{std::move(*model)};
}

// ----- construction

// observation_variance is converted by the binding layer (the matrices are plain objects until read here),
// so a bad variance is reported before any matrix is looked at.
Result<PyLinearGaussianStateSpace> model_new(Object transition, Object observation, Object process_covariance,
                                             double observation_variance, Object initial_mean,
                                             Object initial_covariance) {
  // The three square matrices are read in the order transition, process_covariance,
  // initial_covariance, and the first one that fails to read is the one reported.
  Result<SquareMatrix> t = square_matrix(transition.object.get(), "transition");
  if (!t) {
    return fail(std::move(t.error()));
  }
  Result<SquareMatrix> q = square_matrix(process_covariance.object.get(), "process_covariance");
  if (!q) {
    return fail(std::move(q.error()));
  }
  Result<SquareMatrix> p0 = square_matrix(initial_covariance.object.get(), "initial_covariance");
  if (!p0) {
    return fail(std::move(p0.error()));
  }
  // Both covariances are compared against the transition's size, so a 2 x 2 transition with a 3 x
  // 3 process covariance is refused here before either vector is read.
  if (q->size != t->size || p0->size != t->size) {
    return fail(state_space_error(
        ss::StateSpaceError::invalid_dimension("covariance matrices must match the transition matrix")));
  }
  // The observation row and initial mean are read only after the matrices agree, and their lengths
  // are not compared with the dimension here; create receives t->size and judges them.
  Result<std::vector<double>> z = real_vector(observation.object.get(), "observation");
  if (!z) {
    return fail(std::move(z.error()));
  }
  Result<std::vector<double>> a0 = real_vector(initial_mean.object.get(), "initial_mean");
  if (!a0) {
    return fail(std::move(a0.error()));
  }
  // create takes the dimension first, then transition, observation row, process covariance,
  // initial mean, initial covariance and the variance; every vector is moved in.
  return wrap(ss::LinearGaussianStateSpace::create(t->size, std::move(t->values), std::move(*z),
                                                   std::move(q->values), std::move(*a0), std::move(p0->values),
                                                   observation_variance));
}

// An omitted initial mean becomes 0.0 and an omitted initial variance 1.0, the same defaults the
// docstring shows; whether the values are acceptable is left to the engine's builder.
Result<PyLinearGaussianStateSpace> local_level(double process_variance, double observation_variance,
                                               Maybe<double> initial_mean, Maybe<double> initial_variance) {
  return wrap(ss::LinearGaussianStateSpace::local_level(process_variance, observation_variance,
                                                        initial_mean.value_or(0.0), initial_variance.value_or(1.0)));
}

// Each omitted initial moment takes the same defaults as local_level: 0.0 for the level and trend,
// 1.0 for both prior variances.
Result<PyLinearGaussianStateSpace> local_linear_trend(double level_variance, double trend_variance,
                                                      double observation_variance, Maybe<double> initial_level,
                                                      Maybe<double> initial_trend,
                                                      Maybe<double> initial_level_variance,
                                                      Maybe<double> initial_trend_variance) {
  return wrap(ss::LinearGaussianStateSpace::local_linear_trend(
      level_variance, trend_variance, observation_variance, initial_level.value_or(0.0), initial_trend.value_or(0.0),
      initial_level_variance.value_or(1.0), initial_trend_variance.value_or(1.0)));
}

// All three numbers go to the engine unchanged; there are no defaults to fill.
Result<PyLinearGaussianStateSpace> stationary_ar1(double coefficient, double process_variance,
                                                  double observation_variance) {
  return wrap(ss::LinearGaussianStateSpace::stationary_ar1(coefficient, process_variance, observation_variance));
}

// `initial_seasonal_effects` is read after every number (it is a plain object until then). Without a cycle
// the engine gets `period` zeros; a period too large for the model's matrices must not first make a cycle
// of that many zeros, so its refusal is found without one: the same builder on a two-period model with
// the caller's variances reports whatever the engine tests before the size, and the size refusal follows.
Result<PyLinearGaussianStateSpace> seasonal_local_level(std::uint64_t period, double level_variance,
                                                        double seasonal_variance, double observation_variance,
                                                        Maybe<double> initial_level,
                                                        std::optional<Object> initial_seasonal_effects,
                                                        Maybe<double> initial_level_variance,
                                                        Maybe<double> initial_seasonal_variance) {
  // The defaults are settled first because both the size probe and the final build use the same
  // priors.
  const double level = initial_level.value_or(0.0);
  const double level_prior = initial_level_variance.value_or(1.0);
  const double seasonal_prior = initial_seasonal_variance.value_or(1.0);
  std::vector<double> cycle;
  // A supplied cycle's length is not compared with period here, and this path skips the size guard
  // below; the engine's builder judges the cycle.
  if (initial_seasonal_effects) {
    Result<std::vector<double>> read = real_vector(initial_seasonal_effects->object.get(), "initial_seasonal_effects");
    if (!read) {
      return fail(std::move(read.error()));
    }
    cycle = std::move(*read);
  } else {
    // The guard measures period squared, computed with an overflow check, against the limit on
    // materialized values; for example period 100000 gives 10000000000 entries.
    const std::optional<std::uint64_t> entries = zorvik_platform::arith::checked_mul(period, period);
    if (!entries || *entries > zorvik_core::forecast_common::MAX_MATERIALIZED_VALUES) {
      // The probe uses period 2 with a zero-sum cycle of two zeros, observation variance 1.0 and
      // initial level 0.0, so only the caller's level and seasonal variances and the two priors
      // take part in it.
      ss::Result<ss::LinearGaussianStateSpace> probe = ss::LinearGaussianStateSpace::seasonal_local_level(
          2, {0.0, 0.0}, level_variance, seasonal_variance, 1.0, 0.0, level_prior, seasonal_prior);
      // A refusal from the probe is returned as it is, ahead of the size refusal.
      if (!probe) {
        return fail(state_space_error(probe.error()));
      }
      using Limit = zorvik_core::forecast_common::AllocationLimitError;
      // Exceeds carries the computed entry count; Overflow is used when period squared does not
      // fit in 64 bits and carries 0.
      const Limit refusal = entries ? Limit{Limit::Kind::Exceeds, *entries, "seasonal state-space matrices"}
                                    : Limit{Limit::Kind::Overflow, 0, "seasonal state-space matrices"};
      return fail(state_space_error(ss::StateSpaceError::from_allocation_limit(refusal)));
    }
    // Reaching this line means period squared is within the limit, so period itself fits a size_t.
    cycle.assign(static_cast<std::size_t>(period), 0.0);
  }
  // The arguments follow the engine builder's order: period, cycle, level variance, seasonal
  // variance, observation variance, level, level prior, seasonal prior.
  return wrap(ss::LinearGaussianStateSpace::seasonal_local_level(period, std::move(cycle), level_variance,
                                                                 seasonal_variance, observation_variance, level,
                                                                 level_prior, seasonal_prior));
}

// ----- the model's own members

Result<PyLinearGaussianStateSpace> with_observation_rows(const PyLinearGaussianStateSpace& self,
                                                         Object observation_rows) {
  // real_matrix yields one vector per row; row lengths and row count are not compared here but
  // left to the model's with_observation_rows.
  Result<std::vector<std::vector<double>>> rows = real_matrix(observation_rows.object.get(), "observation_rows");
  if (!rows) {
    return fail(std::move(rows.error()));
  }
  // The engine returns a new model, which wrap places in a new Python object; self is only read.
  return wrap(self.model.with_observation_rows(std::move(*rows)));
}

// Exposed as the read-only dimension property.
std::uint64_t dimension(const PyLinearGaussianStateSpace& self) { return self.model.dimension; }

Result<PyKalmanFilterResult> filter(const PyLinearGaussianStateSpace& self, Object observations) {
  // The observations are converted to a C++ vector while the interpreter lock is still held,
  // because the engine call below runs with it released.
  Result<std::vector<double>> y = real_vector(observations.object.get(), "observations");
  if (!y) {
    return fail(std::move(y.error()));
  }
  // The lambda captures y and self by reference, and the interruptible call returns before either
  // goes out of scope.
  auto run = bridge::interruptible([&] { return self.model.filter(*y); });
  // The outer result fails only when the run is interrupted; the engine's own refusal is inside it
  // and is handled next.
  if (!run) return fail(std::move(run.error()));
  Result<ss::KalmanFilterResult> done = engine_result(std::move(*run));
  if (!done) {
    return fail(std::move(done.error()));
  }
  // The record goes into a shared pointer so that the result's NumPy views can keep it alive, and
  // the dimension travels with it so those views can be shaped (T, n).
  return PyKalmanFilterResult{std::make_shared<const ss::KalmanFilterResult>(std::move(*done)),
                              self.model.dimension};
}

// Follows the same steps as filter, with the smoother in place of the filter.
Result<PyKalmanSmootherResult> smooth(const PyLinearGaussianStateSpace& self, Object observations) {
  Result<std::vector<double>> y = real_vector(observations.object.get(), "observations");
  if (!y) {
    return fail(std::move(y.error()));
  }
  auto run = bridge::interruptible([&] { return self.model.smooth(*y); });
  if (!run) return fail(std::move(run.error()));
  Result<ss::KalmanSmootherResult> done = engine_result(std::move(*run));
  if (!done) {
    return fail(std::move(done.error()));
  }
  return PyKalmanSmootherResult{std::make_shared<const ss::KalmanSmootherResult>(std::move(*done)),
                                self.model.dimension};
}

// `steps` is converted by the binding layer, before the observations are read.
Result<PyForecastResult> forecast(const PyLinearGaussianStateSpace& self, Object observations, std::uint64_t steps,
                                  std::optional<Object> future_observation_rows) {
  // The observations are read before the future rows, so a bad observations array is the one
  // reported when both are bad.
  Result<std::vector<double>> y = real_vector(observations.object.get(), "observations");
  if (!y) {
    return fail(std::move(y.error()));
  }
  std::optional<ss::ObservationRows> rows;
  if (future_observation_rows) {
    Result<std::vector<std::vector<double>>> read =
        real_matrix(future_observation_rows->object.get(), "future_observation_rows");
    if (!read) {
      return fail(std::move(read.error()));
    }
    // The row count must match steps exactly, so steps 3 with two rows is refused here before the
    // engine runs; the length of each row is left to the engine.
    if (read->size() != steps) {
      return fail(state_space_error_text("future observation row count must equal steps"));
    }
    rows = std::move(*read);
  }
  // With rows, the engine takes them by move and is not given steps, which the check above has
  // already matched to the row count; without rows, steps is passed directly.
  auto run = bridge::interruptible([&] {
    return rows ? self.model.forecast_with_observation_rows(*y, std::move(*rows)) : self.model.forecast(*y, steps);
  });
  if (!run) return fail(std::move(run.error()));
  Result<ss::ForecastResult> done = engine_result(std::move(*run));
  if (!done) {
    return fail(std::move(done.error()));
  }
  // Forecast records carry the dimension too, so state means and covariances can be shaped (h, n)
  // and (h, n, n).
  return PyForecastResult{std::make_shared<const ss::ForecastResult>(std::move(*done)), self.model.dimension};
}

}  // namespace

// The class definition is built once, in a function-local static, and the same reference is
// returned on every call; each docstring starts with the CPython text-signature line ending in
// "--".
const bridge::ClassDef<PyLinearGaussianStateSpace>& PyLinearGaussianStateSpace::python_class() {
  using bridge::method;
  using bridge::static_method;
  static const bridge::ClassDef<PyLinearGaussianStateSpace> def{
      .name = "LinearGaussianStateSpace",
      .doc = "LinearGaussianStateSpace(transition, observation, process_covariance, observation_variance, "
             "initial_mean, initial_covariance)\n--\n\n"
             "Linear Gaussian state-space model with scalar observations and constant transition and process\n"
             "matrices; observation rows may vary by time (`with_observation_rows`).\n"
             "The initial mean and covariance describe the state immediately before the first observation:\n"
             "filtering performs one prediction before updating on observations[0].",
      .constructor = bridge::constructor<&model_new>(),
      .methods =
          {
              static_method<&local_level>(
                  "local_level",
                  "local_level(process_variance, observation_variance, initial_mean=0.0, initial_variance=1.0)\n"
                  "--\n\n"),
              static_method<&local_linear_trend>(
                  "local_linear_trend",
                  "local_linear_trend(level_variance, trend_variance, observation_variance, initial_level=0.0, "
                  "initial_trend=0.0, initial_level_variance=1.0, initial_trend_variance=1.0)\n--\n\n"),
              static_method<&seasonal_local_level>(
                  "seasonal_local_level",
                  "seasonal_local_level(period, level_variance, seasonal_variance, observation_variance, "
                  "initial_level=0.0, initial_seasonal_effects=None, initial_level_variance=1.0, "
                  "initial_seasonal_variance=1.0)\n--\n\n"
                  "Construct a local-level model with sum-to-zero dummy seasonality.\n"
                  "`initial_seasonal_effects`, when supplied, is one complete cycle in forecast order\n"
                  "(entry 0 is the seasonal effect of observations[0]) and must sum to zero."),
              static_method<&stationary_ar1>(
                  "stationary_ar1",
                  "stationary_ar1(coefficient, process_variance, observation_variance)\n--\n\n"
                  "Construct a zero-mean stationary AR(1) latent process observed with\n"
                  "independent Gaussian noise."),
              method<&with_observation_rows>(
                  "with_observation_rows",
                  "with_observation_rows($self, observation_rows)\n--\n\n"
                  "Return a model with a finite observation row for each training time."),
              method<&filter>("filter", "filter($self, observations)\n--\n\n"),
              method<&smooth>("smooth", "smooth($self, observations)\n--\n\n"),
              method<&forecast>("forecast",
                                "forecast($self, observations, steps, *, future_observation_rows=None)\n--\n\n"),
          },
      .properties = {bridge::property<&dimension>("dimension")},
      .slots = {},
  };
  return def;
}

}  // namespace zorvik_py
