"""Classes built by the interop kit on Python bases behave like Python-written ones."""
import copy
import inspect
import pickle

import pydantic
import pytest

from tests.runtime import abstract_message
from varnholt import _interop_probe as probe


def test_pydantic_model_fields_defaults_and_validation():
    s = probe.Sample(name="x", size=3)
    assert s.model_dump() == {"name": "x", "size": 3, "tags": {}}
    assert probe.Sample().tags is not probe.Sample().tags
    with pytest.raises(pydantic.ValidationError):
        probe.Sample(size="many")
    assert probe.Sample.__doc__ == "A sample record."
    assert str(inspect.signature(probe.Sample)).startswith("(*, name: str = 'anon', size: int = 1")


def test_pydantic_model_methods_copy_pickle_and_subclass():
    s = probe.Sample(name="x", size=3)
    assert s.describe("p", upper=True) == "P:X"
    assert probe.Sample.make("q").name == "q"
    assert s.double == 6
    assert pickle.loads(pickle.dumps(s)) == s
    assert copy.deepcopy(s) == s and s.model_copy(update={"size": 4}).size == 4

    class Child(probe.Sample):
        extra: int = 5

    c = Child(extra=2)
    assert isinstance(c, probe.Sample) and c.model_dump()["extra"] == 2
    assert Child.make("z").__class__ is Child


def test_method_type_looks_like_a_function():
    m = probe.Sample.describe
    assert m.__name__ == "describe" and m.__qualname__ == "Sample.describe"
    assert m.__module__ == "varnholt._interop_probe" and m.__doc__ == "Describe the record."
    assert str(inspect.signature(m)) == "(self, prefix: str, *, upper=False) -> str"
    assert str(inspect.signature(probe.Sample().describe)) == "(prefix: str, *, upper=False) -> str"
    assert str(inspect.signature(probe.Sample.make)) == "(name: str)"


def test_abc_base_abstract_and_concrete():
    assert inspect.isabstract(probe.Shape)
    with pytest.raises(TypeError) as info:
        probe.Shape()
    assert str(info.value) == abstract_message("Shape", "area")
    assert probe.Square(3).area() == 9.0


def test_a_failing_module_body_raises_its_own_error_and_registers_nothing(run_python):
    code = (
        "import sys\n"
        "sys.modules['duckdb'] = None\n"
        "try:\n"
        "    import varnholt.utils.linkyard\n"
        "except BaseException as e:\n"
        "    print(type(e).__name__, e, 'varnholt.utils.linkyard' in sys.modules)\n"
    )
    r = run_python(code)
    assert r.stdout == "ModuleNotFoundError import of duckdb halted; None in sys.modules False\n", r.stderr
