"""Shared fixtures of the Python tests.

The tests run against the build tree: ./dev test puts its package directory on PYTHONPATH and
names the build tree in VORDA_BUILD, where the test-only modules live (testmods/).
"""
import json
import os
import re
import struct
import subprocess
import sys
import textwrap

import pytest
from hypothesis.stateful import precondition, rule

BUILD = os.environ.get("VORDA_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
TESTMODS = os.path.join(BUILD, "testmods")
if TESTMODS not in sys.path:
    sys.path.insert(0, TESTMODS)


def run_python(code, env=None, check=True, timeout=120):
    """Runs code in a fresh interpreter that sees the same package; returns the CompletedProcess."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join([TESTMODS, full_env.get("PYTHONPATH", "")])
    full_env.update(env or {})
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env,
                          capture_output=True, text=True, timeout=timeout)
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


# Code for a fresh interpreter: fork_in_time() forks again until the child came in time for its
# copies. The parent's wait for them is bounded, so a child that load keeps from running longer
# finds what it inherited refused ("the parent stopped waiting"): such a child ends at once and
# says so through a word of memory both share (a fork may find no descriptor left for a pipe).
FORK_IN_TIME = """
import mmap as _mmap, os as _os, time as _time
from vorda.allocator_protocol.grantledger import AP_SHARED as _AP_SHARED, AllocatorProtocol as _AP
with _AP_SHARED:
    _probe = _AP(8)
_word = _mmap.mmap(-1, 1)
def fork_in_time():
    while True:
        _word[0] = 0
        pid = _os.fork()
        if pid == 0:
            try:
                _probe.addr
            except RuntimeError as e:
                if "the parent stopped waiting" in str(e):
                    _word[0] = 2
                    _os._exit(0)
            _word[0] = 1
            return 0
        while _word[0] == 0:
            _time.sleep(0.001)
        if _word[0] == 1:
            return pid
        _os.waitpid(pid, 0)
"""


# Code for a fresh interpreter: watch(plan) starts a watcher of this process's children
# (forkwatch.py, whose docstring lists the plans) and returns it once it watches; it prints the
# pid of each child it acted on.
WATCH = f"""
import os as _os, subprocess as _subprocess, sys as _sys
def watch(plan):
    proc = _subprocess.Popen([_sys.executable, {os.path.join(os.path.dirname(os.path.abspath(__file__)), "forkwatch.py")!r},
                              plan, str(_os.getpid())], stdout=_subprocess.PIPE, text=True)
    assert proc.stdout.readline() == "ready\\n"
    return proc
"""

# Code to run before the package is loaded: every child of the process waits for a signal before
# anything of it runs (a handler of fork registered before the package's own, which run after
# it), as a child held by a debugger or by load.
WAITING_CHILDREN = """
import ctypes
libc = ctypes.CDLL(None)
register = getattr(libc, "__register_atfork")
register.argtypes = [ctypes.c_void_p] * 4
assert register(None, None, ctypes.cast(libc.pause, ctypes.c_void_p), None) == 0
"""

@pytest.fixture
def python():
    return run_python


@pytest.fixture(scope="module")
def maps_from_calloc():
    """The module's maps come from calloc, not the heap free lists: the companion tests check the
    heap allocator's state as it is before anything in the process allocated from it. A module
    takes it with pytestmark = pytest.mark.usefixtures("maps_from_calloc")."""
    from vorda.allocator_protocol.grantledger import AllocatorConfigContext
    with AllocatorConfigContext(freelist=False, shared=False):
        yield


def bits(x):
    """The bit pattern of a double, which tells NaN payloads and -0.0 apart."""
    return struct.unpack("<Q", struct.pack("<d", x))[0]


# ---------------------------------------------------------------------------------------------
# The bound views, dict and set alike


def header_of(view):
    """The map address a bound view shows in its repr."""
    found = re.match(r"<\w+ (0x[0-9a-f]+)>", repr(view))
    return int(found.group(1), 16) if found else None


def is_unbound(view):
    return repr(view).startswith(f"<{type(view).__name__} Unbound>")


def rebinding_key(view, target):
    """A key equal to the str "k" whose comparison, once armed, rebinds view to target; the
    comparison runs inside a store of view's own container."""
    armed = []

    class Rebinding(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            if armed:
                armed.clear()
                view.rebind(target)
            return str.__eq__(self, other)

    return Rebinding("k"), armed


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.exc_type, str(u.exc_value), u.object)))
    return seen


def fork_and_clear_steps(index, most_views):
    """The fork and clear rules of a model test whose views of one map (self.views) and model
    (self.model) take the same steps; views are forked while there are fewer than most_views."""
    @precondition(lambda self: len(self.views) < most_views)
    @rule(i=index)
    def fork(self, i):
        self.views.append(self.views[i].fork())

    @rule(i=index)
    def clear(self, i):
        self.views[i].clear()
        self.model.clear()

    return fork, clear


# ---------------------------------------------------------------------------------------------
# Imports against a module that was replaced in sys.modules

PATCHED_IMPORT = """
import importlib, json, sys, traceback, types, warnings
name, target = {module!r}, {target!r}
real = importlib.import_module(name)
stub = types.ModuleType(name)
stub.__dict__.update({{k: v for k, v in vars(real).items() if k != "__native_exports__"}})
stub.__native_exports__ = dict(getattr(real, "__native_exports__", {{}}))
def resized(cls_name, extra_words):
    cls = getattr(real, cls_name)
    words = (cls.__basicsize__ - object.__basicsize__) // 8 + extra_words
    return type(cls_name, (), {{"__slots__": tuple(f"s{{i}}" for i in range(words)),
                                "__native_table__": cls.__dict__["__native_table__"]}})
{patch}
sys.modules[name] = stub
failure = None
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    try:
        importlib.import_module(target)
    except Exception as e:
        entries = [f.name for f in traceback.extract_tb(e.__traceback__)]
        failure = [type(e).__name__, str(e), "init " + target in entries]
    left = target in sys.modules
    sys.modules[name] = real
    m = importlib.import_module(target)
print(json.dumps({{"failure": failure, "left": left, "retried": {retried},
                  "warnings": [str(w.message) for w in caught if "size" in str(w.message)]}}))
"""


def import_with_patched_module(target, module, patch, retried):
    """Imports target in a fresh interpreter while module is replaced in sys.modules by a copy
    with one change: patch is code that edits that copy, `stub` (resized(name, extra_words) makes a
    stand-in for one of its classes, of another size, with the real class's native table). Then
    the real module is put back and target imported again. Returns a dict: "failure", the first
    import's [exception type, text, whether the traceback holds target's "init" entry] or None;
    "left", whether target stayed in sys.modules; "retried", the value of the expression retried
    over the module `m` imported again; "warnings", the texts of the warnings about sizes."""
    code = PATCHED_IMPORT.format(target=target, module=module, patch=patch, retried=retried)
    return json.loads(run_python(code).stdout)


def size_changed(qualname, expected, got):
    """The text of the type import's size check, as error or warning."""
    return (f"{qualname} size changed, may indicate binary incompatibility. "
            f"Expected {expected} from C header, got {got} from PyObject")
