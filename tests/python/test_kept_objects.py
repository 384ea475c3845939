"""Objects stored in a map by one class and read, overwritten or released through another.

    bm = ByteMap(); bm["k"] = o          # the map's record keeps o for the word under "k"
    v = BoundByteMap(); v.rebind(bm)     # v["k"] is o: one record per map, shared by every class
    ByteMapEx-on-bm["k"] = b"12345678"   # any class's overwrite, pop or clear lets go of o
    del bm                               # so does freeing the map
    o.m = bm; del bm, o; gc.collect()    # the owner shows the record to the collector

Plain maps of one class on another's map are made through the class's native c_from_header,
as other modules make them.
"""
import ctypes
import gc
import weakref

import pytest

from vorda.bytemap.slotwell import (
    BoundByteMap, BoundByteMapEx, BoundByteMapExDouble, BoundByteSet, ByteMap, ByteMapEx, ByteMapExDouble,
)

KEY_BEING_STORED = r"^the map cannot change while one of its views stores a key \(the key's __hash__ or __eq__ runs\)$"


class Token:
    """An object that weak references and attributes can point at."""


def header_address(m):
    """A plain map's `header` field: after the object header and the table pointer."""
    return ctypes.c_void_p.from_address(id(m) + object.__basicsize__ + 8).value


def borrow(cls, m):
    """A borrowing `cls` (ByteMapEx or ByteMap) on the map of the plain map m, through the native
    c_from_header (slot 3 of their tables)."""
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    table = get(cls.__dict__["__native_table__"], None)
    slot = ctypes.c_void_p.from_address(table + 3 * ctypes.sizeof(ctypes.c_void_p)).value
    return ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p, ctypes.c_int)(slot)(header_address(m), 0)


def view_of(cls, m):
    view = cls()
    view.rebind(m)
    return view


# ---------------------------------------------------------------------------------------------
# Any object-aware class reads what any other stored

WRITERS = {
    "ByteMap": lambda bm, held: bm.set,
    "ByteMap on the same map": lambda bm, held: held.setdefault("w", borrow(ByteMap, bm)).set,
    "BoundByteMap": lambda bm, held: held.setdefault("w", view_of(BoundByteMap, bm)).__setitem__,
    "fork of a BoundByteMap": lambda bm, held: held.setdefault("w", view_of(BoundByteMap, bm).fork()).__setitem__,
}

READERS = {
    "ByteMap": lambda bm, held: bm.get,
    "ByteMap on the same map": lambda bm, held: borrow(ByteMap, bm).__getitem__,
    "BoundByteMap bound before the write": lambda bm, held: held["r"].__getitem__,
    "BoundByteMap bound after the write": lambda bm, held: view_of(BoundByteMap, bm).__getitem__,
}


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("writer", WRITERS)
def test_an_object_stored_by_one_class_is_read_by_another(writer, reader):
    bm = ByteMap()
    held = {"r": view_of(BoundByteMap, bm)}
    o, p = Token(), Token()
    store = WRITERS[writer](bm, held)
    store("a", o)
    store("b", p)
    read = READERS[reader](bm, held)
    assert read("a") is o and read("b") is p
    assert bm.get_addr("a") == id(o)


BYTES_WRITES = {
    "BoundByteMapEx": lambda bm, key: view_of(BoundByteMapEx, bm).__setitem__(key, b"\x01" * 8),
    "ByteMapEx on the same map": lambda bm, key: borrow(ByteMapEx, bm).__setitem__(key, b"\x01" * 8),
    "BoundByteMapExDouble": lambda bm, key: view_of(BoundByteMapExDouble, bm).__setitem__(key, 2.5),
    "ByteMap.set_addr": lambda bm, key: bm.set_addr(key, 0x0101010101010101),
}


@pytest.mark.parametrize("write", BYTES_WRITES)
def test_a_word_a_bytes_class_wrote_is_refused_by_object_reads(write):
    bm = ByteMap()
    bm["k"] = Token()
    BYTES_WRITES[write](bm, "k")
    with pytest.raises(ValueError, match="is not the address of an object stored with set"):
        bm.get("k")
    with pytest.raises(ValueError, match="is not an object kept for this map"):
        view_of(BoundByteMap, bm)
    word = bm.get_addr("k")
    assert bm.pop("k") == word  # pop hands a word that is no object back as the int


