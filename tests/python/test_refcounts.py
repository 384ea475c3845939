"""Reference counts stay level: every class's operations, their error paths included, repeated.

Only the debug interpreter counts every reference the modules take and drop
(sys.gettotalrefcount); elsewhere this file is skipped. Each operation runs on a subject made once,
first to warm the interpreter's caches, then in rounds; an operation that keeps a reference it
should have dropped raises the total by at least one per call in every round.
"""
import contextlib
import gc
import itertools
import logging
import os
import pickle
import sys

import pytest

import vorda.allocator_protocol.grantledger as grantledger
import vorda.allocator_protocol.pagewarden as pagewarden
import vorda.backports.loglantern as loglantern
import vorda.bytemap.slotwell as sw

pytestmark = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"),
                                reason="reference totals are counted by the debug interpreter only")

CALLS, ROUNDS, WARMUP = 20, 4, 20


def fails(error, call, *args, **kwargs):
    """Runs an error path; a path that does not fail is a wrong row of the table."""
    try:
        call(*args, **kwargs)
    except error:
        return
    raise AssertionError(f"{call} did not raise {error.__name__}")


def one_round(action, subject):
    """The change of the reference total over CALLS calls."""
    gc.collect()
    before = sys.gettotalrefcount()
    for _ in range(CALLS):
        action(subject)
    gc.collect()
    return sys.gettotalrefcount() - before


def deltas(action, subject):
    """The change of the reference total over each of ROUNDS rounds, once a round has left it level
    (at most WARMUP rounds in). The first calls fill the interpreter's caches: its type attribute
    cache, for one, holds each new attribute-name string it is asked for until that string's
    slot is taken by another, and so keeps a few hundred of them for an operation that looks up
    self.__class__.__name__."""
    gc.freeze()   # the collections of the rounds then walk only what the rounds made
    try:
        own = one_round(lambda _: None, None)   # the measure's own (the int of the first reading)
        for _ in range(WARMUP):
            if one_round(action, subject) <= own:
                break
        return [one_round(action, subject) - own for _ in range(ROUNDS)]
    finally:
        gc.unfreeze()


def keeps(found):
    return all(d >= CALLS for d in found)


class Hostile(str):
    """A key whose comparison fails, inside any operation that has to compare it."""
    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        raise ArithmeticError("no comparing")


class BadBool:
    def __bool__(self):
        raise ArithmeticError("no truth")


def ex_map():
    m = sw.ByteMapEx(8)
    m["a"] = b"1"
    return m


def double_map():
    m = sw.ByteMapExDouble()
    m["a"] = 1.5
    return m


def object_map():
    m = sw.ByteMap()
    m.set("a", object())
    m.set_addr("raw", 5)
    return m


def with_follower(make):
    """A view with a second view of its map, so that every write also runs a change callback."""
    def made():
        view = make()
        return view, view.fork()
    return made


def set_view():
    s = sw.BoundByteSet()
    s.add("a")
    return s, s.fork()


def callback_errors(_):
    """Writes that other views' change callbacks fail to follow: each failure is reported as
    unraisable and the write returns."""
    a = sw.BoundByteMapEx(8)
    follower = a.fork()
    dict.__setitem__(follower, Hostile("h"), b"0")   # the follower's store of "h" then fails
    a["h"] = b"1"
    fails(UnicodeDecodeError, a.__setitem__, b"\xff", b"2")   # a view refuses a key that is not UTF-8
    words = sw.ByteMap()
    a.rebind(words)
    words.set(b"\xff", b"2" * 8)                      # a plain map stores it; a cannot decode it
    fails(UnicodeDecodeError, a.fork)
    plain = sw.ByteMapEx(16)
    d = sw.BoundByteMapExDouble()
    d.rebind(plain)
    d.fork()["k"] = 1.0
    plain["short"] = b"abc"                           # not eight bytes: d cannot read it


def cycles(_):
    class Sub(sw.BoundByteMap):
        pass

    a = Sub()
    b = a.fork()
    a["self"] = a
    a.cycle = a
    del b["self"]


def raw_word_map():
    m = sw.ByteMapEx(8)
    m["k"] = b"\x01" * 8
    return m


def set_over(source):
    s = sw.BoundByteSet()
    s.rebind(source)
    return s


class Token:
    pass


