"""Class mechanics of the trading classes: type objects (module, no
subclassing, no instance dict, no weak references, no constructor), class and
method docstrings with their text signatures, property descriptors, getters
that hand out new objects, setters that convert before they borrow, reference
counts that stay put, and the argument-binding TypeErrors of constructors and
methods."""
import gc
import inspect
import math
import os
import subprocess
import sys
import weakref

import pytest

import _quorvel as q

Side, OrderSide, OrderType, TimeInForce = q.Side, q.OrderSide, q.OrderType, q.TimeInForce

# class -> (text signature or None, __doc__)
CLASS_DOCS = {
    "Side": (None, "Side of an instrument (prediction market outcome or asset direction)."),
    "OrderSide": (None, "Buy or Sell direction."),
    "OrderType": (None, "Order type."),
    "TimeInForce": (None, "Time in force."),
    "OrderStatus": (None, "Order status."),
    "AlertLevel": (None, "Alert level for risk events."),
    "AssetClass": (None, "Asset class of the instrument."),
    "OptionType": (None, "Option type (call or put)."),
    "Market": (
        '(id, name="", slug="", exchange="paper", expiry=None, active=True, yes_token_id=None, '
        "no_token_id=None, condition_id=None, neg_risk=False, ticker=None, event_id=None, outcome_name=None, "
        "asset_class=None, underlying=None, strike_price=None, option_type=None, multiplier=None)",
        "A prediction market.",
    ),
    "Quote": ("(bid, ask, size)", "A quote (bid + ask at a size)."),
    "RiskConfig": (
        "(max_position_per_market=100.0, max_portfolio_notional=1000.0, max_daily_drawdown_pct=5.0, "
        "max_order_size=50.0, rate_limit_sustained=50, rate_limit_burst=300, dedup_window_ms=1000, "
        "max_position_per_event=None, price_min=0.01, price_max=0.99)",
        "Risk configuration for the engine.",
    ),
    "OrderRequest": (
        "(market_id, side, order_side, size, price, order_type=..., time_in_force=..., post_only=True, "
        "token_id=None, neg_risk=False)",
        "An order request (input to the engine).",
    ),
    "Order": (None, "An order with current state."),
    "Position": (None, "A position in a market."),
    "Fill": (
        '(fill_id, order_id, market_id, side, order_side, price, size, fee=0.0, timestamp=0.0, token_id=None, '
        'exchange="", is_maker=False, multiplier=1.0)',
        "A fill event.",
    ),
    "EngineStatus": (None, "Engine status snapshot."),
    "TriggerType": (None, "Type of contingent order trigger."),
    "ContingentOrder": (None, "A contingent order (stop-loss or take-profit) that triggers at a price level."),
    "FeedSnapshot": (
        '(price=0.0, timestamp=0.0, source="", bid=0.0, ask=0.0, volume_24h=0.0, last_trade_size=0.0, '
        "last_trade_is_buy=False)",
        "Snapshot of a single feed's latest data.",
    ),
    "FeedMetrics": (None, "Per-feed connection metrics."),
    "OrderbookSnapshot": (
        '(timestamp=0.0, source="")',
        "Full L2 orderbook snapshot for a single instrument.\n\n"
        "Bids sorted descending by price, asks sorted ascending by price.",
    ),
    "Outcome": (
        "(name, market_id, yes_token_id=None, no_token_id=None, yes_price=0.0)",
        "One named outcome in a multi-outcome event. Each outcome is a binary contract.",
    ),
    "Event": (
        '(id, name, outcomes, neg_risk=False, exchange="polymarket", condition_id=None, expiry=None)',
        "Groups outcomes under a shared condition_id for multi-outcome events.",
    ),
}
ALL_CLASSES = list(CLASS_DOCS)
NO_CONSTRUCTOR = [name for name, (sig, _) in CLASS_DOCS.items() if sig is None]

