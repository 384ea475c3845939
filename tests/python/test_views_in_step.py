"""Bound views stay in step with their map on every exit path of a write, whatever another thread
does while the write's key runs Python code (__hash__, __eq__). Each case runs in a fresh
interpreter with a short switch interval and a timeout; the map is read back through a new view
made after everything else (truth), and every view must hold what it holds."""
import json

import pytest

from conftest import run_python

PRELUDE = """
import json, signal, sys, threading, time
sys.setswitchinterval(1e-6)
import vorda.bytemap.slotwell as sw

FAMILIES = {
    "ex": (lambda: sw.BoundByteMapEx(8), b"1", b"2"),
    "double": (lambda: sw.BoundByteMapExDouble(), 1.0, 2.0),
    "object": (lambda: sw.BoundByteMap(), "1", "2"),
    "set": (lambda: sw.BoundByteSet(), None, None),
}

def contents(view):
    if isinstance(view, set):
        return sorted(map(str, view))
    return sorted((str(k), repr(v)) for k, v in dict.items(view))

def truth(view):
    t = type(view).__new__(type(view))
    t.rebind(view)
    return t

def in_step(*views):
    t = truth(views[0])
    return [contents(v) == contents(t) for v in views]
"""


def run(code, timeout=60):
    proc = run_python(PRELUDE + code, check=False, timeout=timeout)
    assert proc.returncode == 0, f"exit status {proc.returncode}:\n{proc.stdout}\n{proc.stderr}"
    return json.loads(proc.stdout.splitlines()[-1])


# The writer's key stalls in its first comparison while another thread changes the same key
# through another view, completely: that write's callbacks are over before the writer asks its
# map whether it may change, so nothing makes the writer wait, yet what its own step did or
# missed is out of date.
MEANWHILE = {
    "set": ["g.add('k')", "g.discard('k')", "g.remove('k')", "g.pop()", "g.clear()", "p.set('k', b'2' * 8)",
            "p.pop('k')"],
    "dict": ["g['k'] = two", "g.pop('k')", "g.clear()", "g.setdefault('j', two)", "p.pop('k')"],
}
WRITES = {
    "set": ["s.add(key)", "s.discard(key)", "s.update([key])"],
    "dict": ["s[key] = two", "s.pop(key, None)", "s.update({key: one})", "s.sync(key)"],
}
CASES = [(family, write, change)
         for family in ("ex", "double", "object", "set")
         for kind in ["set" if family == "set" else "dict"]
         for write in WRITES[kind] for change in MEANWHILE[kind]]


@pytest.mark.parametrize("family, write, change", CASES)
def test_a_write_that_went_through_while_the_key_ran_is_seen(family, write, change):
    outcome = run(f"""
make, one, two = FAMILIES[{family!r}]
inside, release = threading.Event(), threading.Event()
class Stalls(str):
    __hash__ = str.__hash__
    def __eq__(self, other):
        if not inside.is_set():
            inside.set()
            release.wait()
        return str.__eq__(self, other)
p = sw.ByteMapEx(8)  # owns the map; its own writes reach the views as any other's
s = make()
s.rebind(p)
if one is None:
    s.add("k")
else:
    s["k"] = one
g = s.fork()
key = Stalls("k")
errors = []
def other():
    inside.wait()
    try:
        exec({change!r})
    except Exception as e:
        errors.append(repr(e))
    release.set()
t = threading.Thread(target=other)
t.start()
exec({write!r})
t.join()
print(json.dumps([errors, in_step(s, g)]))
""")
    assert outcome == [[], [True, True]]


# The same with a miss: the writer's lookup of "k" compares another key filed under the same hash
# ("x"), whose comparison stalls, while another thread's write puts "k" into the writer's
# container in a slot that the lookup has passed already (the one a removed key left). The
# lookup then misses "k", which the map holds: the removal must still take and return it.
@pytest.mark.parametrize("family, removal", [
    ("ex", "s.pop('k')"), ("double", "s.pop('k', None)"), ("object", "s.pop('k')"), ("set", "s.remove('k')"),
])
def test_a_removal_whose_lookup_missed_an_entry_that_arrived_meanwhile_takes_it(family, removal):
    outcome = run(f"""
make, one, two = FAMILIES[{family!r}]
inside, release = threading.Event(), threading.Event()
armed = False
class Collides(str):
    def __hash__(self):
        return hash("k")
    def __eq__(self, other):
        if armed and str.__eq__(self, "x") and not inside.is_set():
            inside.set()
            release.wait()
        return str.__eq__(self, other)
    __ne__ = str.__ne__
s = make()
g = s.fork()
if one is None:
    s.update([Collides("w"), Collides("x")])
    s.discard(Collides("w"))
else:
    s.update({{Collides("w"): one, Collides("x"): one}})
    s.pop(Collides("w"))
armed = True
def other():
    inside.wait()
    g.add("k") if one is None else g.__setitem__("k", two)
    release.set()
t = threading.Thread(target=other)
t.start()
try:
    got = repr({removal})
except Exception as e:
    got = type(e).__name__
t.join()
print(json.dumps([got, in_step(s, g)]))
""")
    assert outcome == [{"ex": "b'2'", "double": "2.0", "object": "'2'", "set": "None"}[family], [True, True]]


