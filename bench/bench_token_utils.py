"""count_tokens on 1 MB of text against tiktoken's cl100k_base called directly."""
import random
import timeit

import tiktoken

from varnholt.context.token_utils import count_tokens


def sample_text(size):
    rng = random.Random(3)
    words = ["memory", "agent", "token", "budget", "the", "of", "and", "Köln", "東京", "42", "x_y", "\n", "(", ")"]
    out, n = [], 0
    while n < size:
        w = rng.choice(words)
        out.append(w)
        n += len(w.encode()) + 1
    return " ".join(out)


def main():
    text = sample_text(1 << 20)
    count_tokens("")  # loads the encoding (seeded cache)
    enc = tiktoken.get_encoding("cl100k_base")
    ref_count = len(enc.encode_ordinary(text))
    assert count_tokens(text) == ref_count
    ours = min(timeit.repeat(lambda: count_tokens(text), number=1, repeat=9))
    ref = min(timeit.repeat(lambda: len(enc.encode_ordinary(text)), number=1, repeat=9))
    print(f"count_tokens 1 MB ({ref_count} tokens): ours {ours * 1e3:.1f} ms, reference {ref * 1e3:.1f} ms, "
          f"ratio {ours / ref:.3f}")


if __name__ == "__main__":
    main()
