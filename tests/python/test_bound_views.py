"""vorda.bytemap.slotwell: the dict views _BoundByteMapBase, BoundByteMapEx, BoundByteMapExDouble and
BoundByteMap, which mirror one byte map and follow it through change callbacks."""
import copy
import ctypes
import gc
import inspect
import pickle
import re
import weakref

import pytest
from hypothesis import settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule, run_state_machine_as_test

import rtprobe
import vorda.bytemap.slotwell as sw
from conftest import fork_and_clear_steps, header_of, is_unbound, rebinding_key

Base, Ex, Double, Obj = sw._BoundByteMapBase, sw.BoundByteMapEx, sw.BoundByteMapExDouble, sw.BoundByteMap
DICT = dict.__basicsize__
WORD = 8

PyCallback = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p, ctypes.c_int)


def from_header(cls, header, owner=0):
    """Slot 13 of cls's native method table: c_from_header(header, owner)."""
    table = rtprobe.method_table(cls)
    fn = ctypes.c_void_p.from_address(table + 13 * WORD).value
    return PyCallback(fn)(header, owner)


# ---------------------------------------------------------------------------------------------
# Layout, docstrings, defaults


def test_object_sizes_follow_the_dict():
    assert Base.__basicsize__ == Ex.__basicsize__ == DICT + 5 * WORD
    assert Double.__basicsize__ == Obj.__basicsize__ == DICT + 6 * WORD
    assert Base.__base__ is dict and {Ex.__base__, Double.__base__, Obj.__base__} == {Base}


@pytest.mark.parametrize("cls, doc", [
    (Ex, "BoundByteMapEx(size_t slot_capacity=0, *args, **kwargs)"),
    (Double, "BoundByteMapExDouble(*args, **kwargs)"),
    (Obj, "BoundByteMap(*args, **kwargs)"),
])
def test_class_docstrings(cls, doc):
    assert cls.__doc__ == doc
    assert cls.__module__ == "vorda.bytemap.slotwell"


@pytest.mark.parametrize("name, doc", [
    ("setdefault", "_BoundByteMapBase.setdefault(self, py_key, default=NO_DEFAULT)"),
    ("pop", "_BoundByteMapBase.pop(self, py_key, default=NO_DEFAULT)"),
    ("update", "_BoundByteMapBase.update(self, *args, **kwargs)"),
    ("clear", "_BoundByteMapBase.clear(self)"),
    ("sync", "_BoundByteMapBase.sync(self, py_key)"),
    ("fork", "_BoundByteMapBase.fork(self)"),
    ("rebind", "_BoundByteMapBase.rebind(self, src)"),
])
def test_method_docstrings(name, doc):
    assert getattr(Base, name).__doc__ == doc
    for cls in (Ex, Double, Obj):
        assert getattr(cls, name) is getattr(Base, name)
    # The signature introspection reads is the one the docstring shows, *args included.
    marker = "NO_DEFAULT"
    shown = str(inspect.signature(getattr(Base, name))).replace(repr(Base.pop.__defaults__[0]), marker)
    assert "_BoundByteMapBase." + name + shown == doc


def test_the_no_default_marker_is_one_object():
    (marker,) = Base.setdefault.__defaults__
    assert Base.pop.__defaults__ == (marker,) and Base.pop.__defaults__[0] is marker
    assert type(marker) is object
    assert not hasattr(sw, "NO_DEFAULT")


# ---------------------------------------------------------------------------------------------
# Views in step


def test_writes_reach_every_view_and_the_writer_keeps_its_objects():
    a = Ex(8, x=b"1")
    b = a.fork()
    c = b.fork()
    assert a == b == c == {"x": b"1"}
    value = bytearray(b"22")
    b["y"] = value
    assert b["y"] is value
    assert type(a["y"]) is bytes and a["y"] == c["y"] == b"22"
    assert list(a) == list(b) == list(c) == ["x", "y"]
    assert a.pop("x") == b"1"
    assert "x" not in b and "x" not in c
    c.update({"z": b"3"}, w=b"4")
    assert list(a.items()) == list(b.items()) == [("y", b"22"), ("z", b"3"), ("w", b"4")]


# A str key and a bytes key with the same bytes name one map entry, and one entry of every view,
# the writer's too: the one under the str that every view decodes the key to.
@pytest.mark.parametrize("write, pop", [
    (lambda v, k, x: v.__setitem__(k, x), lambda v, k: v.pop(k)),
    (lambda v, k, x: v.update({k: x}), lambda v, k: v.pop(k, None)),
    (lambda v, k, x: v.setdefault(k, x), lambda v, k: v.pop(k)),
])
@pytest.mark.parametrize("first, second", [("k", b"k"), (b"k", "k"), (b"k", b"k")])
def test_a_str_and_a_bytes_key_name_one_entry(write, pop, first, second):
    a = Ex(8)
    b = a.fork()
    a[first] = b"first"
    assert a == b == {"k": b"first"}
    a[second] = b"second"
    assert a == b == a.fork() == {"k": b"second"}
    assert a.setdefault(b"k", b"other") == b"second"
    write(a, b"j", b"j")
    assert a == b == {"k": b"second", "j": b"j"}
    assert pop(a, second) == b"second"
    assert a == b == a.fork() == {"j": b"j"}
    assert pop(a, b"j") == b"j" and a == b == {}


