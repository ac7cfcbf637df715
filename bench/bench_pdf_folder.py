"""The PDF loader's folder load against the same files read one by one in
this process with PyPDF2 and cut by the same chunking:

- 48 multi-page text PDFs (TeX-like pages: kerned TJ arrays, a font with a
  ToUnicode map), ours at the default settings: the files are read by
  reading processes, as many as the machine has cores (goal on 8 cores or
  more: ratio <= 0.5);
- 300 one-page files of twenty short lines: what each file costs beyond its
  reading (sending it, its reply, its chunks), against reading in the caller
  (goal: ratio <= 1.0);
- one small file: what starting the reading process costs (goal: ours at
  most 1.5 s over the reference).

Both sides give the same chunks (compared without their time stamps); the
chunks are collected rather than stored, so that Chroma's embedding and
writing do not hide the reading. Best of three rounds, sides alternating.
Prints `name: ours X, reference Y, ratio R`.
"""
import os
import random
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from tests.chroma.pdfs import _write_pdf, make_pdf  # noqa: E402

FILES, PAGES = 48, 10
SMALL = 300
WORDS = "capability service reading process folder chunk keyword answer memory store".split()


def tex_like_pdf(path, pages, rnd):
    cmap = (b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /T def /CMapType 2 def\n"
            b"1 begincodespacerange <00> <FF> endcodespacerange\n95 beginbfchar\n"
            + b"".join(b"<%02X> <%04X>\n" % (c, c) for c in range(32, 127))
            + b"endbfchar\nendcmap CMapName currentdict /CMap defineresource pop end end")
    objs = {1: b"<< /Type /Catalog /Pages 2 0 R >>",
            3: b"<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /ToUnicode 4 0 R >>",
            4: b"<< /Length %d >>\nstream\n" % len(cmap) + cmap + b"\nendstream"}
    kids = []
    for i in range(pages):
        ops = [b"BT /F1 10 Tf 12 TL 50 780 Td"]
        for line in range(60):
            parts = []
            for _ in range(12):
                word = "".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))).encode()
                parts.append(b"(%s)%d(%s)-333" % (word[:len(word) // 2], rnd.randint(-30, 30), word[len(word) // 2:]))
            ops.append(b"[" + b"".join(parts) + b"]TJ T*")
            if line % 15 == 14:
                ops.append(b"T*")  # a blank line: a paragraph break
        ops.append(b"ET")
        data = zlib.compress(b"\n".join(ops))
        page, content = 10 + 2 * i, 11 + 2 * i
        objs[page] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
                      b"/Contents %d 0 R >>" % content)
        objs[content] = b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(data) + data + b"\nendstream"
        kids.append(b"%d 0 R" % page)
    objs[2] = b"<< /Type /Pages /Count %d /Kids [%s] >>" % (pages, b" ".join(kids))
    for num in range(5, 10):
        objs[num] = b"null"
    _write_pdf(path, objs, b"%PDF-1.5\n")


def without_times(chunks):
    return [(c["text"], {k: v for k, v in c["metadata"].items() if k != "timestamp"}) for c in chunks]


def main():
    root = tempfile.mkdtemp(prefix="bench-pdf-")
    for key in [k for k in os.environ if k.startswith(("CHROMA_", "CHROMADB_", "VARNHOLT_", "VH_PDF_"))]:
        del os.environ[key]
    os.environ.update(CHROMADB_PERSIST_DIR=os.path.join(root, "chroma"), CHROMA_EMBEDDING="hash",
                      ANONYMIZED_TELEMETRY="False", VARNHOLT_CONFIG=os.path.join(root, "none.toml"))
    open(os.environ["VARNHOLT_CONFIG"], "w").close()
    from PyPDF2 import PdfReader

    from varnholt.chroma.pdfingest import Pdfingest

    rnd = random.Random(11)
    many, small, one = (os.path.join(root, name) for name in ("many", "small", "one"))
    for folder in (many, small, one):
        os.mkdir(folder)
    for i in range(FILES):
        tex_like_pdf(os.path.join(many, "manual%02d.pdf" % i), PAGES, rnd)
    for i in range(SMALL):
        lines = [" ".join(rnd.choice(WORDS) for _ in range(10)) for _ in range(20)]
        make_pdf(os.path.join(small, "sheet%03d.pdf" % i), ["\n".join(lines[:10]) + "\n\n" + "\n".join(lines[10:])])
    make_pdf(os.path.join(one, "note.pdf"), ["A short note of a few capability words"])

    def ours(folder):
        loader = Pdfingest(folder, os.path.join(root, "persist"), "bench")
        got = []
        loader._store_chunks = lambda chunks, name: got.extend(chunks)
        t0 = time.perf_counter()
        loader.load_pdfs()
        return time.perf_counter() - t0, got

    def reference(folder):
        loader = Pdfingest(folder, os.path.join(root, "persist"), "bench")
        got = []
        t0 = time.perf_counter()
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            reader = PdfReader(path)
            info = reader.metadata or {}
            text = "".join(t + "\n" for t in (p.extract_text() for p in reader.pages) if t)
            base = {"source": name, "author": info.get("/Author", "Unknown"), "title": info.get("/Title", name),
                    "creation_date": info.get("/CreationDate", "Unknown"), "document_type": "PDF",
                    "category": "Capabilities"}
            got.extend(loader._chunk_text(text, path, base))
        return time.perf_counter() - t0, got

    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    failed = []
    for label, folder, goal in (
        ("pdf folder load, %d files x %d pages, %d reading processes" % (FILES, PAGES, min(cores, FILES)), many,
         "ratio <= 0.5 on 8 cores or more"),
        ("pdf folder load, %d one-page files, %d reading processes" % (SMALL, min(cores, SMALL)), small,
         "ratio <= 1.0"),
        ("pdf folder load, one small file", one, "ours at most 1.5 s over the reference"),
    ):
        o, r = [], []
        for round_ in range(3):
            sides = (ours, reference) if round_ % 2 == 0 else (reference, ours)
            results = {side: side(folder) for side in sides}
            (t_o, got_o), (t_r, got_r) = results[ours], results[reference]
            assert without_times(got_o) == without_times(got_r) and got_o
            o.append(t_o)
            r.append(t_r)
        best_o, best_r = min(o), min(r)
        print(f"# goal: {goal}")
        print(f"{label}: ours {best_o:.3f} s, reference {best_r:.3f} s, ratio {best_o / best_r:.3f}", flush=True)
        if folder == many and cores >= 8 and best_o / best_r > 0.5:
            failed.append(f"{label}: ratio {best_o / best_r:.3f} above 0.5")
        if folder == small and best_o / best_r > 1.0:
            failed.append(f"{label}: ratio {best_o / best_r:.3f} above 1.0")
        if folder == one and best_o - best_r > 1.5:
            failed.append(f"{label}: {best_o - best_r:.3f} s over the reference")
    if failed:
        print("; ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
