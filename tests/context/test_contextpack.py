"""The context builder's packing loop: scoring, de-duplication, ranking and the greedy fill."""
import pytest

from varnholt.context._contextpack import pack

THREAD, USER, ORG, GLOBAL = 3.0, 2.0, 1.2, 1.0


def hit(text, sim, weight, tokens, recency=1.0):
    return (text, sim, recency, weight, tokens)


@pytest.mark.parametrize("hits, budget, texts, used", [
    ([], 100, [], 0),
    # Budget 100, ranked 80, 30, 20 tokens: the 30 is skipped, packing goes on to the 20.
    ([hit("a", 0.9, THREAD, 80), hit("b", 0.8, THREAD, 30), hit("c", 0.7, THREAD, 20)], 100, ["a", "c"], 100),
    # A hit that exactly fills what is left is taken.
    ([hit("a", 0.9, THREAD, 60), hit("b", 0.8, THREAD, 40)], 100, ["a", "b"], 100),
    ([hit("a", 0.9, THREAD, 60), hit("b", 0.8, THREAD, 41)], 100, ["a"], 60),
    # Budget 0 lets in only empty hits; a negative budget lets in nothing.
    ([hit("a", 0.9, THREAD, 1), hit("b", 0.1, THREAD, 0)], 0, ["b"], 0),
    ([hit("a", 0.9, THREAD, 0)], -5, [], 0),
    # Rank by combined score: 0.5 x 3.0 = 1.5 for the thread beats 0.7 x 2.0 = 1.4 for the user.
    ([hit("u", 0.7, USER, 1), hit("t", 0.5, THREAD, 1), hit("g", 0.99, GLOBAL, 1)], 10, ["t", "u", "g"], 3),
    # Recency scales the user tier: 1.0 x 2.0 x 0.25 = 0.5 ranks after the organisation's 0.6.
    ([hit("old", 1.0, USER, 1, recency=0.25), hit("org", 0.5, ORG, 1)], 10, ["org", "old"], 2),
    # Equal scores keep their order (tier order, then hit order).
    ([hit("t1", 0.4, THREAD, 1), hit("t2", 0.4, THREAD, 1), hit("u", 0.6, USER, 1), hit("o", 1.0, ORG, 1)],
     10, ["t1", "t2", "u", "o"], 4),
    # The same text: the strictly better hit wins, in the first one's place.
    ([hit("x", 0.5, THREAD, 5), hit("y", 0.45, THREAD, 1), hit("x", 0.9, USER, 7)], 100, ["x", "y"], 8),
    # The same text with equal scores: the earlier hit stays (its tokens count).
    ([hit("x", 0.6, USER, 5), hit("x", 1.0, ORG, 9)], 100, ["x"], 5),
    ([hit("same", 0.1, GLOBAL, 2)] * 50, 100, ["same"], 2),
    # Texts that differ only in width of their characters are different texts.
    ([hit("a\u0100", 0.5, GLOBAL, 1), hit("\u6161", 0.4, GLOBAL, 1), hit("aa", 0.3, GLOBAL, 1),
      hit("\ud800", 0.2, GLOBAL, 1), hit("\ud800", 0.1, GLOBAL, 1)], 10, ["a\u0100", "\u6161", "aa", "\ud800"], 4),
    # A NaN score ranks last instead of breaking the order.
    ([hit("nan", float("nan"), THREAD, 1), hit("b", 0.1, GLOBAL, 1), hit("a", 0.2, GLOBAL, 1)], 10,
     ["a", "b", "nan"], 3),
    # A budget beyond the native range is simply large.
    ([hit("a", 0.1, GLOBAL, 2**62)], 10**30, ["a"], 2**62),
])
def test_pack(hits, budget, texts, used):
    assert pack(list(hits), budget) == (texts, used)


def test_pack_matches_a_plain_python_reference():
    import random

    rng = random.Random(7)
    for _ in range(50):
        hits = [hit(f"t{rng.randrange(40)}", rng.choice([0.25, 0.5, rng.random()]), rng.choice([3.0, 2.0, 1.2, 1.0]),
                    rng.randrange(0, 60), rng.choice([1.0, 0.5, rng.random()])) for _ in range(rng.randrange(0, 120))]
        budget = rng.randrange(-10, 800)
        assert pack(hits, budget) == reference(hits, budget)


def reference(hits, budget):
    kept = {}
    for text, sim, recency, weight, tokens in hits:
        score = sim * 1.0 * recency * weight
        if text not in kept or kept[text][0] < score:
            kept[text] = (score, tokens)
    total, out = 0, []
    for text, (score, tokens) in sorted(kept.items(), key=lambda kv: kv[1][0], reverse=True):
        if total + tokens <= budget:
            out.append(text)
            total += tokens
    return out, total


@pytest.mark.parametrize("hits, error, message", [
    ([("a", 1.0, 1.0, 1.0)], TypeError, "each hit must be a tuple"),
    ([["a", 1.0, 1.0, 1.0, 1]], TypeError, "each hit must be a tuple"),
    ([(None, 1.0, 1.0, 1.0, 1)], TypeError, r"Argument 'text' has incorrect type \(expected str, got NoneType\)"),
    ([("a", "1", 1.0, 1.0, 1)], TypeError, "similarity must be a number, not str"),
    ([("a", 1.0, 1.0, 1.0, 1.5)], TypeError, "token count must be an int, not float"),
    ([("a", 1.0, 1.0, 1.0, -1)], ValueError, "token count must not be negative"),
    ([("a", 1.0, 1.0, 1.0, 2**70)], OverflowError, "int"),
])
def test_bad_hits(hits, error, message):
    with pytest.raises(error, match=message):
        pack(hits, 10)
