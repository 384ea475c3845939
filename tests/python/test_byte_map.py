"""ByteMap: str or bytes keys to one 8-byte word each.

    m = ByteMap(); m.set("k", obj); m.get("k") is obj; m.get_addr(b"k") == id(obj)
    m.set_addr("n", 5); m.values() -> 5, ...; m.hash("k") == xxh3_64(b"k", seed=m.salt)

The native method table is driven through ctypes: its slots are C functions that take the
object and raise through the interpreter's error indicator, which PYFUNCTYPE checks.

The maps of this module come from calloc, not the heap free lists: the companion tests check the
heap allocator's state as it is before anything in the process allocated from it.
"""
import copy
import ctypes
import gc
import pickle
import sys
import weakref

import pytest
import xxhash

from vorda.bytemap.slotwell import ByteMap, ByteMapEx

MAX_BYTEMAP_CAPACITY = 0x249249249249249
U64 = 2**64 - 1


pytestmark = pytest.mark.usefixtures("maps_from_calloc")


def xxh3(data, seed=0):
    return xxhash.xxh3_64_intdigest(data, seed=seed)


# ---------------------------------------------------------------------------------------------
# The native method table

SLOTS = ["_init_header", "c_clear", "c_rehash", "c_from_header", "c_get_ptr", "c_get_bytes",
         "c_get_str", "c_set_ptr", "c_set_bytes", "c_set_str", "c_pop_ptr", "c_pop_bytes",
         "c_pop_str", "c_contains_ptr", "c_contains_bytes", "c_contains_str", "hash"]

P, O, U64T, I = ctypes.c_void_p, ctypes.py_object, ctypes.c_uint64, ctypes.c_int
SIGNATURES = {
    "c_clear": (None, O),
    "c_rehash": (None, O, ctypes.c_size_t),
    "c_from_header": (O, P, I),
    "c_get_ptr": (P, O, ctypes.c_char_p),
    "c_get_bytes": (U64T, O, O),
    "c_get_str": (U64T, O, O),
    "c_set_ptr": (None, O, ctypes.c_char_p, P),
    "c_set_bytes": (None, O, O, U64T),
    "c_set_str": (None, O, O, U64T),
    "c_pop_ptr": (None, O, ctypes.c_char_p, P),
    "c_pop_bytes": (None, O, O, P),
    "c_pop_str": (None, O, O, P),
    "c_contains_ptr": (I, O, ctypes.c_char_p),
    "c_contains_bytes": (I, O, O),
    "c_contains_str": (I, O, O),
    "hash": (U64T, O, O),
}


class Native:
    """The slots of ByteMap's published table, callable with Python objects."""

    def __init__(self, cls):
        get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
        get_pointer.restype = ctypes.c_void_p
        get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
        address = get_pointer(cls.__dict__["__native_table__"], None)
        self.slots = (ctypes.c_void_p * len(SLOTS)).from_address(address)
        for name, (restype, *argtypes) in SIGNATURES.items():
            setattr(self, name, ctypes.PYFUNCTYPE(restype, *argtypes)(self.slots[SLOTS.index(name)]))


@pytest.fixture(scope="module")
def native():
    return Native(ByteMap)


def header_address(m):
    """The object's `header` field: after the object header and the table pointer."""
    return ctypes.c_void_p.from_address(id(m) + object.__basicsize__ + 8).value


# ---------------------------------------------------------------------------------------------
# Construction, layout and representation

@pytest.mark.parametrize("args, kwargs, capacity", [
    ((), {}, 64), ((0,), {}, 64), ((1,), {}, 16), ((15,), {}, 16), ((100,), {}, 100),
    ((), {"init_capacity": 32}, 32), ((True,), {}, 16),
])
def test_capacity_of_a_new_map(args, kwargs, capacity):
    m = ByteMap(*args, **kwargs)
    assert (m.capacity, m.slot_capacity, m.size, m.occupied, len(m)) == (capacity, 8, 0, 0, 0)
    assert repr(m) == f"<ByteMap>(size=0, occupied=0, capacity={capacity})"


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((-1,), {}, OverflowError, "can't convert negative value to size_t"),
    (("8",), {}, TypeError, "an integer is required"),
    ((8.0,), {}, TypeError, "an integer is required"),
    ((2**64,), {}, OverflowError, None),
    ((MAX_BYTEMAP_CAPACITY + 1,), {}, MemoryError, "Failed to allocate memory for <ByteMap>."),
    ((1, 2), {}, TypeError, "__init__() takes at most 1 positional argument (2 given)"),
    ((), {"capacity": 1}, TypeError, "__init__() got an unexpected keyword argument 'capacity'"),
    ((1,), {"init_capacity": 1}, TypeError, "__init__() got multiple values for keyword argument 'init_capacity'"),
])
def test_construction_errors(args, kwargs, error, text):
    with pytest.raises(error) as info:
        ByteMap(*args, **kwargs)
    if text is not None:
        assert str(info.value) == text


