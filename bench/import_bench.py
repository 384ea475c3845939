"""What importing costs: wall time of a fresh interpreter that imports a module, less a bare start.

sharegate makes its shared-memory context, and with it runs the stale scan over 65535 process
ids, whenever grantledger (or anything that needs it) is imported; this shows what that adds.
Run by ./dev bench; prints the median of several starts per line.
"""
import statistics
import subprocess
import sys
import time

RUNS = 21


def start_ms(code):
    samples = []
    for _ in range(RUNS):
        t0 = time.perf_counter()
        subprocess.run([sys.executable, "-c", code], check=True)
        samples.append((time.perf_counter() - t0) * 1000)
    return statistics.median(samples)


def main():
    bare = start_ms("pass")
    print(f"import cost (median of {RUNS} interpreter starts; bare start {bare:.1f} ms)")
    for module in ("vorda.ambit", "vorda.allocator_protocol.sharegate",
                   "vorda.allocator_protocol.grantledger", "vorda.allocator_protocol.pagewarden",
                   "vorda.backports.loglantern"):
        ms = start_ms(f"import {module}")
        print(f"  {module:<40} {ms:7.1f} ms  (+{ms - bare:5.1f} ms)")


if __name__ == "__main__":
    main()
