"""vorda.allocator_protocol.grantledger: AllocatorProtocol, AllocatorConfigContext, the schematics
and the ready contexts."""
import copy
import ctypes
import gc
import importlib
import importlib.util
import json
import pickle
import signal
import types
import weakref

import pytest

import rtprobe
import vorda.ambit as ambit
import vorda.allocator_protocol.grantledger as g
from conftest import import_with_patched_module, size_changed

MODULE = "vorda.allocator_protocol.grantledger"
MOUNDKEEPER = "vorda.allocator_protocol.moundkeeper"
SHAREGATE_MODULE = "vorda.allocator_protocol.sharegate"
OBJECT = object.__basicsize__   # 16 on this build, 32 free-threaded
WORD = 8
AP = g.AllocatorProtocol
ACC = g.AllocatorConfigContext
E = ambit.EnvConfigContext
ALLOC_MAGIC, DEALLOC_MAGIC = 0xCFBBBBFC, 0xDEADDEAD


def variable(module_name, name, signature):
    """The current value of an exported pointer variable, 0 for NULL."""
    return ctypes.c_void_p.from_address(rtprobe.import_variable(module_name, name, signature)).value or 0


class Header(ctypes.Structure):
    _fields_ = [("shm_root", ctypes.c_void_p), ("shm_ctx", ctypes.c_void_p), ("heap", ctypes.c_void_p),
                ("callbacks", ctypes.c_void_p), ("with_lock", ctypes.c_uint8), ("with_shm", ctypes.c_uint8),
                ("with_freelist", ctypes.c_uint8), ("reserved", ctypes.c_uint8 * 5), ("size", ctypes.c_uint64),
                ("magic", ctypes.c_uint64), ("ref_count", ctypes.c_int64), ("owner", ctypes.c_void_p),
                ("first_child", ctypes.c_void_p), ("next_sibling", ctypes.c_void_p),
                ("prev_sibling", ctypes.c_void_p)]


assert ctypes.sizeof(Header) == 96

HEAP = variable(MOUNDKEEPER, "C_ALLOCATOR", "heap_allocator *")
SHAREGATE = variable(SHAREGATE_MODULE, "SHAREGATE", "shm_allocator_ctx *")
ROOT = ctypes.c_void_p.from_address(SHAREGATE).value
SCHEMATIC = {name: variable(MODULE, name, "allocator_protocol *")
             for name in ("AP_DEFAULT_ALLOCATOR", "AP_SHM_ALLOCATOR", "AP_HEAP_ALLOCATOR")}
DEFAULT = Header.from_address(SCHEMATIC["AP_DEFAULT_ALLOCATOR"])
PAGE_KEYS = ("autopage_capacity", "autopage_capacity_max", "autopage_alignment")


def heap_field(key):
    return ctypes.c_uint64.from_address(HEAP + 56 + 8 * PAGE_KEYS.index(key))


def root_field(key):
    return ctypes.c_uint64.from_address(ROOT + 792 + 8 * PAGE_KEYS.index(key))


def state():
    """What contexts write: the default schematic's flags and both allocators' page fields."""
    values = {"locked": bool(DEFAULT.with_lock), "shared": bool(DEFAULT.with_shm),
              "freelist": bool(DEFAULT.with_freelist)}
    for key in PAGE_KEYS:
        values["heap." + key] = heap_field(key).value
        values["shm." + key] = root_field(key).value
    return values


@pytest.fixture(autouse=True)
def original():
    """The state before the test; put back afterwards, so a failing test cannot leak overrides."""
    before = state()
    saved = (ctypes.c_uint8 * 3).from_buffer_copy(DEFAULT, Header.with_lock.offset)
    yield before
    ctypes.memmove(SCHEMATIC["AP_DEFAULT_ALLOCATOR"] + Header.with_lock.offset, saved, 3)
    for key in PAGE_KEYS:
        heap_field(key).value = before["heap." + key]
        root_field(key).value = before["shm." + key]


def table_slot(cls, index, restype, *argtypes):
    """Slot `index` of a class's native method table, callable as its importers call it."""
    fn = ctypes.c_void_p.from_address(rtprobe.method_table(cls) + index * WORD).value
    return ctypes.PYFUNCTYPE(restype, *argtypes)(fn)


c_from_protocol = table_slot(AP, 0, ctypes.py_object, ctypes.c_void_p)
c_bind = table_slot(ACC, 2, None, ctypes.py_object, ctypes.c_void_p)


def bound_schematic(context):
    return ctypes.c_void_p.from_address(id(context) + OBJECT + 3 * WORD).value or 0


def flags(block):
    return block.with_shm, block.with_freelist, block.with_lock


# ---------------------------------------------------------------------------------------------
# The module: exports, schematics, ready contexts, import and re-execution

