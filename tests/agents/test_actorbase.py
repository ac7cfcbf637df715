import logging
import types
from collections import OrderedDict

import pytest

from varnholt.agents.actorbase import Actorbase


class Agent(Actorbase):
    def run_task(self, task, *args, **kwargs):
        return super().run_task(task, *args, **kwargs)

    def chat(self, messages, config=None, additional=False):
        return super().chat(messages, config, additional)


class OtherAgent(Agent):
    pass


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG)
    return caplog


def test_class_shape():
    assert Actorbase.__doc__ == ("Abstract base class for agents in Varnholt.\n\n"
                                 "Each agent should implement the run_task method to perform its designated operations.")
    assert Actorbase.__abstractmethods__ == frozenset({"run_task", "chat"})
    with pytest.raises(TypeError, match="abstract"):
        Actorbase()

    class Half(Actorbase):
        def run_task(self, task):
            return task

    with pytest.raises(TypeError, match="abstract"):
        Half()


def test_defaults_and_loggers(logs):
    first, second = Agent(), OtherAgent(None)
    assert first.api_info == {} and first.api_info is not second.api_info
    assert (first.logger.name, second.logger.name) == ("Agent", "OtherAgent")
    assert first.logger is logging.getLogger("Agent")
    assert [(r.name, r.levelno, r.getMessage()) for r in logs.records] == [
        ("Agent", logging.INFO, "Agent initialized with API info: {}"),
        ("OtherAgent", logging.INFO, "OtherAgent initialized with API info: {}"),
    ]
    assert str(first) == "Agent(api_info={})"


def test_api_info_kept_only_when_not_empty():
    empty = {}
    assert Agent(empty).api_info is not empty
    given = {"endpoint": "http://127.0.0.1:1"}
    agent = Agent(api_info=given)
    assert agent.api_info is given
    given["model"] = "m"
    assert str(agent) == "Agent(api_info={'endpoint': 'http://127.0.0.1:1', 'model': 'm'})"


@pytest.mark.parametrize("value, got", [([], "list"), (OrderedDict(a=1), "collections.OrderedDict"), ("x", "str")])
def test_api_info_must_be_a_dict(value, got):
    agent = Agent.__new__(Agent)
    with pytest.raises(TypeError, match=rf"^Argument 'api_info' has incorrect type \(expected dict, got {got}\)"):
        agent.__init__(value)
    assert not hasattr(agent, "logger") and not hasattr(agent, "api_info")


def test_base_operations():
    agent = Agent()
    with pytest.raises(NotImplementedError, match=r"^Subclasses must implement the run_task method\.$"):
        agent.run_task("do it", 1, x=2)
    with pytest.raises(TypeError, match=r"^Argument 'task' has incorrect type \(expected str, got int\)$"):
        agent.run_task(3)
    assert agent.chat([]) is None
    assert agent.chat([{"role": "user", "content": "hi"}], {"user_id": "u"}, 1) is None
    with pytest.raises(TypeError, match=r"^Argument 'messages' has incorrect type \(expected list, got tuple\)$"):
        agent.chat(())
    with pytest.raises(TypeError, match=r"^Argument 'config' has incorrect type \(expected dict, got list\)$"):
        agent.chat([], [])

    class NoTruth:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    with pytest.raises(ZeroDivisionError):
        agent.chat([], None, NoTruth())


SECRETS = ["sk-top-0123456789", "tok-abcdef", "hunter2-pw", "client-shh", "db-pass-xyz", "list-key-123"]


def _cyclic():
    d = {"api_key": SECRETS[0]}
    d["self"] = d
    return d


def _shared():
    inner = {"access_token": SECRETS[1]}
    return {"a": inner, "b": [inner, (inner,)]}


@pytest.mark.parametrize("api_info, shown", [
    ({"api_key": SECRETS[0], "endpoint": "http://h"}, "{'api_key': '***', 'endpoint': 'http://h'}"),
    # Key names in any letter case, anywhere in the key.
    ({"Access_Token": SECRETS[1], "userPassword": SECRETS[2], "CLIENT_SECRET": SECRETS[3], "keyring": SECRETS[4]},
     "{'Access_Token': '***', 'userPassword': '***', 'CLIENT_SECRET': '***', 'keyring': '***'}"),
    # A credential entry masks its whole value, a map included.
    ({"tokens": {"a": 1}, "n": 2}, "{'tokens': '***', 'n': 2}"),
    # Nested maps, and the common case: a key inside a list of model configurations.
    ({"llm": {"provider": "openai", "auth": {"password": SECRETS[2]}},
      "config_list": [{"model": "gpt-4o", "api_key": SECRETS[5]}, {"model": "llama3", "base_url": "u"}],
      "pairs": ({"secret": SECRETS[3]}, 1)},
     "{'llm': {'provider': 'openai', 'auth': {'password': '***'}}, "
     "'config_list': [{'model': 'gpt-4o', 'api_key': '***'}, {'model': 'llama3', 'base_url': 'u'}], "
     "'pairs': ({'secret': '***'}, 1)}"),
    # Keys that are not text are read through their text form.
    ({1: "one", ("api_key",): SECRETS[0]}, "{1: 'one', ('api_key',): '***'}"),
    # Other mappings are masked too.
    ({"env": types.MappingProxyType({"DB_PASSWORD": SECRETS[4]})}, "{'env': {'DB_PASSWORD': '***'}}"),
    (_cyclic(), "{'api_key': '***', 'self': {...}}"),
    (_shared(), "{'a': {'access_token': '***'}, 'b': [{'access_token': '***'}, ({'access_token': '***'},)]}"),
])
def test_no_secret_reaches_a_log_line_or_the_text_form(logs, api_info, shown):
    before = repr(api_info)
    agent = Agent(api_info)
    assert str(agent) == f"Agent(api_info={shown})"
    assert [r.getMessage() for r in logs.records] == [f"Agent initialized with API info: {shown}"]
    assert not [s for s in SECRETS if s in logs.text or s in str(agent)]
    assert repr(agent.api_info) == before  # the stored map is untouched


def test_deep_nesting_is_an_error_not_a_crash(caplog):
    deep = {}
    for _ in range(100_000):
        deep = {"x": deep}
    caplog.set_level(logging.WARNING)
    quiet = Agent(deep)  # nothing to log at this level, so nothing is masked yet
    with pytest.raises(RecursionError):
        str(quiet)
    caplog.set_level(logging.INFO)
    with pytest.raises(RecursionError):
        Agent(deep)


def test_shared_values_are_masked_once():
    # 60 levels of a map whose two entries share one value: a copy that followed
    # every path would take 2**60 steps; each value is masked once instead.
    shared = {"api_key": SECRETS[0]}
    for _ in range(60):
        shared = {"left": shared, "right": [shared]}
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record)  # unformatted: the text form itself would be exponential

    logger = logging.getLogger("Agent")
    handler, level = Keep(), logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    logger.propagate = False  # the test run's own handlers would format it
    try:
        Agent(shared)
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)
        logger.propagate = True
    copy = records[0].args[1]
    for _ in range(60):
        assert copy["left"] is copy["right"][0]
        copy = copy["left"]
    assert copy == {"api_key": "***"}
