"""The native shortcuts against what they stand for: records, texts, method
calls, mapping walks and bodies give what the general path gives (Python's
own iteration, str(), format(), logbook's properties, json.dumps and the form
encoding), for hostile values and for classes changed after first use."""
import collections.abc
import datetime
import enum
import sys
import types

import logbook
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from tessar.events import EVENT, Event
from tessar.model import (POSITION_EFFECT, SIDE, Portfolio, StockAccount, StockPosition,
                          Trade)
from tessar.utils import logger as host_logger
from tessar_mod_zelmo.feeder.feeder import Feeder
from tessar_mod_zelmo.feeder.pellard import FeedWriter
from tessar_mod_zelmo.feeder.quillet import LogHandler
from zelmo_frontend import FeedService

from conftest import make_env
from reference_encoding import reference_body

T = datetime.datetime(2021, 1, 5, 15)
POSITION_FIELDS = [
    "quantity", "last_price", "avg_price", "market_value", "margin", "buy_pnl", "buy_margin",
    "buy_quantity", "buy_avg_open_price", "sell_pnl", "sell_margin", "sell_quantity",
    "sell_avg_open_price", "buy_market_value", "sell_market_value", "pnl", "transaction_cost",
    "buy_transaction_cost", "sell_transaction_cost"]
TRADE_FIELDS = ["order_book_id", "order_id", "side", "position_effect", "exec_id",
                "transaction_cost", "last_quantity", "last_price", "commission", "tax"]


class RecordingWriter:
    def __init__(self):
        self.writes = []

    def write(self, key, arr):
        self.writes.append((key, list(arr)))

    def records(self, kind):
        return [r for k, arr in self.writes if k == kind for r in arr]


def run_environment(env, writer=None, **ids):
    return types.SimpleNamespace(env=env, algorithm_id=ids.get("algorithm_id", 4),
                                 backtest_id=ids.get("backtest_id", 17),
                                 feeds_writer=writer or RecordingWriter(), sqlite_result=None)


@pytest.fixture
def env():
    env = make_env()
    env.calendar_dt = env.trading_dt = T
    env.portfolio = Portfolio({"STOCK": StockAccount(1000)}, T.date())
    env.benchmark_portfolio = None
    env.plot_store = None
    return env


def outcome(make):
    """What make() gives: its result, or its exception's type and text."""
    try:
        return ("result", make())
    except Exception as e:
        return ("raises", type(e), str(e))


def reference_none_if_nan(v):
    return None if v is None or np.isnan(v) else v


def reference_trade_record(zelmo_env, trade):
    values = [getattr(trade, f) for f in TRADE_FIELDS]
    return (zelmo_env.algorithm_id, zelmo_env.backtest_id, str(zelmo_env.env.calendar_dt),
            values[0], values[1], str(values[2]), str(values[3]), *values[4:8],
            reference_none_if_nan(values[8]), reference_none_if_nan(values[9]))


def reference_position_records(zelmo_env, positions):
    return [(zelmo_env.algorithm_id, zelmo_env.backtest_id, str(zelmo_env.env.calendar_dt), key,
             str(p.type), *[getattr(p, f, None) for f in POSITION_FIELDS])
            for key, p in positions.items()]


def send_positions(env, positions):
    """The position records _send_portfolio_feed queues for `positions`, or
    its exception."""
    env.portfolio.positions = positions
    zelmo_env = run_environment(env)
    result = outcome(lambda: Feeder(zelmo_env)._send_portfolio_feed())
    return result if result[0] == "raises" else ("result", zelmo_env.feeds_writer.records(
        "position_feeds"))


# --- the cases where shortcuts once answered differently ----------------------------

class PairsAsLists(dict):
    def items(self):
        return [["k", 1]]


def test_a_dict_whose_items_are_not_pairs_goes_out_as_its_text(tmp_path):
    """json refuses it as a whole, so the field goes out as its text, and the
    batch is delivered like any other."""
    with FeedService(str(tmp_path / "feeds.db"), port=0) as service:
        writer = FeedWriter(service.url)
        records = [(PairsAsLists(a=1), "next")]
        writer.write("plot_feeds", records)
        writer.flush()
        assert service.posts[-1].body == reference_body({"plot_feeds": records})
        assert service.records("plot_feeds") == [["{'a': 1}", "next"]]
        assert writer.feeds_queue["plot_feeds"] == []


