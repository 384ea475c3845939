"""Every lock, once-guard and owner id of the package is right in a forked child, whichever thread
held it at the fork. The states come from the package's own list of them (through the test module
forkprobe), so that one entered later is tried as well.

Every case runs in a fresh interpreter with a timeout; a child that hangs is ended by its alarm.
"""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import TESTMODS

PRELUDE = """
    import os, signal, sys, threading, time
    import vorda.allocator_protocol.grantledger, vorda.allocator_protocol.pagewarden
    import vorda.bytemap.slotwell, vorda.dialpane
    from vorda.backports.loglantern import get_logger
    import forkprobe

    def exit_of(pid):
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status)
"""


def run(code, timeout=120):
    env = dict(os.environ, PYTHONPATH=TESTMODS + os.pathsep + os.environ.get("PYTHONPATH", ""))
    try:
        out = subprocess.run([sys.executable, "-c", textwrap.dedent(PRELUDE) + textwrap.dedent(code)],
                             capture_output=True, text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the process did not end within {timeout} s")
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout.split()


def fork_states():
    out = run("print(*(f'{i}:{name}:{kind}' for i, (name, kind) in enumerate(forkprobe.states())))")
    return [tuple(s.split(":")) for s in out]


# A thread makes loggers while the main thread forks: each child makes its own, at once.
def test_a_child_forked_while_loggers_are_made_makes_its_own():
    assert run("""
        stop = False
        def maker():
            i = 0
            while not stop:
                get_logger("n%d" % i, stream_io=False)
                i += 1
        t = threading.Thread(target=maker)
        t.start()
        codes = []
        for _ in range(30):
            pid = os.fork()
            if pid == 0:
                signal.alarm(10)
                get_logger("child", stream_io=False)
                os._exit(0)
            codes.append(exit_of(pid))
        stop = True
        t.join()
        print(codes.count(0))
    """) == ["30"]


# Another thread holds the state at the fork; the child takes and gives it back as its users would.
# A state taken around the fork is held, the GIL let go, until the fork has waited for it a while.
@pytest.mark.parametrize("index,name,kind", fork_states())
def test_a_child_takes_each_fork_state_another_thread_held(index, name, kind):
    assert run(f"""
        held, done = threading.Event(), threading.Event()
        def holder():
            forkprobe.hold({index})
            held.set()
            done.wait()
            forkprobe.release({index})
        if "{kind}" == "taken":
            t = threading.Thread(target=forkprobe.hold_for, args=({index}, 0.2))
            t.start()
            while not forkprobe.holding():
                time.sleep(0.001)
        else:
            t = threading.Thread(target=holder)
            t.start()
            held.wait()
        pid = os.fork()
        if pid == 0:
            signal.alarm(10)
            forkprobe.hold({index})
            forkprobe.release({index})
            get_logger("child", stream_io=False)
            os._exit(0)
        done.set()
        t.join()
        print(exit_of(pid))
    """) == ["0"]
