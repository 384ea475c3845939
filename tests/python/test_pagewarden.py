"""vorda.allocator_protocol.pagewarden: NtSharedMemoryAllocator and the module around it.

Every test works under a prefix of its own (with the pid in it) and removes whatever shared-memory
objects of that prefix are left in /dev/shm afterwards, those of killed children included.
"""
import contextlib
import copy
import ctypes
import errno
import fcntl
import gc
import inspect
import itertools
import os
import pickle
import random
import subprocess
import sys
import textwrap
import types
from multiprocessing import shared_memory

import pytest

import rtprobe
import vorda.allocator_protocol.pagewarden as pagewarden

A = pagewarden.NtSharedMemoryAllocator
SHM_DIR = "/dev/shm"
PAGE_HEADER = 552
BLOCK_HEADER = 40

_counter = itertools.count()


def posix_name(narrow):
    """The POSIX object of a narrow object name: the kernel name "Global\\" + the name without one
    leading "/", each byte one unit, written as itself when it is an ASCII letter, digit, '.', '_'
    or '-', else as %XX."""
    data = narrow.encode()
    kernel = b"Global\\" + (data[1:] if data.startswith(b"/") else data)
    plain = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-"
    return "".join(chr(b) if b in plain else f"%{b:02X}" for b in kernel)


def kernel_name(narrow):
    """The kernel name as the system renders it: one unit per byte of the narrow name."""
    data = narrow.encode()
    return "Global\\" + (data[1:] if data.startswith(b"/") else data).decode("latin-1")


def leftovers(prefix):
    stem = posix_name(prefix) + "_"
    return sorted(f for f in os.listdir(SHM_DIR) if f.startswith(stem))


def remove_leftovers(prefix):
    # Another process's sweep may take a file between the listing and its removal.
    for f in leftovers(prefix):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(os.path.join(SHM_DIR, f))


def new_prefix(tag="pwt"):
    return f"/{tag}{os.getpid()}_{next(_counter)}"


@pytest.fixture
def prefix():
    p = new_prefix()
    yield p
    gc.collect()
    remove_leftovers(p)


@pytest.fixture
def alloc(prefix):
    return A(shm_prefix=prefix)


def address(view):
    return ctypes.addressof(ctypes.c_char.from_buffer(view))


def uninitialized_message(name="NtSharedMemoryAllocator"):
    return f"Uninitialized <{name}>"


# ---------------------------------------------------------------------------------------------
# The module

def test_module_imports_nothing_else_of_the_package(python):
    out = python("""
        import sys
        import vorda.allocator_protocol.pagewarden
        print(sorted(m for m in sys.modules if m.startswith("vorda")))
    """).stdout
    assert out.strip() == str(["vorda", "vorda.allocator_protocol", "vorda.allocator_protocol.pagewarden"])


def test_module_docstring_and_constants_in_order():
    assert pagewarden.__doc__ == (
        "NT-native shared memory allocator (Windows-only).\n\n"
        "Provides NtSharedMemoryAllocator - a crude, test-focused wrapper around\n"
        "pagewarden.  Uses Windows kernel objects (CreateFileMappingW,\n"
        "MapViewOfFile, named mutexes) instead of POSIX SHM.\n")
    public = [(k, v) for k, v in vars(pagewarden).items() if not k.startswith("__")]
    assert public == [
        ("NtSharedMemoryAllocator", A),
        ("AP_SHM_AUTOPAGE_CAPACITY", 65536),
        ("AP_SHM_AUTOPAGE_CAPACITY_MAX", 16777216),
        ("AP_SHM_AUTOPAGE_ALIGNMENT", 4096),
        ("AP_SHM_ALLOCATOR_PREFIX", "/c_vorda_shm"),
        ("AP_SHM_NAME_LEN", 256),
        ("AP_SHM_PREFIX_MAX", 64),
        ("AP_SHM_ALLOCATOR_DEFAULT_REGION_SIZE", 137438953472),
        ("AP_SHM_STALE_CHECK", 1),
        ("AP_SHM_UNLINK_ON_MAP", 1),
    ]
    assert all(type(v) is int for k, v in public[1:] if k != "AP_SHM_ALLOCATOR_PREFIX")