def test_exports_in_order_with_their_signatures():
    assert list(g.__native_exports__) == ["AP_DEFAULT_ALLOCATOR", "AP_HEAP_ALLOCATOR", "AP_SHM_ALLOCATOR",
                                          "AP_FREELIST", "AP_LOCKED", "AP_LOCKFREE", "AP_SHARED"]
    for name in ("AP_FREELIST", "AP_LOCKED", "AP_LOCKFREE", "AP_SHARED"):
        assert variable(MODULE, name, "struct AllocatorConfigContextObject *") == id(getattr(g, name))
    assert not any(hasattr(g, name) for name in SCHEMATIC)
    assert g.__test__ == {}
    assert g.AllocatorProtocol is AP and g.AllocatorConfigContext is ACC


@pytest.mark.parametrize("name, shm, heap", [
    ("AP_DEFAULT_ALLOCATOR", (0, 1, 1), True),
    ("AP_SHM_ALLOCATOR", (1, 1, 1), False),
    ("AP_HEAP_ALLOCATOR", (0, 1, 1), True),
])
def test_schematics(name, shm, heap):
    s = Header.from_address(SCHEMATIC[name])
    assert (s.with_shm, s.with_freelist, s.with_lock) == shm
    uses_shm = name != "AP_HEAP_ALLOCATOR"
    assert (s.shm_ctx or 0, s.shm_root or 0) == ((SHAREGATE, ROOT) if uses_shm else (0, 0))
    assert (s.heap or 0) == (HEAP if heap else 0)
    assert (s.magic, s.ref_count, s.size, s.callbacks, s.owner, s.first_child) == (0, 0, 0, None, None, None)


@pytest.mark.parametrize("name, overrides", [
    ("AP_SHARED", {"shared": True}),
    ("AP_LOCKED", {"locked": True}),
    ("AP_LOCKFREE", {"locked": False}),
    ("AP_FREELIST", {"freelist": True}),
])
def test_ready_contexts(name, overrides):
    context = getattr(g, name)
    assert type(context) is ACC and context.overrides == overrides and context.saved_values == {}
    assert bound_schematic(context) == SCHEMATIC["AP_DEFAULT_ALLOCATOR"]


def test_import_twice_and_exec_again():
    assert importlib.import_module(MODULE) is g
    shared = g.AP_SHARED
    g.__spec__.loader.exec_module(g)            # the same object again: nothing is done
    assert g.AP_SHARED is shared and variable(MODULE, "AP_SHARED", "struct AllocatorConfigContextObject *") == id(shared)
    other = importlib.util.module_from_spec(g.__spec__)
    with pytest.raises(RuntimeError) as info:
        g.__spec__.loader.exec_module(other)
    assert str(info.value) == ("Module 'grantledger' has already been imported. "
                               "Re-initialisation is not supported.")


# A companion replaced in sys.modules by a copy with one change; the import must fail with the
# runtime's message and the "init" traceback entry, and a later import with the real companion
# must then run the whole exec step again.
@pytest.mark.parametrize("module, patch, exc, message, warning", [
    ("vorda.ambit", "del stub.EnvConfigContext", "AttributeError",
     "module 'vorda.ambit' has no attribute 'EnvConfigContext'", None),
    ("vorda.ambit", "stub.EnvConfigContext = type('EnvConfigContext', (), {})", "ValueError",
     size_changed("vorda.ambit.EnvConfigContext", OBJECT + 3 * WORD, OBJECT), None),
    ("vorda.allocator_protocol.chunkery", "del stub.MemoryBlock", "AttributeError",
     "module 'vorda.allocator_protocol.chunkery' has no attribute 'MemoryBlock'", None),
    (MOUNDKEEPER, "stub.HeapMemoryBlock = 1", "TypeError",
     "vorda.allocator_protocol.moundkeeper.HeapMemoryBlock is not a type object", None),
    (MOUNDKEEPER, "stub.HeapMemoryPage = type('HeapMemoryPage', (), {'__slots__': ('a',)})", "ValueError",
     size_changed(MOUNDKEEPER + ".HeapMemoryPage", OBJECT + 2 * WORD, OBJECT + WORD), None),
    (MOUNDKEEPER, "stub.HeapAllocator = type('HeapAllocator', (), {'__slots__': tuple('abcdefgh')})",
     "RuntimeError", "invalid vtable found for imported type",
     size_changed(MOUNDKEEPER + ".HeapAllocator", OBJECT + 3 * WORD, OBJECT + 8 * WORD)),
    (MOUNDKEEPER, "del stub.__native_exports__['C_ALLOCATOR']", "ImportError",
     "vorda.allocator_protocol.moundkeeper does not export expected C variable C_ALLOCATOR", None),
    (MOUNDKEEPER, "stub.__native_exports__['ALLOCATOR'] = stub.__native_exports__['C_ALLOCATOR']", "TypeError",
     "C variable vorda.allocator_protocol.moundkeeper.ALLOCATOR has wrong signature "
     "(expected struct HeapAllocatorObject *, got heap_allocator *)", None),
    (SHAREGATE_MODULE, "del stub.__native_exports__['SHAREGATE']", "ImportError",
     "vorda.allocator_protocol.sharegate does not export expected C variable SHAREGATE", None),
    (SHAREGATE_MODULE, "stub = None", "ModuleNotFoundError",
     "import of vorda.allocator_protocol.sharegate halted; None in sys.modules", None),
])
def test_import_fails_on_a_mismatched_companion(module, patch, exc, message, warning):
    result = import_with_patched_module("vorda.allocator_protocol.grantledger", module, patch,
                                        "m.AP_LOCKFREE.overrides")
    assert result["failure"] == [exc, message, True]
    assert [w for w in result["warnings"] if "size changed" in w] == ([warning] if warning else [])
    assert result["retried"] == {"locked": False}