def test_subclass_takes_the_ordinary_path_and_shows_its_name():
    class Sub(ByteMap):
        pass

    s = Sub(20)
    assert (type(s), s.capacity) == (Sub, 20)
    assert repr(s) == "<Sub>(size=0, occupied=0, capacity=20)"
    with pytest.raises(MemoryError, match=r"^Failed to allocate memory for <Sub>\.$"):
        Sub(MAX_BYTEMAP_CAPACITY + 1)


def test_class_shape():
    assert ByteMap.__basicsize__ == object.__basicsize__ + 32
    assert ByteMap.__module__ == "vorda.bytemap.slotwell"
    assert ByteMap.__mro__[1].__name__ == "_ByteMapBase"
    assert not isinstance(ByteMap(), ByteMapEx)
    assert ByteMap.__doc__ == "ByteMap(size_t init_capacity=DEFAULT_BYTEMAP_CAPACITY)"
    assert ByteMap.contains.__annotations__ == {"key": "str | bytes"}
    assert ByteMap.contains.__doc__ == "ByteMap.contains(self, key: str | bytes)"
    assert ByteMap.hash.__doc__ == "ByteMap.hash(self, key) -> uint64_t"
    assert ByteMap.get.__defaults__ == (None,)
    assert ByteMap.__init__.__defaults__ == (64,)
    (no_default,) = ByteMap.pop.__defaults__
    assert type(no_default) is object
    with pytest.raises(AttributeError):
        ByteMap().__dict__
    with pytest.raises(TypeError):
        weakref.ref(ByteMap())


class _ByteMapChild(ByteMap):
    pass


# Calling the class, a subclass (tp_init) and __init__ itself bind alike, from __init__'s current
# __defaults__.
@pytest.mark.parametrize("make", [
    lambda: ByteMap(),
    lambda: _ByteMapChild(),
    lambda: ByteMap.__init__(m := ByteMap(8)) or m,
], ids=["class", "subclass", "__init__"])
def test_construction_reads_init_defaults(make):
    saved = ByteMap.__init__.__defaults__
    ByteMap.__init__.__defaults__ = (256,)
    try:
        m = make()
    finally:
        ByteMap.__init__.__defaults__ = saved
    assert m.capacity == 256


def test_maps_come_from_the_default_schematic_as_it_is_at_creation(python):
    """In a fresh interpreter, since this module's own maps are made under a calloc context."""
    out = python("""
        import copy, ctypes
        from vorda.allocator_protocol.grantledger import AllocatorConfigContext
        from vorda.bytemap.slotwell import ByteMap

        def back_end(m):
            header = ctypes.c_void_p.from_address(id(m) + object.__basicsize__ + 8).value
            protocol = header - 96
            heap = ctypes.c_void_p.from_address(protocol + 16).value
            return "heap" if heap and ctypes.c_uint8.from_address(protocol + 34).value else "calloc"

        m = ByteMap()
        m.set_addr("k", 1)
        with AllocatorConfigContext(freelist=False):
            made, copied = ByteMap(), copy.copy(m)
        print(back_end(m), back_end(made), back_end(copied), back_end(copy.copy(made)))
    """).stdout
    assert out.split() == ["heap", "calloc", "calloc", "heap"]


def test_pickling_is_refused():
    with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__$"):
        pickle.dumps(ByteMap())


# ---------------------------------------------------------------------------------------------
# Keys

