"""Shared memory when resources run short or are held by others: a full /dev/shm, no descriptor
left, a name that another process keeps locked, the objects of workers that ended, and processes
of another pid namespace that share /dev/shm.

Each case runs in a fresh interpreter with a timeout; the /dev/shm and pid cases run in namespaces
of their own and are skipped where those cannot be made.
"""
import contextlib
import fcntl
import os
import subprocess
import sys
import textwrap

import pytest

from test_shm_lifetime import SHAREGATE_PREFIX, STALE, dead_pid, env, files_of, new_prefix, planted, \
    posix_name, root_bytes, run  # noqa: F401 (planted is a fixture)


def namespaced(*kinds):
    """The unshare command that makes new namespaces of these kinds, or a skip where it cannot.

    In a chroot the root is no mount point, so unshare cannot make the new mount namespace's
    mounts private; they are copied as they are then, but only where none of them is shared with
    the parent, so that nothing mounted in the test reaches the rest of the machine."""
    cmd = ["unshare", *kinds]
    try:
        probe = subprocess.run(cmd + ["true"], capture_output=True, text=True, timeout=20)
    except (FileNotFoundError, subprocess.TimeoutExpired) as e:
        pytest.skip(f"no unshare here ({e})")
    if probe.returncode == 0:
        return cmd
    with open("/proc/self/mountinfo") as f:
        shared = " shared:" in f.read()
    if "propagation" in probe.stderr and not shared:
        cmd.append("--propagation=unchanged")
        if subprocess.run(cmd + ["true"], capture_output=True, timeout=20).returncode == 0:
            return cmd
    pytest.skip(f"new {' '.join(kinds)} namespaces are not permitted here: {probe.stderr.strip()}")


def checked(out):
    """The output of a run that must have ended by itself, not by a signal."""
    assert out.returncode >= 0, f"ended by signal {-out.returncode}:\n{out.stderr[-2000:]}"
    assert out.returncode == 0, out.stderr[-2000:]
    return out.stdout.split()


# ---------------------------------------------------------------------------------------------
# A full /dev/shm

# Fills the private /dev/shm to its last page, leaving the filler open as fd.
FILL = """
    fd = os.open("/dev/shm/filler", os.O_WRONLY | os.O_CREAT, 0o600)
    for chunk in (1 << 16, 4096):
        try:
            while True:
                os.write(fd, bytes(chunk))
        except OSError as e:
            assert e.errno == errno.ENOSPC, e
"""

FULL = """
    import errno, os
    import vorda.allocator_protocol.pagewarden as pagewarden
    from vorda.bytemap.slotwell import ByteMapEx
    from vorda.allocator_protocol.grantledger import AP_SHARED, AllocatorProtocol

    a = pagewarden.NtSharedMemoryAllocator(shm_prefix="/full")
    a.extend(1 << 20)                        # a page made while there was room
    with AP_SHARED:
        m = ByteMapEx(8)
    m["k0"] = b"v"

    # Another process takes every page that is left.
""" + FILL + """
    def reason(call):
        try:
            call()
            return "ok"
        except MemoryError as e:
            # The "Out of memory" of a status code, with the reason as its cause.
            return f"{e}:{errno.errorcode.get(getattr(e.__cause__, 'errno', None), None)}"
        except OSError as e:
            return errno.errorcode[e.errno]

    carved = 0
    def carve():
        global carved
        while True:
            a.calloc(4000)
            carved += 1
    print("calloc", reason(carve), carved >= 250)   # the whole page was there to be used

    def grow():
        for i in range(1, 10**6):
            m[f"k{i}"] = b"v"
    print("map", reason(grow), m["k1"] == b"v")
    print("extend", reason(a.extend))
    print("root", reason(lambda: pagewarden.NtSharedMemoryAllocator(shm_prefix="/full2")))
    with AP_SHARED:
        block = AllocatorProtocol(1 << 20)
    try:
        print("block", block.addr)
    except RuntimeError as e:
        print("block", "not-initialized" if "not initialized" in str(e) else e)
    os.close(fd)
    os.unlink("/dev/shm/filler")
    print("after", reason(a.extend))
"""


def with_own_dev_shm(code, size):
    """Runs code in a fresh interpreter that has a /dev/shm of its own, a tmpfs of that size: no
    other process sees its objects or sweeps them."""
    cmd = namespaced("--mount")
    script = f'mount -t tmpfs -o size={size} tmpfs /dev/shm || exit 77; exec "$0" -c "$1"'
    try:
        out = subprocess.run(cmd + ["sh", "-c", script, sys.executable, textwrap.dedent(code)],
                             capture_output=True, text=True, timeout=120, env=env())
    except subprocess.TimeoutExpired:
        pytest.fail("the process did not end within 120 s")
    if out.returncode == 77:
        pytest.skip(f"mounting a tmpfs is not permitted here: {out.stderr.strip()}")
    return out