def test_a_copy_keeps_what_its_source_keeps():
    bm = ByteMap()
    view_of(BoundByteMap, bm)["k"] = o = Token()
    copy = bm.__copy__()
    bm.clear()
    assert copy["k"] is o and view_of(BoundByteMap, copy)["k"] is o


# ---------------------------------------------------------------------------------------------
# The record lets go of an object through any class, and with the map

def stored_through_bytemap(bm):
    """A Token stored in bm by ByteMap.set, and a weak reference to it; no other reference."""
    o = Token()
    bm.set("k", o)
    return weakref.ref(o)


RELEASES = {
    "ByteMapEx overwrites the word": lambda bm: borrow(ByteMapEx, bm).set("k", b"12345678"),
    "BoundByteMapEx overwrites the word": lambda bm: view_of(BoundByteMapEx, bm).__setitem__("k", b"x"),
    "BoundByteMapExDouble overwrites the word": lambda bm: view_of(BoundByteMapExDouble, bm).__setitem__("k", 1.0),
    "ByteMap.set_addr overwrites the word": lambda bm: bm.set_addr("k", 7),
    "ByteMapEx pops the key": lambda bm: borrow(ByteMapEx, bm).pop("k"),
    "BoundByteMapEx pops the key": lambda bm: view_of(BoundByteMapEx, bm).pop("k"),
    "BoundByteSet discards the key": lambda bm: view_of(BoundByteSet, bm).discard("k"),
    "ByteMapEx clears the map": lambda bm: borrow(ByteMapEx, bm).clear(),
    "BoundByteSet clears the map": lambda bm: view_of(BoundByteSet, bm).clear(),
    # A new salt files every key under a new hash: the record must still find the key.
    "ByteMapEx overwrites the word under a new salt": lambda bm: (setattr(bm, "salt", 12345),
                                                                  borrow(ByteMapEx, bm).set("k", b"12345678")),
    "ByteMap pops the key under a new salt": lambda bm: (setattr(bm, "salt", 12345), bm.pop("k")),
    "ByteMap.set_addr overwrites the word after growth": lambda bm: (
        [bm.set_addr(f"fill{i}", i) for i in range(100)], bm.set_addr("k", 7)),
}


@pytest.mark.parametrize("release", RELEASES)
def test_an_overwrite_pop_or_clear_through_any_class_lets_go(release):
    bm = ByteMap()
    gone = stored_through_bytemap(bm)
    bm.set("other", keep := Token())
    RELEASES[release](bm)
    assert gone() is None
    if "clears" in release:
        assert len(bm) == 0
    else:
        assert bm.get("other") is keep  # the other key's object stays kept


@pytest.mark.parametrize("owner_class", [lambda: ByteMapEx(8), ByteMapExDouble, ByteMap])
def test_freeing_the_map_lets_go(owner_class):
    owner = owner_class()
    gone = stored_through_bytemap(borrow(ByteMap, owner))
    del owner
    assert gone() is None


@pytest.mark.parametrize("owner_class", [BoundByteMapEx, BoundByteMapExDouble])
def test_freeing_a_views_map_lets_go(owner_class):
    owner = owner_class()
    follower = BoundByteMap()
    follower.rebind(owner)
    follower["k"] = Token()
    gone = weakref.ref(follower["k"])
    del owner
    assert gone() is None and dict(follower) == {}


# ---------------------------------------------------------------------------------------------
# Cycles through the map are collected

def plain_owner_cycle(owner):
    o = Token()
    o.m = owner
    borrow(ByteMap, owner).set("k", o)
    return weakref.ref(o)


def view_owner_cycle(owner):
    o = Token()
    o.m = owner
    view_of(BoundByteMap, owner)["k"] = o
    return weakref.ref(o)


@pytest.mark.parametrize("make, owner_class", [
    (plain_owner_cycle, ByteMap), (plain_owner_cycle, lambda: ByteMapEx(8)), (plain_owner_cycle, ByteMapExDouble),
    (view_owner_cycle, BoundByteMap), (view_owner_cycle, BoundByteMapEx), (view_owner_cycle, BoundByteMapExDouble),
])
def test_a_cycle_through_the_map_is_collected(make, owner_class):
    gone = make(owner_class())
    gc.collect()
    assert gone() is None


def test_the_reported_cycle_through_a_bytemap():
    m = ByteMap()
    o = Token()
    o.m = m
    m.set("k", o)
    gone = weakref.ref(o)
    del m, o
    gc.collect()
    assert gone() is None


