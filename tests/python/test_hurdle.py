import math
import random

import numpy as np
import pytest
from scipy import special, stats

import zorvik
from zorvik import BayesianHurdleLogNormal, InferenceError, InverseGammaPrior, hurdle_lognormal_logp

from helpers import outputs_per_worker_count

NAN = float("nan")
LOGP_REFUSAL = (
    "invalid configuration: hurdle density needs nonnegative finite y, probability in [0,1], finite log level "
    "and positive log variance"
)

# Ten periods: four zeros (one of them -0.0), five positive amounts and one missing period.
SERIES = [0.0, 1.2, -0.0, 3.4, NAN, 2.2, 0.0, 0.0, 1.5, 2.0]


def make_model(**keywords):
    return BayesianHurdleLogNormal(InverseGammaPrior(2.0, 0.1), InverseGammaPrior(2.0, 0.5), **keywords)


@pytest.fixture(scope="module")
def fit():
    return make_model().fit(SERIES, chains=2, draws=60, warmup=40, seed=3)


@pytest.fixture(scope="module")
def forecast(fit):
    return fit.forecast(5, seed=8)


# ----- hurdle_lognormal_logp


@pytest.mark.parametrize(
    "y, p, mu, v",
    [(1.0, 0.5, 0.0, 1.0), (3.7, 0.2, 0.4, 0.3), (0.01, 0.9, -2.0, 2.5), (250.0, 1.0, 5.0, 0.04)],
)
def test_logp_of_a_positive_amount_is_scipys(y, p, mu, v):
    expected = math.log(p) + stats.lognorm.logpdf(y, s=math.sqrt(v), scale=math.exp(mu))
    assert hurdle_lognormal_logp(y, p, mu, v) == pytest.approx(expected, rel=1e-12, abs=1e-12)


def test_logp_edges():
    assert hurdle_lognormal_logp(0.0, 0.3, 0.0, 1.0) == pytest.approx(math.log(0.7), rel=1e-15)
    assert hurdle_lognormal_logp(-0.0, 0.3, 7.0, 9.0) == math.log1p(-0.3)  # -0.0 is a zero
    assert hurdle_lognormal_logp(1.0, 0.5, 0.0, 1.0) == pytest.approx(math.log(0.5) - 0.5 * math.log(2 * math.pi))
    assert hurdle_lognormal_logp(1.0, 0.0, 0.0, 1.0) == -math.inf
    assert hurdle_lognormal_logp(0.0, 1.0, 0.0, 1.0) == -math.inf
    assert hurdle_lognormal_logp(2, 1, 0, 1) == pytest.approx(stats.lognorm.logpdf(2.0, s=1.0))  # ints convert


@pytest.mark.parametrize(
    "args",
    [(-1.0, 0.5, 0.0, 1.0), (NAN, 0.5, 0.0, 1.0), (math.inf, 0.5, 0.0, 1.0), (1.0, 1.5, 0.0, 1.0),
     (1.0, -0.1, 0.0, 1.0), (1.0, NAN, 0.0, 1.0), (1.0, 0.5, math.inf, 1.0), (1.0, 0.5, 0.0, 0.0),
     (1.0, 0.5, 0.0, -1.0), (1.0, 0.5, 0.0, math.inf)],
)
def test_logp_refusals(args):
    with pytest.raises(InferenceError) as raised:
        hurdle_lognormal_logp(*args)
    assert str(raised.value) == LOGP_REFUSAL


def test_logp_argument_conversion():
    with pytest.raises(TypeError, match=r"^argument 'log_level': "):
        hurdle_lognormal_logp(1.0, 0.5, "0", 1.0)
    with pytest.raises(TypeError):
        hurdle_lognormal_logp(1.0, 0.5, 0.0)
    assert hurdle_lognormal_logp.__text_signature__ == "(y, payment_probability, log_level, log_variance)"


# ----- the model


