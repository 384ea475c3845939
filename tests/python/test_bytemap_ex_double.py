"""ByteMapExDouble: str keys to floats stored as their 8 bytes.

    m = ByteMapExDouble(); m["x"] = 1; m["x"] == 1.0; m.get("absent") is a NaN
    m.pop("absent", 0) == 0.0; m.setdefault("y", 2) == 2.0; list(m.items()) in insertion order

The native method table is driven through ctypes (PYFUNCTYPE checks the error indicator). The
maps of this module come from calloc: the companion tests read the heap allocator's state as it
is before anything in the process allocated from it.
"""
import copy
import ctypes
import gc
import math
import pickle
import re
import struct

import pytest

from conftest import bits
from vorda.bytemap.slotwell import ByteMapEx, ByteMapExDouble

MAX_BYTEMAP_CAPACITY = 0x249249249249249
KEY_TYPE = "Argument 'key' has incorrect type (expected str, got {})"


pytestmark = pytest.mark.usefixtures("maps_from_calloc")


def from_bits(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


class Native:
    """Slots 0 to 6 of the published table."""

    def __init__(self):
        get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
        get_pointer.restype = ctypes.c_void_p
        get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
        address = get_pointer(ByteMapExDouble.__dict__["__native_table__"], None)
        slots = (ctypes.c_void_p * 7).from_address(address)
        O, D = ctypes.py_object, ctypes.c_double
        self.init_header = ctypes.PYFUNCTYPE(None, O, ctypes.c_size_t, ctypes.c_size_t)(slots[0])
        self.get_double = ctypes.PYFUNCTYPE(D, O, O)(slots[3])
        self.set_double = ctypes.PYFUNCTYPE(None, O, O, D)(slots[4])
        self.set_default_double = ctypes.PYFUNCTYPE(D, O, O, D)(slots[5])
        self.pop_double = ctypes.PYFUNCTYPE(D, O, O)(slots[6])


@pytest.fixture(scope="module")
def native():
    return Native()


# ---------------------------------------------------------------------------------------------
# Construction and shape

@pytest.mark.parametrize("args, kwargs, capacity", [
    ((), {}, 64), ((0,), {}, 64), ((5,), {}, 16), ((100,), {}, 100), ((), {"init_capacity": 40}, 40),
])
def test_capacity_of_a_new_map(args, kwargs, capacity):
    m = ByteMapExDouble(*args, **kwargs)
    assert (m.capacity, m.slot_capacity, len(m), m.size, m.occupied) == (capacity, 8, 0, 0, 0)
    assert re.fullmatch(rf"<ByteMapExDouble 0x[0-9a-f]+>\(size=0, slot_capacity=8, occupied=0, "
                        rf"capacity={capacity}\)", repr(m))


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((-1,), {}, OverflowError, "can't convert negative value to size_t"),
    (("8",), {}, TypeError, "an integer is required"),
    ((MAX_BYTEMAP_CAPACITY + 1,), {}, MemoryError, "Failed to allocate memory for <ByteMapExDouble>."),
    ((1, 2), {}, TypeError, "__init__() takes at most 1 positional argument (2 given)"),
    ((), {"slot_capacity": 8}, TypeError, "__init__() got an unexpected keyword argument 'slot_capacity'"),
])
def test_construction_errors(args, kwargs, error, text):
    with pytest.raises(error) as info:
        ByteMapExDouble(*args, **kwargs)
    assert str(info.value) == text


def test_class_shape():
    assert ByteMapExDouble.__basicsize__ == object.__basicsize__ + 32
    assert ByteMapExDouble.__mro__[1].__name__ == "_ByteMapBase"
    assert not isinstance(ByteMapExDouble(), ByteMapEx)
    assert ByteMapExDouble.__doc__ == "ByteMapExDouble(size_t init_capacity=DEFAULT_BYTEMAP_CAPACITY)"
    assert ByteMapExDouble.get.__doc__ == "ByteMapExDouble.get(self, str key, double default=NAN)"
    (nan,) = ByteMapExDouble.get.__defaults__
    assert type(nan) is float and bits(nan) == 0x7FF8000000000000
    (setdefault_default,) = ByteMapExDouble.setdefault.__defaults__
    (pop_default,) = ByteMapExDouble.pop.__defaults__
    assert type(pop_default) is object and pop_default is setdefault_default
    assert ByteMapExDouble.keys.__qualname__ == "ByteMapExDouble.keys"
    gen = iter(ByteMapExDouble())
    assert (gen.__name__, gen.__qualname__) == ("__iter__", "ByteMapExDouble.__iter__")
    with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__$"):
        pickle.dumps(ByteMapExDouble())