# ---------------------------------------------------------------------------------------------
# A key whose __hash__ changes the map while a view stores it

class ReentrantKey(str):
    """A str key whose hash first runs `action` (a change of the map under a view's store)."""

    action = None
    swallow = False

    def __hash__(self):
        if ReentrantKey.action:
            try:
                ReentrantKey.action()
            except RuntimeError:
                if not ReentrantKey.swallow:
                    raise
        return str.__hash__(self)

    __eq__ = str.__eq__


@pytest.fixture
def reentrant():
    yield ReentrantKey
    ReentrantKey.action, ReentrantKey.swallow = None, False


def contents(view):
    return dict(view) if isinstance(view, dict) else set(view)


def filled(cls):
    """A view of cls holding "x" and "hk", and a fork of it."""
    view = cls()
    if cls is BoundByteSet:
        view.update(["x", "hk"])
    else:
        view["x"] = view["hk"] = Token() if cls is BoundByteMap else b"x"
    return view, view.fork()


VIEW_WRITES = {
    "BoundByteMap store": (BoundByteMap, lambda v, k: v.__setitem__(k, Token())),
    "BoundByteMapEx store": (BoundByteMapEx, lambda v, k: v.__setitem__(k, b"v")),
    "BoundByteMap pop": (BoundByteMap, lambda v, k: v.pop(k, None)),
    "BoundByteMap sync": (BoundByteMap, lambda v, k: v.sync(k)),
    "BoundByteSet add": (BoundByteSet, lambda v, k: v.add(k)),
    "BoundByteSet discard": (BoundByteSet, lambda v, k: v.discard(k)),
}

CHANGES = {
    "the view clears the map": lambda view, fork: view.clear,
    "its fork clears the map": lambda view, fork: fork.clear,
    "its fork writes the map": lambda view, fork: lambda: fork.update(["other"] if isinstance(fork, set) else {"y": fork["x"]}),
}


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("write", VIEW_WRITES)
def test_a_change_from_a_keys_hash_fails_the_write_and_changes_nothing(reentrant, write, change):
    cls, do = VIEW_WRITES[write]
    view, fork = filled(cls)
    before = contents(view)
    reentrant.action = CHANGES[change](view, fork)
    with pytest.raises(RuntimeError, match=KEY_BEING_STORED):
        do(view, reentrant("hk"))
    reentrant.action = None
    assert contents(view) == contents(fork) == before


@pytest.mark.parametrize("write", VIEW_WRITES)
def test_a_refused_change_that_the_hash_swallows_leaves_the_views_agreeing(reentrant, write):
    cls, do = VIEW_WRITES[write]
    view, fork = filled(cls)
    reentrant.action, reentrant.swallow = fork.clear, True
    do(view, reentrant("hk"))
    reentrant.action = None
    assert contents(view) == contents(fork)
    assert "x" in view and "x" in fork


def test_the_reported_split_of_a_view_and_its_fork(reentrant):
    v = BoundByteMap()
    f = v.fork()
    reentrant.action = v.clear
    obj = Token()
    with pytest.raises(RuntimeError, match=KEY_BEING_STORED):
        v[reentrant("hk")] = obj
    assert dict(v) == dict(f) == {}


# ---------------------------------------------------------------------------------------------
# The record keeps every stored object, through its own growths and the map's

@pytest.mark.parametrize("n", [20, 5000, 70000])
def test_the_record_keeps_every_stored_object_through_growth_pops_and_rehash(n):
    bm = ByteMap()
    tokens = [Token() for _ in range(n)]
    refs = [weakref.ref(t) for t in tokens]
    for i in range(n):
        bm[f"key-{i}"] = tokens[i]
    for i in range(0, n, 3):          # tombstones, then the growths and rebuilds they bring
        bm.pop(f"key-{i}")
    for i in range(n, n + n // 2):
        bm[f"key-{i}"] = tokens[i - n]   # a second key for the same object
    bm.capacity = bm.capacity * 2        # an explicit rehash
    del tokens
    gc.collect()
    for i in range(n + n // 2):
        if i < n and i % 3 == 0:
            assert f"key-{i}" not in bm
            continue
        assert bm[f"key-{i}"] is refs[i if i < n else i - n]()
    alive = sum(r() is not None for r in refs)
    assert alive == sum(1 for i in range(n) if i % 3 or i < n // 2)
    bm.clear()
    gc.collect()
    assert all(r() is None for r in refs)
