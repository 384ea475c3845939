"""The map decides every write of a view: what a pop removes and returns, who wins a setdefault,
which element a set's pop takes, whether an add changes anything. The view's own dict or set only
mirrors what the map did, so no thread can make two callers win one entry, and a write runs its
key's Python code a bounded number of times. A rebind or an initialiser that fails changes
nothing. Thread cases run in a fresh interpreter with a short switch interval and a timeout."""
import json
import os

import pytest

from conftest import is_unbound, run_python
import vorda.bytemap.slotwell as sw

Ex, Double, Obj, Set = sw.BoundByteMapEx, sw.BoundByteMapExDouble, sw.BoundByteMap, sw.BoundByteSet

PRELUDE = """
import json, random, sys, threading, time
sys.setswitchinterval(1e-6)
import vorda.bytemap.slotwell as sw
Ex, Double, Obj, Set = sw.BoundByteMapEx, sw.BoundByteMapExDouble, sw.BoundByteMap, sw.BoundByteSet

def in_thread(fn):
    box = {}
    def run():
        try:
            box["result"] = fn()
        except BaseException as e:
            box["error"] = repr(e)
    t = threading.Thread(target=run)
    t.start()
    t.join()
    return box
"""


def run(code, timeout=60):
    proc = run_python(PRELUDE + code, check=False, timeout=timeout)
    assert proc.returncode == 0, f"exit status {proc.returncode}:\n{proc.stdout}\n{proc.stderr}"
    assert "Exception ignored" not in proc.stderr, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


# One value of each dict family in the form its own writer gives it, and how a result is shown.
FAMILIES = {
    "Ex": ("Ex(8)", "[b'A', b'B']", "lambda x: x.decode()"),
    "Double": ("Double()", "[1, 2.5]", "lambda x: repr(float(x))"),
    "Obj": ("Obj()", "[('A',), ('B',)]", "lambda x: repr(x)"),
}


# ---------------------------------------------------------------------------------------------
# pop: the map's answer

class Opaque:
    pass


@pytest.mark.parametrize("make, value, same", [
    (lambda: Ex(8), b"v", lambda got, value: got == value),
    (lambda: Double(), 7, lambda got, value: got == 7.0),
    (lambda: Obj(), Opaque(), lambda got, value: got is value),
], ids=["Ex", "Double", "Obj"])
def test_a_pop_after_a_local_delete_returns_the_maps_value(make, value, same):
    a = make()
    a["k"] = value
    b = a.fork()
    del b["k"]
    assert same(b.pop("k"), value)
    assert "k" not in a and "k" not in b and a.fork() == {}


def test_a_pop_returns_the_writers_own_object_when_its_dict_holds_the_popped_entry():
    d = Double()
    d["k"] = 3
    got = d.pop("k")
    assert got == 3 and type(got) is int
    e = Ex(8)
    value = bytearray(b"xy")
    e["k"] = value
    assert e.pop("k") is value
    # A dict entry that is not what the map holds is not handed out: the map's value is.
    e["k"] = b"map"
    dict.__setitem__(e, "k", b"stale")
    assert e.pop("k") == b"map"


@pytest.mark.parametrize("family", FAMILIES)
def test_concurrent_pops_and_writes_lose_no_value(family):
    make, _, _ = FAMILIES[family]
    out = run(f"""
class K(str):
    def __hash__(self):
        time.sleep(0)
        return str.__hash__(self)
    __eq__ = str.__eq__
owner = {make}
value = {{"Ex(8)": b"x", "Double()": 1.0, "Obj()": ()}}[{make!r}]
views = [owner] + [owner.fork() for _ in range(3)]
keys = [K(f"k{{i}}") for i in range(20)]
errors, lost = [], []
def work(seed):
    rng = random.Random(seed)
    for i in range(1500):
        v = rng.choice(views)
        k = rng.choice(keys)
        try:
            if rng.random() < 0.5:
                v[k] = value
            else:
                v.pop(k, None)
        except BaseException as e:
            errors.append(repr(e))
threads = [threading.Thread(target=work, args=(s,)) for s in range(8)]
for t in threads: t.start()
for t in threads: t.join()
truth = owner.fork()
print(json.dumps({{"errors": errors[:5], "in_step": all(dict(v) == truth for v in views)}}))
""", timeout=120)
    assert out == {"errors": [], "in_step": True}


