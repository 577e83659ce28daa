import math
import time

import numpy as np
import pytest

import _quorvel as q


def new_status():
    return {"alpha": 0.0001, "beta": 0.1, "gamma": 0.01, "total_fills": 0.0, "fill_records": 0.0,
            "calibration_count": 0.0, "total_crossed": 0.0, "pending_orders": 0.0, "crossing_enabled": 1.0,
            "impact_gate_margin": 0.5}


def test_new_model_and_docs():
    m = q.SelfImpactModel()
    assert m.status() == new_status()
    assert m.predict_impact("any", 10000.0) == pytest.approx(0.0102, rel=1e-14)
    assert q.SelfImpactModel.__text_signature__ == "(impact_gate_margin=0.5, internal_crossing=True)"
    assert q.SelfImpactModel.calibrate.__doc__ == ("Calibrate the impact model: IS = alpha + beta*sqrt(V/ADV) + "
                                                   "gamma*sigma*T\nUses Cramer's rule for the 3x3 OLS normal equations.")
    assert q.SelfImpactModel.flush_stale.__text_signature__ == "($self, max_age_seconds=300.0)"


def test_calibration_recovers_exact_coefficients():
    m = q.SelfImpactModel()
    rng = np.random.default_rng(1)
    for size, adv, sigma in zip(rng.uniform(1, 500, 50), rng.uniform(100, 1e4, 50), rng.uniform(0.001, 0.05, 50)):
        x = math.sqrt(size / adv)
        m.record_fill("m", size, 100.0, 100.0 * (1 + 0.002 + 0.05 * x + 0.3 * sigma), adv, sigma)
    m.calibrate()
    st = m.status()
    assert (st["alpha"], st["beta"], st["gamma"]) == pytest.approx((0.002, 0.05, 0.3), rel=1e-7)
    assert st["calibration_count"] == 1.0


# Exact fills of slippage = alpha + beta x + gamma sigma, x = sqrt(V/ADV),
# over columns of very different units (per-second volatilities, orders a
# tiny fraction of ADV): the fit is well posed whatever the units and gives
# the coefficients back.
@pytest.mark.parametrize("x_range, sigma_range, coef", [
    ((0.01, 0.3), (1e-5, 4e-5), (0.0005, 0.1, 50.0)),
    ((0.01, 0.3), (1e-5, 1.2e-5), (0.0005, 0.1, 50.0)),
    ((1e-5, 4e-5), (0.01, 0.3), (0.0005, 30.0, 0.05)),
    ((1e-5, 4e-5), (1e-5, 4e-5), (0.0005, 30.0, 50.0)),
    ((0.01, 0.3), (100.0, 400.0), (0.0005, 0.1, 1e-5)),
    ((0.01, 0.3), (1e-200, 4e-200), (0.0005, 0.1, 1e196)),
])
def test_calibration_does_not_depend_on_units(x_range, sigma_range, coef):
    rng = np.random.default_rng(7)
    m = q.SelfImpactModel()
    for x, sigma in zip(rng.uniform(*x_range, 100), rng.uniform(*sigma_range, 100)):
        m.record_fill("m", float(x) ** 2 * 1e6, 1.0, 1.0 + coef[0] + coef[1] * x + coef[2] * sigma, 1e6, sigma)
    m.calibrate()
    st = m.status()
    assert (st["alpha"], st["beta"], st["gamma"]) == pytest.approx(coef, rel=1e-8)
    assert st["calibration_count"] == 1.0
    x, sigma = 10 * x_range[0], 10 * sigma_range[1]
    m.record_fill("n", x * x * 1e6, 1.0, 1.0, 1e6, sigma)
    assert m.predict_impact("n", x * x * 1e6) == pytest.approx(coef[0] + coef[1] * x + coef[2] * sigma, rel=1e-8)


def test_calibration_against_lstsq_and_clamps():
    rng = np.random.default_rng(2)
    m = q.SelfImpactModel()
    rows = []
    for _ in range(40):
        size, adv, sigma = rng.uniform(1, 100), rng.uniform(10, 1000), rng.uniform(0, 0.1)
        slip = abs(rng.normal(0.001, 0.002) - 0.02 * sigma)
        m.record_fill("m", size, 50.0, 50.0 * (1 + slip), adv, sigma)
        rows.append((1.0, math.sqrt(size / adv), sigma, abs(50.0 * (1 + slip) - 50.0) / 50.0))
    a = np.array(rows)
    coef = np.linalg.lstsq(a[:, :3], a[:, 3], rcond=None)[0]
    m.calibrate()
    st = m.status()
    assert st["alpha"] == pytest.approx(coef[0], rel=1e-8)
    assert (st["beta"], st["gamma"]) == pytest.approx((max(coef[1], 0.0), max(coef[2], 0.0)), abs=1e-10)
    assert min(coef[1], coef[2]) < 0


