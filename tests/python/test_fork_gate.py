"""A forked child that could not copy what it inherited: every member of every class that holds
shared memory answers or raises there, never dies of a signal. The members come from dir() of
each class, so that a member added later is tried as well.

The two kinds of child: one forked with no descriptor and no address space left for its copies,
and one stopped at the fork until its parent stopped waiting for it (it came too late). Each case
runs in a fresh interpreter with a timeout.
"""
import subprocess
import sys
import textwrap

import pytest

from conftest import WATCH
from vorda.allocator_protocol import grantledger, pagewarden
from vorda.bytemap import slotwell

PRELUDE = r"""
    import os, resource, signal, subprocess, sys
    from vorda.allocator_protocol.grantledger import AP_SHARED, AllocatorConfigContext, AllocatorProtocol
    from vorda.allocator_protocol.pagewarden import NtSharedMemoryAllocator
    import vorda.bytemap.slotwell as sw

    # The pages are larger than what the data limit leaves to the child of the first kind.
    SHARED = AllocatorConfigContext(shared=True, autopage_capacity=16 << 20)

    def fork_of(kind):
        # os.fork() for a child of that kind: 0 in the child, the child's pid in the parent, which
        # has the child running again by then.
        if kind == "no copy":
            used = next(int(line.split()[1]) for line in open("/proc/self/status")
                        if line.startswith("VmData:")) * 1024
            nofile = resource.getrlimit(resource.RLIMIT_NOFILE)
            data = resource.getrlimit(resource.RLIMIT_DATA)
            spare = [os.dup(0) for _ in range(4)]
            resource.setrlimit(resource.RLIMIT_DATA, (used + (8 << 20), data[1]))
            resource.setrlimit(resource.RLIMIT_NOFILE, (max(spare) + 1, nofile[1]))
            pid = os.fork()
            resource.setrlimit(resource.RLIMIT_NOFILE, nofile)
            if pid:
                resource.setrlimit(resource.RLIMIT_DATA, data)
            for fd in spare:
                os.close(fd)
            return pid
        # Stops the child, as a debugger would, while it copies what it inherited: the parent's
        # fork returns once it stopped waiting, and the child, let go then, comes too late.
        watcher = watch("stop")
        pid = os.fork()
        if pid:
            assert int(watcher.stdout.readline()) == pid
            watcher.wait()
            os.kill(pid, signal.SIGCONT)
        return pid

    def fork_child(kind, body):
        # Forks a child of that kind that runs body() and ends; returns the child's pid.
        pid = fork_of(kind)
        if pid == 0:
            body()
        return pid

    def signal_of(pid):
        _, status = os.waitpid(pid, 0)
        return signal.Signals(os.WTERMSIG(status)).name if os.WIFSIGNALED(status) else None
"""

# How each class's objects are made, with what they hold; the arguments its members are offered.
MAKERS = r"""
    prefix = f"/fg{os.getpid()}"
    made = []

    # What the child tells its kind by (it refuses the map), and a block whose copy takes long
    # enough that the child is stopped before it is done.
    with SHARED:
        sentinel = sw.ByteMapEx(8)
        ballast = AllocatorProtocol(128 << 20)

    def refused():
        try:
            len(sentinel)
        except RuntimeError as e:
            return "could not copy" in str(e)
        return False

    def allocator():
        a = NtSharedMemoryAllocator(shm_prefix=f"{prefix}-{len(made)}")
        made.append(a)
        a.extend()
        return a

    def byte_map():
        m = sw.ByteMap()
        m.set("k", "v")
        return m

    MAKE = {
        "ByteMapEx": lambda: fill(sw.ByteMapEx(8), b"v"),
        "ByteMapExDouble": lambda: fill(sw.ByteMapExDouble(8), 1.5),
        "ByteMap": byte_map,
        "BoundByteMapEx": lambda: sw.BoundByteMapEx(8, k=b"v"),
        "BoundByteMapExDouble": lambda: sw.BoundByteMapExDouble(k=1.5),
        "BoundByteMap": lambda: sw.BoundByteMap(k="v"),
        "BoundByteSet": lambda: sw.BoundByteSet(["k"]),
        "AllocatorProtocol": lambda: AllocatorProtocol(32),
        "NtSharedMemoryAllocator": allocator,
        "ByteMapPerformanceTestToolkit": lambda: sw.ByteMapPerformanceTestToolkit(10, 5),
        "AllocatorConfigContext": lambda: AllocatorConfigContext(shared=True, autopage_capacity=16 << 20),
    }
    VALUE = {"ByteMapEx": b"v", "ByteMapExDouble": 1.5, "ByteMap": "v", "BoundByteMapEx": b"v",
             "BoundByteMapExDouble": 1.5, "BoundByteMap": "v", "BoundByteSet": "v",
             "AllocatorProtocol": 16, "NtSharedMemoryAllocator": 16, "ByteMapPerformanceTestToolkit": 16,
             "AllocatorConfigContext": 16}

    def fill(m, value):
        m["k"] = value
        return m

    def offers(cls_name, other):
        # The argument lists a member is offered, in order; it takes the first that the
        # parent's own object of the class accepts.
        value = VALUE[cls_name]
        return [(), ("k",), ("k", value), (other,), ({"k": value},), (["k"],), (16,), ("",)]
"""


def run(code, timeout=300):
    script = WATCH + textwrap.dedent(PRELUDE) + textwrap.dedent(MAKERS) + textwrap.dedent(code)
    try:
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                             timeout=timeout, errors="backslashreplace")
    except subprocess.TimeoutExpired:
        pytest.fail(f"the process did not end within {timeout} s")
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


