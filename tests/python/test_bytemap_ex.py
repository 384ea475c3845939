"""_ByteMapBase and ByteMapEx: str keys to bounded bytes values in a byte map."""
import copy
import ctypes
import gc
import operator
import pickle
import re

import pytest

import vorda.allocator_protocol.grantledger as grantledger
import vorda.bytemap.slotwell as slotwell
from vorda.bytemap.slotwell import ByteMapEx, _ByteMapBase

UNINITIALIZED = "Uninitialized bytemap table"
PICKLING = "no default __reduce__ due to non-trivial __cinit__"


def header_address(m):
    return int(re.match(r"<\w+ (0x[0-9a-f]+)>", repr(m)).group(1), 16)


def corrupt_first_key(m):
    """Makes the oldest key's bytes invalid UTF-8, as a map of another writer may hold them."""
    head = ctypes.c_void_p.from_address(header_address(m) + 8).value
    key = ctypes.c_void_p.from_address(head + 16).value
    ctypes.memmove(key, b"\xff\xfe", 2)


def native_slot(cls, slot, restype, *argtypes):
    """Slot `slot` of cls's native method table as a callable that raises what the slot raised."""
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    table = get(cls.__dict__["__native_table__"], None)
    address = ctypes.c_void_p.from_address(table + slot * ctypes.sizeof(ctypes.c_void_p)).value
    return ctypes.PYFUNCTYPE(restype, *argtypes)(address)


PY, SIZE = ctypes.py_object, ctypes.c_size_t
init_header = native_slot(_ByteMapBase, 0, None, PY, SIZE, SIZE)
c_rehash = native_slot(_ByteMapBase, 2, None, PY, SIZE)
c_from_header = native_slot(ByteMapEx, 3, PY, ctypes.c_void_p, ctypes.c_int)
c_key_to_string = native_slot(ByteMapEx, 4, ctypes.c_void_p, PY, ctypes.POINTER(ctypes.c_ssize_t))
c_value_to_string = native_slot(ByteMapEx, 5, ctypes.c_void_p, PY, ctypes.POINTER(ctypes.c_ssize_t))
c_contains = native_slot(ByteMapEx, 10, ctypes.c_int, PY, PY)


@pytest.fixture
def m():
    return ByteMapEx(8)


# ---------------------------------------------------------------------------------------------
# _ByteMapBase

@pytest.mark.parametrize("make", [_ByteMapBase, lambda: _ByteMapBase(1, 2, k=3),
                                  lambda: ByteMapEx.__new__(ByteMapEx), lambda: ByteMapEx(0, 0)])
def test_unbound_objects_read_as_empty(make):
    b = make()
    assert (len(b), b.size, b.occupied, b.capacity, b.salt, b.slot_capacity) == (0, 0, 0, 0, 0, 0)
    assert b.clear() is None


@pytest.mark.parametrize("slot_capacity, init_capacity, capacity", [
    (8, 0, 64), (8, 5, 16), (8, 16, 16), (8, 17, 17), (1, 1000, 1000), (0, 0, 0)])
def test_init_header_capacities(slot_capacity, init_capacity, capacity):
    b = _ByteMapBase()
    init_header(b, slot_capacity, init_capacity)
    assert (b.capacity, b.slot_capacity, b.size) == (capacity, slot_capacity if capacity else 0, 0)


class Named(ByteMapEx):
    pass


@pytest.mark.parametrize("make, name", [
    (lambda: init_header(_ByteMapBase(), 0, 10), "_ByteMapBase"),
    (lambda: ByteMapEx(0, 10), "ByteMapEx"),
    (lambda: Named(0, 10), "Named"),
    (lambda: ByteMapEx(1, 0x249249249249249 + 1), "ByteMapEx"),
])
def test_failed_allocation_names_the_class(make, name):
    with pytest.raises(MemoryError) as info:
        make()
    assert str(info.value) == f"Failed to allocate memory for <{name}>."


def test_properties_are_read_only(m):
    for name in ("size", "occupied", "capacity", "salt", "slot_capacity"):
        with pytest.raises(AttributeError):
            setattr(m, name, 1)


def test_clear_takes_no_arguments(m):
    with pytest.raises(TypeError, match=r"clear\(\) takes exactly 0 positional arguments \(1 given\)"):
        m.clear(1)
    assert _ByteMapBase.clear.__doc__ == "_ByteMapBase.clear(self)"


