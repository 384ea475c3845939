"""vorda.bytemap.slotwell: writes through the plain maps ByteMapEx, ByteMapExDouble and ByteMap while a
bound view of the same map hears a change, and the values the views let go of after plain writes."""
import ctypes
import tracemalloc

import pytest

import rtprobe
import vorda.bytemap.slotwell as sw

BUSY = "the map cannot change while its change callbacks run"

# Slot 2 of the plain maps' native table: c_rehash(self, new_capacity), raising what it raised.
c_rehash = ctypes.PYFUNCTYPE(None, ctypes.py_object, ctypes.c_size_t)(
    ctypes.c_void_p.from_address(rtprobe.method_table(sw._ByteMapBase) + 2 * ctypes.sizeof(ctypes.c_void_p)).value)


def word(n):
    return n.to_bytes(8, "little")


class Family:
    """A plain class, the view class that follows its maps, and how each shows the map's contents."""

    def __init__(self, name, new_plain, new_view, values, plain_value, contents):
        self.name, self.new_plain, self.new_view = name, new_plain, new_view
        self.value, self.second_value = values  # two values a view writes
        self.plain_value, self.contents = plain_value, contents


def as_dict(m):
    return m.as_dict


def byte_map_contents(m):
    return {k: word(m.get_addr(k)) for k in m.str_keys()}


EX = Family("ByteMapEx", lambda: sw.ByteMapEx(8), lambda: sw.BoundByteMapEx(8), (b"view-one", b"view-two"),
            b"plain-02", as_dict)
DOUBLE = Family("ByteMapExDouble", sw.ByteMapExDouble, sw.BoundByteMapExDouble, (1.5, 3.0), 2.5, as_dict)
# ByteMap stores one word per key; a bytes view of slot capacity 8 shows that word as it is.
BYTE_MAP = Family("ByteMap", sw.ByteMap, lambda: sw.BoundByteMapEx(8), (word(11), word(33)), 22,
                  byte_map_contents)


def set_salt(m):
    m.salt = 7


def set_capacity(m):
    m.capacity = 256


# The writes of each plain class: every one reaches the core's mutating routines.
WRITES = {
    EX: {
        "set": lambda m: m.set("j", b"x"),
        "set over": lambda m: m.set("k", b"x"),
        "setdefault": lambda m: m.setdefault("j", b"x"),
        "pop": lambda m: m.pop("k"),
        "pop default": lambda m: m.pop("k", b"d"),
        "clear": lambda m: m.clear(),
        "item assignment": lambda m: m.__setitem__("j", b"x"),
        "rehash": lambda m: c_rehash(m, 128),
        "init again": lambda m: m.__init__(8),
        "fork set": lambda m: m.fork().set("j", b"x"),
        "fork pop": lambda m: m.fork().pop("k"),
    },
    DOUBLE: {
        "set": lambda m: m.set("j", 9.0),
        "set over": lambda m: m.set("k", 9.0),
        "setdefault": lambda m: m.setdefault("j", 9.0),
        "pop": lambda m: m.pop("k"),
        "pop default": lambda m: m.pop("k", 0.0),
        "clear": lambda m: m.clear(),
        "item assignment": lambda m: m.__setitem__("j", 9.0),
        "rehash": lambda m: c_rehash(m, 128),
        "init again": lambda m: m.__init__(),
        "fork set": lambda m: m.fork().set("j", 9.0),
    },
    BYTE_MAP: {
        "set": lambda m: m.set("j", object()),
        "set_addr": lambda m: m.set_addr(b"j", 5),
        "set over": lambda m: m.set_addr("k", 5),
        "pop": lambda m: m.pop("k"),
        "pop default": lambda m: m.pop(b"k", None),
        "clear": lambda m: m.clear(),
        "item assignment": lambda m: m.__setitem__(b"j", 5),
        "capacity": set_capacity,
        "salt": set_salt,
        "init again": lambda m: m.__init__(),
    },
}
CASES = [pytest.param(family, write, id=f"{family.name}-{name}")
         for family, writes in WRITES.items() for name, write in writes.items()]


def plain_write(family, m, value):
    if family is BYTE_MAP:
        m.set_addr("k", value)
    else:
        m["k"] = value