@pytest.mark.parametrize("cls, value", [(Ex, b"v"), (Double, 1.0), (Obj, "v")])
@pytest.mark.parametrize("write", [
    lambda v, k, x: v.__setitem__(k, x),
    lambda v, k, x: v.update({k: x}),
    lambda v, k, x: v.setdefault(k, x),
    lambda v, k, x: v.sync(k),
])
def test_a_bytes_key_that_is_not_utf8_is_refused_before_anything_changes(cls, value, write):
    a = cls()
    a["k"] = value
    b = a.fork()
    with pytest.raises(UnicodeDecodeError):
        write(a, b"\xff", value)
    assert a == b == a.fork() == {"k": value}


def test_double_writer_keeps_an_int_others_see_floats():
    a = Double()
    b = a.fork()
    a["n"] = 3
    assert type(a["n"]) is int and a["n"] == 3
    assert type(b["n"]) is float and b["n"] == 3.0
    assert a.ws == 3.0 and b.ws == 0.0
    assert a.fork() == {"n": 3.0}
    with pytest.raises(AttributeError):
        a.ws = 1.0


@pytest.mark.parametrize("value, stored", [
    (1.5, 1.5), (True, 1.0), ("2.5", 2.5), (b"-4", -4.0), (bytearray(b"1e3"), 1000.0),
])
def test_double_values_convert_as_float_does(value, stored):
    a = Double()
    b = a.fork()
    a["v"] = value
    assert b["v"] == stored and a.ws == stored


def test_double_float_dunder_must_return_a_float():
    class Bad:
        def __float__(self):
            return 1

    a = Double()
    with pytest.raises(TypeError, match=r"^__float__ returned non-float \(type int\)$"):
        a["v"] = Bad()
    assert "v" not in a


def test_object_views_share_the_objects_themselves():
    class Payload:
        pass

    a = Obj()
    b = a.fork()
    payload = Payload()
    a["p"] = payload
    assert b["p"] is payload
    ref = weakref.ref(payload)
    del payload, a["p"], b["p"]
    gc.collect()
    assert ref() is not None  # the map still holds its address, so the object is kept for it
    assert a.fork()["p"] is ref()


def test_object_views_refuse_addresses_they_do_not_keep():
    e = Ex(8)
    e["k"] = b"\x01" * 8
    o = Obj()
    o["mine"] = 1
    with pytest.raises(ValueError, match="not an object kept for this map"):
        o.rebind(e)
    assert header_of(o) != header_of(e) and o == {"mine": 1}  # a failed rebind changes nothing


def test_eight_byte_forms_refuse_other_widths(unraisable):
    e = Ex(16)
    d = Double()
    d.rebind(e)
    e["short"] = b"abc"
    assert "short" not in d
    assert unraisable and unraisable[0][0] is ValueError
    assert unraisable[0][2] == "vorda.bytemap.slotwell._BoundByteMapBase.c_sync"
    with pytest.raises(ValueError, match="stored value is 3 bytes long"):
        d.fork()


def test_the_writer_skips_its_own_echo_but_not_writes_of_others():
    a = Ex(8)
    b = a.fork()
    a["k"] = bytearray(b"v")
    b["k"] = b"w"
    assert a["k"] == b"w" and type(a["k"]) is bytes


def test_reads_never_touch_the_map_and_cache_only_operations_stay_local():
    a = Ex(8, k=b"v", j=b"w")
    b = a.fork()
    del b["k"]
    assert "k" in a and "k" not in b
    b.sync("k")
    assert b["k"] == b"v"
    dict.__setitem__(b, "local", b"x")
    b |= {"also": b"y"}
    assert "local" not in a and "also" not in a
    assert type(b.copy()) is dict
    b.popitem()
    assert len(a) == 2


def test_pop_of_a_key_absent_from_the_map_returns_the_default():
    a = Ex(8)
    dict.__setitem__(a, "only_here", b"x")
    assert a.pop("only_here", "d") == "d"
    assert "only_here" not in a
    with pytest.raises(KeyError) as raised:
        a.pop("missing")
    assert raised.value.args == ("missing",)


def test_clear_empties_every_view_and_the_writer():
    a = Ex(8, k=b"v")
    b = a.fork()
    b.clear()
    assert a == b == {}
    assert a.fork() == {}