class ItemsOf(collections.abc.Mapping):
    """A mapping that is not a dict, whose items() yields what it is given."""

    def __init__(self, items):
        self._items = items

    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        return iter(())

    def __len__(self):
        return len(self._items)

    def items(self):
        return iter(self._items)


def changing_positions():
    """A dict whose first position, when read, deletes itself and adds
    another: the size stays, the keys change."""
    positions = {}

    class Sneaky(StockPosition):
        @property
        def buy_margin(self):
            if "A" in positions:
                del positions["A"]
                positions["B"] = StockPosition("B")
            return 1

    positions["A"] = Sneaky("A")
    return positions


@pytest.mark.parametrize("positions", [
    lambda: ItemsOf([("A", StockPosition("A"), "extra")]),
    lambda: ItemsOf([("A",)]),
    lambda: ItemsOf(["AB"]),  # a text of two characters unpacks as a pair
    lambda: ItemsOf([{"k": 1, "v": 2}]),  # so does a dict of two keys
    changing_positions,
], ids=["3-tuples", "1-tuples", "a text", "a dict", "keys changed"])
def test_positions_are_walked_as_python_walks_them(env, positions):
    assert send_positions(env, positions()) == outcome(
        lambda: reference_position_records(run_environment(env), positions()))


def test_texts_follow_classes_and_zones_changed_after_first_use(env, monkeypatch):
    class Offset(datetime.tzinfo):
        hours = 1

        def utcoffset(self, dt):
            return datetime.timedelta(hours=self.hours)

    zone = Offset()
    env.calendar_dt = datetime.datetime(2021, 1, 5, 15, tzinfo=zone)
    zelmo_env = run_environment(env)
    feeder = Feeder(zelmo_env)
    trade = Trade("000001.XSHE", 1, SIDE.BUY, POSITION_EFFECT.OPEN, 1, 100, 10.0, 5.0, 0.0)
    feeder._on_trade(Event(EVENT.TRADE, trade=trade))
    monkeypatch.setattr(SIDE, "__str__", lambda self: "side " + self.name)
    zone.hours = 2
    feeder._on_trade(Event(EVENT.TRADE, trade=trade))
    monkeypatch.undo()
    feeder._on_trade(Event(EVENT.TRADE, trade=trade))
    SIDE.BUY._name_ = "RENAMED"
    try:
        feeder._on_trade(Event(EVENT.TRADE, trade=trade))
    finally:
        SIDE.BUY._name_ = "BUY"
    assert [r[2] for r in zelmo_env.feeds_writer.records("trade_feeds")] == [
        "2021-01-05 15:00:00+01:00"] + ["2021-01-05 15:00:00+02:00"] * 3
    assert [r[5] for r in zelmo_env.feeds_writer.records("trade_feeds")] == [
        "SIDE.BUY", "side BUY", "SIDE.BUY", "SIDE.RENAMED"]


class SupplyingFeeder(Feeder):
    """Classes whose own attribute reading supplies a method (or the message)."""
    calls = []

    def __getattribute__(self, name):
        if name == "none_if_nan":
            return lambda v: SupplyingFeeder.calls.append(v)
        return super().__getattribute__(name)


class SupplyingWriter(FeedWriter):
    calls = []

    def __getattribute__(self, name):
        if name == "write":
            return lambda kind, records: SupplyingWriter.calls.append(kind)
        return super().__getattribute__(name)


class SupplyingHandler(LogHandler):
    calls = []

    def __getattribute__(self, name):
        if name == "write":
            return SupplyingHandler.calls.append
        return super().__getattribute__(name)


class SupplyingRecord(logbook.LogRecord):
    def __getattribute__(self, name):
        return "supplied" if name == "message" else super().__getattribute__(name)


