"""NtSharedMemoryAllocator: request + free round trips from Python against bytearray(n) creation.

Each figure is the best of several timed runs, in nanoseconds per operation, with the loop and
call overhead of Python included on both sides. Run by ./dev bench, or alone with the package on
PYTHONPATH.
"""
import gc
import os
import timeit

from vorda.allocator_protocol.pagewarden import NtSharedMemoryAllocator

SIZES = (16, 4096)
NUMBER = 200_000
REPEAT = 7


def best_ns(stmt, namespace):
    timer = timeit.Timer(stmt, globals=namespace)
    return min(timer.repeat(repeat=REPEAT, number=NUMBER)) / NUMBER * 1e9


def main():
    allocator = NtSharedMemoryAllocator(shm_prefix=f"/pwbench{os.getpid()}")
    try:
        print(f"pagewarden: request+free vs bytearray(n), best of {REPEAT} x {NUMBER} ops")
        print(f"{'size':>6} {'request+free':>14} {'locked=False':>14} {'bytearray':>11} {'ratio':>7}")
        for n in SIZES:
            namespace = {"request": allocator.request, "free": allocator.free, "n": n}
            allocator.free(allocator.request(n))      # the block then cycles through its bin
            gc.disable()
            shm = best_ns("free(request(n))", namespace)
            unlocked = best_ns("free(request(n, True, False), False)", namespace)
            plain = best_ns("bytearray(n)", namespace)
            gc.enable()
            print(f"{n:>6} {shm:>11.1f} ns {unlocked:>11.1f} ns {plain:>8.1f} ns {shm / plain:>6.2f}x")
    finally:
        del allocator


if __name__ == "__main__":
    main()
