import pytest

from tests.chroma.conftest import chroma_local  # noqa: F401  (fixture)


@pytest.fixture
def fresh_graph(chroma_local, tmp_path):
    """Makes graphs from scratch: the process's one graph is forgotten first."""
    from varnholt.kgraph.providers.duckdb_sqlite.factweave import DuckSqliteGraph

    chroma_local.setattr(DuckSqliteGraph, "_instance", None)
    made = []

    def make(folder=None):
        g = DuckSqliteGraph(str(tmp_path / "kg") if folder is None else folder)
        made.append(g)
        return g

    yield make
    for g in made:
        for cur in getattr(g, "_cursors", []):
            cur.close()
        conn = getattr(g, "conn", None)
        if conn is not None:
            conn.close()


@pytest.fixture
def graph(fresh_graph):
    return fresh_graph()
