"""Settings, coercion helpers, connection record, names and construction."""
import hashlib
import logging

import pytest

from tests.vectorstores.providers.conftest import FakeConfig


@pytest.fixture
def P(vastkeep):
    return vastkeep.MilvusVectorStoreProvider


@pytest.mark.parametrize(
    "value, expected",
    [(" YeS ", True), ("on", True), (1, True), ("true", True), (2, False), ("0", False), ("y", False),
     (None, False), (False, False), (True, True)],
)
def test_truthy(P, value, expected):
    assert P._truthy(value) is expected


@pytest.mark.parametrize(
    "value, expected",
    [(" 42 ", 42), ("-3", -3), ("4.0", 7), (2.0, 7), ("abc", 7), ("", 7), (None, 7), (5, 5)],
)
def test_safe_int(P, value, expected):
    assert P._safe_int(value, default=7) == expected


def test_safe_int_default_must_be_a_keyword_number(P):
    assert P._safe_int(None, default=2.9) == 2 and P._safe_int(None, default=True) == 1
    with pytest.raises(TypeError):
        P._safe_int("1", 5)
    with pytest.raises(TypeError, match="Argument 'default' has incorrect type"):
        P._safe_int("1", default="5")


@pytest.mark.parametrize(
    "value, expected",
    [("None", None), ("", None), (None, None), ("1.5", 1.5), (" 1.5 ", 1.5), (3, 3.0), ("abc", None),
     ([1], None), (0, 0.0)],
)
def test_safe_float(P, value, expected):
    assert P._safe_float(value) == expected


@pytest.mark.parametrize(
    "value, expected",
    [("a, b,,c ", ["a", "b", "c"]), (" , ,", []), (("a", " b", ""), ["a", " b", ""]), ([], []),
     ("", None), (None, None), (5, ["5"]), ({3}, ["3"])],
)
def test_coerce_list(P, value, expected):
    assert P._coerce_list(value) == expected


def test_coerce_json(P, logs):
    assert P._coerce_json('{"a": {"b": 1}}') == {"a": {"b": 1}}
    same = {"x": 1}
    assert P._coerce_json(same) is same
    assert P._coerce_json({}) is None and P._coerce_json("") is None
    assert P._coerce_json("null") is None
    assert not [r for r in logs.records if r.levelno == logging.WARNING]
    assert P._coerce_json("[1, 2]") is None and P._coerce_json("{nope") is None
    warned = [r.getMessage() for r in logs.records if r.levelno == logging.WARNING]
    assert warned == ["Milvus provider: failed to parse JSON config value: '[1, 2]'",
                      "Milvus provider: failed to parse JSON config value: '{nope'"]


@pytest.mark.parametrize(
    "tag, expected",
    [(None, "hash"), ("", "hash"), ("text-embedding-3-small", "text_embedding_3_small"), ("a--b", "a_b"),
     ("!!!", "_"), ("é1", "_1")],
)
def test_normalise_tag(P, tag, expected):
    assert P._normalise_tag(tag) == expected


def test_connection_record_by_uri_ignores_the_rest(make_provider):
    settings = {"MILVUS.URI": "  http://h:1  ", "MILVUS.HOST": "x", "MILVUS.PORT": 5, "MILVUS.PASSWORD": "p",
                "MILVUS.USER": "u", "MILVUS.TOKEN": "t", "MILVUS.SECURE": True}
    p = make_provider(settings)
    assert p._connection_args == {"uri": "http://h:1"}
    cfg = FakeConfig(settings)
    p._build_connection_args(cfg)
    assert cfg.reads == ["MILVUS.URI"]
    assert make_provider({"MILVUS.URI": "   "})._connection_args == {"host": "127.0.0.1", "port": 19530}


@pytest.mark.parametrize(
    "settings, expected",
    [
        ({}, {"host": "127.0.0.1", "port": 19530}),
        ({"MILVUS.HOST": " db ", "MILVUS.PORT": "x1", "MILVUS.SECURE": "YES"},
         {"host": "db", "port": 19530, "secure": True}),
        ({"MILVUS.HOST": None, "MILVUS.PORT": " 1234 ", "MILVUS.SECURE": "off"}, {"host": "127.0.0.1", "port": 1234}),
        ({"MILVUS.USER": " u ", "MILVUS.PASSWORD": ""}, {"host": "127.0.0.1", "port": 19530, "user": "u", "password": ""}),
        ({"MILVUS.PASSWORD": "p"}, {"host": "127.0.0.1", "port": 19530}),
        ({"MILVUS.TOKEN": "tok"}, {"host": "127.0.0.1", "port": 19530, "token": "tok"}),
    ],
)
def test_connection_record_by_host(make_provider, settings, expected):
    conn = make_provider(settings)._connection_args
    assert conn == expected and list(conn) == list(expected)