def test_a_class_of_its_own_attribute_reading_is_asked(env):
    writer = SupplyingWriter("http://127.0.0.1:1/feed")
    feeder = SupplyingFeeder(run_environment(env, writer))
    feeder._on_trade(Event(EVENT.TRADE, trade=Trade("X", 1, SIDE.BUY, POSITION_EFFECT.OPEN, 1,
                                                   100, 10.0, 5.0, 0.0)))
    assert SupplyingFeeder.calls == [5.0, 0.0] and SupplyingWriter.calls == ["trade_feeds"]
    assert writer.feeds_queue["trade_feeds"] == []
    SupplyingHandler(lambda *a: None).handle(SupplyingRecord("c", logbook.INFO, "{}", args=(1,)))
    assert SupplyingHandler.calls == ["2021-01-05 15:00:00 INFO supplied"]


def test_a_method_replaced_while_a_record_is_built_is_used_from_then_on(env):
    """As self.none_if_nan(trade.commission) runs: the method is looked up
    before the field is read, so a field whose reading replaces it is still
    filtered by the one it replaced."""
    zelmo_env = run_environment(env)
    feeder = Feeder(zelmo_env)

    class Replacing:
        order_book_id, order_id, side, position_effect, exec_id = "X", 1, SIDE.BUY, "OPEN", 1
        transaction_cost, last_quantity, last_price, tax = 0.0, 100, 10.0, 0.0

        @property
        def commission(self):
            feeder.none_if_nan = lambda v: "replaced"
            return float("nan")

    feeder._on_trade(Event(EVENT.TRADE, trade=Replacing()))
    assert zelmo_env.feeds_writer.records("trade_feeds")[0][11:] == (None, "replaced")


def test_ids_and_stamp_are_read_as_each_record_is_built(env):
    """A position whose reading changes the run's identifiers and the
    calendar time: the records after it carry the new ones."""
    zelmo_env = run_environment(env)

    class Changing(StockPosition):
        @property
        def sell_pnl(self):
            zelmo_env.algorithm_id = 5
            env.calendar_dt = datetime.datetime(2021, 1, 5, 15, 1)
            return 0.0

    env.portfolio.positions = {"A": Changing("A"), "B": StockPosition("B")}
    Feeder(zelmo_env)._send_portfolio_feed()
    heads = {kind: [r[:3] for r in zelmo_env.feeds_writer.records(kind)]
             for kind in ("portfolio_feeds", "position_feeds", "account_feeds")}
    before, after = (4, 17, "2021-01-05 15:00:00"), (5, 17, "2021-01-05 15:01:00")
    assert heads == {"portfolio_feeds": [before], "position_feeds": [before, after],
                     "account_feeds": [after]}


def test_a_record_whose_keywords_are_not_texts_fails_as_logbook_fails(env):
    """`**kwargs` refuses a key that is not a text: logbook's own error goes to
    its handle_error, and nothing is queued."""
    zelmo_env = run_environment(env)
    handler = LogHandler(Feeder(zelmo_env).send_log)
    errors = []
    handler.handle_error = lambda record, exc_info: errors.append(exc_info[1])
    for kwargs in ({1: 2}, {"x": 1, 2: 3}):
        record = logbook.LogRecord("c", logbook.INFO, "{x}", args=(1,), kwargs=kwargs)
        expected = outcome(lambda: logbook.LogRecord("c", logbook.INFO, "{x}", args=(1,),
                                                     kwargs=kwargs).message)
        assert handler.handle(record) is True
        assert ("raises", type(errors[-1]), str(errors[-1])) == expected
    assert zelmo_env.feeds_writer.writes == []


# --- generated values through the shortcuts ------------------------------------------

class Color(enum.Enum):
    RED = "red"


class Size(enum.IntEnum):
    BIG = 2


class Shouting(enum.Enum):
    LOUD = 1

    def __str__(self):
        return "LOUD!"


class Float(float):
    def __str__(self):
        return "float " + float.__repr__(self)


class Int(int):
    def __repr__(self):
        return "int!"


class Text(str):
    def __str__(self):
        return "text!"


class ListOf(list):
    def __iter__(self):
        return iter(list(list.__iter__(self))[::-1])


class TupleOf(tuple):
    pass


class DictOf(dict):
    def items(self):
        return [(k, "overridden") for k in self]


class StrRaises:
    def __str__(self):
        raise RuntimeError("no text")


class Moment(datetime.datetime):
    def __str__(self):
        return "moment " + self.isoformat()


