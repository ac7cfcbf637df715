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


@pytest.fixture
def once_sample(monkeypatch):
    """The probe's process-wide class, not yet made."""
    monkeypatch.setattr(probe.OnceSample, "_instance", None)
    return probe.OnceSample


def test_singleton_first_constructions_run_one_after_another(once_sample):
    import threading
    import time

    inside, most, made = [0], [0], []
    barrier = threading.Barrier(8)

    def slow_start(self):
        inside[0] += 1
        most[0] = max(most[0], inside[0])
        time.sleep(0.02)  # the GIL is free meanwhile: another thread may start
        inside[0] -= 1
        made.append(self)

    def build():
        barrier.wait()
        once_sample(hook=slow_start)

    threads = [threading.Thread(target=build) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert most[0] == 1 and len(made) == 1 and made[0] is once_sample()


def test_singleton_construction_retried_after_a_failure_and_reentrant(once_sample):
    def fails(self):
        raise RuntimeError("first construction fails")

    with pytest.raises(RuntimeError, match="first construction fails"):
        once_sample(hook=fails)
    assert not getattr(once_sample._instance, "initialized", False)
    inner = []
    # The next construction runs the initialiser again; one inside it does not wait for itself.
    outer = once_sample(hook=lambda self: inner.append(once_sample()))
    assert inner == [outer] and outer.initialized and once_sample(hook=fails) is outer


_FORK_WHILE_CONSTRUCTING = """
import os, signal, threading
from varnholt import _interop_probe as probe

entered, leave = threading.Event(), threading.Event()

def stuck(self):
    entered.set()
    leave.wait(30)

holder = threading.Thread(target=probe.OnceSample, kwargs={"hook": stuck})
holder.start()
entered.wait(30)
pid = os.fork()
if pid == 0:  # the holder does not exist here: neither does its hold
    signal.alarm(10)
    os._exit(0 if probe.OnceSample(hook=lambda s: None).initialized else 1)
print("child exit", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
leave.set()
holder.join(30)
"""


def test_forked_child_constructs_while_a_parent_thread_is_inside(run_python):
    r = run_python(_FORK_WHILE_CONSTRUCTING)
    assert r.returncode == 0 and r.stdout.split() == ["child", "exit", "0"], r.stderr[-2000:]
