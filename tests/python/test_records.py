"""The trading records as Python sees them: constructors and their defaults,
conversions, validation messages, representations with their number formats,
derived values, the empty order book, outcome prices, token ids by side and
the event helpers."""
import math
import re

import pytest

import _quorvel as q
from helpers import error_text

Side, OrderSide, OrderType, TimeInForce = q.Side, q.OrderSide, q.OrderType, q.TimeInForce
NAN, INF = float("nan"), float("inf")


def same(got, expected):
    """Equal value and type; NaN equals NaN and the sign of zero counts."""
    if type(got) is not type(expected):
        return False
    if isinstance(expected, float):
        if math.isnan(expected):
            return math.isnan(got)
        return got == expected and math.copysign(1, got) == math.copysign(1, expected)
    return got == expected


def req(size=10.0, price=0.55, market_id="MKT-1", side=Side.Yes, order_side=OrderSide.Buy, **kw):
    return q.OrderRequest(market_id, side, order_side, size, price, **kw)


def fill(price=0.5, size=2.0, **kw):
    return q.Fill("f1", "o1", "MKT-1", Side.Yes, OrderSide.Buy, price, size, **kw)


class Text(str):
    pass


class Idx:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


# ---- constructors: defaults and argument order ------------------------------------------------

MARKET_NONE = dict.fromkeys(["expiry", "yes_token_id", "no_token_id", "condition_id", "ticker", "event_id",
                             "outcome_name", "asset_class", "underlying", "strike_price", "option_type",
                             "multiplier"])
CONSTRUCTED = [
    ("market defaults", lambda: q.Market("m1"),
     dict(id="m1", name="", slug="", exchange="paper", active=True, neg_risk=False, **MARKET_NONE)),
    ("market positional", lambda: q.Market("m", "n", "s", "x", "2030", False, "y", "no", "c", True, "T", "e",
                                           "o", "whatever", "u", 3, "call", NAN),
     dict(id="m", name="n", slug="s", exchange="x", expiry="2030", active=False, yes_token_id="y",
          no_token_id="no", condition_id="c", neg_risk=True, ticker="T", event_id="e", outcome_name="o",
          asset_class="whatever", underlying="u", strike_price=3.0, option_type="call", multiplier=NAN)),
    ("market empty id", lambda: q.Market(""), dict(id="", exchange="paper")),
    ("market texts kept byte for byte", lambda: q.Market("a\x00b", "\xe9\u2713", exchange=""),
     dict(id="a\x00b", name="\xe9\u2713", exchange="")),
    ("market str subclass and index", lambda: q.Market(Text("m1"), strike_price=Idx(3), multiplier=True),
     dict(id="m1", strike_price=3.0, multiplier=1.0)),
    ("quote", lambda: q.Quote(0.45, 0.55, 10), dict(bid=0.45, ask=0.55, size=10.0)),
    ("quote at zero", lambda: q.Quote(-0.0, 0.0, 1), dict(bid=-0.0, ask=0.0, size=1.0)),
    ("risk defaults", lambda: q.RiskConfig(),
     dict(max_position_per_market=100.0, max_portfolio_notional=1000.0, max_daily_drawdown_pct=5.0,
          max_order_size=50.0, rate_limit_sustained=50, rate_limit_burst=300, dedup_window_ms=1000,
          max_position_per_event=None, price_min=0.01, price_max=0.99)),
    ("risk positional", lambda: q.RiskConfig(1, 2, 3, 4, Idx(5), 2**32 - 1, 0, 7, 0.1, 0.2),
     dict(max_position_per_market=1.0, max_portfolio_notional=2.0, max_daily_drawdown_pct=3.0,
          max_order_size=4.0, rate_limit_sustained=5, rate_limit_burst=2**32 - 1, dedup_window_ms=0,
          max_position_per_event=7.0, price_min=0.1, price_max=0.2)),
    ("risk u64 max", lambda: q.RiskConfig(dedup_window_ms=2**64 - 1, max_position_per_event=None),
     dict(dedup_window_ms=2**64 - 1, max_position_per_event=None)),
    ("order request defaults", lambda: q.OrderRequest("MKT-1", Side.Yes, OrderSide.Buy, 10, 0.55),
     dict(market_id="MKT-1", side=Side.Yes, order_side=OrderSide.Buy, size=10.0, price=0.55,
          order_type=OrderType.Limit, time_in_force=TimeInForce.GTC, post_only=True, token_id=None,
          neg_risk=False)),
    ("order request positional", lambda: q.OrderRequest("M", Side.Long, OrderSide.Sell, 1.5, 0,
                                                         OrderType.Market, TimeInForce.FAK, False, "t", True),
     dict(market_id="M", side=Side.Long, order_side=OrderSide.Sell, size=1.5, price=0.0,
          order_type=OrderType.Market, time_in_force=TimeInForce.FAK, post_only=False, token_id="t",
          neg_risk=True)),
    ("order request zero prices", lambda: req(price=-0.0), dict(price=-0.0)),
    ("fill defaults", lambda: q.Fill("f1", "o1", "MKT-1", Side.Yes, OrderSide.Buy, 0.5, 2),
     dict(fill_id="f1", order_id="o1", market_id="MKT-1", side=Side.Yes, order_side=OrderSide.Buy, price=0.5,
          size=2.0, fee=0.0, timestamp=0.0, token_id=None, exchange="", is_maker=False, multiplier=1.0)),
    ("fill positional", lambda: q.Fill("", "", "", Side.No, OrderSide.Sell, 0, 1, -0.01, NAN, "t", "kalshi",
                                       True, 100),
     dict(fill_id="", order_id="", market_id="", side=Side.No, order_side=OrderSide.Sell, price=0.0, size=1.0,
          fee=-0.01, timestamp=NAN, token_id="t", exchange="kalshi", is_maker=True, multiplier=100.0)),
    ("feed snapshot defaults", lambda: q.FeedSnapshot(),
     dict(price=0.0, timestamp=0.0, source="", bid=0.0, ask=0.0, volume_24h=0.0, last_trade_size=0.0,
          last_trade_is_buy=False)),
    ("feed snapshot positional", lambda: q.FeedSnapshot(NAN, 1, "s", -1, INF, 2, 3, True),
     dict(price=NAN, timestamp=1.0, source="s", bid=-1.0, ask=INF, volume_24h=2.0, last_trade_size=3.0,
          last_trade_is_buy=True)),
    ("book defaults", lambda: q.OrderbookSnapshot(), dict(timestamp=0.0, source="")),
    ("book nan", lambda: q.OrderbookSnapshot(NAN, "src"), dict(timestamp=NAN, source="src")),
    ("outcome defaults", lambda: q.Outcome("North", "m7"),
     dict(name="North", market_id="m7", yes_token_id=None, no_token_id=None, yes_price=0.0)),
    ("outcome positional", lambda: q.Outcome("N", "m", "y", "n", 0.25),
     dict(name="N", market_id="m", yes_token_id="y", no_token_id="n", yes_price=0.25)),
    ("event defaults", lambda: q.Event("e1", "Derby", []),
     dict(id="e1", name="Derby", condition_id=None, neg_risk=False, exchange="polymarket", outcomes=[],
          expiry=None)),
    ("event positional", lambda: q.Event("e", "n", (), True, "kalshi", "c", "2030"),
     dict(id="e", name="n", condition_id="c", neg_risk=True, exchange="kalshi", expiry="2030")),
]