# class -> properties in declaration order; settable classes marked below
PROPERTIES = {
    "Market": ["id", "name", "slug", "exchange", "expiry", "active", "yes_token_id", "no_token_id",
               "condition_id", "neg_risk", "ticker", "event_id", "outcome_name", "asset_class", "underlying",
               "strike_price", "option_type", "multiplier"],
    "Quote": ["bid", "ask", "size"],
    "RiskConfig": ["max_position_per_market", "max_portfolio_notional", "max_daily_drawdown_pct",
                   "max_order_size", "rate_limit_sustained", "rate_limit_burst", "dedup_window_ms",
                   "max_position_per_event", "price_min", "price_max"],
    "OrderRequest": ["market_id", "side", "order_side", "size", "price", "order_type", "time_in_force",
                     "post_only", "token_id", "neg_risk"],
    "Order": ["id", "market_id", "side", "order_side", "price", "size", "filled_size", "remaining_size",
              "order_type", "time_in_force", "status", "created_at", "status_reason", "exchange",
              "amendment_count", "token_id", "neg_risk"],
    "Position": ["market_id", "side", "size", "avg_entry_price", "realized_pnl", "unrealized_pnl", "token_id",
                 "exchange", "multiplier"],
    "Fill": ["fill_id", "order_id", "market_id", "side", "order_side", "price", "size", "fee", "timestamp",
             "token_id", "exchange", "is_maker", "multiplier"],
    "EngineStatus": ["running", "kill_switch_active", "kill_switch_reason", "open_orders", "active_positions",
                     "total_realized_pnl", "total_unrealized_pnl", "daily_pnl", "uptime_secs"],
    "ContingentOrder": ["id", "trigger_type", "market_id", "side", "order_side", "size", "trigger_price",
                        "trigger_pnl", "linked_order_id", "exchange", "triggered", "child_order_id", "token_id",
                        "neg_risk"],
    "FeedSnapshot": ["price", "timestamp", "source", "bid", "ask", "volume_24h", "last_trade_size",
                     "last_trade_is_buy"],
    "FeedMetrics": ["update_count", "error_count", "last_update_time", "last_error", "is_connected",
                    "reconnect_count"],
    "OrderbookSnapshot": ["timestamp", "source"],
    "Outcome": ["name", "market_id", "yes_token_id", "no_token_id", "yes_price"],
    "Event": ["id", "name", "condition_id", "neg_risk", "exchange", "outcomes", "expiry"],
}
SETTABLE = {"Market", "Event", "Outcome"}
EXCHANGE_EXAMPLES = '(e.g., "polymarket", "kalshi", "paper").'
MULTIPLIER_DOC = "Contract multiplier (1.0 for stocks/prediction markets, 100.0 for equity options)."
PROPERTY_DOCS = {
    ("OrderRequest", "token_id"): "Token ID for on-chain exchanges (e.g., Polymarket token_id).\n"
                                  "If set, this is used as the tokenID in signed orders instead of market_id.",
    ("OrderRequest", "neg_risk"): "Whether this market uses neg-risk (determines contract address for Polymarket).",
    ("Order", "exchange"): "Exchange this order was submitted to " + EXCHANGE_EXAMPLES,
    ("Order", "amendment_count"): "Number of times this order has been amended.",
    ("Order", "token_id"): "Token ID for on-chain exchanges (preserved for amendment).",
    ("Order", "neg_risk"): "Whether this market uses neg-risk (preserved for amendment).",
    ("Fill", "exchange"): "Exchange this fill came from " + EXCHANGE_EXAMPLES,
    ("Fill", "is_maker"): "Whether this fill was a maker (added liquidity) or taker (removed liquidity).",
    ("Fill", "multiplier"): MULTIPLIER_DOC,
    ("Position", "exchange"): "Exchange this position is on " + EXCHANGE_EXAMPLES,
    ("Position", "multiplier"): MULTIPLIER_DOC,
    ("Market", "event_id"): "Event ID if this market is an outcome in a multi-outcome event.",
    ("Market", "outcome_name"): 'Outcome name within the event (e.g., "Velmora").',
    ("RiskConfig", "max_position_per_event"):
        "Max total position across all outcome markets in an event. None = disabled.",
    ("RiskConfig", "price_min"): "Minimum valid limit-order price (default 0.01 for prediction markets).",
    ("RiskConfig", "price_max"): "Maximum valid limit-order price (default 0.99 for prediction markets).",
}
UNDOCUMENTED = [(c, p) for c, props in PROPERTIES.items() for p in props if (c, p) not in PROPERTY_DOCS]