def test_model_repr_and_bounds():
    m = make_model()
    assert repr(m) == (
        "BayesianHurdleLogNormal(occurrence_alpha=1, occurrence_beta=1, initial_log_level=0, "
        "process_variance_upper=1, observation_variance_upper=4)"
    )
    assert (m.process_variance_upper, m.observation_variance_upper) == (1.0, 4.0)
    m = make_model(occurrence_alpha=0.25, initial_log_level=-1.5, process_variance_upper=2)
    assert repr(m).startswith("BayesianHurdleLogNormal(occurrence_alpha=0.25, occurrence_beta=1, initial_log_level=-1.5")
    assert m.process_variance_upper == 2.0


@pytest.mark.parametrize(
    "keywords, message",
    [
        ({"occurrence_alpha": 0.0}, "occurrence alpha must be finite and positive"),
        ({"occurrence_beta": math.inf}, "occurrence beta must be finite and positive"),
        ({"initial_variance": -1.0}, "initial variance must be finite and positive"),
        ({"process_variance_upper": 0.0}, "process variance upper bound must be finite and positive"),
        ({"observation_variance_upper": NAN}, "observation variance upper bound must be finite and positive"),
        ({"initial_log_level": NAN}, "initial log level must be finite"),
        ({"occurrence_alpha": 1e308, "occurrence_beta": 1e308}, "occurrence prior shape sum must be finite"),
        # The first failing check wins.
        ({"occurrence_beta": 0.0, "initial_log_level": NAN}, "occurrence beta must be finite and positive"),
    ],
)
def test_model_refusals(keywords, message):
    with pytest.raises(InferenceError) as raised:
        make_model(**keywords)
    assert str(raised.value) == "invalid configuration: " + message


def test_model_argument_conversion():
    with pytest.raises(TypeError) as raised:
        BayesianHurdleLogNormal(1.0, InverseGammaPrior(2.0, 0.5))
    assert str(raised.value) == (
        "argument 'process_variance_prior': 'float' object cannot be converted to 'InverseGammaPrior'"
    )
    with pytest.raises(TypeError, match=r"^argument 'occurrence_beta': "):
        make_model(occurrence_beta="1", occurrence_alpha=0.0)  # converted before anything is checked
    with pytest.raises(TypeError):
        BayesianHurdleLogNormal(InverseGammaPrior(2.0, 0.1))


# ----- fitting


@pytest.mark.parametrize(
    "series, keywords, message",
    [
        ([NAN, NAN], {}, "invalid observations: at least one observed amount (including zero) is required"),
        ([], {}, "invalid observations: at least one observed amount (including zero) is required"),
        ([1.0, -1.0], {}, "invalid observations: hurdle observations must be nonnegative finite values or NaN"),
        ([1.0, math.inf], {}, "invalid observations: hurdle observations must be nonnegative finite values or NaN"),
        ([1.0], {"thin": 0}, "invalid configuration: thinning must be positive"),
        ([1.0], {"chains": 0}, "invalid configuration: number of chains must be positive"),
        ([1.0], {"draws": 0}, "invalid configuration: number of posterior draws must be positive"),
        ([1.0], {"warmup": 2**64 - 1}, "invalid configuration: warmup, draws, and thinning imply too many iterations"),
        ([1.0], {"chains": 5, "draws": 1_250_001},
         "invalid configuration: hurdle posterior would materialize 25000020 values, above the safety limit of 25 "
         "million; reduce whichever of its dimensions is large (chains, draws, series length, forecast horizon, or "
         "the model's state, component or group size)"),
    ],
)
def test_fit_refusals(series, keywords, message):
    with pytest.raises(InferenceError) as raised:
        make_model().fit(series, **{"chains": 1, "draws": 5, "warmup": 0, **keywords})
    assert str(raised.value) == message