def test_second_module_object_is_refused(python):
    out = python("""
        import importlib.util, sys
        import vorda.allocator_protocol.pagewarden as first
        spec = importlib.util.find_spec("vorda.allocator_protocol.pagewarden")
        again = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(again)
        except RuntimeError as e:
            print(e)
        spec.loader.exec_module(first)   # the same object again does nothing
    """).stdout
    assert out.strip() == ("Module 'pagewarden' has already been imported. "
                           "Re-initialisation is not supported.")


def test_default_allocator_uses_the_module_defaults():
    a = A()
    try:
        assert a.shm_prefix == pagewarden.AP_SHM_ALLOCATOR_PREFIX
        assert a.name == f"/c_vorda_shm_ac_{os.getpid():x}"
        assert (a.autopage_capacity, a.autopage_capacity_max, a.autopage_alignment) == (
            pagewarden.AP_SHM_AUTOPAGE_CAPACITY, pagewarden.AP_SHM_AUTOPAGE_CAPACITY_MAX,
            pagewarden.AP_SHM_AUTOPAGE_ALIGNMENT)
    finally:
        del a
    assert inspect.signature(A.__init__).parameters["region_size"].default == \
        pagewarden.AP_SHM_ALLOCATOR_DEFAULT_REGION_SIZE


@pytest.mark.parametrize("name, defaults, text", [
    ("calloc", (True,), "Allocate zeroed memory.  Returns a read-write memoryview of ``size`` bytes."),
    ("request", (True, True), "Allocate memory (reuses freed blocks).  Returns a read-write memoryview."),
    ("free", (True,), "Return a previously allocated buffer to the free list."),
    ("reclaim", (True,), "Run best-effort reclaim of freed blocks across all pages."),
    ("extend", (0, True), "Manually extend the allocator with a new page."),
    ("dangling", (None,), "List allocator SHM objects whose creating process is dead."),
    ("cleanup_dangling", (None,), "Unlink all dangling allocator/page SHM objects."),
])
def test_methods_have_their_defaults_and_docstrings(name, defaults, text):
    method = getattr(A, name)
    assert method.__defaults__ == defaults
    signature, blank, body = method.__doc__.split("\n", 2)
    assert signature.startswith(f"NtSharedMemoryAllocator.{name}(self")
    assert signature.endswith(" -> void") == (name in ("free", "reclaim"))
    assert (blank, body) == ("", text)
    assert method.__qualname__ == f"NtSharedMemoryAllocator.{name}"


def test_class_docstring():
    signature, rest = A.__doc__.split("\n\n", 1)
    assert signature.startswith("NtSharedMemoryAllocator(") and "region_size" in signature
    assert rest == ("Windows-native shared memory allocator.\n\n"
                    "Mirrors the POSIX SharedMemoryAllocator API but uses NT kernel objects:\n"
                    "- CreateFileMappingW for named shared memory\n"
                    "- MapViewOfFile / UnmapViewOfFile for mapping\n"
                    "- CreateMutexW for inter-process synchronization")


@pytest.mark.parametrize("refuse", [pickle.dumps, copy.copy, copy.deepcopy, lambda a: a.__setstate__({})])
def test_pickling_is_refused(refuse):
    with pytest.raises(TypeError) as info:
        refuse(A(0))
    assert str(info.value) == "self.ctx cannot be converted to a Python object for pickling"


# ---------------------------------------------------------------------------------------------
# States: uninitialised, initialised, re-initialised, released

@pytest.mark.parametrize("op", [
    lambda a: a.calloc(1),
    lambda a: a.request(1),
    lambda a: a.free(None),
    lambda a: a.reclaim(),
    lambda a: a.extend(),
    lambda a: a.autopage_capacity,
    lambda a: a.autopage_capacity_max,
    lambda a: setattr(a, "autopage_alignment", 4096),
])
def test_uninitialised_object_refuses_operations(op):
    with pytest.raises(RuntimeError) as info:
        op(A(0))
    assert str(info.value) == uninitialized_message()


def test_uninitialised_object_properties_and_repr(prefix):
    a = A(region_size=0, shm_prefix=prefix)
    assert (a.name, a.pid, a.mapped_size, a.mapped_pages, a.shm_prefix, a.owner) == (
        None, -1, -1, -1, None, False)
    assert repr(a) == "<NtSharedMemoryAllocator(uninitialized)>"
    assert a.dangling(prefix) == []     # needs no context
    assert a.cleanup_dangling(prefix) is None
    assert leftovers(prefix) == []


