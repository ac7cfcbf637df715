"""The context builder's packing loop (score, de-duplicate, rank, fill the budget) for
4 tiers x 50 hits, against the same steps written in plain Python."""
import random
import timeit

from varnholt.context._contextpack import pack

WEIGHTS = [3.0, 2.0, 1.2, 1.0]  # thread, user, org, global


def make_hits(rng):
    hits = []
    for weight in WEIGHTS:
        for i in range(50):
            text = f"memory {rng.randrange(150)}: " + "lorem ipsum " * rng.randrange(1, 30)
            recency = 0.5 ** (rng.random() * 48 / 12) if weight == 2.0 else 1.0
            hits.append((text, rng.random(), recency, weight, rng.randrange(5, 400)))
    return hits


def reference(hits, budget):
    class Chunk:
        __slots__ = ("text", "score", "tokens")

        def __init__(self, text, score, tokens):
            self.text, self.score, self.tokens = text, score, tokens

    chunks = [Chunk(t, ((sim * 1.0) * rec) * w, tok) for t, sim, rec, w, tok in hits]
    kept = {}
    for c in chunks:
        if c.text not in kept or kept[c.text].score < c.score:
            kept[c.text] = c
    ranked = sorted(kept.values(), key=lambda c: c.score, reverse=True)
    out, total = [], 0
    for c in ranked:
        if total + c.tokens > budget:
            continue
        out.append(c.text)
        total += c.tokens
    return out, total


def main():
    rng = random.Random(11)
    cases = [(make_hits(rng), budget) for budget in (2000, 7392, 20000)]
    for hits, budget in cases:
        assert pack(hits, budget) == reference(hits, budget)
    n = 2000
    ours = min(timeit.repeat(lambda: [pack(h, b) for h, b in cases], number=n, repeat=5)) / (n * len(cases))
    ref = min(timeit.repeat(lambda: [reference(h, b) for h, b in cases], number=n, repeat=5)) / (n * len(cases))
    print(f"context packing 4 tiers x 50 hits: ours {ours * 1e6:.1f} us, reference {ref * 1e6:.1f} us, "
          f"ratio {ours / ref:.3f} ({ref / ours:.1f}x faster)")


if __name__ == "__main__":
    main()