@pytest.mark.parametrize("make", [_ByteMapBase, lambda: ByteMapEx.__new__(ByteMapEx), lambda: ByteMapEx(8)])
def test_pickling_is_refused(make):
    obj = make()
    for attempt in (lambda: pickle.dumps(obj), obj.__reduce__, lambda: obj.__setstate__(None)):
        with pytest.raises(TypeError) as info:
            attempt()
        assert str(info.value) == PICKLING


def test_rehash_through_the_native_table(m):
    for i in range(10):
        m[f"k{i}"] = b"v"
    for i in range(5):
        m.pop(f"k{i}")
    assert (m.size, m.occupied) == (5, 10)
    c_rehash(m, 16)
    assert (m.size, m.occupied, m.capacity) == (5, 5, 16)
    assert list(m) == [f"k{i}" for i in range(5, 10)]
    for target in (m, ByteMapEx(0, 0)):
        for capacity in (0, 4):  # 4 is below the live entries of m
            with pytest.raises(RuntimeError) as info:
                c_rehash(target, capacity)
            assert str(info.value) == "slotwell_ex_rehash failed with err code: -1"


def test_a_second_init_releases_the_old_map(m):
    m["a"] = b"1"
    fork = m.fork()
    m.__init__(4, 16)
    assert (m.capacity, m.slot_capacity, list(m)) == (16, 4, [])
    assert repr(fork) == "<ByteMapEx Unbound>"   # the old map was freed, and the fork was told
    m.__init__(0, 0)                              # both 0: nothing changes
    assert m.capacity == 16


# ---------------------------------------------------------------------------------------------
# ByteMapEx: reads and writes

def test_new_map_and_its_repr(m):
    assert (m.capacity, m.slot_capacity, m.size, m.occupied) == (64, 8, 0, 0)
    assert repr(m) == f"<ByteMapEx {header_address(m):#x}>(size=0, slot_capacity=8, occupied=0, capacity=64)"
    assert repr(Named(1)).startswith("<Named 0x")
    assert repr(ByteMapEx(0, 0)) == "<ByteMapEx Unbound>"
    assert ByteMapEx.__doc__ == "ByteMapEx(size_t slot_capacity, size_t init_capacity=DEFAULT_BYTEMAP_CAPACITY)"


def test_values_up_to_the_slot_capacity(m):
    m["k"] = b"12345678"
    with pytest.raises(ValueError) as info:
        m["k"] = b"123456789"
    assert str(info.value) == "Value exceeds slot capacity of 8 bytes"
    assert m["k"] == b"12345678"
    m["e"] = b""
    assert m["e"] == b"" and m.get("e") == b""
    m["\x00z\u00e9"] = b"\x00\x01"
    assert m["\x00z\u00e9"] == b"\x00\x01" and "\x00z" not in m


def test_insertion_order(m):
    for k in "bac":
        m[k] = k.encode()
    m["a"] = b"A"
    assert list(m) == ["b", "a", "c"]
    assert m.pop("a") == b"A"
    m.set("a", b"again")
    assert list(m) == list(m.keys()) == ["b", "c", "a"]
    assert list(m.values()) == [b"b", b"c", b"again"]
    assert list(m.items()) == [("b", b"b"), ("c", b"c"), ("a", b"again")]
    assert m.as_dict == {"b": b"b", "c": b"c", "a": b"again"}
    assert list(m.as_dict) == ["b", "c", "a"]


def test_absent_keys(m):
    assert m.get("x") is None and m.get("x", b"d") == b"d" and m.get("x", None) is None
    with pytest.raises(KeyError) as info:
        m["x"]
    assert info.value.args == ("x",)
    for call in (lambda: m.pop("x"), lambda: m.pop("x", b""), lambda: m.setdefault("x")):
        with pytest.raises(KeyError) as info:
            call()
        assert info.value.args == ("x",)
    assert m.pop("x", None) is None and m.pop("x", b"d") == b"d"
    assert ("x" in m, m.contains("x"), len(m)) == (False, False, 0)


def test_pop_leaves_a_tombstone(m):
    m["a"], m["b"] = b"1", b"2"
    assert m.pop(key="a") == b"1"
    assert (m.size, m.occupied) == (1, 2)


