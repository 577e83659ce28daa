"""The parity module from Python: the five result classes (registration
order, docstrings, property docs, no constructor), and the pair-trading
statistics `spread_zscore` and `cointegration_test`, checked against
independent numpy/scipy computations of the same formulas, with their
validation texts, argument errors and degenerate inputs.

The records' values and representations are built by the engine only; they
are read back from Python in tests/cpp/test_py_parity.cpp."""
import math

import numpy as np
import pytest
from scipy import stats

import _quorvel as q
from helpers import error_text

NAN, INF = float("nan"), float("inf")
RECORDS = ["ParityResult", "ArbitrageOpportunity", "EventArbitrageOpportunity",
           "ParityArbitrageOpportunity", "LatencyArbOpportunity"]


# ---- registration, docstrings, no constructor ------------------------------------------------

def test_registration_order():
    names = q.__all__
    i = names.index("Event")
    assert names[i + 1:i + 9] == RECORDS + ["cointegration_test", "spread_zscore", "Engine"]
    for fn in (q.cointegration_test, q.spread_zscore):
        assert fn.__module__ == "_quorvel" and fn.__self__ is q


CLASS_DOCS = {
    "ParityResult": "Result of a YES/NO parity check for a single market.",
    "ArbitrageOpportunity": "A detected arbitrage opportunity across exchanges.",
    "EventArbitrageOpportunity": "A detected arbitrage opportunity within a multi-outcome event.",
    "ParityArbitrageOpportunity": "A detected parity arbitrage opportunity on a single exchange.\n"
                                  "YES_ask + NO_ask < 1.0 means buying both locks in guaranteed profit.",
    "LatencyArbOpportunity": "A detected latency arbitrage opportunity.",
}

PROPERTY_DOCS = {
    "ParityResult": [
        ("market_id", ""),
        ("yes_price", "Best YES price (ask for buying YES, or feed price)."),
        ("no_price", "Best NO price (1.0 - yes_price, or actual NO price if available)."),
        ("deviation", "Deviation from parity: |yes + no - 1.0|."),
        ("is_violation", "True if deviation exceeds threshold."),
        ("exchange", "The exchange this data is from."),
    ],
    "ArbitrageOpportunity": [
        ("market_id", ""),
        ("buy_exchange", "Exchange where you would buy."),
        ("sell_exchange", "Exchange where you would sell."),
        ("buy_price", "Price to buy at (ask on buy exchange)."),
        ("sell_price", "Price to sell at (bid on sell exchange)."),
        ("raw_edge", "Raw edge before fees: sell_price - buy_price."),
        ("net_edge", "Net edge after estimated fees."),
        ("max_size", "Maximum executable size (min of available liquidity on both sides)."),
        ("is_executable", "Whether this opportunity is executable (net_edge > 0 and max_size > 0)."),
    ],
    "EventArbitrageOpportunity": [
        ("event_id", ""), ("exchange", ""),
        ("price_sum", "Sum of all outcome YES prices."),
        ("overround", "Overround: sum - 1.0."),
        ("direction", '"buy_all" if sum < 1 (outcomes underpriced), "sell_all" if sum > 1.'),
        ("net_edge", ""), ("is_executable", ""),
    ],
    "ParityArbitrageOpportunity": [
        (name, "") for name in ["market_id", "exchange", "yes_ask", "no_ask", "total_cost", "raw_edge",
                                "net_edge", "max_size", "is_executable"]
    ],
    "LatencyArbOpportunity": [
        ("direction", '"buy" or "sell"'),
        ("expected_price", ""), ("market_price", ""), ("edge", ""), ("staleness_ms", ""),
        ("ref_price_change", ""),
    ],
}


@pytest.mark.parametrize("name", RECORDS)
def test_record_class(name):
    cls = getattr(q, name)
    assert cls.__doc__ == CLASS_DOCS[name]
    assert cls.__text_signature__ is None
    props = [(k, v.__doc__ or "") for k, v in vars(cls).items() if not k.startswith("__")]
    assert props == PROPERTY_DOCS[name]
    assert all(type(vars(cls)[k]).__name__ == "getset_descriptor" for k, _ in props)
    assert error_text(TypeError, cls) == f"No constructor defined for {name}"


@pytest.mark.parametrize("fn, signature, doc", [
    (q.cointegration_test, "(prices_a, prices_b)",
     "OLS cointegration test for two price series.\n\n"
     "Returns (hedge_ratio, residuals, adf_statistic).\n"
     "hedge_ratio: OLS beta (cov(a,b)/var(b)).\n"
     "residuals: a - beta*b.\n"
     "adf_statistic: ADF test statistic on residuals (more negative = more stationary)."),
    (q.spread_zscore, "(residuals, lookback)",
     "Compute z-score of the latest residual given a lookback window.\n\n"
     "Uses the last `lookback` values of `residuals` to compute rolling mean/std,\n"
     "then z-scores the final value."),
])
def test_function_docs(fn, signature, doc):
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc


