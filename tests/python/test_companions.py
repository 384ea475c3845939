"""The companion modules that the package's main modules bind at import."""
import ctypes
import os
import pickle

import pytest

import rtprobe
import vorda.ambit as ambit
import vorda.allocator_protocol.chunkery as chunkery
import vorda.allocator_protocol.moundkeeper as moundkeeper
import vorda.allocator_protocol.sharegate as sharegate
import vorda.intern_string.wordcellar as wordcellar

OBJECT = object.__basicsize__   # 16 on this build, 32 free-threaded
WORD = 8


@pytest.mark.parametrize("cls, extra_words", [
    (ambit.EnvConfigContext, 3),
    (chunkery.MemoryBlock, 3),
    (moundkeeper.HeapMemoryPage, 2),
    (moundkeeper.HeapMemoryBlock, 4),
    (moundkeeper.HeapAllocator, 3),
    (wordcellar.InternString, 4),
    (wordcellar.InternStringPool, 3),
    (wordcellar.IstrTestToolkit, 16),
])
def test_object_sizes_and_method_tables(cls, extra_words):
    # The sizes the importers check: the free-threaded header plus these words gives 56, 48, 64 ...
    assert cls.__basicsize__ == OBJECT + extra_words * WORD
    assert rtprobe.method_table(cls) != 0
    assert cls.__module__.startswith("vorda.")


@pytest.mark.parametrize("module, name, signature", [
    (moundkeeper, "C_ALLOCATOR", "heap_allocator *"),
    (moundkeeper, "ALLOCATOR", "struct HeapAllocatorObject *"),
    (sharegate, "SHAREGATE", "shm_allocator_ctx *"),
    (wordcellar, "C_INTRA_POOL", "istr_map *"),
    (wordcellar, "C_POOL", "istr_map *"),
    (wordcellar, "INTRA_POOL", "struct InternStringPoolObject *"),
    (wordcellar, "POOL", "struct InternStringPoolObject *"),
])
def test_exported_variables_are_set(module, name, signature):
    address = rtprobe.import_variable(module.__name__, name, signature)
    assert ctypes.c_void_p.from_address(address).value  # points at a live object


def variable(module, name, signature):
    return ctypes.c_void_p.from_address(rtprobe.import_variable(module.__name__, name, signature)).value


def test_heap_allocator_initial_state(python):
    # In a fresh interpreter: the tests before this one may have allocated from the heap already.
    out = python("""
        import ctypes, rtprobe
        import vorda.allocator_protocol.moundkeeper as moundkeeper
        address = rtprobe.import_variable(moundkeeper.__name__, "C_ALLOCATOR", "heap_allocator *")
        heap = ctypes.c_void_p.from_address(address).value
        fields = (ctypes.c_uint64 * 6).from_address(heap + 40)   # after the 40-byte lock
        bins = (ctypes.c_uint64 * 8202).from_address(heap + 80)
        print(list(fields), any(bins))
    """).stdout
    assert out.split("\n")[0] == "[0, 0, 65536, 16777216, 4096, 0] False"   # page_count, pages, autopage..., bin 0


def test_allocator_object_wraps_heap_allocator():
    heap = variable(moundkeeper, "C_ALLOCATOR", "heap_allocator *")
    obj = variable(moundkeeper, "ALLOCATOR", "struct HeapAllocatorObject *")
    assert ctypes.c_void_p.from_address(obj + OBJECT + WORD).value == heap


def test_sharegate_context_has_its_own_prefix():
    ctx = variable(sharegate, "SHAREGATE", "shm_allocator_ctx *")
    root = ctypes.c_void_p.from_address(ctx).value
    assert ctypes.string_at(root + 66432) == b"/c_vorda_sharegate"
    assert ctypes.string_at(root) == b"/c_vorda_sharegate_ac_%x" % os.getpid()
    assert ctypes.c_uint64.from_address(root + 792).value == 65536
    assert os.path.exists("/dev/shm/Global%%5Cc_vorda_sharegate_ac_%x" % os.getpid())


def test_sharegate_null_switch_and_cleanup_at_exit(python):
    proc = python("""
        import ctypes, os, rtprobe
        a = rtprobe.import_variable("vorda.allocator_protocol.sharegate", "SHAREGATE", "shm_allocator_ctx *")
        print(ctypes.c_void_p.from_address(a).value, os.getpid())
    """, env={"VORDA_SHAREGATE_NULL": "1"})
    value, _ = proc.stdout.split()
    assert value == "None"
    proc = python("""
        import os, vorda.allocator_protocol.sharegate
        print(os.getpid())
    """)
    name = "/dev/shm/Global%%5Cc_vorda_sharegate_ac_%x" % int(proc.stdout)
    assert not os.path.exists(name)   # the process released its root when it exited


# ---------------------------------------------------------------------------------------------
# EnvConfigContext

E = ambit.EnvConfigContext


class Sub(E):
    pass


@pytest.mark.parametrize("args, kwargs, overrides", [
    ((), {}, {}),
    ((None,), {}, {}),
    (({"a": 1},), {}, {"a": 1}),
    (({"a": 1},), {"a": 2, "b": 3}, {"a": 2, "b": 3}),
    ((), {"shared": True}, {"shared": True}),
])
def test_env_config_context_overrides(args, kwargs, overrides):
    given = dict(args[0]) if args and args[0] else None
    c = E(*args, **kwargs)
    assert c.overrides == overrides and c.saved_values == {}
    if given is not None:
        assert args[0] == given   # the caller's dict is not changed


@pytest.mark.parametrize("call, exc, message", [
    (lambda: E(1), TypeError, "Argument 'overrides' has incorrect type (expected dict, got int)"),
    (lambda: E({}, {}), TypeError, "__init__() takes at most 1 positional argument (2 given)"),
    (lambda: E({}, overrides={}), TypeError, "__init__() got multiple values for keyword argument 'overrides'"),
    (lambda: pickle.dumps(E()), TypeError, "self.overrides cannot be converted to a Python object for pickling"),
    (lambda: 5 | E(), TypeError, "unsupported operand type(s) for |: 'int' and 'vorda.ambit.EnvConfigContext'"),
])
def test_env_config_context_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


def test_env_config_context_union_and_context_manager():
    merged = Sub(a=1, b=1) | E(b=2)
    assert type(merged) is Sub and merged.overrides == {"a": 1, "b": 2}
    c = E(x=1)
    with c as entered:
        assert entered is c
    with pytest.raises(KeyError):
        with c:
            raise KeyError("not swallowed")


def test_subclass_instances_keep_their_class_alive():
    import sys
    before = sys.getrefcount(Sub)
    for _ in range(50):
        Sub(a=1)
    assert sys.getrefcount(Sub) == before
