"""vorda.dialpane: the read-only two-level mapping of the package's compile-time constants, and the
bindings its import makes."""
import importlib
import types

import pytest

import vorda.allocator_protocol.pagewarden as pagewarden
import vorda.dialpane as dialpane
from conftest import import_with_patched_module, size_changed

DIALPANE = dialpane.DIALPANE
WORDCELLAR = "vorda.intern_string.wordcellar"
SLOTWELL = "vorda.bytemap.slotwell"

# Every constant in publishing order: name, value, Python type.
GROUPS = {
    "allocator_protocol": [
        ("AP_ALLOC_VIGILANT", 1, int),
        ("AP_ALLOC_MAGIC", 0xCFBBBBFC, int),
        ("AP_DEALLOC_MAGIC", 0xDEADDEAD, int),
        ("AP_DECREF_AUTOFREE", 1, int),
        ("AP_ALLOC_WITH_LOCK", True, bool),
        ("AP_ALLOC_WITH_SHM", False, bool),
        ("AP_ALLOC_WITH_FREELIST", True, bool),
    ],
    "heap": [
        ("AP_HEAP_AUTOPAGE_CAPACITY", 65536, int),
        ("AP_HEAP_AUTOPAGE_CAPACITY_MAX", 16777216, int),
        ("AP_HEAP_AUTOPAGE_ALIGNMENT", 4096, int),
        ("AP_HEAP_EXACT_BIN_COUNT", 8192, int),
        ("AP_HEAP_LARGE_BIN_COUNT", 9, int),
        ("AP_HEAP_BIN_COUNT", 8202, int),
        ("AP_HEAP_PAGE_EXTEND_MAX", 134217728, int),
        ("AP_HEAP_PAGE_FIT_TO_REQUEST", 0, int),
        ("AP_HEAP_EXACT_BIN_PROBE_COUNT", 2, int),
    ],
    "shm": [
        ("AP_SHM_AUTOPAGE_CAPACITY", 65536, int),
        ("AP_SHM_AUTOPAGE_CAPACITY_MAX", 16777216, int),
        ("AP_SHM_AUTOPAGE_ALIGNMENT", 4096, int),
        ("AP_SHM_ALLOCATOR_PREFIX", "/c_vorda_shm", str),
        ("AP_SHM_ALLOCATOR_DEFAULT_REGION_SIZE", 0x2000000000, int),
        ("AP_SHM_NAME_LEN", 256, int),
        ("AP_SHM_PREFIX_MAX", 64, int),
        ("AP_SHM_EXACT_BIN_COUNT", 8192, int),
        ("AP_SHM_LARGE_BIN_COUNT", 9, int),
        ("AP_SHM_BIN_COUNT", 8202, int),
        ("AP_SHM_PAGE_EXTEND_MAX", 134217728, int),
        ("AP_SHM_PAGE_FIT_TO_REQUEST", 0, int),
        ("AP_SHM_EXACT_BIN_PROBE_COUNT", 2, int),
    ],
    "bytemap": [
        ("MIN_BYTEMAP_CAPACITY", 16, int),
        ("DEFAULT_BYTEMAP_CAPACITY", 64, int),
        ("BYTEMAP_GROWTH_FACTOR", 2, int),
        ("MAX_BYTEMAP_CAPACITY", (2**63 - 1) // 56, int),
        ("BYTEMAP_SALT_MAGIC", 0x9E3779B97F4A7C15, int),
    ],
    "intern_string": [
        ("ISTR_INITIAL_CAPACITY", 4096, int),
        ("ISTR_USE_BYTEMAP_BACKEND", 0, int),
        ("FNV_OFFSET_BASIS", 0xCBF29CE484222325, int),
        ("FNV_PRIME", 0x100000001B3, int),
    ],
}


# ---------------------------------------------------------------------------------------------
# The mapping

def test_groups_in_order():
    assert list(DIALPANE) == ["allocator_protocol", "heap", "shm", "bytemap", "intern_string"]
    assert [len(g) for g in DIALPANE.values()] == [7, 9, 13, 5, 4]


@pytest.mark.parametrize("group", GROUPS)
def test_constants_in_order_with_their_types(group):
    view = DIALPANE[group]
    assert type(view) is types.MappingProxyType
    assert [(k, v, type(v)) for k, v in view.items()] == GROUPS[group]


def test_values_that_look_alike_keep_their_kind():
    ap = DIALPANE["allocator_protocol"]
    assert ap["AP_ALLOC_WITH_LOCK"] is True and ap["AP_ALLOC_WITH_SHM"] is False
    assert ap["AP_ALLOC_VIGILANT"] is not True and type(ap["AP_DECREF_AUTOFREE"]) is int
    prefix = DIALPANE["shm"]["AP_SHM_ALLOCATOR_PREFIX"]
    assert type(prefix) is str and len(prefix) == 12
    assert DIALPANE["bytemap"]["BYTEMAP_SALT_MAGIC"] > 2**63


def set_item(m):
    m["AP_NEW"] = 1


def set_existing(m):
    m[next(iter(m))] = 0


def delete_item(m):
    del m[next(iter(m))]


def update(m):
    m.update({"AP_NEW": 1})


def set_default(m):
    m.setdefault("AP_NEW", 1)


@pytest.mark.parametrize("level", ["outer", *GROUPS])
@pytest.mark.parametrize("change", [set_item, set_existing, delete_item, update, set_default])
def test_both_levels_are_read_only(level, change):
    m = DIALPANE if level == "outer" else DIALPANE[level]
    before = dict(m)
    with pytest.raises((TypeError, AttributeError)):
        change(m)
    assert dict(m) == before


def test_module_attributes():
    public = [k for k in vars(dialpane) if k in ("MappingProxyType", "DIALPANE", "__test__", "_CONFIG")]
    assert public == ["MappingProxyType", "DIALPANE", "__test__"]
    assert dialpane.MappingProxyType is types.MappingProxyType
    assert dialpane.__test__ == {} and dialpane.__doc__ is None
    assert not hasattr(dialpane, "__native_exports__")


def test_pagewarden_publishes_the_same_shm_values():
    shm = DIALPANE["shm"]
    shared = {k: v for k, v in vars(pagewarden).items() if k in shm}
    assert list(shared) == ["AP_SHM_AUTOPAGE_CAPACITY", "AP_SHM_AUTOPAGE_CAPACITY_MAX", "AP_SHM_AUTOPAGE_ALIGNMENT",
                            "AP_SHM_ALLOCATOR_PREFIX", "AP_SHM_NAME_LEN", "AP_SHM_PREFIX_MAX",
                            "AP_SHM_ALLOCATOR_DEFAULT_REGION_SIZE"]
    assert shared == {k: shm[k] for k in shared}
    assert all(type(v) is type(shm[k]) for k, v in shared.items())


# ---------------------------------------------------------------------------------------------
# The import and what it binds

def test_import_loads_every_module_it_binds(python):
    out = python("""
        import sys
        import vorda.dialpane
        print(sorted(m for m in sys.modules if m.startswith("vorda.") and m.count(".") > 0))
    """).stdout
    assert eval(out) == sorted([
        "vorda.allocator_protocol", "vorda.allocator_protocol.chunkery", "vorda.allocator_protocol.grantledger",
        "vorda.allocator_protocol.moundkeeper", "vorda.allocator_protocol.sharegate", "vorda.ambit",
        "vorda.bytemap", "vorda.bytemap.slotwell", "vorda.dialpane", "vorda.intern_string", "vorda.intern_string.wordcellar",
    ])


def test_every_bound_size_matches_exactly(python):
    # A class larger than its row expects would only warn: with warnings as errors the import
    # fails unless every row states the class's own size.
    proc = python("import vorda.dialpane", env={"PYTHONWARNINGS": "error"}, check=False)
    assert proc.returncode == 0, proc.stderr


def test_second_module_object_is_refused(python):
    out = python("""
        import importlib.util
        import vorda.dialpane as first
        before = first.DIALPANE
        spec = importlib.util.find_spec("vorda.dialpane")
        try:
            spec.loader.exec_module(importlib.util.module_from_spec(spec))
        except RuntimeError as e:
            print(e)
        spec.loader.exec_module(first)   # the same object again does nothing
        print(first.DIALPANE is before)
    """).stdout
    assert out.splitlines() == [
        "Module 'dialpane' has already been imported. Re-initialisation is not supported.", "True"]


# A module that only dialpane binds (wordcellar, slotwell) replaced in sys.modules by a copy with
# one change. The import must fail with the binding's own error and the "init" traceback entry;
# once the real module is back, a further import in the same process must succeed.
def resized_text(module, name, extra_words):
    size = getattr(importlib.import_module(module), name).__basicsize__
    return size_changed(f"{module}.{name}", size, size + 8 * extra_words)


PATCHES = [
    (WORDCELLAR, "stub = None", ["ModuleNotFoundError", f"import of {WORDCELLAR} halted; None in sys.modules"], None),
    (WORDCELLAR, "del stub.InternStringPool",
     ["AttributeError", f"module '{WORDCELLAR}' has no attribute 'InternStringPool'"], None),
    (WORDCELLAR, "stub.InternString = 1", ["TypeError", f"{WORDCELLAR}.InternString is not a type object"], None),
    (WORDCELLAR, "stub.IstrTestToolkit = resized('IstrTestToolkit', 1)", None,
     resized_text(WORDCELLAR, "IstrTestToolkit", 1)),
    (WORDCELLAR, "stub.InternStringPool = type('InternStringPool', (), {'__slots__': tuple('abcdefghijklmnop')})",
     ["RuntimeError", "invalid vtable found for imported type"],
     resized_text(WORDCELLAR, "InternStringPool", 16 - 3)),
    (WORDCELLAR, "del stub.__native_exports__['POOL']",
     ["ImportError", f"{WORDCELLAR} does not export expected C variable POOL"], None),
    (WORDCELLAR, "stub.__native_exports__['INTRA_POOL'] = stub.__native_exports__['C_POOL']",
     ["TypeError", f"C variable {WORDCELLAR}.INTRA_POOL has wrong signature "
                   "(expected struct InternStringPoolObject *, got istr_map *)"], None),
    (SLOTWELL, "stub._ByteMapBase = resized('_ByteMapBase', 1)", None, resized_text(SLOTWELL, "_ByteMapBase", 1)),
    (SLOTWELL, "del stub.__native_exports__['NO_DEFAULT']",
     ["ImportError", f"{SLOTWELL} does not export expected C variable NO_DEFAULT"], None),
]


@pytest.mark.parametrize("module, patch, failure, warning", PATCHES)
def test_import_fails_on_a_mismatched_binding_and_succeeds_later(module, patch, failure, warning):
    result = import_with_patched_module("vorda.dialpane", module, patch, "len(m.DIALPANE)")
    assert result["failure"] == (failure + [True] if failure else None)
    assert result["warnings"] == ([warning] if warning else [])
    assert result["retried"] == 5


ONLY_DIALPANE_BINDS = [(SLOTWELL, name) for name in (
    "_ByteMapBase", "ByteMapEx", "ByteMapExDouble", "ByteMap", "_BoundByteMapBase", "BoundByteMapEx",
    "BoundByteMapExDouble", "BoundByteMap", "BoundByteSet", "ByteMapPerformanceTestToolkit")] + [
    (WORDCELLAR, name) for name in ("InternString", "InternStringPool", "IstrTestToolkit")]


@pytest.mark.parametrize("module, name", ONLY_DIALPANE_BINDS)
def test_every_class_is_bound_with_its_size(module, name):
    patch = f"setattr(stub, {name!r}, resized({name!r}, -1))"
    result = import_with_patched_module("vorda.dialpane", module, patch, "len(m.DIALPANE)")
    assert result["failure"] == ["ValueError", resized_text(module, name, -1), True]
