import hashlib
import textwrap

CL100K = "9b5ad71b2ce5302211f9c61530b329a4922fc6a4"


def test_seeded_cache_gives_cl100k_without_network(run_python, tmp_path):
    """tiktoken finds cl100k_base in its cache and never downloads it."""
    cache = tmp_path / "tk"
    code = textwrap.dedent(
        """
        from varnholt._interop_probe import seed_tiktoken_cache
        seed_tiktoken_cache()
        seed_tiktoken_cache()
        import tiktoken
        enc = tiktoken.get_encoding("cl100k_base")
        print(enc.encode("hello world"))
        """
    )
    # Any download attempt goes to a closed local port and fails.
    env = {"TIKTOKEN_CACHE_DIR": str(cache), "HTTPS_PROXY": "http://127.0.0.1:9", "HTTP_PROXY": "http://127.0.0.1:9"}
    done = run_python(code, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[15339, 1917]"
    assert (cache / CL100K).is_file()
    assert CL100K == hashlib.sha1(b"https://openaipublic.blob.core.windows.net/encodings/cl100k_base.tiktoken").hexdigest()


def test_damaged_cache_file_is_replaced(run_python, tmp_path):
    cache = tmp_path / "tk"
    cache.mkdir()
    (cache / CL100K).write_bytes(b"not an encoding")
    code = "from varnholt._interop_probe import seed_tiktoken_cache as s; s(); import tiktoken; print(len(tiktoken.get_encoding('cl100k_base').encode('a b')))"
    done = run_python(code, env={"TIKTOKEN_CACHE_DIR": str(cache), "HTTPS_PROXY": "http://127.0.0.1:9"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "2"
