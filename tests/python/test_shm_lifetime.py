"""Shared-memory objects across processes: what a killed process leaves, what another user or a
planted object can do to the stale scan, and what a forked child may do with what it inherits.

Objects planted here stand for ones a live process still holds: they carry a shared flock on a
descriptor this test keeps open, which is how the platform layer holds its own objects. Every
test removes what it planted.
"""
import atexit
import ctypes
import errno
import fcntl
import os
import re
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import FORK_IN_TIME

SHM_DIR = "/dev/shm"
ROOT_SIZE = 66536
PAGE_HEADER = 552
NAME_LEN = 256
SHAREGATE_PREFIX = "/c_vorda_sharegate"
STALE = "[AP] [STALE_SHM]"
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def posix_name(narrow):
    """File name in /dev/shm of a narrow object name (see the name map of the platform layer)."""
    data = narrow.encode("latin-1") if isinstance(narrow, str) else narrow
    kernel = b"Global\\" + (data[1:] if data.startswith(b"/") else data)
    plain = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-"
    return "".join(chr(b) if b in plain else f"%{b:02X}" for b in kernel)


_count = 0


def new_prefix():
    global _count
    _count += 1
    return f"/slt{os.getpid()}_{_count}"


_held_pids = []  # (path, descriptor) of each of this run's choices, held until the run ends


def _hold(path):
    """A descriptor holding path locked, or None while another process holds it. The holder
    removes the path before it lets go, so a lock taken on a file that is no longer there holds
    nothing: such a lock is let go and the path taken afresh."""
    while True:
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            return None
        try:
            if os.fstat(fd).st_ino == os.stat(path).st_ino:
                return fd
        except FileNotFoundError:
            pass
        os.close(fd)


@atexit.register
def _let_go_of_held_pids():
    for path, fd in _held_pids:
        os.unlink(path)
        os.close(fd)


def dead_pid():
    """A process id below 65536 that no process has now, and that this run holds: another run of
    the suite beside this one never picks it while this one lives, and none of the objects that
    an earlier run may have left sits under it. Each call holds another one."""
    shm = os.listdir(SHM_DIR)
    for pid in range(40000, 65536):
        if os.path.exists(f"/proc/{pid}") or any(f"_{pid:x}" in name for name in shm):
            continue
        path = os.path.join(SHM_DIR, f"vorda_test_pid_{pid}")
        fd = _hold(path)
        if fd is not None:
            _held_pids.append((path, fd))
            return pid
    pytest.skip("no free process id below 65536")


def files_of(pid):
    pattern = re.compile(rf"_(ac|pg)_{pid:x}($|_)")
    return [f for f in os.listdir(SHM_DIR) if pattern.search(f)]


class Planted:
    """Objects written straight into /dev/shm and held there; removed at the end."""

    def __init__(self):
        self.paths = []
        self.fds = []

    def file(self, name, data, mode=0o600, lock=fcntl.LOCK_SH):
        """The object appears under its name already written and, unless lock is None, held with
        that lock: the scans of other processes never meet it half made or unheld."""
        global _count
        _count += 1
        making = os.path.join(SHM_DIR, f"vorda_test_plant_{os.getpid()}_{_count}")
        fd = os.open(making, os.O_RDWR | os.O_CREAT | os.O_EXCL, mode)
        try:
            os.fchmod(fd, mode)
            os.write(fd, data)
            if lock is not None:
                fcntl.flock(fd, lock)
            path = os.path.join(SHM_DIR, posix_name(name))
            os.link(making, path)
        except BaseException:
            os.close(fd)
            raise
        finally:
            os.unlink(making)
        self.paths.append(path)
        if lock is None:
            os.close(fd)
        else:
            self.fds.append(fd)
        return fd

    def fifo(self, name, mode=0o644):
        path = os.path.join(SHM_DIR, posix_name(name))
        os.mkfifo(path, mode)
        os.chmod(path, mode)
        self.paths.append(path)

    def close(self):
        for fd in self.fds:
            os.close(fd)
        for path in self.paths:
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass


@pytest.fixture
def planted():
    p = Planted()
    yield p
    p.close()


def name_field(text):
    data = text.encode("latin-1")
    return data + bytes(NAME_LEN - len(data))


def root_bytes(prefix, pid, last_page="", page_count=0):
    return (name_field(f"{prefix}_ac_{pid:x}") + struct.pack("<Q", pid) +
            name_field(f"{prefix}_mtx_{pid:x}") + struct.pack("<Q", 0) +
            name_field(last_page) + struct.pack("<Q", page_count)).ljust(ROOT_SIZE, b"\0")


def page_bytes(name, prev):
    return (struct.pack("<5Q", 65536, PAGE_HEADER, 0, 0, 0) + name_field(name) +
            name_field(prev)).ljust(65536, b"\0")


