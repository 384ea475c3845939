"""vorda.bytemap.slotwell.BoundByteSet: set views of the keys of one byte map."""
import copy
import ctypes
import gc
import inspect
import json
import pickle
import weakref

import pytest
from hypothesis import settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

import rtprobe
import vorda.bytemap.slotwell as sw
from conftest import fork_and_clear_steps, header_of, is_unbound, rebinding_key, run_python

S = sw.BoundByteSet
SET = set.__basicsize__
WORD = 8
ONE = (1).to_bytes(8, "little")


def native_slot(cls, index, restype, *argtypes):
    fn = ctypes.c_void_p.from_address(rtprobe.method_table(cls) + index * WORD).value
    return ctypes.PYFUNCTYPE(restype, *argtypes)(fn)


def test_layout_and_docstrings():
    assert S.__basicsize__ == SET + 5 * WORD
    assert S.__base__ is set and S.__doc__ == "BoundByteSet(*args, **kwargs)"
    for name, doc in [("add", "BoundByteSet.add(self, py_key)"), ("discard", "BoundByteSet.discard(self, py_key)"),
                      ("remove", "BoundByteSet.remove(self, py_key)"), ("pop", "BoundByteSet.pop(self)"),
                      ("update", "BoundByteSet.update(self, *args)"), ("clear", "BoundByteSet.clear(self)"),
                      ("fork", "BoundByteSet.fork(self)"), ("rebind", "BoundByteSet.rebind(self, src)")]:
        assert getattr(S, name).__doc__ == doc
        # The signature introspection reads is the one the docstring shows, *args included.
        assert "BoundByteSet." + name + str(inspect.signature(getattr(S, name))) == doc


def test_views_stay_in_step():
    a = S(["x", "y"])
    b = a.fork()
    c = b.fork()
    assert a == b == c == {"x", "y"}
    c.add("z")
    a.discard("x")
    b.update(["w"])
    assert a == b == c == {"y", "z", "w"}
    element = b.pop()
    assert element not in a and element not in c
    a.clear()
    assert a == b == c == set()


# A bytes element is held, by the writer too, as the str every view decodes it to: one element
# per map key, which either form removes.
@pytest.mark.parametrize("add", [lambda s, e: s.add(e), lambda s, e: s.update([e])])
@pytest.mark.parametrize("first, second", [("k", b"k"), (b"k", "k"), (b"k", b"k")])
def test_a_bytes_element_is_held_as_its_str(add, first, second):
    a = S()
    b = a.fork()
    add(a, first)
    add(a, second)
    assert a == b == a.fork() == {"k"}
    a.remove(second)
    assert a == b == set()
    add(a, first)
    a.discard(second)
    assert a == b == set()
    set.add(a, b"raw")  # the set's own add: a fork reads the map, which never heard of it
    assert a.fork() == set()


@pytest.mark.parametrize("change", [lambda s: s.add(b"\xff"), lambda s: s.update([b"\xff"])])
def test_a_bytes_element_that_is_not_utf8_is_refused_before_anything_changes(change):
    a = S(["k"])
    b = a.fork()
    with pytest.raises(UnicodeDecodeError):
        change(a)
    assert a == b == {"k"}
    c = S()
    c.rebind(a)
    assert c == {"k"}


def test_elements_are_keys_valued_one():
    m = sw.BoundByteMapEx(8)
    s = S()
    s.rebind(m)
    s.add("k")
    assert m == {"k": ONE}
    small = sw.BoundByteMapEx(4)
    s.rebind(small)
    with pytest.raises(RuntimeError, match="^Failed to add to BoundByteSet, err code: -3$"):
        s.add("j")
    assert "j" not in s


def test_set_follows_writes_of_dict_views():
    m = sw.BoundByteMapEx(8, a=b"1")
    s = S()
    s.rebind(m)
    assert s == {"a"}
    m["b"] = b"2"
    m.pop("a")
    assert s == {"b"}


def test_remove_and_discard_of_an_element_absent_from_the_map():
    a = S(["k"])
    b = a.fork()
    set.add(b, "only_here")
    assert b.discard("only_here") is None and "only_here" not in b
    set.add(b, "only_here")
    with pytest.raises(KeyError) as raised:
        b.remove("only_here")
    assert raised.value.args == ("only_here",) and "only_here" not in b
    b.remove("k")
    assert a == set()


def unbound_follower():
    owner = S(["o"])
    follower = owner.fork()
    del owner
    gc.collect()
    return follower


# After a refused add or update the set holds what it held before, less the element written.
@pytest.mark.parametrize("make, change, error, text, left", [
    (lambda: S.__new__(S), lambda s: s.add("k"), ValueError, "^Invalid args\n", set()),
    (unbound_follower, lambda s: s.add("k20"), ValueError, "^Invalid args\n", set()),
    (unbound_follower, lambda s: s.update(["a", "b"]), ValueError, "^Invalid args\n", set()),
    (unbound_follower, lambda s: (set.add(s, "k"), s.add("k")), ValueError, "^Invalid args\n", set()),
    (S, lambda s: s.add(""), KeyError, "^'Invalid key '$", set()),
    (lambda: S(["a"]), lambda s: s.update([""]), KeyError, "^'Invalid key '$", {"a"}),
])
def test_a_failed_add_leaves_the_set_as_it_was(make, change, error, text, left):
    view = make()
    with pytest.raises(error, match=text):
        change(view)
    assert view == left