def test_initialised_object_properties_and_repr(alloc, prefix):
    pid = os.getpid()
    assert alloc.name == f"{prefix}_ac_{pid:x}"
    assert (alloc.pid, alloc.mapped_size, alloc.mapped_pages, alloc.shm_prefix, alloc.owner) == (
        pid, 0, 0, prefix, True)
    assert repr(alloc) == f"<NtSharedMemoryAllocator(name={prefix}_ac_{pid:x}, pid={pid})>"
    assert leftovers(prefix) == [posix_name(alloc.name)]   # the root; the mutex is no file


def test_second_allocator_of_the_same_prefix_is_refused(alloc, prefix):
    b = A(0)
    with pytest.raises(FileExistsError) as info:
        b.__init__(shm_prefix=prefix)
    assert info.value.errno == errno.EEXIST
    assert info.value.strerror == "Initialize NT SHM allocator failed"
    assert b.owner is False and b.name is None
    assert alloc.calloc(8).nbytes == 8      # the first one is untouched


def test_reinitialising_is_refused_and_keeps_the_context(alloc, prefix):
    other = new_prefix()
    try:
        view = alloc.calloc(8)
        with pytest.raises(RuntimeError) as info:
            alloc.__init__(1, other)
        assert str(info.value) == "<NtSharedMemoryAllocator> is already initialized"
        alloc.__init__(0)                    # region_size 0 does nothing, here as well
        assert alloc.shm_prefix == prefix and alloc.owner
        view[:] = b"12345678"
        assert bytes(view) == b"12345678"
        assert leftovers(other) == []         # no second root was made
    finally:
        remove_leftovers(other)


def test_deallocation_releases_every_mapping(prefix):
    a = A(shm_prefix=prefix)
    a.extend()
    a.calloc(100000)                          # a second page
    assert len(leftovers(prefix)) == 3
    del a
    gc.collect()
    assert leftovers(prefix) == []


def test_a_view_keeps_the_allocator_and_its_pages(prefix):
    a = A(shm_prefix=prefix)
    view = a.calloc(8)
    view[0] = 7
    del a
    gc.collect()
    assert view[0] == 7 and len(leftovers(prefix)) == 2
    owner = view.obj
    view.release()
    assert len(leftovers(prefix)) == 2        # still held by the exporter
    del owner
    gc.collect()
    assert leftovers(prefix) == []


def test_views_stored_on_a_subclass_instance_are_collected(prefix):
    class Keeper(A):
        pass

    k = Keeper(shm_prefix=prefix)
    k.views = [k.calloc(8), k.request(16)]
    del k
    gc.collect()
    assert leftovers(prefix) == []


def test_pending_exception_survives_deallocation(prefix):
    try:
        a = A(shm_prefix=prefix)
        a.calloc(8)
        raise KeyError("kept")
    except KeyError as e:
        del a
        gc.collect()
        assert e.args == ("kept",)
    assert leftovers(prefix) == []


@pytest.mark.parametrize("length, refused", [(63, False), (64, True)])
def test_prefix_length_limit(length, refused, capfd):
    p = new_prefix().ljust(length, "p")
    try:
        if refused:
            with pytest.raises(OSError) as info:
                A(shm_prefix=p)
            assert info.value.strerror == "Initialize NT SHM allocator failed"
            assert "pagewarden_new: shm_prefix exceeds AP_SHM_PREFIX_MAX (64)" in capfd.readouterr().err
        else:
            assert A(shm_prefix=p).shm_prefix == p
    finally:
        gc.collect()
        remove_leftovers(p)


# ---------------------------------------------------------------------------------------------
# Arguments

@pytest.mark.parametrize("call", [
    lambda: A(1, b"/x"),
    lambda: A(shm_prefix=type("S", (str,), {})("/x")),
    lambda: A(0).dangling(5),
    lambda: A(0).cleanup_dangling(shm_prefix=b""),
])
def test_shm_prefix_must_be_exactly_str_or_none(call):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value).startswith("Argument 'shm_prefix' has incorrect type (expected str, got ")


@pytest.mark.parametrize("call", [lambda: A(shm_prefix="/pw\0x"), lambda: A(0).dangling("/pw\0x")])
def test_prefix_with_an_embedded_nul_is_refused(call):
    with pytest.raises(ValueError, match="embedded null character"):
        call()


