"""ByteMapPerformanceTestToolkit: byte-map inserts and lookups against dict on the same keys.

Both sides start from the same C strings: the byte map copies each key into allocator-protocol
memory and stores an 8-byte word; the dict side makes a str from the same text for every call.
Each figure is the best of several run_test() calls, in nanoseconds per operation; the ratio is
byte map over dict (below 1: the byte map is faster). Run by ./dev bench, or alone with the package
on PYTHONPATH.
"""
import gc

from vorda.bytemap.slotwell import ByteMapPerformanceTestToolkit

CASES = ((100, 10_000), (1_000, 1_000), (10_000, 100), (100_000, 10))   # n_payloads, n_iters
REPEAT = 3


def best_of(toolkit):
    results = [toolkit.run_test() for _ in range(REPEAT)]
    for r in results:
        if r["c_checksum"] != r["py_checksum"]:
            raise SystemExit(f"checksums differ: {r}")
    return {k: min(r[k] for r in results) for k in ("c_set", "py_set", "c_get", "py_get")}


def main():
    print(f"slotwell byte map vs dict: best of {REPEAT} run_test() calls, ns per operation")
    print(f"{'payloads':>9} {'iters':>6} {'c_set':>8} {'py_set':>8} {'ratio':>6} {'c_get':>8} {'py_get':>8} {'ratio':>6}")
    for n_payloads, n_iters in CASES:
        toolkit = ByteMapPerformanceTestToolkit(n_iters, n_payloads)
        gc.disable()
        try:
            best = best_of(toolkit)
        finally:
            gc.enable()
        ns = {k: v / (n_iters * n_payloads) * 1e9 for k, v in best.items()}
        print(f"{n_payloads:>9} {n_iters:>6} {ns['c_set']:>8.1f} {ns['py_set']:>8.1f} "
              f"{ns['c_set'] / ns['py_set']:>5.2f}x {ns['c_get']:>8.1f} {ns['py_get']:>8.1f} "
              f"{ns['c_get'] / ns['py_get']:>5.2f}x")


if __name__ == "__main__":
    main()
