"""Sweep over real source nobody here wrote: the installed standard library and
a bounded sample of the installed dependencies. Every file must parse and
validate without an unexpected exception, and the results must equal a direct
walk of the runtime's `ast` (ast_reference.py)."""
import ast
import pathlib
import sysconfig

import pytest

from ast_reference import describe, judge, judge_tree
from varnholt.code_gen.sourcejudge import validate_file
from varnholt.code_gen.sourcesift import parse_file

SITE_SAMPLE = 1500  # files of site-packages, spread evenly over the sorted list


def stdlib_files():
    root = pathlib.Path(sysconfig.get_paths()["stdlib"])
    return sorted(p for p in root.rglob("*.py") if not {"site-packages", "dist-packages"} & set(p.parts))


def site_files():
    roots = {sysconfig.get_paths()["purelib"], sysconfig.get_paths()["platlib"]}
    files = sorted({p for r in roots for p in pathlib.Path(r).rglob("*.py")})
    step = max(1, len(files) // SITE_SAMPLE)
    return files[::step]


def check(path):
    """Compare both modules with the reference on one file; returns the outcome."""
    try:
        text = path.read_text(encoding="utf-8")
    except UnicodeDecodeError:
        with pytest.raises(UnicodeDecodeError):
            parse_file(str(path))
        with pytest.raises(UnicodeDecodeError):
            validate_file(str(path))
        return "not utf-8"
    try:
        tree = ast.parse(text)
    except Exception as exc:  # the runtime refuses the text: we must refuse it the same way
        with pytest.raises(type(exc)) as err:
            parse_file(str(path))
        assert str(err.value) == str(exc)
        if isinstance(exc, SyntaxError):
            assert validate_file(str(path)) == judge(text)
        return type(exc).__name__
    ours = parse_file(str(path))
    expected = describe(tree)
    assert sorted(ours.pop("imports")) == sorted(expected.pop("imports")), path
    assert ours == expected, path
    assert validate_file(str(path)) == judge_tree(tree), path
    return "ok"


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("files", [stdlib_files, site_files], ids=["stdlib", "site-packages"])
def test_sweep(files):
    paths = files()
    assert len(paths) > 500
    outcomes = {}
    for path in paths:
        outcome = check(path)
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    print(files.__name__, outcomes)
    # Nearly every file is ordinary, parseable UTF-8 source.
    assert outcomes["ok"] > 0.95 * len(paths), outcomes