# ---------------------------------------------------------------------------------------------
# setdefault: the map's existing value wins

@pytest.mark.parametrize("trigger", [1, 2, 3])
@pytest.mark.parametrize("family", FAMILIES)
def test_two_setdefaults_of_one_key_agree_on_the_winner(family, trigger):
    make, values, show = FAMILIES[family]
    out = run(f"""
v = {make}; g = v.fork(); n = [0]; got = {{}}
mine, theirs = {values}
show = {show}
class Key(str):
    __eq__ = str.__eq__
    def __hash__(self):
        n[0] += 1
        if n[0] == {trigger}:
            got["thread"] = in_thread(lambda: g.setdefault("k", theirs))["result"]
        return str.__hash__(self)
got["main"] = v.setdefault(Key("k"), mine)
truth = v.fork()["k"]
print(json.dumps({{"ran": "thread" in got, "main": show(got["main"]),
                   "thread": show(got.get("thread", truth)), "map": show(truth),
                   "views": [show(x["k"]) for x in (v, g)], "sizes": [len(v), len(g)]}}))
""")
    assert out["main"] == out["thread"] == out["map"], out
    assert out["sizes"] == [1, 1]
    if out["ran"]:
        assert out["map"] == out["views"][1]


def test_setdefault_after_a_local_delete_returns_the_maps_value():
    a = Ex(8, k=b"v")
    b = a.fork()
    assert b.setdefault("k", b"z") == b"v"
    del b["k"]
    assert b.setdefault("k", b"z") == b"v"
    assert a["k"] == b["k"] == b"v"
    with pytest.raises(KeyError, match="^'Invalid key nope'$"):
        a.setdefault("nope")


# ---------------------------------------------------------------------------------------------
# A set's pop: the map's first element, once

def test_a_set_pop_inside_another_pop_takes_the_other_element():
    out = run("""
s = Set(); t = s.fork(); armed = []; got = []
class E(str):
    def __hash__(self):
        if armed and armed.pop():
            got.append(in_thread(t.pop).get("result"))
        return str.__hash__(self)
    def __eq__(self, other):
        if armed and armed.pop():
            got.append(in_thread(t.pop).get("result"))
        return str.__eq__(self, other)
s.add(E("a")); s.add(E("b")); armed[:] = [True]
got.append(s.pop())
print(json.dumps({"got": sorted(map(str, got)), "left": [sorted(s), sorted(t), sorted(s.fork())]}))
""")
    assert out["got"] in (["a"], ["a", "b"])
    if len(out["got"]) == 2:
        assert out["left"] == [[], [], []]


def test_a_set_pop_takes_the_maps_first_element_and_stays_in_insertion_order():
    s = Set()
    words = [f"w{i}" for i in range(500)]
    for w in words:
        s.add(w)
    f = s.fork()
    assert [s.pop() for _ in range(250)] == words[:250]
    assert sorted(f) == sorted(s) == sorted(words[250:])
    with pytest.raises(KeyError, match="pop from an empty set"):
        while True:
            f.pop()
    assert s == f == set() and s.fork() == set()


# ---------------------------------------------------------------------------------------------
# A bounded number of runs of the key's code

WRITES = {
    "set": ("Ex(8, pad=b'1')", "lambda v, k: v.__setitem__(k, b'1')"),
    "setdefault": ("Double(pad=1.0)", "lambda v, k: v.setdefault(k, 1.0)"),
    "pop": ("Obj(pad=())", "lambda v, k: v.pop(k, None)"),
    "add": ("Set(['pad'])", "lambda v, k: v.add(k)"),
    "discard": ("Set(['pad'])", "lambda v, k: v.discard(k)"),
}