def test_degenerate_calibrations_change_nothing():
    m = q.SelfImpactModel()
    for _ in range(3):
        m.record_fill("m", 25.0, 100.0, 101.0, 100.0, 0.25)
    m.calibrate()
    assert m.status()["calibration_count"] == 0.0
    m.record_fill("m", 25.0, 100.0, 101.0, 100.0, 0.25)
    m.calibrate()
    st = m.status()
    assert st["calibration_count"] == 0.0 and (st["alpha"], st["beta"], st["gamma"]) == (0.0001, 0.1, 0.01)


# A fixed-size strategy: every fill of one size, ADV and volatility. The sums
# of these rows round to a determinant of noise above 1e-30.
@pytest.mark.parametrize("size,adv,vol", [(100.0, 5e4, 0.3), (10.0, 1e6, 0.02), (100.0, 1e6, 0.3),
                                          (250.0, 1e6, 0.02), (1.0, 1e10, 1e-5), (1e6, 1.0, 1e-200)])
def test_fills_at_one_point_leave_the_coefficients(size, adv, vol):
    m = q.SelfImpactModel()
    for _ in range(20):
        m.record_fill("m", size, 100.0, 100.2, adv, vol)
    m.calibrate()
    st = m.status()
    assert st["calibration_count"] == 0.0 and (st["alpha"], st["beta"], st["gamma"]) == (0.0001, 0.1, 0.01)


# One column of the fit repeats another (one size and ADV, or one
# volatility): only some combinations of the coefficients are known. The
# minimum-norm least-squares fit gives back the observed slippage at every
# fill, and the gate passes an order whose edge covers it.
@pytest.mark.parametrize("shared", ["size", "volatility"])
def test_singular_calibration_fits_what_was_observed(shared):
    m = q.SelfImpactModel()
    rng = np.random.default_rng(4)
    fills = []
    for _ in range(50):
        size, vol = (100.0, rng.uniform(0.01, 0.3)) if shared == "size" else (rng.uniform(10, 500), 0.05)
        slip = 0.002 + 0.05 * math.sqrt(size / 5e4) + 0.03 * vol
        m.record_fill("m", size, 100.0, 100.0 * (1 + slip), 5e4, vol)
        fills.append((size, vol, slip))
    m.calibrate()
    st = m.status()
    assert st["calibration_count"] == 1.0
    for size, vol, slip in fills:
        x = math.sqrt(size / 5e4)
        assert st["alpha"] + st["beta"] * x + st["gamma"] * vol == pytest.approx(slip, rel=1e-9)
    size, vol, slip = fills[-1]
    assert m.predict_impact("m", size) == pytest.approx(slip, rel=1e-9)
    assert m.gate_order("m", size, 2.0 * slip / 0.5) and not m.gate_order("m", size, 0.9 * slip / 0.5)


# One column repeats the intercept, in units small or large: of the
# solutions that fit equally well, the one of least norm in the caller's
# units (alpha carries the level, the repeated column's coefficient only its
# share of it).
@pytest.mark.parametrize("shared, level", [("volatility", 0.05), ("volatility", 1e-5), ("volatility", 3e-9),
                                           ("size", 1e-5), ("size", 300.0)])
def test_singular_calibration_is_of_least_norm_in_the_callers_units(shared, level):
    rng = np.random.default_rng(5)
    m = q.SelfImpactModel()
    slope = 0.05
    for free in rng.uniform(0.01, 0.3, 60):
        x, vol = (level, float(free)) if shared == "size" else (float(free), level)
        m.record_fill("m", x * x * 1e6, 1.0, 1.0 + 0.002 + slope * x + 0.03 * vol, 1e6, vol)
    m.calibrate()
    st = m.status()
    if shared == "size":  # alpha + beta level = 0.002 + 0.05 level, gamma = 0.03
        k = 0.002 + slope * level
        want = (k / (1 + level * level), k * level / (1 + level * level), 0.03)
    else:  # alpha + gamma level = 0.002 + 0.03 level, beta = 0.05
        k = 0.002 + 0.03 * level
        want = (k / (1 + level * level), slope, k * level / (1 + level * level))
    assert (st["alpha"], st["beta"], st["gamma"]) == pytest.approx(want, rel=1e-8)
    assert st["calibration_count"] == 1.0


