"""./dev answers help and unknown commands by itself, before any build root or build."""
import os
import subprocess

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
