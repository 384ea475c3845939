"""Keys that come and go: a map's table stays within four times the most keys it held at once,
for every class over the byte map, and the views that follow a map through its rebuilds keep
holding what the map holds."""
import ctypes

import pytest

from conftest import header_of
from vorda.bytemap.slotwell import (BoundByteMap, BoundByteMapEx, BoundByteMapExDouble, BoundByteSet, ByteMap,
                                    ByteMapEx, ByteMapExDouble)

pytestmark = pytest.mark.usefixtures("maps_from_calloc")

CAPACITY_OFFSET = 32  # of the map header


def capacity_of(m):
    return m.capacity if hasattr(m, "capacity") else ctypes.c_uint64.from_address(header_of(m) + CAPACITY_OFFSET).value


def set_to(m, key, i):
    if isinstance(m, BoundByteSet):
        m.add(key)
    elif isinstance(m, ByteMap):
        m.set_addr(key, i)
    else:
        m[key] = {ByteMapEx: str(i).encode(), BoundByteMapEx: str(i).encode(),
                  ByteMapExDouble: float(i), BoundByteMapExDouble: float(i), BoundByteMap: i}[type(m)]


def drop(m, key):
    if isinstance(m, BoundByteSet):
        m.remove(key)
    else:
        m.pop(key)


def keys_of(m):
    """In the map's order for the plain maps; the views' own order otherwise."""
    if isinstance(m, ByteMap):
        return list(m.str_keys())
    return list(m.keys()) if hasattr(m, "capacity") else list(m)


CLASSES = [lambda: ByteMapEx(8), ByteMapExDouble, ByteMap, lambda: BoundByteMapEx(8), BoundByteMapExDouble,
           BoundByteMap, BoundByteSet]
CLASS_IDS = ["ByteMapEx", "ByteMapExDouble", "ByteMap", "BoundByteMapEx", "BoundByteMapExDouble",
             "BoundByteMap", "BoundByteSet"]


@pytest.mark.parametrize("make", CLASSES, ids=CLASS_IDS)
@pytest.mark.parametrize("window, cycles, most", [(1, 20000, None), (1000, 30000, 4096)],
                         ids=["set_and_pop", "window_of_1000"])
def test_churn_keeps_the_table_small(make, window, cycles, most):
    m = make()
    start = capacity_of(m)
    largest = start
    for i in range(cycles):
        if i >= window:
            drop(m, f"k{i - window}")
        set_to(m, f"k{i}", i)
        largest = max(largest, capacity_of(m))
    assert largest <= (most or start)
    assert keys_of(m) == [f"k{i}" for i in range(cycles - window, cycles)] or \
        isinstance(m, BoundByteSet) and set(m) == {f"k{i}" for i in range(cycles - window, cycles)}


@pytest.mark.parametrize("make", [lambda: BoundByteMapEx(8), BoundByteMapExDouble, BoundByteMap, BoundByteSet],
                         ids=CLASS_IDS[3:])
def test_views_follow_a_map_through_its_rebuilds(make):
    writer = make()
    follower = writer.fork()
    for i in range(5000):
        if i >= 100:
            drop(writer, f"k{i - 100}")
        set_to(writer, f"k{i}", i)
        if i % 500 == 499:
            expected = {f"k{j}" for j in range(i - 99, i + 1)}
            assert set(follower) == set(writer) == expected
            if not isinstance(writer, BoundByteSet):
                assert all(follower[k] == writer[k] for k in expected)
    assert capacity_of(writer) <= 512
