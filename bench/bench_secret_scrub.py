"""Masking secrets on long crafted values, against the same linear algorithms
written in Python.

- mask: `modelmintlite._mask` on URL-credential and query-value texts built to
  make a naive scan rescan the whole text from every position (such a value
  once took about 8 s).
- scrub: a failure text quoting a 10**6-character key, whole and cut short,
  scrubbed by `modelmint` before the failure line is logged (it once took
  about 30 s); the reference scrubs the same text in Python.
Prints `name: ours X, reference Y, ratio R` (X and Y in ms).
"""
import logging
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

MASK = "***"
SECRET_MARKERS = ("KEY", "SECRET", "TOKEN", "PASSWORD", "PASSWD", "CREDENTIAL", "AUTH", "PWD")
AUTHORITY_END = set("/?#\\ \t\r\n\"'<>")
VALUE_END = set("&;#\\ \t\r\n\"'<>")


def ref_scrub_urls(s):
    out, copied, pos = [], 0, s.find("://")
    while pos != -1:
        start = pos + 3
        end = start
        while end < len(s) and s[end] not in AUTHORITY_END:
            end += 1
        at = s.rfind("@", start, end)
        if at != -1:
            colon = s.find(":", start, at)
            frm = colon + 1 if colon != -1 else start
            out.append(s[copied:frm] + MASK)
            copied = at
        pos = s.find("://", start)
    s = "".join(out) + s[copied:]
    out, copied, i = [], 0, 0
    while i < len(s):
        if s[i] in "?&;":
            j = i + 1
            while j < len(s) and (s[j].isascii() and (s[j].isalnum() or s[j] in "_-.")):
                j += 1
            if j > i + 1 and j < len(s) and s[j] == "=" and any(m in s[i + 1:j].upper() for m in SECRET_MARKERS):
                k = j + 1
                while k < len(s) and s[k] not in VALUE_END:
                    k += 1
                out.append(s[copied:j + 1] + MASK)
                copied = k
                i = k
                continue
        i += 1
    return "".join(out) + s[copied:]


def z_function(s):
    n = len(s)
    z = [0] * n
    if n:
        z[0] = n
    left = right = 0
    for i in range(1, n):
        if i < right:
            z[i] = min(right - i, z[i - left])
        while i + z[i] < n and s[z[i]] == s[i + z[i]]:
            z[i] += 1
        if i + z[i] > right:
            left, right = i, i + z[i]
    return z


def ref_redact(text, secret, min_piece=6):
    m, n = len(secret), len(text)
    shortest = min(m, min_piece)
    delta = [0] * (n + 1)
    z = z_function(list(secret) + [None] + list(text))
    for i in range(n):
        if z[m + 1 + i] >= shortest:
            delta[i] += 1
            delta[i + z[m + 1 + i]] -= 1
    z = z_function(list(reversed(secret)) + [None] + list(reversed(text)))
    for j in range(n):
        length = z[m + 1 + j]
        if length >= shortest:
            delta[n - j - length] += 1
            delta[n - j] -= 1
    out, depth, run = [], 0, False
    for i, ch in enumerate(text):
        depth += delta[i]
        if depth > 0:
            if not run:
                out.append(MASK)
            run = True
        else:
            run = False
            out.append(ch)
    return "".join(out)


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return result, (time.perf_counter() - t0) * 1000


def report(name, ours, reference):
    (a, o), (b, r) = timed(ours), timed(reference)
    assert a == b, name
    print(f"{name}: ours {o:.1f} ms, reference {r:.1f} ms, ratio {o / r:.3f}")


def main():
    from varnholt.llm import modelmint
    from varnholt.llm.modelmintlite import _mask

    for label, text in [("mask_url_authority", "://" * 10**5 + "@"),
                        ("mask_query_values", "?api_key=v&" * 10**5),
                        ("mask_long_password", "https://u:" + "p" * 10**6 + "@h/x")]:
        report(label, lambda: _mask({"v": text})["v"], lambda: ref_scrub_urls(text))

    key = "sk-" + "".join(chr(0x61 + (i * 7919) % 26) for i in range(10**6))
    failure = f"bad key {key}; cut: '{key[:40]}...{key[-30:]}' end"
    lines = []

    class Keep(logging.Handler):
        def emit(self, record):
            lines.append(record.getMessage())

    logging.getLogger("varnholt.llm.modelmint").addHandler(Keep())
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "varnholt.toml")
        with open(path, "w") as f:
            f.write(f'OPENAI_API_KEY = "{key}"\n')
        os.environ["VARNHOLT_CONFIG"] = path

        def rejecting(**kwargs):
            raise ValueError(failure)

        modelmint.ChatOpenAI = rejecting

        def ours():
            modelmint.Modelmint._CACHE = {}
            try:
                modelmint.Modelmint.get_llm_model("openai", "gpt-4.1")
            except ValueError:
                pass
            return lines[-1].removeprefix("Failed to create OpenAI LLM: ")

        report("scrub_long_key", ours, lambda: ref_redact(failure, key))


if __name__ == "__main__":
    main()
