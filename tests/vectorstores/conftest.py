import contextlib
import os

import pytest

from tests.agents.memory.conftest import _SCRUBBED as SCRUBBED
from tests.agents.memory.conftest import make_provider


@contextlib.contextmanager
def provider_of_kind(kind, openai_service, tmp_path_factory, prefix):
    """A provider of `kind` ("chroma", "faiss", "milvus") as the factory hands it out, in the
    environment of the memory tests, for the life of a module-scoped fixture."""
    with pytest.MonkeyPatch.context() as env:
        tmp = tmp_path_factory.mktemp(f"{prefix}-{kind}")
        for name in list(os.environ):
            if name.startswith(SCRUBBED):
                env.delenv(name)
        (tmp / "varnholt.toml").write_text("")
        env.setenv("VARNHOLT_CONFIG", str(tmp / "varnholt.toml"))
        env.setenv("DATA_DIR", str(tmp / "data"))
        env.setenv("ANONYMIZED_TELEMETRY", "False")
        env.setenv("CHROMA_EMBEDDING", "hash")
        env.setenv("OPENAI_API_KEY", "sk-test-documents")
        env.setenv("OPENAI_BASE_URL", openai_service.base_url)
        env.setenv("TIKTOKEN_CACHE_DIR", str(tmp_path_factory.getbasetemp() / "tiktoken"))
        env.setenv("HTTPS_PROXY", "http://127.0.0.1:9")  # nothing reaches the internet
        env.chdir(tmp)
        undo = []
        yield make_provider(kind, env, tmp, undo.append)
        for step in reversed(undo):
            step()