def test_sync_restores_and_removes():
    a = Ex(8, k=b"v")
    b = a.fork()
    dict.__setitem__(b, "ghost", b"x")
    dict.__setitem__(b, "k", b"stale")
    b.sync("ghost")
    b.sync(b"k")
    assert b == {"k": b"v"}


# ---------------------------------------------------------------------------------------------
# Binding, the destroy event, rebind


def test_deallocating_the_owner_unbinds_every_follower():
    a = Ex(8, k=b"v")
    b, c = a.fork(), a.fork()
    del a
    gc.collect()
    for view in (b, c):
        assert is_unbound(view) and view == {}
        assert repr(view) == "<BoundByteMapEx Unbound>{}"


def test_an_unbound_view_keeps_its_dict_and_refuses_writes():
    a = Ex(8, k=b"v")
    b = a.fork()
    with pytest.raises(RuntimeError, match="^Failed to register callback for BoundByteMapEx, error code -1\n"):
        b.rebind(Ex.__new__(Ex))  # leaves the map for an unbound source: the bind fails
    assert is_unbound(b) and b == {"k": b"v"}
    dict.__setitem__(b, "k", b"v")
    with pytest.raises(ValueError, match="^Invalid args\n"):
        b["k"] = b"new"
    assert "k" not in b
    dict.__setitem__(b, "k", b"v")
    with pytest.raises(ValueError, match="^Invalid args\n"):
        b.pop("k")
    assert "k" not in b
    dict.__setitem__(b, "k", b"v")
    b.sync("k")
    assert "k" not in b
    b.clear()  # nothing happens on an unbound view


def test_a_view_made_without_the_initialiser_is_unbound():
    v = Ex.__new__(Ex)
    assert is_unbound(v) and repr(v) == "<BoundByteMapEx Unbound>{}"
    base = Base(a=1)
    assert base == {"a": 1} and is_unbound(base)


def test_repr_of_a_bound_view():
    a = Ex(8, k=b"v")
    assert re.fullmatch(r"<BoundByteMapEx 0x[1-9a-f][0-9a-f]*>\{'k': b'v'\}", repr(a))

    class Sub(Ex):
        pass

    assert repr(Sub(8)).startswith("<Sub 0x")


def test_rebind_follows_another_map_and_frees_an_owned_one():
    a = Ex(8, k=b"a")
    follower = a.fork()
    b = Ex(8, j=b"b")
    a.rebind(b)
    assert a == {"j": b"b"} and header_of(a) == header_of(b)
    assert is_unbound(follower) and follower == {}  # a owned its first map; it is gone
    b["i"] = b"c"
    assert a["i"] == b"c"
    del b
    gc.collect()
    assert is_unbound(a) and a == {}


@pytest.mark.parametrize("source", ["self", "fork"])
def test_rebinding_to_the_own_map_keeps_it(source):
    a = Ex(8, k=b"v")
    follower = a.fork()
    a.rebind(a if source == "self" else follower)
    assert a == {"k": b"v"} and header_of(a) == header_of(follower)
    a["j"] = b"w"
    assert follower["j"] == b"w"
    del a
    gc.collect()
    assert is_unbound(follower)  # a still owned it


def test_rebind_to_a_plain_map():
    plain = sw.ByteMapEx(8)
    plain["k"] = b"v"
    view = Ex(8)
    view.rebind(plain)
    assert view == {"k": b"v"}
    plain["j"] = b"w"
    assert view["j"] == b"w"
    view["i"] = b"x"
    assert plain["i"] == b"x"


def test_c_from_header_binds_a_follower_or_an_owner():
    a = Ex(8, k=b"v")
    follower = from_header(Ex, header_of(a), 0)
    assert type(follower) is Ex and follower == {"k": b"v"}
    del a
    gc.collect()
    assert is_unbound(follower)

    first = Ex(8, j=b"w")
    header = header_of(first)
    owner = from_header(Ex, header, 1)
    ctypes.c_int.from_address(id(first) + DICT + 2 * WORD).value = 0  # first hands the map over
    assert owner == {"j": b"w"} and header_of(owner) == header
    del owner
    gc.collect()
    assert is_unbound(first) and first == {}

    with pytest.raises(RuntimeError, match="^Failed to register callback for BoundByteMapEx, error code -1\n"):
        from_header(Ex, 0, 0)
    d = Double(a=1.0)
    assert type(from_header(Double, header_of(d), 0)) is Double
    assert type(from_header(Obj, header_of(Obj()), 0)) is Obj


