import ast
import inspect
import logging
import textwrap

import pytest

from ast_reference import judge
from varnholt.code_gen import sourcejudge, sourcesift
from varnholt.code_gen.sourcejudge import Sourcejudge, validate_file

LOGGER = "varnholt.code_gen.sourcejudge"


def runtime_syntax_error(src):
    with pytest.raises(SyntaxError) as err:
        ast.parse(src)
    return str(err.value)


def messages(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records]


def test_empty_source():
    report = Sourcejudge("").validate()
    assert list(report) == ["syntax_valid", "syntax_error", "missing_metadata", "docstring_warnings"]
    assert report == {"syntax_valid": True, "syntax_error": "",
                      "missing_metadata": ["__author__", "__version__"], "docstring_warnings": []}


@pytest.mark.parametrize("src, kind", [
    ("def f(:\n    '''x'''\n", SyntaxError),
    ("def f():\nreturn 1\n", IndentationError),
    ("if x:\n        a\n\tb\n", TabError),
])
def test_syntax_error_is_reported_not_raised(src, kind, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    text = runtime_syntax_error(src)
    j = Sourcejudge(src)
    assert j.tree is None and j.syntax_error == text
    with pytest.raises(kind):
        ast.parse(src)
    report = j.validate()
    assert report == {"syntax_valid": False, "syntax_error": text, "missing_metadata": [], "docstring_warnings": []}
    assert messages(caplog) == [
        (logging.INFO, "Initializing Sourcejudge"),
        (logging.INFO, "Parsing code to AST for syntax validation"),
        (logging.WARNING, "Syntax error during parsing: " + text),
        (logging.INFO, "Starting full code validation"),
        (logging.INFO, "Validating syntax"),
        (logging.ERROR, "Syntax validation failed: " + text),
        (logging.DEBUG, "Validation result: " + str(report)),
    ]


# Source that one runtime accepts and another refuses (3.12 added type
# aliases, type parameters and any quotes inside f-string fields): both modules
# answer as the running interpreter's own parser does.
@pytest.mark.parametrize("src", [
    "type Pairs = list[tuple[int, int]]\n",
    "def first[T](items: list[T]) -> T:\n    return items[0]\n",
    "label = f\"{\"-\".join(['a', 'b'])}\"\n",
])
def test_syntax_that_depends_on_the_runtime(src, tmp_path):
    path = tmp_path / "m.py"
    path.write_text(src)
    try:
        ast.parse(src)
    except SyntaxError as exc:
        assert Sourcejudge(src).validate_syntax() == (False, str(exc))
        with pytest.raises(SyntaxError) as err:
            sourcesift.parse_file(str(path))
        assert str(err.value) == str(exc)
    else:
        assert Sourcejudge(src).validate_syntax() == (True, "")
        assert sourcesift.parse_file(str(path))["functions"] == [
            {"name": n.name, "docstring": None} for n in ast.parse(src).body if isinstance(n, ast.FunctionDef)]
    assert validate_file(str(path)) == judge(src)


def test_checks_called_directly_on_unparsed_source(caplog):
    j = Sourcejudge("class :\n")
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    caplog.clear()
    assert j.validate_metadata() == ["__author__", "__version__"]
    assert j.validate_metadata(["__x__", "__x__"]) == ["__x__", "__x__"]
    assert messages(caplog) == [(logging.INFO, "Validating metadata fields in code")] * 2
    caplog.clear()
    assert j.validate_docstrings() == []
    assert messages(caplog) == [(logging.INFO, "Validating docstrings in functions and classes"),
                                (logging.WARNING, "Skipping docstring validation due to parse errors")]


def test_valid_source_log_lines(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    j = Sourcejudge("__author__ = 'a'\n__version__ = '1'\n")
    report = j.validate()
    assert messages(caplog) == [
        (logging.INFO, "Initializing Sourcejudge"),
        (logging.INFO, "Parsing code to AST for syntax validation"),
        (logging.DEBUG, "AST parsing successful"),
        (logging.INFO, "Starting full code validation"),
        (logging.INFO, "Validating syntax"),
        (logging.DEBUG, "Syntax is valid"),
        (logging.INFO, "Validating metadata fields in code"),
        (logging.INFO, "Validating docstrings in functions and classes"),
        (logging.DEBUG, "Validation result: " + str(report)),
    ]
    assert j.logger is logging.getLogger(LOGGER)


@pytest.mark.parametrize("src, required, missing", [
    ("__author__ = 'a'\n__version__ = make()\n", None, []),
    ("__version__: str = '1'\n__author__ = 'a'\n", None, ["__version__"]),
    ("__author__ = __version__ = 'x'\n", None, ["__author__", "__version__"]),
    ("__author__, __version__ = 'a', '1'\n", None, ["__author__", "__version__"]),
    ("if True:\n    __author__ = 'a'\n__version__ = '1'\n", None, ["__author__"]),
    ("__author__ += 'a'\nx.__version__ = 1\n", None, ["__author__", "__version__"]),
    ("version = '1'\n__Version__ = 1\n", ["version", "__version__"], ["version", "__version__"]),
    ("", [], []),
    ("__a__ = 1\n", ["__b__", "__a__", "__b__"], ["__b__", "__b__"]),
])
def test_validate_metadata(src, required, missing):
    j = Sourcejudge(src)
    got = j.validate_metadata(required) if required is not None else j.validate_metadata()
    assert got == missing
    assert j.validate_metadata(required_keys=required) == missing


def test_validate_docstrings():
    src = textwrap.dedent(r'''
        def documented():
            """Yes."""
        def bare(): pass
        def blank():
            """   """
        async def coro(): pass
        class Undocumented:
            def a(self):
                "a"
        class Documented:
            """Doc."""
            def __init__(self): pass
            def __str__(self): return ""
            async def am(self): pass
            class Inner:
                def hidden(self): pass
            def visible(self):
                def nested(): pass
        if True:
            def conditional(): pass
    ''')
    assert Sourcejudge(src).validate_docstrings() == [
        "Function 'bare' is missing a docstring.",
        "Function 'blank' is missing a docstring.",
        "Class 'Undocumented' is missing a docstring.",
        "Method 'Documented.__str__' is missing a docstring.",
        "Method 'Documented.visible' is missing a docstring.",
    ]
    assert Sourcejudge(src).validate() == judge(src)


@pytest.mark.parametrize("value", [b"x", None, type("S", (str,), {})("x")])
def test_code_must_be_exactly_str(value, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with pytest.raises(TypeError) as err:
        Sourcejudge(code=value)
    assert str(err.value) == f"Argument 'code' has incorrect type (expected str, got {type(value).__name__})"
    assert caplog.records == []


@pytest.mark.parametrize("value", [("__a__",), type("L", (list,), {})(["__a__"]), "__a__"])
def test_required_keys_must_be_none_or_exactly_list(value):
    with pytest.raises(TypeError) as err:
        Sourcejudge("").validate_metadata(value)
    assert str(err.value) == (
        f"Argument 'required_keys' has incorrect type (expected list, got {type(value).__name__})")


def test_reparse_and_unknown_syntax_error():
    j = Sourcejudge("def (:\n")
    first = j.syntax_error
    j.code = "x = 1\n"
    assert j._parse_code() is None
    assert j.tree is not None and j.syntax_error == first  # success leaves the old text
    assert j.validate_syntax() == (True, "")
    j.code = "x = (\n"
    j._parse_code()
    assert j.tree is None and j.syntax_error == runtime_syntax_error("x = (\n")
    j.syntax_error = ""
    assert j.validate_syntax() == (False, "Unknown syntax error.")
    assert j.validate()["syntax_error"] == "Unknown syntax error."


def test_parser_errors_other_than_syntax_errors_propagate(monkeypatch):
    def parse(code):
        raise MemoryError("parser stack overflow")

    monkeypatch.setattr(sourcejudge, "ast", type("FakeAst", (), {"parse": staticmethod(parse)}))
    with pytest.raises(MemoryError, match="parser stack overflow"):
        Sourcejudge("x = 1")


def test_validate_file(tmp_path, caplog):
    good = tmp_path / "good.py"
    good.write_bytes(b'__author__ = "\xc3\xa9"\r\ndef f():\r\n    pass\r\n')
    assert validate_file(str(good)) == {"syntax_valid": True, "syntax_error": "",
                                        "missing_metadata": ["__version__"],
                                        "docstring_warnings": ["Function 'f' is missing a docstring."]}
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    latin = tmp_path / "latin.py"
    latin.write_bytes(b"x = '\xe9'\n")
    with pytest.raises(UnicodeDecodeError):
        validate_file(file_path=str(latin))
    with pytest.raises(FileNotFoundError):
        validate_file(str(tmp_path / "missing.py"))
    assert caplog.records == []
    bom = tmp_path / "bom.py"
    bom.write_bytes(b"\xef\xbb\xbfx = 1\n")
    report = validate_file(str(bom))
    assert report["syntax_valid"] is False and report["syntax_error"] == runtime_syntax_error("\ufeffx = 1\n")
    with pytest.raises(TypeError, match="Argument 'file_path' has incorrect type"):
        validate_file(good)


def test_validate_file_returns_a_dict_or_none(tmp_path, monkeypatch):
    src = tmp_path / "m.py"
    src.write_text("x = 1\n", encoding="utf-8")
    for answer in (None, ("syntax_valid", True)):
        monkeypatch.setattr(sourcejudge, "Sourcejudge", type("Custom", (Sourcejudge,), {"validate": lambda self: answer}))
        if answer is None:
            assert validate_file(str(src)) is None
    with pytest.raises(TypeError) as err:
        validate_file(str(src))
    assert str(err.value) == "Expected dict, got tuple"


def test_interface():
    assert sourcejudge.__doc__.splitlines()[0].startswith("A module for validating Python source code:")
    assert sourcejudge.__doc__.splitlines()[0].endswith(".")
    assert str(inspect.signature(Sourcejudge)) == "(code: str) -> None"
    assert str(inspect.signature(Sourcejudge.validate_metadata)) == (
        "(self, required_keys: Optional[list] = None) -> List[str]")
    assert str(inspect.signature(validate_file)) == "(file_path: str) -> Dict[str, Any]"
    assert Sourcejudge.__bases__ == (object,)
    j = Sourcejudge("")
    assert (j.code, j.syntax_error) == ("", None) and isinstance(j.tree, ast.Module)
    assert isinstance(j.validate_syntax(), tuple)
    assert sourcejudge.ast is ast