def test_fit_argument_order():
    m = make_model()
    # Counts and seeds are converted before the observations are read.
    with pytest.raises(TypeError, match=r"^argument 'chains': "):
        m.fit([[1.0]], chains="2")
    with pytest.raises(OverflowError):
        m.fit([[1.0]], seed=-1)
    with pytest.raises(ValueError, match=r"^observations must be one-dimensional; got 2 dimension\(s\)$"):
        m.fit([[1.0]])


def test_fit_counts_and_reporting(fit):
    assert (fit.chains, fit.draws, fit.warmup, fit.thin) == (2, 60, 40, 1)
    assert (fit.time_count, fit.observed_count, fit.positive_count) == (10, 9, 5)
    assert fit.severity_informed_by_data is True
    samples = fit.get_samples_2d()
    assert list(samples) == ["payment_probability", "process_variance", "observation_variance", "terminal_log_level"]
    for values in samples.values():
        assert values.shape == (2, 60) and values.dtype == np.float64
    assert np.all((samples["payment_probability"] > 0) & (samples["payment_probability"] < 1))
    assert np.all((samples["process_variance"] > 0) & (samples["process_variance"] <= 1.0))  # truncated at the caps
    assert np.all((samples["observation_variance"] > 0) & (samples["observation_variance"] <= 4.0))
    assert fit.get_samples_2d()["payment_probability"] is not samples["payment_probability"]

    stats_dict = fit.sampler_stats
    assert stats_dict["sampler"] == "gibbs_ffbs_hurdle_lognormal"
    assert stats_dict["diagnostic_coverage"] == "payment probability, variance parameters, and terminal log level"
    assert list(stats_dict)[-4:] == [
        "diagnostics_available", "severity_informed_by_data", "process_variance_upper", "observation_variance_upper"]
    assert (stats_dict["severity_informed_by_data"], stats_dict["process_variance_upper"],
            stats_dict["observation_variance_upper"]) == (True, 1.0, 4.0)
    assert "\nSampler: Beta occurrence and conjugate truncated-variance Gibbs/FFBS severity\n" in fit.summary()
    assert [d["name"] for d in fit.diagnostics()] == list(samples)
    with pytest.raises(TypeError, match="No constructor defined for BayesianHurdleLogNormalFit"):
        type(fit)()


def test_series_without_positive_amounts_draws_severity_from_its_prior():
    f = make_model().fit([0.0, NAN, 0.0, 0.0], chains=2, draws=20, warmup=0, seed=1)
    assert (f.positive_count, f.observed_count, f.time_count) == (0, 3, 4)
    assert f.severity_informed_by_data is False
    assert f.sampler_stats["sampler"] == "independent_prior_and_beta"
    assert f.sampler_stats["severity_informed_by_data"] is False
    assert "\nSampler: independent Beta and truncated-prior severity draws (no positive observations)\n" in f.summary()


def drifting_amounts(n=100, seed=5):
    """Log level a random walk with variance 0.05, log-amount noise variance 2, about a third zeros."""
    rng = random.Random(seed)
    level, amounts = 0.0, []
    for _ in range(n):
        level += rng.gauss(0.0, math.sqrt(0.05))
        amount = math.exp(level + rng.gauss(0.0, math.sqrt(2.0)))
        amounts.append(0.0 if rng.random() < 0.35 else amount)
    return amounts


def test_ordinary_series_fits_at_the_defaults_for_every_seed():
    # A chain starting with a small observation variance and a large process variance makes the level path
    # follow the noisy log amounts; the capped process-variance conditional then keeps only a sliver of its
    # mass under the cap. That used to end about a third of these fits.
    series = drifting_amounts()
    assert 0.3 <= sum(v == 0 for v in series) / len(series) <= 0.4
    model = BayesianHurdleLogNormal(InverseGammaPrior(2, 1), InverseGammaPrior(2, 1))
    medians = []
    for seed in range(100):
        samples = model.fit(series, seed=seed).get_samples_2d()
        w, v = samples["process_variance"], samples["observation_variance"]
        assert w.max() <= 1.0 and v.max() <= 4.0  # the default caps
        medians.append((np.median(w), np.median(v)))
    # Every seed describes the same posterior.
    medians = np.array(medians)
    spread = np.abs(medians / medians.mean(axis=0) - 1).max(axis=0)
    assert spread[0] < 0.15 and spread[1] < 0.05


