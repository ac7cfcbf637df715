import ast
import inspect
import logging
import textwrap

import pytest

from ast_reference import describe
from varnholt.code_gen import sourcesift
from varnholt.code_gen.sourcesift import Sourcesift, parse_file

LOGGER = "varnholt.code_gen.sourcesift"


def sift(src):
    return Sourcesift(textwrap.dedent(src))


def test_empty_source_gives_empty_description():
    result = Sourcesift("").parse()
    assert list(result) == ["metadata", "imports", "functions", "classes"]
    assert result == {"metadata": {}, "imports": [], "functions": [], "classes": []}


@pytest.mark.parametrize(
    "src, expected",
    [
        ("__version__ = '1.0'\n__author__ = 'Ann'\n", [("__version__", "1.0"), ("__author__", "Ann")]),
        ("x = 1\n__version__ = x\n", [("__version__", None)]),
        ("__all__ = ['a', 'b']\n", [("__all__", ["a", "b"])]),
        ("__a__ = 1\n__b__ = 2\n__a__ = 3\n", [("__a__", 3), ("__b__", 2)]),
        ("__ = 'alone'\n", [("__", "alone")]),
        ("__n__ = -1\n__c__ = 1-2j\n__s__ = set()\n__d__ = {'k': (1, None)}\n",
         [("__n__", -1), ("__c__", 1 - 2j), ("__s__", set()), ("__d__", {"k": (1, None)})]),
        ("__v__ = -True\n__f__ = f'x'\n__call__ = make()\n__u__ = {**d}\n",
         [("__v__", None), ("__f__", None), ("__call__", None), ("__u__", None)]),
        # Not metadata: chained, annotated, augmented, unpacking, nested, one-sided.
        ("__a__ = __b__ = 1\n", []),
        ("__version__: str = '1'\n", []),
        ("__all__ += ['x']\n", []),
        ("__a__, __b__ = 1, 2\n", []),
        ("if True:\n    __author__ = 'x'\ntry:\n    __v__ = 1\nexcept E:\n    pass\n", []),
        ("def f():\n    __v__ = 1\nclass C:\n    __slots__ = ()\n", []),
        ("_x__ = 1\n__x_ = 1\nobj.__v__ = 1\nd['__v__'] = 1\n", []),
    ],
)
def test_metadata(src, expected):
    assert list(Sourcesift(src).get_metadata().items()) == expected


@pytest.mark.parametrize(
    "src, expected",
    [
        ("import os.path as osp\n", ["os.path"]),
        ("import a, b.c\nimport a\nfrom b.c import d\n", ["a", "b.c"]),
        ("from . import x\nfrom .. import y\n", []),
        ("from .pkg.mod import y\nfrom ..up import z as w\n", ["pkg.mod", "up"]),
        ("def f():\n    import json\n    class C:\n        from x.y import z\n", ["json", "x.y"]),
        ("if T:\n    import a\nelse:\n    try:\n        import b\n    except E:\n        import c\n", ["a", "b", "c"]),
        ("async def f():\n    async with x:\n        import deep\nlambda: 0\n", ["deep"]),
    ],
)
def test_imports(src, expected):
    got = Sourcesift(src).get_imports()
    assert type(got) is list and len(got) == len(set(got))
    assert sorted(got) == expected


