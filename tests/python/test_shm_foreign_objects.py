"""Shared memory beside other programs: objects the package did not make are never removed, a
block's payload is its user's and never read as a heap mark, and a /dev/shm full of names costs a
call a bounded amount of work.

Objects planted beside the package's are made in a /dev/shm of the test's own (a tmpfs in a mount
namespace): no sweep of another run (of a build that removes what it did not make) meets them, and
no other process's work is counted.
"""
import pytest

from test_shm_lifetime import new_prefix, run
from test_shm_resources import checked, with_own_dev_shm

# A child that makes an allocator under the prefix /mine, with a page, and waits: the caller kills
# it to leave its objects behind.
MAKE_ALLOCATOR = """
MAKER = (
    "import os, sys\\n"
    "import vorda.allocator_protocol.pagewarden as pagewarden\\n"
    "a = pagewarden.NtSharedMemoryAllocator(shm_prefix='/mine')\\n"
    "a.extend()\\n"
    "print(os.getpid(), flush=True)\\n"
    "sys.stdin.readline()\\n")
child = subprocess.Popen([sys.executable, "-c", MAKER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
child.stdout.readline()
"""

# Another program's objects, made with multiprocessing.shared_memory and no resource tracker and
# kept mapped by a live process: they carry no lock of the package's. Beside them, the leftovers
# of a killed allocator; then a third process imports the package and runs the stale scan.
FOREIGN = """
import os, subprocess, sys
from multiprocessing import shared_memory

pid = next(p for p in range(40000, 65536) if not os.path.exists(f"/proc/{p}"))
planted = ["Global%5Cmy_app_data", f"Global%5Cc_vorda_shm_ac_{pid:x}", "Global%5Cc_vorda_sharegate_pg_zz"]
kept = [shared_memory.SharedMemory(name=n, create=True, size=4096, track=False) for n in planted]
for shm, name in zip(kept, planted):
    shm.buf[:len(name)] = name.encode()
""" + MAKE_ALLOCATOR + """own = lambda: sorted(n for n in os.listdir("/dev/shm") if n.startswith("Global%5Cmine_"))
print(len(own()))
child.kill()
child.wait()
subprocess.run([sys.executable, "-c", "import vorda.allocator_protocol.grantledger, "
                "vorda.allocator_protocol.pagewarden as p; p.NtSharedMemoryAllocator(0).cleanup_dangling()"],
               check=True)
print(own())
for shm, name in zip(kept, planted):
    seen = shared_memory.SharedMemory(name=name, track=False)
    print(bytes(seen.buf[:len(name)]) == name.encode())
    seen.close()
"""


def test_only_the_packages_own_leftovers_are_removed():
    assert checked(with_own_dev_shm(FOREIGN, "64m")) == ["2", "[]", "True", "True", "True"]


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


# One call of the layer reads of /dev/shm at most this many entries (lifetime.cpp's walk_batch).
WALK_BATCH = 4096

# Junk (empty regular files of this user) beyond one call's share, then one call in a process
# whose first use of shared memory it is: its sweep and its listing. The work is counted as the
# opens of junk files that inotify reports while the call runs.
JUNK = """
import ctypes, os, struct, subprocess, sys
WALK_BATCH = %d
for i in range(WALK_BATCH + 2000):
    os.close(os.open(f"/dev/shm/Global%%5Cjunk_{i}", os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600))
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(os.O_NONBLOCK)
assert fd >= 0 and libc.inotify_add_watch(fd, b"/dev/shm", 0x20) >= 0, os.strerror(ctypes.get_errno())
subprocess.run([sys.executable, "-c", "import vorda.allocator_protocol.pagewarden as p; "
                "p.NtSharedMemoryAllocator(0).cleanup_dangling('/scan')"], check=True)
opens = 0
while True:
    try:
        data = os.read(fd, 1 << 16)
    except BlockingIOError:
        break
    pos = 0
    while pos < len(data):
        _, mask, _, length = struct.unpack_from("iIII", data, pos)
        assert not mask & 0x4000, "the inotify queue overflowed"
        opens += data[pos + 16:pos + 16 + length].startswith(b"Global%%5Cjunk_")
        pos += 16 + length
print(0 < opens <= WALK_BATCH, opens)
""" % WALK_BATCH


def test_a_scan_does_bounded_work_whatever_dev_shm_holds():
    assert checked(with_own_dev_shm(JUNK, "64m"))[:1] == ["True"]


# A sweep called for from inside an allocation (a shared map that grows, the interpreter's lock
# held) is taken by a thread of the package's, which ends once it has swept: the process is left
# with its own threads alone, and a later fork draws no "multi-threaded" warning.
SWEEPER_ENDS = """
import os, subprocess, sys, time, warnings
from vorda.bytemap.slotwell import ByteMapEx
from vorda.allocator_protocol.grantledger import AP_SHARED
""" + MAKE_ALLOCATOR + """child.kill()
child.wait()
own = lambda: [n for n in os.listdir("/dev/shm") if n.startswith("Global%5Cmine_")]
print(len(own()) > 0)
with AP_SHARED:
    m = ByteMapEx(8)
time.sleep(1.1)  # a call that makes a page sweeps again a second after the last sweep
for i in range(50000):
    m[f"k{i}"] = b"v"
deadline = time.monotonic() + 60
while own() and time.monotonic() < deadline:
    time.sleep(0.01)
print(own() == [])
tasks = lambda: len(os.listdir("/proc/self/task"))
while tasks() > 1 and time.monotonic() < deadline:
    time.sleep(0.01)
print(tasks())
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter("always")
    pid = os.fork() or os._exit(0)
    os.waitpid(pid, 0)
print(any("multi-threaded" in str(w.message) for w in seen))
"""


def test_the_sweeper_thread_ends_with_its_sweep():
    assert checked(with_own_dev_shm(SWEEPER_ENDS, "64m")) == ["True", "True", "1", "False"]
