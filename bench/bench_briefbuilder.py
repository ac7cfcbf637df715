"""build_context over 4 tiers x 50 hits (the tiers' searches stubbed out) against the same
scoring, de-duplication, ranking and packing written in plain Python.

Two runs: with a stubbed token counter (a table lookup, so the line measures the builder's own
work) and with the real tiktoken counter, which both sides call once per hit."""
import logging
import random
import timeit
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone

from langchain_core.documents import Document

# The thread tier says at import that it embeds with hash vectors here (no key): not this run's concern.
logging.getLogger("varnholt").setLevel(logging.ERROR)

from varnholt.context import briefbuilder as bb
from varnholt.context.token_utils import count_tokens as real_count_tokens

TIERS = ("Convorecall", "Personrecall", "Guildrecall", "Worldrecall")


def make_hits(rng):
    now = datetime.now(timezone.utc)
    per_tier = []
    for _ in TIERS:
        hits = []
        for _ in range(50):
            text = f"memory {rng.randrange(150)}: " + "lorem ipsum " * rng.randrange(1, 30)
            created = (now - timedelta(hours=rng.random() * 48)).isoformat()
            hits.append((Document(page_content=text, metadata={"created_at": created}), rng.random()))
        per_tier.append(hits)
    return per_tier


def stub_tiers(per_tier):
    classes = {}
    for name, hits in zip(TIERS, per_tier):
        def search(self, query, k=5, *, with_scores=False, caller_role_level=0, _hits=hits):
            return _hits
        classes[name] = type(name, (), {"__init__": lambda self, *a, **k: None, "search": search})
    return classes


# The reference: the same steps in plain Python, calling the same stubbed tiers.
@dataclass
class Chunk:
    text: str
    score: float
    tokens: int
    tier: str


class Reference:
    TIER_WEIGHTS = {"thread": 3.0, "user": 2.0, "org": 1.2, "global": 1.0}
    RECENCY_HALFLIFE_HOURS = 12
    SIM_SCALE = 1.0

    def __init__(self, limit, overhead, tiers, count_tokens):
        self.model_limit, self.overhead = limit, overhead
        self.tiers, self.count_tokens = tiers, count_tokens

    def _decay_by_recency(self, created_at):
        hours = (datetime.now(timezone.utc) - created_at).total_seconds() / 3600.0
        return 0.5 ** (hours / self.RECENCY_HALFLIFE_HOURS)

    def _combine_score(self, sim, recency_factor, tier):
        return sim * self.SIM_SCALE * recency_factor * self.TIER_WEIGHTS[tier]

    def _fetch(self, tier_obj, label, query, k, role_level, user=False):
        out = []
        for doc, sim in tier_obj.search(query, k=k, with_scores=True, caller_role_level=role_level):
            rec = self._decay_by_recency(datetime.fromisoformat(doc.metadata["created_at"])) if user else 1.0
            text = doc.page_content
            out.append(Chunk(text=text, score=self._combine_score(sim, rec, label),
                             tokens=self.count_tokens(text), tier=label))
        return out

    def build_context(self, query, *, thread_id, user_id, org_id, user_role_level, k_per_tier=20):
        budget = self.model_limit - self.overhead
        t = self.tiers
        cands = (self._fetch(t["Convorecall"](user_id=user_id, thread_id=thread_id, org_id=org_id), "thread",
                             query, k_per_tier, user_role_level)
                 + self._fetch(t["Personrecall"](user_id, org_id), "user", query, k_per_tier, user_role_level, True)
                 + self._fetch(t["Guildrecall"](org_id), "org", query, k_per_tier, user_role_level)
                 + self._fetch(t["Worldrecall"](), "global", query, k_per_tier, user_role_level))
        kept = {}
        for c in cands:
            if c.text not in kept or kept[c.text].score < c.score:
                kept[c.text] = c
        ranked = sorted(kept.values(), key=lambda c: c.score, reverse=True)
        out, total = [], 0
        for c in ranked:
            if total + c.tokens > budget:
                continue
            out.append(c.text)
            total += c.tokens
        return out


def measure(label, per_tier, counter, budgets):
    classes = stub_tiers(per_tier)
    for name, cls in classes.items():
        setattr(bb, name, cls)
    bb.count_tokens = counter
    ids = dict(thread_id="t1", user_id="u1", org_id="acme", user_role_level=3, k_per_tier=50)
    ours_b = [bb.Briefbuilder(b, 0) for b in budgets]
    ref_b = [Reference(b, 0, classes, counter) for b in budgets]
    for o, r in zip(ours_b, ref_b):
        assert o.build_context("tea", **ids) == r.build_context("tea", **ids)
    n = 300
    ours = min(timeit.repeat(lambda: [o.build_context("tea", **ids) for o in ours_b], number=n, repeat=5))
    ref = min(timeit.repeat(lambda: [r.build_context("tea", **ids) for r in ref_b], number=n, repeat=5))
    ours, ref = ours / (n * len(budgets)), ref / (n * len(budgets))
    print(f"build_context 4 tiers x 50 hits, {label}: ours {ours * 1e6:.1f} us, reference {ref * 1e6:.1f} us, "
          f"ratio {ours / ref:.3f} ({ref / ours:.1f}x faster)")


def main():
    per_tier = make_hits(random.Random(7))
    texts = {doc.page_content for hits in per_tier for doc, _ in hits}
    table = {t: real_count_tokens(t) for t in texts}
    budgets = (2000, 7392, 20000)
    measure("token counts stubbed", per_tier, table.__getitem__, budgets)
    measure("tiktoken token counts", per_tier, real_count_tokens, budgets)


if __name__ == "__main__":
    main()