def kept_objects(_):
    """Objects a ByteMap keeps, let go by another class's overwrite and by a cycle's collection."""
    bm = sw.ByteMap()
    bm["k"] = [1]
    view = sw.BoundByteMapEx(8)
    view.rebind(bm)
    view["k"] = b"12345678"
    t = Token()
    t.m = bm
    bm["t"] = t


def owner_goes(_):
    a = sw.BoundByteMapEx(8, k=b"v")
    follower = a.fork()
    del a
    fails(ValueError, follower.__setitem__, "k", b"w")
    follower.rebind(sw.BoundByteMapEx(8))


def finaliser_writes(_):
    a = sw.BoundByteMapEx(8)
    b, c = a.fork(), a.fork()

    class Finalised(bytes):
        def __del__(self):
            c["from_del"] = b"1"
            c.fork()

    a["k"] = Finalised(b"v")
    b["k"] = b"w"


def grow(_):
    m = sw.ByteMapEx(8, 4)
    for i in range(40):
        m[f"g{i}"] = b"v"
    for i in range(0, 40, 2):
        m.pop(f"g{i}")


def change_during_walk(walk):
    def action(m):
        it = iter(walk(m))
        next(it)
        m["walked"] = b"x"
        try:
            list(it)
        except RuntimeError:
            pass
        m.pop("walked")
    return action


def config_context_entry(_):
    with grantledger.AllocatorConfigContext(locked=False, autopage_capacity=1 << 20):
        grantledger.AllocatorProtocol(16)


def config_context_reentry(_):
    ctx = grantledger.AllocatorConfigContext(freelist=False)
    with ctx:
        fails(RuntimeError, ctx.__enter__)


def merged_contexts(_):
    with ~grantledger.AP_LOCKFREE | grantledger.AP_SHARED:
        grantledger.AllocatorProtocol(8)


def shm_allocator():
    tag = f"rc{os.getpid()}_{next(PREFIXES)}"
    alloc = pagewarden.NtSharedMemoryAllocator(shm_prefix="/" + tag)
    yield alloc
    del alloc
    gc.collect()
    prefix = f"Global%5C{tag}_"
    for name in os.listdir("/dev/shm"):
        if name.startswith(prefix):
            with contextlib.suppress(FileNotFoundError):  # another process's sweep took it meanwhile
                os.unlink(os.path.join("/dev/shm", name))


def log_record(msg="disk %s", args=("full",), level=logging.WARNING):
    return logging.LogRecord("rc", level, __file__, 1, msg, args, None)


def filter_twice(f):
    f.filter(log_record(msg="seen once", args=()))
    f.filter(log_record(msg="seen once", args=()))
    f.filter(log_record(msg="other", args=()))


OBJ = object()
PREFIXES = itertools.count()