def exact_least_norm(rows):
    """The least-squares coefficients of least norm for rows (x, sigma, y)
    taken as the exact values of their doubles (rank 2 or 3)."""
    from fractions import Fraction as F
    cols = [[F(1)] * len(rows), [F(r[0]) for r in rows], [F(r[1]) for r in rows]]
    y = [F(r[2]) for r in rows]
    m = [[sum(a * b for a, b in zip(ci, cj)) for cj in cols] for ci in cols]
    v = [sum(a * b for a, b in zip(ci, y)) for ci in cols]

    def cross(a, b):
        return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]

    det = sum(m[0][i] * cross(m[1], m[2])[i] for i in range(3))
    if det != 0:
        rows3, rhs = m, v
    else:  # the least-norm solution is the one orthogonal to the null vector
        a, b = next((a, b) for a in range(3) for b in range(a + 1, 3) if any(cross(m[a], m[b])))
        rows3, rhs = [m[a], m[b], cross(m[a], m[b])], [v[a], v[b], F(0)]
    d = sum(rows3[0][i] * cross(rows3[1], rows3[2])[i] for i in range(3))
    out = []
    for k in range(3):
        r = [[rhs[t] if c == k else rows3[t][c] for c in range(3)] for t in range(3)]
        out.append(float(sum(r[0][i] * cross(r[1], r[2])[i] for i in range(3)) / d))
    return out


def calibrated(rows):
    """The model's coefficients fitted to fills of sqrt(V/ADV) x,
    volatility sigma and slippage y, for rows (x, sigma, y)."""
    m = q.SelfImpactModel()
    for x, sigma, y in rows:
        m.record_fill("m", x * x, 1.0, 1.0 + y, 1.0, sigma)
    m.calibrate()
    st = m.status()
    assert st["calibration_count"] == 1.0
    return st["alpha"], st["beta"], st["gamma"]


def stored(x, sigma, y):
    """The observation the model stores for the fill of calibrated()."""
    return math.sqrt(x * x), sigma, abs((1.0 + y) - 1.0)


# A fixed lot in one market (sqrt(V/ADV) = 0.1 on every fill) with
# volatilities per second, in units 2^-k: alpha + 0.1 beta = 0.0105 is all
# the fills say of alpha and beta, and the least-norm split of it is the
# same in any unit of the volatility (its column is outside the
# dependency): alpha = 0.0105 / 1.01, beta = 0.00105 / 1.01, gamma 200 per
# unit.
@pytest.mark.parametrize("k", [0, 7, 9, 12, 40, 300])
def test_least_norm_split_does_not_depend_on_the_unit_of_an_independent_column(k):
    unit = 2.0 ** -k
    rng = np.random.default_rng(11)
    rows = [(0.1, float(s) * unit, 0.0105 + 200.0 * float(s)) for s in rng.uniform(1e-5, 3e-5, 8)]
    alpha, beta, gamma = calibrated(rows)
    assert (alpha, beta, gamma * unit) == pytest.approx((0.0105 / 1.01, 0.00105 / 1.01, 200.0), rel=1e-9)


# Random tables where one column is constant (it repeats the intercept) and
# the third is 2^30 smaller than the slippage, against the exact least-norm
# answer.
@pytest.mark.parametrize("constant", ["size", "volatility"])
@pytest.mark.parametrize("seed", range(6))
def test_least_norm_with_a_constant_column_against_exact_answer(constant, seed):
    rng = np.random.default_rng(100 + seed)
    level = float(rng.uniform(0.05, 3.0))
    a, b, g = rng.uniform(0.5, 2.0, 3) * [0.002, 0.004, 2.0 ** 30]
    rows = []
    for f in rng.uniform(0.5, 2.0, 30) * 2.0 ** -30 * 0.01:
        x, sigma = (level, float(f)) if constant == "size" else (float(f), level)
        rows.append((x, sigma, (a + b * level + g * f) * float(rng.uniform(0.999, 1.001))))
    want = exact_least_norm([stored(*r) for r in rows])
    assert min(want[1], want[2]) > 0
    assert calibrated(rows) == pytest.approx(want, rel=1e-9)


