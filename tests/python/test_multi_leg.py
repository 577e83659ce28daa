"""Multi-leg orders: Leg and the results, validate_legs, aggregate_leg_risk,
build_mock_result. Leg problems come back as text, never raised; the fill
policy is only recorded."""

import math

import pytest

from _quorvel import (
    FillPolicy,
    Leg,
    LegResult,
    LegStatus,
    MultiLegResult,
    aggregate_leg_risk,
    build_mock_result,
    validate_legs,
)

NAN = float("nan")


def leg(market="m", size=10.0, price=0.5, exchange="paper", side="buy"):
    return Leg(market, side, size, price, exchange)


@pytest.mark.parametrize(
    "legs, answer",
    [
        ([], "no legs provided"),
        ([leg(), leg("n", 1.0, 0.99)], ""),
        ([leg(size=0.0, price=2.0)], "leg 0 has invalid size: 0"),
        ([leg(size=-1.0)], "leg 0 has invalid size: -1"),
        ([leg(price=1.0, market="")], "leg 0 has invalid price: 1"),
        ([leg(price=0.0)], "leg 0 has invalid price: 0"),
        ([leg(market="")], "leg 0 has empty market_id"),
        ([leg(), leg(size=-2.5), leg(price=7.0)], "leg 1 has invalid size: -2.5"),
        ([leg(size=NAN, price=NAN)], ""),
    ],
)
def test_validate_legs(legs, answer):
    assert validate_legs(legs) == answer


@pytest.mark.parametrize(
    "legs, total, largest, venues",
    [
        ([], 0.0, 0.0, 0),
        ([leg(size=10, price=0.5), leg(size=4, price=0.25, exchange="kalshi"), leg(size=2, price=0.5)], 7.0, 5.0, 2),
        ([leg(size=-10, price=0.5), leg(size=-1, price=0.5)], -5.5, 0.0, 1),
        ([leg(exchange="Paper"), leg(exchange="paper")], 10.0, 5.0, 2),
        ([leg(size=NAN), leg(size=2, price=0.5)], NAN, 1.0, 1),
    ],
)
def test_aggregate_leg_risk(legs, total, largest, venues):
    t, big, n = aggregate_leg_risk(legs)
    assert (math.isnan(t) and math.isnan(total)) or t == total
    assert (big, n) == (largest, venues)
    assert isinstance(n, int)


@pytest.mark.parametrize("policy", [FillPolicy.AllOrNone, FillPolicy.BestEffort, FillPolicy.DeltaNeutral])
@pytest.mark.parametrize("success", [True, False])
def test_build_mock_result(policy, success):
    legs = (leg("a", 10, 0.5), leg("b", 4, 0.25, "kalshi"))
    r = build_mock_result(legs, policy, success)
    assert (r.policy, r.total_legs, r.total_notional, r.success, r.error) == (policy, 2, 6.0, success, "")
    assert r.total_filled == (2 if success else 0)
    assert r.fill_rate() == (1.0 if success else 0.0)
    for i, (lr, src) in enumerate(zip(r.legs, legs)):
        assert (lr.leg_index, lr.market_id, lr.order_id, lr.error) == (i, src.market_id, f"mock_{i}", "")
        if success:
            assert (lr.status, lr.filled_size, lr.filled_price) == (LegStatus.Filled, src.size, src.price)
        else:
            assert (lr.status, lr.filled_size, lr.filled_price) == (LegStatus.Failed, 0.0, 0.0)
    # Order ids restart on every call; each read of `legs` gives new objects.
    assert build_mock_result([leg()], policy, success).legs[0].order_id == "mock_0"
    first, second = r.legs, r.legs
    assert first is not second and first[0] is not second[0]


def test_empty_mock_result_and_reprs():
    r = build_mock_result([], FillPolicy.DeltaNeutral, True)
    assert (r.total_legs, r.total_filled, r.legs, r.fill_rate()) == (0, 0, [], 0.0)
    assert repr(r) == "MultiLegResult(policy=DeltaNeutral, filled=0/0, success=true)"
    r = build_mock_result([leg("a", 3, 0.125)], FillPolicy.AllOrNone, False)
    assert repr(r) == "MultiLegResult(policy=AllOrNone, filled=0/1, success=false)"
    assert repr(r.legs[0]) == "LegResult(idx=0, market='a', status=Failed, filled=0.00)"
    l = Leg("m", "sell", 2.345, 0.12345)
    assert l.exchange == "paper"
    assert repr(l) == "Leg(market='m', side='sell', size=2.35, price=0.1235)"
    assert l.notional() == 2.345 * 0.12345
    assert Leg.__text_signature__ == '(market_id, side, size, price, exchange="paper")'


def test_records_enums_and_errors():
    assert str(FillPolicy.AllOrNone) == repr(FillPolicy.AllOrNone) == "FillPolicy.AllOrNone"
    assert repr(LegStatus.PartiallyFilled) == "LegStatus.PartiallyFilled" and LegStatus.Failed == 5
    assert Leg("m", "x", 1, 0.5) != Leg("m", "x", 1, 0.5)
    with pytest.raises(AttributeError):
        leg().size = 3.0
    for cls in (LegResult, MultiLegResult, FillPolicy, LegStatus):
        with pytest.raises(TypeError):
            cls()
    # The caller's legs are copied, never changed.
    mine = [leg("a", 1, 0.5)]
    build_mock_result(mine, FillPolicy.BestEffort, True)
    assert (mine[0].market_id, mine[0].size) == ("a", 1.0)


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: validate_legs("legs"), "legs"),
        (lambda: validate_legs([leg(), 3]), "legs"),
        (lambda: aggregate_leg_risk(5), "legs"),
        (lambda: build_mock_result([leg()], 0, True), "policy"),
        (lambda: build_mock_result([leg()], FillPolicy.BestEffort, 1), "success"),
        (lambda: Leg("m", LegStatus.Filled, 1.0, 0.5), "side"),
        (lambda: Leg("m", "b", "1", 0.5), "size"),
    ],
)
def test_argument_errors_name_the_argument(call, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        call()
