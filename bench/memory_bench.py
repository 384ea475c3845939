"""What a map costs in memory, and what a full collection costs with it alive.

Run as `memory_bench.py SIDE N` in a fresh interpreter, one side per process, so that no side
inherits memory another one freed. The process imports the package (every side, so that the
import's own memory is in the baseline of each), reads its resident set, then makes N entries,
keys and values made inside the window as data would make them, each entry a key of its own and a
value of its own, and reads its resident set again. Then it times full gc.collect() calls with
the N entries alive.

Prints two lines that bench/report.py reads:
  bytes_per_entry <growth of the resident set / N>
  gc_ms <ms of each gc.collect()>...
"""
import gc
import os
import sys
import time

from vorda.bytemap import slotwell as sw

GC_CALLS = 5


def key(i):
    # About the length of a short identifier, distinct, and not a run of one pattern.
    return f"k{i:07d}-{i * 2654435761 % 4294967296:08x}"


def fill_bytes(m, n):
    for i in range(n):
        m[key(i)] = i.to_bytes(8, "little")
    return m


def fill_float(m, n):
    for i in range(n):
        m[key(i)] = i + 0.5
    return m


SIDES = {
    "bytemap_ex": lambda n: fill_bytes(sw.ByteMapEx(8), n),
    "bytemap_ex_double": lambda n: fill_float(sw.ByteMapExDouble(), n),
    "bound_bytemap_ex": lambda n: fill_bytes(sw.BoundByteMapEx(8), n),
    "dict_bytes": lambda n: fill_bytes({}, n),
    "dict_float": lambda n: fill_float({}, n),
}


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def main():
    side, n = sys.argv[1], int(float(sys.argv[2]))
    make = SIDES[side]
    gc.collect()
    gc.disable()   # the window measures memory; a collection in it would only add noise
    before = rss_bytes()
    kept = make(n)
    after = rss_bytes()
    gc.enable()
    print(f"bytes_per_entry {(after - before) / n:.1f}")
    times = []
    for _ in range(GC_CALLS):
        t0 = time.perf_counter_ns()
        gc.collect()
        times.append((time.perf_counter_ns() - t0) / 1e6)
    print("gc_ms " + " ".join(f"{t:.3f}" for t in times))
    del kept


if __name__ == "__main__":
    main()