def test_bind_and_fork_raise_decoding_errors(unraisable):
    # Only a plain map stores a key that is not UTF-8.
    plain = sw.ByteMap()
    a, b = Ex(8), Ex(8)
    a.rebind(plain)
    b.rebind(plain)
    a["ok"] = b"1" * 8
    plain.set(b"\xff", b"2" * 8)
    assert a == b == {"ok": b"1" * 8}
    assert [u[0] for u in unraisable] == [UnicodeDecodeError] * 2
    assert unraisable[0][2] == "vorda.bytemap.slotwell._BoundByteMapBase.c_sync"
    with pytest.raises(UnicodeDecodeError):
        a.fork()
    c = Ex(8)
    with pytest.raises(UnicodeDecodeError):
        c.rebind(a)
    assert header_of(c) != header_of(a) and c == {}  # a failed rebind changes nothing


class Refuses(str):
    """A key whose comparison raises `error` the first `times` times it runs."""
    def __new__(cls, text, error, times):
        made = super().__new__(cls, text)
        made.error, made.times = error, times
        return made

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        if self.times:
            self.times -= 1
            raise self.error
        return str.__eq__(self, other)


# What a follower's dict raises when the map's event reaches it goes to sys.unraisablehook; the
# writer's call returns. A follower whose dict cannot take the new value keeps no value for the
# key; one that cannot drop the key either reads its whole dict again from the map, and says so
# once.
@pytest.mark.parametrize("error", [ZeroDivisionError, SystemExit])
@pytest.mark.parametrize("cls, value", [(Ex, b"2"), (Double, 2.0), (Obj, "2")])
@pytest.mark.parametrize("change, times, follower, reports", [
    (lambda v, x: v.__setitem__("k", x), 1, {}, 1),
    (lambda v, x: v.__setitem__("k", x), 2, "in step", 1),
    (lambda v, x: v.pop("k"), 1, None, 1),
])
def test_a_followers_dict_errors_are_reported(unraisable, error, cls, value, change, times, follower, reports):
    v = cls()
    f = v.fork()
    key = Refuses("k", error, 0)
    f[key] = value
    key.times = times
    change(v, value)
    assert [(u[0], u[2]) for u in unraisable] == [(error, "vorda.bytemap.slotwell._BoundByteMapBase.c_sync")] * reports
    if follower == "in step":
        assert f == v.fork() and list(f)[0] is not key
    elif follower is None:
        assert list(f) == ["k"] and list(f)[0] is key
    else:
        assert f == follower
    f.sync("k")
    assert f == v == v.fork()


def own_write(view, key, value):
    view[key] = value


def own_add(view, key, value):
    view.add(key)


@pytest.mark.parametrize("make, write, own", [
    (lambda: Ex.__new__(Ex), own_write, bytearray(b"1")),
    (Base, own_write, bytearray(b"1")),
    (lambda: Double.__new__(Double), own_write, 3),
    (lambda: sw.BoundByteSet.__new__(sw.BoundByteSet), own_add, None),
])
def test_a_view_made_without_the_initialiser_hears_every_write_but_its_own(make, write, own):
    """A ByteMap writes with origin 0, the sequence id such a view starts with."""
    plain = sw.ByteMap()
    view = make()
    view.rebind(plain)
    plain.set("j", b"x" * 8)
    plain.set("k", b"y" * 8)
    plain.pop("k")
    assert set(view) == {"j"}
    write(view, b"m", own)
    assert set(view) == {"j", "m"}
    if own is not None:  # its own echo would put the value read back from the map there
        assert type(view["m"]) is type(own)
    plain.clear()
    assert set(view) == set()


# ---------------------------------------------------------------------------------------------
# Errors, as tables


@pytest.mark.parametrize("key", [1, 1.5, None, (), bytearray(b"k")])
def test_keys_must_be_str_or_bytes(key):
    a = Ex(8)
    for op in (lambda: a.__setitem__(key, b"v"), lambda: a.pop(key), lambda: a.sync(key)):
        with pytest.raises(TypeError, match="^Key must be str or bytes$"):
            op()
    assert a == {}


@pytest.mark.parametrize("cls, key, value, error, text", [
    (Ex, "k", b"123456789", ValueError, "^Value exceeds slot capacity of 8 bytes$"),
    (Ex, "", b"v", KeyError, "^'Invalid key '$"),
    (Ex, b"", b"v", KeyError, "^\"Invalid key b''\"$"),
    (Ex, "k", 5, TypeError, "expected bytes, int found"),
    (Ex, "\ud800", b"v", UnicodeEncodeError, "surrogates not allowed"),
    (Double, "k", "x", ValueError, "could not convert string to float"),
    (Double, "k", object(), TypeError, "real number"),
])
def test_write_errors_leave_the_dict_as_the_map_has_it(cls, key, value, error, text):
    a = cls()
    with pytest.raises(error, match=text):
        a[key] = value
    assert key not in a
    assert a.fork() == {}