def test_functions_and_classes():
    s = sift('''
        def plain():
            """
            Summary line.

                indented detail
            """
        @decorator
        def decorated(): pass
        async def coro():
            """Never listed."""
        if True:
            def hidden(): pass
        def outer():
            def inner(): pass
        def raw():
            b"bytes are not docstrings"
        def formatted():
            f"neither are f-strings"
        class C:
            """  Class doc.  """
            def __init__(self): pass
            @property
            def p(self):
                "p doc"
            async def am(self): pass
            class Nested:
                def n(self): pass
            if True:
                def maybe(self): pass
            def __str__(self):
                """\tTabbed."""
        ''')
    assert s.get_functions() == [
        {"name": "plain", "docstring": "Summary line.\n\n    indented detail"},
        {"name": "decorated", "docstring": None},
        {"name": "outer", "docstring": None},
        {"name": "raw", "docstring": None},
        {"name": "formatted", "docstring": None},
    ]
    classes = s.get_classes()
    assert classes == [{
        "name": "C",
        "docstring": "Class doc.  ",
        "methods": [
            {"name": "__init__", "docstring": None},
            {"name": "p", "docstring": "p doc"},
            {"name": "__str__", "docstring": "Tabbed."},
        ],
    }]
    assert [list(e) for e in s.get_functions()][0] == ["name", "docstring"]
    assert list(classes[0]) == ["name", "docstring", "methods"]
    assert s.parse() == describe(s.tree) | {"imports": []}


def test_tree_is_the_runtimes_and_results_are_fresh():
    s = Sourcesift("__v__ = [1]\n")
    assert type(s.tree) is ast.Module and s.code == "__v__ = [1]\n"
    first = s.get_metadata()
    first["__v__"].append(2)
    assert s.get_metadata() == {"__v__": [1]}
    # Operations read `tree` at each call.
    s.tree = ast.parse("def f(): pass\nimport q\n")
    assert s.parse() == {"metadata": {}, "imports": ["q"], "functions": [{"name": "f", "docstring": None}], "classes": []}


def test_parse_goes_through_the_instance():
    class Custom(Sourcesift):
        def get_imports(self):
            return ["overridden"]

    assert Custom("import os\n").parse()["imports"] == ["overridden"]


def test_log_lines(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    s = Sourcesift("import os\n")
    assert s.logger is logging.getLogger(LOGGER)
    result = s.parse()
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.INFO, "Initializing Sourcesift"),
        (logging.DEBUG, "Parsed AST tree successfully"),
        (logging.INFO, "Running full code parse"),
        (logging.INFO, "Extracting metadata from code"),
        (logging.INFO, "Extracting imports from code"),
        (logging.INFO, "Extracting functions from code"),
        (logging.INFO, "Extracting classes from code"),
        (logging.DEBUG, "Parse result: " + str(result)),
    ]
    assert all(r.name == LOGGER for r in caplog.records)


