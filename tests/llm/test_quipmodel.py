"""The two xAI text-model adapters against the local OpenAI-compatible fake."""
import asyncio
import json
import sys

import pydantic
import pytest
from langchain_core.output_parsers import StrOutputParser
from langchain_core.outputs import LLMResult
from langchain_core.prompts import PromptTemplate
from langchain_xai import ChatXAI

from tests.fakes.server import Reply
from tests.llm.conftest import XAI_KEY
from varnholt.llm import quipmodel, quipmodellite

MODULES = {"quipmodel": quipmodel, "quipmodellite": quipmodellite}


@pytest.fixture(params=sorted(MODULES))
def mod(request, xai_env):
    return MODULES[request.param]


def make(mod, **kw):
    return mod.Quipmodel(api_key=kw.pop("api_key", XAI_KEY), **kw)


class StrSub(str):
    pass


# -- both adapters -------------------------------------------------------------------


def test_construction_builds_the_client_from_the_fields(mod, xai_env):
    other = ChatXAI(model="other", api_key="k2")
    q = make(mod, chat_model=other)
    assert isinstance(q.chat_model, ChatXAI) and q.chat_model is not other
    assert q.chat_model.model_name == "grok-2-1212" and q._llm_type == "grok"
    assert q.chat_model.xai_api_key.get_secret_value() == XAI_KEY
    with pytest.raises(pydantic.ValidationError):
        mod.Quipmodel(model="m")
    with pytest.raises(TypeError):
        mod.Quipmodel("positional", api_key=XAI_KEY)


def test_one_call_sends_one_user_message_and_strips(mod, xai_env):
    xai_env.queue(Reply(content="  \n padded answer \n "))
    assert make(mod, model="grok-x").invoke("question") == "padded answer"
    body = xai_env.chat_requests()[0].body
    assert body["messages"] == [{"role": "user", "content": "question"}] and body["model"] == "grok-x"
    assert "stop" not in body


@pytest.mark.parametrize(
    "call, arg, expected",
    [
        (lambda q: q._call(StrSub("p")), "prompt", "str"),
        (lambda q: q._call(["p"]), "prompt", "str"),
        (lambda q: q._call("p", ("x",)), "stop", "list"),
        (lambda q: q._generate(("p",)), "prompts", "list"),
        (lambda q: q._generate([StrSub("p")]), "prompt", "str"),
        (lambda q: q._generate(["p"], ("x",)), "stop", "list"),
    ],
)
def test_argument_types_are_refused_before_any_request(mod, xai_env, call, arg, expected):
    with pytest.raises(TypeError, match=rf"Argument '{arg}' has incorrect type \(expected {expected}, got "):
        call(make(mod))
    assert xai_env.chat_requests() == []


def test_service_failure_becomes_runtime_error(mod, xai_env):
    xai_env.queue(Reply(status=400, error="quota gone"))
    with pytest.raises(RuntimeError, match=r"^Error calling Grok API: .*quota gone") as info:
        make(mod)._call("p")
    assert info.value.__cause__ is None and "quota gone" in str(info.value.__context__)


def test_failure_text_is_kept_whatever_characters_it_holds(mod, xai_env, monkeypatch):
    def fail(self, request):
        raise ValueError("bad \ud800 text")

    monkeypatch.setattr(ChatXAI, "invoke", fail)
    with pytest.raises(RuntimeError) as info:
        make(mod)._call("p")
    assert str(info.value) == "Error calling Grok API: bad \ud800 text"


def test_generate_batches_in_order_and_stops_at_the_first_failure(mod, xai_env):
    q = make(mod)
    assert q._generate([]).generations == [] and xai_env.chat_requests() == []
    result = q._generate(["a", "b"], extra="ignored")
    assert isinstance(result, LLMResult)
    assert [[g.text for g in gens] for gens in result.generations] == [["echo: a"], ["echo: b"]]
    assert all("extra" not in r.body for r in xai_env.chat_requests())
    xai_env.queue(Reply(content="fine"), Reply(status=400, error="second fails"))
    with pytest.raises(RuntimeError, match="second fails"):
        q._generate(["a", "b"])
    with pytest.raises(TypeError, match="Argument 'prompt'"):
        q._generate(["ok", 3])