@pytest.mark.parametrize("call, exc, message", [
    (lambda a: a.calloc(-1), OverflowError, "can't convert negative value to size_t"),
    (lambda a: a.request("8"), TypeError, "an integer is required"),
    (lambda a: a.extend(capacity=1.0), TypeError, "an integer is required"),
    (lambda a: a.calloc(8, lock=True), TypeError, "calloc() got an unexpected keyword argument 'lock'"),
    (lambda a: a.request(), TypeError, "request() takes at least 1 positional argument (0 given)"),
    (lambda a: a.free(None, True, 1), TypeError, "free() takes at most 2 positional arguments (3 given)"),
    (lambda a: A(-1), OverflowError, "can't convert negative value to size_t"),
    (lambda a: setattr(a, "autopage_capacity", -1), OverflowError, "can't convert negative value to uint64_t"),
    (lambda a: setattr(a, "autopage_capacity_max", "1"), TypeError, "an integer is required"),
    (lambda a: delattr(a, "autopage_alignment"), NotImplementedError, "__del__"),
])
def test_argument_errors(alloc, call, exc, message):
    with pytest.raises(exc) as info:
        call(alloc)
    assert str(info.value) == message


def test_arguments_by_keyword_and_flags_by_truth(alloc):
    views = [alloc.calloc(size=8, with_lock=None), alloc.request(with_lock=0, scan_all_pages=[], size=8),
             alloc.request(8, "yes", 1.5)]
    assert [v.nbytes for v in views] == [8, 8, 8]
    assert alloc.free(buffer=views[0], with_lock=False) is None
    assert alloc.reclaim(with_lock=False) is None
    assert alloc.extend(with_lock=False, capacity=1)["capacity"] == 4096


# ---------------------------------------------------------------------------------------------
# Allocation, views, free, reclaim

@pytest.mark.parametrize("method", ["calloc", "request"])
def test_size_zero_fails_with_einval(alloc, method):
    with pytest.raises(OSError) as info:
        getattr(alloc, method)(0)
    assert info.value.errno == errno.EINVAL
    assert info.value.strerror == f"<NtSharedMemoryAllocator> failed to {method} 0 bytes"


@pytest.mark.parametrize("method", ["calloc", "request"])
@pytest.mark.parametrize("size", [1, 10, 4096, 100000])
def test_views_are_writable_unsigned_bytes_of_exactly_size(alloc, method, size):
    view = getattr(alloc, method)(size)
    assert type(view) is memoryview
    assert (len(view), view.nbytes, view.format, view.itemsize, view.ndim) == (size, size, "B", 1, 1)
    assert not view.readonly and view.c_contiguous
    assert view.tobytes() == bytes(size)
    data = bytes(i % 251 for i in range(size))
    view[:] = data
    view[-1] = 255
    assert bytes(view[:-1]) == data[:-1] and view[-1] == 255


def test_first_block_of_a_fresh_allocator(alloc, prefix):
    view = alloc.calloc(1)
    view[0] = 0xAB
    assert (alloc.mapped_pages, alloc.mapped_size) == (1, 65536)
    [page_file] = [f for f in leftovers(prefix) if "_pg_" in f]
    assert page_file.endswith("_0")
    page = shared_memory.SharedMemory(name=page_file, track=False)
    try:
        size, used = (int.from_bytes(page.buf[i:i + 8], "little") for i in (0, 8))
        assert (size, used) == (65536, PAGE_HEADER + BLOCK_HEADER + 8)
        assert page.buf[PAGE_HEADER + BLOCK_HEADER] == 0xAB   # the payload, 592 bytes in
    finally:
        page.close()


def test_free_then_request_reuses_the_payload_zeroed(alloc):
    view = alloc.calloc(10)
    assert bytes(view) == bytes(10)
    view[:] = b"abcdefghij"
    where = address(view)
    assert alloc.free(view) is None
    again = alloc.request(10)
    assert address(again) == where
    assert bytes(again) == bytes(10)


def test_calloc_never_reuses_a_freed_block(alloc):
    view = alloc.calloc(10)
    where = address(view)
    alloc.free(view)
    assert address(alloc.calloc(10)) != where


