import textwrap

import pytest
import tiktoken

from varnholt.context.token_utils import count_tokens


@pytest.fixture(scope="module")
def cl100k():
    count_tokens("")  # seeds tiktoken's cache
    return tiktoken.get_encoding("cl100k_base")


@pytest.mark.parametrize("text", [
    "", "hello world", "  leading and trailing  \n\n", "Grüße aus Köln — 東京 🚀",
    "def f(x):\n    return x ** 2\n" * 50,
    # Marker texts are ordinary text here (tiktoken's encode would refuse them).
    "before <|endoftext|> after <|fim_prefix|>",
])
def test_counts_cl100k_tokens(cl100k, text):
    assert count_tokens(text) == len(cl100k.encode_ordinary(text))
    assert type(count_tokens(text)) is int


def test_known_counts():
    assert count_tokens("hello world") == 2
    assert count_tokens("<|endoftext|>") == 7
    assert count_tokens("\ud800 lone surrogate") > 0


@pytest.mark.parametrize("bad, got", [(None, "NoneType"), (b"bytes", "bytes"), (12, "int")])
def test_text_only(bad, got):
    with pytest.raises(TypeError, match=rf"^Argument 'text' has incorrect type \(expected str, got {got}\)$"):
        count_tokens(bad)


def test_works_with_no_network_and_an_empty_cache(run_python, tmp_path):
    code = textwrap.dedent("""
        from varnholt.context.token_utils import count_tokens
        print(count_tokens("hello world"), count_tokens("The quick brown fox."))
    """)
    env = {"TIKTOKEN_CACHE_DIR": str(tmp_path / "empty"), "HTTPS_PROXY": "http://127.0.0.1:9",
           "HTTP_PROXY": "http://127.0.0.1:9"}
    done = run_python(code, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "2 5\n"