# ---- spread_zscore ------------------------------------------------------------------------------

def ref_zscore(residuals, lookback):
    """Sample z-score of the last value within the last `lookback` values."""
    w = np.asarray(residuals, dtype=float)[-lookback:] if lookback else np.array([])
    if len(w) < 2:
        return 0.0
    sd = np.std(w, ddof=1)
    return 0.0 if sd < 1e-12 else float((w[-1] - np.mean(w)) / sd)


RNG = np.random.default_rng(20240611)
WALK = list(np.cumsum(RNG.normal(size=60)))
FAR = list(1e4 + RNG.normal(scale=1e-2, size=40))  # large level, small spread


@pytest.mark.parametrize("residuals, lookback", [
    (WALK, 2), (WALK, 17), (WALK, 60), (WALK, 1000), (WALK, 2**64 - 1),
    (FAR, 10), (FAR, 40), ([-3.0, 7.5, 0.25, -1.0], 3),
])
def test_spread_zscore_matches_reference(residuals, lookback):
    got = q.spread_zscore(residuals, lookback)
    assert got == pytest.approx(ref_zscore(residuals, lookback), rel=1e-8, abs=1e-12)
    assert got == pytest.approx(stats.zscore(residuals[-min(lookback, len(residuals)):], ddof=1)[-1], rel=1e-8)


@pytest.mark.parametrize("residuals, lookback, expected", [
    ([], 5, 0.0),
    ([1.0, 2.0], 0, 0.0),
    ([3.0], 10, 0.0),
    ([5.0, 1.0, 2.0], 1, 0.0),                  # a window of one value
    ([9.0, 2.5, 2.5, 2.5, 2.5], 4, 0.0),        # constant window
    ([1.0, 1.0 + 1e-13], 2, 0.0),               # std below 1e-12
    ([1.0, 2.0, 3.0], 2, math.sqrt(0.5)),       # only 2.0 and 3.0
    ([NAN, 2.0, 3.0], 2, math.sqrt(0.5)),       # NaN outside the window
    ([1.0, NAN, 3.0], 3, NAN),
    ([1.0, 2.0, INF], 3, NAN),
])
def test_spread_zscore_edges(residuals, lookback, expected):
    got = q.spread_zscore(residuals, lookback)
    assert type(got) is float
    assert (math.isnan(got) and math.isnan(expected)) or got == pytest.approx(expected, rel=1e-12)


# ---- cointegration_test -------------------------------------------------------------------------

def ref_cointegration(a, b):
    """OLS slope of a on b (with intercept), residuals a - beta*b, and the t-statistic of
    gamma in diff(r) = alpha + gamma * r[:-1] from the matrix form of OLS."""
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    beta = np.polyfit(b, a, 1)[0]
    r = a - beta * b
    x, y = r[:-1], np.diff(r)
    design = np.column_stack([np.ones_like(x), x])
    coef, ssr, _, _ = np.linalg.lstsq(design, y, rcond=None)
    sigma2 = ssr[0] / (len(y) - 2)
    se = math.sqrt(sigma2 * np.linalg.inv(design.T @ design)[1, 1])
    # scipy's simple regression must agree on the same statistic
    fit = stats.linregress(x, y)
    assert coef[1] / se == pytest.approx(fit.slope / fit.stderr, rel=1e-8)
    return beta, r, coef[1] / se


def pair(n, beta, noise, level=100.0, seed=0):
    rng = np.random.default_rng(seed)
    b = level + np.cumsum(rng.normal(size=n))
    return beta * b + rng.normal(scale=noise, size=n), b


COINTEGRATED = pair(250, 1.5, 0.5, seed=1)
INDEPENDENT = (100 + np.cumsum(np.random.default_rng(2).normal(size=120)),
               100 + np.cumsum(np.random.default_rng(3).normal(size=120)))
FAR_LEVEL = pair(80, 0.8, 0.2, level=1e4, seed=4)
SHORT = ([1.0, 2.5, 2.0, 3.5, 3.0], [0.5, 1.0, 1.5, 1.0, 2.0])


@pytest.mark.parametrize("a, b", [COINTEGRATED, INDEPENDENT, FAR_LEVEL, SHORT],
                         ids=["cointegrated", "independent", "far-level", "five"])