@pytest.mark.parametrize("label,make,expected", CONSTRUCTED, ids=[c[0] for c in CONSTRUCTED])
def test_constructed_fields(label, make, expected):
    obj = make()
    for attr, value in expected.items():
        got = getattr(obj, attr)
        assert same(got, value), (attr, got, value)


# ---- argument conversion errors ----------------------------------------------------------------

CONVERSION_ERRORS = [
    (lambda: req(price="x"), TypeError, "argument 'price': must be real number, not str"),
    (lambda: req(size=None), TypeError, "argument 'size': must be real number, not NoneType"),
    (lambda: req(side=None), TypeError, "argument 'side': 'NoneType' object cannot be converted to 'Side'"),
    (lambda: req(side=OrderSide.Buy), TypeError, "argument 'side': 'OrderSide' object cannot be converted to 'Side'"),
    (lambda: req(side=0), TypeError, "argument 'side': 'int' object cannot be converted to 'Side'"),
    (lambda: req(order_side=Side.Yes), TypeError,
     "argument 'order_side': 'Side' object cannot be converted to 'OrderSide'"),
    (lambda: req(order_type=None), TypeError,
     "argument 'order_type': 'NoneType' object cannot be converted to 'OrderType'"),
    (lambda: req(order_type=TimeInForce.GTC), TypeError,
     "argument 'order_type': 'TimeInForce' object cannot be converted to 'OrderType'"),
    (lambda: req(time_in_force=None), TypeError,
     "argument 'time_in_force': 'NoneType' object cannot be converted to 'TimeInForce'"),
    (lambda: req(post_only=None), TypeError, "argument 'post_only': 'NoneType' object cannot be converted to '"),
    (lambda: req(neg_risk=1), TypeError, "argument 'neg_risk': 'int' object cannot be converted to '"),
    (lambda: req(token_id=5), TypeError, "argument 'token_id': 'int' object cannot be converted to '"),
    (lambda: req(market_id=None), TypeError, "argument 'market_id': 'NoneType' object cannot be converted to '"),
    # conversions come before validation, and the first failing parameter wins
    (lambda: req(market_id="", side=None, size=0), TypeError, "argument 'side': "),
    (lambda: req(side=None, order_side=None, size="x"), TypeError, "argument 'side': "),
    (lambda: q.Fill("f", "o", "m", None, OrderSide.Buy, 0.5, 1), TypeError,
     "argument 'side': 'NoneType' object cannot be converted to 'Side'"),
    (lambda: q.Fill("f", "o", "m", Side.Yes, None, 0.5, 1), TypeError,
     "argument 'order_side': 'NoneType' object cannot be converted to 'OrderSide'"),
    (lambda: fill(is_maker=1), TypeError, "argument 'is_maker': 'int' object cannot be converted to '"),
    (lambda: fill(exchange=None), TypeError, "argument 'exchange': 'NoneType' object cannot be converted to '"),
    (lambda: fill(price=NAN, multiplier="x"), TypeError, "argument 'multiplier': must be real number, not str"),
    (lambda: q.Quote("0.1", 0.2, 1), TypeError, "argument 'bid': must be real number, not str"),
    (lambda: q.Quote(0.1, 0.2, None), TypeError, "argument 'size': must be real number, not NoneType"),
    (lambda: q.Market(None), TypeError, "argument 'id': 'NoneType' object cannot be converted to '"),
    (lambda: q.Market("m", None), TypeError, "argument 'name': 'NoneType' object cannot be converted to '"),
    (lambda: q.Market("m", slug=None), TypeError, "argument 'slug': 'NoneType' object cannot be converted to '"),
    (lambda: q.Market("m", exchange=None), TypeError,
     "argument 'exchange': 'NoneType' object cannot be converted to '"),
    (lambda: q.Market("m", active=None), TypeError, "argument 'active': 'NoneType' object cannot be converted to '"),
    (lambda: q.Market("m", active=1), TypeError, "argument 'active': 'int' object cannot be converted to '"),
    (lambda: q.Market("m", neg_risk=0), TypeError, "argument 'neg_risk': 'int' object cannot be converted to '"),
    (lambda: q.Market("m", strike_price="3"), TypeError, "argument 'strike_price': must be real number, not str"),
    (lambda: q.Market("m", ticker=b"T"), TypeError, "argument 'ticker': 'bytes' object cannot be converted to '"),
    (lambda: q.Market("\ud800"), UnicodeEncodeError, "'utf-8' codec can't encode"),
    (lambda: q.Outcome("n", "m", yes_price=None), TypeError, "argument 'yes_price': must be real number, not NoneType"),
    (lambda: q.Outcome("n", None), TypeError, "argument 'market_id': 'NoneType' object cannot be converted to '"),
    (lambda: q.Event("e", "n", "abc"), TypeError, "argument 'outcomes': "),
    (lambda: q.Event("e", "n", None), TypeError,
     "argument 'outcomes': 'NoneType' object cannot be converted to 'Sequence'"),
    (lambda: q.Event("e", "n", (o for o in [])), TypeError,
     "argument 'outcomes': 'generator' object cannot be converted to 'Sequence'"),
    (lambda: q.Event("e", "n", [q.Market("m")]), TypeError,
     "argument 'outcomes': 'Market' object cannot be converted to 'Outcome'"),
    (lambda: q.Event("e", "n", [], exchange=None), TypeError,
     "argument 'exchange': 'NoneType' object cannot be converted to '"),
    (lambda: q.Event("e", "n", [], neg_risk=None), TypeError,
     "argument 'neg_risk': 'NoneType' object cannot be converted to '"),
    (lambda: q.FeedSnapshot(last_trade_is_buy=None), TypeError,
     "argument 'last_trade_is_buy': 'NoneType' object cannot be converted to '"),
    (lambda: q.FeedSnapshot(source=None), TypeError, "argument 'source': 'NoneType' object cannot be converted to '"),
    (lambda: q.OrderbookSnapshot("x"), TypeError, "argument 'timestamp': must be real number, not str"),
    (lambda: q.RiskConfig(max_position_per_event="x"), TypeError,
     "argument 'max_position_per_event': must be real number, not str"),
]


