"""Shared memory beside other programs: objects the package did not make are never removed, a
block's payload is its user's and never read as a heap mark, and a /dev/shm full of names costs a
call a bounded amount of work.

Every name planted here is private to this run (it carries this process's id), so suites that run
side by side never see each other's objects.
"""
import ctypes
import os
import struct
import subprocess
import sys
import textwrap
from multiprocessing import shared_memory

import pytest

from test_shm_lifetime import SHM_DIR, dead_pid, env, files_of, new_prefix, posix_name, run

_count = 0


def private(stem):
    global _count
    _count += 1
    return f"{stem}_{os.getpid()}_{_count}"


@pytest.fixture
def foreign():
    """Objects another program makes and keeps mapped, with multiprocessing.shared_memory and no
    resource tracker: they carry no lock of the package's. Yields a function that makes one under
    a file name and returns it; each is unmapped and removed at the end."""
    made = []

    def make(file_name):
        shm = shared_memory.SharedMemory(name=file_name, create=True, size=4096, track=False)
        shm.buf[:len(file_name)] = file_name.encode()
        made.append(shm)
        return shm

    yield make
    for shm in made:
        shm.close()
        try:
            shm.unlink()
        except FileNotFoundError:
            pass


def test_only_the_packages_own_leftovers_are_removed(foreign):
    prefix = new_prefix()
    pid = dead_pid()
    # The three shapes: a name of nobody's, a root of a dead process's id under a prefix the scan
    # asks for, and a page name of that prefix.
    planted = [f"Global%5C{private('my_app_data')}", posix_name(f"{prefix}_ac_{pid:x}"),
               posix_name(f"{prefix}_pg_zz")]
    for name in planted:
        foreign(name)
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import os, sys
        import vorda.allocator_protocol.pagewarden as pagewarden
        a = pagewarden.NtSharedMemoryAllocator(shm_prefix={new_prefix()!r})
        a.extend()
        print(os.getpid(), flush=True)
        sys.stdin.readline()
    """)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env())
    with child:
        killed = int(child.stdout.readline())
        assert len(files_of(killed)) == 2  # its root and page
        child.kill()
        os.waitid(os.P_PID, killed, os.WEXITED | os.WNOWAIT)
        out = run(f"""
            import vorda.allocator_protocol.grantledger
            import vorda.allocator_protocol.pagewarden as p
            p.NtSharedMemoryAllocator(0).cleanup_dangling({prefix!r})
        """)
        left = files_of(killed)
    assert out.returncode == 0, out.stderr
    assert left == []
    for name in planted:
        seen = shared_memory.SharedMemory(name=name, track=False)
        try:
            assert bytes(seen.buf[:len(name)]) == name.encode()
        finally:
            seen.close()


# The heap's marks of a free large block, written by the block's user into its payload at +96:
# the tag (each kind xor the block header's address) and the words after it.
RELEASED, RESIDENT, KEPT = 0x52454C4541534544, 0x5245534944454E54, 0x4B45505452455349


@pytest.mark.parametrize("kind", [RELEASED, RESIDENT, KEPT], ids=["released", "resident", "kept"])
def test_a_shared_block_is_never_read_for_heap_marks(kind):
    out = run(f"""
        import ctypes, struct
        import vorda.allocator_protocol.pagewarden as p
        a = p.NtSharedMemoryAllocator(shm_prefix={new_prefix()!r})
        v = a.calloc(2 << 20)
        addr = ctypes.addressof((ctypes.c_char * len(v)).from_buffer(v))
        forged = struct.pack("<4Q", {kind} ^ (addr - 40), 8, 16, 1)
        v[96:128] = forged
        a.free(v)
        w = a.request(2 << 20)
        print(ctypes.addressof((ctypes.c_char * len(w)).from_buffer(w)) == addr, bytes(w[96:128]) == bytes(32))
    """)
    assert out.returncode == 0, f"ended by signal {-out.returncode}" if out.returncode < 0 else out.stderr
    assert out.stdout.split() == ["True", "True"]


IN_OPEN = 0x20
IN_Q_OVERFLOW = 0x4000


def opens_during(names_stem, code):
    """The opens of files of /dev/shm whose name starts with names_stem while code runs in a fresh
    interpreter, counted by inotify: the work of its scans, whatever the time it took."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if fd < 0:
        pytest.skip(f"no inotify: {os.strerror(ctypes.get_errno())}")
    try:
        if libc.inotify_add_watch(fd, SHM_DIR.encode(), IN_OPEN) < 0:
            pytest.skip(f"cannot watch {SHM_DIR}: {os.strerror(ctypes.get_errno())}")
        out = run(code, timeout=60)
        assert out.returncode == 0, out.stderr
        opens = 0
        stem = names_stem.encode()
        while True:
            try:
                data = os.read(fd, 1 << 16)
            except BlockingIOError:
                return opens
            pos = 0
            while pos < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, pos)
                name = data[pos + 16:pos + 16 + length].rstrip(b"\0")
                pos += 16 + length
                if mask & IN_Q_OVERFLOW:
                    pytest.skip("the inotify queue overflowed")
                opens += name.startswith(stem)
    finally:
        os.close(fd)


# What one call of the layer reads of /dev/shm at most (lifetime.cpp's walk_batch).
WALK_BATCH = 4096


def test_a_scan_does_bounded_work_whatever_dev_shm_holds():
    stem = f"Global%5C{private('junk')}_"
    junk = [os.path.join(SHM_DIR, f"{stem}{i}") for i in range(WALK_BATCH + 2000)]
    try:
        for path in junk:
            os.close(os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600))
        # One call, in a process whose first use of shared memory it is: its sweep and its listing.
        opens = opens_during(stem, f"""
            import vorda.allocator_protocol.pagewarden as p
            p.NtSharedMemoryAllocator(0).cleanup_dangling({new_prefix()!r})
        """)
        assert 0 < opens <= WALK_BATCH
        assert all(os.path.exists(path) for path in junk)  # another program's, for all the package knows
    finally:
        for path in junk:
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