def test_cointegration_matches_reference(a, b):
    got = q.cointegration_test(list(a), list(b))
    beta, r, adf = ref_cointegration(a, b)
    assert type(got) is tuple and len(got) == 3 and type(got[1]) is list
    assert got[0] == pytest.approx(beta, rel=1e-9)
    np.testing.assert_allclose(got[1], r, rtol=1e-9, atol=1e-9)
    assert got[2] == pytest.approx(adf, rel=1e-7)


def test_cointegrated_pair_is_stationary():
    # A mean-reverting spread comes out far below the usual 5% critical value (about -2.9).
    assert q.cointegration_test(*COINTEGRATED)[2] < -5


@pytest.mark.parametrize("a, b, expected", [
    # a exactly twice b: every residual is zero
    ([2.0, 4.0, 6.0, 10.0, 8.0], [1.0, 2.0, 3.0, 5.0, 4.0], (2.0, [0.0] * 5, -INF)),
    # b uncorrelated with a, so the residuals are a itself and fit exactly:
    # alternating (pulls back, gamma -2), doubling (explosive, gamma 1),
    # a straight line (no pull at all, gamma 0)
    ([5.0, -5.0, 5.0, -5.0, 5.0], [0.0, 0.0, 0.0, 2.0, 3.0], (0.0, [5.0, -5.0, 5.0, -5.0, 5.0], -INF)),
    ([5.0, 10.0, 20.0, 40.0, 80.0], [0.0, 0.0, 0.0, 49.0, -9.0], (0.0, [5.0, 10.0, 20.0, 40.0, 80.0], INF)),
    ([0.0, 1.0, 2.0, 3.0, 4.0], [1.0, 0.0, 0.0, 0.0, 1.0], (0.0, [0.0, 1.0, 2.0, 3.0, 4.0], NAN)),
])
def test_cointegration_exact_fits(a, b, expected):
    beta, residuals, adf = q.cointegration_test(prices_b=b, prices_a=a)
    assert (beta, residuals) == expected[:2]
    assert (math.isnan(adf) and math.isnan(expected[2])) or adf == expected[2]


FIVE = [1.0, 2.0, 3.0, 4.0, 5.0]


@pytest.mark.parametrize("a, b, message", [
    ([1.0, 2.0, 3.0, 4.0], [1.0, 2.0, 3.0], "prices_a and prices_b must have the same length"),
    ([NAN] * 4 + [1.0], [1.0, 2.0], "prices_a and prices_b must have the same length"),
    ([1.0] * 4, [1.0, 2.0, 3.0, 4.0], "need at least 5 observations for cointegration test"),
    ([], [], "need at least 5 observations for cointegration test"),
    ([NAN] * 4, [INF] * 4, "need at least 5 observations for cointegration test"),
    (FIVE[:4] + [INF], FIVE, "price series contain non-finite values"),
    (FIVE, [1.0, 2.0, NAN, 4.0, 5.0], "price series contain non-finite values"),
    (FIVE, [2.0, 2.0, 2.0, 2.0, INF], "price series contain non-finite values"),
    (FIVE, [3.0] * 5, "prices_b has zero variance"),
])
def test_cointegration_validation(a, b, message):
    assert error_text(ValueError, lambda: q.cointegration_test(a, b)) == message


# ---- argument conversion -----------------------------------------------------------------------

@pytest.mark.parametrize("call, exc, message", [
    (lambda: q.spread_zscore("1.0", 2), TypeError,
     "argument 'residuals': a str is not accepted where a list is expected"),
    (lambda: q.spread_zscore([1.0, "a"], 2), TypeError, "argument 'residuals': must be real number, not str"),
    (lambda: q.spread_zscore([1.0, 2.0], 1.5), TypeError,
     "argument 'lookback': 'float' object cannot be interpreted as an integer"),
    (lambda: q.spread_zscore([1.0, 2.0], -1), OverflowError, "can't convert negative int to unsigned"),
    (lambda: q.cointegration_test("abcde", FIVE), TypeError,
     "argument 'prices_a': a str is not accepted where a list is expected"),
    (lambda: q.cointegration_test(FIVE, FIVE[:4] + [None]), TypeError,
     "argument 'prices_b': must be real number, not NoneType"),
    (lambda: q.cointegration_test(FIVE), TypeError,
     "cointegration_test() missing 1 required positional argument: 'prices_b'"),
])
def test_argument_errors(call, exc, message):
    assert error_text(exc, call) == message


def test_sequences_of_any_kind():
    a, b = COINTEGRATED
    expected = q.cointegration_test(list(a), list(b))
    assert q.cointegration_test(a, tuple(b)) == expected
    assert q.spread_zscore(residuals=np.array(WALK), lookback=np.int64(17)) == q.spread_zscore(WALK, 17)