@pytest.mark.parametrize("call,exc,prefix", CONVERSION_ERRORS)
def test_constructor_conversion_errors(call, exc, prefix):
    assert error_text(exc, call).startswith(prefix)


def test_str_refused_as_outcome_list_but_tuple_accepted():
    text = error_text(TypeError, lambda: q.Event("e", "n", "abc"))
    assert text.startswith("argument 'outcomes': ") and "str" in text
    assert q.Event("e", "n", (q.Outcome("A", "a"),)).outcome_names() == ["A"]


# ---- unsigned integer parameters ---------------------------------------------------------------

UNSIGNED = [
    ("rate_limit_sustained", 2**32, OverflowError, "out of range integral type conversion attempted"),
    ("rate_limit_burst", 2**32, OverflowError, "out of range integral type conversion attempted"),
    ("rate_limit_burst", Idx(2**32), OverflowError, "out of range integral type conversion attempted"),
    ("rate_limit_sustained", -1, OverflowError, "can't convert negative int to unsigned"),
    ("rate_limit_burst", 2**64, OverflowError, "int too big to convert"),
    ("dedup_window_ms", 2**64, OverflowError, "int too big to convert"),
    ("dedup_window_ms", -1, OverflowError, "can't convert negative int to unsigned"),
    ("rate_limit_sustained", 1.0, TypeError,
     "argument 'rate_limit_sustained': 'float' object cannot be interpreted as an integer"),
    ("rate_limit_burst", None, TypeError,
     "argument 'rate_limit_burst': 'NoneType' object cannot be interpreted as an integer"),
    ("dedup_window_ms", "5", TypeError, "argument 'dedup_window_ms': 'str' object cannot be interpreted as an integer"),
]


