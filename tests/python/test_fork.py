"""A forked child and the shared memory it inherits: what it reads is the memory as it was at the
fork, whatever the parent writes afterwards, and what it writes or frees never reaches the parent,
also when the child cannot get memory of its own for the copy.

Every case runs in a fresh interpreter with a short switch interval and a timeout; a child that
dies of a signal or hangs fails the case.
"""
import subprocess
import sys
import textwrap

import pytest

from test_shm_lifetime import NOBODY, needs_second_user
from conftest import FORK_IN_TIME, WAITING_CHILDREN, WATCH

PRELUDE = """
    import ctypes, os, resource, sys, threading
    sys.setswitchinterval(1e-5)
    from vorda.bytemap.slotwell import ByteMapEx
    from vorda.allocator_protocol.grantledger import AP_SHARED, AllocatorConfigContext, AllocatorProtocol

    def wait_child(pid):
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status)
"""


def run(code, timeout=60, first=""):
    """Runs code after the prelude, and first (if any) before it: before the package is loaded.
    Code that forks with fork_in_time() has it defined (its probe is a block of shared memory)."""
    helper = FORK_IN_TIME if "fork_in_time()" in code else ""
    try:
        out = subprocess.run([sys.executable, "-c", textwrap.dedent(first) + textwrap.dedent(PRELUDE) +
                              WATCH + helper + textwrap.dedent(code)],
                             capture_output=True, text=True, timeout=timeout, errors="backslashreplace")
    except subprocess.TimeoutExpired:
        pytest.fail(f"the process did not end within {timeout} s")
    assert out.returncode == 0, out.stdout + out.stderr
    assert "AP_ALLOC_VIGILANT" not in out.stderr, out.stderr
    return out.stdout.split()


# The parent grows the map far past its first page and rewrites the block only after the fork;
# the child looks once the parent has done so.
def test_a_child_reads_what_it_inherited_as_it_was_at_the_fork():
    assert run("""
        with AP_SHARED:
            m = ByteMapEx(8); blk = AllocatorProtocol(32)
        for i in range(100):
            m[f"k{i}"] = f"v{i}".encode()
        payload = blk.addr + 96
        ctypes.memmove(payload, b"before", 6)
        ready_r, ready_w = os.pipe()
        pid = fork_in_time()
        if pid == 0:
            os.close(ready_w)
            os.read(ready_r, 1)
            ok = (len(m) == 100 and m.get("k5") == b"v5" and m.get("k150000") is None and
                  m.as_dict == {f"k{i}": f"v{i}".encode() for i in range(100)} and
                  ctypes.string_at(payload, 6) == b"before")
            os._exit(0 if ok else 1)
        for i in range(100, 200000):
            m[f"k{i}"] = b"x"
        ctypes.memmove(payload, b"after!", 6)
        os.write(ready_w, b"1")
        print(wait_child(pid), len(m), ctypes.string_at(payload, 6).decode())
    """) == ["0", "200000", "after!"]


# Children iterate what they inherited while the parent keeps writing the same map.
def test_children_iterating_while_the_parent_writes_see_one_state():
    assert run("""
        with AP_SHARED:
            m = ByteMapEx(8)
        for i in range(200):
            m[f"k{i}"] = b"0"
        stop = False
        def writer():
            n = 0
            while not stop:
                m[f"w{n % 5000}"] = str(n).encode()
                n += 1
        t = threading.Thread(target=writer)
        t.start()
        codes = []
        for _ in range(20):
            pid = fork_in_time()
            if pid == 0:
                first = dict(m.items())
                again = [dict(m.items()) for _ in range(20)]
                os._exit(0 if all(d == first for d in again) and len(m) == len(first) else 1)
            codes.append(wait_child(pid))
        stop = True
        t.join()
        print(codes.count(0))
    """, timeout=120) == ["20"]