# (class, method) -> (__text_signature__, __doc__)
METHOD_DOCS = {
    ("Market", "token_id"): ("($self, side)", None),
    ("Outcome", "token_id"): ("($self, side)", None),
    ("Quote", "spread"): ("($self)", None),
    ("Quote", "mid"): ("($self)", None),
    ("Order", "is_open"): ("($self)", None),
    ("Position", "total_pnl"): ("($self)", None),
    ("Position", "notional"): ("($self)", None),
    ("EngineStatus", "total_pnl"): ("($self)", None),
    ("Event", "outcome_count"): ("($self)", None),
    ("Event", "outcome_names"): ("($self)", None),
    ("Event", "outcome_by_name"): ("($self, name)", None),
    ("Event", "to_markets"): (
        "($self)", "Convert each outcome into a standard Market with event_id and outcome_name set."),
    ("OrderbookSnapshot", "bids"): (
        "($self)", "All bid levels as list of (price, size) tuples, descending by price."),
    ("OrderbookSnapshot", "asks"): (
        "($self)", "All ask levels as list of (price, size) tuples, ascending by price."),
    ("OrderbookSnapshot", "bid_depth_levels"): ("($self)", "Number of bid levels."),
    ("OrderbookSnapshot", "ask_depth_levels"): ("($self)", "Number of ask levels."),
    ("OrderbookSnapshot", "best_bid"): ("($self)", "Best bid (price, size) or None."),
    ("OrderbookSnapshot", "best_ask"): ("($self)", "Best ask (price, size) or None."),
    ("OrderbookSnapshot", "spread"): ("($self)", "Spread: best_ask - best_bid. Returns 0.0 if no levels."),
    ("OrderbookSnapshot", "mid"): ("($self)", "Mid price: (best_bid + best_ask) / 2. Returns 0.0 if no levels."),
    ("OrderbookSnapshot", "vwap_mid"): ("($self, levels=5)", "Volume-weighted mid price using top N levels."),
    ("OrderbookSnapshot", "imbalance"): (
        "($self, levels=5)",
        "Order book imbalance: bid_size / (bid_size + ask_size) for top N levels.\n"
        "Returns 0.5 (balanced) if no data. >0.5 = buy pressure, <0.5 = sell pressure."),
    ("OrderbookSnapshot", "bid_depth"): ("($self, levels=None)", "Total bid depth (size) across top N levels."),
    ("OrderbookSnapshot", "ask_depth"): ("($self, levels=None)", "Total ask depth (size) across top N levels."),
    ("OrderbookSnapshot", "depth_within"): (
        "($self, price_range)",
        "Cumulative depth at a given price deviation from mid.\nReturns (bid_depth_within, ask_depth_within)."),
}


def outcome(name="North", market_id="m7", **kw):
    return q.Outcome(name, market_id, **kw)


# One instance per class that Python can make.
FACTORIES = {
    "Side": lambda: Side.Yes,
    "Market": lambda: q.Market("m1", "Name", strike_price=1.5),
    "Quote": lambda: q.Quote(0.45, 0.55, 10.0),
    "RiskConfig": lambda: q.RiskConfig(),
    "OrderRequest": lambda: q.OrderRequest("MKT-1", Side.Yes, OrderSide.Buy, 10.0, 0.55),
    "Fill": lambda: q.Fill("f1", "o1", "MKT-1", Side.Yes, OrderSide.Buy, 0.5, 2.0),
    "FeedSnapshot": lambda: q.FeedSnapshot(101.25, source="test:ABC"),
    "OrderbookSnapshot": lambda: q.OrderbookSnapshot(1.0, "book"),
    "Outcome": lambda: outcome(yes_price=0.6),
    "Event": lambda: q.Event("e1", "Derby", [outcome(), outcome("South", "m8")]),
}


def state(obj, attrs):
    """Attribute values read back, with outcomes compared by their fields."""
    out = {}
    for a in attrs:
        v = getattr(obj, a)
        if isinstance(v, list):
            v = [(o.name, o.market_id, o.yes_token_id, o.no_token_id, o.yes_price) for o in v]
        out[a] = v
    return out


def error_text(exc_type, fn):
    with pytest.raises(exc_type) as info:
        fn()
    return str(info.value)


# ---- type objects ---------------------------------------------------------------------------


@pytest.mark.parametrize("name", ALL_CLASSES)
def test_type_object_identity_and_no_subclassing(name):
    cls = getattr(q, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name and cls.__qualname__ == name
    assert repr(cls) == f"<class 'builtins.{name}'>"
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        object.__new__(cls)  # no way around the constructor to an uninitialised record
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


@pytest.mark.parametrize("name", sorted(FACTORIES))
def test_instances_have_no_dict_no_weakref_and_are_untracked(name):
    obj = FACTORIES[name]()
    assert type(obj) is getattr(q, name)
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.undeclared = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)
    assert not gc.is_tracked(obj)


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
def test_classes_without_constructor_refuse_any_call(name):
    cls = getattr(q, name)
    for args, kwargs in [((), {}), ((0,), {}), ((), {"id": "x"})]:
        assert error_text(TypeError, lambda: cls(*args, **kwargs)) == f"No constructor defined for {name}"


# ---- docstrings and text signatures --------------------------------------------------------


@pytest.mark.parametrize("name", ALL_CLASSES)
def test_class_doc_and_text_signature(name):
    cls = getattr(q, name)
    signature, doc = CLASS_DOCS[name]
    assert cls.__doc__ == doc
    assert cls.__text_signature__ == signature
    if signature is None:
        with pytest.raises(ValueError):
            inspect.signature(cls)
        return
    params = list(inspect.signature(cls).parameters.values())
    expected = [p.split("=")[0] for p in signature[1:-1].split(", ")]
    assert [p.name for p in params] == expected
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    required = [p.name for p in params if p.default is inspect.Parameter.empty]
    assert required == [p for p in signature[1:-1].split(", ") if "=" not in p]


