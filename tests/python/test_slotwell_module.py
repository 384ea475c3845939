"""vorda.bytemap.slotwell as a module: its attributes, its one export, its exec step and imports."""
import ctypes
import importlib
import time

import pytest

import vorda.bytemap.slotwell as slotwell
from conftest import import_with_patched_module

MODULE = "vorda.bytemap.slotwell"


def capsule_pointer(capsule, name):
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    return get(capsule, name)


def exported_no_default():
    address = capsule_pointer(slotwell.__native_exports__["NO_DEFAULT"], b"PyObject *")
    return ctypes.cast(address, ctypes.POINTER(ctypes.py_object)).contents.value


def test_module_attributes():
    assert slotwell.perf_counter is time.perf_counter
    assert slotwell.__test__ == {}
    assert list(slotwell.__native_exports__) == ["NO_DEFAULT"]
    for name in ("_ByteMapBase", "ByteMapEx"):
        cls = getattr(slotwell, name)
        assert cls.__module__ == MODULE and cls.__qualname__ == name
        assert cls.__dict__["__native_table__"] is not None


@pytest.mark.parametrize("name", ["NO_DEFAULT", "NO_DEFAULT_BYTES", "DEFAULT_BYTEMAP_CAPACITY"])
def test_sentinels_and_constants_are_no_attributes(name):
    with pytest.raises(AttributeError):
        getattr(slotwell, name)


def test_no_default_reaches_python_only_as_a_default():
    sentinel = exported_no_default()
    assert type(sentinel) is object
    assert slotwell.ByteMapEx.setdefault.__defaults__ == (sentinel,)
    assert slotwell.ByteMapEx.setdefault.__defaults__[0] is sentinel
    # The empty bytes default is the interpreter's one empty bytes object.
    (empty,) = slotwell.ByteMapEx.pop.__defaults__
    assert empty is b"" and empty is bytes()
    assert slotwell.ByteMapEx.get.__defaults__ == (None,)


def test_native_default_init_capacity():
    assert slotwell.ByteMapEx(8).capacity == 64


def table_words(cls, count):
    address = capsule_pointer(cls.__dict__["__native_table__"], None)
    return list((ctypes.c_void_p * count).from_address(address))


def test_subclass_table_starts_with_the_base_slots():
    base = table_words(slotwell._ByteMapBase, 3)
    assert all(base) and table_words(slotwell.ByteMapEx, 3) == base
    assert all(table_words(slotwell.ByteMapEx, 11))


def test_exec_again_and_second_module_object(python):
    out = python("""
        import importlib.util
        import vorda.bytemap.slotwell as first
        cls = first.ByteMapEx
        first.__spec__.loader.exec_module(first)   # the same object again does nothing
        print(first.ByteMapEx is cls)
        try:
            first.__spec__.loader.exec_module(importlib.util.module_from_spec(first.__spec__))
        except RuntimeError as e:
            print(e)
    """).stdout
    assert out.splitlines() == [
        "True", "Module 'slotwell' has already been imported. Re-initialisation is not supported."]


# A companion replaced in sys.modules; the import fails, leaves slotwell out of sys.modules, and
# succeeds once the real one is back.
GRANTLEDGER = "vorda.allocator_protocol.grantledger"


@pytest.mark.parametrize("module, patch, exc, message", [
    ("vorda.ambit", "stub = None", "ModuleNotFoundError", "import of vorda.ambit halted; None in sys.modules"),
    ("vorda.allocator_protocol.chunkery", "del stub.MemoryBlock", "AttributeError",
     "module 'vorda.allocator_protocol.chunkery' has no attribute 'MemoryBlock'"),
    ("vorda.allocator_protocol.moundkeeper", "del stub.__native_exports__['ALLOCATOR']", "ImportError",
     "vorda.allocator_protocol.moundkeeper does not export expected C variable ALLOCATOR"),
    ("vorda.allocator_protocol.sharegate", "stub = None", "ModuleNotFoundError",
     "import of vorda.allocator_protocol.sharegate halted; None in sys.modules"),
    (GRANTLEDGER, "del stub.AllocatorProtocol", "AttributeError",
     f"module '{GRANTLEDGER}' has no attribute 'AllocatorProtocol'"),
    (GRANTLEDGER, "stub.__native_exports__['AP_SHARED'] = stub.__native_exports__['AP_SHM_ALLOCATOR']",
     "TypeError", f"C variable {GRANTLEDGER}.AP_SHARED has wrong signature "
                  "(expected struct AllocatorConfigContextObject *, got allocator_protocol *)"),
    (GRANTLEDGER, "stub = None", "ModuleNotFoundError", f"import of {GRANTLEDGER} halted; None in sys.modules"),
])
def test_import_fails_without_a_companion(module, patch, exc, message):
    result = import_with_patched_module("vorda.bytemap.slotwell", module, patch, "m.ByteMapEx(4).capacity")
    assert result == {"failure": [exc, message, True], "left": False, "retried": 64, "warnings": []}

