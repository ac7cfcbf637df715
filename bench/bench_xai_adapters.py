"""One call through each xAI adapter against the local fake service, versus the
bare LangChain client (ChatXAI) making the same request to the same fake.

The adapters' own work (argument checks, request summary, log lines, reply
handling) should stay well under 10% of one local round trip.
"""
import asyncio
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from tests.fakes.openai_compat import FakeOpenAI  # noqa: E402

ROUNDS = 60
PROMPT = "Tell me something short."


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def compare(name, ours, reference):
    assert ours() == reference(), name
    for f in (ours, reference):  # warm connections and caches
        f()
    o, r = [], []
    for _ in range(ROUNDS):  # alternate, so both share any drift of the service
        r.append(timed(reference))
        o.append(timed(ours))
    o, r = statistics.median(o), statistics.median(r)
    print("# goal: ratio < 1.10 (the adapter's own work under 10% of a round trip)")
    print(f"{name}: ours {o * 1e3:.3f} ms, reference {r * 1e3:.3f} ms, ratio {o / r:.3f}")
    return o / r


def main():
    service = FakeOpenAI().start()
    os.environ["XAI_API_BASE"] = service.base_url
    key = "bench-key"
    loop = asyncio.new_event_loop()  # one loop: the async client keeps its connections
    try:
        from langchain_xai import ChatXAI

        from varnholt.llm import quipmodel, quipmodellite
        from varnholt.llm.tracetalk import LoggingChatXAI

        # Each reference runs the bare client that the adapter itself holds (or
        # the base class's own call on the same instance), so both paths share
        # one connection pool.
        logging_model = LoggingChatXAI(model="grok-bench", api_key=key)
        quip = quipmodel.Quipmodel(api_key=key, model="grok-bench")
        lite = quipmodellite.Quipmodel(api_key=key, model="grok-bench")
        request = [{"role": "user", "content": PROMPT}]

        def bare_text(client):
            return lambda: client.invoke(request).content.strip()

        ratios = [
            compare("tracetalk.invoke", lambda: logging_model.invoke(request).content,
                    lambda: ChatXAI.invoke(logging_model, request).content),
            compare("tracetalk.ainvoke", lambda: loop.run_until_complete(logging_model.ainvoke(request)).content,
                    lambda: loop.run_until_complete(ChatXAI.ainvoke(logging_model, request)).content),
            compare("quipmodel.invoke", lambda: quip.invoke(PROMPT), bare_text(quip.chat_model)),
            compare("quipmodellite.invoke", lambda: lite.invoke(PROMPT), bare_text(lite.chat_model)),
        ]
        worst = max(ratios)
        print(f"xai_adapters: worst ratio {worst:.3f} (adapter overhead {100 * (worst - 1):.1f}% of a round trip)")
    finally:
        loop.close()
        service.stop()


if __name__ == "__main__":
    main()