def test_maps_come_from_the_default_schematic_as_it_is_at_creation(python):
    """In a fresh interpreter, since this module's own maps are made under a calloc context."""
    out = python("""
        import copy, ctypes
        from vorda.allocator_protocol.grantledger import AllocatorConfigContext
        from vorda.bytemap.slotwell import ByteMapExDouble

        def back_end(m):
            protocol = int(repr(m).split()[1].split(">")[0], 16) - 96
            heap = ctypes.c_void_p.from_address(protocol + 16).value
            return "heap" if heap and ctypes.c_uint8.from_address(protocol + 34).value else "calloc"

        m = ByteMapExDouble()
        with AllocatorConfigContext(freelist=False):
            made, copied = ByteMapExDouble(), copy.copy(m)
        print(back_end(m), back_end(made), back_end(copied), back_end(copy.copy(made)))
    """).stdout
    assert out.split() == ["heap", "calloc", "calloc", "heap"]


def test_subclass_name_in_messages():
    class Sub(ByteMapExDouble):
        pass

    s = Sub()
    assert repr(s).startswith("<Sub 0x")
    with pytest.raises(NotImplementedError, match=r"^Subscript deletion not supported by Sub$"):
        del s["k"]
    with pytest.raises(MemoryError, match=r"^Failed to allocate memory for <Sub>\.$"):
        Sub(MAX_BYTEMAP_CAPACITY + 1)


# ---------------------------------------------------------------------------------------------
# Values

@pytest.mark.parametrize("value, stored", [
    (1, 1.0), (True, 1.0), (2.5, 2.5), (-(2**53), -(2.0**53)),
])
def test_conversions_to_float(value, stored):
    m = ByteMapExDouble()
    m["k"] = value
    assert type(m["k"]) is float and m["k"] == stored


class HasFloat:
    def __float__(self):
        return 4.25


class HasIndex:
    def __index__(self):
        return 3


class FloatSub(float):
    pass


@pytest.mark.parametrize("value, stored", [(HasFloat(), 4.25), (HasIndex(), 3.0), (FloatSub(1.5), 1.5)])
def test_objects_with_a_float_conversion(value, stored):
    m = ByteMapExDouble()
    m.set("k", value)
    assert m.get("k") == stored


@pytest.mark.parametrize("value", [
    float("inf"), float("-inf"), -0.0, 0.0, 5e-324, from_bits(0x7FF8000000000001), from_bits(0xFFF4000000000ABC),
])
def test_values_come_back_bit_for_bit(value):
    m = ByteMapExDouble()
    m["k"] = value
    m.set("j", value)
    results = [m["k"], m.get("j"), list(m.values())[0], m.as_dict["k"], dict(m.items())["j"]]
    assert {bits(r) for r in results} == {bits(value)}
    assert bits(m.pop("k")) == bits(value)


def test_the_value_is_converted_before_the_key_is_checked():
    m = ByteMapExDouble()
    for call in (lambda: m.__setitem__(1, "x"), lambda: m.set(1, "x"), lambda: m.get(1, "x")):
        with pytest.raises(TypeError, match="must be real number, not str"):
            call()


@pytest.mark.parametrize("value", ["1.0", None, [], object()])
def test_unconvertible_values(value):
    m = ByteMapExDouble()
    m["k"] = 1.0
    with pytest.raises(TypeError):
        m["k"] = value
    assert m["k"] == 1.0


# ---------------------------------------------------------------------------------------------
# Keys

def _keyed_ops(key):
    return {
        "getitem": lambda m: m[key],
        "setitem": lambda m: m.__setitem__(key, 1.0),
        "get": lambda m: m.get(key),
        "set": lambda m: m.set(key, 1.0),
        "setdefault": lambda m: m.setdefault(key, 1.0),
        "setdefault_none": lambda m: m.setdefault(key),
        "pop": lambda m: m.pop(key),
        "pop_default": lambda m: m.pop(key, 0.0),
        "contains": lambda m: m.contains(key),
        "in": lambda m: key in m,
    }