def test_a_full_dev_shm_fails_allocations_with_its_reason_and_never_kills():
    out = with_own_dev_shm(FULL, "4m")
    assert checked(out) == ["calloc", "ENOSPC", "True", "map", "Out", "of", "memory:ENOSPC", "True", "extend", "ENOSPC",
                            "root", "ENOSPC", "block", "not-initialized", "after", "ok"]


# /dev/shm full while the package is imported: shared memory is there once room is back.
FULL_AT_IMPORT = """
    import errno, os, time, warnings
""" + FILL + """    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        from vorda.bytemap.slotwell import ByteMapEx
        from vorda.allocator_protocol.grantledger import AP_SHARED, AllocatorProtocol
    print("warned", any("No space left on device" in str(x.message) for x in w))
    os.close(fd)
    os.unlink("/dev/shm/filler")
    time.sleep(1.1)  # sharegate tries again at most once a second
    with AP_SHARED:
        block = AllocatorProtocol(100)
        m = ByteMapEx(8)
    m["k"] = b"v"
    print("block", block.with_shm, "map", m.as_dict == {"k": b"v"})
"""


def test_a_dev_shm_full_at_import_keeps_no_process_from_shared_memory_once_room_is_back():
    out = with_own_dev_shm(FULL_AT_IMPORT, "8m")
    assert checked(out) == ["warned", "True", "block", "True", "map", "True"]


# /dev/shm full at import and still full: every shared construction that needs sharegate's context
# fails for the reason sharegate had none (its cause), on the first try and on a later one that
# sharegate made again, while a block is made on the heap.
STILL_FULL = """
    import errno, os, time, warnings
""" + FILL + """    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        from vorda.bytemap import slotwell
        from vorda.allocator_protocol.grantledger import AP_SHARED, AllocatorProtocol
    def causes():
        said = []
        for name in sorted(n for n in dir(slotwell) if n.startswith(("ByteMap", "Bound"))
                           and "Toolkit" not in n):
            try:
                with AP_SHARED:
                    getattr(slotwell, name)(8)
                said.append(f"{name}:made")
            except (MemoryError, RuntimeError) as e:
                cause = e.__cause__
                said.append(f"{name}:{type(e).__name__}:"
                            f"{errno.errorcode[cause.errno] if isinstance(cause, OSError) else cause}")
        with AP_SHARED:
            said.append(f"block:shared={AllocatorProtocol(100).with_shm}")
        return said
    first = causes()
    time.sleep(1.1)  # sharegate tries again at most once a second, and fails again
    print(*first, first == causes())
"""


def test_a_dev_shm_full_at_import_is_the_cause_of_every_shared_construction_that_fails():
    out = with_own_dev_shm(STILL_FULL, "8m")
    assert checked(out) == ["BoundByteMap:RuntimeError:ENOSPC", "BoundByteMapEx:RuntimeError:ENOSPC",
                            "BoundByteMapExDouble:RuntimeError:ENOSPC", "BoundByteSet:RuntimeError:ENOSPC",
                            "ByteMap:MemoryError:ENOSPC", "ByteMapEx:MemoryError:ENOSPC",
                            "ByteMapExDouble:MemoryError:ENOSPC", "block:shared=False", "True"]


# ---------------------------------------------------------------------------------------------
# No descriptor left


def test_descriptors_that_ran_out_fail_with_emfile_and_work_again_once_back():
    prefix = new_prefix()
    out = run(f"""
        import errno, os, resource
        import vorda.allocator_protocol.pagewarden as pagewarden
        from vorda.bytemap.slotwell import ByteMapEx
        from vorda.allocator_protocol.grantledger import AP_SHARED, AllocatorProtocol

        def attempt(prefix):
            said = []
            try:
                pagewarden.NtSharedMemoryAllocator(shm_prefix=prefix).extend()
                said.append("allocator-ok")
            except OSError as e:
                said.append(errno.errorcode[e.errno])
            with AP_SHARED:
                block = AllocatorProtocol(200000)   # more than a page holds: a page of its own
            try:
                said.append(f"block-{{block.addr != 0}}")
            except RuntimeError:
                said.append("block-uninitialised")
            try:
                with AP_SHARED:
                    m = ByteMapEx(8)
                for i in range(5000):          # past the first page
                    m[f"k{{i}}"] = b"v"
                said.append("map-ok")
            except MemoryError as e:
                said.append(f"MemoryError-{{errno.errorcode.get(getattr(e.__cause__, 'errno', None))}}")
            return said

        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(256, hard), hard))
        taken = []
        try:
            while True:
                taken.append(os.open("/dev/null", os.O_RDONLY))
        except OSError as e:
            assert e.errno == errno.EMFILE
        gone = attempt({prefix + "a"!r})
        for fd in taken:
            os.close(fd)
        print(*gone, *attempt({prefix + "b"!r}))
    """)
    assert checked(out) == ["EMFILE", "block-uninitialised", "MemoryError-EMFILE", "allocator-ok", "block-True",
                            "map-ok"]