def test_a_too_long_value_restores_the_old_one():
    a = Ex(4, k=b"old")
    with pytest.raises(ValueError, match="^Value exceeds slot capacity of 4 bytes$"):
        a["k"] = b"toolong"
    assert a["k"] == b"old"


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((-1,), {}, OverflowError, "^can't convert negative value to size_t$"),
    (({"a": b"1"},), {}, TypeError, "^an integer is required$"),
    (("8",), {}, TypeError, "^an integer is required$"),
    ((8,), {"slot_capacity": 8}, TypeError, "^__init__\\(\\) got multiple values for keyword argument 'slot_capacity'$"),
    ((8, 1), {}, TypeError, "object is not iterable"),
    ((2**63,), {}, RuntimeError, "^Failed to register callback for BoundByteMapEx, error code -1\n"),
])
def test_initialiser_errors(args, kwargs, error, text):
    with pytest.raises(error, match=text):
        Ex(*args, **kwargs)


def test_a_failed_initialiser_leaves_the_view_unbound():
    v = Ex(8, k=b"v")
    follower = v.fork()
    with pytest.raises(RuntimeError, match="error code -1\n"):
        v.__init__(2**63)
    assert is_unbound(v) and is_unbound(follower)


def test_slot_capacity_conversions():
    class Int:
        def __int__(self):
            return 4

    class BadInt:
        def __int__(self):
            return 4.0

    assert Ex(2.9, k=b"ab") == {"k": b"ab"}
    with pytest.raises(ValueError, match="capacity of 2 bytes"):
        Ex(2.9)["k"] = b"abc"
    with pytest.raises(ValueError, match="capacity of 4 bytes"):
        Ex(Int())["k"] = b"abcde"
    with pytest.raises(ValueError, match="capacity of 8 bytes"):
        Ex(slot_capacity=0)["k"] = b"123456789"
    with pytest.raises(TypeError, match=r"^__int__ returned non-int \(type float\)$"):
        Ex(BadInt())
    assert Ex(8, [("a", b"1")], b=b"2") == {"a": b"1", "b": b"2"}


@pytest.mark.parametrize("call, error, text", [
    (lambda v: v.rebind({}), TypeError, "^src must be a ByteMap or BoundByteMap variant$"),
    (lambda v: v.rebind(sw.BoundByteSet()), TypeError, "^src must be a ByteMap or BoundByteMap variant$"),
    (lambda v: Ex.__new__(Ex).fork(), RuntimeError,
     "^Failed to register callback for BoundByteMapEx, error code -1\n"),
    (lambda v: v.update(1), TypeError, "object is not iterable"),
    (lambda v: v.pop(), TypeError, r"^pop\(\) takes at least 1 positional argument \(0 given\)$"),
    (lambda v: v.sync("a", "b"), TypeError, r"^sync\(\) takes exactly 1 positional argument \(2 given\)$"),
    (lambda v: v.fork(1), TypeError, r"^fork\(\) takes exactly 0 positional arguments \(1 given\)$"),
    (lambda v: v.setdefault(py_key="k", nope=1), TypeError,
     r"^setdefault\(\) got an unexpected keyword argument 'nope'$"),
])
def test_method_errors(call, error, text):
    with pytest.raises(error, match=text):
        call(Ex(8))


def test_sequence_protocol_item_slots():
    a = Ex(8)
    set_item = ctypes.pythonapi.PySequence_SetItem
    set_item.argtypes = [ctypes.py_object, ctypes.c_ssize_t, ctypes.py_object]
    del_item = ctypes.pythonapi.PySequence_DelItem
    del_item.argtypes = [ctypes.py_object, ctypes.c_ssize_t]
    with pytest.raises(TypeError, match="^Key must be str or bytes$"):
        set_item(a, 0, b"v")
    with pytest.raises(NotImplementedError,
                       match="^Subscript deletion not supported by vorda.bytemap.slotwell.BoundByteMapEx$"):
        del_item(a, 0)
    a["k"] = b"v"
    Ex.__setitem__(a, "j", b"w")
    del a["k"]
    assert a == {"j": b"w"}


@pytest.mark.parametrize("cls", [Ex, Double, Obj])
@pytest.mark.parametrize("how", [pickle.dumps, copy.copy, copy.deepcopy])
def test_pickling_is_refused(cls, how):
    with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
        how(cls())


def native_slot(cls, index, restype, *argtypes):
    """Slot `index` of cls's native method table as a callable taking Python objects."""
    fn = ctypes.c_void_p.from_address(rtprobe.method_table(cls) + index * WORD).value
    return ctypes.PYFUNCTYPE(restype, *argtypes)(fn)


