"""Errors whose message is fixed carry a note (__notes__) that gives their cause and the way out.

Each case runs in a fresh interpreter: some take memory away (a limit on the address space), one
asks for no shared-memory context, and the prefixes carry the interpreter's pid, so no other run
of this suite meets them. What each case raised is printed as one JSON line.
"""
import json
import textwrap

import pytest

from conftest import run_python

SHOW = """
    import json, os, sys
    def show(call):
        try:
            call()
        except BaseException as e:
            print(json.dumps([type(e).__name__, str(e), getattr(e, "__notes__", []),
                              type(e.__cause__).__name__ if e.__cause__ else None]))
        else:
            print(json.dumps(None))
    from vorda.bytemap import slotwell as sw
    from vorda.allocator_protocol.grantledger import AP_SHARED
    from vorda.allocator_protocol.pagewarden import NtSharedMemoryAllocator
    prefix = f"/en{os.getpid()}"
"""

# Memory for the map's next table is not there: the address space ends 64 MiB above what is used.
OUT_OF_MEMORY = """
    import resource
    v = {make}
    size = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (size + (64 << 20), resource.RLIM_INFINITY))
    def fill():
        for i in range(10**7):
            {write}
    show(fill)
"""

UNBOUND = ("follows no map", "owner", "is gone", "Keep the owner alive", "rebind()")
NO_MEMORY = ("could not get memory", "/dev/shm has no room", "Free some", "outside AP_SHARED")
SOURCE_UNBOUND = ("the source follows no map", "owner", "Bind to a view or plain map whose owner is alive")
NAME_HELD = ("File exists: /dev/shm/Global%5Cen", "_ac_", "same shm_prefix", "pass another shm_prefix")

CASES = {
    # case: (code, exception type, message, what the note says, what the environment adds)
    "write to a view whose owner is gone": (
        "o = sw.BoundByteMapEx(8); f = o.fork(); del o; show(lambda: f.__setitem__('k', b'v'))",
        "ValueError", "Invalid args", UNBOUND, {}),
    "pop from a view whose owner is gone": (
        "o = sw.BoundByteMapExDouble(); f = o.fork(); del o; show(lambda: f.pop('k'))",
        "ValueError", "Invalid args", UNBOUND, {}),
    "add to a set view whose owner is gone": (
        "o = sw.BoundByteSet(); f = o.fork(); del o; show(lambda: f.add('k'))",
        "ValueError", "Invalid args", UNBOUND, {}),
    "a dict view out of memory": (
        OUT_OF_MEMORY.format(make="sw.BoundByteMapEx(8)", write="v[f'key{i}'] = b'v'"),
        "RuntimeError", "Failed to set to BoundByteMapEx, err code: -7", NO_MEMORY, {}),
    "a set view out of memory": (
        OUT_OF_MEMORY.format(make="sw.BoundByteSet()", write="v.add(f'key{i}')"),
        "RuntimeError", "Failed to add to BoundByteSet, err code: -7", NO_MEMORY, {}),
    "a ByteMap out of memory": (
        OUT_OF_MEMORY.format(make="sw.ByteMap()", write="v.set(f'key{i}', 1)"),
        "RuntimeError", "Failed to set to ByteMap, err code: -7", NO_MEMORY, {}),
    "rebind to an unbound source": (
        "show(lambda: sw.BoundByteMapEx().rebind(sw.ByteMapEx(0, 0)))",
        "RuntimeError", "Failed to register callback for BoundByteMapEx, error code -1", SOURCE_UNBOUND, {}),
    "fork of a view whose owner is gone": (
        "o = sw.BoundByteSet(); f = o.fork(); del o; show(f.fork)",
        "RuntimeError", "Failed to register callback for BoundByteSet, error code -1", SOURCE_UNBOUND, {}),
    "a view made without shared memory": (
        """
        def make():
            with AP_SHARED:
                sw.BoundByteMap()
        show(make)
        """,
        "RuntimeError", "Failed to register callback for BoundByteMap, error code -1",
        ("could not make a map of its own", "__cause__", "Make the view outside AP_SHARED"),
        {"VORDA_SHAREGATE_NULL": "1"}),
    "a second allocator with the same prefix": (
        "a = NtSharedMemoryAllocator(shm_prefix=prefix); show(lambda: NtSharedMemoryAllocator(shm_prefix=prefix))",
        "FileExistsError", "[Errno 17] Initialize NT SHM allocator failed", NAME_HELD, {}),
    "a prefix of 64 bytes": (
        "show(lambda: NtSharedMemoryAllocator(shm_prefix='/' + 'p' * 63))",
        "OSError", "[Errno 36] Initialize NT SHM allocator failed",
        ("File name too long", "has 64 bytes", "at most 63 fit", "pass a shorter one"), {}),
    "a prefix of 80 bytes": (
        "show(lambda: NtSharedMemoryAllocator(shm_prefix='/' + 'p' * 79))",
        "OSError", "[Errno 36] Initialize NT SHM allocator failed",
        ("File name too long", "has 80 bytes", "at most 63 fit"), {}),
}


@pytest.mark.parametrize("case", CASES)
def test_the_error_keeps_its_message_and_notes_cause_and_way_out(case):
    code, kind, message, note_says, env = CASES[case]
    proc = run_python(textwrap.dedent(SHOW) + textwrap.dedent(code), env=env)
    got_kind, got_message, notes, _ = json.loads(proc.stdout.splitlines()[-1])
    assert (got_kind, got_message) == (kind, message)
    assert len(notes) == 1, notes
    missing = [part for part in note_says if part not in notes[0]]
    assert not missing, (missing, notes[0])


def test_a_prefix_too_long_still_prints_its_line():
    proc = run_python(textwrap.dedent(SHOW) + "show(lambda: NtSharedMemoryAllocator(shm_prefix='/' + 'p' * 70))\n")
    assert proc.stderr == "pagewarden_new: shm_prefix exceeds AP_SHM_PREFIX_MAX (64)\n"
    assert "at most 63 fit" in json.loads(proc.stdout)[2][0]


def test_the_note_names_the_file_that_holds_the_name():
    proc = run_python(textwrap.dedent(SHOW) + textwrap.dedent("""
        a = NtSharedMemoryAllocator(shm_prefix=prefix)
        try:
            NtSharedMemoryAllocator(shm_prefix=prefix)
        except FileExistsError as e:
            path = e.__notes__[0].split(": ", 1)[1].split(" (", 1)[0]
            print(path, os.path.isfile(path), f"{a.name.removeprefix('/')}" in path)
    """))
    path, exists, named = proc.stdout.split()
    assert path.startswith("/dev/shm/Global%5C") and (exists, named) == ("True", "True")