@pytest.mark.parametrize(
    "build, fit_args, cells, expected",
    [
        # Seed 0 on the drifting series, on the Gibbs path.
        (lambda: BayesianHurdleLogNormal(InverseGammaPrior(2, 1), InverseGammaPrior(2, 1)),
         lambda: (drifting_amounts(), {"seed": 0}), ((0, 0), (3, 999)),
         {"process_variance": ["0x1.ce52b53016f26p-2", "0x1.f507de049672dp-3"],
          "observation_variance": ["0x1.773c10b6ec538p+0", "0x1.4d12d140ac75cp+1"],
          "terminal_log_level": ["0x1.d025df917cb4ep+0", "0x1.88fc029b22b81p+1"]}),
        (make_model, lambda: (SERIES, {"chains": 2, "draws": 60, "warmup": 40, "seed": 3}), ((0, 0), (1, 59)),
         {"process_variance": ["0x1.c439c143a3747p-6", "0x1.157ff53064fdcp-4"],
          "observation_variance": ["0x1.99a17942a7216p-3", "0x1.a1834ace5f936p-3"]}),
        # The prior-only path with caps that keep about half of each prior's mass.
        (lambda: BayesianHurdleLogNormal(InverseGammaPrior(2.0, 1.0), InverseGammaPrior(3.0, 0.5),
                                         process_variance_upper=0.5, observation_variance_upper=0.2),
         lambda: ([0.0, NAN, 0.0], {"chains": 2, "draws": 50, "seed": 4}), ((0, 0), (1, 49)),
         {"process_variance": ["0x1.2685e904a309fp-2", "0x1.41170f1a826d4p-2"],
          "observation_variance": ["0x1.0e1190a050dabp-3", "0x1.20e12678d1312p-4"]}),
    ],
)
def test_fits_whose_rejection_draws_succeed_keep_their_draws(build, fit_args, cells, expected):
    # Recorded when every capped draw was made by rejection alone.
    series, keywords = fit_args()
    samples = build().fit(series, **keywords).get_samples_2d()
    for name, values in expected.items():
        assert [float(samples[name][cell]).hex() for cell in cells] == values, name


@pytest.mark.parametrize(
    "shape, scale, cap",
    [(2.0, 1.0, 0.002), (0.7, 3.0, 0.01), (5.0, 2.0, 0.001)],
)
def test_caps_deep_in_the_prior_tail_draw_the_truncated_prior(shape, scale, cap):
    # With no positive amount every process variance is one draw from the capped prior. These caps keep
    # between 1e-131 and 1e-857 of the prior's mass, far too little for rejection.
    model = BayesianHurdleLogNormal(InverseGammaPrior(shape, scale), InverseGammaPrior(2.0, 1.0),
                                    process_variance_upper=cap)
    w = model.fit([0.0, 0.0, NAN], chains=4, draws=1000, seed=11).get_samples_2d()["process_variance"].ravel()
    assert w.max() <= cap and len(np.unique(w)) == w.size
    prior = stats.invgamma(shape, scale=scale)
    log_mass = prior.logcdf(cap)
    if np.isfinite(log_mass):
        def cdf(v):
            return np.exp(prior.logcdf(v) - log_mass)
    else:
        # Below SciPy's range: for an integer shape the tail is a finite Poisson sum, ln Q(a, x) =
        # logsumexp(k ln x - x - ln k!, k < a) with x = scale / v.
        def log_q(v):
            x = scale / np.asarray(v, dtype=float)[..., None]
            k = np.arange(int(shape))
            return special.logsumexp(k * np.log(x) - x - special.gammaln(k + 1), axis=-1)

        def cdf(v):
            return np.exp(log_q(v) - log_q(cap))
    assert stats.kstest(w, cdf).pvalue > 1e-3


