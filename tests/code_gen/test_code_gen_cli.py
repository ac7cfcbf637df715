"""The command-line blocks, run as console scripts and through `python -m varnholt`."""
import ast
import json
import os
import subprocess
import sys

import pytest

BIN = os.path.dirname(sys.executable)
SIFT = {"script": [os.path.join(BIN, "varnholt-sourcesift")],
        "module": [sys.executable, "-m", "varnholt", "sourcesift"]}
JUDGE = {"script": [os.path.join(BIN, "varnholt-sourcejudge")],
         "module": [sys.executable, "-m", "varnholt", "sourcejudge"]}
HOW = ["script", "module"]

GOOD = '__version__ = "2.0"\n__author__ = "Zo\u00eb"\nimport os\n\ndef f():\n    """Doc."""\n\nclass C:\n    def m(self): pass\n'


def run(cmd, *args, cwd):
    return subprocess.run([*cmd, *args], capture_output=True, text=True, cwd=cwd, timeout=60)


@pytest.fixture
def files(tmp_path):
    (tmp_path / "good.py").write_text(GOOD, encoding="utf-8")
    (tmp_path / "bad.py").write_text("def f(:\n", encoding="utf-8")
    (tmp_path / "setmeta.py").write_text("__tags__ = {'a'}\n", encoding="utf-8")
    return tmp_path


def syntax_text(src):
    try:
        ast.parse(src)
    except SyntaxError as exc:
        return str(exc)
    raise AssertionError("expected a syntax error")


@pytest.mark.parametrize("how", HOW)
def test_sourcesift_command_line(how, files):
    cmd = SIFT[how]
    r = run(cmd, cwd=files)
    assert (r.returncode, r.stdout) == (0, "Usage: python sourcesift <file_path>\n")

    r = run(cmd, "good.py", "ignored.py", cwd=files)
    expected = {
        "metadata": {"__version__": "2.0", "__author__": "Zo\u00eb"},
        "imports": ["os"],
        "functions": [{"name": "f", "docstring": "Doc."}],
        "classes": [{"name": "C", "docstring": None, "methods": [{"name": "m", "docstring": None}]}],
    }
    assert (r.returncode, r.stdout) == (0, json.dumps(expected, indent=4) + "\n")
    assert "\\u00eb" in r.stdout

    r = run(cmd, "missing.py", cwd=files)
    assert r.returncode == 0
    assert r.stdout == "Error parsing file 'missing.py': [Errno 2] No such file or directory: 'missing.py'\n"

    r = run(cmd, "bad.py", cwd=files)
    assert (r.returncode, r.stdout) == (0, f"Error parsing file 'bad.py': {syntax_text('def f(:')}\n")
    assert "Failed to parse code: " in r.stderr  # the logger's last-resort handler

    r = run(cmd, "setmeta.py", cwd=files)
    assert (r.returncode, r.stdout) == (
        0, "Error parsing file 'setmeta.py': Object of type set is not JSON serializable\n")


@pytest.mark.parametrize("how", HOW)
def test_sourcejudge_command_line(how, files):
    cmd = JUDGE[how]
    r = run(cmd, cwd=files)
    assert (r.returncode, r.stdout) == (0, "Usage: python sourcejudge <file_path>\n")

    r = run(cmd, "good.py", "ignored.py", cwd=files)
    expected = {"syntax_valid": True, "syntax_error": "", "missing_metadata": [],
                "docstring_warnings": ["Class 'C' is missing a docstring.",
                                       "Method 'C.m' is missing a docstring."]}
    assert (r.returncode, r.stdout) == (0, json.dumps(expected, indent=4) + "\n")

    r = run(cmd, "bad.py", cwd=files)
    expected = {"syntax_valid": False, "syntax_error": syntax_text("def f(:\n"),
                "missing_metadata": [], "docstring_warnings": []}
    assert (r.returncode, r.stdout) == (0, json.dumps(expected, indent=4) + "\n")

    # No handler: the runtime reports the uncaught error.
    r = run(cmd, "missing.py", cwd=files)
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith("Traceback (most recent call last):")
    assert r.stderr.rstrip().endswith("FileNotFoundError: [Errno 2] No such file or directory: 'missing.py'")
