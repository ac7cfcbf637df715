"""PDF loader chunking (paragraph cuts, keywords, chunk metadata) of 1 MB and
10 MB of text against a pure-Python version of the same rules."""
import json
import random
import time
from datetime import datetime, timezone

from varnholt.chroma.pdfingest import Pdfingest

STOP = {"the", "and", "to", "of", "in", "a", "is", "for", "with"}
BASE = {"source": "a.pdf", "author": "Unknown", "title": "a.pdf", "creation_date": "Unknown",
        "document_type": "PDF", "category": "Capabilities"}


def keywords(text):
    freq = {}
    for w in text.lower().split():
        if w in STOP or len(w) < 4:
            continue
        freq[w] = freq.get(w, 0) + 1
    return sorted(freq, key=freq.__getitem__, reverse=True)[:5] or ["unknown"]


def reference(text, size, base):
    chunks, cur, number = [], "", 1

    def emit(piece):
        nonlocal number
        if not piece.strip():
            return
        meta = dict(base)
        meta["chunk_number"] = number
        meta["keywords"] = json.dumps(keywords(piece))
        meta["timestamp"] = datetime.now(timezone.utc).isoformat() + "Z"
        chunks.append({"text": piece.strip(), "metadata": meta})
        number += 1

    for para in text.split("\n\n"):
        if not para.strip():
            continue
        if len(cur) + len(para) <= size:
            cur += para + "\n\n"
            continue
        if cur:
            emit(cur)
        cur = para + "\n\n"
        while len(cur) > size:
            cut = cur.rfind(" ", 0, size)
            cut = size if cut == -1 else cut
            emit(cur[:cut])
            cur = cur[cut:].strip() + "\n\n"
    emit(cur)
    return chunks


def english_like(n, seed=7):
    rnd = random.Random(seed)
    common = ("the of and to in a is that for it as was with be by on not he this are or his from at which but "
              "have an they you were their one all we can her has there been if more when will would who so no").split()
    vocab = common + ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(3, 10)))
                      for _ in range(5000)]
    weights = [1 / (i + 1) for i in range(len(vocab))]
    parts, total = [], 0
    while total < n:
        words = rnd.choices(vocab, weights, k=rnd.randint(20, 150))
        para = " ".join(words).capitalize() + "."
        if rnd.random() < 0.05:  # now and then a long paragraph that must be cut
            para = " ".join([para] * rnd.randint(5, 20))
        parts.append(para)
        total += len(para) + 2
    return "\n\n".join(parts)[:n]


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def without_times(chunks):
    return [(c["text"], {k: v for k, v in c["metadata"].items() if k != "timestamp"}) for c in chunks]


def main():
    loader = object.__new__(Pdfingest)  # chunking needs no Chroma client
    loader.chunk_size = 512
    text = english_like(10_000_000)
    ours_times = {}
    for label, size in (("1 MB", 1_000_000), ("10 MB", 10_000_000)):
        piece = text[:size]
        ours, got = best(lambda: loader._chunk_text(piece, "", BASE), 3)
        ref, want = best(lambda: reference(piece, 512, BASE), 3)
        assert without_times(got) == without_times(want)
        ours_times[label] = ours
        print(f"chunking {label} ({len(got)} chunks): ours {ours * 1e3:.1f} ms, reference {ref * 1e3:.1f} ms, "
              f"ratio {ref / ours:.1f}x faster")
    print(f"chunking 10 MB vs 1 MB time: ours {ours_times['10 MB'] * 1e3:.1f} ms, reference (10 x 1 MB) "
          f"{10 * ours_times['1 MB'] * 1e3:.1f} ms, ratio {ours_times['10 MB'] / ours_times['1 MB']:.1f}")
    # One paragraph with no paragraph break: the cut must stay linear.
    long_para = "word " * 400_000
    ours, got = best(lambda: loader._chunk_text(long_para, "", BASE), 1)
    ref, want = best(lambda: reference(long_para, 512, BASE), 1)
    assert without_times(got) == without_times(want)
    print(f"chunking one 2 MB paragraph: ours {ours * 1e3:.1f} ms, reference {ref * 1e3:.1f} ms, ratio {ref / ours:.1f}x faster")


if __name__ == "__main__":
    main()
