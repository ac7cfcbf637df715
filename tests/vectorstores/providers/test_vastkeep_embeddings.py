"""Hash-embedding fallback and the choice of embeddings."""
import asyncio
import hashlib
import inspect
import logging

import pytest


@pytest.fixture
def H(vastkeep):
    return vastkeep._HashEmbeddings


def reference(text, dim):
    digest = hashlib.sha256(text.encode("utf-8")).digest()
    return [digest[i % 32] / 255.0 - 0.5 for i in range(dim)]


@pytest.mark.parametrize("text", ["", "abc", "héllo wörld", "x" * 10_000])
@pytest.mark.parametrize("dim", [0, 1, 33, 1536])
def test_vectors_are_the_digest_recipe(H, text, dim):
    assert H(dim=dim).embed_query(text) == reference(text, dim)


def test_vectors_are_stable_and_of_the_right_size(H, run_python):
    h = H()
    assert h.dim == 1536 and len(h.embed_query("abc")) == 1536
    assert h.embed_query("")[0] == pytest.approx(227 / 255 - 0.5)
    first = h.embed_query("abc")
    assert first[:4] == pytest.approx([0.229412, -0.029412, -0.413725, 0.249020], abs=1e-6)
    assert first[32] == first[0]
    # The same vector in another process.
    out = run_python("from varnholt.vectorstores.providers.vastkeep import _HashEmbeddings as H;"
                     "print(repr(H().embed_query('abc')))")
    assert out.returncode == 0, out.stderr
    assert eval(out.stdout) == first


def test_embed_documents(H):
    h = H(dim=8)
    assert h.embed_documents([]) == []
    assert h.embed_documents(iter(["a", "b"])) == [h.embed_query("a"), h.embed_query("b")]
    with pytest.raises(TypeError, match="Argument 'text' has incorrect type"):
        h.embed_documents(["a", 1])


def test_async_forms_give_the_same_vectors(H):
    """LangChain's async store calls (`aadd_texts`, `asimilarity_search`) await these."""
    h = H(dim=8)
    assert inspect.iscoroutinefunction(h.aembed_documents) and inspect.iscoroutinefunction(h.aembed_query)
    assert asyncio.run(h.aembed_documents(["a", "b"])) == h.embed_documents(["a", "b"])
    assert asyncio.run(h.aembed_query("a")) == h.embed_query("a")
    with pytest.raises(TypeError, match="Argument 'text' has incorrect type"):
        asyncio.run(h.aembed_query(1))


def test_dimension_rules(H):
    assert H(dim=7.9).dim == 7 and H(dim=True).dim == 1
    for bad in ("8", None):
        with pytest.raises(TypeError, match="Argument 'dim' has incorrect type"):
            H(dim=bad)
    with pytest.raises(TypeError):
        H(8)
    negative = H(dim=-1)
    with pytest.raises(ValueError):
        negative.embed_query("a")
    h = H(dim=4)
    h.dim = 2  # read afresh at every call
    assert len(h.embed_query("a")) == 2
    with pytest.raises(TypeError, match="Argument 'text' has incorrect type"):
        h._vec(None)


def fallback_warnings(logs):
    return [r.getMessage() for r in logs.records
            if r.levelno == logging.WARNING and "using deterministic hash embeddings" in r.getMessage()]


def test_no_library_model_gives_hash_embeddings(make_provider, vastkeep, logs):
    p = make_provider({"MILVUS.FALLBACK_DIM": "768"})
    assert isinstance(p._embedding, vastkeep._HashEmbeddings) and p._embedding.dim == 768
    (line,) = fallback_warnings(logs)
    assert line.startswith("MilvusVectorStoreProvider: using deterministic hash embeddings (dim=768). "
                           "Reason: OpenAI embeddings unavailable: ")
    logs.clear()
    assert make_provider({"MILVUS.FALLBACK_DIM": "abc"})._embedding.dim == 1536


@pytest.mark.parametrize(
    "settings, reason",
    [
        ({"MILVUS.EMBEDDING_MODEL": "sentence-transformers/all-MiniLM-L6-v2"}, "HuggingFace embeddings failed: "),
        ({"MILVUS.EMBEDDING_MODEL": "sentence-transformers"}, "HuggingFace embeddings failed: "),
        ({"EMBEDDING.MODEL_NAME": "org/model"}, "HuggingFace embeddings failed: "),
        ({"MILVUS.EMBEDDING_MODEL": "text-embedding-3-small"}, "OpenAI embeddings failed: "),
        ({"MILVUS.EMBEDDING_MODEL": "Sentence-Transformers-x"}, "OpenAI embeddings failed: "),
        ({"MILVUS.EMBEDDING_MODEL": "", "EMBEDDING.MODEL_NAME": "text-embedding-3-small"}, "OpenAI embeddings failed: "),
        ({"MILVUS.EMBEDDING_MODEL": None, "EMBEDDING.MODEL_NAME": None}, "OpenAI embeddings unavailable: "),
    ],
)
def test_model_name_routes(make_provider, logs, settings, reason):
    # Without the local model runtime and without an OpenAI key, each route
    # ends in the hash fallback and names itself in the reason.
    make_provider(settings)
    (line,) = fallback_warnings(logs)
    assert f"Reason: {reason}" in line


def test_openai_model_sets_the_tag(make_provider, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test-not-used")
    p = make_provider({"MILVUS.EMBEDDING_MODEL": "text-embedding-3-small", "EMBEDDING.MODEL_NAME": "other"})
    assert type(p._embedding).__name__ == "OpenAIEmbeddings" and p._embedding.model == "text-embedding-3-small"
    assert p._model_tag == "text_embedding_3_small"
    assert p._build_collection_name("global") == "varnholt_global_text_embedding_3_small"
