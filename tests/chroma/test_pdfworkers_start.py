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