# Every public class of the modules whose objects hold maps, blocks or roots; each needs its maker
# in MAKERS.
CLASSES = [name for module in (slotwell, grantledger, pagewarden) for name in dir(module)
           if isinstance(getattr(module, name), type) and not name.startswith("_")]
KINDS = ["no copy", "too late"]


# Every member of the class, read or called on an object the child inherited (one object per
# member, so that one member's change leaves the others' objects as they were), and every method
# of an object the child makes itself called with the inherited object. A child that dies of a
# signal names the member it was in; the next child goes on after it, so that every member that
# dies is listed.
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("cls_name", CLASSES)
def test_every_member_of_an_inherited_object_answers_or_raises(cls_name, kind):
    out = run(f"""
        import inspect
        cls_name, kind = {cls_name!r}, {kind!r}
        cls = getattr(sw, cls_name, None) or globals()[cls_name]
        assert cls_name in MAKE, f"no maker for {{cls_name}}"
        names = sorted(dir(cls))

        def use(obj, name, args):
            # Reads the member, or calls it with args; what it returns is looked at as well.
            got = getattr(obj, name)
            if args is not None:
                got = got(*args)
            if hasattr(got, "__next__"):
                got = list(got)
            repr(got)

        # Which argument list each member takes, found on an object the child never sees; a
        # member that takes none of them is called without arguments all the same.
        def plan(name):
            if inspect.isdatadescriptor(inspect.getattr_static(cls, name, None)) or not callable(
                    getattr(cls, name, None)):
                return None
            for args in offers(cls_name, MAKE[cls_name]()):
                try:
                    use(MAKE[cls_name](), name, args)
                    return args
                except TypeError:
                    pass
                except Exception:
                    return args
            return ()

        with SHARED:
            cases = [(name, MAKE[cls_name](), plan(name)) for name in names]
            others = [MAKE[cls_name]() for _ in names]
        methods = [name for name, _, args in cases if args is not None]

        def uses():
            for name, obj, args in cases:
                yield f"{{name}}", lambda obj=obj, name=name, args=args: use(obj, name, args)
            for name, inherited in zip(methods, others):
                yield f"mine.{{name}}(inherited)", lambda name=name, inherited=inherited: use(
                    MAKE[cls_name](), name, (inherited,))

        steps = list(uses())
        died, start, in_time = [], 0, 0
        while start <= len(steps):
            r, w = os.pipe()
            def body():
                os.close(r)
                if not refused():
                    os.write(w, b"copied\\n")
                    os._exit(0)
                for i in range(start, len(steps)):
                    os.write(w, f"{{i}}\\n".encode())
                    try:
                        steps[i][1]()
                    except Exception:
                        pass
                os.write(w, f"{{len(steps)}}\\n".encode())
                cases.clear(); others.clear(); made.clear()
                sys.exit(0)
            pid = fork_child(kind, body)
            os.close(w)
            with os.fdopen(r) as f:
                reached = [line.strip() for line in f]
            sig = signal_of(pid)
            if "copied" in reached:
                # Under load the stopper reached the child only after it copied in time.
                in_time += 1
                assert in_time < 20, "every child copied what it inherited"
                continue
            reached = [int(i) for i in reached]
            last = reached[-1] if reached else start
            if sig is None:
                break
            died.append(f"{{steps[last][0] if last < len(steps) else 'teardown'}}: {{sig}}")
            start = last + 1
        print(len(steps), "steps;", "died:", died)
    """)
    assert "died: []" in out, out


# A write whose key forks in its __hash__: the child goes on with the write, which its map
# refuses; the child's view reads nothing of the map to bring its entry in line again, and the
# write raises. The parent's write is done as ever.
WRITES = {
    "BoundByteMapEx[key] = value": ("sw.BoundByteMapEx(8, k=b'v')", "view[key] = b'w'", {"k": b"w"}),
    "BoundByteMapExDouble.setdefault": ("sw.BoundByteMapExDouble(j=1.5)", "view.setdefault(key, 2.5)",
                                        {"j": 1.5, "k": 2.5}),
    "BoundByteMap.pop": ("sw.BoundByteMap(k='v')", "view.pop(key)", {}),
    "BoundByteSet.add": ("sw.BoundByteSet(['j'])", "view.add(key)", {"j", "k"}),
    "BoundByteSet.discard": ("sw.BoundByteSet(['k'])", "view.discard(key)", set()),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("write", WRITES)
def test_a_write_whose_key_forks_raises_in_the_child_and_reads_nothing(write, kind):
    make, change, after = WRITES[write]
    for _ in range(20):  # under load the stopper may reach the child only after it copied in time
        out = write_forking_in_hash(make, change, after, kind)
        if not out.startswith("child: in time"):
            break
    assert out.split("\n")[:3] == ["child: True", "died: None", "parent: True"], out


def write_forking_in_hash(make, change, after, kind):
    return run(f"""
        forked = []

        class Key(str):
            def __eq__(self, other):
                return str.__eq__(self, other)

            def __hash__(self):
                if not forked:
                    forked.append(fork_of({kind!r}))
                return str.__hash__(self)

        with SHARED:
            view = {make}
        key = Key("k")
        try:
            {change}
        except RuntimeError as e:
            if forked[0] == 0:
                copied = "only the process that made it may change it" in str(e)
                print("child:", "in time" if copied else "could not copy" in str(e), flush=True)
                os._exit(0)
            raise
        if forked[0] == 0:
            print("child: no error", flush=True)
            os._exit(0)
        print("died:", signal_of(forked[0]), flush=True)
        print("parent:", view == {after!r}, flush=True)
    """)
