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

# An element whose comparison says it began (inside) and waits to be let go (release): a walk of
# its map by another thread that reaches it lasts as long as the test wants.
inside, release = threading.Event(), threading.Event()
class Stalls(K):
    def __hash__(self):
        return str.__hash__(self)
    def __eq__(self, other):
        inside.set()
        release.wait()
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
inside, compared = threading.Event(), threading.Event()
class Slow(K):
    def __hash__(self):
        return str.__hash__(self)
    def __eq__(self, other):
        inside.set()
        time.sleep(0.2)
        compared.set()
        return str.__eq__(self, other)
v = sw.BoundByteSet()
f = v.fork()
g = v.fork()
f.add(Slow("a"))
seen = []
def discard():
    v.discard("a")
def add():
    inside.wait()
    g.add("b")
    # Whether the comparison inside A's walk had ended when B's write went through.
    seen.append(compared.is_set())
errors = run_threads(discard, add)
print(json.dumps([errors, seen, sorted(v), sorted(f), sorted(g)]))
""") == [[], [True], ["b"], ["b"], ["b"]]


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


# A write whose own Python code (the key's __hash__, a value's __float__) lets another thread start
# a walk of the same map waits for that walk before it changes the map. The main thread's write
# reaches f, whose key Slow("y") collides with "x" and sleeps in its comparison; thread A's write
# through g runs its Python code until the main thread is inside that walk, then changes the map
# (which then grows: the walk's table would be freed under it) and allocates over freed memory.
# Afterwards every view holds what the map holds.
WALKED = """
inside = threading.Event()
landed = []  # whether thread A's change reached v while the walk was under way
class Slow(str):
    def __hash__(self):
        return hash("x")
    def __eq__(self, other):
        if type(other) is str and other == "x" and not inside.is_set():
            inside.set()
            time.sleep(0.3)
            landed.append("z" in v or "x" not in v)
        return str.__eq__(self, other)
class Waits(str):
    # Waits in its nth hash: the one of the write's own step (a literal or set() around it hash
    # it before).
    def __new__(cls, text, nth=1):
        made = super().__new__(cls, text)
        made.nth = nth
        return made
    def __hash__(self):
        self.nth -= 1
        if self.nth == 0:
            inside.wait()
        return str.__hash__(self)
class WaitsNumber:
    def __float__(self):
        inside.wait()
        return 2.0
    def __eq__(self, other):
        return other == 2.0
"""

WALKED_FAMILIES = {
    "BoundByteMapEx": ("sw.BoundByteMapEx(8)", "b'1'", "b'2'"),
    "BoundByteMapExDouble": ("sw.BoundByteMapExDouble()", "1.0", "2.0"),
    "BoundByteMap": ("sw.BoundByteMap()", "'1'", "'2'"),
    "BoundByteSet": ("sw.BoundByteSet()", None, None),
}


@pytest.mark.parametrize("family, change, result", [
    ("BoundByteMapEx", "g.__setitem__(Waits('z'), b'2')", None),
    ("BoundByteMapEx", "g.update({Waits('z', 2): b'2'})", None),
    ("BoundByteMapEx", "g.setdefault(Waits('z'), b'2')", "b'2'"),
    ("BoundByteMapEx", "g.pop(Waits('x'))", "b'1'"),
    ("BoundByteMapExDouble", "g.__setitem__('z', WaitsNumber())", None),
    ("BoundByteMapExDouble", "g.pop(Waits('x'))", "1.0"),
    ("BoundByteMap", "g.__setitem__(Waits('z'), '2')", None),
    ("BoundByteMap", "g.pop(Waits('x'))", "'1'"),
    ("BoundByteSet", "g.add(Waits('z'))", None),
    ("BoundByteSet", "g.update([Waits('z', 2)])", None),
    ("BoundByteSet", "g.discard(Waits('x'))", None),
])
def test_a_write_waits_for_a_walk_that_began_during_its_own_python_code(family, change, result):
    make, one, two = WALKED_FAMILIES[family]
    is_set = one is None
    outcome = run(WALKED + f"""
is_set = {is_set}
def contents(view):
    if is_set:
        return sorted(map(str, view))
    return sorted((str(k), v) for k, v in dict.items(view))
def truth(view):
    if not is_set:
        return view.fork()
    t = sw.BoundByteSet()
    t.rebind(view)
    return t