def test_str_and_bytes_keys_name_one_entry():
    m = ByteMap()
    m.set_addr("ключ", 7)
    assert m.get_addr("ключ".encode()) == 7
    m.set_addr(b"raw\x00nul", 9)
    assert m.get_addr("raw\x00nul") == 9 and m.contains("raw\x00nul") and b"raw\x00nul" in m
    assert list(m.str_keys()) == ["ключ", "raw\x00nul"]
    assert list(m.bytes_keys()) == ["ключ".encode(), b"raw\x00nul"]
    assert len(m) == 2


def test_key_subclasses_are_accepted():
    class S(str):
        pass

    class B(bytes):
        pass

    m = ByteMap()
    m.set_addr(S("k"), 1)
    assert m.get_addr(B(b"k")) == 1


def _ops(key):
    """Every method and slot that takes a key, called with `key`."""
    return {
        "get": lambda m: m.get(key),
        "get_addr": lambda m: m.get_addr(key),
        "set": lambda m: m.set(key, object()),
        "set_addr": lambda m: m.set_addr(key, 1),
        "pop": lambda m: m.pop(key),
        "pop_default": lambda m: m.pop(key, None),
        "contains": lambda m: m.contains(key),
        "in": lambda m: key in m,
        "getitem": lambda m: m[key],
        "setitem": lambda m: m.__setitem__(key, 1),
    }


@pytest.mark.parametrize("op", sorted(_ops("")))
@pytest.mark.parametrize("key", ["", b""])
def test_empty_key_is_an_invalid_key(op, key):
    m = ByteMap()
    m.set_addr("x", 1)
    with pytest.raises(KeyError) as info:
        _ops(key)[op](m)
    assert info.value.args == ("Invalid key",)
    assert (len(m), m.occupied) == (1, 1)


@pytest.mark.parametrize("key", ["", b""])
def test_hash_of_the_empty_key(key):
    with pytest.raises(RuntimeError, match=r"^slotwell_hash failed with err_code: -2$"):
        ByteMap().hash(key)


@pytest.mark.parametrize("op", sorted(_ops(0)) + ["hash"])
@pytest.mark.parametrize("key", [1, None, bytearray(b"k"), memoryview(b"k"), 1.5])
def test_unsuitable_keys_are_refused(op, key):
    ops = _ops(key)
    ops["hash"] = lambda m: m.hash(key)
    with pytest.raises(TypeError, match=r"^Key must be str or bytes$"):
        ops[op](ByteMap())


def test_integer_index_and_iteration_meet_the_key_rules():
    m = ByteMap()
    m.set_addr("a", 1)
    with pytest.raises(TypeError, match=r"^Key must be str or bytes$"):
        m[0]
    it = iter(m)
    with pytest.raises(TypeError, match=r"^Key must be str or bytes$"):
        next(it)


def test_lone_surrogate_key_raises_the_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        ByteMap().set_addr("\udc80", 1)


def test_non_utf8_bytes_key():
    m = ByteMap()
    m.set_addr(b"\xff\xfe", 3)
    m.set_addr("after", 4)
    assert m.get_addr(b"\xff\xfe") == 3 and m.contains(b"\xff\xfe")
    assert list(m.bytes_keys()) == [b"\xff\xfe", b"after"]
    with pytest.raises(UnicodeDecodeError):
        list(m.str_keys())


# ---------------------------------------------------------------------------------------------
# Words and objects

@pytest.mark.parametrize("word", [0, 1, 2**32, 2**63, U64])
def test_set_addr_round_trip(word):
    m = ByteMap()
    m.set_addr("w", word)
    assert m.get_addr("w") == word
    assert list(m.values()) == [word]


@pytest.mark.parametrize("value, error, text", [
    (-1, OverflowError, "can't convert negative value to size_t"),
    (2**64, OverflowError, None),
    ("1", TypeError, "an integer is required"),
])
def test_set_addr_refusals_leave_the_map_unchanged(value, error, text):
    m = ByteMap()
    m.set_addr("w", 5)
    with pytest.raises(error) as info:
        m.set_addr("w", value)
    if text:
        assert str(info.value) == text
    assert (m.get_addr("w"), len(m)) == (5, 1)


def test_set_addr_converts_the_value_before_the_key():
    with pytest.raises(OverflowError):
        ByteMap().set_addr(1, -1)


def test_set_stores_the_objects_address():
    m = ByteMap()
    value = ["payload"]
    m.set("k", value)
    m[b"j"] = value
    assert m.get_addr("k") == m.get_addr("j") == id(value)
    assert m.get("k") is value and m["k"] is value and m[b"j"] is value
    assert list(m.values()) == [id(value), id(value)]


