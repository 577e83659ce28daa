"""Market-making quotes and volatility estimators: the worked values and
fallbacks, and each estimator against its formula evaluated in numpy."""
import math

import numpy as np
import pytest

import _quorvel as q

NAN, INF = float("nan"), float("inf")
S365 = math.sqrt(365)
FUNCS = ["reservation_price", "optimal_spread", "competitive_spread", "mm_size", "estimate_volatility",
         "parkinson_vol", "garman_klass_vol", "yang_zhang_vol", "ewma_vol", "rolling_vol",
         "toxicity_adjusted_spread"]


def test_registration_and_signatures():
    names = q.__all__
    i = names.index("reservation_price")
    assert names[i:i + len(FUNCS)] == FUNCS
    assert q.ewma_vol.__text_signature__ == "(prices, span=20, annualize=True)"
    assert q.estimate_volatility.__text_signature__ == "(prices, annualize=False)"
    assert q.toxicity_adjusted_spread.__doc__.startswith("Adjust spread based on VPIN toxicity signal.")


@pytest.mark.parametrize("fn,args,expected", [
    ("reservation_price", (NAN, 1, 0.1, 0.2, 1), 0.0),
    ("reservation_price", (0.5, 1, INF, 0.2, 1), 0.5),
    ("reservation_price", (0.5, 2, 0.1, 0.2, 1), 0.492),
    ("optimal_spread", (0.2, 0, 0.1, 1.5, 1.0), 20 * math.log(1 + 0.1 / 1.5) + 0.2 * 0.1 * 0.2),
    ("optimal_spread", (0.2, 0, 0.1, 0.0, 1.0), 0.0),
    ("optimal_spread", (0.2, 0, -0.1, 1.5, 1.0), 0.0),
    ("optimal_spread", (0.2, 0, 0.1, 1.5, -1e6), 0.0),
    ("optimal_spread", (0.2, NAN, 0.1, 1.5, 1.0), 0.0),
    ("competitive_spread", (NAN, 0.02, 0, 0.5), 0.04),
    ("competitive_spread", (2.0, NAN, 0, 0.5), 1.0),
    ("competitive_spread", (0.02, 0.04, -5, 0.5), 0.9 * 0.03),
    ("competitive_spread", (0.02, 0.04, 5, 0.5), 0.9 * 0.03),
    ("competitive_spread", (0.02, 0.04, 0, 7), 0.04),
    ("competitive_spread", (0.0001, 0.0001, 0, 0.5), 0.001),
    ("toxicity_adjusted_spread", (0.02, 0.5), 0.03),
    ("toxicity_adjusted_spread", (0.8, 1.0, 50), 1.0),
    ("toxicity_adjusted_spread", (0.02, NAN), 0.02),
    ("toxicity_adjusted_spread", (-INF, 0.5), 0.0),
    ("toxicity_adjusted_spread", (INF, 0.5), 1.0),
])
def test_quote_values(fn, args, expected):
    assert getattr(q, fn)(*args) == pytest.approx(expected, rel=1e-12, abs=1e-15)


def test_toxicity_nan_base_stays_nan():
    assert math.isnan(q.toxicity_adjusted_spread(NAN, 0.5))


@pytest.mark.parametrize("args,expected", [
    ((10, 5, 10, 0.5, 1.0), (6.25, 12.5)),
    ((10, -20, 10, 0.5, 1.0), (12.5, 0.0)),
    ((10, 5, 0, 0.5, 1.0), (0.0, 0.0)),
    ((10, 5, 10, 7, 1.0), (7.5, 15.0)),
    ((0, 5, 10, 0.5, 1.0), (0.0, 0.0)),
    ((10, NAN, 10, 0.5, 1.0), (0.0, 0.0)),
])
def test_mm_size(args, expected):
    assert q.mm_size(*args) == pytest.approx(expected, rel=1e-12)


@pytest.fixture(scope="module")
def series():
    rng = np.random.default_rng(3)
    closes = 0.5 * np.exp(np.cumsum(rng.normal(0, 0.02, 300)))
    opens = closes * np.exp(rng.normal(0, 0.01, 300))
    highs = np.maximum(opens, closes) * np.exp(np.abs(rng.normal(0, 0.01, 300)))
    lows = np.minimum(opens, closes) * np.exp(-np.abs(rng.normal(0, 0.01, 300)))
    return opens, highs, lows, closes