# A write whose step waits for another thread's walk runs again after it; the key's __hash__
# raises on that second run, or a signal handler raises there. The write ends with that error,
# and the writer holds what the map holds, not what the first run did.
AGAIN = {
    "add": ("set", "g.add(key)"),
    "discard": ("set", "g.discard(key)"),
    "dict set": ("ex", "g[key] = b'1'"),
    "dict pop": ("ex", "g.pop(key)"),
}


@pytest.mark.parametrize("write", sorted(AGAIN))
@pytest.mark.parametrize("second_run", ["raise ValueError('second run')", "signal.raise_signal(signal.SIGINT)"])
def test_a_step_that_raises_when_it_runs_again_leaves_the_writer_in_step(write, second_run):
    family, call = AGAIN[write]
    outcome = run(f"""
make, one, two = FAMILIES[{family!r}]
inside, release = threading.Event(), threading.Event()
class Stalls(str):
    __hash__ = str.__hash__
    def __eq__(self, other):
        inside.set()
        release.wait()
        return str.__eq__(self, other)
calls = 0
class SecondRunRaises(str):
    def __hash__(self):
        global calls
        calls += 1
        if calls == 1:
            # another thread's walk of the map stalls in f's element: this write waits for it
            threading.Thread(target=lambda: v.discard("a") if one is None else v.pop("a")).start()
            inside.wait()
            threading.Timer(0.2, release.set).start()
            return str.__hash__(self)
        {second_run}
    __eq__ = str.__eq__
v = make()
f, g = v.fork(), v.fork()
# g holds "y" besides: an empty container would take its second run without any hash
if one is None:
    f.add(Stalls("a"))
    g.update(["x", "y"] if {write!r} == "discard" else ["y"])
else:
    f[Stalls("a")] = one
    g.update({{"x": one, "y": one}} if {write!r} == "dict pop" else {{"y": one}})
key = SecondRunRaises("x")
try:
    {call}
    raised = None
except BaseException as e:
    raised = type(e).__name__
release.wait()
while [t for t in threading.enumerate() if t is not threading.main_thread()]:
    time.sleep(0.01)
print(json.dumps([raised, in_step(v, f, g)]))
""")
    expected = "ValueError" if "ValueError" in second_run else "KeyboardInterrupt"
    assert outcome == [expected, [True] * 3]


# A key whose comparison reinitialises or rebinds the very view that writes it: the write ends on
# the map the view follows then, and the view holds what that map holds.
@pytest.mark.parametrize("family", ["ex", "set"])
@pytest.mark.parametrize("change", ["s.__init__()", "s.rebind(other)"])
def test_a_write_whose_key_moves_its_own_view_ends_in_step(family, change):
    outcome = run(f"""
make, one, two = FAMILIES[{family!r}]
other = make()
if one is None:
    other.add("o")
else:
    other["o"] = one
once = []
class Moves(str):
    __hash__ = str.__hash__
    def __eq__(self, o):
        if not once:
            once.append(1)
            {change}
        return str.__eq__(self, o)
s = make()
if one is None:
    s.add("k")
    s.add(Moves("k"))
else:
    s["k"] = one
    s[Moves("k")] = two
print(json.dumps([contents(s), in_step(s, other)]))
""")
    held, same = outcome
    assert "k" in str(held) and same[0]


# A set view's fork copies one state of the view while another thread writes it through another
# view, and the elements' __hash__ is Python code.
def test_a_set_fork_copies_one_state_while_another_thread_writes():
    outcome = run("""
class H(str):
    def __hash__(self):
        return str.__hash__(self)
s = sw.BoundByteSet()
for i in range(200):
    s.add(H("e%d" % i))
w = s.fork()
stop = threading.Event()
def churn():
    i = 0
    while not stop.is_set():
        w.add(H("x%d" % (i % 50)))
        w.discard(H("x%d" % ((i + 25) % 50)))
        i += 1
t = threading.Thread(target=churn)
t.start()
errors, sizes = [], set()
for _ in range(300):
    try:
        sizes.add(len(s.fork()) >= 200)
    except Exception as e:
        errors.append(repr(e))
stop.set()
t.join()
print(json.dumps([errors[:3], sorted(sizes), in_step(s, w, s.fork())]))
""", timeout=120)
    assert outcome == [[], [True], [True] * 3]


# A fork taken while another thread is inside the map's callbacks: in the child that walk never
# ends, so the views it had not passed yet keep the entry the map no longer holds. Each reads the
# map again through rebind to its own map.
def test_views_that_a_walk_left_behind_at_a_fork_read_the_map_again_through_rebind():
    outcome = run("""
import os, warnings
warnings.simplefilter("ignore", DeprecationWarning)
inside, done = threading.Event(), threading.Event()
class Stalls(str):
    __hash__ = str.__hash__
    def __eq__(self, other):
        inside.set()
        done.wait()
        return str.__eq__(self, other)
v = sw.BoundByteSet()
f, g, h = v.fork(), v.fork(), v.fork()
f.add(Stalls("a"))
t = threading.Thread(target=lambda: v.discard("a"))
t.start()
inside.wait()
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    before = [sorted(map(str, x)) for x in (v, f, g, h)]
    for x in (f, g, h):
        x.rebind(x)
    os.write(w, json.dumps([before, in_step(v, f, g, h)]).encode())
    os._exit(0)
os.close(w)
with os.fdopen(r) as pipe:
    child = json.loads(pipe.read())
os.waitpid(pid, 0)
done.set()
t.join()
print(json.dumps(child))
""", timeout=30)
    assert outcome == [[[], ["a"], ["a"], ["a"]], [True] * 4]