def test_absent_keys():
    m = ByteMap()
    sentinel = object()
    assert m.get("nope") is None
    assert m.get("nope", sentinel) is sentinel
    assert m.contains("nope") is False and "nope" not in m
    for call in (lambda: m.get_addr("nope"), lambda: m["nope"], lambda: m.pop("nope")):
        with pytest.raises(KeyError) as info:
            call()
        assert info.value.args == ("nope",)
    with pytest.raises(KeyError) as info:
        m.pop(b"nope")
    assert info.value.args == (b"nope",)
    assert m.pop("nope", None) is None
    assert m.pop("nope", sentinel) is sentinel


def test_pop_gives_back_what_was_removed():
    m = ByteMap()
    value = object()
    m.set("obj", value)
    m.set_addr("word", 42)
    assert m.pop("obj") is value
    assert m.pop("word", None) == 42
    assert (m.size, m.occupied) == (0, 2)
    m.capacity = m.capacity
    assert (m.size, m.occupied) == (0, 0)


def test_pop_leaves_a_tombstone_and_a_rebuild_drops_it():
    m = ByteMap()
    for i in range(5):
        m.set_addr(f"k{i}", i)
    m.pop("k1")
    assert (m.size, m.occupied) == (4, 5)
    m.capacity = m.capacity
    assert (m.size, m.occupied, m.capacity) == (4, 4, 64)
    assert list(m.str_keys()) == ["k0", "k2", "k3", "k4"]


# ---------------------------------------------------------------------------------------------
# Stored objects: set() keeps them alive; a word that set() did not write is never an object

class Token:
    pass


def test_set_keeps_the_object_alive_until_every_word_is_gone():
    m = ByteMap()
    t = Token()
    alive = weakref.ref(t)
    m.set("a", t)
    m.set("b", t)
    del t
    gc.collect()
    assert m.get("a") is alive()
    m.set_addr("a", 1)            # overwrite: one word left
    gc.collect()
    assert alive() is not None
    m.pop("b")                    # the last word
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("drop", ["clear", "del", "reinit", "overwrite"])
def test_references_go_with_the_words(drop):
    m = ByteMap()
    t = Token()
    alive = weakref.ref(t)
    m.set("k", t)
    del t
    if drop == "clear":
        m.clear()
    elif drop == "del":
        del m
    elif drop == "reinit":
        m.__init__(32)
    else:
        m["k"] = None
    gc.collect()
    assert alive() is None


def test_a_copy_holds_its_own_words():
    m = ByteMap()
    t = Token()
    alive = weakref.ref(t)
    m.set("k", t)
    c = copy.copy(m)
    del t, m
    gc.collect()
    assert c.get("k") is alive()
    del c
    gc.collect()
    assert alive() is None


def test_refcount_of_a_stored_object():
    m = ByteMap()
    t = Token()
    before = sys.getrefcount(t)
    m.set("k", t)
    m.set("k", t)                 # the same word again
    assert sys.getrefcount(t) == before + 1
    m.pop("k")
    assert sys.getrefcount(t) == before


@pytest.mark.parametrize("word", [0, 12345, U64])
def test_a_raw_word_is_not_read_as_an_object(word):
    m = ByteMap()
    m.set_addr("w", word)
    for call in (lambda: m.get("w"), lambda: m["w"]):
        with pytest.raises(ValueError, match="is not the address of an object stored with set"):
            call()


def test_a_dead_objects_address_is_not_read():
    m = ByteMap()
    t = Token()
    address = id(t)
    m.set_addr("w", address)      # a raw word: the map holds nothing
    del t
    gc.collect()
    with pytest.raises(ValueError, match=f"word {hex(address)} under this key of ByteMap"):
        m.get("w")


# ---------------------------------------------------------------------------------------------
# capacity and salt

def test_capacity_setter():
    m = ByteMap()
    for i in range(10):
        m.set_addr(str(i), i)
    m.capacity = 200
    assert (m.capacity, [m.get_addr(str(i)) for i in range(10)]) == (200, list(range(10)))
    for unusable in (0, MAX_BYTEMAP_CAPACITY + 1):
        m.capacity = unusable
        assert m.capacity == 200
    m.capacity = 10
    assert m.capacity == 10
    with pytest.raises(ValueError, match=r"^capacity 9 of ByteMap is below its 10 live entries$"):
        m.capacity = 9
    assert m.capacity == 10 and list(m.str_keys()) == [str(i) for i in range(10)]