def test_estimators_against_numpy(series):
    o, h, lo, c = series
    r = np.diff(np.log(c))
    assert q.estimate_volatility(list(c)) == pytest.approx(r.std(), rel=1e-12)
    assert q.estimate_volatility(list(c), annualize=True) == pytest.approx(r.std() * S365, rel=1e-12)

    alpha = 2 / 21
    v = r[0] ** 2
    for x in r[1:]:
        v = (1 - alpha) * v + alpha * x * x
    assert q.ewma_vol(list(c)) == pytest.approx(math.sqrt(v) * S365, rel=1e-12)

    w = 20
    expected = [r[j:j + w].std() * S365 for j in range(len(r) - w + 1)]
    np.testing.assert_allclose(q.rolling_vol(list(c)), expected, rtol=1e-12)

    park = math.sqrt(np.sum(np.log(h / lo) ** 2) / (4 * math.log(2) * len(h)))
    assert q.parkinson_vol(list(h), list(lo), False) == pytest.approx(park, rel=1e-12)

    gk = np.mean(0.5 * np.log(h / lo) ** 2 - (2 * math.log(2) - 1) * np.log(c / o) ** 2)
    assert q.garman_klass_vol(list(o), list(h), list(lo), list(c)) == pytest.approx(math.sqrt(gk) * S365, rel=1e-12)

    ov, cv = np.log(o[1:] / c[:-1]), np.log(c[1:] / o[1:])
    rs = np.mean(np.log(h[1:] / o[1:]) * np.log(h[1:] / c[1:]) + np.log(lo[1:] / o[1:]) * np.log(lo[1:] / c[1:]))
    m = len(ov)
    k = 0.34 / (1.34 + (m + 1) / (m - 1))
    yz = ov.var(ddof=1) + k * cv.var(ddof=1) + (1 - k) * rs
    assert q.yang_zhang_vol(list(o), list(h), list(lo), list(c), False) == pytest.approx(math.sqrt(yz), rel=1e-12)


def exp_walk(start, steps):
    """start * exp of the running sums of `steps`, with math.exp."""
    out, acc = [], 0.0
    for x in steps:
        acc += x
        out.append(start * math.exp(acc))
    return out


def gapped_prices(n, seed):
    rng = np.random.default_rng(seed)
    p = np.array(exp_walk(0.5, rng.normal(0, 0.01, n).tolist()))
    p[::97], p[5::131], p[7::173] = 0.0, NAN, -1.0
    return p


def gapped_bars(n, seed):
    rng = np.random.default_rng(seed)
    c = exp_walk(0.5, rng.normal(0, 0.02, n).tolist())
    o = [x * math.exp(y) for x, y in zip(c, rng.normal(0, 0.01, n).tolist())]
    o, c = np.array(o), np.array(c)
    h, lo = np.maximum(o, c) * 1.01, np.minimum(o, c) * 0.99
    o[::89], h[3::113], c[11::157] = 0.0, INF, -2.0
    return o, h, lo, c


# The two-pass forms, step for step in plain Python (math.log is the C
# library's log the module calls; sums run in index order).
def usable(p):
    return math.isfinite(p) and p > 0.0


def two_pass_volatility(p, annualize):
    r = [math.log(b / a) for a, b in zip(p, p[1:]) if usable(a) and usable(b)]
    total = 0.0
    for x in r:
        total += x
    mean = total / len(r)
    ss = 0.0
    for x in r:
        ss += (x - mean) * (x - mean)
    v = math.sqrt(ss / len(r))
    return v * 19.1049731745428 if annualize else v


def two_pass_yang_zhang(o, h, lo, c):
    ov, cv, rs = [], [], 0.0
    for i in range(1, len(o)):
        if not all(usable(x) for x in (o[i], h[i], lo[i], c[i], c[i - 1])):
            continue
        ov.append(math.log(o[i] / c[i - 1]))
        cv.append(math.log(c[i] / o[i]))
        rs += math.log(h[i] / o[i]) * math.log(h[i] / c[i]) + math.log(lo[i] / o[i]) * math.log(lo[i] / c[i])
    m = len(ov)

    def sum_sq(xs):
        total = 0.0
        for x in xs:
            total += x
        mean, ss = total / m, 0.0
        for x in xs:
            ss += (x - mean) * (x - mean)
        return ss / (m - 1)

    k = 0.34 / (1.34 + (m + 1.0) / (m - 1.0))
    return math.sqrt(max(sum_sq(ov) + k * sum_sq(cv) + (1.0 - k) * (rs / m), 0.0)) * 19.1049731745428