def test_classes_left_by_a_failed_import_stay_safe(python):
    # The classes are made before the companions' variables are bound; a failed import leaves
    # them reachable (object.__subclasses__) without schematics behind them.
    out = json.loads(python("""
        import json, sys, types
        sys.modules["vorda.allocator_protocol.sharegate"] = types.ModuleType("vorda.allocator_protocol.sharegate")
        try:
            import vorda.allocator_protocol.grantledger
        except ImportError:
            pass
        import vorda.ambit
        ap = next(c for c in object.__subclasses__() if c.__name__ == "AllocatorProtocol")
        acc = next(c for c in vorda.ambit.EnvConfigContext.__subclasses__() if c.__name__ == "AllocatorConfigContext")
        try:
            with acc(locked=False):
                pass
        except RuntimeError as e:
            refused = str(e)
        print(json.dumps([repr(ap(16)), refused]))
    """).stdout)
    assert out == ["<AllocatorProtocol>(Uninitialized)", "<AllocatorConfigContext> not bound!"]


# ---------------------------------------------------------------------------------------------
# AllocatorProtocol

def test_type_layout():
    # The sizes importers check (48 and 64 free-threaded) and the tables they bind.
    assert AP.__basicsize__ == OBJECT + 2 * WORD and ACC.__basicsize__ == OBJECT + 4 * WORD
    assert ACC.__mro__[1] is E
    assert rtprobe.method_table(AP) and rtprobe.method_table(ACC) != rtprobe.method_table(E)
    a = AP(8)
    assert not gc.is_tracked(a) and not hasattr(a, "__dict__") and AP.__doc__ is None
    with pytest.raises(TypeError):
        weakref.ref(a)
    assert (AP.__module__, AP.__qualname__) == (MODULE, "AllocatorProtocol")
    assert ACC.__doc__ == "AllocatorConfigContext(dict overrides=None, **kwargs)"


@pytest.mark.parametrize("prop", ["with_lock", "with_shm", "with_freelist", "size", "addr", "buf"])
def test_uninitialised_object(prop):
    a = AP(0)
    assert repr(a) == "<AllocatorProtocol>(Uninitialized)"
    with pytest.raises(RuntimeError) as info:
        getattr(a, prop)
    assert str(info.value) == "allocator_protocol not initialized"


def test_heap_block_of_16_bytes():
    dirty = AP(16)
    ctypes.memset(dirty.addr + 96, 0xFF, 16)
    dirty_addr = dirty.addr
    del dirty                                 # back to bin 14, handed out again next
    a = AP(size=16)
    assert a.addr == dirty_addr
    assert flags(a) == (False, True, True) and a.size == 16
    h = Header.from_address(a.addr)
    assert (h.heap, h.magic, h.ref_count, h.shm_ctx) == (HEAP, ALLOC_MAGIC, 1, None)
    capacity, requested = (ctypes.c_uint64 * 2).from_address(a.addr - 40)
    page = ctypes.c_void_p.from_address(a.addr - 8).value
    # bin 14 (112 bytes), or bins 15 and 16 when earlier tests left blocks there and 14 is empty
    assert requested == 112 and capacity in (112, 120, 128)
    assert ctypes.c_void_p.from_address(page + 16).value == HEAP   # the page's allocator
    view = memoryview(a.buf)
    assert (len(view), view.format, view.itemsize, view.ndim, view.readonly, view.c_contiguous) == \
        (16, "c", 1, 1, False, True)
    assert view.tobytes() == bytes(16)
    assert repr(a) == f"<AllocatorProtocol {a.addr:#0x}>(with_shm=False, with_lock=True, size=16)"


