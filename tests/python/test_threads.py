"""vorda.bytemap.slotwell under threads: Python code that runs inside an operation (a key's __hash__
or __eq__, a finaliser, a set element's comparison in another view's callback) lets other threads
run their own operations meanwhile. Each case runs in a fresh interpreter with a short switch
interval, so the threads interleave inside those operations, and with a timeout."""
import json

import pytest

from conftest import run_python

BUSY = "the map cannot change while its change callbacks run"

PRELUDE = """
import json, sys, threading, time
sys.setswitchinterval(1e-6)
import vorda.bytemap.slotwell as sw

class K(str):
    # A key whose hash and comparison run Python code, so a thread switch can happen inside them.
    def __hash__(self):
        return str.__hash__(self)
    def __eq__(self, other):
        return str.__eq__(self, other)

def run_threads(*targets):
    errors = []
    def guarded(target):
        try:
            target()
        except BaseException as e:
            errors.append(repr(e))
    threads = [threading.Thread(target=guarded, args=(t,)) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors
"""


def run(code, timeout=60):
    proc = run_python(PRELUDE + code, check=False, timeout=timeout)
    assert proc.returncode == 0, f"exit status {proc.returncode}:\n{proc.stdout}\n{proc.stderr}"
    return json.loads(proc.stdout.splitlines()[-1])


def test_threads_writing_their_own_views_with_python_hashes():
    # Each thread's scopes open inside the key's __hash__; other threads push theirs meanwhile.
    # A few rounds, since one round of three threads meets the fault only now and then.
    assert run("""
def work():
    v = sw.BoundByteMapEx(8)
    for i in range(3000):
        v[K("k%d" % (i % 30))] = b"x"
    assert v == {"k%d" % i: b"x" for i in range(30)}
print(json.dumps([e for _ in range(10) for e in run_threads(work, work, work)]))
""") == []


# Per family: a writer view w of a new map, one step i of a thread that writes through w, and one
# store of a given key through w; values (and for the set view the elements) are instances of Tracked, whose count of
# live instances tells whether every value a view let go of was released.
COUNT_MADE = """
import gc
made = [0]
_Tracked = Tracked
class Tracked(_Tracked):
    def __new__(cls, *args):
        made[0] += 1
        return super().__new__(cls, *args)
"""

FAMILIES = {
    "BoundByteMapEx": """
class Tracked(bytearray):
    def __del__(self): freed.append(1)
def make():
    return sw.BoundByteMapEx(8)
def step(w, i):
    key = K("k%d" % (i % 30))
    if i % 7 == 6:
        w.pop(key, None)
    else:
        w[key] = Tracked(b"%07d" % i)
def store(w, key):
    w[key] = b"v"
""",
    "BoundByteMapExDouble": """
class Tracked(float):
    def __del__(self): freed.append(1)
def make():
    return sw.BoundByteMapExDouble()
def step(w, i):
    key = K("k%d" % (i % 30))
    if i % 7 == 6:
        w.pop(key, None)
    else:
        w[key] = Tracked(i)
def store(w, key):
    w[key] = 1.0
""",
    "BoundByteMap": """
class Tracked:
    def __del__(self): freed.append(1)
def make():
    return sw.BoundByteMap()
def step(w, i):
    key = K("k%d" % (i % 30))
    if i % 7 == 6:
        w.pop(key, None)
    else:
        w[key] = Tracked()
def store(w, key):
    w[key] = None
""",
    "BoundByteSet": """
class Tracked(K):
    def __hash__(self):
        return str.__hash__(self)
    def __del__(self): freed.append(1)
def make():
    return sw.BoundByteSet()
def step(w, i):
    if i % 50 == 49:
        w.clear()
    elif i % 7 == 6:
        w.discard(K("k%d" % (i % 30)))
    else:
        w.add(Tracked("k%d" % (i % 30)))
def store(w, key):
    w.add(key)
""",
}


@pytest.mark.parametrize("family", FAMILIES)
def test_threads_with_views_of_their_own(family):
    # No thread's write is refused for what another thread's callbacks do, every follower stays in
    # step with its writer, and Tracked instances made minus those finalised is what the writer
    # views still hold: nothing that one thread's callbacks let go of waits for good because
    # another thread was inside an operation of its own meanwhile.
    outcome = run("freed = []\n" + FAMILIES[family] + COUNT_MADE + """
views = []
def work():
    w = make()
    views.append((w, w.fork()))
    for i in range(2000):
        step(w, i)

errors = run_threads(*[work] * 4)
gc.collect()
print(json.dumps({"errors": errors, "in step": all(w == f for w, f in views),
                  "live": made[0] - len(freed), "held": sum(len(w) for w, _ in views)}))
""")
    assert outcome["errors"] == [] and outcome["in step"]
    assert outcome["live"] == outcome["held"]


