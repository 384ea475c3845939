"""The platform layer is the process's: every module of the package that uses it uses one copy, so
one process has one registry of handles and named objects, one set of fork handlers and one
descriptor of the shared-memory directory, whichever modules made its objects."""
import glob
import os
import subprocess
import sys
import textwrap

import vorda

PACKAGE = os.path.dirname(vorda.__file__)
LAYER = os.path.join(PACKAGE, "libvorda_platform.so")


def test_objects_made_through_several_modules_share_one_layer():
    # The allocator's objects come from pagewarden, a shared map's root from sharegate and its
    # pages from slotwell's own code; each copy of the layer would keep a descriptor of /dev/shm.
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import os
        import vorda.allocator_protocol.pagewarden as pagewarden
        from vorda.allocator_protocol.grantledger import AP_SHARED
        from vorda.bytemap.slotwell import ByteMapEx
        a = pagewarden.NtSharedMemoryAllocator(shm_prefix="/plt{os.getpid()}")
        a.extend()
        with AP_SHARED:
            m = ByteMapEx(8)
        for i in range(20000):
            m[f"k{{i}}"] = b"v"
        fds = os.listdir("/proc/self/fd")
        print(sum(1 for fd in fds if os.path.realpath(f"/proc/self/fd/{{fd}}") == "/dev/shm"))
    """)], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert int(out.stdout) == 1


def defined_symbols(path):
    out = subprocess.run(["nm", "-C", "--defined-only", path], capture_output=True, text=True, check=True)
    return out.stdout.splitlines()


def test_no_module_carries_a_copy_of_the_layer():
    modules = glob.glob(os.path.join(PACKAGE, "**", "*.cpython-*.so"), recursive=True)
    assert modules
    carriers = [os.path.relpath(m, PACKAGE) for m in modules
                if any(" win::detail::" in line for line in defined_symbols(m))]
    assert carriers == []
    assert any(" win::detail::registry()" in line for line in defined_symbols(LAYER))
