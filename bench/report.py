"""./dev bench: every measurement of the package against its peer, ending in one table.

Each row is a ratio of our time over a peer's time measured in the same run (below 1: ours is
faster) or a plain figure in milliseconds, with the goal it is held to. The rows also go to
<build>/bench/summary.json as a list of objects with "id", "value", "unit", "peer" and "goal"
(plus "met", "spread" and the times behind a ratio).

How it measures, on a machine where other work runs at the same time:
  - the native benchmarks (Google Benchmark, Release build) run their repetitions in random
    interleaved order and report thread CPU time; a row takes the best repetition of each side;
  - the Python rows alternate the two sides round by round (ours, peer, peer, ours, ...) and time
    each pass with the thread's CPU clock, again taking each side's best round;
  - the spread is the range of the per-round ratios (or of the figures), as a share of the best;
  - the peers that run in another process (multiprocessing's manager) are timed by wall clock,
    since their work is not on this thread;
  - import time and the stale scan come from bench/import_bench.py, which times the import
    inside fresh interpreters and the scan in this process (its spread line is printed).
Colour is used only when standard output is a terminal.

Usage: python3.14 bench/report.py --build DIR   (./dev bench passes its Release tree)
"""
import argparse
import gc
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROUNDS = 7


# ---------------------------------------------------------------------------------------------
# Rows

class Report:
    def __init__(self):
        self.rows = []

    def ratio(self, rid, ours, peer, peer_name, goal, ratios=None):
        """A row ours/peer from the best time of each side; ratios are the per-round ratios."""
        value = ours / peer
        spread = (max(ratios) - min(ratios)) / value if ratios else None
        self.rows.append({"id": rid, "value": round(value, 3), "unit": "x", "peer": peer_name,
                          "goal": goal, "met": None if goal is None else value <= goal,
                          "spread": None if spread is None else round(spread, 3),
                          "ours_ns": round(ours, 2), "peer_ns": round(peer, 2)})

    def figure(self, rid, value, unit, peer_name, goal, samples):
        spread = (max(samples) - min(samples)) / value if value else None
        self.rows.append({"id": rid, "value": round(value, 3), "unit": unit, "peer": peer_name,
                          "goal": goal, "met": None if goal is None else value <= goal,
                          "spread": None if spread is None else round(spread, 3)})


def paint(text, colour):
    if not sys.stdout.isatty() or os.environ.get("NO_COLOR"):
        return text
    codes = {"green": "32", "red": "31", "dim": "2"}
    return f"\033[{codes[colour]}m{text}\033[0m"


def print_table(rows):
    print()
    print(f"{'measurement':<44} {'value':>10} {'peer':<34} {'goal':>8} {'spread':>7}  result")
    for r in rows:
        value = f"{r['value']:.2f}{r['unit'] if r['unit'] == 'x' else ' ' + r['unit']}"
        goal = "-" if r["goal"] is None else f"<= {r['goal']:g}"
        spread = "-" if r["spread"] is None else f"{100 * r['spread']:.0f}%"
        if r["met"] is None:
            result = paint("(figure)", "dim")
        else:
            result = paint("met", "green") if r["met"] else paint("NOT MET", "red")
        print(f"{r['id']:<44} {value:>10} {r['peer'][:34]:<34} {goal:>8} {spread:>7}  {result}")


# ---------------------------------------------------------------------------------------------
# Native benchmarks