@pytest.mark.parametrize("context, expected, backend", [
    (None, (False, True, True), "heap"),
    (g.AP_LOCKFREE, (False, True, False), "heap"),
    (g.AP_SHARED, (True, False, True), "shm"),
    (g.AP_SHARED | g.AP_LOCKFREE, (True, False, False), "shm"),
    (ACC(freelist=False), (False, False, False), "calloc"),        # plain calloc never locks
    (ACC(freelist=False, locked=True), (False, False, False), "calloc"),
])
def test_backend_follows_the_current_flags(context, expected, backend):
    if context is None:
        a = AP(24)
    else:
        with context:
            a = AP(24)
    assert flags(a) == expected
    h = Header.from_address(a.addr)
    assert (h.heap or 0, h.shm_ctx or 0, h.shm_root or 0) == {
        "heap": (HEAP, 0, 0), "shm": (0, SHAREGATE, ROOT), "calloc": (0, 0, 0)}[backend]
    a.buf.cast("B")[:] = b"x" * 24
    del a   # each back end takes its block back (a wrong one would abort the process)


def test_calloc_fallbacks_without_back_ends(python):
    out = json.loads(python("""
        import ctypes, json, rtprobe
        import vorda.allocator_protocol.grantledger as g
        def var(module, name, signature):
            return ctypes.c_void_p.from_address(rtprobe.import_variable(module, name, signature))
        flags = lambda a: [a.with_shm, a.with_freelist, a.with_lock]
        out = {}
        for name in ("AP_DEFAULT_ALLOCATOR", "AP_SHM_ALLOCATOR"):
            s = var(g.__name__, name, "allocator_protocol *").value
            out[name] = [ctypes.c_void_p.from_address(s + offset).value for offset in (0, 8)]
        with g.AP_SHARED:
            out["shared"] = flags(g.AllocatorProtocol(16))
        with g.AP_SHARED | g.AP_LOCKFREE:
            out["shared_lockfree"] = flags(g.AllocatorProtocol(16))
        heap = var("vorda.allocator_protocol.moundkeeper", "C_ALLOCATOR", "heap_allocator *")
        with g.AllocatorConfigContext(autopage_capacity=1048576) as c:
            out["saved"] = list(c.saved_values)
            out["heap_capacity"] = ctypes.c_uint64.from_address(heap.value + 56).value
        kept, heap.value = heap.value, None        # C_ALLOCATOR NULL as well
        out["no_heap"] = flags(g.AllocatorProtocol(16))
        with g.AP_LOCKFREE:
            out["no_heap_lockfree"] = flags(g.AllocatorProtocol(16))
        heap.value = kept
        print(json.dumps(out))
    """, env={"VORDA_SHAREGATE_NULL": "1"}).stdout)
    assert out == {
        "AP_DEFAULT_ALLOCATOR": [None, None], "AP_SHM_ALLOCATOR": [None, None],
        "shared": [False, False, True], "shared_lockfree": [False, False, False],
        "saved": ["heap.autopage_capacity"], "heap_capacity": 1048576,
        "no_heap": [False, False, True], "no_heap_lockfree": [False, False, False],
    }


def test_buf_keeps_its_block_alive():
    buf = AP(8).buf
    payload = ctypes.addressof(ctypes.c_char.from_buffer(buf))
    other = AP(8)                             # would get the block if the temporary had freed it
    assert other.addr != payload - 96
    buf.cast("B")[:] = b"\xff" * 8
    assert other.buf.tobytes() == bytes(8)
    assert Header.from_address(payload - 96).magic == ALLOC_MAGIC
    view = memoryview(buf)[2:4]
    del buf
    assert Header.from_address(payload - 96).magic == ALLOC_MAGIC
    view.release()
    del view
    assert Header.from_address(payload - 96).magic == DEALLOC_MAGIC   # the last view let it go


def test_buf_in_a_cycle_is_collected():
    class Holder(AP):
        pass

    h = Holder(8)
    h.own = h.buf                             # instance -> view -> exporter -> instance
    addr = h.addr
    del h
    gc.collect()
    assert Header.from_address(addr).magic == DEALLOC_MAGIC


def test_subclass():
    class Mine(AP):
        def __init__(self, size, label=None):
            self.label = label

    m = Mine(8)
    assert repr(m) == f"<Mine {m.addr:#0x}>(with_shm=False, with_lock=True, size=8)"
    assert repr(Mine(0)) == "<Mine>(Uninitialized)"
    with pytest.raises(TypeError) as info:
        Mine(8, "x")                          # the constructor takes one argument, whatever __init__ takes
    assert str(info.value) == "__cinit__() takes exactly 1 positional argument (2 given)"


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((-1,), {}, OverflowError, "can't convert negative value to size_t"),
    ((2**64,), {}, OverflowError, None),
    (("16",), {}, TypeError, "an integer is required"),
    ((16.0,), {}, TypeError, "an integer is required"),
    ((), {}, TypeError, "__cinit__() takes exactly 1 positional argument (0 given)"),
    ((1, 2), {}, TypeError, "__cinit__() takes exactly 1 positional argument (2 given)"),
    ((1,), {"size": 1}, TypeError, "__cinit__() got multiple values for keyword argument 'size'"),
    ((), {"size": 1, "x": 2}, TypeError, "__cinit__() got an unexpected keyword argument 'x'"),
])
def test_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        AP(*args, **kwargs)
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize("size", [2**64 - 1, 2**64 - 96, 2**63])
def test_unservable_size_leaves_the_object_uninitialised(size):
    a = AP(size)                              # size + 96 would wrap, or no memory holds it
    assert repr(a) == "<AllocatorProtocol>(Uninitialized)"


