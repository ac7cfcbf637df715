import abc
import inspect

import pytest

from varnholt.kgraph.base import KGraphBase
from varnholt.kgraph.factory import KGraphFactory


def test_base_is_abstract_with_the_graph_operations():
    assert isinstance(KGraphBase, abc.ABCMeta)
    assert KGraphBase.__abstractmethods__ == {"upsert_fact", "search", "get_neighbours", "purge_expired"}
    with pytest.raises(TypeError):
        KGraphBase()
    assert list(inspect.signature(KGraphBase.search).parameters) == ["self", "query", "user_id", "org_id", "k"]

    class Partial(KGraphBase):
        def upsert_fact(self, subject, predicate, obj, metadata):
            return super().upsert_fact(subject, predicate, obj, metadata)

    with pytest.raises(TypeError):
        Partial()

    class Whole(Partial):
        search = get_neighbours = purge_expired = lambda self, *a, **k: None

    with pytest.raises(NotImplementedError):
        Whole().upsert_fact("a", "b", "c", {})


def test_factory_is_one_object_per_process():
    f = KGraphFactory.get_instance()
    assert f is KGraphFactory.get_instance()
    assert list(inspect.signature(f.get_kgraph).parameters) == ["config"]


def test_factory_refuses_a_config_that_is_not_a_mapping():
    with pytest.raises(TypeError, match="Argument 'config' has incorrect type"):
        KGraphFactory.get_instance().get_kgraph(["DATA_DIR"])


def test_get_kgraph_opens_the_graph_in_the_data_folder(fresh_graph, chroma_local, tmp_path):
    from varnholt.kgraph.providers.duckdb_sqlite.factweave import DuckSqliteGraph

    chroma_local.setattr(KGraphFactory, "_instance", None)
    factory = KGraphFactory.get_instance()
    g = factory.get_kgraph({"DATA_DIR": str(tmp_path / "data")})
    try:
        assert isinstance(g, DuckSqliteGraph) and g.db_path == str(tmp_path / "data" / "kgraph.duckdb")
        assert factory.get_kgraph({"DATA_DIR": str(tmp_path / "data")}) is g
        # The graph is one per process: another folder gets the same graph.
        chroma_local.setenv("DATA_DIR", str(tmp_path / "elsewhere"))
        assert factory.get_kgraph() is g and KGraphFactory.get_instance().get_kgraph() is g
    finally:
        for cur in g._cursors:
            cur.close()
        g.conn.close()