v = {make}
f, g = v.fork(), v.fork()
if is_set:
    f.add(Slow("y"))
    for j in range(30):
        v.add("q%d" % j)
else:
    f[Slow("y")] = {one}
    for j in range(30):
        v["q%d" % j] = {one}
got = []
def a():
    got.append(repr({change}))
    junk = sw.ByteMapEx(8, 64)
    for i in range(20):
        junk.set("J%d" % i, b"JJJJJJJJ")
t = threading.Thread(target=a)
t.start()
time.sleep(0.1)
if is_set:
    v.add("x")
else:
    v["x"] = {one}
t.join()
views = [v, f, g, truth(v)]
print(json.dumps([landed, got, [contents(w) == contents(views[-1]) for w in views]]))
""")
    assert outcome == [[False], [repr(None) if result is None else result], [True] * 4]


def test_threads_writing_one_map_through_their_views_stay_in_step():
    # Keys whose hash and comparison let other threads run: each write's own Python code meets
    # the other threads' walks of the map. No error reaches a writer, and every view ends holding
    # what the map holds.
    outcome = run("""
class Yields(str):
    def __hash__(self):
        time.sleep(0)
        return str.__hash__(self)
    def __eq__(self, other):
        time.sleep(0)
        return str.__eq__(self, other)
owner = sw.BoundByteMapEx(8)
views = [owner.fork() for _ in range(4)]
def work(view, n):
    for i in range(3000):
        key = Yields("k%d" % ((i * 7 + n) % 40))
        if i % 3 == 2:
            view.pop(key, None)
        else:
            view[key] = b"%d" % n
errors = run_threads(*[lambda v=v, n=n: work(v, n) for n, v in enumerate(views)])
truth = owner.fork()
print(json.dumps([errors, [dict(v) == dict(truth) for v in [owner] + views]]))
""", timeout=120)
    assert outcome == [[], [True] * 5]


# The interpreter ends while daemon threads of the package still wait or walk: the exit neither
# waits for them nor for the synchronisation they wait on. Stalls("a") in f's set stalls a daemon
# thread's walk of the map for good; each row adds what else runs at the exit.
STALLED = """
v = sw.BoundByteSet()
f, g = v.fork(), v.fork()
f.add(Stalls("a"))
threading.Thread(target=lambda: v.discard("a"), daemon=True).start()
inside.wait()
"""


@pytest.mark.parametrize("rest", [
    # a second daemon thread waits to write the map
    "threading.Thread(target=lambda: g.add('b'), daemon=True).start(); time.sleep(0.2)",
    # daemon threads keep writing views of other maps
    "def busy():\n    w = sw.BoundByteMapEx(8)\n    x = w.fork()\n    while True:\n        w[K('k')] = b'1'\n"
    "for _ in range(3):\n    threading.Thread(target=busy, daemon=True).start()\ntime.sleep(0.2)",
])
def test_the_interpreter_ends_while_daemon_threads_wait_or_walk(rest):
    proc = run_python(PRELUDE + STALLED + rest + "\nprint('ended')\n", check=False, timeout=30)
    assert proc.returncode == 0 and proc.stdout.splitlines()[-1] == "ended", proc.stderr


# A write that waits for another thread's walk runs the main thread's signal handlers meanwhile.
# A handler that raises makes the write fail with its exception and change nothing; one that
# returns lets the write go on once the walk is over. Here the handler ends the walk itself, so a
# wait deaf to signals would wait for good.
@pytest.mark.parametrize("change", ["g.add('b')", "d['b'] = b'2'", "d.pop('x')", "d.clear()"])
@pytest.mark.parametrize("raises", [True, False])
def test_a_wait_for_another_threads_walk_runs_signal_handlers(change, raises):
    outcome = run(f"""
import signal
class Interrupted(Exception):
    pass
def handler(signum, frame):
    release.set()
    if {raises}:
        raise Interrupted()