def test_c_update_refuses_a_source_that_changes_size():
    c_update = native_slot(Ex, 11, ctypes.c_int, ctypes.py_object, ctypes.py_object)
    src = {}
    armed = []

    class Key(str):
        def __hash__(self):
            if armed:
                src["grown"] = b"x"
            return str.__hash__(self)

    src[Key("a")] = b"1"
    src["b"] = b"2"
    armed.append(True)
    a = Ex(8)
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        c_update(a, src)
    assert a == {"a": b"1"}  # the item written before the change stays
    with pytest.raises(AttributeError, match="^'NoneType' object has no attribute 'items'$"):
        c_update(a, None)


# ---------------------------------------------------------------------------------------------
# Garbage collection and re-entrancy


@pytest.mark.parametrize("cls", [Ex, Obj])
def test_views_in_cycles_are_collected_and_free_their_map(cls):
    class Sub(cls):
        pass

    a = Sub()
    b = a.fork()
    a["self"] = a if cls is Obj else b"v"
    a.cycle = a
    del b["self"]  # only a itself refers to a now (and the map's hold on its address)
    ref = weakref.ref(a)
    del a
    gc.collect()
    assert ref() is None
    assert is_unbound(b) and b == {}


def test_subclass_finaliser_runs_and_the_map_goes():
    seen = []

    class Sub(Ex):
        def __del__(self):
            seen.append(len(self))

    a = Sub(8, k=b"v")
    b = a.fork()
    del a
    gc.collect()
    assert seen == [1]
    assert is_unbound(b)


def finalised_bytes(action):
    """A bytes value that runs action() when it is released; only its writer's dict holds it."""
    class Finalised(bytes):
        def __del__(self):
            action()

    return Finalised(b"v")


def test_a_finaliser_that_frees_the_map_inside_a_callback():
    holder = {}
    owner = Ex(8)
    follower, other = owner.fork(), owner.fork()
    holder["owner"] = owner
    owner["k"] = finalised_bytes(lambda: holder.clear())  # the owner goes while a write runs
    del owner
    other["k"] = b"w"  # the owner's callback drops the value: the map must outlive this write
    gc.collect()
    assert holder == {}
    for view in (follower, other):
        assert is_unbound(view) and view == {}


def test_a_finaliser_that_writes_and_forks_inside_a_callback():
    a = Ex(8)
    b, c = a.fork(), a.fork()
    forks = []

    def write_and_fork():
        c["from_del"] = b"1"
        forks.append(c.fork())

    a["k"] = finalised_bytes(write_and_fork)
    b["k"] = b"w"
    for view in (a, b, c, *forks):
        assert view == {"k": b"w", "from_del": b"1"}


def test_a_follower_that_dies_inside_a_callback():
    holder = {}
    a = Ex(8)
    holder["victim"] = a.fork()
    holder["late"] = a.fork()
    holder["victim"]["k"] = finalised_bytes(lambda: holder.clear())
    a["k"] = b"w"  # the victim's callback drops the value, and both followers go
    a["j"] = b"x"
    assert holder == {}
    assert a == {"k": b"w", "j": b"x"}
    assert a.fork() == a


