"""Each fork and the child it made: a child that comes too late recognises that the handshake it
finds is not its own, the parent knows its child whatever pid namespace the child lives in and
whenever it dies, and the child copies only through descriptors that are still the objects the
package opened.

Every case runs in a fresh interpreter with a timeout; children report through their exit codes.
"""
import subprocess
import sys
import textwrap

import pytest

from conftest import WAITING_CHILDREN, WATCH

PRELUDE = """
    import ctypes, os, signal, subprocess, sys, time
    from vorda.bytemap.slotwell import ByteMapEx
    from vorda.allocator_protocol.grantledger import AP_SHARED, AllocatorProtocol

    def exit_of(pid):
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status)

    def refusal(use):
        # What the child's use of inherited memory says: "answered", or why it was refused.
        try:
            use()
            return "answered"
        except RuntimeError as e:
            return str(e)
"""


def run(code, timeout=120, first=""):
    try:
        out = subprocess.run([sys.executable, "-c", textwrap.dedent(first) + textwrap.dedent(PRELUDE) +
                              WATCH + textwrap.dedent(code)],
                             capture_output=True, text=True, timeout=timeout, errors="backslashreplace")
    except subprocess.TimeoutExpired:
        pytest.fail(f"the process did not end within {timeout} s")
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout.split()


# Child 1 is stopped while it copies, and goes on only once child 2 exists; meanwhile the parent
# gave up on it, grew the map (n keys) and changed a value. Child 1 must find that it came too
# late, and read nothing; child 2 reads what the parent wrote. Under load the watcher may reach
# child 1 only after it copied in time (it then reads the map as it was at its fork): then the
# round is taken again.
@pytest.mark.parametrize("n", [1_000, 200_000])
def test_a_late_child_takes_the_refusal_and_leaves_the_next_fork_alone(n):
    assert run(f"""
        with AP_SHARED:
            m = ByteMapEx(8)
            ballast = AllocatorProtocol(128 << 20)  # a copy long enough to be stopped in
        def child(first):
            said = [refusal(lambda: len(m)), refusal(lambda: m.get("k5"))]
            if not first:
                os._exit(0 if said == ["answered"] * 2 and len(m) == {n} and m.get("k5") == b"changed" else 2)
            if said == ["answered"] * 2:
                os._exit(3 if len(m) == 1000 and m.get("k5") == b"a" else 4)  # 3: in time after all
            os._exit(0 if all("the parent stopped waiting" in s for s in said) else 1)
        for _ in range(10):
            m.clear()
            for i in range(1000):
                m[f"k{{i}}"] = b"a"
            # Stops child 1 as soon as it exists; when child 2 appears, stops that one and lets
            # child 1 go on until it has ended, and then lets child 2 go on.
            w = watch("stop first until second")
            p1 = os.fork() or child(True)
            assert int(w.stdout.readline()) == p1
            for i in range(1000, {n}):
                m[f"k{{i}}"] = b"b"
            m["k5"] = b"changed"
            p2 = os.fork() or child(False)
            w.wait()
            first, second = exit_of(p1), exit_of(p2)
            if first != 3:
                break
        print(first, second)
    """, timeout=300) == ["0", "0"]


# After unshare every child lives in a new pid namespace, where its pid is not the one its parent
# knows (the first, kept as the namespace's init, has pid 1 there): the parent must know each by
# what fork returned, and wait for a copy that takes a while (128 MiB).
def test_a_child_in_a_new_pid_namespace_is_waited_for():
    out = run("""
        try:
            os.unshare(os.CLONE_NEWPID)
        except OSError as e:
            print("skip", e)
            sys.exit(0)
        with AP_SHARED:
            m = ByteMapEx(8)
            ballast = AllocatorProtocol(128 << 20)
        m["k"] = b"v"
        init = os.fork()
        if init == 0:
            signal.pause()
            os._exit(0)
        codes = []
        for _ in range(3):
            pid = os.fork()
            if pid == 0:
                os._exit(0 if refusal(lambda: m.get("k")) == "answered" and os.getpid() != pid else 1)
            codes.append(exit_of(pid))
        os.kill(init, signal.SIGKILL)
        os.waitpid(init, 0)
        print(*codes)
    """)
    if out[0] == "skip":
        pytest.skip(" ".join(out))
    assert out == ["0", "0", "0"]


# The usual daemon recipe closes every descriptor, and the numbers are then used for other files
# (or left closed): the child must not read those files as the objects it inherited, and says
# why it refuses them.
@pytest.mark.parametrize("reuse", [True, False], ids=["reused", "closed"])
def test_a_child_refuses_memory_whose_descriptors_were_closed(reuse, tmp_path):
    other = tmp_path / "other"
    assert run(f"""
        with AP_SHARED:
            m = ByteMapEx(8)
            blk = AllocatorProtocol(1 << 20)
        for i in range(100):
            m[f"k{{i}}"] = b"v"
        ctypes.memset(blk.addr + 96, ord("p"), 8)
        os.closerange(3, 65536)
        opened = []
        if {reuse}:
            with open({str(other)!r}, "wb") as f:
                f.truncate(64 << 20)
            opened = [os.open({str(other)!r}, os.O_RDWR) for _ in range(8)]
        pid = os.fork()
        if pid == 0:
            said = [refusal(lambda: len(m)), refusal(lambda: m.get("k5")), refusal(lambda: blk.size)]
            os._exit(0 if all("descriptor" in s and "closed" in s for s in said) else 1)
        print(exit_of(pid), len(m), m.get("k5"), ctypes.string_at(blk.addr + 96, 8))
    """) == ["0", "100", "b'v'", "b'pppppppp'"]


# A child killed before anything of it runs: the parent's fork returns as soon as the child is
# gone, not after its bound. Every child waits at its start (a handler of fork registered before
# the package's own) until a watcher, which kills each new child as soon as it sees it, kills it
# there. Processes started without fork's handlers, killed by the same watcher, measure how long
# that takes; the fork of the whole process costs a few times that, so the median of the forks is
# held to ten times it. Python warns at the first fork of a process with threads (the layer's
# sweeper), which costs more than all that: not here.
def test_a_parent_notices_at_once_a_child_killed_before_its_handler():
    assert run("""
        def killed(start_child):
            # Seconds from the start of the child to its end, and whether a signal ended it.
            killer = watch("kill")
            start = time.monotonic()
            signalled = start_child()
            took = time.monotonic() - start
            killer.wait()
            return took, signalled
        def forked():
            pid = os.fork() or os._exit(0)
            return os.WIFSIGNALED(os.waitpid(pid, 0)[1])
        import warnings
        warnings.simplefilter("ignore", DeprecationWarning)
        def spawned():
            return subprocess.Popen(["sleep", "60"]).wait() == -signal.SIGKILL
        with AP_SHARED:
            m = ByteMapEx(8)
        m["k"] = b"v"
        unwatched = [killed(spawned) for _ in range(3)]
        watched = [killed(forked) for _ in range(5)]
        longest = max(t for t, _ in unwatched)
        # The parent's bound on the wait is a second: a child noticed at once ends far sooner,
        # and a loaded machine may slow the killer itself, which the unwatched children measure.
        median = sorted(t for t, _ in watched)[2]
        print(all(k for _, k in unwatched + watched),
              median < max(10 * longest, 0.4) or (watched, longest))
    """, first=WAITING_CHILDREN) == ["True", "True"]