@pytest.mark.parametrize("op", sorted(_keyed_ops(0)))
@pytest.mark.parametrize("key, type_name", [(0, "int"), (b"k", "bytes"), (1.5, "float")])
def test_keys_must_be_exact_str(op, key, type_name):
    with pytest.raises(TypeError) as info:
        _keyed_ops(key)[op](ByteMapExDouble())
    assert str(info.value) == KEY_TYPE.format(type_name)


def test_str_subclass_keys_are_refused():
    class S(str):
        pass

    with pytest.raises(TypeError, match=r"expected str, got S\)$"):
        ByteMapExDouble()[S("k")] = 1.0


@pytest.mark.parametrize("op", sorted(set(_keyed_ops("")) - {"contains", "in", "pop_default"}))
def test_the_empty_key(op):
    m = ByteMapExDouble()
    with pytest.raises(TypeError, match=r"^Invalid key $"):
        _keyed_ops("")[op](m)
    assert len(m) == 0


def test_membership_of_the_empty_key_is_false():
    m = ByteMapExDouble()
    assert m.contains("") is False and "" not in m
    with pytest.raises(TypeError, match=r"^Invalid key $"):
        m.pop("", 0.0)


@pytest.mark.parametrize("op", ["getitem", "set", "get", "contains", "pop"])
@pytest.mark.parametrize("key, error", [(None, TypeError), ("\udc80", UnicodeEncodeError)])
def test_keys_that_fail_the_utf8_conversion(op, key, error):
    with pytest.raises(error):
        _keyed_ops(key)[op](ByteMapExDouble())


def test_integer_index_through_the_sequence_protocol():
    m = ByteMapExDouble()
    m["a"] = 1.0
    with pytest.raises(TypeError) as info:
        m[0]
    assert str(info.value) == KEY_TYPE.format("int")
    with pytest.raises(TypeError) as info:
        next(iter(type("Seq", (), {"__getitem__": lambda self, i: m[i]})()))
    assert str(info.value) == KEY_TYPE.format("int")


def test_keys_with_nul_and_non_ascii():
    m = ByteMapExDouble()
    m["a\x00b"] = 1.0
    m["ключ"] = 2.0
    assert m["a\x00b"] == 1.0 and "a" not in m
    assert list(m) == ["a\x00b", "ключ"]


# ---------------------------------------------------------------------------------------------
# get, setdefault, pop

def test_absent_keys():
    m = ByteMapExDouble()
    assert math.isnan(m.get("a")) and bits(m.get("a")) == 0x7FF8000000000000
    assert m.get("a", 2) == 2.0 and type(m.get("a", 2)) is float
    with pytest.raises(KeyError) as info:
        m["a"]
    assert info.value.args == ("a",)
    with pytest.raises(KeyError) as info:
        m.pop("a")
    assert info.value.args == ("a",)
    assert m.pop("a", 0) == 0.0 and type(m.pop("a", 0)) is float
    with pytest.raises(TypeError):
        m.pop("a", None)
    with pytest.raises(KeyError):
        m.setdefault("a")
    assert len(m) == 0


def test_pop_converts_its_default_only_for_an_absent_key():
    m = ByteMapExDouble()
    m["a"] = 5.0
    assert m.pop("a", None) == 5.0
    assert (m.size, m.occupied) == (0, 1)


def test_setdefault():
    m = ByteMapExDouble()
    assert m.setdefault("a", 2) == 2.0
    assert m.setdefault("a", 3) == 2.0
    assert m.setdefault("a") == 2.0
    with pytest.raises(TypeError):
        m.setdefault("a", "x")
    assert m.as_dict == {"a": 2.0}


def test_insertion_order():
    m = ByteMapExDouble()
    for k in ["b", "a", "c"]:
        m[k] = ord(k)
    m["a"] = 0.5
    assert list(m) == list(m.keys()) == ["b", "a", "c"]
    assert list(m.values()) == [98.0, 0.5, 99.0]
    assert list(m.items()) == [("b", 98.0), ("a", 0.5), ("c", 99.0)]
    m.pop("a")
    m["a"] = 1.5
    assert list(m) == ["b", "c", "a"]


def test_item_deletion_is_not_supported():
    m = ByteMapExDouble()
    m["k"] = 1.0
    for delete in (lambda: m.__delitem__("k"), lambda: m.__delitem__(0)):
        with pytest.raises(NotImplementedError,
                           match=r"^Subscript deletion not supported by vorda\.bytemap\.slotwell\.ByteMapExDouble$"):
            delete()
    assert m["k"] == 1.0