def test_a_key_whose_comparison_writes_the_map_inside_a_callback_is_refused():
    a = Ex(8)
    b, c = a.fork(), a.fork()
    refusals = []
    armed = []

    class Hostile(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            for change in (lambda: a.pop("k"), a.clear, lambda: a.__setitem__("j", b"x")) if armed else ():
                try:
                    change()
                except RuntimeError as error:
                    refusals.append(str(error))
            return str.__eq__(self, other)

    b[Hostile("k")] = b"1"  # b's dict keeps the Hostile key
    armed.append(True)
    a["k"] = b"2"  # b's callback compares the incoming "k" with it while c's callback is to come
    armed.clear()
    assert refusals and set(refusals) == {"the map cannot change while its change callbacks run"}
    assert a == b == c == {"k": b"2"}
    a["j"] = b"3"  # outside the callbacks the map changes again
    assert c["j"] == b"3"


# The ways a write of one key reaches c_set; each hashes the key inside the write.
WRITE_PATHS = {
    "item": lambda view, key, value: view.__setitem__(key, value),
    "setdefault": lambda view, key, value: view.setdefault(key, value),
    "update": lambda view, key, value: view.update({key: value}),
}


@pytest.mark.parametrize("path", WRITE_PATHS)
@pytest.mark.parametrize("catch", [False, True], ids=["resize-raises", "resize-caught"])
def test_a_bytearray_value_resized_by_the_key_while_it_is_written(path, catch):
    w = Ex(4096)
    f = w.fork()
    value = bytearray(b"A" * 64)
    armed = []

    class Resizing(str):
        def __hash__(self):
            if armed:
                try:
                    value[:] = b"B" * (2 * len(value))  # a new, larger buffer; the old one is freed
                except BufferError:
                    if not catch:
                        raise
            return str.__hash__(self)

    key = Resizing("a")
    armed.append(True)
    if catch:
        WRITE_PATHS[path](w, key, value)
        assert w["a"] is value
        assert f == {"a": bytes(value)} == w.fork()
    else:
        with pytest.raises(BufferError):
            WRITE_PATHS[path](w, key, value)
        assert w == f == w.fork() == {}


@pytest.mark.parametrize("path", WRITE_PATHS)
@pytest.mark.parametrize("cls, outer, inner", [
    (Double, 1.0, 99.0),
    (Obj, object(), object()),
])
def test_a_write_from_the_key_does_not_change_the_value_of_the_write_it_is_refused_in(cls, outer, inner, path):
    w = cls()
    f = w.fork()
    refusals = []

    class Writing(str):
        def __hash__(self):
            try:
                w["b"] = inner
            except RuntimeError as error:
                refusals.append(str(error))
            return str.__hash__(self)

    WRITE_PATHS[path](w, Writing("a"), outer)
    assert refusals  # inside the write's own store; a hash of the key before it may succeed
    if cls is Double:
        assert w.ws == outer
    assert f["a"] is outer or f["a"] == outer
    late = cls.__new__(cls)
    late.rebind(w)
    assert late == f == w  # compared by the stored hashes: the key's __hash__ does not run again


@pytest.mark.parametrize("path", ["item", "update"])
def test_a_value_the_write_replaces_is_released_after_the_map_has_the_new_one(path):
    w = Ex(8)
    f = w.fork()
    w["a"] = finalised_bytes(lambda: w.__setitem__("a", b"inner"))  # only w's dict holds it
    WRITE_PATHS[path](w, "a", b"outer")
    assert w == f == w.fork() == {"a": b"inner"}


def compare_in_callback(change):
    """The key sits in w's dict, and another view's change of "k" reaches w's callback."""
    def run(a, w, key, armed):
        del w["k"]  # the dict's own deletion: the next store keeps the key object it is given
        w[key] = a["k"]
        armed.append(True)
        change(a)
    return run


def compare_in_sync(a, w, key, armed):
    armed.append(True)
    w.sync(key)  # the value is read from a's map, then stored


@pytest.mark.parametrize("cls, values", [
    (Ex, [b"1", b"2", b"o", b"p"]),
    (Double, [1.0, 2.0, 5.0, 6.0]),
    (Obj, [object(), object(), object(), object()]),
])
@pytest.mark.parametrize("operation", [
    compare_in_callback(lambda a: a.__setitem__("k", a["k"])),
    compare_in_callback(lambda a: a.pop("k")),
    compare_in_sync,
], ids=["write", "pop", "sync"])
def test_a_view_rebound_by_its_key_holds_what_its_new_map_holds(cls, values, operation):
    first, second, theirs, other_value = values
    a, other = cls(k=first), cls(k=theirs, j=other_value)
    w = a.fork()
    key, armed = rebinding_key(w, other)
    a["k"] = second
    operation(a, w, key, armed)
    assert not armed  # the comparison ran and rebound w
    assert header_of(w) == header_of(other)
    assert w == other.fork() == {"k": theirs, "j": other_value}


def test_the_object_keep_alive_lasts_as_long_as_the_map_holds_the_address():
    class Payload:
        pass

    a = Obj()
    b = a.fork()
    first, second = Payload(), Payload()
    a["x"] = first
    a["y"] = first
    ref = weakref.ref(first)
    del first
    a.pop("x")
    del b["y"]
    gc.collect()
    assert ref() is not None  # "y" still holds it
    a["y"] = second
    del b["y"]
    gc.collect()
    assert ref() is None
    a.clear()
    ref = weakref.ref(second)
    del second
    gc.collect()
    assert ref() is None


# A view initialised again holds what its new map holds, and nothing of its old one.
@pytest.mark.parametrize("make, again, value", [
    (lambda: Ex(8, k=b"v"), lambda a: a.__init__(8, j=b"w"), b"w"),
    (lambda: Ex(8, k=b"v"), lambda a: a.__init__(8), None),
    (lambda: Double(k=1.5), lambda a: a.__init__(j=2.5), 2.5),
    (lambda: Obj(k="v"), lambda a: a.__init__(j="w"), "w"),
    (lambda: Obj(k="v"), lambda a: a.__init__(), None),
])
def test_reinitialising_a_bound_view_leaves_its_old_map(make, again, value):
    a = make()
    follower = a.fork()
    again(a)
    assert is_unbound(follower)
    expected = {} if value is None else {"j": value}
    assert a == a.fork() == expected
    with pytest.raises(KeyError):
        a.pop("k")


# ---------------------------------------------------------------------------------------------
# A model test: several views and a dict take the same steps

KEYS = st.sampled_from(["a", "b", "c", "d", "ümlaut", "long key " * 4])
VALUES = st.binary(max_size=8)


class ViewsInStep(RuleBasedStateMachine):
    """Three or more views of one map and a dict model take the same steps."""
    cls, values = Ex, VALUES

    def __init__(self):
        super().__init__()
        self.views = [self.cls()]
        self.views += [self.views[0].fork(), self.views[0].fork()]
        self.model = {}

    view_index = st.integers(0, 2)

    @rule(i=view_index, key=KEYS, data=st.data())
    def set(self, i, key, data):
        value = data.draw(self.values)
        self.views[i][key] = value
        self.model[key] = value

    @rule(i=view_index, key=KEYS)
    def pop(self, i, key):
        if key in self.model:
            assert self.views[i].pop(key) == self.model.pop(key)
        else:
            assert self.views[i].pop(key, None) is None

    @rule(i=view_index, keys=st.lists(KEYS, max_size=4), data=st.data())
    def update(self, i, keys, data):
        items = {key: data.draw(self.values) for key in keys}
        self.views[i].update(items)
        self.model.update(items)

    @rule(i=view_index, key=KEYS, data=st.data())
    def setdefault(self, i, key, data):
        value = data.draw(self.values)
        assert self.views[i].setdefault(key, value) == self.model.setdefault(key, value)

    fork, clear = fork_and_clear_steps(view_index, 5)

    @invariant()
    def all_views_agree(self):
        for view in self.views:
            assert list(view.items()) == list(self.model.items())


class ExViewsInStep(ViewsInStep):
    @rule(i=ViewsInStep.view_index, key=KEYS, value=VALUES)
    def too_long(self, i, key, value):
        with pytest.raises(ValueError):
            self.views[i][key] = value + b"123456789"


class DoubleViewsInStep(ViewsInStep):
    cls, values = Double, st.floats(allow_nan=False)


class ObjectViewsInStep(ViewsInStep):
    cls, values = Obj, st.one_of(st.integers(), st.text(max_size=3), st.tuples(st.integers()))


@pytest.mark.parametrize("machine", [ExViewsInStep, DoubleViewsInStep, ObjectViewsInStep])
def test_views_in_step(machine):
    run_state_machine_as_test(machine, settings=settings(max_examples=40, stateful_step_count=40, deadline=None))


# ---------------------------------------------------------------------------------------------
# A key that a plain map wrote and that is not UTF-8: no view takes it, and a removal through a
# view takes it out of the map.

def plain_with_undecodable_key():
    plain = sw.ByteMap()
    plain.set(b"ok", b"v" * 8)
    plain.set(b"\xff", b"w" * 8)
    return plain


# ByteMap stores each value as its address, which BoundByteMap reads back as the object and
# BoundByteMapEx as those 8 bytes.
@pytest.mark.parametrize("make, remove, result", [
    (Obj, lambda v: v.pop(b"\xff"), lambda r: r == b"w" * 8),
    (Obj, lambda v: v.pop(b"\xff", None), lambda r: r == b"w" * 8),
    (Ex, lambda v: v.pop(b"\xff"), lambda r: isinstance(r, bytes) and len(r) == 8),
    (sw.BoundByteSet, lambda v: v.discard(b"\xff"), lambda r: r is None),
    (sw.BoundByteSet, lambda v: v.remove(b"\xff"), lambda r: r is None),
])
def test_a_removal_through_a_view_takes_an_undecodable_key_out_of_the_map(make, remove, result, unraisable):
    plain = plain_with_undecodable_key()
    view = make.__new__(make)
    with pytest.raises(UnicodeDecodeError):
        view.rebind(plain)  # a map the view cannot read is refused, and the view stays unbound
    assert is_unbound(view)
    plain.pop(b"\xff")
    view.rebind(plain)
    plain.set(b"\xff", b"w" * 8)  # heard of as unraisable: no view takes the key
    assert result(remove(view))
    assert plain.get(b"\xff") is None and plain.get(b"ok") == b"v" * 8


# A key that no write takes raises the error that every write raises for it.
@pytest.mark.parametrize("call, error, text", [
    (lambda v: v.setdefault(16), TypeError, "Key must be str or bytes"),
    (lambda v: v.setdefault(None), TypeError, "Key must be str or bytes"),
    (lambda v: v.setdefault(16, b"1"), TypeError, "Key must be str or bytes"),
    (lambda v: v.setdefault("absent"), KeyError, "Invalid key absent"),
    (lambda v: v.sync(""), KeyError, "Invalid key "),
    (lambda v: v.pop(""), KeyError, "Invalid key "),
])
def test_a_write_raises_the_error_of_its_family(call, error, text):
    view = Ex(8)
    with pytest.raises(error) as raised:
        call(view)
    assert str(raised.value.args[0]) == text
    assert view == {}