@pytest.mark.parametrize("name", ["capacity", "salt"])
def test_properties_refuse_deletion(name):
    with pytest.raises(NotImplementedError, match=r"^__del__$"):
        delattr(ByteMap(), name)


@pytest.mark.parametrize("name, value, error, text", [
    ("capacity", -1, OverflowError, "can't convert negative value to size_t"),
    ("salt", -1, OverflowError, "can't convert negative value to uint64_t"),
    ("salt", 2**64, OverflowError, None),
    ("salt", "1", TypeError, "an integer is required"),
])
def test_property_conversions(name, value, error, text):
    with pytest.raises(error) as info:
        setattr(ByteMap(), name, value)
    if text:
        assert str(info.value) == text


@pytest.mark.parametrize("key", ["k", b"k", "ключ", b"\x00\x01", "x" * 300])
def test_hash_is_xxh3_of_the_key_bytes_under_the_salt(key):
    data = key.encode() if isinstance(key, str) else key
    m = ByteMap()
    assert m.salt != 0
    assert m.hash(key) == xxh3(data, m.salt)
    m.salt = 0
    assert m.hash(key) == xxh3(data)
    m.salt = 12345
    assert m.salt == 12345 and m.hash(key) == xxh3(data, 12345)


def test_home_slot_is_the_hash_modulo_the_capacity(native):
    """A key placed at its home slot is found there by the inline probe of c_get_ptr."""
    m = ByteMap(16)
    m.set_addr("k", 99)
    table = ctypes.c_void_p.from_address(header_address(m)).value
    home = m.hash("k") % m.capacity
    slot = table + home * (56 + 8)
    assert ctypes.c_uint8.from_address(slot + 32).value == 1          # used
    assert ctypes.c_uint64.from_address(slot + 56).value == 99        # the word
    assert native.c_get_ptr(m, b"k") == 99


def test_a_new_salt_files_the_entries_again():
    m = ByteMap()
    for i in range(40):
        m.set_addr(f"k{i}", i)
    m.pop("k3")
    m.salt = 7
    assert (m.salt, m.size, m.occupied) == (7, 39, 39)
    assert all(m.get_addr(f"k{i}") == i for i in range(40) if i != 3)
    m.set_addr("k5", 500)         # an overwrite, not a second entry
    assert len(m) == 39 and m.get_addr("k5") == 500
    assert list(m.str_keys()) == [f"k{i}" for i in range(40) if i != 3]


# ---------------------------------------------------------------------------------------------
# Copies

@pytest.mark.parametrize("make_copy", [copy.copy, copy.deepcopy, lambda m: m.__copy__()])
def test_copy_is_an_independent_owner(make_copy):
    m = ByteMap(20)
    kept = Token()
    for i in range(10):
        m.set_addr(f"k{i}", i)
    m.set("obj", kept)
    c = make_copy(m)
    assert type(c) is ByteMap
    assert (list(c.bytes_keys()), list(c.values())) == (list(m.bytes_keys()), list(m.values()))
    assert (c.salt, c.capacity) == (m.salt, m.capacity)
    assert c.get("obj") is kept
    c.set_addr("k0", 1000)
    c.set_addr("new", 1)
    assert m.get_addr("k0") == 0 and "new" not in m


def test_copy_capacity_follows_the_clone():
    small = ByteMap(1)
    assert copy.copy(small).capacity == 16
    m = ByteMap(16)
    for i in range(12):
        m.set_addr(str(i), i)
    m.capacity = 12
    assert copy.copy(m).capacity == 32     # 16 slots, doubled while the entries go in


def test_copy_of_a_subclass_is_a_plain_bytemap_and_deepcopy_uses_the_override():
    calls = []

    class Sub(ByteMap):
        def __copy__(self):
            calls.append("copy")
            return super().__copy__()

    s = Sub()
    s.set_addr("a", 1)
    d = copy.deepcopy(s)
    assert calls == ["copy"] and type(d) is ByteMap and d.get_addr("a") == 1