def test_c_from_protocol_takes_its_own_reference():
    a = AP(32)
    h = Header.from_address(a.addr)
    wrapped = c_from_protocol(a.addr)
    assert type(wrapped) is AP and wrapped.addr == a.addr and h.ref_count == 2
    del a
    assert h.magic == ALLOC_MAGIC and h.ref_count == 1
    del wrapped
    assert h.magic == DEALLOC_MAGIC
    assert repr(c_from_protocol(None)) == "<AllocatorProtocol>(Uninitialized)"


@pytest.mark.parametrize("make, message", [
    (lambda: AP(8), "no default __reduce__ due to non-trivial __cinit__"),
    (lambda: AP(0), "no default __reduce__ due to non-trivial __cinit__"),
    (lambda: ACC(locked=True), "self.allocator_schematic cannot be converted to a Python object for pickling"),
])
@pytest.mark.parametrize("action", [pickle.dumps, copy.copy, lambda o: o.__reduce__(),
                                    lambda o: o.__reduce_ex__(2), lambda o: o.__setstate__({})])
def test_pickling_refused(make, message, action):
    with pytest.raises(TypeError) as info:
        action(make())
    assert str(info.value) == message


def test_vigilant_abort_on_a_corrupted_header(python):
    proc = python("""
        import ctypes
        import vorda.allocator_protocol.grantledger as g
        a = g.AllocatorProtocol(16)
        ctypes.c_uint64.from_address(a.addr + 0x30).value = 0x1234   # the magic word
        del a
        print("survived")
    """, env={"VORDA_SHAREGATE_NULL": "1"}, check=False)   # an aborted process leaves no segment
    assert proc.returncode == -signal.SIGABRT and "survived" not in proc.stdout
    assert proc.stderr.splitlines()[:3] == [
        "[AP_ALLOC_VIGILANT] ERROR: Magic mismatch in c_ap_protocol_from_ptr! Not an ap-allocated pointer!",
        "[AP_ALLOC_VIGILANT] Expected: 0xcfbbbbfc, Got: 0x1234",
        "[AP_ALLOC_VIGILANT] This is likely a raw malloc / calloc'd pointer.",
    ]


# ---------------------------------------------------------------------------------------------
# AllocatorConfigContext: construction

@pytest.mark.parametrize("args, kwargs, overrides", [
    ((), {}, {}),
    ((None,), {"shared": True}, {"shared": True}),
    (({"locked": False, "x": 1},), {"x": 2}, {"locked": False, "x": 2}),
])
def test_construction(args, kwargs, overrides):
    c = ACC(*args, **kwargs)
    assert c.overrides == overrides and c.saved_values == {}
    assert bound_schematic(c) == SCHEMATIC["AP_DEFAULT_ALLOCATOR"]


class DictSub(dict):
    pass


@pytest.mark.parametrize("args, kwargs, message", [
    ((1,), {}, "Argument 'overrides' has incorrect type (expected dict, got int)"),
    ((DictSub(),), {}, "Argument 'overrides' has incorrect type (expected dict, got DictSub)"),
    (({}, {}), {}, "__init__() takes at most 1 positional argument (2 given)"),
    (({},), {"overrides": {}}, "__init__() got multiple values for keyword argument 'overrides'"),
])
def test_construction_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        ACC(*args, **kwargs)
    assert str(info.value) == message


def test_unbound_context_refuses_both_directions():
    class Lazy(ACC):
        def __init__(self):                   # never reaches the initialiser that binds
            pass

    lazy = Lazy()
    assert bound_schematic(lazy) == 0
    for step in (lazy.__enter__, lambda: lazy.__exit__(None, None, None)):
        with pytest.raises(RuntimeError) as info:
            step()
        assert str(info.value) == "<Lazy> not bound!"
    with pytest.raises(RuntimeError, match="^<AllocatorConfigContext> not bound!$"):
        ACC.__new__(ACC).__enter__()


