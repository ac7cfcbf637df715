"""The few callables that need a word before the crash driver may call them.

Keys are "<module>:<qualname>". Everything else is discovered and called as
it is. Keep this small: a callable belongs here only when calling it with
well-formed arguments would block, or when its class cannot be built from its
signature alone.

- "skip": the callable is only called with a wrong `self` (for example a run
  loop that waits until another thread stops it: called directly it waits
  for ever, exactly as the same code written in Python would).
- "init": keyword arguments that build an instance of the class, or a
  function (called once, in the child) that prepares what the class needs
  and returns them.
- "faulty": the callable is built to fail (the kit's own tests of its last
  line of defence): only a crash or a hang counts against it.
"""

# Environment for every child, on top of the local model services: stores in
# the scratch folder (the working directory), local embeddings only.
ENVIRONMENT = {
    "CHROMA_EMBEDDING": "hash",
    "CHROMADB_PERSIST_DIR": "./chroma",
    "FAISS_INDEX_PATH": "./faiss",
    "TIKTOKEN_CACHE_DIR": "./tiktoken",
}



def _faiss_index():
    """An index where the FAISS provider looks, embedded as it embeds."""
    import os

    from langchain_community.vectorstores import FAISS
    from langchain_openai.embeddings import OpenAIEmbeddings

    from varnholt._interop_probe import seed_tiktoken_cache

    seed_tiktoken_cache()
    FAISS.from_texts(["alpha apples", "beta bananas"], OpenAIEmbeddings()).save_local(os.environ["FAISS_INDEX_PATH"])
    return {}


def _planning_llm():
    from langchain_core.language_models.fake import FakeListLLM

    return {"llm": FakeListLLM(responses=['{"goal": "g", "objectives": ["o"]}'])}


SETTINGS = {
    "varnholt._interop_probe:Ticker.run": {"skip": "a run loop that waits to be stopped"},
    "varnholt._interop_probe:pause": {"skip": "waits as long as it is told, like time.sleep"},
    "varnholt._interop_probe:native_work": {"skip": "works as long as it is told, like time.sleep"},
    "varnholt._interop_probe:hold": {"skip": "holds a lock as long as it is told, like time.sleep"},
    "varnholt._interop_probe:call_within": {"skip": "waits for its callee as long as it is told, like time.sleep"},
    "varnholt._interop_probe:unchecked_head": {"faulty": "hands any value to a tuple-only call"},
    "varnholt._interop_probe:cpp_failure": {"faulty": "throws C++ exceptions"},
    "varnholt.vectorstores.providers.densestore:FAISSVectorStoreProvider": {"init": _faiss_index},
    "varnholt.aimsplitter:GoalDecomposer": {"init": _planning_llm},
}
