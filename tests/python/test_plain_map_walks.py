"""The walks of the plain maps (their generators) across changes made while a walk is suspended.

A walk yields every key that stayed in the map from its start to its end, or it raises
RuntimeError "<class> changed size during iteration"; it never passes over such a key in silence.
"""
import pytest

from vorda.bytemap.slotwell import ByteMap, ByteMapEx, ByteMapExDouble

pytestmark = pytest.mark.usefixtures("maps_from_calloc")


def value_of(cls, key):
    """The value each class stores under key, and what its value walks yield for it."""
    return {ByteMapEx: key.encode(), ByteMapExDouble: float(ord(key)), ByteMap: ord(key)}[cls]


def put(m, key):
    if type(m) is ByteMap:
        m.set_addr(key, value_of(ByteMap, key))
    else:
        m[key] = value_of(type(m), key)


# Each walk: how to start it, and what it yields for a key.
WALKS = [
    (ByteMapEx, "keys", lambda m: m.keys(), lambda cls, k: k),
    (ByteMapEx, "values", lambda m: m.values(), value_of),
    (ByteMapEx, "items", lambda m: m.items(), lambda cls, k: (k, value_of(cls, k))),
    (ByteMapEx, "iter", iter, lambda cls, k: k),
    (ByteMapExDouble, "keys", lambda m: m.keys(), lambda cls, k: k),
    (ByteMapExDouble, "values", lambda m: m.values(), value_of),
    (ByteMapExDouble, "items", lambda m: m.items(), lambda cls, k: (k, value_of(cls, k))),
    (ByteMapExDouble, "iter", iter, lambda cls, k: k),
    (ByteMap, "str_keys", lambda m: m.str_keys(), lambda cls, k: k),
    (ByteMap, "bytes_keys", lambda m: m.bytes_keys(), lambda cls, k: k.encode()),
    (ByteMap, "values", lambda m: m.values(), value_of),
]


def new_map(cls):
    return ByteMapEx(8) if cls is ByteMapEx else cls()


# The changes made after the walk yielded "a" from a, b, c: the rest of the walk (in keys), or None
# where the walk must refuse to go on, and the map's order afterwards. b stays in every case.
CHANGES = [
    ("pop the yielded key, set it again, add one", lambda m: (m.pop("a"), put(m, "a"), put(m, "d")), None,
     "bcad"),
    ("pop the yielded key", lambda m: m.pop("a"), None, "bc"),
    ("pop the yielded key, add one", lambda m: (m.pop("a"), put(m, "d")), None, "bcd"),
    ("pop a key not yet yielded", lambda m: m.pop("c"), "b", "ab"),
    ("pop and set again a key not yet yielded", lambda m: (m.pop("b"), put(m, "b")), "cb", "acb"),
    ("overwrite the yielded key, add one", lambda m: (put(m, "a"), put(m, "d")), "bcd", "abcd"),
]


@pytest.mark.parametrize("cls, name, start, yielded", WALKS,
                         ids=[f"{cls.__name__}.{name}" for cls, name, _, _ in WALKS])
@pytest.mark.parametrize("what, change, rest, after", CHANGES, ids=[c[0] for c in CHANGES])
def test_a_walk_never_skips_a_key_that_stayed(cls, name, start, yielded, what, change, rest, after):
    m = new_map(cls)
    for key in "abc":
        put(m, key)
    walk = start(m)
    assert next(walk) == yielded(cls, "a")
    change(m)
    if rest is None:
        with pytest.raises(RuntimeError) as info:
            next(walk)
        assert str(info.value) == f"{cls.__name__} changed size during iteration"
        assert list(walk) == []               # and it stays ended
    else:
        assert list(walk) == [yielded(cls, k) for k in rest]
    assert list(start(m)) == [yielded(cls, k) for k in after]