def test_setdefault(m):
    assert m.setdefault("k", b"first") == b"first"
    assert m.setdefault("k", b"second") == b"first"
    assert m.setdefault("k") == b"first"

    class B(bytes):
        pass

    assert m.setdefault("sub", B(b"x")) == b"x"
    with pytest.raises(ValueError, match="Value exceeds slot capacity of 8 bytes"):
        m.setdefault("k", b"123456789")   # the length is checked before the lookup
    assert len(m) == 2


def test_unbound_object():
    u = ByteMapEx(0, 0)
    assert ("k" in u, u.contains("k"), list(u), list(u.items()), u.as_dict) == (False, False, [], [], {})
    for call in (lambda: u.get("k"), lambda: u["k"], lambda: u.pop("k"), lambda: u.set("k", b""),
                 lambda: u.setdefault("k", b""), lambda: u.setdefault("k"), lambda: u.get("")):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == UNINITIALIZED
    with pytest.raises(MemoryError, match="^Failed to clone ByteMapEx$"):
        copy.copy(u)
    assert repr(u.fork()) == "<ByteMapEx Unbound>"


class StrKey(str):
    pass


@pytest.mark.parametrize("call, exc, message", [
    (lambda m: m[1], TypeError, "Argument 'key' has incorrect type (expected str, got int)"),
    (lambda m: m.get(b"k"), TypeError, "Argument 'key' has incorrect type (expected str, got bytes)"),
    (lambda m: m.contains(StrKey("k")), TypeError, "Argument 'key' has incorrect type (expected str, got StrKey)"),
    (lambda m: StrKey("k") in m, TypeError, "Argument 'key' has incorrect type (expected str, got StrKey)"),
    (lambda m: m.__setitem__("k", bytearray(b"x")), TypeError,
     "Argument 'value' has incorrect type (expected bytes, got bytearray)"),
    (lambda m: m.__setitem__("k", None), TypeError, "expected bytes, NoneType found"),
    (lambda m: m.set("k", None), TypeError, "expected bytes, NoneType found"),
    (lambda m: m.get("k", "d"), TypeError, "Argument 'default' has incorrect type (expected bytes, got str)"),
    (lambda m: m.pop("k", 1), TypeError, "Argument 'default' has incorrect type (expected bytes, got int)"),
    (lambda m: m.setdefault("k", 1), TypeError, "Argument 'default' has incorrect type (expected bytes, got int)"),
    (lambda m: m.setdefault("k", None), TypeError, "expected bytes, NoneType found"),
    (lambda m: m.get(None), TypeError, "bad argument type for built-in operation"),
    (lambda m: m.set("", b"1"), TypeError, "Invalid key "),
    (lambda m: m.get(""), TypeError, "Invalid key "),
    (lambda m: m[""], TypeError, "Invalid key "),
    (lambda m: m.pop(""), TypeError, "Invalid key "),
    (lambda m: m.setdefault("", b"1"), TypeError, "Invalid key "),
    (lambda m: m.set("", b"123456789"), ValueError, "Value exceeds slot capacity of 8 bytes"),
    (lambda m: m.set("\ud800", b"1"), UnicodeEncodeError, None),
    (lambda m: m.__delitem__("k"), NotImplementedError,
     "Subscript deletion not supported by vorda.bytemap.slotwell.ByteMapEx"),
    (lambda m: operator.delitem(Named(1), "k"), NotImplementedError, "Subscript deletion not supported by Named"),
    (lambda m: ByteMapEx(-1), OverflowError, "can't convert negative value to size_t"),
    (lambda m: ByteMapEx(8, -1), OverflowError, "can't convert negative value to size_t"),
    (lambda m: ByteMapEx("8"), TypeError, "an integer is required"),
    (lambda m: ByteMapEx(1 << 64), OverflowError, None),
    (lambda m: ByteMapEx(), TypeError, "__init__() takes at least 1 positional argument (0 given)"),
    (lambda m: ByteMapEx(1, 2, 3), TypeError, "__init__() takes at most 2 positional arguments (3 given)"),
    (lambda m: ByteMapEx(1, slot_capacity=2), TypeError,
     "__init__() got multiple values for keyword argument 'slot_capacity'"),
    (lambda m: m.get(), TypeError, "get() takes at least 1 positional argument (0 given)"),
    (lambda m: m.set("k", value=b"", other=1), TypeError, "set() got an unexpected keyword argument 'other'"),
    (lambda m: m.keys(1), TypeError, "keys() takes exactly 0 positional arguments (1 given)"),
])
def test_errors(m, call, exc, message):
    with pytest.raises(exc) as info:
        call(m)
    if message is not None:
        assert str(info.value) == message
    assert len(m) == 0