def test_signature_defaults_read_back_through_inspect():
    params = inspect.signature(q.OrderRequest).parameters
    assert params["order_type"].default is Ellipsis and params["time_in_force"].default is Ellipsis
    assert params["post_only"].default is True and params["token_id"].default is None
    assert inspect.signature(q.Market).parameters["exchange"].default == "paper"
    assert inspect.signature(q.RiskConfig).parameters["dedup_window_ms"].default == 1000


@pytest.mark.parametrize("cls_name,method", list(METHOD_DOCS))
def test_method_doc_and_text_signature(cls_name, method):
    fn = getattr(getattr(q, cls_name), method)
    signature, doc = METHOD_DOCS[(cls_name, method)]
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc


@pytest.mark.parametrize("cls_name", list(PROPERTIES))
def test_properties_are_exactly_the_declared_fields(cls_name):
    cls = getattr(q, cls_name)
    found = {n for n, v in vars(cls).items() if inspect.isgetsetdescriptor(v)}
    assert found == set(PROPERTIES[cls_name])
    # the levels of a book are methods, not properties
    if cls_name == "OrderbookSnapshot":
        assert callable(q.OrderbookSnapshot().bids)


@pytest.mark.parametrize("cls_name,prop", list(PROPERTY_DOCS))
def test_property_doc_texts(cls_name, prop):
    assert getattr(getattr(q, cls_name), prop).__doc__ == PROPERTY_DOCS[(cls_name, prop)]


def test_undocumented_properties_have_an_empty_doc():
    wrong = [(c, p) for c, p in UNDOCUMENTED if getattr(getattr(q, c), p).__doc__ != ""]
    assert wrong == []


# ---- getters hand out new objects -------------------------------------------------------------


def test_enum_fields_read_as_new_members_equal_to_the_class_attribute():
    req = FACTORIES["OrderRequest"]()
    first, second = req.side, req.side
    assert first == Side.Yes and first is not Side.Yes and first is not second
    assert type(first) is Side
    assert req.order_type == OrderType.Limit and req.order_type is not OrderType.Limit
    fill = FACTORIES["Fill"]()
    assert fill.order_side == OrderSide.Buy and fill.order_side is not OrderSide.Buy


def test_text_and_float_fields_read_as_new_objects():
    m = q.Market("market-one", strike_price=1.5)
    assert m.id == "market-one" and m.id is not m.id
    assert m.strike_price is not m.strike_price


def test_event_outcomes_are_copies_both_ways():
    passed = outcome(yes_price=0.6)
    ev = q.Event("e1", "Derby", [passed])
    passed.yes_price = 0.9
    passed.name = "Changed"

    first, second = ev.outcomes, ev.outcomes
    assert first is not second and first[0] is not second[0]
    first[0].yes_price = 0.1
    first[0].name = "Other"
    first.append(outcome("South"))
    del second[0]
    assert state(ev, ["outcomes"]) == {"outcomes": [("North", "m7", None, None, 0.6)]}

    found = ev.outcome_by_name("North")
    found.yes_price = 0.2
    assert ev.outcomes[0].yes_price == 0.6
    markets = ev.to_markets()
    markets[0].name = "edited"
    assert ev.to_markets()[0].name == "Derby - North" and ev.to_markets()[0] is not markets[0]

    replacement = outcome("West", "m9")
    ev.outcomes = (replacement,)
    replacement.name = "East"
    assert ev.outcome_names() == ["West"]


# ---- setters ----------------------------------------------------------------------------------

SETTER_OK = [
    ("Market", "id", "m2", "m2"),
    ("Market", "name", "Other", "Other"),
    ("Market", "slug", "", ""),
    ("Market", "exchange", "kalshi", "kalshi"),
    ("Market", "expiry", "2030-01-01", "2030-01-01"),
    ("Market", "expiry", None, None),
    ("Market", "active", False, False),
    ("Market", "yes_token_id", None, None),
    ("Market", "no_token_id", "n-tok", "n-tok"),
    ("Market", "neg_risk", True, True),
    ("Market", "outcome_name", "North", "North"),
    ("Market", "asset_class", "whatever", "whatever"),
    ("Market", "strike_price", 5, 5.0),
    ("Market", "strike_price", None, None),
    ("Market", "multiplier", float("inf"), float("inf")),
    ("Event", "id", "e2", "e2"),
    ("Event", "condition_id", "c9", "c9"),
    ("Event", "neg_risk", True, True),
    ("Event", "exchange", "kalshi", "kalshi"),
    ("Event", "expiry", "2030", "2030"),
    ("Event", "outcomes", [], []),
    ("Outcome", "name", "South", "South"),
    ("Outcome", "yes_token_id", "y", "y"),
    ("Outcome", "no_token_id", None, None),
    ("Outcome", "yes_price", 1.5, 1.5),
    ("Outcome", "yes_price", True, 1.0),
]