# A data limit refuses the child private memory for two 40 MiB blocks: the copy is made in memory
# the limit does not count, and the child's writes and frees stay its own.
def test_a_child_under_a_data_limit_still_gets_its_own_copy():
    assert run("""
        size = 40 << 20
        with AP_SHARED:
            blocks = [AllocatorProtocol(size), AllocatorProtocol(size)]
            m = ByteMapEx(8)
        m["k"] = b"v"
        for b in blocks:
            ctypes.memset(b.addr + 96, ord("p"), 8)
        used = next(int(line.split()[1]) for line in open("/proc/self/status")
                    if line.startswith("VmData:")) * 1024
        resource.setrlimit(resource.RLIMIT_DATA, (used + (8 << 20), resource.RLIM_INFINITY))
        pid = fork_in_time()
        if pid == 0:
            ok = all(ctypes.string_at(b.addr + 96, 8) == b"pppppppp" for b in blocks)
            for b in blocks:
                ctypes.memset(b.addr + 96, ord("c"), 8)
            ok = ok and m.as_dict == {"k": b"v"}
            del blocks, m
            os._exit(0 if ok else 1)
        code = wait_child(pid)
        resource.setrlimit(resource.RLIMIT_DATA, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(code, *(ctypes.string_at(b.addr + 96, 8).decode() for b in blocks), m.as_dict)
        del blocks
    """) == ["0", "pppppppp", "pppppppp", "{'k':", "b'v'}"]


# No memory and no descriptor for the copy at all: the inherited memory is refused, never shared,
# and the child's writes, frees and exit touch nothing of the parent's.
def test_a_child_that_cannot_copy_refuses_the_inherited_map_and_leaves_the_parent_alone():
    assert run("""
        # Pages larger than what the data limit leaves: the map's as well as the block's.
        with AllocatorConfigContext(shared=True, autopage_capacity=16 << 20):
            m = ByteMapEx(8)
            blk = AllocatorProtocol(40 << 20)
        m["k"] = b"v"
        ctypes.memset(blk.addr + 96, ord("p"), 8)
        used = next(int(line.split()[1]) for line in open("/proc/self/status")
                    if line.startswith("VmData:")) * 1024
        nofile = resource.getrlimit(resource.RLIMIT_NOFILE)
        spare = [os.dup(0) for _ in range(4)]
        resource.setrlimit(resource.RLIMIT_DATA, (used + (8 << 20), resource.RLIM_INFINITY))
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(spare) + 1, nofile[1]))
        pid = os.fork()
        if pid == 0:
            resource.setrlimit(resource.RLIMIT_NOFILE, nofile)
            uses = [lambda: m.__setitem__("x", b"y"), lambda: len(m), lambda: m.get("k"),
                    lambda: "k" in m, lambda: list(m), lambda: m.as_dict, lambda: repr(m),
                    lambda: blk.addr, lambda: blk.size]
            for i, use in enumerate(uses):
                try:
                    use()
                    os._exit(10 + i)
                except RuntimeError as e:
                    if "could not copy" not in str(e):
                        os._exit(30 + i)
            del blk, m
            sys.exit(0)
        resource.setrlimit(resource.RLIMIT_NOFILE, nofile)
        code = wait_child(pid)
        for fd in spare:
            os.close(fd)
        print(code, ctypes.string_at(blk.addr + 96, 8).decode(), m.as_dict)
        del blk
    """) == ["0", "pppppppp", "{'k':", "b'v'}"]


# What the parent runs out of just before it forks; the child gets it back first thing.
SHORTAGES = {
    # Every descriptor in use: the fork itself needs none, so the copies are made as ever.
    "descriptors": ("""
        taken = []
        try:
            while True:
                taken.append(os.open("/dev/null", os.O_RDONLY))
        except OSError:
            pass
    """, "for fd in taken: os.close(fd)"),
    # Address space for little more than what is mapped: a 32 MiB block cannot be mapped twice.
    "address space": ("""
        size = next(int(line.split()[1]) for line in open("/proc/self/status")
                    if line.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + (8 << 20), resource.RLIM_INFINITY))
    """, "resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))"),
}


