"""List arguments read from sequences whose `__len__` overstates what
iteration yields: the reported length is only a hint, so such an argument
converts to exactly the items it yields, without reserving room for the
claimed count (which would panic with an allocation failure or reserve
gigabytes). A `__len__` that fails is ignored, unless it is Ctrl-C, memory
running out or another exit that is not an Exception; a sequence that never
ends runs out of memory with MemoryError."""

import pytest

import _quorvel as q
from helpers import run_out_of_memory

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


class FailingLength:
    """Three items, and a `__len__` that raises `exc`."""

    def __init__(self, exc):
        self.exc = exc

    def __len__(self):
        raise self.exc

    def __getitem__(self, i):
        if i < 3:
            return float(i)
        raise IndexError(i)


@pytest.mark.parametrize("exc", [ValueError, TypeError, OverflowError, RuntimeError])
def test_a_failing_length_is_only_a_missing_hint(exc):
    assert q.spread_zscore(FailingLength(exc), 2) == q.spread_zscore([0.0, 1.0, 2.0], 2)


# Ctrl-C, memory running out, and the other exits that are not Exceptions
# (SystemExit, GeneratorExit) end the call.
@pytest.mark.parametrize("exc", [KeyboardInterrupt, MemoryError, SystemExit, GeneratorExit])
def test_ctrl_c_and_memory_errors_from_a_length_end_the_call(exc):
    with pytest.raises(exc):
        q.spread_zscore(FailingLength(exc), 2)


ENDLESS = '''
import itertools

class Endless:
    """A sequence whose iteration never ends (a C iterator: memory runs out
    within a second)."""

    def __init__(self, item):
        self.item = item

    def __len__(self):
        return 1

    def __getitem__(self, i):
        return self.item

    def __iter__(self):
        return itertools.repeat(self.item)

event = q.Event("e", "n", [q.Outcome("A", "a")])
'''

# Argument kinds whose growing vector meets an allocation failure, of a
# function, a method and a property.
ENDLESS_CALLS = {
    "float": "q.ema(Endless(1.0), 3)",
    "uint64": "q.ucb1_select([1.0], Endless(1), 1)",
    "bool": "q.init_population([0.0], [1.0], Endless(False), 1, 1)",
    "str": "q.Engine().register_event('e', Endless('m'))",
    "rows": "q.population_diversity(Endless([1.0]))",
    "records": "event.outcomes = Endless(q.Outcome('B', 'b'))",
    "pairs": "q.VenueMapping('c', Endless(('v', 'm')))",
}


@pytest.mark.parametrize("kind", ENDLESS_CALLS)
def test_a_sequence_without_end_is_a_memory_error(kind):
    run_out_of_memory(ENDLESS_CALLS[kind], setup=ENDLESS)