@pytest.mark.parametrize("cls_name,attr,value,expected", SETTER_OK)
def test_setter_stores_the_converted_value_and_touches_nothing_else(cls_name, attr, value, expected):
    obj = FACTORIES[cls_name]()
    others = [a for a in PROPERTIES[cls_name] if a != attr]
    before = state(obj, others)
    setattr(obj, attr, value)
    got = getattr(obj, attr)
    assert got == expected and type(got) is type(expected)
    assert state(obj, others) == before


SETTER_BAD = [
    ("Market", "id", None, TypeError, "argument 'id': 'NoneType' object cannot be converted to '"),
    ("Market", "name", 5, TypeError, "argument 'name': 'int' object cannot be converted to '"),
    ("Market", "exchange", None, TypeError, "argument 'exchange': 'NoneType' object cannot be converted to '"),
    ("Market", "expiry", 1.5, TypeError, "argument 'expiry': 'float' object cannot be converted to '"),
    ("Market", "active", 1, TypeError, "argument 'active': 'int' object cannot be converted to '"),
    ("Market", "active", None, TypeError, "argument 'active': 'NoneType' object cannot be converted to '"),
    ("Market", "neg_risk", 0, TypeError, "argument 'neg_risk': 'int' object cannot be converted to '"),
    ("Market", "strike_price", "3", TypeError, "argument 'strike_price': must be real number, not str"),
    ("Market", "id", "a\ud800", UnicodeEncodeError, "'utf-8' codec can't encode"),
    ("Event", "name", b"x", TypeError, "argument 'name': 'bytes' object cannot be converted to '"),
    ("Event", "outcomes", "abc", TypeError, "argument 'outcomes': "),
    ("Event", "outcomes", 5, TypeError, "argument 'outcomes': 'int' object cannot be converted to 'Sequence'"),
    ("Event", "outcomes", {1: 2}, TypeError, "argument 'outcomes': 'dict' object cannot be converted to 'Sequence'"),
    ("Event", "outcomes", [None], TypeError,
     "argument 'outcomes': 'NoneType' object cannot be converted to 'Outcome'"),
    ("Event", "outcomes", ["North"], TypeError, "argument 'outcomes': 'str' object cannot be converted to 'Outcome'"),
    ("Outcome", "yes_price", None, TypeError, "argument 'yes_price': must be real number, not NoneType"),
    ("Outcome", "market_id", None, TypeError, "argument 'market_id': 'NoneType' object cannot be converted to '"),
]


@pytest.mark.parametrize("cls_name,attr,value,exc,prefix", SETTER_BAD)
def test_failed_assignment_names_the_attribute_and_changes_nothing(cls_name, attr, value, exc, prefix):
    obj = FACTORIES[cls_name]()
    before = state(obj, PROPERTIES[cls_name])
    with pytest.raises(exc) as info:
        setattr(obj, attr, value)
    assert type(info.value) is exc
    assert str(info.value).startswith(prefix)
    assert state(obj, PROPERTIES[cls_name]) == before
    setattr(obj, attr, getattr(obj, attr))  # not left borrowed


def test_failed_outcomes_assignment_keeps_the_old_list_after_partial_conversion():
    ev = FACTORIES["Event"]()
    before = state(ev, ["outcomes"])
    with pytest.raises(TypeError, match=r"^argument 'outcomes': 'int' object cannot be converted to 'Outcome'$"):
        ev.outcomes = [outcome("A"), outcome("B"), 3]
    assert state(ev, ["outcomes"]) == before


@pytest.mark.parametrize("cls_name,attr", [(c, a) for c in sorted(SETTABLE) for a in PROPERTIES[c]])
def test_deleting_a_settable_attribute_is_refused(cls_name, attr):
    obj = FACTORIES[cls_name]()
    before = state(obj, PROPERTIES[cls_name])
    assert error_text(AttributeError, lambda: delattr(obj, attr)) == "can't delete attribute"
    assert state(obj, PROPERTIES[cls_name]) == before


@pytest.mark.parametrize("cls_name", sorted(set(FACTORIES) - SETTABLE - {"Side"}))
def test_read_only_classes_refuse_assignment_and_deletion(cls_name):
    obj = FACTORIES[cls_name]()
    attrs = PROPERTIES[cls_name]
    before = state(obj, attrs)
    for attr in attrs:
        with pytest.raises(AttributeError):
            setattr(obj, attr, getattr(obj, attr))
        with pytest.raises(AttributeError):
            delattr(obj, attr)
    assert state(obj, attrs) == before


# ---- conversion runs before the exclusive borrow ------------------------------------------------


class ReentrantFloat:
    """A number whose conversion reads and writes the record being assigned."""

    def __init__(self, target, value, action):
        self.target, self.value, self.action, self.seen = target, value, action, None

    def __float__(self):
        self.seen = self.action(self.target)
        return self.value