class Dial(datetime.tzinfo):
    """A zone whose offset can be turned after first use."""
    hours = 8

    def utcoffset(self, dt):
        return datetime.timedelta(hours=Dial.hours)


def under_wine():
    """Whether this is Windows emulated by Wine (its ntdll says so)."""
    if sys.platform != "win32":
        return False
    import ctypes
    return hasattr(ctypes.WinDLL("ntdll"), "wine_get_version")


def complex_scalars():
    """numpy's complex scalars; none under Wine, whose C runtime lacks the
    complex functions numpy calls to make them (crealf: the process aborts)."""
    return [] if under_wine() else [np.complex64(1 + 2j), np.complex128(-0.0 - 1j)]


ZONE = datetime.timezone(datetime.timedelta(hours=8), "CST")
scalars = st.one_of(
    st.none(), st.booleans(), st.integers(), st.integers(-2 ** 200, 2 ** 200),
    st.floats(allow_subnormal=True), st.sampled_from([0.0, -0.0, 5e-324, float("inf")]),
    st.text(alphabet=st.characters(blacklist_categories=())),  # lone surrogates, controls
    st.floats().map(Float), st.integers().map(Int), st.text(max_size=5).map(Text),
    st.sampled_from([np.int8(-3), np.uint64(2 ** 64 - 1), np.float16(0.5), np.float32(1e-40),
                     np.float64("nan"), np.longdouble(1.25), np.bool_(False),
                     np.datetime64("2021-01-05"), np.timedelta64(2, "h"), np.str_("np"),
                     np.bytes_(b"b")] + complex_scalars()),
    st.sampled_from([Color.RED, Size.BIG, Shouting.LOUD, SIDE.SELL, StrRaises()]),
    st.datetimes(min_value=datetime.datetime(1, 1, 2)),
    st.datetimes(timezones=st.sampled_from([ZONE, Dial()]), min_value=datetime.datetime(1, 1, 2)),
    st.datetimes(min_value=datetime.datetime(1, 1, 2)).map(
        lambda d: Moment.combine(d.date(), d.time())))
values = st.recursive(
    scalars,
    lambda inner: st.lists(inner, max_size=3) | st.lists(inner, max_size=3).map(ListOf)
    | st.lists(inner, max_size=3).map(TupleOf)
    | st.dictionaries(st.text(max_size=3), inner, max_size=2)
    | st.dictionaries(st.text(max_size=3), inner, max_size=2).map(DictOf),
    max_leaves=6)
stamps = st.one_of(st.datetimes(), st.datetimes(timezones=st.sampled_from([ZONE, Dial()])),
                   st.datetimes().map(lambda d: Moment.combine(d.date(), d.time())),
                   st.sampled_from([None, "2021-01-05", StrRaises()]))


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    with FeedService(str(tmp_path_factory.mktemp("feeds") / "feeds.db"), port=0) as s:
        yield s


def deliver(service, kind, records):
    """Posts `records` as one batch; the body must be the reference rule's."""
    writer = FeedWriter(service.url)
    writer.write(kind, records)
    writer.flush()
    assert service.posts[-1].body == reference_body({kind: records})


CHANGES = {  # made between a first and a second use, and undone after
    "nothing": (lambda: None, lambda: None),
    "a zone's offset": (lambda: setattr(Dial, "hours", 9), lambda: setattr(Dial, "hours", 8)),
    "an enumeration's __str__": (lambda: setattr(Color, "__str__", lambda self: "changed"),
                                 lambda: delattr(Color, "__str__")),
    "a member's name": (lambda: setattr(Color.RED, "_name_", "ROSE"),
                        lambda: setattr(Color.RED, "_name_", "RED")),
}


# numpy.isnan of a ragged list, which old numpy warns about (both ways alike).
@pytest.mark.filterwarnings("ignore:Creating an ndarray from ragged nested sequences")
@settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.too_slow,
                                                                  HealthCheck.function_scoped_fixture])
@given(fields=st.lists(values, min_size=6, max_size=6),
       texts=st.lists(st.one_of(st.sampled_from([Color.RED, Size.BIG, Shouting.LOUD, SIDE.SELL]),
                                values), min_size=2, max_size=2),
       fees=st.lists(st.one_of(st.floats(), st.floats().map(Float), st.none(),
                               st.sampled_from([np.float32("nan"), np.float64(2.5), 0, True]),
                               values), min_size=2, max_size=2),
       stamp=stamps, change=st.sampled_from(list(CHANGES)))
