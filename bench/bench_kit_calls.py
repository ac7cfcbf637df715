"""Call overhead of a kit callable against a plain Python function of the same shape."""
import timeit

from varnholt import _interop_probe as probe


def reference(text, items=None, *, flag=False):
    if type(text) is not str:
        raise TypeError("text")
    if items is not None and type(items) is not list:
        raise TypeError("items")
    return (text, items, flag)


def main():
    n = 200_000
    assert probe.exact("a", [1], flag=True) == reference("a", [1], flag=True)
    ours = min(timeit.repeat(lambda: probe.exact("a", [1], flag=True), number=n, repeat=5)) / n
    ref = min(timeit.repeat(lambda: reference("a", [1], flag=True), number=n, repeat=5)) / n
    print(f"kit call (3 args, exact checks): ours {ours * 1e9:.0f} ns, reference {ref * 1e9:.0f} ns, ratio {ours / ref:.2f}")
    s = probe.Sample(name="x")
    ours = min(timeit.repeat(lambda: s.describe("p"), number=n, repeat=5)) / n

    import pydantic

    class Ref(pydantic.BaseModel):  # the same model written in Python
        name: str = "anon"

        def describe(self, prefix, *, upper=False):
            s = prefix + ":" + self.name
            return s.upper() if upper else s

    r = Ref(name="x")
    assert r.describe("p") == s.describe("p")
    ref = min(timeit.repeat(lambda: r.describe("p"), number=n, repeat=5)) / n
    print(f"kit method call: ours {ours * 1e9:.0f} ns, reference {ref * 1e9:.0f} ns, ratio {ours / ref:.2f}")


if __name__ == "__main__":
    main()
