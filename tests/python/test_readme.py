"""The README and docs/ as a reader meets them.

Every Python example runs as written, in a fresh interpreter. A line of an example that ends in
"# -> TEXT" prints one line, TEXT, where "..." stands for any run of characters (addresses, pids).
The example's standard output must be exactly those lines, in order, and it must leave nothing of
its process in /dev/shm.

No paragraph says again what another says, and every figure from the bench is what
bench/readme_figures.py writes from the runs kept under bench/results/.
"""
import difflib
import glob
import importlib.util
import os
import re
import subprocess
import sys

import pytest

TOP = os.path.join(os.path.dirname(__file__), "..", "..")
README = os.path.join(TOP, "README.md")
DOCS = sorted(glob.glob(os.path.join(TOP, "docs", "*.md")))
STATED = re.compile(r"#\s*->\s?(.*)$")
FENCE = re.compile(r"^```.*?^```[^\n]*\n?", re.M | re.S)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def readme_examples():
    examples = []
    for path in [README, *DOCS]:
        text = read(path)
        for found in re.finditer(r"^```python\n(.*?)^```", text, re.M | re.S):
            line = text.count("\n", 0, found.start()) + 1
            examples.append(pytest.param(found.group(1), id=f"{os.path.relpath(path, TOP)}:{line}"))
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
    assert len([e for e in readme_examples() if e.id.startswith("README.md:")]) >= 5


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


# ---------------------------------------------------------------------------------------------
# Nothing said twice

# A paragraph repeats another when, both normalised (case, spacing, markup and the figures
# between markers dropped), they are at least SIMILAR alike by difflib's ratio, or the shorter
# stands whole inside the longer. Paragraphs shorter than SHORTEST are not compared: headings,
# table rows and "Back to the README" lines may well recur. The written table of figures is data,
# one row a measurement, and is left out.
SIMILAR = 0.75
SHORTEST = 100
FIGURE_MARK = re.compile(r"<!-- fig [^>]*-->.*?<!-- /fig -->", re.S)
FIGURE_TABLE = re.compile(r"<!-- figures:begin -->.*?<!-- figures:end -->", re.S)


def paragraphs(text, name="text"):
    """(where, normalised paragraph) for each paragraph or list item outside code blocks."""
    for block in (FENCE, FIGURE_TABLE):
        text = block.sub(lambda m: "\n" * m.group(0).count("\n"), text)
    found, lines, start = [], [], 0

    def close():
        if lines:
            words = " ".join(lines)
            words = FIGURE_MARK.sub(" ", words)
            words = re.sub(r"<!--.*?-->|[*`_>|#]", " ", words)
            found.append((f"{name}:{start}", " ".join(words.lower().split())))
        lines.clear()

    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip() or re.match(r"\s*(?:[-*] |\d+\. |\||#)", line):
            close()
        if line.strip():
            if not lines:
                start = number
            lines.append(line.strip())
    close()
    return [(where, p) for where, p in found if len(p) >= SHORTEST]


def repeats(paras):
    """Pairs (where, where) of paragraphs of which one repeats the other."""
    found = []
    for i, (wa, a) in enumerate(paras):
        for wb, b in paras[i + 1:]:
            short, long_ = sorted((a, b), key=len)
            if short in long_:
                found.append((wa, wb))
                continue
            m = difflib.SequenceMatcher(None, a, b, autojunk=False)
            if m.real_quick_ratio() >= SIMILAR and m.quick_ratio() >= SIMILAR and m.ratio() >= SIMILAR:
                found.append((wa, wb))
    return found


FIRST = ("- **A full /dev/shm.** An object's pages are reserved (`posix_fallocate`) when it is made or\n"
         "  grown, so they count against /dev/shm from then on, and a /dev/shm without room makes the\n"
         "  allocation fail instead of killing the process with SIGBUS later: a map raises MemoryError.\n")
OTHER = ("- **Descriptors that run out.** Shared-memory calls then fail with the real reason (EMFILE),\n"
         "  and the first call after descriptors are free again works; nothing of the failure is kept.\n")