def test_langchain_calls_sync_async_and_composed(mod, xai_env):
    q = make(mod)
    chain = PromptTemplate.from_template("say {x}") | q | StrOutputParser()
    assert q.invoke("hi") == "echo: hi"
    assert q.batch(["a", "b"]) == ["echo: a", "echo: b"]
    assert "".join(q.stream("s")) == "echo: s"
    assert chain.invoke({"x": "one"}) == "echo: say one"
    assert q.generate(["g"]).generations[0][0].text == "echo: g"

    async def run():
        return (
            await q.ainvoke("ha", stop=["zz"]),
            [c async for c in q.astream("as")],
            await q.abatch(["c", "d"]),
            await chain.ainvoke({"x": "two"}),
        )

    assert asyncio.run(run()) == ("echo: ha", ["echo: as"], ["echo: c", "echo: d"], "echo: say two")


# -- first adapter -----------------------------------------------------------------------


def test_quipmodel_log_lines(xai_env, lines):
    q = make(quipmodel, model="grok-y")
    q._generate(["first"], stop=["x"])
    logged = lines("varnholt.llm.quipmodel")
    assert logged[:5] == [
        "Quipmodel initialized.",
        "Generating text with Grok model: grok-y",
        "Calling Grok API with prompt: first",
        "Text generated: echo: first",
        logged[4],
    ]
    assert logged[4].startswith("Generation completed in ") and logged[4].endswith(" seconds.")
    float(logged[4].split(" ")[3])


def test_quipmodel_ignores_stop_and_refuses_non_text_content(xai_env, monkeypatch):
    xai_env.queue(Reply(content="keep STOP all"))
    assert make(quipmodel)._call("p", ["STOP"], temperature=3) == "keep STOP all"
    assert "temperature" not in xai_env.chat_requests()[0].body

    class ListReply:
        content = ["not", "text"]

    monkeypatch.setattr(ChatXAI, "invoke", lambda self, request: ListReply())
    with pytest.raises(RuntimeError, match="^Error calling Grok API: "):
        make(quipmodel)._call("p")


# -- second adapter ------------------------------------------------------------------------


def test_quipmodellite_key_from_environment(xai_env, monkeypatch, lines):
    monkeypatch.setenv("XAI_API_KEY", "env-key-xyz")
    q = quipmodellite.Quipmodel(api_key="")
    assert q.api_key == "" and q.chat_model.xai_api_key.get_secret_value() == "env-key-xyz"
    assert lines("varnholt.llm.quipmodellite")[-1] == "Quipmodel (py) initialized for model grok-2-1212"
    with pytest.raises(pydantic.ValidationError):
        quipmodellite.Quipmodel()
    monkeypatch.setenv("XAI_API_KEY", "")
    with pytest.raises(ValueError, match="^XAI_API_KEY must be provided for Quipmodel$"):
        quipmodellite.Quipmodel(api_key="")


def test_quipmodellite_identity_properties(xai_env):
    q = make(quipmodellite)
    assert (q.model_name, q._identifying_params) == ("grok-2-1212", {"model_name": "grok-2-1212"})
    object.__setattr__(q, "model", 5)
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        q.model_name


class Answer:
    def __init__(self, content="", text=""):
        self.content, self.text = content, text

    def __str__(self):
        return " own form "


@pytest.mark.parametrize(
    "reply, stop, expected",
    [
        (Answer(content="xaxb"), ["b", "a"], "xax"),
        (Answer(content="stop at start"), ["stop"], ""),
        (Answer(content=" keep  "), None, "keep"),
        (Answer(content=" keep  "), [], "keep"),
        (Answer(content=" x \n"), ["\n"], "x"),
        (Answer(content="line one\nEND"), ["END"], "line one\n"),
        (Answer(content="", text=" from text "), None, "from text"),
        (Answer(), None, "own form"),
    ],
)
def test_quipmodellite_reply_text_and_stop_cut(xai_env, monkeypatch, reply, stop, expected):
    monkeypatch.setattr(ChatXAI, "invoke", lambda self, request: reply)
    assert make(quipmodellite)._call("p", stop) == expected


def test_quipmodellite_generate_logs_elapsed_time(xai_env, lines):
    make(quipmodellite)._generate(["a"], None, None, extra=1)
    line = lines("varnholt.llm.quipmodellite")[-1]
    assert line.startswith("Quipmodel (py) generated text in 0:00:0")