@pytest.mark.parametrize("shortage", SHORTAGES)
def test_a_child_forked_short_of_resources_gets_its_copies_and_makes_shared_objects(shortage):
    short, restore = SHORTAGES[shortage]
    assert run(f"""
        from vorda.allocator_protocol.pagewarden import NtSharedMemoryAllocator
        a = NtSharedMemoryAllocator(shm_prefix=f"/fk{{os.getpid()}}")
        a.extend()
        with AP_SHARED:
            m = ByteMapEx(8)
            blk = AllocatorProtocol(32 << 20)
        m["k"] = b"v"
        ctypes.memset(blk.addr + 96 + (31 << 20), ord("p"), 8)
        seen = (a.name, a.mapped_size, repr(a))
        {textwrap.indent(textwrap.dedent(short), " " * 8).strip()}
        pid = fork_in_time()
        if pid == 0:
            {restore}
            said = [(a.name, a.mapped_size, repr(a)) == seen, m.as_dict == {{"k": b"v"}},
                    ctypes.string_at(blk.addr + 96 + (31 << 20), 8) == b"pppppppp"]
            with AP_SHARED:
                mine = ByteMapEx(8)
            mine["own"] = b"1"
            said.append(mine.as_dict == {{"own": b"1"}})
            print(*said, flush=True)
            os._exit(0)
        {restore}
        print(wait_child(pid))
    """) == ["True", "True", "True", "True", "0"]


# The child is held (as under a debugger) before it copies its 128 MiB: the parent's fork returns
# within its bound, a signal that came meanwhile is handled then, and the child, let go, finds
# that it was too late: none of what it inherited can be used, each use says why, and what it
# makes anew works.
def test_a_child_held_before_it_copies_holds_its_parent_only_for_the_bound():
    assert run("""
        import signal
        from vorda.allocator_protocol.pagewarden import NtSharedMemoryAllocator
        from vorda.bytemap.slotwell import ByteMapExDouble
        a = NtSharedMemoryAllocator(shm_prefix=f"/fs{os.getpid()}")
        a.extend()
        buf = a.calloc(16)
        with AP_SHARED:
            m = ByteMapEx(8); d = ByteMapExDouble(8)
            blk = AllocatorProtocol(128 << 20)
        m["k"] = b"v"
        d["k"] = 1.5
        ctypes.memset(blk.addr + 96, ord("p"), 8)
        heard = []
        signal.signal(signal.SIGUSR1, lambda *_: heard.append(1))
        signal.signal(signal.SIGALRM, lambda *_: heard.append(1))
        signal.setitimer(signal.ITIMER_REAL, 0.2)  # while the parent waits in fork
        pid = os.fork()
        if pid == 0:
            uses = {
                "name": lambda: a.name, "pid": lambda: a.pid, "mapped_size": lambda: a.mapped_size,
                "autopage": lambda: a.autopage_capacity, "prefix": lambda: a.shm_prefix,
                "repr": lambda: repr(a), "calloc": lambda: a.calloc(16), "request": lambda: a.request(16),
                "extend": lambda: a.extend(), "reclaim": lambda: a.reclaim(), "free": lambda: a.free(buf),
                "addr": lambda: blk.addr, "size": lambda: blk.size, "block repr": lambda: repr(blk),
                "len": lambda: len(m), "get": lambda: m.get("k"), "in": lambda: "k" in m,
                "iter": lambda: list(m), "set": lambda: m.__setitem__("x", b"y"), "map repr": lambda: repr(m),
                "double get": lambda: d.get("k"), "double set": lambda: d.__setitem__("x", 2.0),
            }
            wrong = []
            for name, use in uses.items():
                try:
                    use()
                    wrong.append(name)
                except RuntimeError as e:
                    if "could not copy (the parent stopped waiting for the copy at the fork)" not in str(e):
                        wrong.append(f"{name}: {e}")
            with AP_SHARED:
                mine = ByteMapEx(8)
            mine["own"] = b"1"
            print(wrong or "refused", mine.as_dict == {"own": b"1"}, flush=True)
            del a, buf, blk, m, d, mine
            sys.exit(0)
        # Let go once it waits: the only wait of a child on its way out of fork is that pause.
        state = "R"
        while state != "S":
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        print(bool(heard), flush=True)
        os.kill(pid, signal.SIGUSR1)
        print(wait_child(pid), m.as_dict, d.as_dict, ctypes.string_at(blk.addr + 96, 8).decode(), a.pid == os.getpid())
    """, timeout=120, first=WAITING_CHILDREN) == ["True", "refused", "True", "0", "{'k':", "b'v'}", "{'k':",
                                                  "1.5}", "pppppppp", "True"]


