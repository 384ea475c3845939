"""./dev answers help and unknown commands by itself, before any build root or build."""
import os
import shutil
import subprocess
import tempfile

import pytest

DEV = os.path.join(os.path.dirname(__file__), "..", "..", "dev")


def dev(*args):
    # A build root that does not exist: answering must not need one.
    env = dict(os.environ, VORDA_BUILDROOT="/nonexistent/vorda-root")
    env.pop("VORDA_INSIDE", None)
    return subprocess.run(["bash", DEV, *args], capture_output=True, text=True, env=env, timeout=60)


@pytest.mark.parametrize("args", [(), ("help",), ("-h",), ("--help",)])
def test_help_lists_every_command_once(args):
    proc = dev(*args)
    assert proc.returncode == 0, proc.stderr
    listed = [line.split()[0] for line in proc.stdout.splitlines()[1:]]
    assert listed == ["setup", "build", "test", "test-sanitized", "test-python-sanitized",
                      "test-python-debug", "check-ft-layout", "format",
                      "check-format", "fuzz", "bench", "py", "shell", "help"]
    assert not os.path.exists("/nonexistent/vorda-root")


def test_unknown_command_is_refused():
    proc = dev("bogus")
    assert proc.returncode == 2
    assert "unknown command 'bogus'" in proc.stderr
    assert proc.stdout == ""


def hidden_toolchain_path(tmp):
    """A PATH with the shell tools ./dev uses, and none of the build's: as on a bare host."""
    for tool in ("bash", "dirname", "nproc", "awk", "grep", "sed", "cat", "id"):
        os.symlink(shutil.which(tool), os.path.join(tmp, tool))
    return tmp


@pytest.fixture
def bare_host():
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o755)  # the unprivileged user must reach the tools
        yield hidden_toolchain_path(tmp)


NOBODY = [shutil.which("setpriv") or "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                    reason="needs root to run ./dev as another user")
@pytest.mark.parametrize("args", [("setup",), ("build",), ("test", "-k", "x"), ("py", "-c", "1")])
def test_a_user_other_than_root_is_told_why_root_is_needed(bare_host, args):
    env = {"PATH": bare_host, "VORDA_BUILDROOT": "/nonexistent/vorda-root"}
    proc = subprocess.run([*NOBODY, os.path.join(bare_host, "bash"), DEV, *args],
                          capture_output=True, text=True, env=env, timeout=60)
    assert proc.returncode == 1
    assert proc.stderr.startswith("./dev: needs root here.")
    assert "unshare --mount and chroot" in proc.stderr and "Operation not permitted" not in proc.stderr
    assert proc.stdout == "" and not os.path.exists("/nonexistent/vorda-root")


def test_setup_on_a_host_with_the_toolchain_says_so():
    proc = dev("setup")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "./dev: this host has all that the build needs, so ./dev uses it directly (no build root)\n"


PACKAGES = os.path.join(os.path.dirname(DEV), "tools", "buildroot", "packages")


@pytest.mark.skipif(os.geteuid() != 0, reason="./dev enters a build root only as root")
def test_setup_with_a_current_build_root_says_where_it_is_and_makes_nothing(bare_host):
    for tool in ("sort", "mkdir"):
        os.symlink(shutil.which(tool), os.path.join(bare_host, tool))
    with tempfile.TemporaryDirectory() as parent:
        root = os.path.join(parent, "root")
        os.mkdir(root)
        with open(PACKAGES) as f:
            wanted = sorted(line.rstrip("\n") for line in f if line.strip() and not line.lstrip().startswith("#"))
        with open(os.path.join(root, ".vorda-packages"), "w") as f:
            f.write("\n".join(wanted) + "\n")
        env = {"PATH": bare_host, "VORDA_BUILDROOT": root}
        proc = subprocess.run([os.path.join(bare_host, "bash"), DEV, "setup"],
                              capture_output=True, text=True, env=env, timeout=60)
        assert proc.returncode == 0, proc.stderr
        assert (proc.stdout, proc.stderr) == (f"./dev: the build root at {root} is ready\n", "")
        assert sorted(os.listdir(parent)) == ["root"]   # no lock taken, nothing made
        assert os.listdir(root) == [".vorda-packages"]



ROOT_SH = os.path.join(os.path.dirname(DEV), "tools", "buildroot", "root.sh")
ROOT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


@pytest.mark.skipif(os.geteuid() != 0 or not os.path.exists("/.vorda-packages"),
                    reason="enters a build root: needs root, inside a current build root")
# enter (./dev py, ./dev shell) passes the caller's environment but for what the root must set;
# run (builds, tests, benches) only what the build reads, so a host's settings change no figure.
@pytest.mark.parametrize("how, expected", [
    ("enter", ["1", "two words 'quoted'", "mine", None, None, None, "/root", "C.UTF-8", ROOT_PATH, "1"]),
    ("run", [None, None, None, None, None, None, "/root", "C.UTF-8", ROOT_PATH, None]),
])
def test_a_command_in_the_build_root_gets_the_callers_environment(how, expected):
    # root.sh enters the build root this suite runs in, through a link to it. Its first step wants
    # a root that is a mount point, which a chroot's is not: the suite's root is bound anew first.
    shown = ("VORDA_SHAREGATE_NULL", "VORDA_TEST_WORD", "R", "TMPDIR", "LC_ALL", "LD_LIBRARY_PATH",
             "HOME", "LANG", "PATH", "PYTHONDONTWRITEBYTECODE")
    code = f"import os; print([os.environ.get(k) for k in {shown!r}])"
    with tempfile.TemporaryDirectory() as parent:
        os.mkdir(os.path.join(parent, "mnt"))
        os.symlink("/", os.path.join(parent, "root"))
        env = dict(os.environ, VORDA_BUILDROOT=os.path.join(parent, "root"),
                   VORDA_SHAREGATE_NULL="1", VORDA_TEST_WORD="two words 'quoted'", R="mine",
                   TMPDIR="/nonexistent/tmp", LC_ALL="C.UTF-8", LD_LIBRARY_PATH="/nonexistent/lib",
                   HOME="/nonexistent/home", PATH="/nonexistent/bin:" + os.environ["PATH"],
                   PYTHONDONTWRITEBYTECODE="1")
        enter = 'mount --rbind / "$0/mnt" && cd "$0/mnt" && exec chroot . bash "$@"'
        proc = subprocess.run(["unshare", "--mount", "--propagation", "unchanged", "bash", "-c", enter,
                               parent, ROOT_SH, how, os.getcwd(), "python3.14", "-c", code],
                              capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == repr(expected) + "\n"
