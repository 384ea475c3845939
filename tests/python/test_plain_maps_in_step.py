"""One model test for the three plain maps: a map and a dict take the same steps.

    ByteMapEx        str keys -> bytes of at most SLOT_CAPACITY bytes, compared with ==
    ByteMapExDouble  str keys -> floats, compared by their bit patterns (NaN payloads, -0.0)
    ByteMap          str or bytes keys -> an object (compared by identity) or a raw word (==)

The machine is one; each class says how its maps are made, which keys and values it draws, how a
value is written and read, and how two values compare. Steps that only one class has are its own
rules. The maps come from calloc, as in the classes' own test modules.
"""
import copy

import pytest
from hypothesis import settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule, run_state_machine_as_test

from conftest import bits
from vorda.bytemap.slotwell import ByteMap, ByteMapEx, ByteMapExDouble

U64 = 2**64 - 1
SLOT_CAPACITY = 4
ABSENT = "absent"  # a default that is not passed at all

pytestmark = pytest.mark.usefixtures("maps_from_calloc")


class Token:
    """A stored object: ByteMap keeps it for its word and hands this very object back."""


class PlainMapInStep(RuleBasedStateMachine):
    keys = values = pop_defaults = setdefault_defaults = None  # strategies, set by each class
    min_capacity = 16

    def new_map(self):
        raise NotImplementedError

    def model_key(self, key):
        return key

    def same(self, got, expected):
        return got == expected

    def write(self, target, key, value):
        target[key] = value

    def read(self, key, expected):
        """The value under key as the class reads it; None when absent."""
        return self.m.get(key)

    def entries(self, m):
        """(model keys, values) of m, in insertion order."""
        items = list(m.items())
        return [k for k, _ in items], [v for _, v in items]

    def refusal(self, key, value):
        """(exception, match) of a write the class refuses, or None."""
        return None

    def __init__(self):
        super().__init__()
        self.m = self.new_map()
        self.model = {}

    def matches(self, got, expected):
        return len(got) == len(expected) and all(self.same(g, e) for g, e in zip(got, expected))

    @rule(data=st.data(), through_fork=st.booleans())
    def set(self, data, through_fork):
        key, value = data.draw(self.keys), data.draw(self.values)
        target = self.m.fork() if through_fork and hasattr(self.m, "fork") else self.m
        refused = self.refusal(key, value)
        if refused:
            with pytest.raises(refused[0], match=refused[1]):
                target.set(key, value)
        else:
            self.write(target, key, value)
            self.model[self.model_key(key)] = value

    @rule(data=st.data())
    def pop(self, data):
        key, default = data.draw(self.keys), data.draw(self.pop_defaults)
        args = () if default == ABSENT else (default,)
        k = self.model_key(key)
        refused = self.refusal(key, None)
        if refused:
            with pytest.raises(refused[0], match=refused[1]):
                self.m.pop(key, *args)
        elif k in self.model:
            assert self.same(self.m.pop(key, *args), self.model.pop(k))
        elif args:
            assert self.same(self.m.pop(key, *args), default)
        else:
            with pytest.raises(KeyError):
                self.m.pop(key)

    @precondition(lambda self: self.setdefault_defaults is not None)
    @rule(data=st.data())
    def setdefault(self, data):
        key, default = data.draw(self.keys), data.draw(self.setdefault_defaults)
        args = () if default == ABSENT else (default,)
        refused = self.refusal(key, default if args else None)
        if refused:
            with pytest.raises(refused[0], match=refused[1]):
                self.m.setdefault(key, *args)
        elif key in self.model or args:
            assert self.same(self.m.setdefault(key, *args), self.model.setdefault(key, *args))
        else:
            with pytest.raises(KeyError):
                self.m.setdefault(key)

    @rule(data=st.data())
    def get(self, data):
        key = data.draw(self.keys)
        if not self.refusal(key, None):
            expected = self.model.get(self.model_key(key))
            assert self.same(self.read(key, expected), expected)
            assert (key in self.m) == (self.model_key(key) in self.model)

    @rule()
    def clear(self):
        capacity = self.m.capacity
        self.m.clear()
        self.model.clear()
        assert (self.m.capacity, self.m.occupied) == (capacity, 0)

    @precondition(lambda self: self.model)
    @rule()
    def copy_is_equal_and_apart(self):
        c = copy.copy(self.m)
        keys, values = self.entries(c)
        assert keys == list(self.model) and self.matches(values, list(self.model.values()))
        c.clear()
        assert len(self.m) == len(self.model)

    @invariant()
    def same_entries_in_the_same_order(self):
        keys, values = self.entries(self.m)
        assert keys == list(self.model)
        assert self.matches(values, list(self.model.values()))
        assert len(self.m) == self.m.size == len(self.model) <= self.m.occupied <= self.m.capacity
        assert self.m.capacity >= self.min_capacity