@pytest.mark.parametrize("write", WRITES)
def test_a_key_whose_code_makes_another_thread_write_each_time_ends(write):
    make, op = WRITES[write]
    out = run(f"""
v = {make}; other = v.fork(); calls = [0]; op = {op}
class K(str):
    __eq__ = str.__eq__
    def __hash__(self):
        calls[0] += 1
        in_thread(lambda: op(other, f"x{{calls[0]}}"))
        return str.__hash__(self)
op(v, "mine"); op(v, K("mine"))
print(json.dumps({{"calls": calls[0], "in_step": sorted(v) == sorted(other) == sorted(v.fork())}}))
""", timeout=30)
    assert out["in_step"] and 1 <= out["calls"] <= 4, out


# ---------------------------------------------------------------------------------------------
# A rebind or an initialiser that fails changes nothing

def undecodable():
    src = sw.ByteMap()
    src["a"] = 1
    src.set(b"\xff", 2)
    src["z"] = 3
    return src


def short_values():
    src = sw.ByteMapEx(8)
    src["a"] = b"x"
    return src


def own_entry(make):
    return b"1" if make is Ex else 1.0 if make is Double else object()


def contents(view):
    return set(view) if isinstance(view, set) else dict(view)


def write(view, key, value):
    view.add(key) if isinstance(view, set) else view.__setitem__(key, value)


@pytest.mark.parametrize("make, source, error", [
    (Obj, undecodable, UnicodeDecodeError),
    (Ex, undecodable, UnicodeDecodeError),
    (Set, undecodable, UnicodeDecodeError),
    (Obj, short_values, ValueError),
    (Double, short_values, ValueError),
])
def test_a_failed_rebind_changes_nothing(make, source, error, unraisable):
    v = make()
    value = own_entry(make)
    write(v, "mine", value)
    before = contents(v)
    f = v.fork()
    src = source()
    with pytest.raises(error):
        v.rebind(src)
    assert not is_unbound(f) and not is_unbound(v)
    assert contents(v) == contents(f) == before
    # The view still writes its own map, which src does not hear of, and src's writes reach no view.
    write(v, "later", value)
    assert "later" in f and "later" not in src
    src["b"] = b"y" * 8 if isinstance(src, sw.ByteMapEx) else 4
    assert "b" not in v and not unraisable


@pytest.mark.parametrize("make, args, error", [
    (Ex, (8, {"ok": b"1", "long": b"123456789"}), ValueError),
    (Double, ({"ok": 1.0, "bad": "not a number"},), ValueError),
    (Obj, ({"ok": 1, 7: 2},), TypeError),
    (Set, (["ok", 7],), TypeError),
])
def test_a_failed_initialiser_changes_nothing(make, args, error):
    v = make()
    value = own_entry(make)
    write(v, "mine", value)
    before = contents(v)
    f = v.fork()
    with pytest.raises(error):
        v.__init__(*args)
    assert not is_unbound(f) and not is_unbound(v)
    assert contents(v) == contents(f) == contents(v.fork()) == before
    write(v, "later", value)
    assert "later" in f


# ---------------------------------------------------------------------------------------------
# A set fork copies the map, whatever the view's own set holds

@pytest.mark.parametrize("change", ["add", "discard"])
def test_a_set_fork_taken_while_a_write_runs_again_holds_the_map(change):
    out = run(f"""
s = Set(["k"] if {change!r} == "discard" else []); other = s.fork(); n = [0]; forks = []
class E(str):
    __eq__ = str.__eq__
    def __hash__(self):
        n[0] += 1
        if n[0] == 1:
            in_thread(lambda: other.add("w"))
        elif n[0] == 2:
            forks.append(in_thread(s.fork)["result"])
            raise LookupError("the key's code")
        return str.__hash__(self)
try:
    s.{change}(E("k"))
except LookupError:
    pass
held = [sorted(x) for x in forks]
other.add("later")
truth = sorted(s.fork())
print(json.dumps({{"truth": truth, "views": [sorted(x) for x in [s, other] + forks], "held": held}}))
""")
    assert all(view == out["truth"] for view in out["views"]), out
    assert out["held"] == [sorted(set(out["truth"]) - {"later"})]


# ---------------------------------------------------------------------------------------------
# A set's add of an element the map holds changes nothing there

