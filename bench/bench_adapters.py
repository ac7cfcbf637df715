"""One call through each chat-model adapter against a local fake service,
versus the bare LangChain client against the same fake.

The difference is the adapter's own cost (message building, reply
extraction, logging); it must stay under 10% of a local round trip.
Prints `name: ours X, reference Y, ratio R` (X and Y in ms per call).
"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from langchain_core.messages import HumanMessage  # noqa: E402

from tests.fakes.gemini import FakeGemini  # noqa: E402
from tests.fakes.ollama import FakeOllama  # noqa: E402
from tests.fakes.openai_compat import FakeOpenAI  # noqa: E402

ROUNDS, CALLS = 7, 40
PROMPT = "Summarize why agent orchestration is useful in two sentences."


def per_call_ms(fn):
    fn()  # warm: connection, caches
    samples = []
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        for _ in range(CALLS):
            fn()
        samples.append((time.perf_counter() - t0) / CALLS * 1000)
    return statistics.median(samples)


def compare(name, ours, reference):
    assert ours() == reference(), name
    # interleave so that drift of the machine hits both sides alike
    o, r = [], []
    for _ in range(3):
        o.append(per_call_ms(ours))
        r.append(per_call_ms(reference))
    o, r = min(o), min(r)
    print(f"{name}: ours {o:.3f} ms, reference {r:.3f} ms, ratio {o / r:.3f}")
    return o / r


def main():
    ollama, openai, gemini = FakeOllama().start(), FakeOpenAI().start(), FakeGemini().start()
    os.environ["GOOGLE_GEMINI_BASE_URL"] = gemini.base_url
    from langchain_google_genai import ChatGoogleGenerativeAI
    from langchain_ollama import ChatOllama
    from langchain_openai import ChatOpenAI

    from varnholt.llm.chatgate import Chatgate
    from varnholt.llm.localmodel import Localmodel
    from varnholt.llm.skyoracle import Skyoracle

    ratios = []
    try:
        local = Localmodel(model="gemma3:27b", base_url=ollama.base_url)
        bare_ollama = ChatOllama(model="gemma3:27b", base_url=ollama.base_url)
        ratios.append(compare("localmodel.generate", lambda: local.generate(PROMPT),
                              lambda: bare_ollama.invoke([("human", PROMPT)]).content))

        sky = Skyoracle(api_key="bench-key", model="gemini-bench")
        bare_gemini = ChatGoogleGenerativeAI(model="gemini-bench", google_api_key="bench-key",
                                             convert_system_message_to_human=True)
        ratios.append(compare("skyoracle._call", lambda: sky._call(PROMPT),
                              lambda: bare_gemini.invoke([HumanMessage(content=PROMPT)]).text.strip()))

        gate = Chatgate(api_key="bench-key", model="gpt-bench", base_url=openai.base_url, max_retries=0)
        bare_openai = ChatOpenAI(api_key="bench-key", model="gpt-bench", base_url=openai.base_url, max_retries=0)
        ratios.append(compare("chatgate._call", lambda: gate._call(PROMPT),
                              lambda: bare_openai.invoke([{"role": "user", "content": PROMPT}]).content.strip()))
    finally:
        for service in (ollama, openai, gemini):
            service.stop()
    worst = max(ratios)
    if worst > 1.10:
        print(f"adapter overhead above 10% of a local round trip (worst ratio {worst:.3f})", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