def env():
    e = dict(os.environ)
    return e


def run(code, timeout=30, user=None, **kwargs):
    """Runs code in a fresh interpreter (as the user nobody with user="nobody"). A run that does not
    end in time fails the test instead of hanging the suite."""
    cmd = (NOBODY if user == "nobody" else []) + [sys.executable, "-c", textwrap.dedent(code)]
    try:
        return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env(),
                              errors="backslashreplace", **kwargs)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the process did not end within {timeout} s")


def needs_second_user():
    if os.geteuid() != 0 or subprocess.run(NOBODY + ["true"]).returncode != 0:
        pytest.skip("needs root and setpriv to run as a second user")


# ---------------------------------------------------------------------------------------------
# A killed process


def test_a_killed_process_leaves_nothing_and_the_next_import_says_nothing():
    import vorda.allocator_protocol.pagewarden as pagewarden
    prefix = new_prefix()
    live = pagewarden.NtSharedMemoryAllocator(shm_prefix=new_prefix())  # held here throughout
    live.extend()
    live_files = sorted(f for f in os.listdir(SHM_DIR) if f.startswith(posix_name(live.shm_prefix) + "_"))
    assert len(live_files) == 2
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import os, sys
        import vorda.allocator_protocol.pagewarden as pagewarden
        from vorda.bytemap.slotwell import ByteMapEx
        from vorda.allocator_protocol.grantledger import AP_SHARED
        a = pagewarden.NtSharedMemoryAllocator(shm_prefix={prefix!r})
        a.extend()
        with AP_SHARED:
            m = ByteMapEx(8)
        m["k"] = b"v"
        print(os.getpid(), flush=True)
        sys.stdin.readline()
    """)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env())
    with child:
        pid = int(child.stdout.readline())
        assert len(files_of(pid)) >= 4  # the allocator's root and page, sharegate's root and page
        child.kill()
        # Ended but not reaped: dead to the scan, and its id is no other process's meanwhile.
        os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
        after = run("import vorda.allocator_protocol.grantledger")
        left = files_of(pid)
    assert after.returncode == 0, after.stderr
    assert STALE not in after.stderr
    assert left == []
    # The sweep of the next process's first use leaves alone what a live process holds.
    assert sorted(f for f in os.listdir(SHM_DIR) if f.startswith(posix_name(live.shm_prefix) + "_")) == live_files


# ---------------------------------------------------------------------------------------------
# What another user, or a planted object, can do to the scan


@pytest.mark.parametrize("case", ["importer", "allocator"])
def test_a_fifo_of_another_user_under_a_root_name_blocks_nobody(planted, case):
    needs_second_user()
    pid = dead_pid()
    prefix = SHAREGATE_PREFIX if case == "importer" else new_prefix()
    planted.fifo(f"{prefix}_ac_{pid:x}")
    code = ("import vorda.bytemap.slotwell" if case == "importer" else
            f"import vorda.allocator_protocol.pagewarden as p\n"
            f"p.NtSharedMemoryAllocator(shm_prefix={prefix!r})")
    out = run(code, timeout=20, user="nobody")
    assert out.returncode == 0, out.stderr
    assert STALE not in out.stderr


@pytest.mark.parametrize("cycle", [1, 2], ids=["page names itself", "two pages name each other"])
def test_a_planted_cycle_of_page_names_is_walked_once(planted, cycle):
    prefix = new_prefix()
    pid = dead_pid()
    pages = [f"{prefix}_pg_{pid:x}_1_{i}" for i in range(cycle)]
    planted.file(f"{prefix}_ac_{pid:x}", root_bytes(prefix, pid, pages[0], 2**64 - 1))
    for i, name in enumerate(pages):
        planted.file(name, page_bytes(name, pages[(i + 1) % cycle]))
    out = run(f"""
        import vorda.allocator_protocol.pagewarden as p
        p.NtSharedMemoryAllocator(0).cleanup_dangling({prefix!r})
    """, timeout=20)
    assert out.returncode == 0
    lines = out.stderr.splitlines()
    assert len(lines) == 1 + cycle
    assert lines[0].startswith(f"{STALE} close dangling mapping Global\\{prefix[1:]}_ac_{pid:x} ")


def test_an_object_shrunk_while_the_scan_reads_it_does_not_kill_the_reader(planted):
    prefix = new_prefix()
    pid = dead_pid()
    fd = planted.file(f"{prefix}_ac_{pid:x}", root_bytes(prefix, pid))
    stop = threading.Event()

    def shrink_and_grow():
        while not stop.is_set():
            os.ftruncate(fd, 0)
            os.ftruncate(fd, ROOT_SIZE)

    shrinker = threading.Thread(target=shrink_and_grow)
    shrinker.start()
    try:
        out = run(f"""
            import time
            import vorda.allocator_protocol.pagewarden as p
            a = p.NtSharedMemoryAllocator(0)
            end = time.monotonic() + 1.5
            while time.monotonic() < end:
                a.cleanup_dangling({prefix!r})
        """, timeout=30)
    finally:
        stop.set()
        shrinker.join()
    assert out.returncode == 0, f"ended by {signal.Signals(-out.returncode).name}" \
        if out.returncode < 0 else out.stderr[-2000:]


def test_names_read_from_shared_memory_are_printed_escaped(planted):
    prefix = new_prefix()
    pid = dead_pid()
    page = f"{prefix}_pg_\x1b[2J\n[AP] [STALE_SHM] forged\x9b"
    planted.file(f"{prefix}_ac_{pid:x}", root_bytes(prefix, pid, page, 1))
    planted.file(page, page_bytes(page, ""))
    out = run(f"""
        import vorda.allocator_protocol.pagewarden as p
        p.NtSharedMemoryAllocator(0).cleanup_dangling({prefix!r})
    """)
    lines = out.stderr.splitlines()
    assert len(lines) == 2
    assert "\x1b" not in out.stderr and "\x9b" not in out.stderr
    assert lines[1].startswith(f"{STALE} close dangling mapping Global\\{prefix[1:]}_pg_\\x1b[2J\\x0a[AP]")
    assert lines[1].endswith(f"forged\\x9b (pid {pid}, dead)")


def test_dangling_prints_a_prefix_with_control_characters_escaped(planted):
    prefix = new_prefix() + "\x1b[2J"
    pid = dead_pid()
    planted.file(f"{prefix}_ac_{pid:x}", root_bytes(prefix, pid))
    out = run(f"""
        import vorda.allocator_protocol.pagewarden as p
        print(p.NtSharedMemoryAllocator(0).dangling({prefix!r}) == ["Global\\\\" + {prefix[1:]!r} + "_ac_{pid:x}"])
    """)
    assert out.stdout.split() == ["True"], out.stderr
    assert out.stderr == (f"[AP] [STALE_SHM] map dangling allocator Global\\{prefix[1:-4]}\\x1b[2J"
                          f"_ac_{pid:x} (pid {pid}, dead)\n")


@pytest.mark.parametrize("case", ["allocator", "sharegate"])
def test_an_object_of_another_user_blocking_creation_reports_why(planted, case):
    needs_second_user()
    prefix = new_prefix() if case == "allocator" else SHAREGATE_PREFIX
    attempt = (f"import vorda.allocator_protocol.pagewarden as p\n"
               f"try:\n"
               f"    p.NtSharedMemoryAllocator(shm_prefix={prefix!r})\n"
               f"except OSError as e:\n"
               f"    print(e.errno)\n" if case == "allocator" else
               "import warnings\n"
               "with warnings.catch_warnings(record=True) as w:\n"
               "    warnings.simplefilter('always')\n"
               "    import vorda.allocator_protocol.sharegate\n"
               "print(*[str(x.message) for x in w])\n")
    child = subprocess.Popen(NOBODY + [sys.executable, "-c", textwrap.dedent(f"""
        import os, sys
        print(os.getpid(), flush=True)
        sys.stdin.readline()
    """) + attempt], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True, env=env())
    try:
        pid = int(child.stdout.readline())
        planted.file(f"{prefix}_ac_{pid:x}", root_bytes(prefix, pid), mode=0o644)
        out, err = child.communicate("go\n", timeout=20)
    finally:
        child.kill()
        child.wait()
    if case == "allocator":
        assert out.split() == [str(errno.EACCES)], err
    else:
        assert out.strip() == ("sharegate: no shared-memory context (Permission denied: its root's name holds an "
                               "object this process may not use; start the process again to have another name)"), err


GROWERS = {
    # A shared map's pages come from sharegate's context; 200,000 keys need new pages.
    "map": (SHAREGATE_PREFIX, """
        from vorda.allocator_protocol.grantledger import AP_SHARED
        from vorda.bytemap.slotwell import ByteMapEx
        with AP_SHARED:
            m = ByteMapEx(8)
        m["k"] = b"v"
        def grow():
            for i in range(200000):
                m[f"k{i}"] = b"v"
        """),
    "extend": (None, """
        import vorda.allocator_protocol.pagewarden as pagewarden
        a = pagewarden.NtSharedMemoryAllocator(shm_prefix=PREFIX)
        a.extend()
        def grow():
            a.extend()
        """),
}


@pytest.mark.parametrize("taken", [3, 16])
@pytest.mark.parametrize("grower", GROWERS)
def test_page_names_another_user_took_are_passed_over(grower, taken):
    # Page names follow from the listing; files of another user under the next ones must not stop
    # the growth, and when too many of them are taken the reason is the one reported.
    if os.geteuid() != 0:
        pytest.skip("needs root to make files of another user")
    prefix, code = GROWERS[grower]
    prefix = prefix or new_prefix()
    child = subprocess.Popen([sys.executable, "-c", f"PREFIX = {prefix!r}\n" + textwrap.dedent(code) +
                              textwrap.dedent("""
        import os, sys
        print(os.getpid(), flush=True)
        sys.stdin.readline()
        try:
            grow()
            print("grew", flush=True)
        except Exception as e:
            # A map's growth that fails is the "Out of memory" of its status code; the reason is
            # the cause.
            reason = e.__cause__ if isinstance(e, MemoryError) and str(e) == "Out of memory" else e
            print(type(e).__name__, type(reason).__name__, getattr(reason, "errno", None), flush=True)
        sys.stdin.readline()
    """)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env())
    planted = []
    try:
        pid = int(child.stdout.readline())
        stem = posix_name(f"{prefix}_pg_{pid:x}_")
        pages = [f for f in os.listdir(SHM_DIR) if f.startswith(stem)]
        newest = max(pages, key=lambda f: int(f.rsplit("_", 1)[1], 16))
        base, index = newest.rsplit("_", 1)
        for i in range(int(index, 16) + 1, int(index, 16) + 1 + taken):
            # Held, as that user's live process would hold them, so that no sweep takes them.
            path = os.path.join(SHM_DIR, f"{base}_{i:x}")
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
            planted.append((path, fd))
            os.fchown(fd, 65534, 65534)
            fcntl.flock(fd, fcntl.LOCK_SH)
        child.stdin.write("go\n")
        child.stdin.flush()
        result = child.stdout.readline().strip()
        made = [f for f in os.listdir(SHM_DIR) if f.startswith(stem)]
    finally:
        child.kill()
        child.communicate()
        for path, fd in planted:
            os.close(fd)
            os.unlink(path)
    if taken < 16:
        assert result == "grew"
        assert f"{base}_{int(index, 16) + taken + 1:x}" in made
    else:
        error = "MemoryError" if grower == "map" else "PermissionError"
        assert result == f"{error} PermissionError {errno.EACCES}"


# ---------------------------------------------------------------------------------------------
# fork


FORK = """
    import ctypes, os, sys
    from vorda.bytemap.slotwell import ByteMapEx
    from vorda.allocator_protocol.grantledger import AP_SHARED, AllocatorProtocol
    with AP_SHARED:
        m = ByteMapEx(8); blk = AllocatorProtocol(32)
    m["k"] = b"v"
    payload = blk.addr + 96                     # addr is the block's 96-byte header
    ctypes.memmove(payload, b"parent's", 8)
    pid = fork_in_time()
    if pid == 0:
        {child}
    _, status = os.waitpid(pid, 0)
    print("child", os.waitstatus_to_exitcode(status))
    print(m.as_dict, ctypes.string_at(payload, 8))
    with AP_SHARED:
        again = AllocatorProtocol(32)
    print("distinct", again.addr != blk.addr)