# -- secrets -----------------------------------------------------------------------------


def test_no_key_in_logs_reprs_or_dumps(xai_env, monkeypatch, lines, caplog):
    from langchain_core.load import dumps

    from varnholt.llm.tracetalk import LoggingChatXAI

    monkeypatch.setenv("VH_GROK_LOG_LEVEL", "DEBUG")
    monkeypatch.setenv("VH_GROK_LOG_JSON", "1")
    monkeypatch.setenv("VH_GROK_LOG_CONTENT", "1")
    models = [make(quipmodel), make(quipmodellite), LoggingChatXAI(model="m", api_key=XAI_KEY)]
    texts = []
    for m in models:
        m.invoke("hello")
        list(m.stream("hello"))
        asyncio.run(m.ainvoke("hello"))
        texts += [repr(m), str(m), dumps(m), json.dumps(m.model_dump(), default=str)]
    texts += [r.getMessage() for r in caplog.records]
    assert texts and not [t for t in texts if XAI_KEY in t]
    with pytest.raises(pydantic.ValidationError) as info:
        quipmodel.Quipmodel(api_key=["xai-secret-key-in-a-list"])
    assert "xai-secret-key-in-a-list" not in str(info.value)
    assert all(r.headers["authorization"] == f"Bearer {XAI_KEY}" for r in xai_env.chat_requests())


# -- loading the first adapter ---------------------------------------------------------------


def test_caching_layer_stand_in_when_it_cannot_load(run_python):
    code = r"""
import logging, os, sys
logging.basicConfig(level=logging.WARNING, format="%(name)s|%(message)s")
sys.modules["varnholt.cache"] = existing = type(sys)("varnholt.cache")
import varnholt.llm.quipmodel as qm
root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(qm.__file__))))
assert sys.path[0] == root, (sys.path[0], root)
assert sys.modules["varnholt.cache"] is existing
from varnholt.cache.stashfront import CachingVectorProvider, CachingKGraph
assert CachingVectorProvider is qm.CachingVectorProvider and CachingKGraph is qm.CachingKGraph
assert sys.modules["varnholt.cache.stashfront"] is qm._stashfront_mod

class Store:
    remote_flag = 7
    def search(self, q): return ["hit", q]
s = Store()
w = CachingVectorProvider(s)
assert w.search("x") == ["hit", "x"] and w.remote_flag == 7 and w._p is s
assert CachingVectorProvider(s) is not w
g = CachingKGraph(kgraph=s)
assert g.search("y") == ["hit", "y"] and g._kg is s
for bad in [lambda: CachingVectorProvider(), lambda: CachingVectorProvider(s, cache_dir="d")]:
    try: bad()
    except TypeError: pass
    else: raise AssertionError("accepted")
try: w.remote
except AttributeError: pass
else: raise AssertionError("remote forwarded to nothing")
w.local = 1
assert w.local == 1 and not hasattr(s, "local")
import copy
assert copy.copy(w).search("z") == ["hit", "z"]
print("OK")
"""
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "OK"
    assert r.stderr.count("[quipmodel] Injecting varnholt.cache.stashfront shim (module not found)") == 1


def test_the_package_caching_layer_is_what_runs(run_python):
    code = r"""
import logging, sys
logging.basicConfig(level=logging.WARNING)
import varnholt.llm.quipmodel as qm
from varnholt.cache import stashfront
assert sys.modules["varnholt.cache.stashfront"] is stashfront
assert hasattr(stashfront, "_LRU") and not hasattr(qm, "CachingVectorProvider")
print("OK")
"""
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "OK" and "Injecting" not in r.stderr


def test_real_caching_layer_is_left_alone(run_python, tmp_path):
    pkg = tmp_path / "shadow" / "varnholt" / "cache"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text("")
    (pkg / "stashfront.py").write_text("REAL = True\n")
    code = r"""
import logging, sys
logging.basicConfig(level=logging.WARNING)
import varnholt
SHADOW = %r
import importlib.machinery
class ShadowFinder:  # the installed package maps its own modules first: put the shadow before it
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name == "varnholt.cache":
            return importlib.machinery.PathFinder.find_spec(name, [SHADOW])
        if name == "varnholt.cache.stashfront":
            return importlib.machinery.PathFinder.find_spec(name, [SHADOW + "/cache"])
        return None
sys.meta_path.insert(0, ShadowFinder)
import varnholt.llm.quipmodel as qm
assert sys.modules["varnholt.cache.stashfront"].REAL
assert not hasattr(qm, "CachingVectorProvider") and not hasattr(qm, "CachingKGraph")
print("OK")
""" % str(tmp_path / "shadow" / "varnholt")
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert "Injecting" not in r.stderr