@pytest.mark.parametrize("args,what", [
    ((-1.0, 100.0, 101.0, 10.0, 0.1), "size"), ((math.nan, 100.0, 101.0, 10.0, 0.1), "size"),
    ((1.0, 100.0, 101.0, -10.0, 0.1), "adv"), ((1.0, 100.0, 101.0, math.inf, 0.1), "adv"),
    ((1.0, math.nan, 101.0, 10.0, 0.1), "expected_price"), ((1.0, 100.0, -math.inf, 10.0, 0.1), "actual_price"),
    ((1.0, 100.0, 101.0, 10.0, math.nan), "volatility"),
    # finite inputs whose observation overflows
    ((1e300, 100.0, 101.0, 1e-10, 0.1), r"^size / adv overflows"),
    ((1.0, 1e-10, 1e300, 10.0, 0.1), r"^the slippage .* overflows"),
])
def test_bad_fills_refused(args, what):
    m = q.SelfImpactModel()
    with pytest.raises(ValueError, match=what):
        m.record_fill("m", *args)
    assert m.status() == new_status() and m.predict_impact("m", 100.0) == m.predict_impact("other", 100.0)


def test_market_with_zero_adv_and_bounded_records():
    m = q.SelfImpactModel()
    m.record_fill("z", 5.0, 10.0, 10.0, 0.0, 0.4)
    assert m.predict_impact("z", 1e9) == pytest.approx(0.0001 + 0.01 * 0.4)
    for i in range(10001):
        m.record_fill("m", 1.0, 10.0, 10.0, 100.0, 0.1)
    st = m.status()
    assert st["fill_records"] == 10000.0 and st["total_fills"] == 10002.0


@pytest.mark.parametrize("alpha_est,size,ok", [(-0.05, 0.0, True), (0.0, 0.0, False), (-0.05, 1e8, False),
                                               (math.nan, 0.0, False)])
def test_gate(alpha_est, size, ok):
    m = q.SelfImpactModel(impact_gate_margin=0.5)
    assert m.gate_order("m", size, alpha_est) is ok


def test_crossing():
    m = q.SelfImpactModel()
    assert m.submit_for_crossing("m", "buy", 10.0) == 0.0 and m.status()["pending_orders"] == 1.0
    assert m.submit_for_crossing("m", "sell", 4.0) == 4.0
    assert m.submit_for_crossing("other", "sell", 3.0) == 0.0
    assert m.submit_for_crossing("m", "buy", 1.0) == 0.0
    assert m.submit_for_crossing("m", "sell", 10.0) == 7.0
    st = m.status()
    assert st["total_crossed"] == 11.0 and st["pending_orders"] == 2.0
    assert m.submit_for_crossing("other", "buy", 5.0) == 3.0 and m.submit_for_crossing("m", "buy", 3.0) == 3.0
    for side, size in (("Buy", 1.0), ("sell", 0.0), ("sell", -1.0), ("hold", 1.0)):
        assert m.submit_for_crossing("m", side, size) == 0.0
    assert m.status()["pending_orders"] == 1.0
    # a non-finite size is refused (an infinite one stayed pending for ever
    # and crossed every later order in full)
    for side, size in (("sell", math.nan), ("buy", math.inf), ("sell", math.inf)):
        with pytest.raises(ValueError, match="^size must be finite, got "):
            m.submit_for_crossing("m", side, size)
    st = m.status()
    assert st["pending_orders"] == 1.0 and st["total_crossed"] == 17.0
    off = q.SelfImpactModel(internal_crossing=False)
    assert off.submit_for_crossing("m", "buy", 1.0) == 0.0 and off.status()["pending_orders"] == 0.0


def test_flush_stale():
    m = q.SelfImpactModel()
    m.submit_for_crossing("m", "buy", 1.0)
    m.flush_stale()
    assert m.status()["pending_orders"] == 1.0
    time.sleep(0.002)
    m.flush_stale(0.0)
    assert m.status()["pending_orders"] == 0.0
    m.submit_for_crossing("m", "buy", 1.0)
    m.flush_stale(-1.0)
    assert m.status()["pending_orders"] == 0.0
