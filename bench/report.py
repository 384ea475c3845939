"""./dev bench: every measurement of the package against its peer, ending in one table.

Each row is either a ratio of ours over a peer measured in the same run (time, or memory per
entry; below 1 ours is faster or smaller) or a plain figure in milliseconds, with the goal it is
held to. The rows also go to <build>/bench/summary.json as a list of objects with "id", "value",
"unit", "peer" and "goal", plus "met", "spread" (the range of the rounds as a share of the value),
"range" (the lowest and highest round) and the figures of each side behind a ratio.

How it measures, on a machine where other work runs at the same time:
  - the native benchmarks (Google Benchmark, Release build) run their repetitions in random
    interleaved order and report thread CPU time; a row takes the best repetition of each side;
  - the Python rows alternate the two sides round by round (ours, peer, peer, ours, ...) and time
    each pass with the thread's CPU clock, again taking each side's best round; the map rows of
    one size take their rounds in turn, so that each row's rounds spread over the whole step;
    every key has a value object of its own, as data has, so that dict meets the cache miss on
    each value too;
  - memory per entry is the growth of the resident set in a fresh interpreter per side
    (bench/memory_bench.py), keys and values made inside the window; the sides' processes
    alternate and each side takes its smallest figure; the same processes time gc.collect();
  - import time and the stale scan come from bench/import_bench.py, which times the import
    inside fresh interpreters and the scan in this process (its spread line is printed);
  - each operation's own cost is a ratio of the same operation at 10N over N, or beside 10,000
    forks, walks or views over beside none, its goal in its row;
  - the last row is the peak resident set of the run (this process and its largest child),
    held to 2 GiB; its line is printed too.
A row that misses its goal is reported as NOT MET; the run still succeeds, since the table is a
report. Colour is used only when standard output is a terminal.

Usage: python3.14 bench/report.py --build DIR   (./dev bench passes its Release tree)
"""
import argparse
import gc
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import time

ROUNDS = 7          # rounds of the quick Python rows
NATIVE_ROUNDS = 11  # repetitions of a native benchmark (three times that for the heap pairs)
# Rounds and timed passes a round of the Python map rows, by size. Short rounds at 1e3 (20,000
# operations, about a millisecond) often fit between two preemptions on a busy machine, and many
# of them give each side's best round a fair chance.
MAP_ROUNDS = {1000: (101, 20), 100_000: (21, 1)}
MEMORY_ROUNDS = 3   # fresh processes per side for memory per entry and the collector


# ---------------------------------------------------------------------------------------------
# Rows

# How the figures of each side behind a ratio are named in summary.json and shown in the table.
SIDE_UNITS = {"ns": "ns", "bytes_per_entry": "B", "ms": "ms"}


class Report:
    def __init__(self):
        self.rows = []

    def ratio(self, rid, ours, peer, peer_name, goal, ratios=None, side_unit="ns"):
        """A row ours/peer from the best figure of each side; ratios are the per-round ratios."""
        value = ours / peer
        self._add(rid, value, "x", peer_name, goal, ratios,
                  {f"ours_{side_unit}": round(ours, 2), f"peer_{side_unit}": round(peer, 2)})

    def figure(self, rid, value, unit, peer_name, goal, samples):
        self._add(rid, value, unit, peer_name, goal, samples, {})

    def _add(self, rid, value, unit, peer_name, goal, rounds, sides):
        row = {"id": rid, "value": round(value, 3), "unit": unit, "peer": peer_name, "goal": goal,
               "met": None if goal is None else value <= goal, "spread": None, "range": None}
        if rounds and value:
            row["spread"] = round((max(rounds) - min(rounds)) / value, 3)
            row["range"] = [round(min(rounds), 3), round(max(rounds), 3)]
        row.update(sides)
        self.rows.append(row)


def paint(text, colour):
    if not sys.stdout.isatty() or os.environ.get("NO_COLOR"):
        return text
    codes = {"green": "32", "red": "31", "dim": "2"}
    return f"\033[{codes[colour]}m{text}\033[0m"


