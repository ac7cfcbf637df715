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


def best_time(fn, rounds=ROUNDS):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)  # the least disturbed round trip


def compare(name, ours, reference):
    assert ours() == reference(), name
    for f in (ours, reference):  # warm connections and caches
        f()
    o, r = [], []
    for _ in range(3):  # interleave to share any drift
        o.append(best_time(ours, ROUNDS // 3))
        r.append(best_time(reference, ROUNDS // 3))
    o, r = statistics.median(o), statistics.median(r)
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

        bare = ChatXAI(model="grok-bench", api_key=key)
        logging_model = LoggingChatXAI(model="grok-bench", api_key=key)
        request = [{"role": "user", "content": PROMPT}]

        def bare_text():
            return bare.invoke(request).content.strip()

        ratios = [
            compare("tracetalk.invoke", lambda: logging_model.invoke(request).content,
                    lambda: bare.invoke(request).content),
            compare("tracetalk.ainvoke", lambda: loop.run_until_complete(logging_model.ainvoke(request)).content,
                    lambda: loop.run_until_complete(bare.ainvoke(request)).content),
            compare("quipmodel.invoke", lambda: quip.invoke(PROMPT), bare_text)
            if (quip := quipmodel.Quipmodel(api_key=key, model="grok-bench")) else None,
            compare("quipmodellite.invoke", lambda: lite.invoke(PROMPT), bare_text)
            if (lite := quipmodellite.Quipmodel(api_key=key, model="grok-bench")) else None,
        ]
        worst = max(ratios)
        print(f"xai_adapters: worst ratio {worst:.3f} (adapter overhead {100 * (worst - 1):.1f}% of a round trip)")
    finally:
        loop.close()
        service.stop()


if __name__ == "__main__":
    main()