@pytest.mark.parametrize("call, error, text", [
    (lambda s: s.add(1), TypeError, "^Key must be str or bytes$"),
    (lambda s: s.discard(1.0), TypeError, "^Key must be str or bytes$"),
    (lambda s: s.remove(None), TypeError, "^Key must be str or bytes$"),
    (lambda s: s.update([1]), TypeError, "^Key must be str or bytes$"),
    (lambda s: s.update(["a"], ["b"]), TypeError, "set expected at most 1 argument"),
    (lambda s: s.update(x=1), TypeError, r"^update\(\) got an unexpected keyword argument 'x'$"),
    (lambda s: s.discard(""), KeyError, "^'Invalid key '$"),
    (lambda s: S().pop(), KeyError, "^'pop from an empty set'$"),
    (lambda s: s.rebind({}), TypeError, "^src must be a ByteMap, BoundByteMap or BoundByteSet variant$"),
    (lambda s: S.__new__(S).fork(), RuntimeError, "^Failed to register callback for BoundByteSet, error code -1\n"),
    (lambda s: S(x=1), TypeError, "set"),
    (lambda s: S([1]), TypeError, "^Key must be str or bytes$"),
])
def test_errors(call, error, text):
    with pytest.raises(error, match=text):
        call(S(["a"]))


def test_discard_on_an_unbound_view_removes_and_raises():
    s = S.__new__(S)
    set.add(s, "k")
    with pytest.raises(ValueError, match="^Invalid args\n"):
        s.discard("k")
    assert s == set()


@pytest.mark.parametrize("how", [pickle.dumps, copy.copy, copy.deepcopy])
def test_pickling_is_refused(how):
    with pytest.raises(TypeError, match="^self.header cannot be converted to a Python object for pickling$"):
        how(S(["a"]))


@pytest.mark.parametrize("count", [0, 1, 5, 6, 9])
def test_repr_shows_at_most_five_elements(count):
    s = S(f"e{i}" for i in range(count))
    listed = list(s)
    shown = ", ".join(listed[:5]) + ("..." if count >= 6 else "")
    assert repr(s) == f"<BoundByteSet {hex(header_of(s))}>{{{shown}}}"


def test_repr_of_unbound_and_of_bytes_elements():
    s = S.__new__(S)
    set.add(s, "x")
    assert repr(s) == "<BoundByteSet Unbound>{}"
    b = S()
    set.add(b, b"raw")
    assert repr(b).endswith(">{b'raw'}")


def test_destroy_unbinds_followers():
    a = S(["k"])
    b, c = a.fork(), a.fork()
    del a
    gc.collect()
    for view in (b, c):
        assert is_unbound(view) and view == set()


def test_rebind_and_rebind_to_the_own_map():
    a = S(["a"])
    follower = a.fork()
    a.rebind(follower)  # the own map: kept, with its ownership
    assert a == {"a"} and header_of(a) == header_of(follower)
    other = S(["o"])
    a.rebind(other)
    assert is_unbound(follower) and a == {"o"}
    with pytest.raises(RuntimeError, match="^Failed to register callback for BoundByteSet, error code -1\n"):
        a.rebind(S.__new__(S))
    assert is_unbound(a) and a == {"o"}
    a.rebind(sw.ByteMapEx(8))
    assert a == set()


def test_c_from_header_and_the_owner_flag():
    from_header = native_slot(S, 0, ctypes.py_object, ctypes.c_void_p, ctypes.c_int)
    a = S(["k"])
    follower = from_header(header_of(a), 0)
    assert type(follower) is S and follower == {"k"}
    with pytest.raises(RuntimeError, match="^Failed to register callback for BoundByteSet, error code -1\n"):
        from_header(0, 0)


def test_undecodable_keys_are_reported(unraisable):
    m = sw.ByteMap()  # only a plain map stores a key that is not UTF-8
    s = S()
    s.rebind(m)
    m.set(b"\xff", b"v" * 8)
    assert s == set()
    assert unraisable[0][0] is UnicodeDecodeError
    assert unraisable[0][2] == "vorda.bytemap.slotwell.BoundByteSet.c_sync"
    with pytest.raises(UnicodeDecodeError):
        S().rebind(m)