@pytest.mark.parametrize("param,value,exc,message", UNSIGNED)
def test_unsigned_parameters(param, value, exc, message):
    assert error_text(exc, lambda: q.RiskConfig(**{param: value})) == message


def test_unsigned_conversion_errors_precede_validation():
    # a zero rate limit would be a ValueError, but the overflow comes first
    assert error_text(OverflowError, lambda: q.RiskConfig(0, rate_limit_burst=2**32)) == \
        "out of range integral type conversion attempted"
    assert q.RiskConfig(dedup_window_ms=2**32).dedup_window_ms == 2**32


# ---- validation --------------------------------------------------------------------------------

QUOTE_ERRORS = [
    ((-0.1, NAN, 0), "Quote values must be finite"),
    ((0.1, 0.2, INF), "Quote values must be finite"),
    ((-INF, 0.2, 1), "Quote values must be finite"),
    ((-0.1, 0.5, 0), "Quote bid and ask must be non-negative"),
    ((0.6, -0.5, 1), "Quote bid and ask must be non-negative"),
    ((0.1, 0.2, 0), "Quote size must be positive"),
    ((0.1, 0.2, -0.0), "Quote size must be positive"),
    ((0.6, 0.5, 1), "Quote bid (0.6) must not exceed ask (0.5)"),
    ((1e21, 2, 1), "Quote bid (1000000000000000000000) must not exceed ask (2)"),
    ((0.1 + 0.2, 0.3, 1), "Quote bid (0.30000000000000004) must not exceed ask (0.3)"),
    ((1e-7, 0.0, 1), "Quote bid (0.0000001) must not exceed ask (0)"),
]

R = q.RiskConfig
RISK_ERRORS = [
    (lambda: R(max_position_per_market=0), "max_position_per_market must be positive and finite"),
    (lambda: R(max_position_per_market=-0.0), "max_position_per_market must be positive and finite"),
    (lambda: R(max_position_per_market=NAN), "max_position_per_market must be positive and finite"),
    (lambda: R(max_portfolio_notional=INF), "max_portfolio_notional must be positive and finite"),
    (lambda: R(max_daily_drawdown_pct=-5), "max_daily_drawdown_pct must be positive and finite"),
    (lambda: R(max_order_size=0.0), "max_order_size must be positive and finite"),
    (lambda: R(rate_limit_sustained=0), "rate_limit_sustained must be positive"),
    (lambda: R(rate_limit_burst=0), "rate_limit_burst must be positive"),
    (lambda: R(max_position_per_event=0.0), "max_position_per_event must be positive and finite"),
    (lambda: R(max_position_per_event=NAN), "max_position_per_event must be positive and finite"),
    (lambda: R(price_min=0), "price_min must be positive and finite"),
    (lambda: R(price_min=-INF), "price_min must be positive and finite"),
    (lambda: R(price_max=INF), "price_max must be positive and finite"),
    (lambda: R(price_min=0.5, price_max=0.5), "price_min (0.5) must be less than price_max (0.5)"),
    (lambda: R(price_min=2, price_max=1.25), "price_min (2) must be less than price_max (1.25)"),
    (lambda: R(price_min=1.5), "price_min (1.5) must be less than price_max (0.99)"),
    # the first failing check wins
    (lambda: R(max_order_size=0, price_min=0), "max_order_size must be positive and finite"),
    (lambda: R(rate_limit_sustained=0, max_position_per_market=-1), "max_position_per_market must be positive and finite"),
    (lambda: R(rate_limit_burst=0, rate_limit_sustained=0), "rate_limit_sustained must be positive"),
    (lambda: R(max_position_per_event=-1, rate_limit_burst=0), "rate_limit_burst must be positive"),
    (lambda: R(price_min=0, max_position_per_event=0), "max_position_per_event must be positive and finite"),
    (lambda: R(price_max=0, price_min=0), "price_min must be positive and finite"),
]

