"""The pinned runtime set installs together and imports, with the APIs the modules call."""
import importlib

import pytest


@pytest.mark.parametrize(
    "module, names",
    [
        ("langchain_core.language_models", ["LLM", "BaseChatModel"]),
        ("langchain_core.documents", ["Document"]),
        ("langchain_core.prompts", ["PromptTemplate", "ChatPromptTemplate"]),
        ("langchain_core.output_parsers", ["StrOutputParser"]),
        ("langchain_core.tools", ["BaseTool"]),
        ("langchain_classic.chains", ["LLMChain"]),
        ("langchain_openai", ["ChatOpenAI", "OpenAIEmbeddings"]),
        ("langchain_community.vectorstores", ["FAISS"]),
        ("langchain_xai", ["ChatXAI"]),
        ("langchain_google_genai", ["ChatGoogleGenerativeAI"]),
        ("langchain_ollama", ["ChatOllama"]),
        ("langchain_chroma", ["Chroma"]),
        ("langchain_milvus", ["Milvus"]),
        ("langchain_huggingface", ["HuggingFaceEmbeddings"]),
        ("autogen", ["AssistantAgent", "UserProxyAgent", "ConversableAgent", "register_function"]),
        ("chromadb", ["PersistentClient", "HttpClient"]),
        ("pymilvus", ["MilvusClient"]),
        ("duckdb", ["connect"]),
        ("faiss", ["IndexFlatL2"]),
        ("numpy", ["ndarray"]),
        ("pydantic", ["BaseModel", "SecretStr"]),
        ("PyPDF2", ["PdfReader"]),
    ],
)
def test_imports(module, names):
    mod = importlib.import_module(module)
    for name in names:
        assert hasattr(mod, name), f"{module}.{name}"


def test_autogen_speaks_the_02_api():
    import autogen

    agent = autogen.ConversableAgent
    assert all(hasattr(agent, n) for n in ("update_tool_signature", "a_initiate_chat", "register_function"))

