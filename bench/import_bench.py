"""What importing costs, and what the stale scan that every import runs costs.

import cost: a fresh interpreter times its own `import M` (time.perf_counter around the
statement), which is what the import adds to a bare start; a bare start's own time is left out,
so the figure does not carry the start's noise. sharegate makes its shared-memory context, and
with it runs the stale scan, whenever grantledger (or anything that needs it) is imported.

stale scan: c_shm_cleanup_stale on sharegate's prefix, as the import runs it, timed in this
process through NtSharedMemoryAllocator.cleanup_dangling.

Run by ./dev bench. Each figure is the best of its repetitions (the modules' starts alternate),
with the median, the quartiles and the worst after it. The last two lines, "stale_scan_ms
<value>" and "import_grantledger_ms <value>", give the best figures in a form a report can read.
"""
import statistics
import subprocess
import sys
import time

ROUNDS = 31
SCANS = 400
MODULES = ("vorda.ambit", "vorda.allocator_protocol.sharegate",
           "vorda.allocator_protocol.grantledger", "vorda.allocator_protocol.pagewarden",
           "vorda.bytemap.slotwell", "vorda.backports.loglantern")
TIMED_IMPORT = "import time; t = time.perf_counter(); import {m}; print((time.perf_counter() - t) * 1000)"


def import_ms(module):
    out = subprocess.run([sys.executable, "-c", TIMED_IMPORT.format(m=module)], check=True,
                         capture_output=True, text=True).stdout
    return float(out)


def summary(samples):
    q = statistics.quantiles(samples, n=4)
    return min(samples), statistics.median(samples), q[0], q[2], max(samples)


def scan_ms():
    import vorda.allocator_protocol.pagewarden as pagewarden
    from vorda.allocator_protocol.sharegate import SHAREGATE_PREFIX
    probe = pagewarden.NtSharedMemoryAllocator(0)
    samples = []
    for _ in range(SCANS):
        t0 = time.perf_counter()
        probe.cleanup_dangling(SHAREGATE_PREFIX)
        samples.append((time.perf_counter() - t0) * 1000)
    return samples


def main():
    times = {m: [] for m in MODULES}
    for _ in range(ROUNDS):
        for m in MODULES:
            times[m].append(import_ms(m))
    print(f"import cost in a fresh interpreter ({ROUNDS} starts each, alternating)")
    for m in MODULES:
        best, median, q1, q3, worst = summary(times[m])
        print(f"  {m:<40} best {best:6.2f} ms  median {median:6.2f} ms  (quartiles {q1:.2f} .. {q3:.2f},"
              f" worst {worst:.2f})")
    best, median, q1, q3, worst = summary(scan_ms())
    print(f"stale scan of sharegate's prefix ({SCANS} scans): best {best:.3f} ms  median {median:.3f} ms"
          f"  (quartiles {q1:.3f} .. {q3:.3f}, worst {worst:.3f})")
    print(f"stale_scan_ms {best:.3f}")
    print(f"import_grantledger_ms {min(times['vorda.allocator_protocol.grantledger']):.2f}")


if __name__ == "__main__":
    main()