ORDER_REQUEST_ERRORS = [
    (lambda: req(market_id=""), "market_id must not be empty"),
    (lambda: req(size=0), "invalid size: 0 (must be finite and > 0)"),
    (lambda: req(size=-0.0), "invalid size: -0 (must be finite and > 0)"),
    (lambda: req(size=INF), "invalid size: inf (must be finite and > 0)"),
    (lambda: req(size=-2.5), "invalid size: -2.5 (must be finite and > 0)"),
    (lambda: req(price=-1), "invalid price: -1 (must be finite and >= 0)"),
    (lambda: req(price=NAN), "invalid price: NaN (must be finite and >= 0)"),
    (lambda: req(price=-INF), "invalid price: -inf (must be finite and >= 0)"),
    (lambda: req(price=-1e-7), "invalid price: -0.0000001 (must be finite and >= 0)"),
    (lambda: req(market_id="", price=-1), "market_id must not be empty"),
    (lambda: req(price=-1, size=0), "invalid price: -1 (must be finite and >= 0)"),
]

FILL_ERRORS = [
    (lambda: fill(price=-0.5), "invalid fill price: -0.5 (must be finite and >= 0)"),
    (lambda: fill(price=INF), "invalid fill price: inf (must be finite and >= 0)"),
    (lambda: fill(size=0), "invalid fill size: 0 (must be finite and > 0)"),
    (lambda: fill(size=NAN), "invalid fill size: NaN (must be finite and > 0)"),
    (lambda: fill(fee=NAN), "invalid fill fee: NaN (must be finite)"),
    (lambda: fill(fee=-INF), "invalid fill fee: -inf (must be finite)"),
    (lambda: fill(multiplier=0), "invalid fill multiplier: 0 (must be finite and > 0)"),
    (lambda: fill(multiplier=-0.0), "invalid fill multiplier: -0 (must be finite and > 0)"),
    (lambda: fill(multiplier=NAN), "invalid fill multiplier: NaN (must be finite and > 0)"),
    (lambda: fill(price=-1, size=0), "invalid fill price: -1 (must be finite and >= 0)"),
    (lambda: fill(size=0, fee=NAN), "invalid fill size: 0 (must be finite and > 0)"),
    (lambda: fill(fee=INF, multiplier=0), "invalid fill fee: inf (must be finite)"),
]

VALIDATION = ([(lambda a=a: q.Quote(*a), m) for a, m in QUOTE_ERRORS] + RISK_ERRORS + ORDER_REQUEST_ERRORS
              + FILL_ERRORS)


@pytest.mark.parametrize("call,message", VALIDATION)
def test_validation_messages(call, message):
    assert error_text(ValueError, call) == message


def test_values_on_the_boundaries_are_accepted():
    assert q.Quote(0.5, 0.5, 1).spread() == 0.0
    assert req(price=0.0).price == 0.0
    assert fill(price=0, fee=-0.01).fee == -0.01
    assert q.RiskConfig(dedup_window_ms=0, rate_limit_sustained=1, rate_limit_burst=1).dedup_window_ms == 0
    assert q.RiskConfig(price_min=0.98, price_max=0.99).price_min == 0.98
    assert fill(timestamp=-INF).timestamp == -INF


# ---- derived values ----------------------------------------------------------------------------


@pytest.mark.parametrize("bid,ask,spread,mid", [
    (0.5, 0.5, 0.0, 0.5),
    (0.45, 0.55, 0.55 - 0.45, (0.45 + 0.55) * 0.5),
    (0.1, 0.7, 0.7 - 0.1, (0.1 + 0.7) * 0.5),
    (0.0, 1e-300, 1e-300, 5e-301),
])
def test_quote_spread_and_mid(bid, ask, spread, mid):
    quote = q.Quote(bid, ask, 1)
    assert quote.spread() == spread and quote.mid() == mid


def test_position_and_order_methods():
    engine = q.Engine(paper_fee_rate=0.0, paper_partial_fill_ratio=0.5)
    oid = engine.submit_order(q.OrderRequest("m1", q.Side.Yes, q.OrderSide.Buy, 10, 0.4))
    engine.tick("m1", 0.4)
    (order,) = engine.open_orders()
    assert order.id == oid and order.is_open() and order.status == q.OrderStatus.PartiallyFilled
    engine.update_mark_price("m1", q.Side.Yes, 0.5)
    (pos,) = engine.positions()
    assert pos.notional() == pytest.approx(5 * 0.4)
    assert pos.total_pnl() == pytest.approx(pos.realized_pnl + pos.unrealized_pnl)
    assert pos.unrealized_pnl == pytest.approx((0.5 - 0.4) * 5)
    engine.cancel(oid)
    assert engine.open_orders() == []


# ---- representations ---------------------------------------------------------------------------