def run_gbench(binary, pattern, repetitions, extra=()):
    """Iteration runs of a Google Benchmark binary: {name: [cpu time per iteration, ...]}."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        run = subprocess.run(
            [binary, f"--benchmark_filter={pattern}", f"--benchmark_repetitions={repetitions}",
             "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.1s",
             f"--benchmark_out={out.name}", "--benchmark_out_format=json", *extra],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if run.returncode != 0:
            raise SystemExit(f"{binary} failed ({run.returncode}):\n{run.stderr}")
        results = json.load(out)
    runs = {}
    for b in results["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        per = b["cpu_time"] / b["keys"] if "keys" in b else b["cpu_time"]
        runs.setdefault(b["run_name"], []).append(per)
    return runs


def pair_ratios(ours, peer):
    """Per-repetition ratios in the order the repetitions were reported."""
    return [a / b for a, b in zip(ours, peer)]


def native_heap(report, bench_dir):
    binary = os.path.join(bench_dir, "allocator_bench")
    # Pairs are a few ns each: more repetitions cost little and steady the best.
    single = run_gbench(binary, "^(malloc_free|heap_pair_nolock|heap_pair_lock)/16$", 3 * ROUNDS)
    malloc = single["malloc_free/16"]
    for rid, name, goal in (("heap_pair_unlocked_16_vs_malloc", "heap_pair_nolock/16", 1.0),
                            ("heap_pair_locked_16_vs_malloc", "heap_pair_lock/16", 2.0)):
        report.ratio(rid, min(single[name]), min(malloc), "malloc+free (16 B, one thread)", goal,
                     pair_ratios(single[name], malloc))
    threaded = run_gbench(binary, "^(malloc_free|heap_pair_lock)/16$", 3 * ROUNDS,
                          ["--with-parked-thread"])
    report.ratio("heap_pair_locked_16_threads_vs_malloc", min(threaded["heap_pair_lock/16"]),
                 min(threaded["malloc_free/16"]), "malloc+free (16 B, other thread present)", 4.0,
                 pair_ratios(threaded["heap_pair_lock/16"], threaded["malloc_free/16"]))


def native_bytemap(report, bench_dir):
    binary = os.path.join(bench_dir, "bytemap_bench")
    runs = run_gbench(binary, "^BM_(insert|get)<", ROUNDS)
    # At 1e3 and 1e6 the goal is no regression: the best ratio that main had before the hot-path
    # work (commit 8c3469b, same bench, two interleaved runs on this machine): insert 0.93 / 0.74,
    # get 1.14 / 0.64 at 1e3 / 1e6.
    goals = {("get", "1e5"): 1.0, ("insert", "1e5"): 1.5,
             ("get", "1e3"): 1.14, ("insert", "1e3"): 0.93,
             ("get", "1e6"): 0.64, ("insert", "1e6"): 0.74}
    for op in ("get", "insert"):
        for n, label in (("1000", "1e3"), ("100000", "1e5"), ("1000000", "1e6")):
            ours = runs[f"BM_{op}<bytemap_impl>/{n}/min_warmup_time:0.300"]
            peer = runs[f"BM_{op}<stdmap_impl>/{n}/min_warmup_time:0.300"]
            report.ratio(f"bytemap_{op}_{label}_vs_unordered_map", min(ours), min(peer),
                         "std::unordered_map<std::string,u64>", goals[(op, label)],
                         pair_ratios(ours, peer))


# ---------------------------------------------------------------------------------------------
# Python-level measurements

def thread_ns(fn):
    t0 = time.thread_time_ns()
    fn()
    return time.thread_time_ns() - t0


def interleave(ours, peer, rounds=ROUNDS, clock=thread_ns):
    """Best ns of each side and the per-round ratios; the sides swap places every round."""
    a, b = [], []
    for r in range(rounds):
        first, second = (ours, peer) if r % 2 == 0 else (peer, ours)
        t1 = clock(first)
        t2 = clock(second)
        (a if first is ours else b).append(t1)
        (b if first is ours else a).append(t2)
    return min(a), min(b), [x / y for x, y in zip(a, b)]


def wall_ns(fn):
    t0 = time.perf_counter_ns()
    fn()
    return time.perf_counter_ns() - t0


def make_keys(n, seed):
    rng = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyz"
    return [str(i) + "".join(rng.choice(letters) for _ in range(rng.randint(10, 18)))
            for i in range(n)]


def map_passes(n):
    """Passes per round so that a round does about 2e5 operations."""
    return max(1, 200_000 // n)


def set_side(make, keys, value, passes):
    """Inserting every key into a fresh map, pass after pass; making and dropping the maps is not
    timed. One map lives at a time, so each pass reuses the memory the last one gave back (with
    many maps alive at once, the C library hands freed memory back to the system, and the page
    faults of the next round land in the timed loop)."""
    def run():
        total = 0
        for _ in range(passes):
            m = make()
            t0 = time.thread_time_ns()
            for k in keys:
                m[k] = value
            total += time.thread_time_ns() - t0
            del m
        return total
    return run


def get_side(m, order, passes):
    def run():
        t0 = time.thread_time_ns()
        for _ in range(passes):
            for k in order:
                m[k]
        return time.thread_time_ns() - t0
    return run


def timed_interleave(ours, peer, ops):
    """As interleave, for sides that time themselves (they return ns); per-op figures."""
    a, b = [], []
    for r in range(ROUNDS):
        if r % 2 == 0:
            a.append(ours()); b.append(peer())
        else:
            b.append(peer()); a.append(ours())
    return min(a) / ops, min(b) / ops, [x / y for x, y in zip(a, b)]


def python_maps(report):
    from vorda.bytemap import slotwell as sw

    marker = object()
    classes = (("bytemap_ex", lambda: sw.ByteMapEx(8), b"12345678"),
               ("bytemap_ex_double", lambda: sw.ByteMapExDouble(), 1.5),
               ("bytemap", lambda: sw.ByteMap(), marker))
    goals = {"1e3": {"set": 1.5, "get": 2.0}, "1e5": {"set": 2.5, "get": 3.0}}
    for n, label in ((1000, "1e3"), (100_000, "1e5")):
        keys = make_keys(n, n)
        order = keys[:]
        random.Random(n + 1).shuffle(order)
        passes = map_passes(n)
        for name, make, value in classes:
            ours, peer, ratios = timed_interleave(set_side(make, keys, value, passes),
                                                  set_side(dict, keys, value, passes), n * passes)
            report.ratio(f"{name}_set_{label}_vs_dict", ours, peer, "dict, same keys and values",
                         goals[label]["set"], ratios)
            m, d = make(), {}
            for k in keys:
                m[k] = value
                d[k] = value
            ours, peer, ratios = timed_interleave(get_side(m, order, passes),
                                                  get_side(d, order, passes), n * passes)
            report.ratio(f"{name}_get_{label}_vs_dict", ours, peer, "dict, same keys and values",
                         goals[label]["get"], ratios)
            del m
        ours, peer, ratios = timed_interleave(
            set_side(lambda: sw.BoundByteMapEx(8), keys, b"12345678", passes),
            set_side(dict, keys, b"12345678", passes), n * passes)
        report.ratio(f"bound_bytemap_ex_set_{label}_vs_dict", ours, peer,
                     "dict, same keys and values", 2.5, ratios)


def pagewarden(report):
    from vorda.allocator_protocol.pagewarden import NtSharedMemoryAllocator

    allocator = NtSharedMemoryAllocator(shm_prefix=f"/vorda_bench_pw{os.getpid()}")
    try:
        request, free = allocator.request, allocator.free
        free(request(16))   # the block then cycles through its bin
        ops = 100_000
        r = range(ops)

        def ours():
            for _ in r:
                free(request(16))

        def peer():
            for _ in r:
                bytearray(16)
        a, b, ratios = interleave(ours, peer)
        report.ratio("pagewarden_request_free_16_vs_bytearray", a / ops, b / ops,
                     "bytearray(16)", 2.5, ratios)
    finally:
        del allocator


def shared_map_peers(report):
    """ByteMapEx against maps that other processes can share: manager dict, lmdb on /dev/shm."""
    from vorda.bytemap import slotwell as sw

    n = 1000
    keys = make_keys(n, 7)
    value = b"12345678"
    m = sw.ByteMapEx(8)

    def ours_set():
        for k in keys:
            m[k] = value

    def ours_get():
        for k in keys:
            m[k]

    import multiprocessing
    manager = multiprocessing.Manager()
    try:
        shared = manager.dict()

        def mgr_set():
            for k in keys:
                shared[k] = value

        def mgr_get():
            for k in keys:
                shared[k]
        for op, ours, peer in (("set", ours_set, mgr_set), ("get", ours_get, mgr_get)):
            a, b, ratios = interleave(ours, peer, rounds=3, clock=wall_ns)
            report.ratio(f"shared_manager_dict_{op}_1e3_vs_bytemap_ex", b / n, a / n,
                         "ByteMapEx (wall time; peer over ours)", None, [1 / x for x in ratios])
    finally:
        manager.shutdown()

    try:
        import lmdb
    except ImportError:
        print("lmdb not installed: its rows are left out")
        return
    path = tempfile.mkdtemp(prefix=f"vorda_bench_lmdb{os.getpid()}_", dir="/dev/shm")
    env = lmdb.open(path, map_size=1 << 28, sync=False, metasync=False)
    try:
        bkeys = [k.encode() for k in keys]

        def lmdb_set():   # one write transaction per operation, as separate writers would do
            for k in bkeys:
                with env.begin(write=True) as txn:
                    txn.put(k, value)

        def lmdb_get():
            for k in bkeys:
                with env.begin() as txn:
                    txn.get(k)
        for op, ours, peer in (("set", ours_set, lmdb_set), ("get", ours_get, lmdb_get)):
            a, b, ratios = interleave(ours, peer)
            report.ratio(f"shared_lmdb_{op}_1e3_vs_bytemap_ex", b / n, a / n,
                         "ByteMapEx (peer over ours)", None, [1 / x for x in ratios])
    finally:
        env.close()
        shutil.rmtree(path, ignore_errors=True)


def import_cost(report):
    """import_bench.py's figures: the import timed inside a fresh interpreter (so what it adds
    to a bare start) and the stale scan that every import of grantledger runs."""
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, os.path.join(here, "import_bench.py")], check=True,
                         capture_output=True, text=True).stdout
    figures = {}
    lines = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] in ("stale_scan_ms", "import_grantledger_ms"):
            figures[parts[0]] = float(parts[1])
        elif "vorda.allocator_protocol.grantledger " in line:
            lines["import_grantledger_ms"] = line.strip()
        elif line.startswith("stale scan"):
            lines["stale_scan_ms"] = line.strip()
    for rid, peer, goal in (("stale_scan_ms", "c_shm_cleanup_stale (import_bench.py)", 1.0),
                            ("import_grantledger_ms", "above a bare start (import_bench.py)", 5.0)):
        # The spread shown is the interquartile range of import_bench.py's samples.
        q = re.search(r"quartiles ([0-9.]+) \.\. ([0-9.]+)", lines.get(rid, ""))
        samples = [float(q.group(1)), float(q.group(2))] if q else [figures[rid]]
        report.figure(rid, figures[rid], "ms", peer, goal, samples)
        print(f"\n  {lines.get(rid, '')}", end="")


def fork_cost(report):
    """What fork() costs the parent per MiB of shared memory it maps: the child copies what it
    inherits before the parent goes on. Wall clock, against a fork with none mapped."""
    import ctypes
    from vorda.allocator_protocol.grantledger import AP_SHARED, AllocatorProtocol

    def forks():
        times = []
        for _ in range(3 * ROUNDS):
            t0 = time.perf_counter_ns()
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            times.append(time.perf_counter_ns() - t0)
            os.waitpid(pid, 0)
        return times
    mib = 64
    bare = min(forks())
    with AP_SHARED:
        block = AllocatorProtocol(mib << 20)
    ctypes.memset(block.addr + 96, 1, mib << 20)
    per_mib = [(t - bare) / mib / 1e6 for t in forks()]
    del block
    report.figure("fork_ms_per_mib_shared", min(per_mib), "ms", "fork() with no shared memory", None,
                  per_mib)


def toolkit(report):
    """The package's own benchmark (ByteMapPerformanceTestToolkit): core map vs dict at 1e3."""
    from vorda.bytemap.slotwell import ByteMapPerformanceTestToolkit

    tk = ByteMapPerformanceTestToolkit(200, 1000)
    results = [tk.run_test() for _ in range(ROUNDS)]
    for op in ("set", "get"):
        c = [r[f"c_{op}"] for r in results]
        p = [r[f"py_{op}"] for r in results]
        report.ratio(f"toolkit_{op}_1e3_vs_dict", min(c), min(p), "dict (toolkit's own run_test)",
                     None, [x / y for x, y in zip(c, p)])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the Release build tree")
    args = parser.parse_args()
    bench_dir = os.path.join(args.build, "bench")
    report = Report()
    started = time.perf_counter()
    steps = (("heap pairs", lambda: native_heap(report, bench_dir)),
             ("byte-map core", lambda: native_bytemap(report, bench_dir)),
             ("Python maps", lambda: python_maps(report)),
             ("pagewarden request+free", lambda: pagewarden(report)),
             ("maps shared between processes", lambda: shared_map_peers(report)),
             ("import time and stale scan (bench/import_bench.py)", lambda: import_cost(report)),
             ("toolkit", lambda: toolkit(report)),
             ("fork with shared memory", lambda: fork_cost(report)))
    for title, step in steps:
        t0 = time.perf_counter()
        print(f"{title} ...", end="", flush=True)
        gc.disable()
        try:
            step()
        finally:
            gc.enable()
        print(f" {time.perf_counter() - t0:.1f} s", flush=True)
    print_table(report.rows)
    os.makedirs(bench_dir, exist_ok=True)
    out = os.path.join(bench_dir, "summary.json")
    with open(out, "w") as f:
        json.dump(report.rows, f, indent=1)
    print(f"\n{len(report.rows)} rows in {out}; whole run {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