@pytest.mark.parametrize("make, value, read", [
    (lambda: sw.ByteMapEx(8), b"data", lambda m: m["k"]),
    (lambda: sw.ByteMap(), ("held",), lambda m: m["k"]),
], ids=["ByteMapEx", "ByteMap"])
def test_a_set_add_of_a_key_the_map_holds_keeps_its_value(make, value, read):
    m = make()
    m["k"] = value
    s = Set()
    s.rebind(m)
    s.add("k")
    assert read(m) == value and "k" in s
    s.add("n")
    assert "n" in m


# ---------------------------------------------------------------------------------------------
# The model check: threads, views, forks, keys that sleep, raise and write; every view ends as
# the map is, and every value a call returned is one that a write put there, handed out once.

STRESS_OPS = int(os.environ.get("VORDA_STRESS_OPS", "600"))


@pytest.mark.parametrize("family", ["Ex", "Obj", "Set"])
def test_stress_views_against_the_map(family):
    out = run(f"""
family = {family!r}; ops = {STRESS_OPS}
owner = Ex(16) if family == "Ex" else Obj() if family == "Obj" else Set()
views = [owner] + [owner.fork() for _ in range(3)]
lock = threading.Lock()
written, returned, errors, adds = set(), [], [], {{}}
class K(str):
    mode = "sleep"
    def __hash__(self):
        if self.mode == "raise":
            raise LookupError("the key's code")
        if self.mode == "write":
            try:
                other = random.choice(views)
                if family == "Set":
                    other.add(str(self) + "-w")
                else:
                    other[str(self) + "-w"] = b"?" if family == "Ex" else "?"
            except BaseException:
                pass
        time.sleep(0)
        return str.__hash__(self)
    __eq__ = str.__eq__
def key(rng):
    k = K(f"k{{rng.randrange(12)}}")
    k.mode = rng.choice(["sleep"] * 6 + ["raise", "write"])
    return k
def work(seed):
    rng = random.Random(seed)
    for i in range(ops):
        v = rng.choice(views)
        if rng.random() < 0.05:
            with lock:
                views.append(v.fork())
            continue
        k = key(rng)
        value = f"{{seed}}:{{i}}"
        try:
            r = rng.random()
            if family == "Set":
                if r < 0.5:
                    v.add(k)
                    with lock:
                        adds[str(k)] = adds.get(str(k), 0) + 1
                elif r < 0.8:
                    returned.append(v.pop())
                else:
                    v.discard(k)
                continue
            stored = value.encode() if family == "Ex" else value
            if r < 0.4:
                v[k] = stored; written.add(value)
            elif r < 0.6:
                got = v.setdefault(k, stored)
                written.add(value)
                returned.append(("d", got.decode() if family == "Ex" else got, value))
            else:
                got = v.pop(k, None)
                if got is not None:
                    returned.append(("p", got.decode() if family == "Ex" else got, value))
        except LookupError:
            pass
        except KeyError as e:
            if family != "Set":
                errors.append(repr(e))
        except BaseException as e:
            errors.append(repr(e))
threads = [threading.Thread(target=work, args=(s,)) for s in range(6)]
for t in threads: t.start()
for t in threads: t.join()
truth = owner.fork()
in_step = all((set(v) if family == "Set" else dict(v)) == (set(truth) if family == "Set" else dict(truth)) for v in views)
if family == "Set":
    popped = {{}}
    for x in map(str, returned):
        popped[x] = popped.get(x, 0) + 1
    # An element leaves by pop at most as often as it was added (a write-mode key adds its own).
    twice = [x for x, n in popped.items() if not x.endswith("-w") and n > adds.get(x, 0)]
    print(json.dumps({{"errors": errors[:5], "in_step": in_step, "twice": len(twice),
                       "foreign": [], "kept_and_popped": 0}}))
else:
    final = [x.decode() if family == "Ex" else x for x in truth.values()]
    pops = [got for kind, got, _ in returned if kind == "p" and got != "?"]
    foreign = [got for kind, got, own in returned if got not in written and got not in (own, "?")]
    print(json.dumps({{"errors": errors[:5], "in_step": in_step, "twice": len(pops) - len(set(pops)),
                       "foreign": foreign[:5], "kept_and_popped": len(set(pops) & set(final))}}))
""", timeout=240)
    assert out == {"errors": [], "in_step": True, "twice": 0, "foreign": [], "kept_and_popped": 0}