"""


def run_fork(child):
    child = textwrap.indent(textwrap.dedent(child), " " * 8).strip()
    return run(FORK_IN_TIME + textwrap.dedent(FORK.format(child=child)))


def test_a_forked_child_that_exits_leaves_the_parents_shared_memory_alone():
    out = run_fork("raise SystemExit(0)")
    assert out.returncode == 0, out.stderr
    assert "AP_ALLOC_VIGILANT" not in out.stderr
    assert out.stdout.splitlines() == ["child 0", "{'k': b'v'} b\"parent's\"", "distinct True"]


def test_a_forked_child_reads_inherited_maps_writes_none_and_makes_its_own():
    out = run_fork("""
        try:
            m["x"] = b"y"
            sys.exit(10)
        except RuntimeError as e:
            assert "inherited through fork" in str(e), e
        assert m.as_dict == {"k": b"v"}
        ctypes.memmove(payload, b"child's!", 8)    # its own copy: the parent never sees it
        with AP_SHARED:
            mine = ByteMapEx(8); block = AllocatorProtocol(64)
        mine["own"] = b"1"
        mine["two"] = b"2"
        assert mine.as_dict == {"own": b"1", "two": b"2"}, mine.as_dict
        own_root = [f for f in os.listdir("/dev/shm") if f.endswith(f"_ac_{os.getpid():x}")]
        assert own_root == ["Global%5Cc_vorda_sharegate_ac_" + f"{os.getpid():x}"], own_root
        del mine, block, m
        sys.exit(0)
    """)
    assert out.returncode == 0, out.stderr
    assert "AP_ALLOC_VIGILANT" not in out.stderr
    assert out.stdout.splitlines() == ["child 0", "{'k': b'v'} b\"parent's\"", "distinct True"]