@pytest.mark.parametrize("value", [b"x = 1", None, type("S", (str,), {})("x = 1")])
def test_code_must_be_exactly_str(value, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with pytest.raises(TypeError) as err:
        Sourcesift(value)
    assert str(err.value) == f"Argument 'code' has incorrect type (expected str, got {type(value).__name__})"
    with pytest.raises(TypeError, match="incorrect type"):
        Sourcesift(code=value)
    assert caplog.records == []


@pytest.mark.parametrize(
    "src",
    ["def f(:\n", "if x:\npass\n", "if x:\n        a\n\tb\n", "x = '\n", "x = 1\0\n"],
    ids=["syntax", "indentation", "tabs", "unterminated", "null-byte"],
)
def test_unparsable_source_logs_and_raises_the_runtimes_error(src, caplog):
    with pytest.raises(Exception) as expected:
        ast.parse(src)
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with pytest.raises(type(expected.value)) as err:
        Sourcesift(src)
    assert str(err.value) == str(expected.value)
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 1 and errors[0].getMessage() == f"Failed to parse code: {expected.value}"
    assert errors[0].exc_info[1] is err.value and errors[0].exc_info[2] is not None


def test_exception_outside_exception_family_is_not_logged(monkeypatch, caplog):
    class FakeAst:
        def __getattr__(self, name):
            return getattr(ast, name)

        @staticmethod
        def parse(code):
            raise KeyboardInterrupt

    monkeypatch.setattr(sourcesift, "ast", FakeAst())
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with pytest.raises(KeyboardInterrupt):
        Sourcesift("x = 1")
    assert [r.getMessage() for r in caplog.records] == ["Initializing Sourcesift"]


def test_parse_file(tmp_path, caplog):
    good = tmp_path / "good.py"
    good.write_bytes(b'"""m"""\r\n__version__ = "\xc3\xa9"\r\ndef f():\r\n    """a\r\n    b"""\r\n')
    assert parse_file(str(good)) == {
        "metadata": {"__version__": "\u00e9"},
        "imports": [],
        "functions": [{"name": "f", "docstring": "a\nb"}],
        "classes": [],
    }
    assert parse_file(file_path=str(good))["metadata"] == {"__version__": "\u00e9"}

    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with pytest.raises(FileNotFoundError):
        parse_file(str(tmp_path / "missing.py"))
    with pytest.raises(IsADirectoryError):
        parse_file(str(tmp_path))
    latin = tmp_path / "latin.py"
    latin.write_bytes(b"x = '\xe9'\n")
    with pytest.raises(UnicodeDecodeError):
        parse_file(str(latin))
    assert caplog.records == []

    bom = tmp_path / "bom.py"
    bom.write_bytes(b"\xef\xbb\xbfx = 1\n")
    with pytest.raises(SyntaxError):
        parse_file(str(bom))
    assert [r.getMessage().startswith("Failed to parse code: ") for r in caplog.records if r.levelno == logging.ERROR] == [True]

    with pytest.raises(TypeError, match="Argument 'file_path' has incorrect type"):
        parse_file(good)


def test_parse_file_uses_the_class_the_module_holds_now(tmp_path, monkeypatch):
    src = tmp_path / "m.py"
    src.write_text("import os\n", encoding="utf-8")

    class Custom(Sourcesift):
        def get_imports(self):
            return ["custom"]

    monkeypatch.setattr(sourcesift, "Sourcesift", Custom)
    assert parse_file(str(src))["imports"] == ["custom"]


@pytest.mark.parametrize("answer, error", [
    (None, None),
    ([("metadata", {})], "Expected dict, got list"),
    (type("D", (dict,), {})(), "Expected dict, got D"),
])
def test_parse_file_returns_a_dict_or_none(answer, error, tmp_path, monkeypatch):
    src = tmp_path / "m.py"
    src.write_text("x = 1\n", encoding="utf-8")
    monkeypatch.setattr(sourcesift, "Sourcesift", type("Custom", (Sourcesift,), {"parse": lambda self: answer}))
    if error is None:
        assert parse_file(str(src)) is answer
    else:
        with pytest.raises(TypeError) as err:
            parse_file(str(src))
        assert str(err.value) == error


def test_interface_texts():
    assert sourcesift.__doc__.splitlines()[0] == (
        "A module for parsing Python source code with the abstract syntax tree to extract metadata, imports, "
        "functions and classes.")
    firsts = {
        "__init__": "Initialize the Sourcesift with the source code as a string.",
        "get_metadata": "Extract top-level metadata variables (e.g. __author__, __version__) from the code.",
        "get_imports": "Retrieve all imported module names in the code.",
        "get_functions": "Extract all top-level function definitions along with their docstrings.",
        "get_classes": "Extract all top-level class definitions, including their docstrings and methods.",
        "parse": "Parse the source code and aggregate all extracted information.",
    }
    for name, first in firsts.items():
        assert getattr(Sourcesift, name).__doc__.splitlines()[0] == first
    assert parse_file.__doc__.splitlines()[0] == (
        "Read a Python source file, parse its content, and return the structured information.")
    assert str(inspect.signature(Sourcesift)) == "(code: str) -> None"
    assert str(inspect.signature(Sourcesift.get_metadata)) == "(self) -> Dict[str, Any]"
    assert str(inspect.signature(Sourcesift.get_imports)) == "(self) -> List[str]"
    assert str(inspect.signature(Sourcesift.get_classes)) == "(self) -> List[Dict[str, Any]]"
    assert str(inspect.signature(parse_file)) == "(file_path: str) -> Dict[str, Any]"
    assert Sourcesift.__bases__ == (object,)