signal.signal(signal.SIGALRM, handler)
# A dict view and set views share one map: the walk of v's discard stalls in f.
d = sw.BoundByteMapEx(8)
v = sw.BoundByteSet()
v.rebind(d)
f, g = v.fork(), v.fork()
d["x"] = b"1" * 8
f.add(Stalls("a"))
t = threading.Thread(target=lambda: v.discard("a"))
t.start()
inside.wait()
# What the views hold once the discard alone has gone through: the walk goes on as soon as the
# handler has run, so the views are compared only after it has ended.
discarded = [sorted(k for k in g if k != "a"), sorted((k, w) for k, w in d.items() if k != "a")]
signal.setitimer(signal.ITIMER_REAL, 0.2)
try:
    {change}
    outcome = "done"
except Interrupted:
    outcome = "interrupted"
t.join()
if outcome == "interrupted" and [sorted(g), sorted(d.items())] != discarded:
    outcome = "changed"
truth = sw.BoundByteSet()
truth.rebind(v)
print(json.dumps([outcome, sorted(g) == sorted(f) == sorted(truth) == sorted(d)]))
""", timeout=30)
    assert outcome == ["interrupted" if raises else "done", True]


# A plain map's write that waits for another thread's walk of its map runs signal handlers too.
# Here the handler gives the waiting object a new map of its own (a second __init__; the old map
# is freed once the walk is over), with a key of the old one, and ends the walk: the write goes to
# the map that the object holds once the wait is over, never to the one it held when it began.
@pytest.mark.parametrize("change, outcome, size", [
    ("p.set('b', obj); result = p.get('b') is obj", True, 2),
    ("p.set_addr('b', 7); result = p.get_addr('b')", 7, 2),
    ("result = p.pop('a')", 9, 0),
    ("p.capacity = 128; result = p.capacity", 128, 1),
    ("p.salt = 5; result = p.salt", 5, 1),
])
def test_a_plain_write_goes_to_the_map_its_object_holds_after_a_wait(change, outcome, size):
    result = run(f"""
import signal
def handler(signum, frame):
    p.__init__()
    p.set_addr("a", 9)
    release.set()
signal.signal(signal.SIGALRM, handler)
p = sw.ByteMap()
v = sw.BoundByteSet()
v.rebind(p)
f = v.fork()
f.add(Stalls("a"))
t = threading.Thread(target=lambda: v.discard("a"))
t.start()
inside.wait()
obj = object()
signal.setitimer(signal.ITIMER_REAL, 0.2)
{change}
t.join()
print(json.dumps([result, len(p), sorted(f), sorted(v)]))
""", timeout=30)
    assert result == [outcome, size, [], []]


# ---------------------------------------------------------------------------------------------
# What a get keeps once its thread or interpreter has ended

# Each thread does one get of a 64 KiB value and ends; what the threads made is gone once they are.
GETS_OF_ENDED_THREADS = """
import tracemalloc
m = sw.ByteMapEx(1 << 16)
m["k"] = bytes(1 << 16)
results = []
def one_get():
    results.append(m["k"])
tracemalloc.start()
before = tracemalloc.get_traced_memory()[0]
for _ in range(THREADS // 20):
    run_threads(*[one_get] * 20)
counts = {sys.getrefcount(r) - 1 for r in results}   # the list's reference alone
results.clear()
print(json.dumps([sorted(counts), (tracemalloc.get_traced_memory()[0] - before) >> 16]))
"""


def test_a_threads_last_get_is_released_when_the_thread_ends():
    counts, values_left = run("THREADS = 300\n" + GETS_OF_ENDED_THREADS)
    assert counts == [1]
    assert values_left < 8  # a few buffers of the interpreter's own, not one value per thread


# A get inside an interpreter that ends (one of its own: the package loads in one interpreter per
# process, never in this one here): its result goes with the interpreter.
GET_IN_AN_ENDED_INTERPRETER = """
import _interpreters, tracemalloc
tracemalloc.start()
before = tracemalloc.get_traced_memory()[0]
interp = _interpreters.create(_interpreters.new_config("legacy"))
failed = _interpreters.exec(interp, "import vorda.bytemap.slotwell as sw\\n"
                                    "m = sw.ByteMapEx(1 << 24)\\nm['k'] = bytes(1 << 24)\\nm['k']")
_interpreters.destroy(interp)
assert failed is None, failed
print((tracemalloc.get_traced_memory()[0] - before) >> 20)
"""


def test_a_get_in_an_interpreter_that_ended_keeps_nothing():
    mib_left = int(run_python(GET_IN_AN_ENDED_INTERPRETER, timeout=60).stdout)
    assert mib_left < 8  # the value is 16 MiB
