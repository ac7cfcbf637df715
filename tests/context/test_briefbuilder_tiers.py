"""The context builder on the real memory tiers, behind the vector-store factory (embedded Chroma
with hash embeddings, or a FAISS folder embedded through the local fake service)."""
import pytest

from tests.agents.memory.conftest import make_provider, memenv, openai_env, settle, tiers  # noqa: F401
from varnholt.context import briefbuilder as bb
from varnholt.context.briefbuilder import Briefbuilder

THREAD = "the launch moved to friday"
TEA = "u1 drinks green tea every morning"
REVIEW = "u1 salary review is due in march"
LAMPS = "acme sells desk lamps and floor lamps"
WATER = "water boils at one hundred degrees"


@pytest.mark.parametrize("kind", ["chroma", "faiss"])
def test_build_context_on_real_tiers(kind, tiers, openai_env, memenv, tmp_path, request):  # noqa: F811
    make_provider(kind, memenv, tmp_path, request.addfinalizer)
    for name in ("Convorecall", "Personrecall", "Guildrecall", "Worldrecall"):
        assert getattr(bb, name) is getattr(tiers, name)
    tiers.Convorecall(user_id="u1", thread_id="t1", org_id="acme").add(THREAD)
    tiers.Convorecall(user_id="u2", thread_id="t1", org_id="acme").add("u2 thread note")
    tiers.Convorecall(user_id="u1", thread_id="t2", org_id="acme").add("another thread of u1")
    user = tiers.Personrecall("u1", "acme")
    user.add_semantic_item(TEA)
    user.add_semantic_item(REVIEW, role_level=5)
    tiers.Personrecall("u2", "acme").add_semantic_item("u2 likes coffee")
    tiers.Personrecall("u1", "other").add_semantic_item("u1 in another organisation")
    tiers.Guildrecall("acme").add_semantic_item(LAMPS)
    tiers.Guildrecall("other").add_semantic_item("other sells chairs")
    tiers.Worldrecall().add_document(WATER)
    settle()

    ids = dict(thread_id="t1", user_id="u1", org_id="acme")
    b = Briefbuilder(8192)
    low = b.build_context(THREAD, **ids, user_role_level=1)
    # The thread's own turn matches the query exactly and carries the highest weight.
    assert low[0] == THREAD
    assert sorted(low) == sorted([THREAD, TEA, LAMPS, WATER])
    high = b.build_context(THREAD, **ids, user_role_level=5)
    assert sorted(high) == sorted([THREAD, TEA, REVIEW, LAMPS, WATER])
    # A budget that holds only the best chunk.
    from varnholt.context.token_utils import count_tokens

    assert Briefbuilder(800 + count_tokens(THREAD)).build_context(THREAD, **ids, user_role_level=5) == [THREAD]
