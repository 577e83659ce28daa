"""List arguments read from sequences whose `__len__` overstates what
iteration yields: the reported length is only a hint, so such an argument
converts to exactly the items it yields, without reserving room for the
claimed count (which would panic with an allocation failure or reserve
gigabytes)."""

import pytest

import _quorvel as q

CLAIMED = 10**12


class LongList(list):
    def __len__(self):
        return CLAIMED


class LongSequence:
    """Iterated through __getitem__ until IndexError."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return CLAIMED

    def __getitem__(self, i):
        return self.items[i]


def book_prices(wrap):
    engine = q.Engine(exchange_type="book_sim")
    engine.update_book("m", wrap([(0.40, 10.0), (0.39, 5.0)]), wrap([(0.60, 7.0)]))
    engine.submit_order(q.OrderRequest("m", q.Side.Yes, q.OrderSide.Buy, 12.0, 0.7))
    engine.tick("m", 0.5)
    return [(f.price, f.size) for f in engine.recent_fills()]


def event_markets(wrap):
    engine = q.Engine()
    engine.register_event("e", wrap(["a", "b", "c"]))
    return engine.event_exposure("e")


CALLS = {
    "spread_zscore": lambda wrap: q.spread_zscore(wrap([1.0, 2.0, 4.0, 3.0, 5.0]), 4),
    "update_book": book_prices,
    "register_event": event_markets,
    "submit_quotes": lambda wrap: len(q.Engine().submit_quotes("m", wrap([q.Quote(0.4, 0.6, 1.0)]), q.Side.Yes)),
    "Event": lambda wrap: q.Event("e", "n", wrap([q.Outcome("A", "a"), q.Outcome("B", "b")])).outcome_names(),
}


@pytest.mark.parametrize("wrap", [LongList, LongSequence])
@pytest.mark.parametrize("name", CALLS)
def test_overstated_length_converts_the_items_iteration_yields(name, wrap):
    assert CALLS[name](wrap) == CALLS[name](list)