def test_free_of_none_and_of_an_empty_buffer(alloc):
    assert alloc.free(None) is None
    with pytest.raises(IndexError) as info:
        alloc.free(b"")
    assert str(info.value) == "Out of bounds on buffer access (axis 0)"


def test_free_accepts_a_read_only_view_of_the_block(alloc):
    view = alloc.request(32)
    where = address(view)
    alloc.free(view.toreadonly())
    assert address(alloc.request(32)) == where


@pytest.fixture
def foreign():
    other_prefix = new_prefix()
    other = A(shm_prefix=other_prefix)
    yield other
    del other
    gc.collect()
    remove_leftovers(other_prefix)


@pytest.mark.parametrize("buffer", [
    lambda a, view, foreign: bytearray(64),
    lambda a, view, foreign: b"x" * 64,
    lambda a, view, foreign: view[8:],
    lambda a, view, foreign: memoryview(bytearray(1000))[600:],
    lambda a, view, foreign: foreign.calloc(64),
    lambda a, view, foreign: (a.free(view), view)[1],        # a second free
])
def test_free_refuses_what_is_not_a_live_block_of_this_allocator(alloc, foreign, buffer):
    view = alloc.request(64)
    bad = buffer(alloc, view, foreign)
    with pytest.raises(ValueError) as info:
        alloc.free(bad)
    assert str(info.value) == ("<NtSharedMemoryAllocator> cannot free a buffer that is not the start "
                               "of a live block of this allocator")
    # The bins are as they were: the block is handed out once, however often it was offered.
    addresses = {address(alloc.request(64)) for _ in range(3)}
    assert len(addresses) == 3


@pytest.mark.parametrize("seed", [1, 2])
def test_many_live_blocks_freed_in_any_order_are_each_accepted_once(alloc, seed):
    # Enough blocks to make the record of live blocks grow several times, freed in a shuffled
    # order so that removals from the middle of its probe runs occur.
    views = [alloc.request(16 + 8 * (i % 5)) for i in range(700)]
    order = list(range(len(views)))
    random.Random(seed).shuffle(order)
    for n, i in enumerate(order):
        alloc.free(views[i])
        if n % 7 == 0:
            with pytest.raises(ValueError):
                alloc.free(views[i])
        # Every block not yet freed is still accepted: probe with a later one.
        if n + 1 < len(order) and n % 11 == 0:
            j = order[n + 1]
            with pytest.raises(ValueError):
                alloc.free(views[j][8:])
    for v in views:
        with pytest.raises(ValueError):
            alloc.free(v)