REPRS = [
    (lambda: q.Market("m1"), "Market(id='m1', name='', exchange='paper')"),
    (lambda: q.Market(""), "Market(id='', name='', exchange='paper')"),
    (lambda: q.Market("a'b", 'say "hi"\n', exchange="k\\x"), "Market(id='a'b', name='say \"hi\"\n', exchange='k\\x')"),
    (lambda: q.Quote(0.45, 0.55, 10), "Quote(bid=0.4500, ask=0.5500, size=10.0)"),
    # four and one decimals, ties of the exact binary value go to the even digit
    (lambda: q.Quote(0.03125, 0.09375, 0.25), "Quote(bid=0.0312, ask=0.0938, size=0.2)"),
    (lambda: q.Quote(0.00005, 0.00015, 0.75), "Quote(bid=0.0001, ask=0.0001, size=0.8)"),
    (lambda: q.Quote(1e20, 1e20, 0.05), "Quote(bid=100000000000000000000.0000, ask=100000000000000000000.0000, size=0.1)"),
    (lambda: req(), "OrderRequest(Yes Buy MKT-1 x 10.0 @ 0.5500)"),
    (lambda: req(side=Side.Long, order_side=OrderSide.Sell, size=1e20, price=-0.0),
     "OrderRequest(Long Sell MKT-1 x 100000000000000000000.0 @ -0.0000)"),
    (lambda: req(side=Side.No, size=0.05, price=0.99995), "OrderRequest(No Buy MKT-1 x 0.1 @ 1.0000)"),
    (lambda: fill(), "Fill(Yes Buy MKT-1 2.0 @ 0.5000)"),
    (lambda: q.Fill("f", "o", "M", Side.No, OrderSide.Sell, 0.12345, 0.25), "Fill(No Sell M 0.2 @ 0.1235)"),
    (lambda: q.FeedSnapshot(), "FeedSnapshot(price=0.0000, source='', bid=0.0000, ask=0.0000, vol=0)"),
    (lambda: q.FeedSnapshot(101.25, 0, "test:ABC", 101.2, 101.3, 15230.4),
     "FeedSnapshot(price=101.2500, source='test:ABC', bid=101.2000, ask=101.3000, vol=15230)"),
    (lambda: q.FeedSnapshot(NAN, volume_24h=2.5, bid=INF, ask=-INF),
     "FeedSnapshot(price=NaN, source='', bid=inf, ask=-inf, vol=2)"),
    (lambda: q.FeedSnapshot(-0.0, volume_24h=3.5), "FeedSnapshot(price=-0.0000, source='', bid=0.0000, ask=0.0000, vol=4)"),
    (lambda: q.FeedSnapshot(volume_24h=NAN), "FeedSnapshot(price=0.0000, source='', bid=0.0000, ask=0.0000, vol=NaN)"),
    (lambda: q.OrderbookSnapshot(5.0, "x"), "OrderbookSnapshot(bids=0 asks=0 spread=0.0000 mid=0.0000)"),
    (lambda: q.Outcome("North", "m7", yes_price=0.6), "Outcome(name='North', market_id='m7', yes_price=0.6000)"),
    (lambda: q.Event("e1", "Derby", [q.Outcome("A", "a")] * 3),
     "Event(id='e1', name='Derby', outcomes=3, exchange='polymarket')"),
    (lambda: q.Event("e'1", "", [], exchange="kalshi"), "Event(id='e'1', name='', outcomes=0, exchange='kalshi')"),
]


@pytest.mark.parametrize("make,text", REPRS)
def test_repr_and_str(make, text):
    obj = make()
    assert repr(obj) == text and str(obj) == text


def test_risk_config_prints_in_the_default_object_form():
    cfg = q.RiskConfig()
    assert re.fullmatch(r"<builtins\.RiskConfig object at 0x[0-9a-fA-F]+>", repr(cfg))
    assert str(cfg) == repr(cfg)


def test_records_compare_and_hash_by_identity():
    a, b = q.Market("m1"), q.Market("m1")
    assert a != b and not (a == b) and a == a
    assert hash(a) == object.__hash__(a)
    with pytest.raises(TypeError):
        a < b
    x, y = q.Quote(0.1, 0.2, 1), q.Quote(0.1, 0.2, 1)
    assert x != y and len({x, y}) == 2


# ---- order-book snapshots from Python are empty ------------------------------------------------


def test_empty_book_statistics():
    book = q.OrderbookSnapshot(1.5, "src")
    assert book.bids() == [] and book.asks() == []
    assert book.bid_depth_levels() == 0 and book.ask_depth_levels() == 0
    assert book.best_bid() is None and book.best_ask() is None
    for value, expected in [
        (book.spread(), 0.0), (book.mid(), 0.0), (book.vwap_mid(), 0.0), (book.vwap_mid(0), 0.0),
        (book.imbalance(), 0.5), (book.imbalance(0), 0.5), (book.imbalance(levels=2**64 - 1), 0.5),
        (book.bid_depth(), -0.0), (book.ask_depth(None), -0.0), (book.bid_depth(0), -0.0),
        (book.ask_depth(levels=3), -0.0),
    ]:
        assert same(value, expected), (value, expected)
    for r in (0.1, 0, NAN, INF):
        assert book.depth_within(r) == (0.0, 0.0)
    assert book.bids() is not book.bids()