def three(x):
    """x to three significant digits, keeping trailing zeros (2.10, 0.0134, 517, 1300)."""
    return f"{x:.0f}" if abs(x) >= 1000 else f"{x:#.3g}".rstrip(".")


def side_figures(row):
    """The figures of ours and of the peer behind a ratio, as the table shows them."""
    for key, shown in SIDE_UNITS.items():
        if f"ours_{key}" in row:
            return tuple(f"{three(row[f'{side}_{key}'])} {shown}" for side in ("ours", "peer"))
    return "", ""


def table_lines(rows):
    """The table, one line a row; the peer's description comes last and is never cut."""
    head = ("measurement", "value", "ours", "peer's", "rounds", "goal", "result", "compared with")
    cells = []
    for r in rows:
        value = f"{three(r['value'])}{'x' if r['unit'] == 'x' else ' ' + r['unit']}"
        ours, peer = side_figures(r)
        rounds = "-" if r["range"] is None else f"{three(r['range'][0])}..{three(r['range'][1])}"
        goal = "-" if r["goal"] is None else f"<= {r['goal']:g}"
        result = "(figure)" if r["met"] is None else "met" if r["met"] else "NOT MET"
        cells.append((r["id"], value, ours, peer, rounds, goal, result, r["peer"] or "-"))
    widths = [max(len(c[i]) for c in cells + [head]) for i in range(len(head))]
    right = (False, True, True, True, True, True, False, False)

    def line(c, colour=None):
        out = [f"{x:>{w}}" if r else f"{x:<{w}}" for x, w, r in zip(c, widths, right)]
        if colour:
            out[6] = paint(out[6], colour)
        return "  ".join(out).rstrip()
    lines = [line(head)]
    for c, r in zip(cells, rows):
        lines.append(line(c, "dim" if r["met"] is None else "green" if r["met"] else "red"))
    return lines


def print_table(rows):
    print()
    print("Ratios are ours over the peer (below 1: ours is faster, or smaller); the figures beside "
          "them are\neach side's best; rounds is the range of the per-round ratios (or figures).")
    for text in table_lines(rows):
        print(text)


def tally(rows):
    met = sum(1 for r in rows if r["met"] is True)
    missed = sum(1 for r in rows if r["met"] is False)
    return f"{len(rows)} rows: {met} met, {missed} not met, {len(rows) - met - missed} without a goal"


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
    single = run_gbench(binary, "^(malloc_free|heap_pair_nolock|heap_pair_lock)/16$", 3 * NATIVE_ROUNDS)
    malloc = single["malloc_free/16"]
    for rid, name, goal in (("heap_pair_unlocked_16_vs_malloc", "heap_pair_nolock/16", 1.0),
                            ("heap_pair_locked_16_vs_malloc", "heap_pair_lock/16", 2.0)):
        report.ratio(rid, min(single[name]), min(malloc), "malloc+free (16 B, one thread)", goal,
                     pair_ratios(single[name], malloc))
    threaded = run_gbench(binary, "^(malloc_free|heap_pair_lock)/16$", 3 * NATIVE_ROUNDS,
                          ["--with-parked-thread"])
    report.ratio("heap_pair_locked_16_threads_vs_malloc", min(threaded["heap_pair_lock/16"]),
                 min(threaded["malloc_free/16"]), "malloc+free (16 B, other thread present)", 4.0,
                 pair_ratios(threaded["heap_pair_lock/16"], threaded["malloc_free/16"]))


def native_bytemap(report, bench_dir):
    binary = os.path.join(bench_dir, "bytemap_bench")
    runs = run_gbench(binary, "^BM_(insert|get)<", NATIVE_ROUNDS)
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


def interleave(ours, peer, rounds=ROUNDS):
    """Best ns of each side and the per-round ratios; the sides swap places every round."""
    a, b = [], []
    for r in range(rounds):
        first, second = (ours, peer) if r % 2 == 0 else (peer, ours)
        t1 = thread_ns(first)
        t2 = thread_ns(second)
        (a if first is ours else b).append(t1)
        (b if first is ours else a).append(t2)
    return min(a), min(b), [x / y for x, y in zip(a, b)]