def test_c_bind_through_the_table():
    heap_schematic = Header.from_address(SCHEMATIC["AP_HEAP_ALLOCATOR"])
    c = ACC(locked=False)
    c_bind(c, SCHEMATIC["AP_HEAP_ALLOCATOR"])
    with c:
        assert heap_schematic.with_lock == 0 and DEFAULT.with_lock == 1
    assert heap_schematic.with_lock == 1
    c_bind(c, None)
    assert bound_schematic(c) == SCHEMATIC["AP_DEFAULT_ALLOCATOR"]


# ---------------------------------------------------------------------------------------------
# AllocatorConfigContext: activation and deactivation

@pytest.mark.parametrize("overrides, saved_keys", [
    ({"locked": False}, ["locked"]),
    ({"freelist": 0, "shared": "yes"}, ["shared", "freelist"]),
    ({"autopage_capacity": 1 << 20}, ["heap.autopage_capacity", "shm.autopage_capacity"]),
    ({"autopage_alignment": 8192, "freelist": False, "locked": False, "autopage_capacity": 131072},
     ["locked", "freelist", "heap.autopage_capacity", "shm.autopage_capacity",
      "heap.autopage_alignment", "shm.autopage_alignment"]),
    ({"autopage_capacity_max": 1 << 25, "unknown": 5},
     ["heap.autopage_capacity_max", "shm.autopage_capacity_max"]),
    ({"unknown": 1}, []),
])
def test_activation_saves_and_restores_exactly_the_named_keys(original, overrides, saved_keys):
    context = ACC(**overrides)
    with context:
        assert list(context.saved_values) == saved_keys
        assert context.saved_values == {key: original[key] for key in saved_keys}
        now = state()
        for key, value in overrides.items():
            for target in (key, "heap." + key, "shm." + key):
                if target in now:
                    assert now[target] == (bool(value) if target == key else value)
        assert {k: v for k, v in now.items() if k not in saved_keys} == \
            {k: v for k, v in original.items() if k not in saved_keys}
    assert context.saved_values == {} and state() == original


class RecordingDict(dict):
    def __init__(self):
        super().__init__()
        self.popped = []

    def pop(self, key):
        self.popped.append(key)
        return super().pop(key)


def test_deactivation_restores_in_its_order(original):
    context = ACC(autopage_alignment=8192, autopage_capacity_max=1 << 25, autopage_capacity=1 << 17,
                  freelist=False, shared=True, locked=False)
    context.saved_values = recording = RecordingDict()
    with context:
        assert list(recording) == ["locked", "shared", "freelist",
                                   "heap.autopage_capacity", "shm.autopage_capacity",
                                   "heap.autopage_capacity_max", "shm.autopage_capacity_max",
                                   "heap.autopage_alignment", "shm.autopage_alignment"]
    assert recording.popped == ["locked", "shared", "freelist",
                                "heap.autopage_capacity", "shm.autopage_capacity",
                                "heap.autopage_capacity_max", "shm.autopage_capacity_max",
                                "heap.autopage_alignment", "shm.autopage_alignment"]
    assert recording == {} and state() == original


class Unbool:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


# Every override this class acts on, each with a value it applies.
EVERY_OVERRIDE = {"locked": False, "shared": True, "freelist": False, "autopage_capacity": 131072,
                  "autopage_capacity_max": 1 << 25, "autopage_alignment": 8192}


@pytest.mark.parametrize("key, bad, exc, message", [
    ("locked", Unbool(), ZeroDivisionError, "no truth"),
    ("shared", Unbool(), ZeroDivisionError, "no truth"),
    ("freelist", Unbool(), ZeroDivisionError, "no truth"),
    ("autopage_capacity", "x", TypeError, "an integer is required"),
    ("autopage_capacity", 0, ValueError, "autopage_capacity must be at least 1"),
    ("autopage_capacity_max", -1, OverflowError, "can't convert negative value to size_t"),
    ("autopage_capacity_max", 2**64, OverflowError, None),
    ("autopage_alignment", 0, ValueError, "autopage_alignment must be at least 1"),
    ("autopage_alignment", 2.5, TypeError, "an integer is required"),
])
def test_a_failing_conversion_changes_nothing(original, key, bad, exc, message):
    context = ACC(**(EVERY_OVERRIDE | {key: bad}))
    for _ in range(2):                        # and the context stays inactive: the same refusal
        with pytest.raises(exc) as info:
            with context:
                pass
        if message:
            assert str(info.value) == message
        assert context.saved_values == {} and state() == original
    context.overrides[key] = EVERY_OVERRIDE[key]
    with context:
        assert state() != original and len(context.saved_values) == 9
    assert context.saved_values == {} and state() == original


class RefusingDict(dict):
    def __setitem__(self, key, value):
        if key == "heap.autopage_capacity":
            raise KeyError(key)
        super().__setitem__(key, value)


def test_a_failing_save_takes_back_the_saves_before_it(original):
    context = ACC(locked=False, autopage_capacity=131072)
    context.saved_values = refusing = RefusingDict()
    with pytest.raises(KeyError):
        context.__enter__()
    assert refusing == {} and state() == original