def test_trades_are_what_their_values_stand_for(env, service, fields, texts, fees, stamp, change):
    env.calendar_dt = stamp
    zelmo_env = run_environment(env)
    feeder = Feeder(zelmo_env)
    fields = fields[:2] + texts + fields[2:] + fees  # side and position_effect, then the fees
    trade = types.SimpleNamespace(**dict(zip(TRADE_FIELDS, fields)))
    make, undo = CHANGES[change]
    try:
        for use in range(2):  # kept texts, used a second time
            if use == 1:
                make()
            expected = outcome(lambda: reference_trade_record(zelmo_env, trade))
            got = outcome(lambda: feeder._on_trade(Event(EVENT.TRADE, trade=trade)))
            if got[0] == "result":
                got = ("result", zelmo_env.feeds_writer.records("trade_feeds")[-1])
            assert repr(got) == repr(expected)  # NaN compared by its text
    finally:
        undo()
    records = zelmo_env.feeds_writer.records("trade_feeds")
    if records:
        deliver(service, "trade_feeds", records)


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.too_slow,
                                                                 HealthCheck.function_scoped_fixture])
@given(keys=st.lists(values, min_size=1, max_size=4), kind=st.sampled_from(["dict", "mapping", "subclass"]),
       quantity=values)
def test_positions_are_what_their_mapping_stands_for(env, service, keys, kind, quantity):
    positions = {}
    for i, key in enumerate(keys):
        try:
            hash(key)
        except TypeError:
            key = i
        p = StockPosition("P{}".format(i))
        p.quantity, p.type = quantity, [Color.RED, Size.BIG, Shouting.LOUD, "STOCK"][i % 4]
        positions[key] = p
    if kind == "mapping":
        positions = ItemsOf(list(positions.items()))
    elif kind == "subclass":
        positions = DictOf(positions)
    got = send_positions(env, positions)
    assert repr(got) == repr(outcome(
        lambda: reference_position_records(run_environment(env), positions)))
    if got[0] == "result" and got[1]:
        deliver(service, "position_feeds", got[1])


def reference_line(when, record_of):
    try:
        stamp = when.strftime(host_logger.DATETIME_FORMAT)
    except Exception:
        stamp = "0000-00-00"
    record = record_of()
    return outcome(lambda: "{} {} {}".format(stamp, record.level_name, record.message))


@settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.too_slow,
                                                                  HealthCheck.function_scoped_fixture])
@given(msg=st.one_of(st.text(max_size=8), st.sampled_from(["{}", "{} {}", "{0!r}", "{:>5}", "{x}",
                                                          "{:.2f}", "{0[0]}", "{x.real}"]),
                     values),
       args=st.lists(values, max_size=2).map(tuple),
       kwargs=st.dictionaries(st.one_of(st.just("x"), st.text(max_size=2), st.integers()),
                              values, max_size=2),
       when=stamps, level=st.sampled_from([logbook.DEBUG, logbook.INFO, logbook.ERROR]))
def test_log_lines_are_what_logbook_makes_of_their_records(env, msg, args, kwargs, when, level):
    env.calendar_dt = when
    zelmo_env = run_environment(env)
    handler = LogHandler(Feeder(zelmo_env).send_log)
    errors = []
    handler.handle_error = lambda record, exc_info: errors.append(exc_info[1])
    handler.handle(logbook.LogRecord("c", level, msg, args=args, kwargs=kwargs))
    expected = reference_line(when, lambda: logbook.LogRecord("c", level, msg, args=args,
                                                              kwargs=kwargs))
    records = zelmo_env.feeds_writer.records("log_feeds")
    if errors:
        got = ("raises", type(errors[0]), str(errors[0]))
    elif outcome(lambda: str(when))[0] == "raises":  # the line is printed and dropped
        assert records == []
        return
    else:
        (record,) = records
        assert record[:3] == (4, 17, str(when)) and record[4] == 0
        got = ("result", record[3])
    assert got == expected
