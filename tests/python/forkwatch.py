"""Watches the children of a process as a debugger or a busy machine would, for the fork tests:

    python forkwatch.py PLAN PARENT

It prints "ready" once it watches, then acts on the first child of PARENT that is not itself:

    stop                     stops it (SIGSTOP) and prints its pid
    stop and signal          the same, and signals PARENT (SIGUSR1) before it prints
    kill                     kills it (SIGKILL) and prints its pid
    stop first until second  stops it and prints its pid; when a second child appears, stops that
                             one, lets the first go on until it has ended, then lets the second go

The tests start it through watch(plan) of conftest.WATCH, which waits for "ready".
"""
import os
import signal
import sys


def main(plan, parent):
    me = os.getpid()

    def kids():
        with open(f"/proc/{parent}/task/{parent}/children") as f:
            return [int(k) for k in f.read().split() if int(k) != me]

    def ended(pid):
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in "ZX"

    print("ready", flush=True)
    while not (first := kids()):
        pass
    os.kill(first[0], signal.SIGKILL if plan == "kill" else signal.SIGSTOP)
    if plan == "stop and signal":
        os.kill(parent, signal.SIGUSR1)
    print(first[0], flush=True)
    if plan != "stop first until second":
        return
    while not (second := [k for k in kids() if k != first[0]]):
        pass
    os.kill(second[0], signal.SIGSTOP)
    os.kill(first[0], signal.SIGCONT)
    while not ended(first[0]):
        pass
    os.kill(second[0], signal.SIGCONT)


if __name__ == "__main__":
    if sys.argv[1] not in ("stop", "stop and signal", "kill", "stop first until second"):
        sys.exit(f"forkwatch: no plan {sys.argv[1]!r}")
    main(sys.argv[1], int(sys.argv[2]))