@pytest.mark.parametrize("text, found", [
    pytest.param(FIRST + "\n" + OTHER + "\n" + FIRST, [("text:1", "text:8")], id="the same item twice"),
    pytest.param(FIRST + "\n" + FIRST.replace("fail", "be refused").replace(" from then on,", ",\n  "),
                 [("text:1", "text:5")], id="reflowed, a few words changed"),
    pytest.param(FIRST + "\nA full /dev/shm. " + FIRST[16:].replace("\n", " ") + " It works again once there "
                 "is room, and the first call after that works.\n", [("text:1", "text:5")],
                 id="a repeat with a sentence added"),
    pytest.param(FIRST + "\n" + OTHER, [], id="two different items"),
    pytest.param("Back to the [README](../README.md).\n\n" * 3, [], id="a short line again"),
    pytest.param("```\n" + FIRST + "```\n\n" + FIRST, [], id="once in a code block"),
])
def test_a_repeated_paragraph_is_found(text, found):
    assert repeats(paragraphs(text)) == found


def test_nothing_is_said_twice():
    paras = []
    for path in [README, *DOCS]:
        paras += paragraphs(read(path), os.path.relpath(path, TOP))
    assert repeats(paras) == []


# ---------------------------------------------------------------------------------------------
# Every figure from the bench


def figures_script():
    spec = importlib.util.spec_from_file_location("readme_figures", os.path.join(TOP, "bench", "readme_figures.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_every_figure_is_what_the_kept_runs_give():
    script = figures_script()
    runs = script.load_runs()
    assert len(runs) >= 3, "the spans need at least three runs: python3 bench/readme_figures.py run 3"
    text = read(README)
    assert script.render(text, runs) == text, "python3 bench/readme_figures.py write"


def test_the_figures_are_rewritten_from_the_runs():
    """A figure written by hand, or left from older runs, is replaced by what the runs give."""
    script = figures_script()
    runs = script.load_runs()
    text = read(README)
    stale = script.INLINE.sub(lambda m: m.group(1) + "99x" + m.group(5), text)
    stale = script.TABLE.sub(lambda m: m.group(1) + "| old | 1x |\n" + m.group(2), stale)
    assert stale != text and script.render(stale, runs) == text


# A ratio (4.2x) or a time in milliseconds that no marker holds would be a figure that nothing
# keeps in step with the bench.
LOOSE_FIGURE = re.compile(r"\b\d+(?:\.\d+)?(?:x\b| ?ms\b)")


def test_no_bench_figure_stands_outside_the_markers():
    script = figures_script()
    text = FENCE.sub("", read(README))
    text = script.TABLE.sub("", script.INLINE.sub("", text))
    assert LOOSE_FIGURE.findall(text) == []


# ---------------------------------------------------------------------------------------------
# The reference names every public name


def public_names():
    """Every module of the package, every name in a module's dir() (its own submodules aside,
    which are modules here themselves) and every public member of its classes, under the class
    that defines it (a private base included), with the __delitem__ that help() misdescribes."""
    import pkgutil
    import types
    import vorda
    names = []
    for info in [None, *pkgutil.walk_packages(vorda.__path__, "vorda.")]:
        module_name = info.name if info else "vorda"
        names.append(module_name)
        try:
            module = importlib.import_module(module_name)
        except ImportError:
            continue  # the platform layer's shared library lies among the modules
        short = module_name.rsplit(".", 1)[-1]
        for name in dir(module):
            obj = getattr(module, name)
            if name.startswith("_") or (isinstance(obj, types.ModuleType) and
                                        obj.__name__.startswith(module_name + ".")):
                continue
            names.append(f"{short}.{name}")
            if not (isinstance(obj, type) and obj.__module__.startswith("vorda")):
                continue
            for member in dir(obj):
                if member.startswith("_") and member != "__delitem__":
                    continue
                owner = next(k for k in obj.__mro__ if member in k.__dict__)
                if owner.__module__.startswith("vorda"):
                    names.append(f"{owner.__name__}.{member}")
    return list(dict.fromkeys(names))


def reference_index():
    """The names that open a line of the README's list "Every public name, one line each"."""
    text = read(README)
    section = text.split("### Every public name, one line each\n", 1)[1].split("\n## ", 1)[0]
    listed = set()
    for line in section.splitlines():
        if line.startswith("- "):
            head = line[2:].split(": ", 1)[0]
            listed.update(re.findall(r"`([^`]+)`", head))
    return listed


def test_the_reference_has_a_line_for_every_public_name():
    names = public_names()
    assert "vorda.bytemap.slotwell" in names and "ByteMapEx.__delitem__" in names
    assert [name for name in names if name not in reference_index()] == []
