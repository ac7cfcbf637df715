"""The PDF loader's reading processes: what they run (the package's code from
the caller's import path, never a module of the working folder), what a file's
document information may put in the store, and how their ends are named."""
import json
import logging
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from contextlib import contextmanager

import PyPDF2
import pytest

from tests.chroma import pdfs
from tests.chroma.conftest import store_env
from tests.chroma.pdfs import make_pdf
from varnholt.chroma.pdfingest import Pdfingest

LOGGER = "varnholt.chroma.pdfingest"

# A program that loads the folder given and prints the stored texts (JSON),
# after putting the folders given after it into its import path through
# their .pth files.
LOAD = """
import json, site, sys
for folder in sys.argv[2:]:
    site.addsitedir(folder)
from varnholt.chroma.pdfingest import Pdfingest
loader = Pdfingest(sys.argv[1], "p", "caps")
loader.load_pdfs()
print(json.dumps(sorted(loader.client.client.get_collection("caps").get()["documents"])))
"""


def run_loader(tmp_path, docs, *, flags=(), cwd=None, sitedirs=()):
    """Run LOAD in a program of its own (from a folder of its own), in `cwd`."""
    prog = tmp_path / "prog"
    prog.mkdir(exist_ok=True)
    (prog / "load.py").write_text(LOAD)
    run = subprocess.run([sys.executable, *flags, str(prog / "load.py"), str(docs), *map(str, sitedirs)],
                         cwd=cwd or tmp_path, capture_output=True, text=True, timeout=300,
                         env=store_env(tmp_path, VH_PDF_WORKERS="2"))
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.splitlines()[-1])


def good_folder(tmp_path):
    docs = tmp_path / "docs"
    docs.mkdir()
    make_pdf(docs / "a.pdf", ["Alpha capability text"])
    make_pdf(docs / "c.pdf", ["Gamma capability text"])
    return docs


# Module files in the caller's working folder: each records that it ran.
PLANTED = {
    "PyPDF2": {"PyPDF2.py": "class PdfReader:\n    def __init__(self, *a, **k):\n        raise SystemExit(1)\n"},
    "standard library names": {name: "raise ImportError('a module of the working folder ran')\n"
                               for name in ("logging.py", "string.py", "warnings.py", "platform.py", "struct.py")},
}


@pytest.mark.parametrize("planted", PLANTED.values(), ids=PLANTED.keys())
def test_modules_of_the_working_folder_never_run_in_a_reading_process(tmp_path, planted):
    docs = good_folder(tmp_path)
    work = tmp_path / "work"
    work.mkdir()
    for name, body in planted.items():
        (work / name).write_text("open(__file__ + '.ran', 'w').close()\n" + body)
    assert run_loader(tmp_path, docs, cwd=work) == ["Alpha capability text", "Gamma capability text"]
    assert sorted(p.name for p in work.iterdir()) == sorted(planted)


@pytest.mark.parametrize("flags", [(), ("-E",), ("-I",)], ids=["plain", "-E", "-I"])
def test_reading_processes_take_the_callers_import_path(tmp_path, flags):
    """A caller that has its own PyPDF2 through a .pth file of a folder it
    added reads with it in every reading process, also run with -E or -I
    (which drop PYTHONPATH)."""
    docs = good_folder(tmp_path)
    site_dir, lib = tmp_path / "site", tmp_path / "lib"
    site_dir.mkdir()
    shutil.copytree(os.path.dirname(PyPDF2.__file__), lib / "PyPDF2", ignore=shutil.ignore_patterns("__pycache__"))
    with open(lib / "PyPDF2" / "__init__.py", "a") as fh:
        fh.write(textwrap.dedent("""
            from ._page import PageObject as _PageObject
            _extract_text = _PageObject.extract_text
            _PageObject.extract_text = lambda self, *a, **k: "Own " + _extract_text(self, *a, **k)
            """))
    # Ahead of the installed one (a .pth line that names a folder adds it last).
    (site_dir / "own.pth").write_text("import sys; sys.path.insert(0, %r)\n" % str(lib))
    assert run_loader(tmp_path, docs, flags=flags, sitedirs=[site_dir]) == [
        "Own Alpha capability text", "Own Gamma capability text"]


@pytest.mark.parametrize("workers", ["0", "2"], ids=["in the caller", "reading processes"])
def test_document_information_is_bounded(chroma_local, tmp_path, workers):
    """Every chunk carries the file's information: each value is cut at 4,096
    characters, marked, whatever the file holds."""
    chroma_local.setenv("VH_PDF_WORKERS", workers)
    loader = Pdfingest(str(tmp_path), str(tmp_path / "persist"), "caps")
    pages = ["\n".join("Line %d of a long document with words" % i for i in range(j * 50, j * 50 + 50))
             for j in range(60)]
    path = make_pdf(tmp_path / "long.pdf", pages,
                    info={"Title": "T" * 1_000_000, "Author": "A" * 4096, "CreationDate": b"<FEFF" + b"0044" * 5000 + b">"})
    chunks = loader._parse_and_chunk_pdf(str(path))
    assert len(chunks) > 150
    assert {(c["metadata"]["title"], c["metadata"]["author"], c["metadata"]["creation_date"]) for c in chunks} == {
        ("T" * 4096 + "[...]", "A" * 4096, "D" * 4096 + "[...]")}