# ---------------------------------------------------------------------------------------------
# Item deletion, an object without a map

@pytest.mark.parametrize("delete", [lambda m: m.__delitem__("k"), lambda m: m.__delitem__(0)])
def test_item_deletion_is_not_supported(delete):
    class Sub(ByteMap):
        pass

    for m, name in ((ByteMap(), "vorda.bytemap.slotwell.ByteMap"), (Sub(), "Sub")):
        m.set_addr("k", 1)
        with pytest.raises(NotImplementedError) as info:
            delete(m)
        assert str(info.value) == f"Subscript deletion not supported by {name}"
        assert m.get_addr("k") == 1


def test_object_without_a_map(native):
    m = ByteMap.__new__(ByteMap)
    assert (len(m), m.size, m.occupied, m.capacity, m.salt, m.slot_capacity) == (0,) * 6
    assert repr(m) == "<ByteMap Unbound>"
    assert m.hash("k") == xxh3(b"k")
    assert (list(m.bytes_keys()), list(m.str_keys()), list(m.values())) == ([], [], [])
    for call in (lambda: m.get("k"), lambda: m.get_addr("k"), lambda: m.set("k", 1),
                 lambda: m.set_addr("k", 1), lambda: m.pop("k"), lambda: m.pop("k", None),
                 lambda: m.contains("k"), lambda: "k" in m, lambda: m["k"]):
        with pytest.raises(ValueError, match=r"^Invalid args$"):
            call()
    with pytest.raises(ValueError, match=r"^Invalid args$"):
        m.salt = 1
    m.capacity = 32               # no map to rebuild
    assert m.capacity == 0
    assert m.clear() is None
    with pytest.raises(MemoryError, match=r"^Failed to clone ByteMap$"):
        copy.copy(m)
    with pytest.raises(ValueError, match=r"^Invalid args$"):
        native.c_get_ptr(m, b"k")


# ---------------------------------------------------------------------------------------------
# Generators across changes of the map

def test_generators_follow_insertion_order():
    m = ByteMap()
    for key in ["b", "a", "c"]:
        m.set_addr(key, ord(key))
    m.set_addr("a", 1)
    assert list(m.str_keys()) == ["b", "a", "c"]
    m.pop("a")
    m.set_addr("a", 2)
    assert list(m.str_keys()) == ["b", "c", "a"]
    assert list(m.values()) == [ord("b"), ord("c"), 2]
    gen = m.bytes_keys()
    assert (gen.__name__, gen.__qualname__) == ("bytes_keys", "ByteMap.bytes_keys")
    assert m.values().__qualname__ == "ByteMap.values" and m.str_keys().__name__ == "str_keys"


@pytest.mark.parametrize("change", [
    lambda m: [m.set_addr(f"grow{i}", i) for i in range(40)],
    lambda m: setattr(m, "capacity", 128),
    lambda m: setattr(m, "salt", 99),
])
def test_a_rebuilt_table_stops_a_suspended_generator(change):
    m = ByteMap(16)
    for i in range(4):
        m.set_addr(f"k{i}", i)
    gen = m.str_keys()
    assert next(gen) == "k0"
    change(m)
    with pytest.raises(RuntimeError, match=r"^ByteMap changed size during iteration$"):
        next(gen)
    with pytest.raises(StopIteration):
        next(gen)


def test_clear_ends_a_suspended_generator():
    m = ByteMap()
    for i in range(4):
        m.set_addr(f"k{i}", i)
    gen = m.values()
    assert next(gen) == 0
    m.clear()
    assert list(gen) == []
    assert m.capacity == 64 and len(m) == 0


def test_a_generator_keeps_its_map_alive():
    m = ByteMap()
    m.set_addr("k", 1)
    gen = m.values()
    del m
    gc.collect()
    assert list(gen) == [1]


# ---------------------------------------------------------------------------------------------
# The native methods