@pytest.mark.parametrize("family", FAMILIES)
def test_scopes_of_two_threads_that_close_out_of_order(family):
    # A's store is inside its key's __hash__ when B's starts, and ends first; B's ends after. Then
    # the main thread's own views write as if nothing had happened: not refused, and what they let
    # go of is released.
    outcome = run("freed = []\n" + FAMILIES[family] + COUNT_MADE + """
a_in, b_in, a_done = threading.Event(), threading.Event(), threading.Event()
class Stalls(K):
    def __hash__(self):
        if self == "a":
            a_in.set()
            b_in.wait()
        elif self == "b":
            b_in.set()
            a_done.wait()
        return str.__hash__(self)
def a():
    store(make(), Stalls("a"))
    a_done.set()
def b():
    a_in.wait()
    store(make(), Stalls("b"))
errors = run_threads(a, b)
w = make()
f = w.fork()
for i in range(100):
    step(w, i)
gc.collect()
print(json.dumps({"errors": errors, "in step": w == f, "live": made[0] - len(freed), "held": len(w)}))
""")
    assert outcome["errors"] == [] and outcome["in step"]
    assert outcome["live"] == outcome["held"]


def test_a_write_of_a_map_whose_callback_runs_in_another_thread_waits_for_it():
    # Thread A's discard reaches f's callback, where f's element compares itself in Python code;
    # meanwhile thread B adds through a third view of the same map. B's write waits for A's walk
    # of the map to end instead of being refused or changing the map under it.
    assert run("""
inside = threading.Event()
class Slow(K):
    def __hash__(self):
        return str.__hash__(self)
    def __eq__(self, other):
        inside.set()
        time.sleep(0.2)
        return str.__eq__(self, other)
v = sw.BoundByteSet()
f = v.fork()
g = v.fork()
f.add(Slow("a"))
order = []
def discard():
    v.discard("a")
    order.append("discarded")
def add():
    inside.wait()
    g.add("b")
    order.append("added")
errors = run_threads(discard, add)
print(json.dumps([errors, order, sorted(v), sorted(f), sorted(g)]))
""") == [[], ["discarded", "added"], ["b"], ["b"], ["b"]]


def test_two_threads_that_would_wait_for_each_other_refuse_one_write():
    # A's callback on map M writes map N while B's callback on N writes M: one of the two writes
    # is refused, the other waits for the refused one's walk to end and goes through.
    outcome = run("""
in_m, in_n = threading.Event(), threading.Event()
results = {}
def comparer(name, mine, theirs, delay, write):
    # Each writes once both are inside their walks, the second a little later, and stays inside
    # its walk a while after its write.
    class Waits(K):
        def __hash__(self):
            return str.__hash__(self)
        def __eq__(self, other):
            mine.set()
            theirs.wait()
            time.sleep(delay)
            try:
                write()
                results[name] = "written"
            except RuntimeError as e:
                results[name] = str(e)
            time.sleep(0.3)
            return str.__eq__(self, other)
    return Waits
m, n = sw.BoundByteSet(), sw.BoundByteSet()
mf, nf = m.fork(), n.fork()
mf.add(comparer("A", in_m, in_n, 0, lambda: n.add("from A"))("a"))
nf.add(comparer("B", in_n, in_m, 0.1, lambda: m.add("from B"))("b"))
errors = run_threads(lambda: m.discard("a"), lambda: n.discard("b"))
print(json.dumps([errors, sorted(results.values()), m == mf, n == nf]))
""")
    assert outcome == [[], [BUSY, "written"], True, True]


def test_a_child_forked_while_another_thread_is_inside_a_callback_writes_its_maps():
    # The thread inside the walk does not exist in the child: the child's writes neither wait
    # for it nor are refused because of it.
    assert run("""
import os
inside, done = threading.Event(), threading.Event()
class Stalls(K):
    def __hash__(self):
        return str.__hash__(self)
    def __eq__(self, other):
        inside.set()
        done.wait()
        return str.__eq__(self, other)
v = sw.BoundByteSet()
f = v.fork()
f.add(Stalls("a"))
t = threading.Thread(target=lambda: v.discard("a"))
t.start()
inside.wait()
import warnings
warnings.simplefilter("ignore", DeprecationWarning)
pid = os.fork()
if pid == 0:
    try:
        v.add("child")
        os._exit(0 if "child" in f else 2)
    except BaseException:
        os._exit(1)
_, status = os.waitpid(pid, 0)
done.set()
t.join()
print(json.dumps([os.waitstatus_to_exitcode(status), sorted(v), sorted(f)]))
""", timeout=30) == [0, [], []]