@pytest.mark.parametrize("n", [1000, 20000])
def test_estimators_keep_their_exact_results(n):
    # Series with unusable prices and bars, from arrays and from lists: the
    # same bits as the two-pass forms computed here.
    p = gapped_prices(n, n)
    bars = gapped_bars(n, n)
    vol, annual = two_pass_volatility(p.tolist(), False), two_pass_volatility(p.tolist(), True)
    yz = two_pass_yang_zhang(*[x.tolist() for x in bars])
    for prices in (p, p.tolist()):
        assert q.estimate_volatility(prices) == vol
        assert q.estimate_volatility(prices, True) == annual
    for b in (bars, [x.tolist() for x in bars]):
        assert q.yang_zhang_vol(*b) == yz


def test_estimator_edges():
    assert q.estimate_volatility([0.5, 0.5, 0.5]) == 0.0
    assert q.estimate_volatility([0.5]) == 0.0
    # a zero price removes both returns touching it
    assert q.estimate_volatility([0.5, 0.6, 0.0, 0.7, 0.9]) == pytest.approx(
        np.std([math.log(0.6 / 0.5), math.log(0.9 / 0.7)]), rel=1e-12)
    assert q.ewma_vol([0.5, 0.6], span=0) == 0.0
    assert q.ewma_vol([0.5, 0.6], annualize=False) == pytest.approx(math.log(1.2), rel=1e-12)
    assert len(q.rolling_vol([1.0] * 21, 20)) == 1
    assert q.rolling_vol([1.0] * 20, 20) == []
    assert q.rolling_vol([1.0, 2.0, 3.0], 1) == []
    # a zero price gives returns of 0.0 that still fill the windows
    p = [1.0, 1.1, 0.0, 1.2, 1.3]
    r = [math.log(1.1), 0.0, 0.0, math.log(1.3 / 1.2)]
    np.testing.assert_allclose(q.rolling_vol(p, 3, False), [np.std(r[:3]), np.std(r[1:])], rtol=1e-12)
    # a bar with low above high still counts in n
    assert q.parkinson_vol([1.0, 1.2], [1.1, 1.0], False) == pytest.approx(
        math.sqrt(math.log(1.2) ** 2 / (4 * math.log(2) * 2)), rel=1e-12)
    assert q.parkinson_vol([], [], True) == 0.0
    # two bars, one counted: the Rogers-Satchell term alone
    o, h, lo, c = [1.0, 1.05], [1.1, 1.2], [0.9, 1.0], [1.0, 1.1]
    rs = math.log(1.2 / 1.05) * math.log(1.2 / 1.1) + math.log(1.0 / 1.05) * math.log(1.0 / 1.1)
    assert q.yang_zhang_vol(o, h, lo, c, False) == pytest.approx(math.sqrt(rs), rel=1e-12)
    assert q.garman_klass_vol([0.0], [1.0], [1.0], [1.0]) == 0.0


@pytest.mark.parametrize("call", [
    lambda: q.estimate_volatility("0.5 0.6"),
    lambda: q.estimate_volatility([0.5, 0.6], annualize=1),
    lambda: q.ewma_vol([0.5, 0.6], span=2.0),
    lambda: q.reservation_price("x", 1, 1, 1, 1),
])
def test_argument_type_errors(call):
    with pytest.raises(TypeError):
        call()
    with pytest.raises(OverflowError):
        q.rolling_vol([1.0, 2.0], window=-1)


def test_long_computation_answers_signals():
    """A signal handler that raises ends a long computation from inside
    (the full run here would take many seconds)."""
    import signal
    import time

    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop

    prices = list(np.exp(np.random.default_rng(0).normal(0, 0.01, 200_001).cumsum()))
    old = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    start = time.monotonic()
    try:
        with pytest.raises(Stop):
            q.rolling_vol(prices, 100_000, False)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert time.monotonic() - start < 2.0