def truncated_gamma_cdf(shape, lowest):
    """The CDF of w = ln(X / lowest) for X ~ Gamma(shape) given X >= lowest: with X = scale / W and lowest =
    scale / cap, the law of a capped prior draw W. Its density is proportional to exp(shape w - lowest expm1(w)),
    concave in w; the trapezoid rule on 40,001 points spanning where it lies within e^-60 of its peak gives the
    CDF to about 1e-6. It needs no tail mass, so unlike SciPy's incomplete gamma it holds at shapes near zero and
    at masses far below the double range."""
    def log_density(w):
        with np.errstate(over="ignore"):  # -inf where lowest e^w overflows, far past the edge
            return shape * w - lowest * np.expm1(w)

    peak = math.log(shape / lowest) if shape > lowest else 0.0
    top = log_density(peak)

    def edge(direction):
        # The point beyond which the density stays below e^-60 of its peak, by doubling then bisection.
        step = 1.0
        while direction < 0 and peak - step > 0 and log_density(peak - step) > top - 60:
            step *= 2
        while direction > 0 and log_density(peak + step) > top - 60:
            step *= 2
        if direction < 0 and peak - step <= 0:
            return 0.0
        inside, outside = peak, peak + direction * step
        for _ in range(100):
            middle = 0.5 * (inside + outside)
            inside, outside = (middle, outside) if log_density(middle) > top - 60 else (inside, middle)
        return outside

    w = np.linspace(edge(-1), edge(1), 40_001)
    density = np.exp(log_density(w) - top)
    cumulative = np.concatenate([[0.0], np.cumsum(0.5 * (density[1:] + density[:-1]) * np.diff(w))])
    cumulative /= cumulative[-1]
    return lambda v: np.interp(v, w, cumulative, left=0.0, right=1.0)


def capped_prior_draws(shape, scale, cap, draws=2000, seed=1):
    model = BayesianHurdleLogNormal(InverseGammaPrior(shape, scale), InverseGammaPrior(2.0, 1.0),
                                    process_variance_upper=cap)
    return model.fit([0.0, 0.0], chains=2, draws=draws, seed=seed).get_samples_2d()["process_variance"].ravel()


@pytest.mark.parametrize("shape, lowest, mass", [(0.5, 5.4137830853313655, 1e-3), (3.0, 21.668878556647122, 1e-7),
                                                 (1000.0, 1407.188640157539, 1e-30)])
def test_the_truncated_gamma_reference_is_scipys_where_scipy_holds(shape, lowest, mass):
    cdf = truncated_gamma_cdf(shape, lowest)
    assert special.gammaincc(shape, lowest) == pytest.approx(mass, rel=1e-9)
    w = np.linspace(0.0, 0.3, 31) * min(1.0, 10.0 / lowest)  # over the bulk of the truncated law
    exact = 1.0 - special.gammaincc(shape, lowest * np.exp(w)) / mass
    np.testing.assert_allclose(cdf(w), exact, atol=1e-6)


