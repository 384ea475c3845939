"""Shared fixtures of the Python tests.

The tests run against the build tree: ./dev test puts its package directory on PYTHONPATH and
names the build tree in VORDA_BUILD, where the test-only modules live (testmods/).
"""
import os
import subprocess
import sys
import textwrap

import pytest

BUILD = os.environ.get("VORDA_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
TESTMODS = os.path.join(BUILD, "testmods")
if TESTMODS not in sys.path:
    sys.path.insert(0, TESTMODS)


def run_python(code, env=None, check=True):
    """Runs code in a fresh interpreter that sees the same package; returns the CompletedProcess."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join([TESTMODS, full_env.get("PYTHONPATH", "")])
    full_env.update(env or {})
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env,
                          capture_output=True, text=True, timeout=120)
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


@pytest.fixture
def python():
    return run_python