@pytest.mark.parametrize("trigger", ["plain write", "view write"])
@pytest.mark.parametrize("family, write", CASES)
def test_a_plain_write_inside_a_views_callback_is_refused(family, write, trigger):
    m = family.new_plain()
    listener, other = family.new_view(), family.new_view()
    listener.rebind(m)
    other.rebind(m)
    armed, errors = [], []

    class Hostile(str):
        __hash__ = str.__hash__

        def __eq__(self, other_key):
            # Runs inside the listener's callback: the core is walking the map's callbacks.
            if armed:
                armed.clear()
                try:
                    write(m)
                except Exception as error:  # noqa: BLE001 - the test checks what was raised
                    errors.append(error)
            return str.__eq__(self, other_key)

    listener[Hostile("k")] = family.value
    before = (m.capacity, m.salt)
    armed.append(True)
    if trigger == "plain write":
        plain_write(family, m, family.plain_value)
    else:
        other["k"] = family.second_value
    assert not armed, "the callback compared no key"
    assert [(type(e), str(e)) for e in errors] == [(RuntimeError, BUSY)]

    # The refused write changed nothing: the map has the trigger's write only, and every view
    # agrees with it.
    contents = family.contents(m)
    assert list(contents) == ["k"]
    assert (m.capacity, m.salt) == before
    assert dict(listener) == dict(other) == contents

    # Outside the callbacks the same write goes through and reaches the views.
    write(m)
    assert dict(listener) == dict(other) == family.contents(m)


@pytest.mark.parametrize("family", WRITES, ids=lambda family: family.name)
def test_a_plain_map_freed_inside_a_views_callback_is_freed_after_the_walk(family):
    holder = {"m": family.new_plain()}
    listener, other = family.new_view(), family.new_view()
    listener.rebind(holder["m"])
    other.rebind(holder["m"])
    armed = []

    class Hostile(str):
        __hash__ = str.__hash__

        def __eq__(self, other_key):
            if armed:
                armed.clear()
                holder.clear()  # the owning plain map goes while the core walks its callbacks
            return str.__eq__(self, other_key)

    listener[Hostile("k")] = family.value
    armed.append(True)
    other["k"] = family.second_value
    assert holder == {}
    for view in (listener, other):
        assert repr(view) == f"<{type(view).__name__} Unbound>{{}}"


class Dropped:
    """Values that record their release by name in `released`."""

    def __init__(self):
        self.released = []

    def make(self, family, name):
        released = self.released

        class Bytes(bytes):
            def __del__(self):
                released.append(name)

        class Float(float):
            def __del__(self):
                released.append(name)

        return Float(family.value) if family is DOUBLE else Bytes(family.value)


# Plain writes that overwrite or remove "k", which a view holds as a value of its own. The
# statements run no call after the write, so nothing but the write itself can release the value
# before the test reads what was released.
def assign_bytes(m):
    m["k"] = b"x"


def assign_float(m):
    m["k"] = 9.0


def assign_word(m):
    m["k"] = 5


DROPPING_WRITES = {
    EX: {"item assignment": assign_bytes, "set": lambda m: m.set("k", b"x"),
         "pop": lambda m: m.pop("k"), "clear": lambda m: m.clear()},
    DOUBLE: {"item assignment": assign_float, "set": lambda m: m.set("k", 9.0),
             "pop": lambda m: m.pop("k"), "clear": lambda m: m.clear()},
    BYTE_MAP: {"item assignment": assign_word, "set_addr": lambda m: m.set_addr("k", 5),
               "pop": lambda m: m.pop("k"), "clear": lambda m: m.clear()},
}


@pytest.mark.parametrize("family, write", [
    pytest.param(family, write, id=f"{family.name}-{name}")
    for family, writes in DROPPING_WRITES.items() for name, write in writes.items()])
def test_a_plain_write_releases_what_the_views_dropped_before_it_returns(family, write):
    m = family.new_plain()
    view = family.new_view()
    view.rebind(m)
    dropped = Dropped()
    view["k"] = dropped.make(family, "k")
    write(m)
    released = dropped.released[:]  # read before the interpreter gets to its pending work
    assert released == ["k"]


@pytest.mark.parametrize("family", WRITES, ids=lambda family: family.name)
def test_many_plain_writes_keep_no_memory_for_the_views(family):
    m = family.new_plain()
    view, fork = family.new_view(), family.new_view()
    view.rebind(m)
    fork.rebind(m)
    values = {EX: lambda i: i.to_bytes(8, "little"), DOUBLE: float, BYTE_MAP: lambda i: i}[family]
    setter = m.set_addr if family is BYTE_MAP else m.set

    def writes(n):
        for i in range(n):
            setter("k", values(i))
            setter(f"d{i % 3}", values(i))
            m.pop(f"d{i % 3}")

    writes(100)  # the first writes grow the dicts to their working size
    tracemalloc.start()
    try:
        start = tracemalloc.get_traced_memory()[0]
        writes(20000)
        grown = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    assert dict(view) == dict(fork) == family.contents(m)
    assert grown < 20_000