def test_setter_value_conversion_may_read_and_write_the_same_record():
    m = q.Market("m1", "Name", strike_price=1.0)

    def touch(market):
        seen = (market.strike_price, repr(market), market.token_id(Side.Yes))
        market.name = "inner"            # a nested setter: no borrow is held yet
        market.strike_price = 7.0        # overwritten by the outer assignment
        return seen

    value = ReentrantFloat(m, 2.0, touch)
    m.strike_price = value
    assert value.seen == (1.0, "Market(id='m1', name='Name', exchange='paper')", None)
    assert m.strike_price == 2.0 and m.name == "inner"
    m.multiplier = 3.0  # flag back to free
    assert m.multiplier == 3.0


def test_outcome_setter_conversion_may_read_the_outcome():
    o = outcome(yes_price=0.25)
    value = ReentrantFloat(o, 0.75, lambda t: (t.yes_price, t.token_id(Side.No)))
    o.yes_price = value
    assert value.seen == (0.25, None) and o.yes_price == 0.75


class Boom(Exception):
    pass


@pytest.mark.parametrize("raised,expected_type,expected_text", [
    (Boom("boom"), Boom, "boom"),
    (TypeError("boom"), TypeError, "argument 'strike_price': boom"),
    (OverflowError("big"), OverflowError, "big"),
])
def test_errors_raised_inside_a_conversion_pass_or_are_wrapped(raised, expected_type, expected_text):
    m = q.Market("m1", strike_price=1.0)

    class Failing:
        def __float__(self):
            assert m.strike_price == 1.0
            raise raised

    with pytest.raises(expected_type) as info:
        m.strike_price = Failing()
    assert type(info.value) is expected_type and str(info.value) == expected_text
    assert m.strike_price == 1.0
    m.strike_price = 4.0
    assert m.strike_price == 4.0


def test_wrapped_type_error_keeps_the_cause():
    cause = KeyError("root")

    class Failing:
        def __float__(self):
            raise TypeError("bad") from cause

    m = q.Market("m1")
    with pytest.raises(TypeError) as info:
        m.multiplier = Failing()
    assert str(info.value) == "argument 'multiplier': bad"
    assert info.value.__cause__ is cause


class ReentrantSequence:
    """A sequence whose iteration reads the event being assigned."""

    def __init__(self, event, items, fail_at=None):
        self.event, self.items, self.fail_at, self.seen = event, items, fail_at, None

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        self.seen = (self.event.outcome_names(), len(self.event.outcomes), repr(self.event))
        for i, item in enumerate(self.items):
            if i == self.fail_at:
                raise RuntimeError("iteration failed")
            yield item


def test_outcomes_assignment_iterates_before_borrowing():
    ev = FACTORIES["Event"]()
    seq = ReentrantSequence(ev, [outcome("A"), outcome("B")])
    ev.outcomes = seq
    assert seq.seen == (["North", "South"], 2,
                        "Event(id='e1', name='Derby', outcomes=2, exchange='polymarket')")
    assert ev.outcome_names() == ["A", "B"]

    failing = ReentrantSequence(ev, [outcome("C"), outcome("D")], fail_at=1)
    with pytest.raises(RuntimeError, match="^iteration failed$"):
        ev.outcomes = failing
    assert ev.outcome_names() == ["A", "B"]


def test_method_argument_conversion_runs_under_the_shared_borrow_only():
    book = q.OrderbookSnapshot(2.0, "b")
    seen = []

    class Range:
        def __float__(self):
            seen.append((book.mid(), book.timestamp, book.depth_within(0.5)))
            return 0.1

    assert book.depth_within(Range()) == (0.0, 0.0)
    assert seen == [(0.0, 2.0, (0.0, 0.0))]


# ---- reference counts ------------------------------------------------------------------------


class FloatLike:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


def refcounts(objs):
    return [sys.getrefcount(o) for o in objs]


def repeat(fn, n=1000):
    for _ in range(n):
        try:
            fn()
        except (TypeError, ValueError, OverflowError):
            pass


def _getter_reads():
    m = q.Market("m1", "Name", yes_token_id="tok-yes", strike_price=1.5)
    req = FACTORIES["OrderRequest"]()
    ev = FACTORIES["Event"]()

    def read():
        for a in PROPERTIES["Market"]:
            getattr(m, a)
        req.side, req.order_type, req.time_in_force, req.token_id
        ev.outcomes, ev.outcome_names(), ev.to_markets(), repr(ev)
        m.token_id(Side.Yes)
    return [m, req, ev, Side.Yes, q.Market, q.Side, q.Outcome], read


def _constructor_failures():
    size, price, token = FloatLike(2.0), FloatLike(0.5), "tok-" + "x" * 20
    side, oside = Side.No, OrderSide.Sell

    def call():
        for kwargs in ({"neg_risk": 1}, {"foo": 1}, {"order_type": None}):
            try:
                q.OrderRequest("MKT", side, oside, size, price, token_id=token, **kwargs)
            except TypeError:
                pass
        try:
            q.OrderRequest("", side, oside, size, price, token_id=token)
        except ValueError:
            pass
        try:
            q.Quote(size, price, price)  # bid 2.0 above ask 0.5
        except ValueError:
            pass
    return [size, price, token, side, oside, q.OrderRequest, q.Quote], call