class EntersOnce:
    """A truth value that first activates the context converting it."""
    context = None

    def __bool__(self):
        context, self.context = self.context, None
        if context:
            context.__enter__()
        return False


def test_an_activation_made_by_a_conversion_is_not_saved_over(original):
    value = EntersOnce()
    context = value.context = ACC(locked=value)
    with pytest.raises(RuntimeError, match="^<AllocatorConfigContext> is already active!$"):
        context.__enter__()
    # The inner activation stands, holding the true original; its exit puts it back.
    assert context.saved_values == {"locked": True} and DEFAULT.with_lock == 0
    context.__exit__(None, None, None)
    assert context.saved_values == {} and state() == original


def test_reentry_is_refused_and_leaves_the_outer_activation(original):
    with g.AP_LOCKFREE:
        with pytest.raises(RuntimeError) as info:
            g.AP_LOCKFREE.__enter__()
        assert str(info.value) == "<AllocatorConfigContext> is already active!"
        assert DEFAULT.with_lock == 0 and g.AP_LOCKFREE.saved_values == {"locked": True}
    assert state() == original
    plain = ACC(unknown=1)                    # saves nothing, so nothing stands in the way
    with plain, plain:
        pass


def test_a_later_activation_after_deactivation_saves_afresh(original):
    context = ACC(shared=True)
    for _ in range(2):
        with context:
            assert context.saved_values == {"shared": False} and DEFAULT.with_shm == 1
    assert state() == original


@pytest.mark.parametrize("field, action, exc, message", [
    ("overrides", "enter", TypeError, "'NoneType' object is not iterable"),
    ("saved_values", "enter", TypeError, "'NoneType' object is not subscriptable"),
    ("saved_values", "exit", TypeError, "'NoneType' object is not iterable"),
    ("overrides", "invert", AttributeError, "'NoneType' object has no attribute 'items'"),
    ("overrides", "or", TypeError, "unsupported operand type(s) for |: 'NoneType' and 'dict'"),
])
def test_none_in_place_of_a_dict(original, field, action, exc, message):
    context = ACC(locked=False)
    setattr(context, field, None)
    run = {"enter": context.__enter__, "exit": lambda: context.__exit__(None, None, None),
           "invert": lambda: ~context, "or": lambda: context | g.AP_LOCKED}[action]
    with pytest.raises(exc) as info:
        run()
    assert str(info.value) == message
    assert state() == original


@pytest.mark.parametrize("field, steps", [("overrides", ["enter"]), ("saved_values", ["enter", "exit"])])
def test_deleted_dicts_raise_attribute_error(original, field, steps):
    context = ACC(locked=False)
    delattr(context, field)
    with pytest.raises(AttributeError) as expected:
        getattr(context, field)
    run = {"enter": context.__enter__, "exit": lambda: context.__exit__(None, None, None)}
    for step in steps:
        with pytest.raises(AttributeError) as info:
            run[step]()
        assert str(info.value) == str(expected.value)
    assert state() == original


def test_missing_target_at_deactivation_drops_the_key(original):
    context = ACC(locked=False)
    context.saved_values["shm.autopage_capacity"] = 1   # a key with no allocator behind it
    heap_schematic = SCHEMATIC["AP_HEAP_ALLOCATOR"]     # heap only: no shared-memory root
    c_bind(context, heap_schematic)
    context.__exit__(None, None, None)
    assert context.saved_values == {} and state() == original


def test_unservable_page_values_fail_the_allocations_not_the_process(python):
    # The allocators refuse page sizes they cannot make: the objects stay uninitialised.
    out = json.loads(python("""
        import json
        import vorda.allocator_protocol.grantledger as g
        out, kept = [], []                    # kept alive, so no bin can serve the next request
        for backend in ({}, {"shared": True}):
            for override in ({"autopage_capacity": 2**64 - 1}, {"autopage_alignment": 2**63}):
                with g.AllocatorConfigContext(**backend, **override):
                    inside = repr(g.AllocatorProtocol(3_000_000))
                kept.append(g.AllocatorProtocol(3_000_000))
                out.append([inside, kept[-1].size])
        print(json.dumps(out))
    """).stdout)
    assert out == [["<AllocatorProtocol>(Uninitialized)", 3_000_000]] * 4


# ---------------------------------------------------------------------------------------------
# AllocatorConfigContext: `|` and `~`

class Sub(ACC):
    pass