def test_native_getters_setters_and_membership(native):
    m = ByteMap()
    native.c_set_ptr(m, b"p", 0x1234)
    native.c_set_bytes(m, b"b", U64)
    native.c_set_str(m, "s", 7)
    assert (m.get_addr("p"), m.get_addr("b"), m.get_addr("s")) == (0x1234, U64, 7)
    assert native.c_get_ptr(m, b"p") == 0x1234
    assert native.c_get_bytes(m, b"b") == U64 and native.c_get_str(m, "s") == 7
    assert native.c_get_str(m, "b") == U64           # one entry for both key forms
    assert [native.c_contains_ptr(m, b"p"), native.c_contains_bytes(m, b"s"),
            native.c_contains_str(m, "zz")] == [1, 1, 0]
    out = ctypes.c_uint64(0)
    native.c_pop_str(m, "p", ctypes.addressof(out))
    assert out.value == 0x1234 and "p" not in m
    native.c_pop_bytes(m, b"b", None)
    native.c_pop_ptr(m, b"s", ctypes.addressof(out))
    assert out.value == 7 and len(m) == 0


@pytest.mark.parametrize("call, error, text", [
    (lambda n, m: n.c_get_ptr(m, None), ValueError, "Invalid args"),
    (lambda n, m: n.c_get_ptr(m, b""), KeyError, "'Invalid key'"),
    (lambda n, m: n.c_get_ptr(m, b"absent"), KeyError, "'Not found'"),
    (lambda n, m: n.c_pop_ptr(m, b"absent", None), KeyError, "'Not found'"),
    (lambda n, m: n.c_pop_ptr(m, None, None), ValueError, "Invalid args"),
    (lambda n, m: n.c_contains_ptr(m, None), ValueError, "Invalid args"),
    (lambda n, m: n.c_set_ptr(m, None, 1), KeyError, "'Invalid key'"),
    (lambda n, m: n.c_get_bytes(m, b"absent"), KeyError, "b'absent'"),
    (lambda n, m: n.c_pop_str(m, "absent", None), KeyError, "'absent'"),
    (lambda n, m: n.c_get_bytes(m, None), TypeError, "expected bytes, NoneType found"),
    (lambda n, m: n.c_set_bytes(m, "str", 1), TypeError, "expected bytes, str found"),
    (lambda n, m: n.c_contains_str(m, b"bytes"), TypeError, "expected str, bytes found"),
    (lambda n, m: n.c_get_str(m, ""), KeyError, "'Invalid key'"),
])
def test_native_failures(native, call, error, text):
    m = ByteMap()
    m.set_addr("present", 1)
    with pytest.raises(error) as info:
        call(native, m)
    assert str(info.value) == text
    assert m.get_addr("present") == 1


def test_c_from_header_borrows_and_follows_the_owner(native):
    owner = ByteMap()
    owner.set_addr("k", 5)
    borrower = native.c_from_header(header_address(owner), 0)
    assert type(borrower) is ByteMap and borrower.get_addr("k") == 5
    borrower.set_addr("j", 6)
    assert owner.get_addr("j") == 6
    del owner
    gc.collect()
    assert repr(borrower) == "<ByteMap Unbound>"
    unbound = native.c_from_header(None, 0)
    assert repr(unbound) == "<ByteMap Unbound>"


def test_native_hash_dispatches_to_a_python_override(native):
    class Seven(ByteMap):
        def hash(self, key):
            return 7

    class Negative(ByteMap):
        def hash(self, key):
            return -1

    class Failing(ByteMap):
        def hash(self, key):
            raise LookupError("override failed")

    class WithDict(ByteMap):
        pass

    m = ByteMap()
    assert native.hash(m, "k") == m.hash("k") == xxh3(b"k", m.salt)
    assert native.hash(Seven(), "k") == 7 and Seven().hash("k") == 7
    with pytest.raises(OverflowError, match=r"^can't convert negative value to uint64_t$"):
        native.hash(Negative(), "k")
    with pytest.raises(LookupError, match="override failed"):
        native.hash(Failing(), "k")
    w = WithDict()
    assert native.hash(w, b"k") == xxh3(b"k", w.salt)
    w.hash = lambda key: 11
    assert native.hash(w, b"k") == 11


def test_inherited_slots_through_the_table(native):
    m = ByteMap()
    m.set_addr("k", 1)
    native.c_rehash(m, 100)
    assert m.capacity == 100
    with pytest.raises(RuntimeError, match=r"^slotwell_ex_rehash failed with err code: -1$"):
        native.c_rehash(m, 0)
    t = Token()
    alive = weakref.ref(t)
    m.set("o", t)
    del t
    native.c_clear(m)             # this class's clear: the references go too
    gc.collect()
    assert len(m) == 0 and alive() is None