def _event_outcomes():
    a, b = outcome("A"), outcome("B")
    ev = q.Event("e", "n", [a])

    def call():
        try:
            q.Event("e", "n", [a, b, 5])
        except TypeError:
            pass
        try:
            ev.outcomes = [a, "x"]
        except TypeError:
            pass
        ev.outcomes = [a, b]
        q.Event("e", "n", (a, b))
    return [a, b, ev, q.Event, q.Outcome], call


def _setters_and_methods():
    m = q.Market("m1")
    text, num = "a-long-market-name", FloatLike(3.0)
    book = q.OrderbookSnapshot()

    def call():
        m.name = text
        m.strike_price = num
        try:
            m.active = text
        except TypeError:
            pass
        book.depth_within(num)
        try:
            book.vwap_mid(num)
        except TypeError:
            pass
    return [m, text, num, book], call


@pytest.mark.parametrize("setup", [_getter_reads, _constructor_failures, _event_outcomes, _setters_and_methods])
def test_reference_counts_are_stable_across_many_calls(setup):
    objs, fn = setup()
    fn()  # warm up any lazily made objects
    before = refcounts(objs)
    repeat(fn)
    assert refcounts(objs) == before


@pytest.mark.parametrize("name", sorted(FACTORIES))
def test_creating_and_releasing_instances_keeps_the_type_refcount(name):
    cls, make = getattr(q, name), FACTORIES[name]
    make()
    before = sys.getrefcount(cls)
    for _ in range(1000):
        make()
    assert sys.getrefcount(cls) == before


# ---- argument binding ------------------------------------------------------------------------

O = ("MKT", Side.Yes, OrderSide.Buy, 1.0, 0.5)
BINDING = [
    (lambda: q.Quote(1, 2, 3, 4), "Quote.__new__() takes 3 positional arguments but 4 were given"),
    (lambda: q.Quote(1, 2, 3, 4, foo=1), "Quote.__new__() takes 3 positional arguments but 4 were given"),
    (lambda: q.Quote(1, bid=1), "Quote.__new__() got multiple values for argument 'bid'"),
    (lambda: q.Quote(1, 2, 3, foo=1), "Quote.__new__() got an unexpected keyword argument 'foo'"),
    (lambda: q.Quote(1, foo=1, bid=2), "Quote.__new__() got an unexpected keyword argument 'foo'"),
    (lambda: q.Quote(), "Quote.__new__() missing 3 required positional arguments: 'bid', 'ask', and 'size'"),
    (lambda: q.Quote(1), "Quote.__new__() missing 2 required positional arguments: 'ask' and 'size'"),
    (lambda: q.Quote(size=1), "Quote.__new__() missing 2 required positional arguments: 'bid' and 'ask'"),
    (lambda: q.Quote(1, size=2), "Quote.__new__() missing 1 required positional argument: 'ask'"),
    (lambda: q.OrderRequest(),
     "OrderRequest.__new__() missing 5 required positional arguments: "
     "'market_id', 'side', 'order_side', 'size', and 'price'"),
    (lambda: q.OrderRequest("MKT", Side.Yes),
     "OrderRequest.__new__() missing 3 required positional arguments: 'order_side', 'size', and 'price'"),
    (lambda: q.OrderRequest("MKT", Side.Yes, price=0.5),
     "OrderRequest.__new__() missing 2 required positional arguments: 'order_side' and 'size'"),
    (lambda: q.OrderRequest(*O, OrderType.Limit, TimeInForce.GTC, True, None, False, 1),
     "OrderRequest.__new__() takes from 5 to 10 positional arguments but 11 were given"),
    (lambda: q.OrderRequest(*O, side=Side.No), "OrderRequest.__new__() got multiple values for argument 'side'"),
    (lambda: q.Market(), "Market.__new__() missing 1 required positional argument: 'id'"),
    (lambda: q.Market(name="n"), "Market.__new__() missing 1 required positional argument: 'id'"),
    (lambda: q.Market(*["x"] * 19), "Market.__new__() takes from 1 to 18 positional arguments but 19 were given"),
    (lambda: q.Event("e", "n"), "Event.__new__() missing 1 required positional argument: 'outcomes'"),
    (lambda: q.RiskConfig(max_order=1), "RiskConfig.__new__() got an unexpected keyword argument 'max_order'"),
    (lambda: q.FeedSnapshot(*[0.0] * 9), "FeedSnapshot.__new__() takes from 0 to 8 positional arguments but 9 were given"),
    (lambda: q.OrderbookSnapshot(0.0, "", 1), "OrderbookSnapshot.__new__() takes from 0 to 2 positional arguments but 3 were given"),
    (lambda: q.Outcome("n", "m", "y", "n", 0.5, 1),
     "Outcome.__new__() takes from 2 to 5 positional arguments but 6 were given"),
    (lambda: q.Fill("f", "o", "m", Side.Yes, OrderSide.Buy),
     "Fill.__new__() missing 2 required positional arguments: 'price' and 'size'"),
    (lambda: q.Market("m").token_id(), "Market.token_id() missing 1 required positional argument: 'side'"),
    (lambda: q.Market("m").token_id(Side.Yes, Side.No),
     "Market.token_id() takes 1 positional arguments but 2 were given"),
    (lambda: q.Market("m").token_id(Side.Yes, side=Side.No),
     "Market.token_id() got multiple values for argument 'side'"),
    (lambda: q.Outcome("n", "m").token_id(sid=Side.Yes), "Outcome.token_id() got an unexpected keyword argument 'sid'"),
    (lambda: q.Event("e", "n", []).outcome_by_name(), "Event.outcome_by_name() missing 1 required positional argument: 'name'"),
    (lambda: q.OrderbookSnapshot().vwap_mid(1, 2),
     "OrderbookSnapshot.vwap_mid() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: q.OrderbookSnapshot().depth_within(),
     "OrderbookSnapshot.depth_within() missing 1 required positional argument: 'price_range'"),
]