def test_secrets_are_masked_in_every_log_line(make_provider, logs):
    make_provider({"MILVUS.USER": "u", "MILVUS.PASSWORD": "s3cret-pw", "MILVUS.TOKEN": "tok-s3cret"})
    text = logs.text
    assert "s3cret" not in text
    assert "connection info: {'host': '127.0.0.1', 'port': 19530, 'user': 'u', 'password': '***', 'token': '***'}" in text
    logs.clear()
    p = make_provider({"MILVUS.URI": "https://admin:hunter2@db.example:19530/x"})
    assert "hunter2" not in logs.text
    assert "uri=https://admin:***@db.example:19530/x" in logs.text
    assert p._connection_args["uri"] == "https://admin:hunter2@db.example:19530/x"


def test_sanitise_connection_args(P):
    conn = {"host": "h", "password": "", "token": "t", "uri": "http://tok@h"}
    masked = P._sanitise_connection_args(conn)
    assert masked == {"host": "h", "password": "", "token": "***", "uri": "http://***@h"}
    assert conn["token"] == "t"
    with pytest.raises(TypeError, match="Argument 'conn' has incorrect type"):
        P._sanitise_connection_args([("a", 1)])


class Boom(FakeConfig):
    def get(self, key, default=None):
        if key == "ORG_ID":
            raise RuntimeError("no org")
        return super().get(key, default)


@pytest.mark.parametrize(
    "settings, expected",
    [({"MILVUS.COLLECTION_PREFIX": "my.team"}, "my_team"), ({"ORG_ID": "Acme Inc."}, "Acme_Inc_"), ({}, "varnholt"),
     ({"ORG_ID": "  "}, "varnholt"), ({"MILVUS.COLLECTION_PREFIX": "a-b"}, "a_b"), ({"ORG_ID": "3m"}, "_3m")],
)
def test_collection_prefix(make_provider, settings, expected):
    p = make_provider(settings)
    assert p._collection_prefix == expected
    assert p._resolve_collection_prefix(FakeConfig(settings)) == expected


def test_collection_prefix_survives_a_failing_org_read(make_provider):
    p = make_provider()
    assert p._resolve_collection_prefix(Boom({})) == "varnholt"


def short(key):
    return hashlib.sha256(key.encode()).hexdigest()[:12]


def test_collection_names_are_valid_and_distinct(make_provider):
    p = make_provider()
    assert p._build_collection_name("global") == "varnholt_global_hash"
    names = {k: p._build_collection_name(k) for k in ("a b", "a.b", "a_b", "a-b", f"a_b_{short('a b')}")}
    assert names["a_b"] == "varnholt_a_b_hash"
    assert names["a b"] == f"varnholt_a_b_{short('a b')}_hash"
    assert len(set(names.values())) == len(names)
    import re

    for name in names.values():
        assert re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name)


def test_long_collection_names_stay_within_255_and_apart(make_provider):
    p = make_provider()
    exact = "x" * (255 - len("varnholt__hash"))
    assert p._build_collection_name(exact) == f"varnholt_{exact}_hash"
    a, b = p._build_collection_name("é" * 300 + "a"), p._build_collection_name("é" * 300 + "b")
    assert len(a) == len(b) == 255 and a != b and a.endswith("_hash")


def test_deterministic_id(P):
    assert P.deterministic_id("ab", None, None) == P.deterministic_id("a", "b", "") == hashlib.sha256(b"ab").hexdigest()
    assert P.deterministic_id(text="t", user_id="u", org_id="o") == hashlib.sha256(b"tuo").hexdigest()
    with pytest.raises(TypeError, match="Argument 'text' has incorrect type"):
        P.deterministic_id(None, "u", "o")


