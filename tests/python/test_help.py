"""The interpreter's own help on the public classes: inspect.signature and help() show each
constructor's parameters, the docstrings stay as they are (none where a class has none), a
method's defaults read as what they are, and a repr says what the object is.

    inspect.signature(ByteMapEx) -> (slot_capacity, init_capacity=64)
    inspect.signature(ByteMapEx.setdefault) -> (self, key, default=NO_DEFAULT)
    repr(AllocatorConfigContext(locked=True)) -> <AllocatorConfigContext(locked=True)>
"""
import inspect
import pydoc

import pytest

from vorda.allocator_protocol.grantledger import AP_LOCKED, AllocatorConfigContext, AllocatorProtocol
from vorda.allocator_protocol.pagewarden import NtSharedMemoryAllocator
from vorda.backports.loglantern import ColoredFormatter, DuplicateWarningFilter
from vorda.bytemap.slotwell import (
    BoundByteMap, BoundByteMapEx, BoundByteMapExDouble, BoundByteSet, ByteMap, ByteMapEx, ByteMapExDouble,
    ByteMapPerformanceTestToolkit, _BoundByteMapBase, _ByteMapBase,
)

# class, what inspect.signature shows, the class docstring
CLASSES = [
    (AllocatorProtocol, "(size)", None),
    (AllocatorConfigContext, "(overrides=None, **kwargs)", "AllocatorConfigContext(dict overrides=None, **kwargs)"),
    (NtSharedMemoryAllocator, "(region_size=137438953472, shm_prefix=None)", NtSharedMemoryAllocator.__doc__),
    (_ByteMapBase, "(*args, **kwargs)", None),
    (ByteMapEx, "(slot_capacity, init_capacity=64)",
     "ByteMapEx(size_t slot_capacity, size_t init_capacity=DEFAULT_BYTEMAP_CAPACITY)"),
    (ByteMapExDouble, "(init_capacity=64)", "ByteMapExDouble(size_t init_capacity=DEFAULT_BYTEMAP_CAPACITY)"),
    (ByteMap, "(init_capacity=64)", "ByteMap(size_t init_capacity=DEFAULT_BYTEMAP_CAPACITY)"),
    (_BoundByteMapBase, "(*args, **kwargs)", None),
    (BoundByteMapEx, "(slot_capacity=0, *args, **kwargs)", "BoundByteMapEx(size_t slot_capacity=0, *args, **kwargs)"),
    (BoundByteMapExDouble, "(*args, **kwargs)", "BoundByteMapExDouble(*args, **kwargs)"),
    (BoundByteMap, "(*args, **kwargs)", "BoundByteMap(*args, **kwargs)"),
    (BoundByteSet, "(*args, **kwargs)", "BoundByteSet(*args, **kwargs)"),
    (ByteMapPerformanceTestToolkit, "(n_iters=1000, n_payloads=1000)", None),
    (ColoredFormatter, "(fmt=None, datefmt=None, style='{', validate=True)", ColoredFormatter.__doc__),
    (DuplicateWarningFilter, "(name: 'str' = '')", DuplicateWarningFilter.__doc__),
]


@pytest.mark.parametrize("cls, signature, doc", CLASSES, ids=[c[0].__name__ for c in CLASSES])
def test_signature_help_and_docstring(cls, signature, doc):
    shown = inspect.signature(cls)
    assert str(shown) == signature
    help_text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    assert f"{cls.__name__}{shown.format(quote_annotation_strings=False)}\n" in help_text
    assert cls.__doc__ == doc
    assert doc is None or doc.strip()


def test_signature_of_subclasses():
    class Plain(ByteMapEx):
        pass

    class Own(ByteMapEx):
        def __init__(self, width):
            super().__init__(width)

    class Made(AllocatorProtocol):
        def __new__(cls, size, tag):
            return super().__new__(cls, size)

    assert str(inspect.signature(Plain)) == "(slot_capacity, init_capacity=64)"
    assert str(inspect.signature(Own)) == "(width)"
    assert str(inspect.signature(Made)) == "(size, tag)"
    assert not hasattr(AP_LOCKED, "__signature__")


class Context(AllocatorConfigContext):
    pass


# Every method of the public classes that has defaults, found from the classes themselves.
METHODS = sorted({(cls.__name__, name): getattr(cls, name) for cls, _, _ in CLASSES for name in dir(cls)
                  if getattr(getattr(cls, name, None), "__defaults__", None)}.items())


@pytest.mark.parametrize("method", [m for _, m in METHODS], ids=[".".join(k) for k, _ in METHODS])
def test_every_default_reads_as_what_it_is(method):
    shown = str(inspect.signature(method))
    assert " at 0x" not in shown
    assert " at 0x" not in pydoc.render_doc(method, renderer=pydoc.plaintext)


@pytest.mark.parametrize("method", [
    ByteMapEx.setdefault, ByteMapExDouble.setdefault, ByteMapExDouble.pop, ByteMap.pop,
    _BoundByteMapBase.setdefault, _BoundByteMapBase.pop,
], ids=lambda m: m.__qualname__)
def test_the_absent_default_is_shown_by_name_and_stays_the_marker(method):
    """help() says NO_DEFAULT, as the docstring does, where the default is the bare marker object;
    a signature's bind() still passes that very marker, so the call means "no default"."""
    (marker,) = method.__defaults__
    shown = inspect.signature(method)
    assert str(shown).endswith(", default=NO_DEFAULT)")
    assert shown.parameters["default"].default is marker
    assert "default=NO_DEFAULT)\n" in pydoc.render_doc(method, renderer=pydoc.plaintext)
    bound = shown.bind(None, "k")
    bound.apply_defaults()
    assert bound.arguments["default"] is marker


def test_a_bound_method_shows_the_marker_by_name():
    m = ByteMapEx(8)
    shown = inspect.signature(m.setdefault)
    assert str(shown) == "(key, default=NO_DEFAULT)"
    bound = shown.bind("k")
    bound.apply_defaults()
    with pytest.raises(KeyError):   # the marker passed on: no default, a missing key raises
        m.setdefault(*bound.args)
    assert "k" not in m


@pytest.mark.parametrize("make, text", [
    (lambda: AllocatorConfigContext(locked=True, autopage_capacity=1 << 20),
     "<AllocatorConfigContext(locked=True, autopage_capacity=1048576)>"),
    (lambda: AllocatorConfigContext({"shared": False}, freelist=True),
     "<AllocatorConfigContext(shared=False, freelist=True)>"),
    (lambda: AllocatorConfigContext(), "<AllocatorConfigContext()>"),
    (lambda: AllocatorConfigContext.__new__(AllocatorConfigContext), "<AllocatorConfigContext()>"),
    (lambda: Context(locked=False), "<Context(locked=False)>"),
    (lambda: AP_LOCKED, "<AllocatorConfigContext(locked=True)>"),
    (lambda: _ByteMapBase(), "<_ByteMapBase Unbound>"),
], ids=["keywords", "dict and keywords", "empty", "uninitialised", "subclass", "exported", "map base"])
def test_repr_says_what_the_object_is(make, text):
    assert repr(make()) == text