def make_keys(n, seed):
    rng = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyz"
    return [str(i) + "".join(rng.choice(letters) for _ in range(rng.randint(10, 18)))
            for i in range(n)]


# Each round of a map side starts with one untimed pass, which brings the side's data back into
# cache after the other rows' rounds: the timed passes then see a map in use, as a loop over it
# would.

def set_side(make, pairs, passes):
    """Inserting every (key, value) pair into a fresh map, pass after pass; making and dropping
    the maps is not timed. One map lives at a time, so each pass reuses the memory the last one
    gave back (with many maps alive at once, the C library hands freed memory back to the system,
    and the page faults of the next round land in the timed loop)."""
    def run():
        total = 0
        for p in range(passes + 1):
            m = make()
            t0 = time.thread_time_ns()
            for k, v in pairs:
                m[k] = v
            if p:
                total += time.thread_time_ns() - t0
            del m
        return total
    return run


def get_side(m, order, passes):
    def run():
        for k in order:
            m[k]
        t0 = time.thread_time_ns()
        for _ in range(passes):
            for k in order:
                m[k]
        return time.thread_time_ns() - t0
    return run


def interleave_rows(rows, rounds):
    """Rounds of several rows taken in turn: round r of every row, then round r + 1, so that each
    row's rounds spread over the whole step and every row meets the same quiet and busy spells
    of the machine. Within a round the two sides swap places every round. A row is (ours, peer,
    ops), sides that time themselves (they return ns); gives per-op best figures and the
    per-round ratios of each row."""
    times = [([], []) for _ in rows]
    for r in range(rounds):
        for (ours, peer, _), (a, b) in zip(rows, times):
            if r % 2 == 0:
                a.append(ours()); b.append(peer())
            else:
                b.append(peer()); a.append(ours())
    return [(min(a) / ops, min(b) / ops, [x / y for x, y in zip(a, b)])
            for (_, _, ops), (a, b) in zip(rows, times)]


def python_maps(report):
    from vorda.bytemap import slotwell as sw

    # Each key gets a value object of its own, as in real data: dict then reaches every value
    # through a pointer of its own, where one shared value would stay in cache for it.
    def bytes_values(n):
        return [i.to_bytes(8, "little") for i in range(n)]

    def float_values(n):
        return [i + 0.5 for i in range(n)]

    classes = (("bytemap_ex", lambda: sw.ByteMapEx(8), bytes_values),
               ("bytemap_ex_double", lambda: sw.ByteMapExDouble(), float_values),
               ("bytemap", lambda: sw.ByteMap(), bytes_values))
    peer_name = "dict, same keys, a value object per key"
    goals = {"1e3": {"set": 1.5, "get": 2.0}, "1e5": {"set": 2.5, "get": 3.0}}
    for n, label in ((1000, "1e3"), (100_000, "1e5")):
        keys = make_keys(n, n)
        order = keys[:]
        random.Random(n + 1).shuffle(order)
        rounds, passes = MAP_ROUNDS[n]
        ops = n * passes
        rows = []   # (id, goal, (ours, peer, ops))
        for name, make, values in classes:
            pairs = list(zip(keys, values(n)))
            rows.append((f"{name}_set_{label}_vs_dict", goals[label]["set"],
                         (set_side(make, pairs, passes), set_side(dict, pairs, passes), ops)))
            m, d = make(), {}
            for k, v in pairs:
                m[k] = v
                d[k] = v
            rows.append((f"{name}_get_{label}_vs_dict", goals[label]["get"],
                         (get_side(m, order, passes), get_side(d, order, passes), ops)))
        pairs = list(zip(keys, bytes_values(n)))
        rows.append((f"bound_bytemap_ex_set_{label}_vs_dict", 2.5,
                     (set_side(lambda: sw.BoundByteMapEx(8), pairs, passes),
                      set_side(dict, pairs, passes), ops)))
        results = interleave_rows([sides for _, _, sides in rows], rounds)
        for (rid, goal, _), (ours, peer, ratios) in zip(rows, results):
            report.ratio(rid, ours, peer, peer_name, goal, ratios)