# A child that came too late forks as any process does, through os.fork and through subprocess
# with a preexec_fn (the sections of the memory it could not copy are not its own to look at),
# and its children meet the same refusals of what it inherited. Under load the stopper may reach
# the child only after it copied in time: that child says so and the fork is taken again.
def test_a_child_that_came_too_late_forks_and_its_children_are_refused_as_it_is():
    assert run("""
        import signal, subprocess
        with AP_SHARED:
            m = ByteMapEx(8)
            blk = AllocatorProtocol(128 << 20)
        m["k"] = b"v"
        signal.signal(signal.SIGUSR1, lambda *_: None)
        def refusals():
            said = []
            for use in (lambda: len(m), lambda: m.get("k"), lambda: blk.size):
                try:
                    use()
                    said.append("answered")
                except RuntimeError as e:
                    said.append("refused" if "the parent stopped waiting for the copy at the fork" in str(e)
                                else str(e))
            return said
        def too_late_child():
            stopper = watch("stop and signal")
            pid = os.fork()
            if pid == 0:
                said = refusals()
                if "answered" in said:
                    os._exit(3)  # in time after all
                grandchild = os.fork()
                if grandchild == 0:
                    ok = refusals() == said
                    with AP_SHARED:
                        mine = ByteMapEx(8)
                    mine["own"] = b"1"
                    os._exit(0 if ok and mine.as_dict == {"own": b"1"} else 1)
                ran = subprocess.run(["true"], preexec_fn=lambda: None, timeout=30).returncode
                print(*said, wait_child(grandchild), ran, flush=True)
                os._exit(0)
            assert int(stopper.stdout.readline()) == pid
            stopper.wait()
            os.kill(pid, signal.SIGCONT)
            return wait_child(pid)
        status = 3
        for _ in range(20):
            status = too_late_child()
            if status != 3:
                break
        print(status, m.as_dict)
    """, timeout=300) == ["refused", "refused", "refused", "0", "0", "0", "{'k':", "b'v'}"]


# A fork refused for want of processes (as a user at its limit) fails at once with its errno,
# also with shared memory mapped: no child exists to wait for. How long a refused fork takes
# without shared memory, measured first in the same process, bounds it (generously).
def test_a_fork_refused_for_want_of_processes_fails_at_once():
    needs_second_user()
    out = subprocess.run(NOBODY + [sys.executable, "-c", textwrap.dedent("""
        import errno, os, resource, time
        def refused_fork():
            best = None
            for _ in range(5):
                start = time.perf_counter()
                try:
                    pid = os.fork()
                except OSError as e:
                    took = time.perf_counter() - start
                    assert e.errno == errno.EAGAIN, e
                else:
                    if pid == 0:
                        os._exit(0)
                    raise SystemExit("the fork was not refused")
                best = took if best is None else min(best, took)
            return best
        nproc = resource.getrlimit(resource.RLIMIT_NPROC)
        resource.setrlimit(resource.RLIMIT_NPROC, (0, nproc[1]))
        plain = refused_fork()
        from vorda.bytemap.slotwell import ByteMapEx
        from vorda.allocator_protocol.grantledger import AP_SHARED
        with AP_SHARED:
            m = ByteMapEx(8)
        m["k"] = b"v"
        shared = refused_fork()
        resource.setrlimit(resource.RLIMIT_NPROC, nproc)
        pid = os.fork()
        if pid == 0:
            os._exit(0 if m.as_dict == {"k": b"v"} else 1)
        _, status = os.waitpid(pid, 0)
        print(shared < 1000 * plain or f"{shared} s against {plain} s", os.waitstatus_to_exitcode(status))
    """)], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "0"]