@pytest.mark.parametrize("make, cls, overrides", [
    (lambda: g.AP_LOCKED | g.AP_FREELIST, ACC, {"locked": True, "freelist": True}),
    (lambda: g.AP_SHARED | g.AP_FREELIST, ACC, {"shared": True, "freelist": True}),
    (lambda: ACC(locked=True) | ACC(locked=False), ACC, {"locked": False}),
    (lambda: g.AP_SHARED | E(x=1), ACC, {"shared": True, "x": 1}),
    (lambda: ACC(locked=True) | None, ACC, {"locked": True}),
    (lambda: Sub(a=1) | g.AP_LOCKED, Sub, {"a": 1, "locked": True}),
    (lambda: g.AP_LOCKED.__or__(g.AP_SHARED), ACC, {"locked": True, "shared": True}),
    (lambda: E(x=1) | g.AP_LOCKED, E, {"x": 1, "locked": True}),      # the base's `|` decides
    (lambda: ~ACC(shared=True, autopage_capacity=65536), ACC, {"shared": False, "autopage_capacity": 65536}),
    (lambda: ~ACC(locked=1, freelist=False), ACC, {"locked": 1, "freelist": True}),
    (lambda: ~Sub(b=True), Sub, {"b": False}),
])
def test_union_and_inversion_results(make, cls, overrides):
    result = make()
    assert type(result) is cls and result.overrides == overrides and result.saved_values == {}
    assert list(result.overrides) == list(overrides)
    if cls is not E:
        assert bound_schematic(result) == SCHEMATIC["AP_DEFAULT_ALLOCATOR"]


def test_results_are_bound_to_the_left_operand():
    heap_schematic = SCHEMATIC["AP_HEAP_ALLOCATOR"]
    left = ACC(locked=False)
    c_bind(left, heap_schematic)
    for result in (left | g.AP_FREELIST, ~left):
        assert bound_schematic(result) == heap_schematic
    assert bound_schematic(g.AP_FREELIST | left) == SCHEMATIC["AP_DEFAULT_ALLOCATOR"]
    with left | g.AP_FREELIST:
        assert Header.from_address(heap_schematic).with_lock == 0 and DEFAULT.with_lock == 1


def test_inverted_locked_behaves_like_lockfree():
    with ~g.AP_LOCKED:
        assert flags(AP(8)) == (False, True, False)
    assert flags(AP(8)) == (False, True, True)


def test_inversion_of_another_mapping():
    context = ACC()
    context.overrides = types.MappingProxyType({"shared": True, "n": 3})
    assert (~context).overrides == {"shared": False, "n": 3}


class ResizingKey:
    """A key whose hashing adds an override to the context being inverted."""

    def __init__(self, context):
        self.context = context

    def __hash__(self):
        self.context.overrides[len(self.context.overrides)] = True
        return 1


def test_inversion_refuses_overrides_that_change_size():
    context = ACC()
    context.overrides = {"a": True}
    context.overrides[ResizingKey(context)] = False
    with pytest.raises(RuntimeError) as info:
        ~context
    assert str(info.value) == "dictionary changed size during iteration"


class Odd(ACC):
    """Its constructor gives None for overrides that name "refuse"."""

    def __new__(cls, **kwargs):
        return None if "refuse" in kwargs else super().__new__(cls)


def odd_refusing():
    odd = Odd()
    odd.overrides = {"refuse": True}
    return odd


@pytest.mark.parametrize("run, message", [
    (lambda: ACC(locked=True) | 5,
     "Argument 'other' has incorrect type (expected vorda.ambit.EnvConfigContext, got int)"),
    (lambda: 5 | ACC(locked=True),
     "unsupported operand type(s) for |: 'int' and 'vorda.allocator_protocol.grantledger.AllocatorConfigContext'"),
    (lambda: Odd() | ACC(refuse=1),
     "Cannot convert NoneType to vorda.allocator_protocol.grantledger.AllocatorConfigContext"),
    (lambda: ~odd_refusing(),
     "Cannot convert NoneType to vorda.allocator_protocol.grantledger.AllocatorConfigContext"),
    (lambda: ACC({1: True}) | ACC(), "__init__() keywords must be strings"),
])
def test_union_errors(run, message):
    with pytest.raises(TypeError) as info:
        run()
    if message:
        assert str(info.value) == message


def test_union_of_non_mappings_is_refused():
    left, right = ACC(), ACC()
    left.overrides, right.overrides = {1}, {2}
    with pytest.raises(TypeError) as info:
        left | right
    assert str(info.value) == "argument after ** must be a mapping, not set"


# ---------------------------------------------------------------------------------------------
# Instances of Python subclasses give their class back when they go

@pytest.mark.parametrize("base", ["AllocatorProtocol", "AllocatorConfigContext"])
def test_subclass_instances_release_their_class(python, base):
    out = python(f"""
        import sys
        import vorda.allocator_protocol.grantledger as g
        class Sub(g.{base}):
            def __init__(self, *args):
                pass
        before = sys.getrefcount(Sub)
        for _ in range(50):
            Sub(8)
        print(sys.getrefcount(Sub) - before)
    """).stdout
    assert int(out) == 0