# ---------------------------------------------------------------------------------------------
# A name that another process keeps locked


LOCKED_CASES = {
    "import": ("import vorda.bytemap.slotwell\nprint('imported')", "imported"),
    "scan": ("p.NtSharedMemoryAllocator(0).cleanup_dangling(PREFIX)\nprint('scanned')", "scanned"),
    "dangling": ("print(p.NtSharedMemoryAllocator(0).dangling(PREFIX))", "[]"),
    # A thread stays in the scan while the main thread forks.
    "fork": ("""
        import sys, threading
        sys.setswitchinterval(1e-5)
        a = p.NtSharedMemoryAllocator(0)
        def scan():
            while True:
                a.cleanup_dangling(PREFIX)
        threading.Thread(target=scan, daemon=True).start()
        for _ in range(30):
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            os.waitpid(pid, 0)
        print("forked")
    """, "forked"),
}


@pytest.mark.parametrize("case", LOCKED_CASES)
def test_a_name_locked_exclusively_elsewhere_stalls_nothing(planted, case):
    prefix = SHAREGATE_PREFIX if case == "import" else new_prefix()
    pid = dead_pid()
    planted.file(f"{prefix}_ac_{pid:x}", root_bytes(prefix, pid), lock=fcntl.LOCK_EX)
    code, said = LOCKED_CASES[case]
    out = run(f"import os\nimport vorda.allocator_protocol.pagewarden as p\nPREFIX = {prefix!r}\n" +
              textwrap.dedent(code), timeout=30)
    assert checked(out) == [said]
    assert STALE not in out.stderr


# The name that a new root or page takes, locked exclusively by another open of it while it is
# made: after the bounded wait the name counts as in use, with the message of a name in use and a
# note that says it is busy.
BUSY_NAMES = {
    "root": ("", "lambda: p.NtSharedMemoryAllocator(shm_prefix=PREFIX)",
             "f'{PREFIX}_ac_{os.getpid():x}'"),
    "page": ("a = p.NtSharedMemoryAllocator(shm_prefix=PREFIX)\nfirst = a.extend()['name']",
             "a.extend", "first[:first.rindex('_') + 1] + f\"{int(first.rsplit('_', 1)[1], 16) + 1:x}\""),
}


MESSAGES = {"root": "Initialize NT SHM allocator failed", "page": "<NtSharedMemoryAllocator> failed to extend new page"}


@pytest.mark.parametrize("name", BUSY_NAMES)
def test_a_name_locked_exclusively_elsewhere_is_a_name_in_use(name):
    setup, make, narrow = BUSY_NAMES[name]
    out = run(f"""
        import fcntl, os
        import vorda.allocator_protocol.pagewarden as p
        from test_shm_lifetime import posix_name
        PREFIX = {new_prefix()!r}
        {setup.replace(chr(10), chr(10) + " " * 8)}
        path = os.path.join("/dev/shm", posix_name({narrow}))
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            ({make})()
            print("made")
        except OSError as e:
            print(type(e).__name__, e.strerror == {MESSAGES[name]!r},
                  e.__notes__ == ["the name is busy (another process keeps it locked)"])
        finally:
            os.unlink(path)
            os.close(fd)
    """, cwd=os.path.dirname(__file__))
    assert checked(out) == ["FileExistsError", "True", "True"]


# ---------------------------------------------------------------------------------------------
# Workers that ended


def test_ended_pool_workers_leave_at_most_the_last_ones_objects_and_none_after_a_new_page():
    out = with_own_dev_shm("""
        import multiprocessing, os, re, time
        import vorda.allocator_protocol.pagewarden as pagewarden
        from vorda.bytemap.slotwell import ByteMapEx
        from vorda.allocator_protocol.grantledger import AP_SHARED

        def fill(m, keys):
            for i in range(keys):
                m[f"k{i}"] = b"v"

        def work(_):
            with AP_SHARED:
                m = ByteMapEx(8)
            fill(m, 3000)
            return os.getpid()

        def left(pids):
            names = os.listdir("/dev/shm")
            return [p for p in pids if any(re.search(rf"_(ac|pg)_{p:x}($|_)", n) for n in names)]

        own = pagewarden.NtSharedMemoryAllocator(shm_prefix="/own")
        own.extend()
        with AP_SHARED:
            mine = ByteMapEx(8)
        fill(mine, 3000)
        pool = multiprocessing.get_context("fork").Pool(2, maxtasksperchild=1)
        pids = pool.map(work, range(8), chunksize=1)
        pool.close()
        pool.join()
        print(len(set(pids)), len(left(pids)) <= 2)
        time.sleep(1.1)
        own.extend()
        print(left(pids))
    """, "256m")
    assert checked(out) == ["8", "True", "[]"]