# ---------------------------------------------------------------------------------------------
# Unbound objects, forks and copies

def test_unbound_object():
    m = ByteMapExDouble.__new__(ByteMapExDouble)
    for call in (lambda: m["k"], lambda: m.get("k"), lambda: m.set("k", 1.0), lambda: m.setdefault("k", 1.0),
                 lambda: m.setdefault("k"), lambda: m.pop("k"), lambda: m.pop("k", 1.0)):
        with pytest.raises(ValueError, match=r"^Uninitialized bytemap table$"):
            call()
    assert ("k" in m, m.contains("k"), len(m), m.as_dict, list(m), list(m.items())) == (False, False, 0, {}, [], [])
    assert repr(m) == "<ByteMapExDouble Unbound>"
    with pytest.raises(MemoryError, match=r"^Failed to clone ByteMapExDouble$"):
        copy.copy(m)
    assert repr(m.fork()) == "<ByteMapExDouble Unbound>"


def test_fork_shares_the_map_and_follows_the_owner():
    class Sub(ByteMapExDouble):
        pass

    owner = Sub()
    owner["a"] = 1.0
    fork = owner.fork()
    assert type(fork) is ByteMapExDouble
    fork["b"] = 2.0
    assert owner.as_dict == fork.as_dict == {"a": 1.0, "b": 2.0}
    del owner
    gc.collect()
    assert repr(fork) == "<ByteMapExDouble Unbound>" and "a" not in fork


@pytest.mark.parametrize("make_copy", [copy.copy, copy.deepcopy])
def test_copies_are_independent(make_copy):
    m = ByteMapExDouble(20)
    for i in range(10):
        m[f"k{i}"] = i / 3
    c = make_copy(m)
    assert type(c) is ByteMapExDouble
    assert (c.as_dict, list(c), c.salt, c.capacity) == (m.as_dict, list(m), m.salt, m.capacity)
    c["k0"] = 100.0
    assert m["k0"] == 0.0


def test_deepcopy_goes_through_an_overriding_copy():
    class Sub(ByteMapExDouble):
        def __copy__(self):
            return "overridden"

    assert copy.deepcopy(Sub()) == "overridden"


# ---------------------------------------------------------------------------------------------
# Generators across changes, native slots

def test_generators_across_changes():
    m = ByteMapExDouble(16)
    for i in range(4):
        m[f"k{i}"] = float(i)
    gen = m.values()
    assert next(gen) == 0.0
    m["k1"] = 10.0                # an overwrite is seen
    assert next(gen) == 10.0
    for i in range(40):           # growth rebuilds the table
        m[f"g{i}"] = 0.0
    with pytest.raises(RuntimeError, match=r"^ByteMapExDouble changed size during iteration$"):
        next(gen)
    keys = m.keys()
    next(keys)
    m.clear()
    assert list(keys) == [] and m.capacity == 128


def test_native_slots(native):
    m = ByteMapExDouble()
    native.set_double(m, "a", -0.0)
    assert bits(m["a"]) == bits(-0.0)
    assert native.get_double(m, "a") == 0.0
    assert native.set_default_double(m, "a", 9.0) == 0.0
    assert native.set_default_double(m, "b", 9.0) == 9.0 and m["b"] == 9.0
    assert native.pop_double(m, "b") == 9.0 and "b" not in m
    with pytest.raises(KeyError):
        native.get_double(m, "b")
    with pytest.raises(KeyError):
        native.pop_double(m, "b")
    with pytest.raises(TypeError, match=r"^Invalid key $"):
        native.set_double(m, "", 1.0)


def test_native_init_with_another_slot_capacity_never_overruns(native):
    """A map made through slot 0 with values wider or narrower than a double."""
    wide = ByteMapExDouble.__new__(ByteMapExDouble)
    native.init_header(wide, 32, 16)
    wide["k"] = 2.5
    assert wide.pop("k") == 2.5 and wide.slot_capacity == 32
    narrow = ByteMapExDouble.__new__(ByteMapExDouble)
    native.init_header(narrow, 4, 16)
    for write in (lambda: narrow.set("k", 1.0), lambda: native.set_double(narrow, "k", 1.0)):
        with pytest.raises(RuntimeError, match=r"^slotwell_ex_set failed with err code: -3$"):
            write()
    with pytest.raises(RuntimeError, match=r"^slotwell_ex_set_default_double failed with err code: -3$"):
        narrow.setdefault("k", 1.0)
    assert len(narrow) == 0