def memory(report):
    """Bytes per entry at 1e5 and 1e6 entries, each side in fresh processes (memory_bench.py),
    and a full gc.collect() with 1e6 entries alive, from the same processes."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "memory_bench.py")
    rows = (("bytemap_ex", "dict_bytes", "dict, same keys, a bytes value per key"),
            ("bytemap_ex_double", "dict_float", "dict, same keys, a float value per key"),
            ("bound_bytemap_ex", "dict_bytes", "dict, same keys, a bytes value per key"))
    sides = sorted({s for row in rows for s in row[:2]})
    for label in ("1e5", "1e6"):
        per_entry = {s: [] for s in sides}
        gc_ms = {s: [] for s in sides}
        for r in range(MEMORY_ROUNDS):
            for side in (sides if r % 2 == 0 else sides[::-1]):
                out = subprocess.run([sys.executable, script, side, label], check=True,
                                     capture_output=True, text=True).stdout
                for line in out.splitlines():
                    name, *figures = line.split()
                    if name == "bytes_per_entry":
                        per_entry[side].append(float(figures[0]))
                    elif name == "gc_ms":
                        gc_ms[side].append(min(float(f) for f in figures))
        for ours, peer, peer_name in rows:
            report.ratio(f"{ours}_bytes_per_entry_{label}_vs_dict", min(per_entry[ours]),
                         min(per_entry[peer]), f"{peer_name} (resident set growth)", None,
                         pair_ratios(per_entry[ours], per_entry[peer]), "bytes_per_entry")
        if label == "1e6":
            # The collector never walks a map's entries, so a full collection costs what the rest
            # of the process costs it: the goal is a tenth of dict's collection.
            ours, peer = gc_ms["bytemap_ex"], gc_ms["dict_bytes"]
            report.ratio("gc_collect_1e6_vs_dict", min(ours), min(peer),
                         "dict, same keys, a bytes value per key (one full gc.collect())", 0.1,
                         pair_ratios(ours, peer), "ms")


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


def large_free(report):
    """Dropping maps whose tables are 1 MiB (blocks the heap may hand pages back for) against
    dropping as many 1 MiB bytearrays, the buffers a user would hold otherwise, and against
    dropping half as many maps (the growth: twice the maps, twice the time). The maps and the
    buffers are made untimed, and each round makes them again from what the last one freed, as a
    program that makes and drops them does. One side lives at a time: 256 MiB at most."""
    from vorda.bytemap import slotwell as sw
    n = 256

    def drop(make, count):
        def run():
            held = [make() for _ in range(count)]
            t0 = time.thread_time_ns()
            del held
            return time.thread_time_ns() - t0
        return run

    def table():
        return sw.ByteMapEx(8, 16384)

    def buffer():
        return bytearray(1 << 20)
    [(ours, peer, ratios), (more, fewer, growth)] = interleave_rows(
        [(drop(table, n), drop(buffer, n), n), (drop(table, n), drop(table, n // 2), 1)], ROUNDS)
    report.ratio(f"bytemap_ex_drop_{n}_1mib_tables_vs_bytearrays", ours, peer,
                 "as many bytearray(1 MiB), dropped in the same run", 1.0, ratios)
    report.ratio(f"bytemap_ex_drop_{n}_1mib_tables_vs_{n // 2}", more, fewer,
                 f"dropping {n // 2} such maps (linear: 2x)", 2.5, growth)


def own_cost(report):
    """Each operation costs what its own work costs: a ByteMap copy and emptying a BoundByteSet
    by pop() at N and 10N (linear: about 10x), a write beside 10,000 forks or suspended walks of
    its map, and a ByteMap get beside 10,000 views bound before its first object, each against
    the same with none; making and dropping 10,000 forks or walks against 1,000."""
    import copy
    from vorda.bytemap import slotwell as sw

    def timed(prepare, act):
        def run():
            state = prepare()
            t0 = time.thread_time_ns()
            result = act(state)
            elapsed = time.thread_time_ns() - t0
            del result
            return elapsed
        return run

    def kept_map(n):
        m, o = sw.ByteMap(), object()
        for i in range(n):
            m[f"k{i}"] = o
        return m

    def full_set(n):
        s = sw.BoundByteSet()
        s.update(f"k{i}" for i in range(n))
        return s

    def empty_by_pop(s):
        while s:
            s.pop()

    def plain_set(n):
        return lambda: {f"k{i}" for i in range(n)}

    copies = [kept_map(n) for n in (20_000, 200_000)]
    # At these sizes the core's clone of the map alone grows about 19x (its tables leave the caches).
    rows = [("bytemap_copy_2e5_vs_2e4_keys", "the same copy.copy at 2e4 keys (linear: 10x)", 20,
             (timed(lambda: copies[1], copy.copy), timed(lambda: copies[0], copy.copy), 1)),
            ("bound_byte_set_pop_all_2e4_vs_2e3", "the same `while s: s.pop()` at 2e3 (linear: 10x)",
             15, (timed(lambda: full_set(20_000), empty_by_pop),
                  timed(lambda: full_set(2_000), empty_by_pop), 1)),
            ("bound_byte_set_pop_all_2e4_vs_set", "`while s: s.pop()` on a set of the same 2e4 keys",
             None, (timed(lambda: full_set(20_000), empty_by_pop),
                    timed(plain_set(20_000), empty_by_pop), 20_000))]

    writes = 20_000

    def writer(m):
        def run():
            t0 = time.thread_time_ns()
            for _ in range(writes):
                m["new"] = b"value"
                m.pop("new")
            return time.thread_time_ns() - t0
        return run

    def fresh_map():
        m = sw.ByteMapEx(8)
        for i in range(1000):
            m[f"k{i}"] = b"v"
        return m
    alone, forked, walked = fresh_map(), fresh_map(), fresh_map()
    forks = [forked.fork() for _ in range(10_000)]
    walks = [walked.keys() for _ in range(10_000)]
    for w in walks:
        next(w)
    for rid, m in (("bytemap_ex_write_beside_10k_forks_vs_none", forked),
                   ("bytemap_ex_write_beside_10k_walks_vs_none", walked)):
        rows.append((rid, "the same set + pop on a map with none (flat: 1x)", 1.5,
                     (writer(m), writer(alone), 2 * writes)))

    def make_drop(count, start):
        def run():
            m = fresh_map()
            t0 = time.thread_time_ns()
            held = [start(m) for _ in range(count)]
            del held
            return time.thread_time_ns() - t0
        return run

    def started_walk(m):
        w = m.keys()
        next(w)
        return w
    for rid, start in (("bytemap_ex_fork_make_drop_1e4_vs_1e3", sw.ByteMapEx.fork),
                       ("bytemap_ex_walk_make_drop_1e4_vs_1e3", started_walk)):
        rows.append((rid, "making and dropping 1e3 of them (constant each: 10x)", 15,
                     (make_drop(10_000, start), make_drop(1_000, start), 1)))

    gets = 100_000

    def reader(m):
        def run():
            t0 = time.thread_time_ns()
            for _ in range(gets):
                m["a"]
            return time.thread_time_ns() - t0
        return run
    viewed, bare, token = sw.ByteMap(), sw.ByteMap(), object()
    views = [sw.BoundByteMap() for _ in range(10_000)]
    for v in views:
        v.rebind(viewed)
    viewed["a"] = bare["a"] = token
    rows.append(("bytemap_get_beside_10k_views_vs_none",
                 "the same get on a ByteMap with no views (flat: 1x)", 1.5,
                 (reader(viewed), reader(bare), gets)))
    results = interleave_rows([sides for _, _, _, sides in rows], ROUNDS)
    for (rid, peer, goal, _), (ours, theirs, ratios) in zip(rows, results):
        report.ratio(rid, ours, theirs, peer, goal, ratios)
    del forks, walks, views


def peak_resident(report):
    """The largest resident set of the run: this process's and that of its largest child (the
    native benchmarks, the fresh interpreters of the memory rows), in MiB."""
    import resource
    mine = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    children = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    peak = max(mine, children)
    report.figure("bench_peak_resident_mib", peak, "MiB",
                  f"peak resident set (this process {mine:.0f} MiB, largest child {children:.0f} MiB)",
                  2048, None)
    print(f"\n  peak resident set {peak:.0f} MiB (at most 2048): this process {mine:.0f} MiB, "
          f"largest child {children:.0f} MiB", end="")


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
    for rid, peer, goal in (("stale_scan_ms", "", 1.0),
                            ("import_grantledger_ms", "a bare interpreter start (ms above it)", 5.0)):
        q = re.search(r"worst ([0-9.]+)", lines.get(rid, ""))
        samples = [figures[rid], float(q.group(1))] if q else [figures[rid]]
        report.figure(rid, figures[rid], "ms", peer, goal, samples)
        print(f"\n  {lines.get(rid, '')}", end="")


def new_mappings(before):
    """The (start, end) address ranges of shared memory in /proc/self/maps that are not in
    `before` (all of them when before is None)."""
    ranges = set()
    with open("/proc/self/maps") as f:
        for line in f:
            if "/dev/shm/" not in line:
                continue
            start, end = (int(x, 16) for x in line.split()[0].split("-"))
            ranges.add((start, end))
    return sorted(ranges - before) if before is not None else ranges


def fork_cost(report):
    """What fork() costs the parent per MiB of shared memory it maps: the child copies what it
    inherits before the parent goes on. Wall clock, against a fork with none mapped, divided by
    the MiB of the mappings the block brought (a 64 MiB block lies in a page of 128 MiB). Beside
    it the floor of such a copy, measured in the same run: populating fresh memory of the same
    size and reading the same mapped bytes into it."""
    import ctypes
    import mmap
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

    def copy_floor(ranges):
        total = 0
        for start, end in ranges:
            t0 = time.perf_counter_ns()
            fresh = mmap.mmap(-1, end - start, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | mmap.MAP_POPULATE)
            ctypes.memmove(ctypes.addressof(ctypes.c_char.from_buffer(fresh)), start, end - start)
            total += time.perf_counter_ns() - t0
            fresh.close()
        return total

    mib = 64
    bare = min(forks())
    before = new_mappings(None)
    with AP_SHARED:
        block = AllocatorProtocol(mib << 20)
    ctypes.memset(block.addr + 96, 1, mib << 20)
    ranges = new_mappings(before)
    mapped_mib = sum(end - start for start, end in ranges) / (1 << 20)
    per_mib = [(t - bare) / mapped_mib / 1e6 for t in forks()]
    floor = [copy_floor(ranges) / mapped_mib / 1e6 for _ in range(ROUNDS)]
    del block
    report.figure("fork_ms_per_mib_shared", min(per_mib), "ms",
                  f"fork() with no shared memory; per MiB mapped ({mapped_mib:.0f} MiB for a "
                  f"{mib} MiB block)", None, per_mib)
    report.figure("fork_copy_floor_ms_per_mib", min(floor), "ms",
                  "populate + read of the same mapped bytes, same run", None, floor)


def toolkit(report):
    """The package's own benchmark (ByteMapPerformanceTestToolkit): core map vs dict at 1e3."""
    from vorda.bytemap.slotwell import ByteMapPerformanceTestToolkit

    passes, n = 200, 1000
    tk = ByteMapPerformanceTestToolkit(passes, n)
    results = [tk.run_test() for _ in range(ROUNDS)]
    for op in ("set", "get"):
        # run_test gives the seconds summed over its passes: ns per operation here
        c = [r[f"c_{op}"] * 1e9 / (passes * n) for r in results]
        p = [r[f"py_{op}"] * 1e9 / (passes * n) for r in results]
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
             ("dropping maps of 1 MiB tables", lambda: large_free(report)),
             ("each operation's own cost", lambda: own_cost(report)),
             ("memory per entry and gc.collect() (bench/memory_bench.py)", lambda: memory(report)),
             ("import time and stale scan (bench/import_bench.py)", lambda: import_cost(report)),
             ("toolkit", lambda: toolkit(report)),
             ("fork with shared memory", lambda: fork_cost(report)),
             ("peak resident set", lambda: peak_resident(report)))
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
    print(f"\nwhole run {time.perf_counter() - started:.0f} s; the rows are in {out}")
    print(tally(report.rows))


if __name__ == "__main__":
    main()