# scale / cap for each shape, with the mass under the cap. A shape a near zero keeps at most some 745 a of its
# mass under any cap (Q(a, x) is about a E1(x)), so there the ratios run from 1e-300 to 800 instead.
NEAR_ZERO_RATIOS = [1e-300, 1e-10, 0.7, 20.0, 800.0]
CAPPED_PRIORS = [
    # 1e-300: 7e-298, 2e-299, e^-692, e^-714, e^-1497; 1e-16: 7e-14, 2e-15, 4e-17, 1e-26, e^-844;
    # 1e-14: 7e-12, 2e-13, 4e-15, 1e-24, e^-839.
    *[(shape, ratio) for shape in (1e-300, 1e-16, 1e-14) for ratio in NEAR_ZERO_RATIOS],
    # Masses 0.5, 1e-3, 1e-7, 1e-30 and e^-800 (ratios from mpmath's incomplete gamma).
    *[(0.001, ratio) for ratio in (5.244206408277857e-302, 0.2647702702396511, 7.1300792651926805,
                                   58.09557391580081, 786.4307161090136)],
    *[(0.01, ratio) for ratio in (4.465535018910345e-31, 1.5090841476947503, 9.225127001757906, 60.40205733643759,
                                  788.795465429818)],
    *[(0.5, ratio) for ratio in (0.22746821155978636, 5.4137830853313655, 14.186993680889577, 66.3999463525071,
                                 796.0871536336127)],
    *[(1.0, ratio) for ratio in (0.6931471805599453, 6.907755278982137, 16.11809565095832, 69.07755278982137,
                                 800.0)],
    *[(3.0, ratio) for ratio in (2.6740603137235603, 11.228872242412661, 21.668878556647122, 77.10056409752227,
                                 812.7100625578267)],
    *[(1e3, ratio) for ratio in (999.6666864269652, 1100.5780982933145, 1173.183823736053, 1407.188640157539,
                                 2838.1807521520223)],
    *[(1e6, ratio) for ratio in (999999.6666666864, 1003093.0823698544, 1005208.0181763417, 1011507.5388662708,
                                 1040416.3697960337)],
    *[(1e12, ratio) for ratio in (999999999999.6666, 1000003090235.156, 1000005199346.2599, 1000011464068.1631,
                                  1000039885224.7697)],
]


@pytest.mark.parametrize("shape, ratio", CAPPED_PRIORS)
def test_capped_prior_draws_follow_the_truncated_law_at_every_shape_and_mass(shape, ratio):
    # Cap 1, scale = ratio: W <= 1 exactly when X = ratio / W >= ratio. Shapes near zero used to be drawn from
    # a tail with no digits left (KS p-values below 1e-200), masses between 1e-10 and 1e-5 to take 100,000
    # rejected attempts per draw, and huge shapes millions of series terms per step.
    w = capped_prior_draws(shape, ratio, 1.0)
    assert w.max() <= 1.0 and w.min() > 0.0
    x = ratio / w
    assert stats.kstest(np.log1p((x - ratio) / ratio), truncated_gamma_cdf(shape, ratio)).pvalue > 1e-3


@pytest.mark.parametrize(
    "shape, scale, cap",
    [(1e13, 1e13, 1.0), (1e13, 1e13 + 4e8, 1.0), (1e20, 1.000000001e20, 1.0), (1e300, 1.5e300, 1.0),
     (1.7e308, 1e300, 1e-8)],
)
def test_far_larger_shapes_stay_under_the_cap(shape, scale, cap):
    # Their variance has a handful of doubles to take, at scale / shape or just below the cap.
    w = capped_prior_draws(shape, scale, cap, draws=200)
    assert w.max() <= cap and w.min() > 0.0
    assert np.all(w >= min(cap, scale / shape) * (1 - 1e-5))


def test_priors_at_the_ends_of_the_double_range_draw_valid_variances():
    # Scale 2.2e-308: the gamma precision G / scale overflows for about one draw in eleven, which used to end the
    # fit; the variance is then scale / G, from the same draw. The cap keeps all the mass.
    w = capped_prior_draws(2.0, 2.2e-308, 1.0)
    assert w.min() > 0.0
    assert stats.kstest(w, stats.invgamma(2.0, scale=2.2e-308).cdf).pvalue > 1e-3
    # scale / cap = 1.7e308, near the largest double: X exceeds it by an exponential amount, so the variance is
    # the cap to the last bit. Each draw used to take seconds.
    w = capped_prior_draws(2.0, 1.7e308, 1.0, draws=100)
    assert w.max() <= 1.0 and w.min() >= 1.0 - 4e-16


