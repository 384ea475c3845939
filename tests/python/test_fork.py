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

PRELUDE = """
    import ctypes, os, resource, sys, threading
    sys.setswitchinterval(1e-5)
    from vorda.bytemap.slotwell import ByteMapEx
    from vorda.allocator_protocol.grantledger import AP_SHARED, AllocatorConfigContext, AllocatorProtocol

    def wait_child(pid):
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status)
"""


def run(code, timeout=60):
    try:
        out = subprocess.run([sys.executable, "-c", textwrap.dedent(PRELUDE) + textwrap.dedent(code)],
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
        pid = os.fork()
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
            pid = os.fork()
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
        pid = os.fork()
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