OPERATIONS = [
    # ByteMapEx
    ("ex make", lambda: None, lambda _: sw.ByteMapEx(8, 16)),
    ("ex set and pop", ex_map, lambda m: (m.__setitem__("k", b"v"), m.pop("k"))),
    ("ex set method", ex_map, lambda m: (m.set("b", b"vv"), m.pop("b"))),
    ("ex overwrite", ex_map, lambda m: m.__setitem__("a", b"2")),
    ("ex reads", ex_map, lambda m: (m["a"], m.get("a"), m.get("z"), m.get("z", b"dflt"), m.contains("a"),
                                   "z" in m, len(m), repr(m), m.size, m.capacity)),
    ("ex setdefault", ex_map, lambda m: (m.setdefault("a", b"x"), m.setdefault("s", b"x"), m.pop("s"))),
    ("ex walks", ex_map, lambda m: (list(m), list(m.keys()), list(m.values()), list(m.items()),
                                   m.as_dict)),
    ("ex fork", ex_map, lambda m: m.fork()),
    ("ex clear", ex_map, lambda m: (m.clear(), m.__setitem__("a", b"1"))),
    ("ex growth", lambda: None, grow),
    ("ex initialiser errors", lambda: None, lambda _: (fails(OverflowError, sw.ByteMapEx, -1),
                                                       fails(TypeError, sw.ByteMapEx, "8"),
                                                       fails(MemoryError, sw.ByteMapEx, 0, 10))),
    ("plain maps refuse pickling", lambda: (ex_map(), double_map(), object_map()),
     lambda ms: [fails(TypeError, pickle.dumps, m) for m in ms]),
    ("ex bad key", ex_map, lambda m: (fails(TypeError, m.__setitem__, 1, b"v"), fails(TypeError, m.set, b"b", b"v"),
                                      fails(TypeError, m.get, None), fails(TypeError, m.pop, 1.5))),
    ("ex too long value", ex_map, lambda m: fails(ValueError, m.__setitem__, "a", b"123456789")),
    ("ex bad value", ex_map, lambda m: (fails(TypeError, m.__setitem__, "a", 5),
                                        fails(TypeError, m.__setitem__, "a", memoryview(b"mv")))),
    ("ex invalid key", ex_map, lambda m: (fails(TypeError, m.__setitem__, "", b"v"),
                                          fails(UnicodeEncodeError, m.__setitem__, "\ud800", b"v"))),
    ("ex missing key", ex_map, lambda m: (fails(KeyError, m.__getitem__, "z"), fails(KeyError, m.pop, "z"),
                                          m.pop("z", b"dflt"))),
    ("ex changed during walk", ex_map, change_during_walk(lambda m: m.keys())),
    # ByteMapExDouble
    ("double set and pop", double_map, lambda m: (m.__setitem__("k", 2.5), m.set("i", 7), m.pop("k"),
                                                  m.pop("i"))),
    ("double reads", double_map, lambda m: (m["a"], m.get("a"), m.get("z", 0.5), list(m.items()),
                                           m.as_dict, m.setdefault("a", 0.0))),
    ("double bad values", double_map, lambda m: (fails(TypeError, m.__setitem__, "a", "x"),
                                                 fails(TypeError, m.__setitem__, "a", OBJ),
                                                 fails(TypeError, m.__setitem__, 3, 1.0))),
    ("double missing key", double_map, lambda m: (fails(KeyError, m.__getitem__, "z"),
                                                  fails(KeyError, m.pop, "z"))),
    # ByteMap
    ("object set and pop", object_map, lambda m: (m.set("k", [1]), m.pop("k"))),
    ("object overwrite", object_map, lambda m: (m.set("a", object()), m.__setitem__("a", {}))),
    ("object raw words", object_map, lambda m: (m.set_addr("raw", 6), m.get_addr("raw"), m.get_addr(b"a"),
                                                m.pop("raw"), m.set_addr("raw", 5))),
    ("object reads", object_map, lambda m: (m.get("a"), m["a"], m.contains("a"), m.hash("a"),
                                            list(m.str_keys()), list(m.bytes_keys()), list(m.values()),
                                            repr(m))),
    ("object refused word", object_map, lambda m: (fails(ValueError, m.get, "raw"),
                                                   fails(ValueError, m.__getitem__, "raw"))),
    ("object errors", object_map, lambda m: (fails(KeyError, m.__getitem__, "z"), fails(KeyError, m.pop, "z"),
                                             fails(TypeError, m.set, 1, OBJ),
                                             fails(TypeError, m.set_addr, "k", "no"))),
    ("object clear", object_map, lambda m: (m.clear(), m.set("a", object()), m.set_addr("raw", 5))),
    ("object kept and let go", lambda: None, kept_objects),
    # The bound views, with a follower
    ("view make", lambda: None, lambda _: sw.BoundByteMapEx(8, a=b"1").fork()),
    ("view set and delete", with_follower(lambda: sw.BoundByteMapEx(8)),
     lambda vf: (vf[0].__setitem__("k", b"v"), vf[0].__delitem__("k"))),
    ("view methods", with_follower(lambda: sw.BoundByteMapEx(8, a=b"1")),
     lambda vf: (vf[0].setdefault("s", b"x"), vf[0].pop("s"), vf[0].update({"u": b"1"}, w=b"2"),
                 vf[0].pop("u"), vf[1].pop("w"), vf[0].sync("a"), vf[0].pop("z", None))),
    ("view clear", with_follower(lambda: sw.BoundByteMapEx(8, a=b"1")),
     lambda vf: (vf[0].clear(), vf[1].__setitem__("a", b"1"))),
    ("view rebind", with_follower(lambda: sw.BoundByteMapEx(8, a=b"1")),
     lambda vf: (vf[1].rebind(sw.BoundByteMapEx(8, b=b"2")), vf[1].rebind(vf[0]))),
    ("view rebind to a map", lambda: (sw.BoundByteMapEx(8), ex_map()), lambda vm: vm[0].rebind(vm[1])),
    ("view errors", with_follower(lambda: sw.BoundByteMapEx(8, a=b"1")),
     lambda vf: (fails(TypeError, vf[0].__setitem__, 1, b"v"),
                 fails(ValueError, vf[0].__setitem__, "a", b"123456789"),
                 fails(KeyError, vf[0].__setitem__, "", b"v"), fails(KeyError, vf[0].pop, "z"),
                 fails(TypeError, vf[0].rebind, {}), fails(TypeError, vf[0].update, 1))),
    ("view initialiser errors", lambda: None,
     lambda _: (fails(OverflowError, sw.BoundByteMapEx, -1), fails(TypeError, sw.BoundByteMapEx, "8"),
                fails(TypeError, sw.BoundByteMapEx, 8, 1), fails(RuntimeError, sw.BoundByteMapEx, 2**63),
                fails(TypeError, sw.BoundByteMapEx, 8, slot_capacity=8),
                fails(ValueError, sw.BoundByteMapEx, 2, a=b"long"))),
    ("view re-initialised", with_follower(lambda: sw.BoundByteMapEx(8, a=b"1")),
     lambda vf: (vf[0].__init__(8, b=b"2"), vf[1].rebind(vf[0]), fails(RuntimeError, vf[0].__init__, 2**63))),
    ("view made by new", lambda: sw.BoundByteMapEx.__new__(sw.BoundByteMapEx),
     lambda v: (fails(RuntimeError, v.fork), fails(ValueError, v.__setitem__, "k", b"v"), repr(v))),
    ("view owner goes", lambda: None, owner_goes),
    ("view callback errors", lambda: None, callback_errors),
    ("view finaliser writes inside a callback", lambda: None, finaliser_writes),
    ("views in cycles", lambda: None, cycles),
    ("object view refuses a raw word", lambda: (sw.BoundByteMap(), raw_word_map()),
     lambda vm: fails(ValueError, vm[0].rebind, vm[1])),
    ("views refuse pickling", lambda: (sw.BoundByteMapEx(8), sw.BoundByteSet()),
     lambda vs: [fails(TypeError, pickle.dumps, v) for v in vs]),
    ("view hostile key", with_follower(lambda: sw.BoundByteMapEx(8, a=b"1")),
     lambda vf: fails(ArithmeticError, vf[0].__setitem__, Hostile("a"), b"v")),
    ("double view", with_follower(lambda: sw.BoundByteMapExDouble(a=1.0)),
     lambda vf: (vf[0].__setitem__("k", 2), vf[0].pop("k"), vf[0].setdefault("a", 3.0),
                 fails(ValueError, vf[0].__setitem__, "k", "x"), fails(TypeError, vf[0].__setitem__, "k", OBJ))),
    ("object view", with_follower(lambda: sw.BoundByteMap(a=OBJ)),
     lambda vf: (vf[0].__setitem__("k", [1]), vf[1]["k"], vf[0].__setitem__("k", {}), vf[1].pop("k"),
                 vf[0].update(u=()), vf[0].__delitem__("u"))),
    ("object view over a map", lambda: (sw.BoundByteMap(), sw.ByteMap()),
     lambda vm: (vm[1].set("a", [1]), vm[0].rebind(vm[1]), vm[0]["a"], vm[0].__setitem__("v", [2]),
                 vm[1].pop("v"))),
    # BoundByteSet
    ("set view make", lambda: None, lambda _: sw.BoundByteSet(["a", b"b"]).fork()),
    ("set view methods", set_view,
     lambda sf: (sf[0].add("k"), sf[1].discard("k"), sf[0].update(["u", "w"]), sf[0].remove("u"),
                 sf[1].discard("w"), sf[0].discard("z"), sf[0].add(sf[0].pop()))),
    ("set view clear and rebind", set_view,
     lambda sf: (sf[0].clear(), sf[1].add("a"), sf[1].rebind(sw.BoundByteSet(["b"])), sf[1].rebind(sf[0]))),
    ("set view errors", set_view,
     lambda sf: (fails(KeyError, sf[0].remove, "z"), fails(TypeError, sf[0].add, 1),
                 fails(KeyError, sf[0].add, ""), fails(TypeError, sf[0].rebind, {}),
                 fails(ArithmeticError, sf[0].discard, Hostile("a")))),
    ("set view initialiser and method errors", lambda: None,
     lambda _: (fails(TypeError, sw.BoundByteSet, [1]), fails(TypeError, sw.BoundByteSet, x=1),
                fails(TypeError, sw.BoundByteSet(["a"]).update, ["b"], ["c"]),
                fails(KeyError, sw.BoundByteSet().pop), fails(RuntimeError, sw.BoundByteSet.__new__(sw.BoundByteSet).fork),
                fails(ValueError, sw.BoundByteSet.__new__(sw.BoundByteSet).add, "k"))),
    ("set view over a map too narrow for its value", lambda: sw.BoundByteMapEx(4),
     lambda m: fails(RuntimeError, set_over(m).add, "j")),
    # AllocatorProtocol and the contexts
    ("block", lambda: None, lambda _: (grantledger.AllocatorProtocol(64).buf.cast("B")[:2].tobytes(),
                                       repr(grantledger.AllocatorProtocol(8)))),
    ("block views", lambda: grantledger.AllocatorProtocol(64),
     lambda b: (b.buf, b.size, b.addr, b.with_lock, b.with_shm, b.with_freelist)),
    ("block refused", lambda: grantledger.AllocatorProtocol(1 << 60),
     lambda b: (repr(b), fails(RuntimeError, getattr, b, "size"), fails(RuntimeError, getattr, b, "buf"),
                fails(OverflowError, grantledger.AllocatorProtocol, -1))),
    ("config context", lambda: None, config_context_entry),
    ("config context re-entry", lambda: None, config_context_reentry),
    ("config context failed entry", lambda: None,
     lambda _: fails(ArithmeticError, grantledger.AllocatorConfigContext(freelist=BadBool()).__enter__)),
    ("merged contexts", lambda: None, merged_contexts),
    ("config context from a dict", lambda: None,
     lambda _: (grantledger.AllocatorConfigContext({"locked": False}, shared=False).overrides,
                grantledger.AllocatorConfigContext(freelist=True).saved_values,
                fails(TypeError, grantledger.AllocatorConfigContext, 1))),
    # NtSharedMemoryAllocator
    ("shm blocks", shm_allocator, lambda a: (a.free(a.calloc(16)), a.free(a.request(32)), a.reclaim(),
                                             repr(a), a.name, a.mapped_pages)),
    ("shm errors", shm_allocator, lambda a: (fails(OSError, a.calloc, 0), fails(TypeError, a.request, "8"),
                                             fails(TypeError, a.extend, capacity=1.0))),
    ("shm uninitialised", lambda: pagewarden.NtSharedMemoryAllocator(0),
     lambda a: (fails(RuntimeError, a.calloc, 1), fails(RuntimeError, a.free, None),
                fails(RuntimeError, getattr, a, "autopage_capacity"), repr(a))),
    ("shm scans", shm_allocator, lambda a: (a.extend(), a.dangling(a.shm_prefix), a.cleanup_dangling(a.shm_prefix))),
    # loglantern
    ("log format", loglantern.ColoredFormatter, lambda f: (f.format(log_record()),
                                                          f.format(log_record(level=logging.DEBUG)))),
    ("log duplicate filter", loglantern.DuplicateWarningFilter, filter_twice),
    ("log cached logger", lambda: loglantern.get_logger("rc-cached", stream_io=None),
     lambda log: loglantern.get_logger("rc-cached") is log),
]


@pytest.mark.parametrize("make, action", [row[1:] for row in OPERATIONS], ids=[row[0] for row in OPERATIONS])
def test_reference_total_stays_level(make, action, monkeypatch):
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: None)
    made = make()
    if hasattr(made, "__next__"):     # a subject with clean-up after it
        subject = next(made)
    else:
        subject, made = made, iter(())
    try:
        found = deltas(action, subject)
    finally:
        del subject
        next(made, None)
    assert not keeps(found), f"references kept per round of {CALLS} calls: {found}"


def test_the_measure_sees_a_kept_reference():
    kept = []
    assert keeps(deltas(lambda s: s.append(object()), kept))
    assert not keeps(deltas(lambda s: None, kept))