@pytest.mark.parametrize(
    "prior, cap, head, tail",
    [
        # IG(1e30, 1e-300) lies near 1e-330: no positive double can hold the variance.
        ((1e30, 1e-300), 1.0,
         "numerical failure: process variance draw underflows to zero (shape=1000000000000000000000000000000, "
         "scale=0.000",
         "1, upper=1): the upper-truncated inverse gamma lies below the smallest positive double; raise the prior "
         "scale or rescale the data"),
        # scale / cap overflows: the mass under the cap is below e^-1.8e308.
        ((2.0, 1e10), 1e-300,
         "numerical failure: upper-truncated inverse-gamma rejection exhausted 100000 attempts (shape=2, "
         "scale=10000000000, upper=0.000",
         "1); the conditional's mass under the cap is too small to represent even as a logarithm; raise the cap"),
    ],
)
def test_caps_no_double_can_serve_are_refused(prior, cap, head, tail):
    with pytest.raises(InferenceError) as raised:
        capped_prior_draws(*prior, cap, draws=5)
    text = str(raised.value)
    assert text.startswith(head) and text.endswith(tail), text


def test_occurrence_posterior_is_the_beta_posterior():
    alpha, beta = 2.0, 3.0
    series = [0.0] * 14 + [1.0, 2.5, 0.7, 4.0, 1.1, 0.9] + [NAN] * 3  # 6 positive, 14 zero
    f = make_model(occurrence_alpha=alpha, occurrence_beta=beta).fit(series, chains=2, draws=1500, warmup=50, seed=21)
    p = f.get_samples_2d()["payment_probability"].ravel()
    posterior = stats.beta(alpha + 6, beta + 14)
    # The draws of p are independent: standard errors of the mean and of the variance.
    assert abs(p.mean() - posterior.mean()) < 4 * posterior.std() / math.sqrt(p.size)
    assert abs(p.var(ddof=1) / posterior.var() - 1) < 4 * math.sqrt(2 / (p.size - 1))
    assert stats.kstest(p, posterior.cdf).pvalue > 1e-3


def test_to_arviz_keeps_missing_observations(fit):
    az = pytest.importorskip("arviz")
    data = fit.to_arviz()
    if int(az.__version__.split(".")[0]) >= 1:
        observed, posterior = data["observed_data"].dataset, data["posterior"].dataset
    else:
        observed, posterior = data.observed_data, data.posterior
    assert list(observed.data_vars) == ["y"]
    np.testing.assert_array_equal(np.asarray(observed["y"]), np.array(SERIES))
    assert list(posterior.data_vars) == list(fit.get_samples_2d())


# ----- forecasting


def test_forecast_paths(fit, forecast):
    assert (forecast.chains, forecast.draws, forecast.steps) == (2, 60, 5)
    obs, mean, pos = forecast.observation_samples, forecast.mean_samples, forecast.positive_mean_samples
    for a in (obs, mean, pos, forecast.cumulative_observation_samples):
        assert a.shape == (2, 60, 5) and a.dtype == np.float64
    assert np.all(obs >= 0) and np.any(obs == 0) and np.any(obs > 0)
    np.testing.assert_allclose(forecast.cumulative_observation_samples, np.cumsum(obs, axis=2), rtol=1e-14)
    p = fit.get_samples_2d()["payment_probability"]
    np.testing.assert_allclose(mean, p[:, :, None] * pos, rtol=1e-14)
    np.testing.assert_allclose(forecast.mean, mean.mean(axis=(0, 1)), rtol=1e-12)
    np.testing.assert_allclose(forecast.observation_mean, obs.mean(axis=(0, 1)), rtol=1e-12)
    assert forecast.uncertainty_kind == "parameter_integrated_posterior_predictive"
    assert forecast.interval_kind == "pointwise_equal_tailed"
    assert type(forecast).mean_samples.__doc__ == "Conditional arithmetic means including probability of no payment."


