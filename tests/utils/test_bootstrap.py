"""The start-up check, in a fresh interpreter each time."""
import pytest

CHECK = "import varnholt.bootstrap as b; b.run(); print('returned')"


@pytest.mark.parametrize(
    "env, code, out, err, status",
    [
        ({}, CHECK, "", "[Varnholt] Missing env vars: ['OPENAI_API_KEY']\n", 1),
        ({"OPENAI_API_KEY": ""}, CHECK, "returned\n", "", 0),
        ({"OPENAI_API_KEY": "k"}, "import sys; from varnholt.bootstrap import _main; sys.exit(_main())",
         "Varnholt bootstrap completed successfully.\n", "", 0),
        ({}, "import sys; from varnholt.bootstrap import _main; sys.exit(_main())",
         "", "[Varnholt] Missing env vars: ['OPENAI_API_KEY']\n", 1),
        ({}, "import varnholt.bootstrap as b\ntry:\n    b.run()\nexcept SystemExit as e:\n    print('caught', e.code)",
         "caught 1\n", "[Varnholt] Missing env vars: ['OPENAI_API_KEY']\n", 0),
    ],
)
def test_check(run_python, env, code, out, err, status):
    r = run_python(code, env=env)
    assert (r.stdout, r.stderr, r.returncode) == (out, err, status)


@pytest.mark.parametrize("argv", [["-m", "varnholt", "bootstrap"], ["-m", "varnholt", "varnholt.bootstrap"]])
def test_python_dash_m(tmp_path, argv):
    import os
    import subprocess
    import sys

    env = {**os.environ, "OPENAI_API_KEY": "x"}
    r = subprocess.run([sys.executable, *argv], capture_output=True, text=True, env=env, cwd=tmp_path)
    assert r.returncode == 0 and r.stdout == "Varnholt bootstrap completed successfully.\n", r.stderr


def test_public_names_and_arguments():
    import varnholt.bootstrap as b

    assert b.__all__ == ["run"]
    with pytest.raises(TypeError, match=r"run\(\) takes 0 positional arguments but 1 was given"):
        b.run(1)