@pytest.mark.parametrize("call,message", BINDING)
def test_binding_errors(call, message):
    assert error_text(TypeError, call) == message


def test_binding_errors_come_before_conversion_errors():
    # 'bid' would fail to convert, but the unexpected keyword is reported
    assert error_text(TypeError, lambda: q.Quote("x", 1, 1, foo=1)) == \
        "Quote.__new__() got an unexpected keyword argument 'foo'"
    assert error_text(TypeError, lambda: q.Market(None, nme="x")) == \
        "Market.__new__() got an unexpected keyword argument 'nme'"


def test_keywords_bind_by_name_in_any_order():
    quote = q.Quote(size=3, ask=0.6, bid=0.4)
    assert (quote.bid, quote.ask, quote.size) == (0.4, 0.6, 3.0)
    ev = q.Event(expiry="x", outcomes=[], name="n", id="e", condition_id="c")
    assert (ev.id, ev.name, ev.condition_id, ev.expiry) == ("e", "n", "c", "x")
    assert q.Market("m").token_id(side=Side.Long) is None
    assert math.isclose(q.OrderbookSnapshot().imbalance(levels=3), 0.5)


def test_error_texts_keep_text_that_is_not_utf8_encodable():
    with pytest.raises(TypeError) as info:
        q.Quote(1, 2, 3, **{"\ud800x": 1})
    assert str(info.value) == "Quote.__new__() got an unexpected keyword argument '\ud800x'"

    class Bad:
        def __float__(self):
            raise TypeError("bad \ud800 value")

    with pytest.raises(TypeError) as info:
        q.Quote(Bad(), 1, 1)
    assert str(info.value) == "argument 'bid': bad \ud800 value"


def test_a_panic_raised_inside_a_conversion_is_resumed_not_wrapped():
    mutated = {"a": 1.0}

    class Grows:
        def __float__(self):
            mutated["x"] = 1.0
            return 1.0

    mutated["b"] = Grows()

    class Reenters:
        def __float__(self):
            q.Engine().update_params_batch(mutated)
            return 1.0

    with pytest.raises(BaseException) as info:
        q.Quote(Reenters(), 1, 1)
    assert type(info.value).__name__ == "PanicException"
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "dictionary changed size during iteration"


# Each allocation of the interpreter's in turn fails once (through CPython's
# test hooks) during a call whose result is a list of records: the call
# succeeds or raises MemoryError, also when the failing allocation is a
# record object's, never the panic exception. In a child process, so that
# the injected failures cannot touch the test run.
ONE_FAILED_ALLOCATION = """
import _testcapi, numpy as np, _quorvel as q
t = np.arange(4.0); p = np.array([1.0, 3.0, 1.0, 3.0]); v = np.ones(4)
def attempt(k):
    _testcapi.set_nomemory(k, k + 1)
    try:
        q.tick_bars(t, p, v, 1)
        return "ok"
    except BaseException as e:
        return type(e).__name__
    finally:
        _testcapi.remove_mem_hooks()
print(" ".join(sorted(set(attempt(k) for k in range(40)))))
"""


def test_a_record_object_that_cannot_be_allocated_is_a_memory_error():
    pytest.importorskip("_testcapi")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(q.__file__)))
    out = subprocess.run([sys.executable, "-c", ONE_FAILED_ALLOCATION], capture_output=True, text=True, env=env,
                         timeout=60)
    assert out.stdout == "MemoryError ok\n", out.stderr
