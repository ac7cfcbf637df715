"""Parse and validate the whole standard library with the source parser and the
source validator, against a plain-Python implementation of the same walk over
the runtime's `ast` (tests/code_gen/ast_reference.py, same structure and log
calls); both must give the same answers.

The two run file by file, alternately, so that both see the same memory and
garbage-collector state. Three lines: the full job (each text parsed and
described by the parser, parsed and checked by the validator) and the walks
alone over trees already parsed (the part that is ours: the parse itself is
the runtime's in both).
"""
import ast
import logging
import pathlib
import sys
import sysconfig
import time
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "code_gen"))
from ast_reference import ReferenceJudge, ReferenceSift  # noqa: E402

from varnholt.code_gen.sourcejudge import Sourcejudge  # noqa: E402
from varnholt.code_gen.sourcesift import Sourcesift  # noqa: E402


def stdlib_texts():
    root = pathlib.Path(sysconfig.get_paths()["stdlib"])
    texts = []
    for path in sorted(root.rglob("*.py")):
        if "site-packages" in path.parts:
            continue
        try:
            texts.append(path.read_text(encoding="utf-8"))
        except UnicodeDecodeError:
            pass
    return texts


def sorted_imports(result):
    return None if result is None else dict(result, imports=sorted(result["imports"]))


def compare(name, items, ours, reference, rounds=1):
    """Time ours(item) and reference(item) alternately per item; check equal answers."""
    t_ours = t_ref = 0.0
    for r in range(rounds):
        for i, item in enumerate(items):
            pair = ((ours, 0), (reference, 1)) if (i + r) % 2 == 0 else ((reference, 1), (ours, 0))
            got = [None, None]
            for fn, slot in pair:
                start = time.perf_counter()
                got[slot] = fn(item)
                elapsed = time.perf_counter() - start
                if slot == 0:
                    t_ours += elapsed
                else:
                    t_ref += elapsed
            assert got[0] == got[1], f"{name}: results differ"
    print(f"{name}: ours {t_ours:.3f}s, reference {t_ref:.3f}s, ratio {t_ours / t_ref:.3f}")


def full(sift_cls, judge_cls):
    def run(text):
        try:
            described = sorted_imports(sift_cls(text).parse())
        except SyntaxError:
            described = None
        return described, judge_cls(text).validate()
    return run


def main():
    warnings.simplefilter("ignore")  # invalid escape sequences in old stdlib files
    # Test data in the stdlib that does not parse would log its errors.
    logging.getLogger("varnholt.code_gen").setLevel(logging.CRITICAL + 1)
    texts = stdlib_texts()

    compare(f"code_analysis_full ({len(texts)} stdlib files)", texts,
            full(Sourcesift, Sourcejudge), full(ReferenceSift, ReferenceJudge))

    sifts, judges = [], []
    for text in texts:
        try:
            sifts.append(Sourcesift(text))
        except SyntaxError:
            pass
        judges.append(Sourcejudge(text))
    compare("sourcesift_walk", sifts, lambda s: sorted_imports(s.parse()),
            lambda s: sorted_imports(ReferenceSift(tree=s.tree).parse()), rounds=2)
    parsed = [j for j in judges if j.tree is not None]
    compare("sourcejudge_checks", parsed, lambda j: j.validate(),
            lambda j: ReferenceJudge(tree=j.tree).validate(), rounds=2)


if __name__ == "__main__":
    main()
