"""What a write of a map visits, whatever follows the map: the core calls every node on the map's
callback list at each write, so the nodes there are the links a write follows. Borrowing plain
maps and suspended walks need no node of their own; the record of kept objects is found in one
link however many views were bound before it."""
import ctypes

import pytest

from vorda.bytemap.slotwell import BoundByteMap, ByteMap, ByteMapEx

pytestmark = pytest.mark.usefixtures("maps_from_calloc")

MANY = 2000


def header_address(m):
    """A plain map's `header` field: after the object header and the table pointer."""
    return ctypes.c_void_p.from_address(id(m) + object.__basicsize__ + 8).value


def callback_nodes(m):
    """The user data of each node on m's map's callback list, in list order (callbacks lies at
    +24 of the map header; a node is fn, user_data, handle, next)."""
    node = ctypes.c_void_p.from_address(header_address(m) + 24).value
    found = []
    while node:
        found.append(ctypes.c_void_p.from_address(node + 8).value)
        node = ctypes.c_void_p.from_address(node + 24).value
    return found


def filled():
    m = ByteMapEx(8)
    for k in "abc":
        m[k] = k.encode()
    return m


def forks(m):
    return [m.fork() for _ in range(MANY)]


def walks(m):
    started = [m.keys() for _ in range(MANY)]
    for w in started:
        assert next(w) == "a"
    return started


@pytest.mark.parametrize("follow", [forks, walks], ids=["forks", "part-consumed walks"])
def test_a_write_visits_one_node_whatever_follows_the_map(follow):
    m = filled()
    followers = follow(m)
    assert len(callback_nodes(m)) == 1
    m["d"] = b"d"
    m.pop("d")
    del followers
    assert len(callback_nodes(m)) <= 1
    # Following stays as it was: a fork unbinds with the owner, a walk learns of a pop of its entry.
    fork, walk = m.fork(), m.keys()
    assert next(walk) == "a"
    m.pop("a")
    with pytest.raises(RuntimeError):
        next(walk)
    del m
    assert repr(fork) == "<ByteMapEx Unbound>"


def test_the_record_is_found_in_one_link_after_many_views():
    m = ByteMapEx(8)
    views = [BoundByteMap() for _ in range(MANY)]
    for v in views:
        v.rebind(m)
    token = object()
    views[0]["k"] = token           # the map's first kept object: its record is made now
    nodes = callback_nodes(m)
    assert len(nodes) == MANY + 1
    assert nodes[0] not in {id(v) for v in views}
    assert all(v["k"] is token for v in views[:10])


def test_walks_on_one_entry_each_learn_of_its_reuse_once():
    m = filled()
    before = [m.keys() for _ in range(3)]
    for w in before:
        next(w)
    m.pop("a")
    m["a"] = b"a"                   # the slot the walks hold is reused
    after = m.keys()
    assert [next(after) for _ in range(3)] == ["b", "c", "a"]
    for w in before:
        with pytest.raises(RuntimeError):
            next(w)
    m["d"] = b"d"
    assert list(after) == ["d"]     # it held the reused entry from after the reuse


def test_a_bytemap_borrower_unbinds_with_its_owner_among_many():
    owner = ByteMap()
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    table = get(ByteMap.__dict__["__native_table__"], None)
    slot = ctypes.c_void_p.from_address(table + 3 * ctypes.sizeof(ctypes.c_void_p)).value
    from_header = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p, ctypes.c_int)(slot)
    borrowers = [from_header(header_address(owner), 0) for _ in range(100)]
    del borrowers[::2]
    assert len(callback_nodes(owner)) == 1
    del owner
    assert all(len(b) == 0 and b.size == 0 for b in borrowers)