@pytest.mark.parametrize("call,exc,message", [
    (lambda b: b.vwap_mid(-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda b: b.imbalance(2**64), OverflowError, "int too big to convert"),
    (lambda b: b.bid_depth(-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda b: b.vwap_mid(None), TypeError, "argument 'levels': 'NoneType' object cannot be interpreted as an integer"),
    (lambda b: b.imbalance(None), TypeError, "argument 'levels': 'NoneType' object cannot be interpreted as an integer"),
    (lambda b: b.ask_depth(1.0), TypeError, "argument 'levels': 'float' object cannot be interpreted as an integer"),
    (lambda b: b.depth_within("x"), TypeError, "argument 'price_range': must be real number, not str"),
    (lambda b: b.depth_within(None), TypeError, "argument 'price_range': must be real number, not NoneType"),
])
def test_book_method_argument_errors(call, exc, message):
    assert error_text(exc, lambda: call(q.OrderbookSnapshot())) == message


# ---- outcomes: price clamped by the constructor only ----------------------------------------------


@pytest.mark.parametrize("given,stored", [
    (0.6, 0.6), (1.0, 1.0), (0, 0.0), (1, 1.0), (1.5, 1.0), (-0.2, 0.0), (NAN, 0.0), (INF, 0.0), (-INF, 0.0),
    (-0.0, -0.0), (5e-324, 5e-324), (1.0000000000000002, 1.0), (2**1000, 1.0),
])
def test_outcome_constructor_sanitises_the_price(given, stored):
    assert same(q.Outcome("n", "m", yes_price=given).yes_price, stored)


def test_outcome_constructor_default_price():
    assert same(q.Outcome("n", "m").yes_price, 0.0)


@pytest.mark.parametrize("given,stored,shown", [
    (1.5, 1.5, "1.5000"), (-0.2, -0.2, "-0.2000"), (NAN, NAN, "NaN"), (INF, INF, "inf"), (-INF, -INF, "-inf"),
    (-0.0, -0.0, "-0.0000"), (7, 7.0, "7.0000"), (0.00005, 0.00005, "0.0001"),
])
def test_outcome_setter_stores_the_price_unchanged(given, stored, shown):
    o = q.Outcome("North", "m7", yes_price=0.5)
    o.yes_price = given
    assert same(o.yes_price, stored)
    assert repr(o) == f"Outcome(name='North', market_id='m7', yes_price={shown})"


# ---- token id by side ----------------------------------------------------------------------------

TOKEN_CASES = [
    ("y", "n", {Side.Yes: "y", Side.No: "n", Side.Long: None}),
    (None, "n", {Side.Yes: None, Side.No: "n", Side.Long: None}),
    ("y", None, {Side.Yes: "y", Side.No: None, Side.Long: None}),
    (None, None, {Side.Yes: None, Side.No: None, Side.Long: None}),
    ("", "", {Side.Yes: "", Side.No: "", Side.Long: None}),
]


@pytest.mark.parametrize("yes,no,expected", TOKEN_CASES)
@pytest.mark.parametrize("kind", ["Market", "Outcome"])
def test_token_id_by_side(kind, yes, no, expected):
    obj = (q.Market("m", yes_token_id=yes, no_token_id=no) if kind == "Market"
           else q.Outcome("n", "m", yes_token_id=yes, no_token_id=no))
    for side, token in expected.items():
        assert obj.token_id(side) == token
        assert obj.token_id(side=side) == token


@pytest.mark.parametrize("kind", ["Market", "Outcome"])
@pytest.mark.parametrize("bad,qualname", [(None, "NoneType"), ("Yes", "str"), (0, "int"), (OrderSide.Buy, "OrderSide")])
def test_token_id_refuses_what_is_not_a_side(kind, bad, qualname):
    obj = q.Market("m", yes_token_id="y") if kind == "Market" else q.Outcome("n", "m", yes_token_id="y")
    assert error_text(TypeError, lambda: obj.token_id(bad)) == \
        f"argument 'side': '{qualname}' object cannot be converted to 'Side'"


def test_token_id_follows_assignments():
    m = q.Market("m", yes_token_id="y")
    m.yes_token_id = None
    m.no_token_id = "n2"
    assert m.token_id(Side.Yes) is None and m.token_id(Side.No) == "n2"


# ---- events ------------------------------------------------------------------------------------


def test_empty_event():
    ev = q.Event("e", "n", [])
    assert ev.outcome_count() == 0 and ev.outcome_names() == [] and ev.to_markets() == []
    assert ev.outcome_by_name("") is None and ev.outcome_by_name("A") is None
    assert repr(ev).endswith("outcomes=0, exchange='polymarket')")


def test_outcome_lookup_is_exact_and_takes_the_first_match():
    ev = q.Event("e", "n", [q.Outcome("A", "first", yes_price=0.1), q.Outcome("b", "x"),
                            q.Outcome("A", "second", yes_price=0.2), q.Outcome("Ä", "u")])
    assert ev.outcome_count() == 4
    assert ev.outcome_names() == ["A", "b", "A", "Ä"]
    found = ev.outcome_by_name("A")
    assert type(found) is q.Outcome and (found.market_id, found.yes_price) == ("first", 0.1)
    assert ev.outcome_by_name(name="Ä").market_id == "u"
    for miss in ("a", " A", "A ", "B", "", "A\x00"):
        assert ev.outcome_by_name(miss) is None
    assert [m.name for m in ev.to_markets()] == ["n - A", "n - b", "n - A", "n - Ä"]
    assert error_text(TypeError, lambda: ev.outcome_by_name(None)).startswith(
        "argument 'name': 'NoneType' object cannot be converted to '")


MARKET_FIELDS = ["id", "name", "slug", "exchange", "expiry", "active", "yes_token_id", "no_token_id",
                 "condition_id", "neg_risk", "ticker", "event_id", "outcome_name", "asset_class", "underlying",
                 "strike_price", "option_type", "multiplier"]


@pytest.mark.parametrize("event,outcomes,expected", [
    (dict(id="ev-1", name="Derby", condition_id="c1"),
     [q.Outcome("North", "m7", yes_token_id="t1", yes_price=0.6)],
     [dict(id="m7", name="Derby - North", slug="m7", exchange="polymarket", expiry=None, active=True,
           yes_token_id="t1", no_token_id=None, condition_id="c1", neg_risk=False, ticker=None, event_id="ev-1",
           outcome_name="North", asset_class=None, underlying=None, strike_price=None, option_type=None,
           multiplier=None)]),
    (dict(id="e2", name="", neg_risk=True, exchange="kalshi", expiry="2030-01-01"),
     [q.Outcome("A", "ma", no_token_id="na"), q.Outcome("", "")],
     [dict(id="ma", name=" - A", slug="ma", exchange="kalshi", expiry="2030-01-01", active=True,
           yes_token_id=None, no_token_id="na", condition_id=None, neg_risk=True, ticker=None, event_id="e2",
           outcome_name="A", asset_class=None, underlying=None, strike_price=None, option_type=None,
           multiplier=None),
      dict(id="", name=" - ", slug="", exchange="kalshi", expiry="2030-01-01", active=True, yes_token_id=None,
           no_token_id=None, condition_id=None, neg_risk=True, ticker=None, event_id="e2", outcome_name="",
           asset_class=None, underlying=None, strike_price=None, option_type=None, multiplier=None)]),
])
def test_to_markets(event, outcomes, expected):
    ev = q.Event(outcomes=outcomes, **event)
    markets = ev.to_markets()
    assert type(markets) is list and all(type(m) is q.Market for m in markets)
    assert [{f: getattr(m, f) for f in MARKET_FIELDS} for m in markets] == expected
    markets[0].event_id = "changed"
    assert ev.to_markets()[0].event_id == event["id"]


def test_event_setters_feed_the_methods():
    ev = q.Event("e", "Derby", [q.Outcome("A", "a")])
    ev.name = "Race"
    ev.exchange = "kalshi"
    ev.outcomes = [q.Outcome("B", "b"), q.Outcome("C", "c")]
    assert ev.outcome_count() == 2 and ev.outcome_names() == ["B", "C"]
    assert [(m.name, m.exchange) for m in ev.to_markets()] == [("Race - B", "kalshi"), ("Race - C", "kalshi")]
    assert repr(ev) == "Event(id='e', name='Race', outcomes=2, exchange='kalshi')"


def test_event_and_market_exchange_defaults_differ():
    assert q.Event("e", "n", []).exchange == "polymarket"
    assert q.Market("m").exchange == "paper"


def test_numpy_bools_and_numbers_are_accepted():
    np = pytest.importorskip("numpy")
    m = q.Market("m", active=np.bool_(False))
    m.neg_risk = np.True_
    assert m.active is False and m.neg_risk is True
    assert q.Quote(np.float64(0.1), 0.2, np.int64(3)).size == 3.0
    assert error_text(TypeError, lambda: q.Market("m", active=np.int64(1))).startswith(
        "argument 'active': 'int64' object cannot be converted to '")
    # numpy's bool is known by its type object: a class that takes its name is not
    impostor = type("numpy.bool_", (), {"__bool__": lambda self: True})
    assert error_text(TypeError, lambda: q.Market("m", active=impostor())) == (
        "argument 'active': 'numpy.bool_' object cannot be converted to 'bool'")
