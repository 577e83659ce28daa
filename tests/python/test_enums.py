"""The enum-class protocol on the trading enums: members, texts, int, hash,
comparisons, and what enum classes refuse."""
import pytest

import _quorvel as q

TABLE = {
    "Side": ["Yes", "No", "Long"],
    "OrderSide": ["Buy", "Sell"],
    "OrderType": ["Limit", "Market"],
    "TimeInForce": ["GTC", "GTD", "FOK", "FAK", "Day"],
    "OrderStatus": ["New", "Submitted", "Accepted", "PartiallyFilled", "Filled", "Canceled", "Rejected"],
    "AlertLevel": ["Info", "Warning", "Critical"],
    "AssetClass": ["PredictionMarket", "Equity", "Option", "Crypto", "Future"],
    "OptionType": ["Call", "Put"],
    "TriggerType": ["StopLoss", "TakeProfit"],
}
STR_FORMS = {
    "Side": ["YES", "NO", "LONG"],
    "AssetClass": ["prediction_market", "equity", "option", "crypto", "future"],
    "OptionType": ["call", "put"],
}
MEMBERS = [(cls, name, value) for cls, names in TABLE.items() for value, name in enumerate(names)]


def enum_class(name):
    cls = getattr(q, name, None)
    if cls is None:
        pytest.skip(f"{name} not registered yet")
    return cls


@pytest.mark.parametrize("cls_name,name,value", MEMBERS)
def test_member_texts_and_value(cls_name, name, value):
    cls = enum_class(cls_name)
    member = getattr(cls, name)
    assert member is getattr(cls, name)
    assert repr(member) == f"{cls_name}.{name}"
    expected_str = STR_FORMS[cls_name][value] if cls_name in STR_FORMS else f"{cls_name}.{name}"
    assert str(member) == expected_str
    assert f"{member}" == expected_str
    assert int(member) == value
    assert member == value and value == member and not (member != value)
    assert bool(member) is True


@pytest.mark.parametrize(
    "member,value,expected_hash",
    [
        (lambda: q.Side.Yes, 0, -4800647303603446203),
        (lambda: q.OrderSide.Buy, 0, -4800647303603446203),
        (lambda: q.OrderStatus.New, 0, -4800647303603446203),
        (lambda: q.OrderSide.Sell, 1, 2206609067086327257),
        (lambda: q.OrderStatus.Filled, 4, 6185506036438099345),
        (lambda: q.TimeInForce.Day, 4, 6185506036438099345),
    ],
)
def test_hash_is_of_the_value_not_the_int(member, value, expected_hash):
    m = member()
    assert hash(m) == expected_hash
    assert hash(m) != hash(value)


def test_dict_keyed_by_int_does_not_find_member():
    assert q.OrderStatus.Filled not in {4: "x"}
    assert q.OrderStatus.Filled in {q.OrderStatus.Filled}


@pytest.mark.parametrize(
    "other",
    [4.0, "Filled", 2**64, -(2**64), None, q.Side.No],
)
def test_foreign_operands_are_not_equal(other):
    assert (q.OrderStatus.Filled == other) is False
    assert (q.OrderStatus.Filled != other) is True


def test_bool_and_index_objects_compare_as_integers():
    class Idx:
        def __index__(self):
            return 1

    assert q.OrderSide.Sell == True  # noqa: E712
    assert q.Side.No == True  # noqa: E712
    assert q.OrderSide.Sell == Idx()
    assert q.OrderStatus.New != 256


def test_members_of_different_classes_with_same_value_differ():
    assert q.Side.Yes != q.OrderSide.Buy
    assert hash(q.Side.Yes) == hash(q.OrderSide.Buy)


@pytest.mark.parametrize(
    "expr",
    [
        lambda: q.OrderStatus.New < q.OrderStatus.Filled,
        lambda: q.OrderStatus.New < 4,
        lambda: q.OrderStatus.New >= 0,
        lambda: [1, 2][q.OrderSide.Sell],
        lambda: range(q.OrderSide.Sell),
    ],
)
def test_no_ordering_and_no_index(expr):
    with pytest.raises(TypeError):
        expr()


@pytest.mark.parametrize("args", [(), (0,)])
def test_enum_classes_have_no_constructor(args):
    with pytest.raises(TypeError, match="^No constructor defined for OrderStatus$"):
        q.OrderStatus(*args)


def test_class_shape():
    cls = q.OrderStatus
    assert cls.__module__ == "builtins"
    assert cls.__name__ == "OrderStatus"
    assert cls.__doc__ == "Order status."
    assert q.Side.__doc__ == "Side of an instrument (prediction market outcome or asset direction)."
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        q.Side.Yes.foo = 1
    assert not hasattr(q.Side.Yes, "value")
    import weakref

    with pytest.raises(TypeError):
        weakref.ref(q.Side.Yes)