def test_purge_expired(make_provider, logs):
    p = make_provider()
    for days in (30, 2.5, True):
        assert p.purge_expired(days) is None
    assert logs.text.count("Milvus provider: purge_expired not implemented (no-op)") == 3
    for bad in ("30", None):
        with pytest.raises(TypeError, match="Argument 'retention_days' has incorrect type"):
            p.purge_expired(bad)


def test_construction_with_empty_configuration(make_provider, logs):
    p = make_provider()
    assert (p._search_params, p._index_params, p._partition_names) == (None, None, [])
    assert (p._replica_number, p._timeout, p._auto_id, p._model_tag) == (1, None, False, "hash")
    assert (p._milvus_stores, p._collection_names, p._initialized) == ({}, {}, True)
    assert ("MilvusVectorStoreProvider initialized host=127.0.0.1 port=19530 uri=None prefix=varnholt "
            "model_tag=hash partitions=[] replicas=1 timeout=None auto_id=False") in logs.text


def test_settings_are_coerced(make_provider):
    p = make_provider({"MILVUS.SEARCH_PARAMS": '{"metric_type": "L2"}', "MILVUS.INDEX_PARAMS": {"index_type": "FLAT"},
                       "MILVUS.PARTITIONS": "p1, p2", "MILVUS.REPLICAS": "2", "MILVUS.TIMEOUT": "2.5",
                       "MILVUS.AUTO_ID": "on"})
    assert p._search_params == {"metric_type": "L2"} and p._index_params == {"index_type": "FLAT"}
    assert (p._partition_names, p._replica_number, p._timeout, p._auto_id) == (["p1", "p2"], 2, 2.5, True)


def test_one_instance_initialised_once(make_provider, vastkeep, logs):
    p = make_provider({"MILVUS.PORT": 1})
    logs.clear()
    again = vastkeep.MilvusVectorStoreProvider(anything=1)
    assert again is p and p._connection_args["port"] == 1 and not logs.records
    with pytest.raises(TypeError):
        vastkeep.MilvusVectorStoreProvider("positional")


def test_failed_initialisation_is_retried_in_full(make_provider, vastkeep, monkeypatch):
    calls = []

    class Flaky(FakeConfig):
        def __init__(self):
            super().__init__({})
            calls.append(1)
            if len(calls) == 1:
                raise RuntimeError("config unavailable")

    monkeypatch.setattr(vastkeep, "Config", Flaky)
    monkeypatch.setattr(vastkeep.MilvusVectorStoreProvider, "_instance", None)
    with pytest.raises(RuntimeError, match="config unavailable"):
        vastkeep.MilvusVectorStoreProvider()
    first = vastkeep.MilvusVectorStoreProvider._instance
    assert not getattr(first, "_initialized", False)
    assert vastkeep.MilvusVectorStoreProvider() is first and first._initialized and len(calls) == 2


def test_registered_with_the_factory(vastkeep):
    from varnholt.vectorstores.factory import VectorStoreFactory

    assert VectorStoreFactory.get_provider_cls("milvus") is vastkeep.MilvusVectorStoreProvider
    assert issubclass(vastkeep.MilvusVectorStoreProvider, vastkeep.VectorStore)



REGISTRATION = """
from varnholt.vectorstores.factory import VectorStoreFactory as F
lookup, register = F.get_provider_cls, F.register_provider
class Other: pass
{setup}
from varnholt.vectorstores.providers import vastkeep as v
F.get_provider_cls, F.register_provider = lookup, register
print(v.existing is None, F.get_provider_cls("milvus").__name__, v.MilvusVectorStoreProvider.__name__)
"""


@pytest.mark.parametrize(
    "setup, expected",
    [
        # Known already: nothing is registered, the earlier class stays.
        ('register("milvus")(Other)', "False Other MilvusVectorStoreProvider"),
        # A lookup that raises counts as not registered.
        ("def boom(name): raise KeyError(name)\nF.get_provider_cls = staticmethod(boom)",
         "True MilvusVectorStoreProvider MilvusVectorStoreProvider"),
        # Whatever the registration returns, the module keeps its class.
        ("F.register_provider = staticmethod(lambda name: (lambda cls: (register(name)(cls), 'junk')[1]))",
         "True MilvusVectorStoreProvider MilvusVectorStoreProvider"),
    ],
)
def test_registration_at_load(run_python, setup, expected):
    out = run_python(REGISTRATION.format(setup=setup))
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == expected.split()