# ---------------------------------------------------------------------------------------------
# Pid namespaces that share /dev/shm

# Runs as the first process of a new pid namespace and starts CODE as the process of id PID there.
AT_PID = """
import subprocess, sys
try:
    with open("/proc/sys/kernel/ns_last_pid", "w") as f:
        f.write(str(PID - 1))
except OSError as e:
    print("no-pid", e, flush=True)
    sys.exit(0)
sys.exit(subprocess.run([sys.executable, "-c", CODE]).returncode)
"""


def at_pid(cmd, pid, code, **popen):
    launcher = f"PID = {pid}\nCODE = {textwrap.dedent(code)!r}\n" + AT_PID
    return subprocess.Popen(cmd + [sys.executable, "-c", launcher], text=True, env=env(), **popen)


@contextlib.contextmanager
def held_at_pid(cmd, pid, code):
    """Runs CODE (which prints its pid, then waits for a line) as the process of id PID in a new
    namespace, for as long as the block lasts."""
    holder = at_pid(cmd, pid, code, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        said = holder.stdout.readline().split()
        if said[:1] == ["no-pid"]:
            pytest.skip(f"cannot choose a process id in a new pid namespace: {' '.join(said)}")
        assert said == [str(pid)]
        yield
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
        holder.stdout.close()


def test_live_processes_of_another_pid_namespace_count_as_live():
    cmd = namespaced("--pid", "--fork", "--mount-proc")
    prefix = new_prefix()
    pid = dead_pid()  # here; there it is the holder's
    with held_at_pid(cmd, pid, f"""
        import os, sys
        import vorda.allocator_protocol.pagewarden as p
        import vorda.bytemap.slotwell
        a = p.NtSharedMemoryAllocator(shm_prefix={prefix!r})
        a.extend()
        print(os.getpid(), flush=True)
        sys.stdin.readline()
    """):
        assert len(files_of(pid)) >= 3  # its allocator's root and page, sharegate's root
        scan = run(f"""
            import vorda.allocator_protocol.pagewarden as p
            a = p.NtSharedMemoryAllocator(0)
            a.cleanup_dangling({prefix!r})
            a.cleanup_dangling({SHAREGATE_PREFIX!r})
            print(a.dangling({prefix!r}))
        """)
        assert checked(scan) == ["[]"]
        assert STALE not in scan.stderr
        # A process of the same id in a third namespace finds its root names taken, and says so.
        twin = at_pid(cmd, pid, f"""
            import errno, warnings
            with warnings.catch_warnings(record=True) as w:
                warnings.simplefilter("always")
                import vorda.allocator_protocol.pagewarden as p
                import vorda.allocator_protocol.sharegate
            print(*[str(x.message) for x in w])
            try:
                p.NtSharedMemoryAllocator(shm_prefix={prefix!r})
            except OSError as e:
                print(errno.errorcode[e.errno])
        """, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = twin.communicate(timeout=60)
        assert twin.returncode == 0, err
        assert out.splitlines() == [
            "sharegate: no shared-memory context (File exists: its root's name is held by a live process "
            "of another pid namespace)", "EEXIST"]
    assert files_of(pid) == []


# A process whose sharegate root name a live process of another pid namespace holds has no
# context: its shared constructions fail with that reason (EEXIST) for their cause.
def test_a_root_name_held_in_another_pid_namespace_is_the_cause_of_shared_constructions_that_fail():
    cmd = namespaced("--pid", "--fork", "--mount-proc")
    pid = dead_pid()  # here; there it is the holder's
    with held_at_pid(cmd, pid, """
        import os, sys
        import vorda.allocator_protocol.sharegate
        print(os.getpid(), flush=True)
        sys.stdin.readline()
    """):
        twin = at_pid(cmd, pid, """
            import errno, warnings
            with warnings.catch_warnings(record=True) as w:
                warnings.simplefilter("always")
                from vorda.bytemap.slotwell import BoundByteMapEx, ByteMapEx
                from vorda.allocator_protocol.grantledger import AP_SHARED
            print("File exists" in str(w[0].message))
            for cls in (ByteMapEx, BoundByteMapEx):
                try:
                    with AP_SHARED:
                        cls(8)
                    print("made")
                except (MemoryError, RuntimeError) as e:
                    print(type(e).__name__, errno.errorcode[e.__cause__.errno] if e.__cause__ else None)
        """, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = twin.communicate(timeout=60)
        assert twin.returncode == 0, err
        assert out.split() == ["True", "MemoryError", "EEXIST", "RuntimeError", "EEXIST"]