@pytest.mark.parametrize("buffer, exc, message", [
    (lambda v: 12345, TypeError, None),
    (lambda v: v.cast("B", (4, 8)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (lambda v: v.cast("i"), ValueError, "Buffer dtype mismatch, expected 'unsigned char' but got 'i'"),
    (lambda v: v[::2], ValueError, "Buffer not C contiguous."),
    # A released view of the block shows nothing to free.
    (lambda v: (lambda w: (w.release(), w)[1])(v[:]), ValueError,
     "operation forbidden on released memoryview object"),
])
def test_free_refuses_buffers_of_another_shape(alloc, buffer, exc, message):
    view = alloc.request(32)
    with pytest.raises(exc) as info:
        alloc.free(buffer(view))
    if message:
        assert str(info.value) == message
    alloc.free(view)                          # the block itself is still live


def test_reclaim_rolls_back_the_newest_free_block(alloc):
    first = alloc.calloc(24)
    second = alloc.calloc(24)
    where = address(second)
    alloc.free(second)
    assert address(alloc.calloc(24)) != where     # bump allocation goes on past it
    third = alloc.calloc(24)
    alloc.free(third)
    alloc.reclaim()
    assert address(alloc.calloc(24)) == address(third)   # carved again where the block was
    del first


def test_request_scans_older_pages_only_when_asked(alloc):
    alloc.extend()                                 # page 0: 65536 bytes, nearly empty
    alloc.extend(1)                                # page 1: 4096 bytes
    alloc.request(3000)                            # fits in the newest page
    alloc.request(2000, scan_all_pages=True)       # carved from page 0
    assert alloc.mapped_pages == 2
    alloc.request(2000, scan_all_pages=False)      # the newest page is full: a new page
    assert alloc.mapped_pages == 3


# ---------------------------------------------------------------------------------------------
# Pages

def test_extend_adds_pages(alloc, prefix):
    pid = os.getpid()
    first = alloc.extend()
    assert list(first) == ["capacity", "occupied", "name"]
    assert (first["capacity"], first["occupied"]) == (65536, PAGE_HEADER)
    assert first["name"].startswith(f"{prefix}_pg_{pid:x}_") and first["name"].endswith("_0")
    small = alloc.extend(1)
    assert (small["capacity"], small["occupied"]) == (4096, PAGE_HEADER)
    assert small["name"] == first["name"][:-1] + "1"
    assert (alloc.mapped_pages, alloc.mapped_size) == (2, 65536 + 4096)
    assert posix_name(small["name"]) in leftovers(prefix)


def test_autopage_alignment_rounds_later_pages(alloc):
    alloc.autopage_alignment = 8192
    alloc.autopage_capacity = 10000
    assert (alloc.autopage_alignment, alloc.autopage_capacity) == (8192, 10000)
    sizes = [alloc.extend()["capacity"], alloc.extend(5000)["capacity"], alloc.extend()["capacity"]]
    assert sizes == [16384, 8192, 16384]
    alloc.calloc(30000)                            # a page made for a request is aligned too
    assert (alloc.mapped_size - sum(sizes)) % 8192 == 0


def test_autopage_values_are_stored_without_checks(alloc):
    alloc.autopage_alignment = 0
    alloc.autopage_capacity_max = 2**64 - 1
    assert (alloc.autopage_alignment, alloc.autopage_capacity_max) == (0, 2**64 - 1)
    with pytest.raises(OSError) as info:
        alloc.extend()                             # an alignment of 0 sizes every page at 0
    assert info.value.strerror == "<NtSharedMemoryAllocator> failed to extend new page"
    with pytest.raises(OSError) as info:
        alloc.request(8)
    assert info.value.strerror == "<NtSharedMemoryAllocator> failed to request 8 bytes"
    assert alloc.mapped_pages == 0


# ---------------------------------------------------------------------------------------------
# Subclasses: names in messages, overrides through the native method table

class Foo(A):
    pass


def test_a_subclass_shows_its_own_name(prefix):
    assert repr(Foo(0)) == "<Foo(uninitialized)>"
    with pytest.raises(RuntimeError) as info:
        Foo(0).calloc(1)
    assert str(info.value) == uninitialized_message("Foo")
    foo = Foo(shm_prefix=prefix)
    with pytest.raises(OSError) as info:
        foo.calloc(0)
    assert info.value.strerror == "<Foo> failed to calloc 0 bytes"
    assert repr(foo) == f"<Foo(name={prefix}_ac_{os.getpid():x}, pid={os.getpid()})>"


@pytest.mark.parametrize("class_name, shown", [(42, "42"), (1.5, "1.5"), (type("N", (), {
    "__format__": lambda self, spec: f"formatted[{spec}]"})(), "formatted[]")])
def test_class_names_that_are_not_str_are_formatted(class_name, shown):
    class Odd(A):
        @property
        def __class__(self):
            return types.SimpleNamespace(__name__=class_name)

    odd = Odd(0)
    assert repr(odd) == f"<{shown}(uninitialized)>"
    with pytest.raises(RuntimeError) as info:
        odd.reclaim()
    assert str(info.value) == f"Uninitialized <{shown}>"


TABLE = rtprobe.method_table(A)
P = ctypes.PYFUNCTYPE
SLOTS = {
    "c_calloc": (0, P(ctypes.c_void_p, ctypes.py_object, ctypes.c_size_t, ctypes.c_void_p)),
    "c_request": (1, P(ctypes.c_void_p, ctypes.py_object, ctypes.c_size_t, ctypes.c_int, ctypes.c_void_p)),
    "c_free": (2, P(ctypes.c_int, ctypes.py_object, ctypes.c_void_p, ctypes.c_void_p)),
    "calloc": (3, P(ctypes.py_object, ctypes.py_object, ctypes.c_size_t, ctypes.c_bool)),
    "request": (4, P(ctypes.py_object, ctypes.py_object, ctypes.c_size_t, ctypes.c_bool, ctypes.c_bool)),
    "free": (5, P(ctypes.c_int, ctypes.py_object, ctypes.py_object, ctypes.c_bool)),
    "reclaim": (6, P(ctypes.c_int, ctypes.py_object, ctypes.c_bool)),
    "extend": (7, P(ctypes.py_object, ctypes.py_object, ctypes.c_size_t, ctypes.c_bool)),
}


def slot(name):
    index, prototype = SLOTS[name]
    return prototype(ctypes.c_void_p.from_address(TABLE + 8 * index).value)


class Spy(A):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []

    def calloc(self, size, with_lock=True):
        self.calls.append(("calloc", size, with_lock))
        return "from calloc"

    def request(self, size, scan_all_pages=True, with_lock=True):
        self.calls.append(("request", size, scan_all_pages, with_lock))
        return "from request"

    def free(self, buffer, with_lock=True):
        self.calls.append(("free", buffer, with_lock))
        return "discarded"

    def reclaim(self, with_lock=True):
        self.calls.append(("reclaim", with_lock))
        raise LookupError("from reclaim")

    def extend(self, capacity=0, with_lock=True):
        self.calls.append(("extend", capacity, with_lock))
        return {"capacity": capacity} if capacity else ["not", "a", "dict"]


@pytest.mark.parametrize("name, args, result, call", [
    ("calloc", (12, False), "from calloc", ("calloc", 12, False)),
    ("request", (7, False, True), "from request", ("request", 7, False, True)),
    ("free", (b"buf", False), 0, ("free", b"buf", False)),
    ("extend", (9, True), {"capacity": 9}, ("extend", 9, True)),
])
def test_native_slots_call_a_subclass_override(name, args, result, call):
    spy = Spy(0)
    assert slot(name)(spy, *args) == result
    assert spy.calls == [call]


@pytest.mark.parametrize("name, args, exc, message", [
    ("reclaim", (False,), LookupError, "from reclaim"),
    ("extend", (0, False), TypeError, "Spy.extend() must return a dict, not list"),
])
def test_native_slots_pass_on_an_override_failure(name, args, exc, message):
    spy = Spy(0)
    with pytest.raises(exc) as info:
        slot(name)(spy, *args)
    assert str(info.value).strip("'") == message


@pytest.mark.parametrize("cls", [A, Foo])
def test_native_slots_without_override_do_the_work(cls, prefix):
    a = cls(shm_prefix=prefix)
    view = slot("calloc")(a, 12, True)
    assert (type(view), view.nbytes) == (memoryview, 12)
    where = address(view)
    assert slot("free")(a, view, True) == 0
    again = slot("request")(a, 12, True, False)
    assert address(again) == where
    assert slot("reclaim")(a, True) == 0
    assert slot("extend")(a, 1, True)["capacity"] == 4096
    assert a.mapped_pages == 2


def test_native_allocation_slots(alloc):
    p = slot("c_calloc")(alloc, 16, None)
    q = slot("c_request")(alloc, 16, 0, None)
    assert p and q and p != q
    assert ctypes.string_at(q, 16) == bytes(16)
    assert slot("c_free")(alloc, p, None) == 0
    assert slot("c_request")(alloc, 16, 1, None) == p          # reused from its bin
    assert slot("c_free")(alloc, None, None) == -1             # errno only
    assert slot("c_free")(alloc, q, None) == 0
    with pytest.raises(ValueError):
        slot("c_free")(alloc, q, None)                          # not live any more
    assert slot("c_calloc")(alloc, 0, None) is None             # errno EINVAL, no exception
    with pytest.raises(RuntimeError) as info:
        slot("c_calloc")(A(0), 16, None)
    assert str(info.value) == uninitialized_message()


# ---------------------------------------------------------------------------------------------
# Other processes

def test_another_process_reads_a_page_by_its_posix_name(alloc, python):
    view = alloc.calloc(16)
    view[:] = b"written by owner"
    page = alloc.extend()["name"].rsplit("_", 1)[0] + "_0"     # the page the block came from
    out = python(f"""
        from multiprocessing import shared_memory
        page = shared_memory.SharedMemory(name={posix_name(page)!r}, track=False)
        root = shared_memory.SharedMemory(name={posix_name(alloc.name)!r}, track=False)
        print(bytes(page.buf[{PAGE_HEADER + BLOCK_HEADER}:{PAGE_HEADER + BLOCK_HEADER + 16}]).decode())
        print(bytes(root.buf[:256]).split(b"\\0")[0].decode())
        page.close()
        root.close()
    """).stdout.split()
    assert out == ["written", "by", "owner", alloc.name]


def hold(prefix):
    """Holds every object of the prefix as the platform layer holds its own (a shared flock on a
    descriptor kept open), standing for a live process that still uses them; returns the
    descriptors, whose closing lets go."""
    fds = []
    for f in leftovers(prefix):
        try:
            fd = os.open(os.path.join(SHM_DIR, f), os.O_RDONLY | os.O_NOFOLLOW)
        except FileNotFoundError:  # another process's sweep took it after the listing
            continue
        fcntl.flock(fd, fcntl.LOCK_SH)
        fds.append(fd)
    return fds


def die_leaving_an_allocator(python, prefix, held=True):
    """Runs a child that makes an allocator with two pages and exits without releasing it. With
    held, this process takes hold of the child's objects before the child ends (see hold), so that
    they outlive it; the descriptors are closed when the test ends. Returns the child's pid."""
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import os, sys
        import vorda.allocator_protocol.pagewarden as pagewarden
        a = pagewarden.NtSharedMemoryAllocator(shm_prefix={prefix!r})
        a.calloc(8)
        a.extend()
        print(os.getpid(), flush=True)
        sys.stdin.readline()
        os._exit(0)
    """)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    pid = int(child.stdout.readline())
    if held:
        _held.extend(hold(prefix))
    child.communicate("go\n", timeout=60)
    return pid


_held = []


@pytest.fixture(autouse=True)
def _let_go_of_held_objects():
    yield
    while _held:
        os.close(_held.pop())


def test_dangling_reports_the_root_of_a_dead_process(prefix, python, capfd):
    assert A(0).dangling(prefix) == []
    pid = die_leaving_an_allocator(python, prefix)
    assert len(leftovers(prefix)) == 3                  # root and two pages, still held here
    capfd.readouterr()
    found = A(0).dangling(prefix)
    root = kernel_name(f"{prefix}_ac_{pid:x}")
    assert found == [root]
    assert capfd.readouterr().err == f"[AP] [STALE_SHM] map dangling allocator {root} (pid {pid}, dead)\n"

    A(0).cleanup_dangling(prefix)
    lines = capfd.readouterr().err.splitlines()
    assert lines[0] == f"[AP] [STALE_SHM] close dangling mapping {root} (pid {pid}, dead)"
    assert len(lines) == 3                              # and one line for each page
    assert len(leftovers(prefix)) == 3                  # nothing that is held is deleted


def test_dangling_maps_a_root_once_however_often_it_is_asked(prefix, python, capfd):
    pid = die_leaving_an_allocator(python, prefix)
    root = kernel_name(f"{prefix}_ac_{pid:x}")
    path = os.path.join(SHM_DIR, posix_name(f"{prefix}_ac_{pid:x}"))

    def views_of_root():
        with open("/proc/self/maps") as maps:
            return sum(1 for line in maps if line.rstrip().endswith(path))

    a = A(0)
    assert a.dangling(prefix) == [root]
    assert views_of_root() == 1
    assert all(a.dangling(prefix) == [root] for _ in range(300))
    assert views_of_root() == 1
    capfd.readouterr()


def test_objects_nobody_holds_go_with_their_dead_creator(prefix, python, capfd):
    die_leaving_an_allocator(python, prefix, held=False)
    capfd.readouterr()
    assert A(0).dangling(prefix) == []
    A(0).cleanup_dangling(prefix)
    assert capfd.readouterr().err == ""
    python("import vorda.allocator_protocol.grantledger")  # its first use sweeps them
    assert leftovers(prefix) == []


def test_dangling_names_a_non_ascii_prefix_by_its_kernel_name(python, capfd):
    p = new_prefix("pwtä")
    try:
        pid = die_leaving_an_allocator(python, p)
        capfd.readouterr()
        root = kernel_name(f"{p}_ac_{pid:x}")           # one unit per byte: "pwtÃ¤..."
        assert A(0).dangling(p) == [root]
        assert root in capfd.readouterr().err
    finally:
        while _held:
            os.close(_held.pop())
        remove_leftovers(p)


def test_dangling_skips_a_prefix_too_long_for_a_probe_name():
    assert A(0).dangling("/" + "x" * 300) == []
