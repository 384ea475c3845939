"""AllocatorConfigContext across threads, out of order and across a fork.

Each setting a context writes behaves as a stack of the contexts that are inside: leaving one takes
out its own entry wherever it stands, the value in force is the one of the innermost entry still
there, and once all are left the setting is the one from before the first entry. A forked child
keeps only the entries of the thread that forked.

Every case runs in a fresh interpreter with a timeout; the steps of each thread are handed to it one
at a time, so the order is the table's.
"""
import json
import os

import pytest

from conftest import run_python

TESTS = os.path.dirname(os.path.abspath(__file__))

# The contexts of the cases and what each writes (the names are those of the `state()` keys).
OVERRIDES = {
    "S": {"shared": True},  # AP_SHARED
    "N": {"shared": False, "heap.autopage_capacity": 3 << 16, "shm.autopage_capacity": 3 << 16},
    "L": {"shared": True, "locked": False, "heap.autopage_capacity": 5 << 16,
          "shm.autopage_capacity": 5 << 16},
}

RUNNER = """
import ctypes, json, os, queue, signal, sys, threading
sys.path.insert(0, {tests!r})
import test_grantledger
import vorda.allocator_protocol.grantledger as g

signal.alarm(60)
CONTEXTS = {{"S": g.AP_SHARED,
            "N": g.AllocatorConfigContext(shared=False, autopage_capacity=3 << 16),
            "L": g.AllocatorConfigContext(shared=True, locked=False, autopage_capacity=5 << 16)}}

def record():
    # the root as it is now: a forked child makes a root of its own at its first shared allocation
    test_grantledger.ROOT = ctypes.c_void_p.from_address(test_grantledger.SHAREGATE).value
    return dict(test_grantledger.state(), block_shm=bool(g.AllocatorProtocol(8).with_shm))

def step(what, name):
    context = CONTEXTS[name]
    try:
        context.__enter__() if what == "enter" else context.__exit__(None, None, None)
    except Exception as e:
        return repr(e)

class Actor(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.todo, self.done = queue.Queue(), queue.Queue()
        self.start()

    def run(self):
        while True:
            self.done.put(step(*self.todo.get()))

    def do(self, what, name):
        self.todo.put((what, name))
        return self.done.get(timeout=20)

actors = {{}}
def run(steps):
    out = []
    for who, what, name in steps:
        if who == "main":
            error = step(what, name)
        else:
            error = actors.setdefault(who, Actor()).do(what, name)
        out.append([error, record()])
    return out

plan = json.loads({plan!r})
result = {{"base": record(), "before": run(plan["before"])}}
if "child" in plan:
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        signal.alarm(10)
        os.close(r)
        with os.fdopen(w, "w") as out:
            json.dump([[None, record()]] + run(plan["child"]), out)
        os._exit(0)
    os.close(w)
    with os.fdopen(r) as got:
        result["child"] = json.load(got)
    result["child_exit"] = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    result["after"] = [[None, record()]] + run(plan["after"])
print(json.dumps(result))
"""


def run(plan):
    out = run_python(RUNNER.format(tests=TESTS, plan=json.dumps(plan)), timeout=90)
    return json.loads(out.stdout)


def expected(base, entered, child=False):
    """The state with the overrides of the contexts inside, the innermost (last entered) winning.
    A forked child's own root starts from its defaults, not from the overrides in force at the
    fork, so a child is compared without the root's fields."""
    out = dict(base)
    for _, name in entered:
        out.update(OVERRIDES[name])
    out["block_shm"] = out["shared"]
    return without_root(out) if child else out


def without_root(state):
    return {k: v for k, v in state.items() if not k.startswith("shm.")}


def check(base, records, steps, entered, child=False):
    """Each step succeeded and left the state the stack of entries gives; returns the entries."""
    assert len(records) == len(steps)
    for (who, what, name), (error, got) in zip(steps, records):
        assert error is None, (who, what, name, error)
        if what == "enter":
            entered.append((who, name))
        else:
            entered.remove((who, name))
        assert (without_root(got) if child else got) == expected(base, entered, child), (who, what, name)
    return entered


def enter(who, name):
    return (who, "enter", name)


def leave(who, name):
    return (who, "leave", name)


@pytest.mark.parametrize("steps", [
    # the order: A's exit must not undo B's, nor B's exit bring back A's value
    [enter("A", "S"), enter("B", "N"), leave("A", "S"), leave("B", "N")],
    [enter("A", "S"), enter("B", "N"), leave("B", "N"), leave("A", "S")],
    # nested in one thread and left out of order: the same rule as across threads
    [enter("main", "S"), enter("main", "N"), leave("main", "S"), leave("main", "N")],
    # a middle entry left first, then the outermost: the innermost stays in force
    [enter("A", "S"), enter("B", "N"), enter("main", "L"), leave("B", "N"), leave("A", "S"),
     leave("main", "L")],
    [enter("main", "S"), enter("A", "N"), enter("main", "L"), leave("main", "S"), leave("A", "N"),
     leave("main", "L")],
], ids=["threads-outer-first", "threads-inner-first", "one-thread-outer-first", "middle-first",
        "interleaved"])
def test_leaving_takes_out_only_its_own_entry(steps):
    result = run({"before": steps})
    base = result["base"]
    assert check(base, result["before"], steps, []) == []
    assert result["before"][-1][1] == base


@pytest.mark.parametrize("before, child, after", [
    # the case: another thread is inside AP_SHARED at the fork
    ([enter("A", "S")], [enter("main", "S"), leave("main", "S")], [leave("A", "S")]),
    # the forking thread's context stays in force in the child, the other thread's is gone
    ([enter("main", "S"), enter("A", "N")],
     [enter("main", "N"), leave("main", "N"), leave("main", "S")],
     [leave("A", "N"), leave("main", "S")]),
    ([enter("A", "L"), enter("main", "N"), enter("B", "S")],
     [enter("main", "S"), leave("main", "N"), leave("main", "S"), enter("main", "L"),
      leave("main", "L")],
     [leave("main", "N"), leave("B", "S"), leave("A", "L")]),
], ids=["another-thread-inside", "forking-thread-kept", "three-threads"])
def test_a_forked_child_keeps_only_the_forking_threads_contexts(before, child, after):
    result = run({"before": before, "child": child, "after": after})
    base = result["base"]
    entered = check(base, result["before"], before, [])
    assert result["child_exit"] == 0
    kept = [e for e in entered if e[0] == "main"]
    assert without_root(result["child"][0][1]) == expected(base, kept, child=True)
    assert check(base, result["child"][1:], child, kept, child=True) == []
    # the parent goes on as before the fork
    assert result["after"][0][1] == expected(base, entered)
    assert check(base, result["after"][1:], after, entered) == []