def test_arguments_by_keyword_and_capacity_conversions(m):
    m.set(value=b"v", key="k")
    assert m.get(default=b"d", key="x") == b"d" and m.pop(key="k", default=None) == b"v"

    class Size:
        def __int__(self):
            return 32

        __index__ = __int__

    assert ByteMapEx(slot_capacity=True, init_capacity=Size()).capacity == 32
    assert ByteMapEx.__new__(ByteMapEx).capacity == 0


class OnlyInt:
    """An object with __int__ and no __index__."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


@pytest.mark.parametrize("make, sizes", [
    (lambda: ByteMapEx(OnlyInt(16)), (16, 64)),
    (lambda: ByteMapEx(8, OnlyInt(32)), (8, 32)),
    (lambda: ByteMapEx(8.9, 20.7), (8, 20)),
    (lambda: ByteMapEx(slot_capacity=True, init_capacity=OnlyInt(17)), (1, 17)),
    (lambda: slotwell.ByteMapExDouble(OnlyInt(32)), (8, 32)),
    (lambda: slotwell.ByteMapExDouble(init_capacity=20.7), (8, 20)),
])
def test_capacities_are_taken_through_int(make, sizes):
    m = make()
    assert (m.slot_capacity, m.capacity) == sizes


@pytest.mark.parametrize("make, exc, message", [
    (lambda: ByteMapEx(OnlyInt(1.5)), TypeError, "__int__ returned non-int (type float)"),
    (lambda: ByteMapEx(8, -1.5), OverflowError, "can't convert negative value to size_t"),
    (lambda: ByteMapEx(8, object()), TypeError, "an integer is required"),
    (lambda: slotwell.ByteMapExDouble(OnlyInt(-3)), OverflowError, "can't convert negative value to size_t"),
    (lambda: slotwell.ByteMapExDouble(None), TypeError, "an integer is required"),
])
def test_capacity_conversion_errors(make, exc, message):
    with pytest.raises(exc) as info:
        make()
    assert str(info.value) == message


def test_membership_of_the_empty_key_is_false(m):
    assert "" not in m and not m.contains("")


def test_sequence_protocol_meets_the_key_rules(m):
    m["k"] = b"v"
    getitem = ctypes.pythonapi.PySequence_GetItem
    getitem.restype, getitem.argtypes = ctypes.py_object, [ctypes.py_object, ctypes.c_ssize_t]
    with pytest.raises(TypeError, match=r"Argument 'key' has incorrect type \(expected str, got int\)"):
        getitem(m, 0)
    setitem = ctypes.pythonapi.PySequence_SetItem
    setitem.restype, setitem.argtypes = ctypes.c_int, [ctypes.py_object, ctypes.c_ssize_t, ctypes.py_object]
    with pytest.raises(TypeError, match="expected str, got int"):
        setitem(m, 0, b"x")
    delitem = ctypes.pythonapi.PySequence_DelItem
    delitem.restype, delitem.argtypes = ctypes.c_int, [ctypes.py_object, ctypes.c_ssize_t]
    with pytest.raises(NotImplementedError, match="Subscript deletion not supported"):
        delitem(m, 0)


# ---------------------------------------------------------------------------------------------
# Generators

def test_generator_names(m):
    for gen, name in ((m.keys(), "keys"), (m.values(), "values"), (m.items(), "items"), (iter(m), "__iter__")):
        assert (gen.__name__, gen.__qualname__) == (name, f"ByteMapEx.{name}")


def test_generators_across_changes(m):
    for k in "abcd":
        m[k] = b"v"
    overwritten, popped, grown = iter(m), m.values(), m.items()
    for gen in (overwritten, popped, grown):
        next(gen)
    m["a"] = b"new"                      # in place: every walk goes on
    m["e"] = b"v"                        # no growth: yielded at the end
    assert list(overwritten) == ["b", "c", "d", "e"]
    m.pop("a")                           # the entry `popped` holds: nothing left to follow from
    with pytest.raises(RuntimeError, match="^ByteMapEx changed size during iteration$"):
        next(popped)
    for i in range(40):                  # growth moves the table
        m[f"x{i}"] = b"v"
    with pytest.raises(RuntimeError) as info:
        next(grown)
    assert str(info.value) == "ByteMapEx changed size during iteration"
    assert list(grown) == []             # and it stays ended
    cleared = m.keys()
    next(cleared)
    m.clear()                            # the table stays: the walk ends
    assert list(cleared) == [] and m.capacity == 128


def test_generator_after_native_rehash_and_on_a_freed_map():
    owner = ByteMapEx(8)
    for k in "ab":
        owner[k] = b"v"
    gen = owner.keys()
    next(gen)
    c_rehash(owner, 16)
    with pytest.raises(RuntimeError, match="changed size during iteration"):
        next(gen)
    fork = owner.fork()
    walk = fork.items()
    assert next(walk) == ("a", b"v")
    del owner
    with pytest.raises(RuntimeError, match="^ByteMapEx changed size during iteration$"):
        next(walk)


def test_generators_that_never_started_or_are_dropped(m):
    m["a"] = b"v"
    idle = [m.keys() for _ in range(3)]
    started = [iter(m) for _ in range(3)]
    for g in started:
        next(g)
    del idle, started
    gc.collect()
    m["b"] = b"w"                        # the dropped generators left no callbacks behind
    assert list(m) == ["a", "b"]


def test_undecodable_key_ends_the_generator():
    m = ByteMapEx(8)
    m["ok"] = b"v"
    corrupt_first_key(m)
    with pytest.raises(UnicodeDecodeError):
        list(m)
    with pytest.raises(UnicodeDecodeError):
        m.as_dict


# ---------------------------------------------------------------------------------------------
# fork, copy and the native constructors

def test_fork_shares_the_map(m):
    m["a"] = b"1"
    f = m.fork()
    assert type(f) is ByteMapEx and header_address(f) == header_address(m)
    f["b"] = b"2"
    assert m["b"] == b"2" and list(m) == ["a", "b"]
    assert type(Named(8).fork()) is ByteMapEx


def test_fork_outlives_its_owner():
    fork = ByteMapEx(8).fork()            # the owner is gone at once
    assert repr(fork) == "<ByteMapEx Unbound>" and len(fork) == 0
    with pytest.raises(ValueError, match=UNINITIALIZED):
        fork["k"] = b"v"
    owner = ByteMapEx(8)
    owner["k"] = b"v"
    forks = [owner.fork() for _ in range(3)]
    del forks[1]                           # a dropped fork stops following the map
    del owner
    assert [repr(f) for f in forks] == ["<ByteMapEx Unbound>"] * 2


@pytest.mark.parametrize("how", [copy.copy, copy.deepcopy, lambda m: m.__copy__(), lambda m: m.__deepcopy__({})])
def test_copy_is_independent(how):
    m = ByteMapEx(8)
    for k in "xzy":
        m[k] = k.encode() * 2
    m.pop("z")
    c = how(m)
    assert type(c) is ByteMapEx and c.as_dict == m.as_dict and list(c) == ["x", "y"]
    assert (c.salt, c.slot_capacity, c.capacity) == (m.salt, m.slot_capacity, m.capacity)
    assert header_address(c) != header_address(m)
    c["new"] = b"n"
    m["x"] = b"changed"
    assert "new" not in m and c["x"] == b"xx"
    del m
    assert c["y"] == b"yy"


def test_deepcopy_uses_the_subclass_copy():
    class Counted(ByteMapEx):
        copies = 0

        def __copy__(self):
            Counted.copies += 1
            return super().__copy__()

    c = copy.deepcopy(Counted(4))
    assert Counted.copies == 1 and type(c) is ByteMapEx


def test_native_constructors_and_conversions():
    m = ByteMapEx(8)
    m["k"] = b"v"
    assert repr(c_from_header(None, 0)) == "<ByteMapEx Unbound>"
    borrowed = c_from_header(header_address(m), 0)
    assert borrowed["k"] == b"v" and c_contains(borrowed, "k") == 1 and c_contains(borrowed, "no") == 0
    with pytest.raises(TypeError):
        c_contains(borrowed, None)
    del m
    assert repr(borrowed) == "<ByteMapEx Unbound>"

    length = ctypes.c_ssize_t()
    key = "k\u00e9\x00y"
    assert ctypes.string_at(c_key_to_string(key, ctypes.byref(length)), length.value) == key.encode()
    value = b"a\x00b"
    assert ctypes.string_at(c_value_to_string(value, ctypes.byref(length)), length.value) == value
    assert c_value_to_string(value, None)
    with pytest.raises(TypeError, match="^expected bytes, NoneType found$"):
        c_value_to_string(None, None)


HEADER_FIELD = object.__basicsize__ + 8   # after the object header and the table pointer


def test_owner_made_by_the_native_constructor_frees_the_map():
    clone = copy.copy(ByteMapEx(8))
    clone["k"] = b"v"
    owner = c_from_header(header_address(clone), 1)
    ctypes.c_void_p.from_address(id(clone) + HEADER_FIELD).value = None   # hand the map over
    assert repr(clone) == "<ByteMapEx Unbound>"
    del clone
    fork = owner.fork()
    assert fork["k"] == b"v"
    del owner
    assert repr(fork) == "<ByteMapEx Unbound>"


# ---------------------------------------------------------------------------------------------
# Ownership and deallocation

def test_deallocation_keeps_a_pending_exception():
    owner = ByteMapEx(8)
    owner["ok"] = b"v"
    fork = owner.fork()                  # its callback runs while the owner frees the map
    corrupt_first_key(owner)
    gen = owner.keys()
    del owner                            # the generator now holds the only reference
    with pytest.raises(UnicodeDecodeError):
        next(gen)                        # ends the generator, which drops the owner at once
    assert repr(fork) == "<ByteMapEx Unbound>"


def test_subclass_finalizer_and_resurrection():
    seen, kept = [], []

    class Finalized(ByteMapEx):
        def __del__(self):
            seen.append(self.as_dict)
            kept.append(self)

    f = Finalized(4)
    f["k"] = b"v"
    del f
    gc.collect()
    assert seen == [{"k": b"v"}] and kept[0]["k"] == b"v"   # resurrected with its map
    kept.clear()


def test_subclass_with_state_and_init():
    class Tagged(ByteMapEx):
        def __init__(self, tag):
            super().__init__(4, init_capacity=16)
            self.tag = tag

    t = Tagged("t")
    t["k"] = b"v"
    assert (t.tag, t.capacity, t["k"], isinstance(t, _ByteMapBase)) == ("t", 16, b"v", True)


@pytest.mark.parametrize("release", ["del", "second init"])
def test_bound_views_follow_plain_writes_and_the_owners_release(release):
    owner = ByteMapEx(8)
    view = slotwell.BoundByteMapEx(8)
    view.rebind(owner)
    fork = owner.fork()
    owner["a"] = b"1"                    # the owner's and the fork's ids are not the view's
    fork["b"] = b"2"
    fork.pop("a")
    assert view == {"b": b"2"}
    if release == "del":
        del owner
    else:
        owner.__init__(8)                # the replaced map is freed, not left behind
        owner["new"] = b"n"
    assert repr(view) == "<BoundByteMapEx Unbound>{}" and repr(fork) == "<ByteMapEx Unbound>"


def test_plain_writes_let_the_views_release_what_they_drop():
    # A bound view postpones the release of the values it replaces until the write that notified
    # it is over; a plain map's write must finish that work, or every overwrite stays in memory.
    import tracemalloc
    m = ByteMapEx(1000)
    view = slotwell.BoundByteMapEx(1000)
    view.rebind(m)
    tracemalloc.start()
    try:
        for i in range(2000):
            m["k"] = bytes([i % 256]) * 1000
            m.setdefault(f"d{i % 3}", b"x" * 1000)
            m.pop(f"d{i % 3}")
        grown = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert view["k"] == bytes([1999 % 256]) * 1000
    assert grown < 200_000


# ---------------------------------------------------------------------------------------------
# Growth

@pytest.mark.parametrize("init_capacity", [16, 64, 100])
def test_growth_boundaries(init_capacity):
    m = ByteMapEx(1, init_capacity)
    limit = (init_capacity + 1) // 2
    for i in range(limit):
        m[str(i)] = b"v"
    assert (m.capacity, m.occupied) == (init_capacity, limit)
    m.pop("0")
    m["0"] = b"v"                    # a tombstone on the probe path is reused: no growth
    assert (m.capacity, m.occupied) == (init_capacity, limit)
    m[str(limit)] = b"v"
    assert m.capacity == 2 * init_capacity and m.occupied == m.size == limit + 1
    assert list(m) == [str(i) for i in range(1, limit)] + ["0", str(limit)]


# ---------------------------------------------------------------------------------------------
# Allocator contexts

PROTOCOL_WITH_LOCK, PROTOCOL_WITH_SHM = 32, 33   # byte offsets in the 96-byte block header


def block_flags(m):
    header = ctypes.string_at(header_address(m) - 96, 96)
    return header[PROTOCOL_WITH_LOCK], header[PROTOCOL_WITH_SHM]


@pytest.mark.parametrize("context, flags", [
    (None, (1, 0)),
    (grantledger.AP_LOCKFREE, (0, 0)),
    (grantledger.AP_SHARED, (1, 1)),
])
def test_maps_made_inside_allocator_contexts(context, flags):
    if context is None:
        m = ByteMapEx(8)
    else:
        with context:
            m = ByteMapEx(8)
    assert block_flags(m) == flags
    for i in range(50):                  # key copies and grown tables follow the map's allocator
        m[f"key{i}"] = bytes([i]) * 8
    assert m.as_dict == {f"key{i}": bytes([i]) * 8 for i in range(50)} and block_flags(m) == flags
    fork = m.fork()
    outside = copy.copy(m)              # a copy takes the default schematic as it is now
    assert block_flags(outside) == (1, 0) and outside.as_dict == m.as_dict
    del m
    assert repr(fork) == "<ByteMapEx Unbound>"


# A lookup's result may be the object the last lookup of the same map on the same thread gave,
# filled again, when no one kept that one. Whatever a caller keeps must stay as it was made.
KEEPERS = {
    "local": lambda r, kept: kept.append(r),
    "hashed_as_a_dict_key": lambda r, kept: kept.append({r: hash(r)}),
    "memoryview": lambda r, kept: kept.append(memoryview(r)),
    "slice_of_itself": lambda r, kept: kept.append(r[:]),
}
LOOKUPS = {
    "subscript": lambda m, k: m[k],
    "get": lambda m, k: m.get(k),
    "get_with_default": lambda m, k: m.get(k, b"no such key"),
    "setdefault_without_default": lambda m, k: m.setdefault(k),
}


def kept_value(kept):
    if isinstance(kept, dict):
        (key, h), = kept.items()
        assert hash(key) == h == hash(bytes(key))
        return bytes(key)
    return bytes(kept)


@pytest.mark.parametrize("keep", KEEPERS.values(), ids=KEEPERS.keys())
@pytest.mark.parametrize("lookup", LOOKUPS.values(), ids=LOOKUPS.keys())
def test_a_kept_lookup_result_never_changes(keep, lookup):
    m, other = ByteMapEx(8), ByteMapEx(8)
    for i in range(50):
        m[f"k{i}"] = i.to_bytes(8, "little")
        other[f"k{i}"] = (1000 + i).to_bytes(8, "little")
    kept = []
    for round_ in range(3):
        for i in range(50):
            if i % 5 == 0:
                keep(lookup(m, f"k{i}"), kept)
            # Results dropped at once, interleaved with the other map's, between the kept ones.
            assert lookup(m, f"k{(i + 1) % 50}") == ((i + 1) % 50).to_bytes(8, "little")
            assert lookup(other, f"k{i}") == (1000 + i).to_bytes(8, "little")
    assert [kept_value(k) for k in kept] == [i.to_bytes(8, "little") for _ in range(3) for i in range(0, 50, 5)]


def test_a_dropped_result_hashed_before_reads_its_new_value_hash():
    m = ByteMapEx(8)
    m["a"], m["b"] = b"aaaaaaaa", b"bbbbbbbb"
    hash(m["a"])          # hashed, then dropped: its cached hash must not outlive its bytes
    r = m["b"]
    assert r == b"bbbbbbbb" and hash(r) == hash(b"bbbbbbbb")
    assert {r: 1}.get(b"bbbbbbbb") == 1


def test_results_kept_by_threads_never_change():
    import threading
    m = ByteMapEx(8)
    for i in range(200):
        m[f"k{i}"] = i.to_bytes(8, "little")
    kept = {}

    def reader(t):
        mine = kept.setdefault(t, [])
        for _ in range(20):
            for i in range(200):
                r = m[f"k{i}"]
                if i % 7 == t:
                    mine.append((i, r))
    threads = [threading.Thread(target=reader, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for mine in kept.values():
        assert all(r == i.to_bytes(8, "little") for i, r in mine)