# Errors that a view's callback meets inside another view's write go to sys.unraisablehook, and
# the write returns: not even a SystemExit (an element's __eq__ raising it) ends the process, and
# sys.excepthook, which is for errors nothing caught, is not called. f holds Exits("a"), whose
# comparison raises; v and f follow one map, through which each row's trigger reaches f's callback.
@pytest.mark.parametrize("trigger, error, context", [
    ("v.discard('a')", "SystemExit", "BoundByteSet.c_sync"),
    # a dict family's update of the element's key (a set's add of a key the map holds sends nothing)
    ("p = sw.ByteMapEx(8); f.rebind(p); v.rebind(p); f.add(Exits('a')); p['a'] = b'2' * 8", "SystemExit",
     "BoundByteSet.c_sync"),
    # a plain map's write, and one inside a finaliser that a dict view's write releases after it
    ("p = sw.ByteMapEx(8); f.rebind(p); v.rebind(p); f.add(Exits('a')); p.pop('a')", "SystemExit",
     "BoundByteSet.c_sync"),
    ("d = sw.BoundByteMap(); d['x'] = Discards(); d['x'] = 1", "SystemExit", "BoundByteSet.c_sync"),
    # a dict view's callback meets a key that does not decode
    ("e = sw.ByteMap(); g = sw.BoundByteMapEx(8); g.rebind(e); e.set(b'\\xff', b'v' * 8)",
     "UnicodeDecodeError", "_BoundByteMapBase.c_sync"),
])
def test_callback_errors_go_to_the_unraisable_hook(trigger, error, context):
    proc = run_python(f"""
import json, sys
import vorda.bytemap.slotwell as sw
seen, uncaught = [], []
sys.unraisablehook = lambda u: seen.append([u.exc_type.__name__, u.object])
sys.excepthook = lambda *exc: uncaught.append(exc[0].__name__)
class Exits(str):
    def __hash__(self):
        return str.__hash__(self)
    def __eq__(self, other):
        raise SystemExit(3)
class Discards:
    def __del__(self):
        v.discard("a")
v = sw.BoundByteSet()
f = v.fork()
f.add(Exits("a"))
{trigger}
print(json.dumps([seen, uncaught]))
""", check=False, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == json.dumps([[[error, "vorda.bytemap.slotwell." + context]], []])


@pytest.mark.parametrize("args, expected", [((["b"],), {"b"}), ((), set())])
def test_reinitialising_a_set_view_leaves_its_old_map(args, expected):
    a = S(["a"])
    follower = a.fork()
    a.__init__(*args)
    assert is_unbound(follower)
    c = S()
    c.rebind(a)
    assert a == c == expected
    assert a.discard("a") is None


def test_set_operations_stay_local():
    a = S(["a", "b"])
    b = a.fork()
    b |= {"c"}
    b -= {"a"}
    b.intersection_update({"b", "c"})
    assert a == {"a", "b"} and b == {"b", "c"}
    assert type(b.copy()) is set


def test_cycles_are_collected():
    class Sub(S):
        pass

    a = Sub(["k"])
    follower = a.fork()
    a.me = a
    ref = weakref.ref(a)
    del a
    gc.collect()
    assert ref() is None and is_unbound(follower)


def test_a_finaliser_that_frees_the_map_inside_a_callback():
    holder = {}

    class Element(str):
        def __del__(self):
            holder.clear()

    owner = S()
    follower = owner.fork()
    holder["owner"] = owner
    owner.add(Element("k"))  # only owner's set holds the Element
    del owner
    follower.discard("k")  # owner's callback drops the Element, which drops the owner
    gc.collect()
    assert holder == {} and is_unbound(follower)


def test_a_view_rebound_by_its_element_inside_its_callback_holds_the_new_maps_elements():
    a, other = S(), S(["k", "j"])
    w = a.fork()
    key, armed = rebinding_key(w, other)
    w.add(key)  # w's set keeps the element object, whose comparison the callback runs
    armed.append(True)
    a.discard("k")  # w's callback rebinds w, then would drop "k" from the new map's elements
    assert not armed
    assert header_of(w) == header_of(other)
    assert w == other.fork() == {"k", "j"}


KEYS = st.sampled_from(["a", "b", "c", "ü", "d" * 20])


class SetsInStep(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.views = [S()]
        self.views.append(self.views[0].fork())
        self.model = set()

    index = st.integers(0, 1)

    @rule(i=index, key=KEYS)
    def add(self, i, key):
        self.views[i].add(key)
        self.model.add(key)

    @rule(i=index, key=KEYS)
    def discard(self, i, key):
        self.views[i].discard(key)
        self.model.discard(key)

    @rule(i=index, keys=st.lists(KEYS, max_size=4))
    def update(self, i, keys):
        self.views[i].update(keys)
        self.model.update(keys)

    @precondition(lambda self: self.model)
    @rule(i=index)
    def pop(self, i):
        self.model.remove(self.views[i].pop())

    fork, clear = fork_and_clear_steps(index, 4)

    @invariant()
    def all_views_agree(self):
        for view in self.views:
            assert view == self.model


TestSetsInStep = SetsInStep.TestCase
TestSetsInStep.settings = settings(max_examples=60, stateful_step_count=40, deadline=None)


def test_objects_kept_for_a_map_go_with_it_when_only_a_set_hears_its_end():
    class Payload:
        pass

    plain = sw.ByteMapEx(8)
    objects = sw.BoundByteMap()
    objects.rebind(plain)
    payload = Payload()
    objects["k"] = payload
    s = S()
    s.rebind(plain)
    ref = weakref.ref(payload)
    del payload, objects
    gc.collect()
    assert ref() is not None  # the map still holds its address
    del plain
    gc.collect()
    assert is_unbound(s) and ref() is None