@pytest.mark.parametrize(
    "body, outcome",
    [("raise RuntimeError('needs a missing package')", "shim"), ("import no_such_package_anywhere", "shim"),
     ("raise SystemExit(3)", "fails")],
)
def test_caching_layer_that_raises_while_loading(run_python, tmp_path, body, outcome):
    pkg = tmp_path / "shadow" / "varnholt" / "cache"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text("")
    (pkg / "stashfront.py").write_text(body + "\n")
    code = r"""
import importlib.util, logging, os, sys
logging.basicConfig(level=logging.WARNING)
import varnholt
SHADOW = %r
import importlib.machinery
class ShadowFinder:  # the installed package maps its own modules first: put the shadow before it
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name == "varnholt.cache":
            return importlib.machinery.PathFinder.find_spec(name, [SHADOW])
        if name == "varnholt.cache.stashfront":
            return importlib.machinery.PathFinder.find_spec(name, [SHADOW + "/cache"])
        return None
sys.meta_path.insert(0, ShadowFinder)
origin = importlib.util.find_spec("varnholt.llm.quipmodel").origin
root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(origin))))
sys.path.insert(0, root)  # already there: loading puts it first once more
try:
    import varnholt.llm.quipmodel as qm
except BaseException as e:
    print("failed", type(e).__name__, "varnholt.cache.stashfront" in sys.modules)
    raise SystemExit(0)
assert sys.path[:2] == [root, root], sys.path[:3]
from varnholt.cache.stashfront import CachingKGraph
assert CachingKGraph is qm.CachingKGraph
print("shim")
""" % str(tmp_path / "shadow" / "varnholt")
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    if outcome == "shim":
        assert r.stdout.strip() == "shim"
        assert r.stderr.count("[quipmodel] Injecting varnholt.cache.stashfront shim (module not found)") == 1
    else:
        assert r.stdout.strip() == "failed SystemExit False" and "Injecting" not in r.stderr


def test_command_line_block_without_key(run_python):
    r = run_python("import sys; from varnholt.llm.quipmodel import _main; sys.exit(_main([]))", env={"XAI_API_KEY": ""})
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "XAI_API_KEY not set. Skipping real API test."


def test_command_line_block_with_key_against_the_fake(run_python, xai_env):
    xai_env.queue(Reply(content="a short joke"))
    r = run_python(
        "import sys; from varnholt.llm.quipmodel import _main; sys.exit(_main([]))",
        env={"XAI_API_KEY": XAI_KEY, "XAI_API_BASE": xai_env.base_url},
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "Grok Response: a short joke"
    assert xai_env.chat_requests()[0].body["messages"][0]["content"] == "Hello, Grok! Tell me a short joke."
    assert XAI_KEY not in r.stdout + r.stderr


class Finder(str):
    """A reply text whose `find` answers what the test says."""

    answer = None

    def __str__(self):
        return self

    def strip(self, *args):
        return self

    def find(self, *args):
        return type(self).answer


class OneReply:
    def __init__(self, content):
        self.content = content

    def invoke(self, request):
        return self


@pytest.mark.parametrize("found, expected", [
    (10**30, "hello"),  # beyond the end: the whole text, as text[:found] gives
    (-10**30, "hello"),  # not found
    (2, "he"),
    ("2", TypeError),
    (None, TypeError),
])
def test_lite_stop_cut_follows_whatever_find_answers(xai_env, found, expected):
    Finder.answer = found
    q = make(quipmodellite)
    object.__setattr__(q, "chat_model", OneReply(Finder("hello")))
    if expected is TypeError:
        with pytest.raises(RuntimeError, match="^Error calling Grok API: ") as info:  # the adapter's wrapping
            q._call("p", stop=["l"])
        assert isinstance(info.value.__context__, TypeError) and "Unable to cast" not in str(info.value)
    else:
        assert q._call("p", stop=["l"]) == expected
