"""Every Python example of the README runs as written, in a fresh interpreter.

A line of an example that ends in "# -> TEXT" prints one line, TEXT, where "..." stands for any
run of characters (addresses, pids). The example's standard output must be exactly those lines,
in order, and it must leave nothing of its process in /dev/shm.
"""
import os
import re
import subprocess
import sys

import pytest

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
STATED = re.compile(r"#\s*->\s?(.*)$")


def readme_examples():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    examples = []
    for found in re.finditer(r"^```python\n(.*?)^```", text, re.M | re.S):
        line = text.count("\n", 0, found.start()) + 1
        examples.append(pytest.param(found.group(1), id=f"README.md:{line}"))
    return examples


def stated_output(code):
    return [m.group(1).rstrip() for m in map(STATED.search, code.splitlines()) if m]


def matches(pattern, line):
    return re.fullmatch(".*".join(map(re.escape, pattern.split("..."))), line) is not None


def own_objects(pid):
    """Names in /dev/shm that carry this pid the way the package names its objects."""
    mark = re.compile(rf"_(?:ac|pg|mtx)_{pid:x}(?:_|$)")
    return sorted(n for n in os.listdir("/dev/shm") if mark.search(n))


def test_readme_has_examples():
    assert len(readme_examples()) >= 5


@pytest.mark.parametrize("code", readme_examples())
def test_readme_example(code, tmp_path):
    proc = subprocess.Popen([sys.executable, "-c", code], cwd=tmp_path, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
    assert proc.returncode == 0, f"the example failed:\n{out}\n{err}"
    # Under AddressSanitizer a refused allocation is noted on stderr; nothing else may be.
    assert [line for line in err.splitlines() if "AddressSanitizer failed to allocate" not in line] == []
    printed = out.splitlines()
    expected = stated_output(code)
    assert len(printed) == len(expected), f"printed {printed!r}, the README states {expected!r}"
    for want, got in zip(expected, printed):
        assert matches(want, got), f"printed {got!r}, the README states {want!r}"
    assert own_objects(proc.pid) == []