class ByteMapExInStep(PlainMapInStep):
    keys = st.text(alphabet="ab\x00\u00e9", max_size=3)
    values = st.binary(max_size=5)
    pop_defaults = st.sampled_from([ABSENT, None, b"d"])
    setdefault_defaults = st.sampled_from([ABSENT, b"xy", b"toolong"])

    def new_map(self):
        return ByteMapEx(SLOT_CAPACITY, 16)

    def refusal(self, key, value):
        if value is not None and len(value) > SLOT_CAPACITY:
            return ValueError, f"^Value exceeds slot capacity of {SLOT_CAPACITY} bytes$"
        if not key:
            return TypeError, "^Invalid key $"
        return None

    @invariant()
    def as_dict_is_the_model(self):
        assert self.m.as_dict == self.model


class ByteMapExDoubleInStep(PlainMapInStep):
    keys = st.text(min_size=1, max_size=5)
    values = pop_defaults = setdefault_defaults = st.floats(allow_nan=True, allow_infinity=True)

    def new_map(self):
        return ByteMapExDouble(16)

    def same(self, got, expected):
        return got is None if expected is None else bits(got) == bits(expected)

    def read(self, key, expected):
        return None if expected is None else self.m.get(key)

    def entries(self, m):
        return list(m), list(m.values())


class ByteMapInStep(PlainMapInStep):
    keys = st.one_of(st.text(min_size=1, max_size=6), st.binary(min_size=1, max_size=6))
    values = st.one_of(st.integers(0, U64), st.builds(Token))  # a raw word, or an object stored
    pop_defaults = st.just(None)
    min_capacity = 1

    def new_map(self):
        return ByteMap(16)

    def model_key(self, key):
        return key.encode() if isinstance(key, str) else key

    def same(self, got, expected):
        return got is expected if isinstance(expected, Token) or expected is None else got == expected

    def write(self, target, key, value):
        if isinstance(value, Token):
            target.set(key, value)
        else:
            target.set_addr(key, value)

    def read(self, key, expected):
        return self.m.get(key) if not isinstance(expected, int) else self.m.get_addr(key)

    def entries(self, m):
        keys = list(m.bytes_keys())
        return keys, [m.get(k) if isinstance(self.model.get(k), Token) else m.get_addr(k) for k in keys]

    @rule(capacity=st.integers(0, 300))
    def set_capacity(self, capacity):
        if 0 < capacity < len(self.model):
            with pytest.raises(ValueError):
                self.m.capacity = capacity
        else:
            self.m.capacity = capacity

    @rule(salt=st.integers(0, U64))
    def set_salt(self, salt):
        self.m.salt = salt

    @invariant()
    def objects_are_stored_as_their_addresses(self):
        for key, value in self.model.items():
            assert self.m.get_addr(key) == (id(value) if isinstance(value, Token) else value)
            assert key in self.m


@pytest.mark.parametrize("machine, examples, steps", [
    (ByteMapExInStep, 150, 60), (ByteMapExDoubleInStep, 60, 40), (ByteMapInStep, 60, 40),
])
def test_plain_map_in_step_with_a_dict(machine, examples, steps):
    run_state_machine_as_test(machine, settings=settings(max_examples=examples, stateful_step_count=steps, deadline=None))