@pytest.mark.parametrize(
    "method, samples",
    [("interval", "observation_samples"), ("mean_interval", "mean_samples"),
     ("cumulative_interval", "cumulative_observation_samples")],
)
def test_intervals_are_pooled_quantiles(forecast, method, samples):
    pooled = getattr(forecast, samples).reshape(-1, forecast.steps)
    for level in (0.95, 0.5):
        lower, upper = getattr(forecast, method)(level)
        np.testing.assert_allclose(lower, np.quantile(pooled, (1 - level) * 0.5, axis=0), rtol=1e-12)
        np.testing.assert_allclose(upper, np.quantile(pooled, (level + 1) * 0.5, axis=0), rtol=1e-12)
    assert all(np.array_equal(a, b) for a, b in zip(getattr(forecast, method)(), getattr(forecast, method)(0.95)))


@pytest.mark.parametrize("level", [0.0, 1.0, -0.0, math.inf, NAN])
def test_interval_levels(forecast, level):
    for method in (forecast.interval, forecast.mean_interval, forecast.cumulative_interval):
        with pytest.raises(ValueError, match=r"^level must be finite and strictly between 0 and 1$"):
            method(level)


def test_forecast_refusals(fit):
    with pytest.raises(InferenceError) as raised:
        fit.forecast(0)
    assert str(raised.value) == (
        "invalid configuration: positive horizon and nonempty equal-length posterior chains required")
    with pytest.raises(InferenceError, match=r"^invalid configuration: hurdle forecast would materialize 25000200 "):
        fit.forecast(69_445)  # 3 * 120 draws * steps
    with pytest.raises(TypeError, match=r"^argument 'steps': "):
        fit.forecast(1.5)


def test_lognormal_overflow_is_refused_not_returned():
    # A log level far above the double range (drawn from the prior, no positive amount): exp overflows.
    m = make_model(initial_log_level=800.0, initial_variance=1e-6)
    f = m.fit([0.0, 0.0], chains=1, draws=5, warmup=0, seed=1)
    with pytest.raises(InferenceError) as raised:
        f.forecast(3)
    assert str(raised.value) == (
        "numerical failure: lognormal forecast overflowed or underflowed; inspect log-scale priors")


def test_same_seed_same_paths(fit, forecast):
    again = fit.forecast(5, seed=8)
    other = fit.forecast(5, seed=9)
    np.testing.assert_array_equal(again.observation_samples, forecast.observation_samples)
    np.testing.assert_array_equal(again.positive_mean_samples, forecast.positive_mean_samples)
    assert not np.array_equal(other.observation_samples, forecast.observation_samples)
    refit = make_model().fit(SERIES, chains=2, draws=60, warmup=40, seed=3)
    np.testing.assert_array_equal(refit.get_samples_2d()["terminal_log_level"],
                                  fit.get_samples_2d()["terminal_log_level"])


_THREADED_RUN = """
import hashlib, zorvik
P = zorvik.InverseGammaPrior
nan = float("nan")
f = zorvik.BayesianHurdleLogNormal(P(2.0, 0.1), P(2.0, 0.5)).fit(
    [0.0, 1.2, 0.0, 3.4, nan, 2.2, 0.0, 0.0, 1.5, 2.0], chains=5, draws=40, warmup=20, seed=3)
fc = f.forecast(4, seed=2)
data = f.get_samples_2d()["terminal_log_level"].tobytes() + fc.observation_samples.tobytes()
print(hashlib.sha256(data).hexdigest())
"""


def test_results_do_not_depend_on_thread_count():
    assert len(outputs_per_worker_count(_THREADED_RUN)) == 1


def test_registration_order():
    names = zorvik.__all__
    i = names.index("BayesianHurdleLogNormal")
    assert names[i:i + 4] == [
        "BayesianHurdleLogNormal", "BayesianHurdleLogNormalFit", "BayesianHurdleLogNormalForecast",
        "hurdle_lognormal_logp"]
