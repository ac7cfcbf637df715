"""The PDF loader: chunking, keywords, reading PDF files, the folder load into
Chroma and the command line."""
import json
import logging
import os
import random
import re
import subprocess
import sys
import signal
import socket
import struct
import threading
import time
import warnings
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest

from tests.chroma.conftest import store_env
from tests.chroma import pdfs
from tests.chroma.pdfs import Ref, make_damaged_pdf, make_pdf, make_rc4_pdf, make_stream_pdf, to_unicode_map
from varnholt.chroma.pdfingest import Pdfingest

LOGGER = "varnholt.chroma.pdfingest"
TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00Z$")


def ours(caplog, level=logging.DEBUG):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= level]


@pytest.fixture
def loader(chroma_local, tmp_path):
    (tmp_path / "docs").mkdir()
    return Pdfingest(str(tmp_path / "docs"), str(tmp_path / "persist"), "caps")


def chunk(loader, text, size):
    loader.chunk_size = size
    return [c["text"] for c in loader._chunk_text(text, "", {})]


# (chunk_size, text, chunk texts)
CHUNKS = {
    "short text is one chunk": (512, "  hello world  ", ["hello world"]),
    "joins up to the size": (20, "a" * 10 + "\n\n" + "b" * 8, ["a" * 10 + "\n\n" + "b" * 8]),
    "one more starts a chunk": (20, "a" * 10 + "\n\n" + "b" * 9, ["a" * 10, "b" * 9]),
    "blank paragraphs skipped": (3, "a\n\n   \n\n\t\n\nb", ["a", "b"]),
    "three newlines": (3, "a\n\n\nb", ["a", "b"]),
    "run without blanks": (512, "x" * 1200 + "\n\ntail", ["x" * 512, "x" * 512, "x" * 176 + "\n\ntail"]),
    "cut at the last blank": (512, "y" * 500 + " " + "z" * 100, ["y" * 500, "z" * 100]),
    "empty text": (10, "", []),
    "white space only": (10, " \n\n\t\n", []),
    "no empty chunk from a leading blank": (5, " " + "q" * 10, ["qqqqq", "qqqqq"]),
    "no empty chunk from a blank remainder": (10, "a" * 10 + " \n\n" + "b" * 9, ["a" * 10, "b" * 9]),
}


@pytest.mark.parametrize("size, text, expected", CHUNKS.values(), ids=CHUNKS.keys())
def test_chunking_rules(loader, size, text, expected):
    assert chunk(loader, text, size) == expected


def reference_chunks(text, size):
    """The chunking rules written plainly in Python (quadratic, but short)."""
    out, cur = [], ""

    def emit(piece):
        if piece.strip():
            out.append(piece.strip())

    for para in text.split("\n\n"):
        if not para.strip():
            continue
        if len(cur) + len(para) <= size:
            cur += para + "\n\n"
            continue
        if cur:
            emit(cur)
        cur = para + "\n\n"
        while len(cur) > size:
            cut = cur.rfind(" ", 0, size)
            cut = size if cut == -1 else cut
            emit(cur[:cut])
            cur = cur[cut:].strip() + "\n\n"
    emit(cur)
    return out


def reference_keywords(text):
    freq = {}
    for word in text.lower().split():
        if word not in {"the", "and", "to", "of", "in", "a", "is", "for", "with"} and len(word) >= 4:
            freq[word] = freq.get(word, 0) + 1
    return sorted(freq, key=freq.__getitem__, reverse=True)[:5] or ["unknown"]


def test_chunking_agrees_with_the_rules_on_random_texts(loader):
    rnd = random.Random(5)
    pieces = ["a", "bb", "x" * 17, "Word", "WITH", " ", "  ", "\n", "\n\n", "\t", "\xa0", "\x85", "\x1c", "é", "Σ",
              "😀", "\u2003", "word "]
    for _ in range(3000):
        size = rnd.randint(2, 40)
        text = "".join(rnd.choice(pieces) for _ in range(rnd.randint(0, 120)))
        loader.chunk_size = size
        records = loader._chunk_text(text, "", {})
        assert [r["text"] for r in records] == reference_chunks(text, size), (size, text)
        assert [json.loads(r["metadata"]["keywords"]) for r in records] == [
            reference_keywords(r["text"]) for r in records], (size, text)


def test_chunk_records(loader, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    base = {"source": "f.pdf", "category": "Capabilities"}
    before = datetime.now(timezone.utc) - timedelta(seconds=1)
    loader.chunk_size = 30
    records = loader._chunk_text("Café café CAFÉ, naïve\n\nwith the a and to\n\n" + "z" * 28, "f.pdf", base)
    assert base == {"source": "f.pdf", "category": "Capabilities"}
    assert [list(r) for r in records] == [["text", "metadata"]] * 3
    metas = [r["metadata"] for r in records]
    assert [list(m) for m in metas] == [["source", "category", "chunk_number", "keywords", "timestamp"]] * 3
    assert [m["chunk_number"] for m in metas] == [1, 2, 3]
    assert [m["keywords"] for m in metas] == [
        '["caf\\u00e9", "caf\\u00e9,", "na\\u00efve"]', '["unknown"]', '["' + "z" * 28 + '"]']
    for m in metas:
        assert TIMESTAMP.match(m["timestamp"])
        assert datetime.fromisoformat(m["timestamp"][:-1]) >= before
    assert ours(caplog) == ["Parsing PDF: f.pdf"]
    assert loader._chunk_text("plain", "", {})[0]["metadata"]["chunk_number"] == 1


@pytest.mark.parametrize(
    "text, keywords",
    [
        ("beta alpha beta alpha gamma", ["beta", "alpha", "gamma"]),
        ("a to of in is for the and with WITH tiny", ["tiny"]),
        ("the cat sat on a mat", ["unknown"]),
        ("Data data, DATA data", ["data", "data,"]),
        ("one1 two2 two2 six6 ten0 ten0 ten0 new1 old1", ["ten0", "two2", "one1", "six6", "new1"]),
        ("ÉCOLE école İSTANBUL straße", ["école", "İSTANBUL".lower(), "straße"]),
    ],
)
def test_keywords(text, keywords):
    assert Pdfingest._extract_keywords(text) == keywords


def test_construction_checks_its_arguments(chroma_local, tmp_path):
    assert Pdfingest("d", "p", "c", 7.9).chunk_size == 7
    assert Pdfingest("d", "p", "c").chunk_size == 512
    for size in (1, 0, 1.99, -5, True):
        with pytest.raises(ValueError, match="chunk_size must be at least 2"):
            Pdfingest("d", "p", "c", size)
    with pytest.raises(TypeError, match=r"Argument 'chunk_size' has incorrect type \(expected int, got str\)"):
        Pdfingest("d", "p", "c", "5")
    with pytest.raises(TypeError, match="'collection_name'"):
        Pdfingest("d", "p", None)
    loader = Pdfingest("d", "p", "c")
    loader.chunk_size = 1
    with pytest.raises(ValueError, match="chunk_size"):
        loader._chunk_text("text", "", {})


def test_reading_pdf_files(loader, tmp_path, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    path = make_pdf(tmp_path / "doc.pdf", ["First page words", "Second page words"],
                    info={"Author": "Ann", "Title": "", "CreationDate": "D:20240102"})
    (record,) = loader._parse_and_chunk_pdf(str(path))
    assert record["text"] == "First page words\nSecond page words"
    meta = record["metadata"]
    assert list(meta)[:6] == ["source", "author", "title", "creation_date", "document_type", "category"]
    assert (meta["source"], meta["author"], meta["title"], meta["creation_date"]) == ("doc.pdf", "Ann", "", "D:20240102")
    assert ours(caplog) == ["Parsing PDF: " + str(path)] * 2 + ["Extracted 1 chunks from " + str(path)]

    bare = make_pdf(tmp_path / "bare.pdf", ["x y z"])
    meta = loader._parse_and_chunk_pdf(str(bare))[0]["metadata"]
    assert (meta["author"], meta["title"], meta["creation_date"]) == ("Unknown", "bare.pdf", "Unknown")

    caplog.clear()
    empty = make_pdf(tmp_path / "empty.pdf", ["", "  "])
    assert loader._parse_and_chunk_pdf(str(empty)) == []
    assert ours(caplog, logging.WARNING) == ["No text extracted from " + str(empty)]


@pytest.mark.parametrize("kind", ["rc4", "aes"])
def test_encrypted_files_with_an_empty_password_are_read(loader, tmp_path, kind):
    path = tmp_path / f"{kind}.pdf"
    if kind == "rc4":
        make_rc4_pdf(path, ["locked words inside"])
    else:
        make_pdf(path, ["locked words inside"], aes=True)
    assert [c["text"] for c in loader._parse_and_chunk_pdf(str(path))] == ["locked words inside"]


def test_unreadable_files_are_reported_and_skipped(loader, tmp_path, caplog):
    caplog.set_level(logging.ERROR, logger=LOGGER)
    cases = {
        "missing": str(tmp_path / "missing.pdf"),
        "damaged": str(make_damaged_pdf(tmp_path / "damaged.pdf")),
        "password": str(make_rc4_pdf(tmp_path / "password.pdf", ["secret"], user_password="pw")),
    }
    for path in cases.values():
        assert loader._parse_and_chunk_pdf(path) == []
    assert [m.split(": ")[0] for m in ours(caplog)] == ["Failed to parse PDF " + p for p in cases.values()]
    assert "decrypted" in ours(caplog)[2]


def collection(loader):
    return loader.client.client.get_collection("caps")


def test_folder_load(loader, tmp_path, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    docs = tmp_path / "docs"
    make_pdf(docs / "report.PDF", ["Quarterly revenue report revenue"])
    make_pdf(docs / "guide.pdf", ["Installation guide steps\n\nMore installation notes"])
    make_pdf(docs / "locked.pdf", ["Encrypted capability list"], aes=True)
    make_damaged_pdf(docs / "broken.pdf")
    (docs / "notes.txt").write_text("not a pdf")
    assert loader.load_pdfs() == 3
    col = collection(loader)
    assert col.count() == 3
    got = col.get(include=["documents", "metadatas"])
    assert sorted(got["documents"]) == [
        "Encrypted capability list", "Installation guide steps\nMore installation notes", "Quarterly revenue report revenue"]
    assert {m["source"] for m in got["metadatas"]} == {"report.PDF", "guide.pdf", "locked.pdf"}
    record = col.metadata
    assert record["description"] == "Documents from docs directory"
    assert (record["category"], record["source"]) == ("Capabilities", str(docs))
    assert sorted(json.loads(record["keywords"])) == sorted(
        {"quarterly", "revenue", "report", "installation", "guide", "steps", "more", "notes", "encrypted",
         "capability", "list"})
    assert TIMESTAMP.match(record["created_at"])
    assert "Found 4 PDF files to process" in ours(caplog)
    assert any(m.startswith("Processed 4 PDFs, stored 3 chunks, keywords: {") for m in ours(caplog))
    # A second run stores everything again and rewrites the record.
    first_created = record["created_at"]
    assert loader.load_pdfs() == 3 and col.count() == 6
    assert collection(loader).metadata["created_at"] >= first_created


def test_folder_edge_cases(loader, tmp_path, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    assert loader.load_pdfs() == 0
    assert ours(caplog)[-1] == "No PDF files found in " + loader.data_directory
    assert "caps" not in [c.name for c in loader.client.client.list_collections()]
    loader.data_directory = str(tmp_path / "nowhere")
    with pytest.raises(FileNotFoundError, match="^Data directory does not exist: " + re.escape(loader.data_directory)):
        loader.load_pdfs()
    assert ours(caplog)[-1] == "Data directory does not exist: " + loader.data_directory
    # The description takes the text after the last "/".
    trailing = tmp_path / "trail"
    trailing.mkdir()
    make_pdf(trailing / "a.pdf", ["the a to"])
    loader.data_directory = str(trailing) + "/"
    assert loader.load_pdfs() == 1
    record = collection(loader).metadata
    assert record["description"] == "Documents from  directory" and record["keywords"] == '["unknown"]'


def test_large_files_are_stored_in_batches_the_client_accepts(loader, tmp_path, monkeypatch):
    make_pdf(tmp_path / "docs" / "big.pdf", ["\n".join("line %d" % i for i in range(40))])
    loader.chunk_size = 20
    sizes = []
    store = loader.client.as_vectorstore(collection="caps")
    add_texts = store.add_texts
    monkeypatch.setattr(loader.client.client, "get_max_batch_size", lambda: 7)

    def spy(texts, **kw):
        sizes.append(len(texts))
        if len(texts) > 7:
            raise ValueError("Batch size exceeds maximum batch size 7")
        return add_texts(texts, **kw)

    monkeypatch.setattr(store, "add_texts", spy)
    total = loader.load_pdfs()
    assert total > 14 and sum(sizes) == total and max(sizes) == 7
    assert collection(loader).count() == total


def run_cli(tmp_path, *args, **env):
    return subprocess.run([sys.executable, "-m", "varnholt", "pdfingest", *args], capture_output=True, text=True,
                          env=store_env(tmp_path, **env), cwd=tmp_path, timeout=120)


def test_command_line(tmp_path):
    data = tmp_path / "data"
    (data / "capabilities").mkdir(parents=True)
    make_pdf(data / "capabilities" / "one.pdf", ["Alpha capability text"])
    # A file PyPDF2 would read for ever costs its deadline.
    pdfs.prev_loop_pdf(data / "capabilities" / "loop.pdf")
    # No HF_TOKEN configured: the variable stays unset and the load goes on.
    done = run_cli(tmp_path, DATA_DIR=str(data), CHROMA_COLLECTION_NAME="capabilities", VH_PDF_MAX_SECONDS="1")
    assert done.returncode == 0, done.stderr
    assert "Failed to parse PDF %s: took more than VH_PDF_MAX_SECONDS=1" % (data / "capabilities" / "loop.pdf") \
        in done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "Total chunks stored: 1"
    assert lines[1:3] == ["", "Available collections:"]
    at = lines.index("\tName: capabilities")
    assert lines[at + 1] == "\tItem Count: 1"
    assert lines[at + 2].startswith("\tMetadata: {") and "'description': 'Documents from capabilities directory'" in lines[at + 2]
    assert "Initialized Pdfingest with data_directory: " + str(data / "capabilities") in done.stderr


@pytest.mark.parametrize("settings, line", [
    ({}, "ERROR: no collection to load into: set CHROMA.COLLECTION_NAME (collection_name in the [CHROMA] table of "
         "the configuration file, or CHROMA_COLLECTION_NAME in the environment)"),
    ({"CHROMA_COLLECTION_NAME": "caps", "CHROMADB_PERSIST_DIR": ""},
     "ERROR: no local Chroma store: set CHROMADB_PERSIST_DIR (chromadb_persist_dir at the top of the configuration "
     "file, or the environment variable)"),
    ({"CHROMA_COLLECTION_NAME": "caps"}, "ERROR: the folder of PDF files does not exist: {data}/capabilities "
                                          "(DATA_DIR/capabilities)"),
    ({"CHROMA_COLLECTION_NAME": "caps", "capabilities": "a file"},
     "ERROR: the folder of PDF files is not a folder: {data}/capabilities (DATA_DIR/capabilities)"),
    ({"toml": '[CHROMA]\ncollection_name = 5\n'}, "ERROR: CHROMA.COLLECTION_NAME must be text, got 5"),
], ids=["no collection name", "no store folder", "no capabilities folder", "capabilities a file",
        "collection name a number"])
def test_command_line_refuses_before_the_store_is_opened(tmp_path, settings, line):
    """What the load needs is checked first: one line, and the store is not
    opened (opening it would make the client's default collection)."""
    data = tmp_path / "data"
    data.mkdir()
    settings = dict(settings)
    if settings.pop("capabilities", None):
        (data / "capabilities").write_text("not a folder")
    if "toml" in settings:
        (tmp_path / "varnholt.toml").write_text(settings.pop("toml"))
        settings["VARNHOLT_CONFIG"] = str(tmp_path / "varnholt.toml")
    done = run_cli(tmp_path, DATA_DIR=str(data), **settings)
    assert (done.returncode, done.stdout, done.stderr) == (3, line.format(data=data) + "\n", "")
    assert not (tmp_path / "chroma").exists()


GOOD = {"a.pdf": "Alpha capability text", "c.pdf": "Gamma capability text"}


def load_between_good_files(loader, tmp_path, caplog, make_bad):
    """Load a folder of a good file, the bad one and another good file; the
    stored documents by source, and the loader's error lines."""
    caplog.set_level(logging.INFO, logger=LOGGER)
    docs = tmp_path / "docs"
    for name, text in GOOD.items():
        make_pdf(docs / name, [text])
    make_bad(docs)
    loader.load_pdfs()
    got = collection(loader).get(include=["documents", "metadatas"])
    stored = {m["source"]: (d, m) for d, m in zip(got["documents"], got["metadatas"])}
    for name, text in GOOD.items():
        assert stored.pop(name)[0] == text
    return stored, ours(caplog, logging.ERROR)


# Information entry as the file holds it -> the text stored (None: the default).
INFO = {
    "indirect text": (Ref(b"(Ann Author)"), "Ann Author"),
    "indirect to indirect": (Ref(b"(Deep)"), "Deep"),
    "number": (b"42", "42"),
    "real": (b"3.5", "3.5"),
    "boolean": (b"true", "true"),
    "name": (b"/Someone", "/Someone"),
    "null": (b"null", None),
    "array": (b"[(Ann) (Bob)]", None),
    "dictionary": (b"<< /Name (Ann) >>", None),
    "indirect array": (Ref(b"[1 2]"), None),
    "bytes not PDFDocEncoding": (b"<80819F>", "\x80\x81\x9f"),
    "UTF-16 with a lone surrogate": (b"<FEFFD800>", "\ufffd"),
}


@pytest.mark.parametrize("value, text", INFO.values(), ids=INFO.keys())
def test_document_information_is_stored_as_text(loader, tmp_path, caplog, value, text):
    def bad(docs):
        make_pdf(docs / "b.pdf", ["Beta capability text"], info={"Author": value, "Title": value, "CreationDate": value})

    stored, errors = load_between_good_files(loader, tmp_path, caplog, bad)
    assert errors == []
    meta = stored["b.pdf"][1]
    assert (meta["author"], meta["title"], meta["creation_date"]) == (
        (text, text, text) if text is not None else ("Unknown", "b.pdf", "Unknown"))


def test_text_chroma_cannot_encode_is_replaced(loader, tmp_path, caplog):
    def bad(docs):
        # A font whose ToUnicode map gives a lone surrogate, in a file whose
        # name is not UTF-8.
        cmap = to_unicode_map(0x01, b"D800")
        make_stream_pdf(docs / "surrogate.pdf", b"BT /F1 12 Tf 40 800 Td (Beta) Tj <01> Tj ET", to_unicode=cmap)
        fd = os.open(os.fsencode(docs) + b"/caf\xe9.pdf", os.O_WRONLY | os.O_CREAT, 0o644)
        os.close(fd)
        os.replace(docs / "surrogate.pdf", os.fsencode(docs) + b"/caf\xe9.pdf")

    stored, errors = load_between_good_files(loader, tmp_path, caplog, bad)
    assert errors == []
    (text, meta), = stored.values()
    assert meta["source"] == meta["title"] == "caf\ufffd.pdf"
    assert text.startswith("Beta") and "\ufffd" in text


def unblock_fifo_later(path):
    # Old readers wait in open(); a writer that comes later lets them go on.
    def write():
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)  # ENXIO when no one reads
        except OSError:
            return
        os.write(fd, b"not a pdf")
        os.close(fd)

    timer = threading.Timer(3, write)
    timer.daemon = True
    timer.start()


# Name of the bad file -> its maker, and the reason its error line gives.
NOT_FILES = {
    "fifo": ("fifo.pdf", lambda p: (os.mkfifo(p), unblock_fifo_later(p)), "not a regular file (a FIFO)"),
    "device link": ("null.pdf", lambda p: os.symlink("/dev/null", p), "not a regular file (a character device)"),
    "folder": ("folder.pdf", os.mkdir, "not a regular file (a directory)"),
    "socket": ("socket.pdf", lambda p: socket.socket(socket.AF_UNIX).bind(p), "not a regular file (a socket)"),
}


@pytest.mark.parametrize("name, make, reason", NOT_FILES.values(), ids=NOT_FILES.keys())
def test_only_regular_files_are_read(loader, tmp_path, caplog, name, make, reason):
    stored, errors = load_between_good_files(loader, tmp_path, caplog, lambda docs: make(str(docs / name)))
    assert stored == {}
    assert errors == ["Failed to parse PDF %s: %s" % (tmp_path / "docs" / name, reason)]


# Case -> (the setting, its value in the test, the bad file's maker, what the error line says).
BOUNDS = {
    "text": ("VH_PDF_MAX_TEXT_MB", "0.0001", lambda d: make_pdf(d / "b.pdf", ["Beta " * 10, "Beta " * 20]),
             "the text up to page 2 holds 150 characters, more than VH_PDF_MAX_TEXT_MB=0.0001"),
    "file size": ("VH_PDF_MAX_FILE_MB", "0.001", lambda d: make_pdf(d / "b.pdf", ["Beta " * 300]),
                  "the file holds 0.0 MB, more than VH_PDF_MAX_FILE_MB=0.001"),
}


@pytest.mark.parametrize("setting, value, make_bad, reason", BOUNDS.values(), ids=BOUNDS.keys())
def test_a_file_past_a_bound_is_skipped(loader, tmp_path, caplog, monkeypatch, setting, value, make_bad, reason):
    monkeypatch.setenv(setting, value)
    stored, errors = load_between_good_files(loader, tmp_path, caplog, make_bad)
    assert stored == {}
    assert errors == ["Failed to parse PDF %s: %s" % (tmp_path / "docs" / "b.pdf", reason)]


TIME = "took more than VH_PDF_MAX_SECONDS=1"
MEMORY = "needed more than VH_PDF_MAX_MEMORY_MB=160"
# Hostile file -> (its maker, the reasons its error line may give: one of
# the caps, whichever it reaches first).
HOSTILE = {
    "prev_loop.pdf": (pdfs.prev_loop_pdf, {TIME}),
    "self_form.pdf": (pdfs.self_drawing_form_pdf, {TIME}),
    "form_chain.pdf": (pdfs.form_chain_pdf, {TIME}),
    "wide_to_unicode.pdf": (pdfs.wide_to_unicode_pdf, {TIME, MEMORY}),
    "bfrange.pdf": (pdfs.huge_bfrange_pdf, {MEMORY, TIME}),
    "page_tree.pdf": (pdfs.doubling_page_tree_pdf, {MEMORY, TIME}),
    "flate_ascii85.pdf": (lambda p: pdfs.flate_ascii85_pdf(p, zeros=1 << 29), {TIME, MEMORY}),
    "predictor.pdf": (pdfs.wide_predictor_pdf, {MEMORY}),
    "shared_content.pdf": (pdfs.shared_big_content_pdf, {TIME}),
    "paeth.pdf": (lambda p: pdfs.paeth_pdf(p, size=64 << 20), {TIME, MEMORY}),
}


def test_hostile_files_cost_their_caps_and_nothing_else(loader, tmp_path, caplog, monkeypatch):
    """A folder of strangers' files: each hostile one is stopped at a cap
    (its reading process ended) and gets one error line; every good file
    around it is stored; the lines come in the folder's order, PyPDF2's own
    log records and warnings in their file's place."""
    monkeypatch.setenv("VH_PDF_MAX_SECONDS", "1")
    monkeypatch.setenv("VH_PDF_MAX_MEMORY_MB", "160")
    caplog.set_level(logging.INFO, logger=LOGGER)
    docs = tmp_path / "docs"
    good = {}
    for i, (name, (make, _)) in enumerate(HOSTILE.items()):
        make(docs / name)
        good["good%02d.pdf" % i] = "Good capability text number %d" % i
        make_pdf(docs / ("good%02d.pdf" % i), [good["good%02d.pdf" % i]])
    pdfs.noisy_xref_pdf(docs / "noisy.pdf", "Noisy capability text")
    pdfs.unknown_encoding_pdf(docs / "encoding.pdf", "Encoding capability text")
    good.update({"noisy.pdf": "Noisy capability text", "encoding.pdf": "Encoding capability text"})

    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("always")
        assert loader.load_pdfs() == len(good)
    got = collection(loader).get(include=["documents", "metadatas"])
    assert sorted(zip((m["source"] for m in got["metadatas"]), got["documents"])) == sorted(good.items())
    assert [str(w.message) for w in shown if w.category.__name__ == "PdfReadWarning"] == [
        "Advanced encoding /Unheard not implemented yet"]

    # The lines one by one would give, file after file in the folder's order.
    names = os.listdir(docs)
    lines = [(r.name, r.getMessage()) for r in caplog.records
             if r.name == LOGGER or r.getMessage() == "incorrect startxref pointer(1)"]
    expected = [(LOGGER, "Found %d PDF files to process" % len(names))]
    for name in names:
        path = str(docs / name)
        expected.append((LOGGER, "Parsing PDF: " + path))
        if name in HOSTILE:
            reason = next((line for n, line in lines if line.startswith("Failed to parse PDF %s: " % path)), None)
            assert reason is not None and reason.split(": ", 1)[1] in HOSTILE[name][1], (name, reason)
            expected.append((LOGGER, reason))
            continue
        if name == "noisy.pdf":
            expected.append(("PyPDF2._reader", "incorrect startxref pointer(1)"))
        expected += [(LOGGER, "Parsing PDF: " + path), (LOGGER, "Extracted 1 chunks from " + path),
                     (LOGGER, "Stored 1 chunks from " + name)]
    assert lines[:-1] == expected, "\n".join(map(str, lines))
    assert lines[-1][1].startswith("Processed %d PDFs, stored %d chunks" % (len(names), len(good)))


@pytest.mark.parametrize("make, image", [
    (lambda p, c: make_stream_pdf(p, c, flate=True), 40_000),
    (lambda p, c: make_stream_pdf(p, c, flate=True, cut=4), 40_000),
    (lambda p, c: pdfs.bad_checksum_pdf(p), 0),
    (lambda p, c: make_stream_pdf(p, b"BT /F1 12 Tf 40 800 Td (Beta) Tj ET\n", lzw_run=1400), 0),
], ids=["whole", "cut short", "wrong checksum over 254 KB", "LZW"])
def test_damaged_streams_are_read_as_pypdf2_reads_them(loader, tmp_path, make, image):
    # The text after the image shows the stream was inflated whole.
    rnd = random.Random(3)
    content = (b"BI /W 1 /H 1 /BPC 8 /CS /G ID " + bytes(rnd.randrange(0x40) for _ in range(image)) + b" EI\n"
               b"BT /F1 12 Tf 40 800 Td (Beta) Tj ET\n")
    path = str(make(tmp_path / "b.pdf", content))
    import PyPDF2.filters

    assert [c["text"] for c in loader._parse_and_chunk_pdf(path)] == ["Beta"]
    assert PyPDF2.PdfReader(path).pages[0].extract_text() == "Beta"
    # PyPDF2 in this process is PyPDF2 as it ships.
    assert PyPDF2.filters.decompress.__module__ == "PyPDF2.filters"
    assert PyPDF2.filters.LZWDecode.Decoder.__module__ == "PyPDF2.filters"


# Setting -> (refused values, accepted values).
SETTINGS = {
    "VH_PDF_MAX_SECONDS": (["0", "-1", "lots", "nan", ""], ["inf", "1e9", "0.5"]),
    "VH_PDF_MAX_MEMORY_MB": (["0", "-2", "nan"], ["inf", "1e300", "4096.5"]),
    "VH_PDF_MAX_FILE_MB": (["0", "lots"], ["inf", "9" * 40, "0.5"]),
    "VH_PDF_MAX_TEXT_MB": (["-1", "nan"], ["Infinity", "1e9"]),
    "VH_PDF_WORKERS": (["2.5", "inf", "-1", "many", "nan"], ["0", "1", "2.0", "1e1"]),
}


@pytest.mark.parametrize("setting", SETTINGS)
def test_settings_follow_one_rule(loader, tmp_path, monkeypatch, setting):
    """A bound is a number above 0 or inf (no bound), the count of reading
    processes a whole number; anything else is refused, naming the setting,
    before the collection is touched."""
    refused, accepted = SETTINGS[setting]
    make_pdf(tmp_path / "docs" / "a.pdf", ["Alpha capability text"])
    rule = ("a whole number of 0 or more" if setting == "VH_PDF_WORKERS" else
            "a number above 0 (%s; inf: no bound)" % ("seconds" if setting == "VH_PDF_MAX_SECONDS" else "MB"))
    for value in refused:
        monkeypatch.setenv(setting, value)
        message = "^%s$" % re.escape("%s must be %s, got '%s'" % (setting, rule, value))
        with pytest.raises(ValueError, match=message):
            loader.load_pdfs()
        with pytest.raises(ValueError, match=message):
            loader._parse_and_chunk_pdf("any.pdf")
    assert "caps" not in [c.name for c in loader.client.client.list_collections()]
    for value in accepted:
        monkeypatch.setenv(setting, value)
        assert [c["text"] for c in loader._parse_and_chunk_pdf(str(tmp_path / "docs" / "a.pdf"))] == [
            "Alpha capability text"]


def is_reading_process(cmdline):
    """Whether a process's command line (/proc/<pid>/cmdline) is a reading
    process's, not that of another child of the test process that merely
    names the module (the crash drivers' pool lists every module)."""
    return b"import varnholt.chroma._pdfread as w;" in cmdline


def workers_of(pid):
    """The reading processes whose parent is `pid` that still run (a zombie
    shows /proc no command line: see `children_among`)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as fh:
                fields = fh.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/cmdline" % entry, "rb") as fh:
                cmdline = fh.read()
        except OSError:
            continue
        if int(fields[1]) == pid and is_reading_process(cmdline):
            found.append(int(entry))
    return found


def children_among(pids):
    """Those of `pids` that are still children of this process: running, or
    ended and never reaped (zombies)."""
    left = []
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as fh:
                if int(fh.read().rsplit(")", 1)[1].split()[1]) == os.getpid():
                    left.append(pid)
        except OSError:  # gone: reaped
            continue
    return left


def cpu_seconds(pid):
    """The CPU time process `pid` has spent (0 once it has gone)."""
    try:
        with open("/proc/%d/stat" % pid) as fh:
            fields = fh.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pipes_and_sockets(pid="self"):
    """The open pipes and sockets of a process: (fd, "pipe:[inode]") pairs."""
    found = []
    try:
        fds = os.listdir("/proc/%s/fd" % pid)
    except OSError:  # a process that has ended meanwhile
        return []
    for fd in fds:
        try:
            target = os.readlink("/proc/%s/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith(("pipe:", "socket:")):
            found.append((fd, target))
    return sorted(found)


def unix_peers():
    """{inode: inode of its peer} of the connected Unix sockets of this
    network namespace, as the kernel's socket diagnostics list them."""
    netlink_sock_diag, sock_diag_by_family, udiag_show_peer, unix_diag_peer = 4, 20, 4, 2
    nlm_f_request, nlm_f_dump, nlmsg_error, nlmsg_done = 1, 0x300, 2, 3
    request = struct.pack("=BBHIIIII", socket.AF_UNIX, 0, 0, 0xFFFFFFFF, 0, udiag_show_peer, 0xFFFFFFFF, 0xFFFFFFFF)
    peers = {}
    with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, netlink_sock_diag) as nl:
        nl.sendall(struct.pack("=IHHII", 16 + len(request), sock_diag_by_family, nlm_f_request | nlm_f_dump, 1, 0)
                   + request)
        while True:
            data, at = nl.recv(1 << 20), 0
            while at + 16 <= len(data):
                length, kind = struct.unpack_from("=IH", data, at)
                if kind == nlmsg_done:
                    return peers
                if kind == nlmsg_error:
                    raise OSError(-struct.unpack_from("=i", data, at + 16)[0], "sock_diag refused the request")
                inode = struct.unpack_from("=I", data, at + 20)[0]
                pos = at + 32  # past the header and the unix_diag_msg
                while pos + 4 <= at + length:
                    attr_length, attr = struct.unpack_from("=HH", data, pos)
                    if attr_length < 4:
                        break
                    if attr == unix_diag_peer:
                        peers[inode] = struct.unpack_from("=I", data, pos + 4)[0]
                    pos += (attr_length + 3) & ~3
                at += (length + 3) & ~3


def handles_to(pids):
    """This process's pipes and sockets whose other end, or the same one,
    one of `pids` holds: a pipe or socket they share, or a Unix socket whose
    peer is theirs."""
    theirs = {target for pid in pids for _, target in pipes_and_sockets(pid)}
    peers = unix_peers()
    found = []
    for fd, target in pipes_and_sockets():
        if target not in theirs:
            if not target.startswith("socket:"):
                continue
            peer = peers.get(int(target[len("socket:["):-1]))
            if peer is None or "socket:[%d]" % peer not in theirs:
                continue
        found.append((fd, target))
    return found


@pytest.mark.parametrize("event", ["a reading process killed", "an error", "KeyboardInterrupt"])
def test_no_reading_process_outlives_the_load(loader, tmp_path, caplog, monkeypatch, event):
    """Files are read in other processes, which end with the load however it
    ends (no zombie, no handle left open); one killed halfway through a file
    costs that file only."""
    monkeypatch.setenv("VH_PDF_WORKERS", "2")
    monkeypatch.setenv("VH_PDF_MAX_SECONDS", "inf")  # b.pdf ends only as the case ends it
    caplog.set_level(logging.ERROR, logger=LOGGER)
    docs = tmp_path / "docs"
    make_pdf(docs / "a.pdf", ["Alpha capability text"])
    pdfs.self_drawing_form_pdf(docs / "b.pdf")  # reads until it is stopped
    make_pdf(docs / "c.pdf", ["Gamma capability text"])
    # The loader takes the files in the order the folder lists them: here
    # b.pdf last, whatever order this file system gives.
    listed = os.listdir
    monkeypatch.setattr(os, "listdir", lambda path=".": sorted(listed(path), key=lambda name: name == "b.pdf"))
    seen, handles = [], set()
    store = loader._store_chunks

    def store_and_interfere(chunks, name):
        # What the load holds of its reading processes: each one's socket
        # and output pipe (other clients of this process open and close
        # their own connections meanwhile).
        handles.update(handles_to(workers_of(os.getpid())))
        if name == "c.pdf":
            # a.pdf and c.pdf are read; b.pdf is sent, and read until its
            # reading process is stopped: once that process has spent more
            # CPU time than reading a small file takes, it reads b.pdf. As
            # many processes run as the files need (one, or two).
            while not any(cpu_seconds(pid) >= 2 for pid in workers_of(os.getpid())):
                time.sleep(0.05)
            seen.extend(workers_of(os.getpid()))
            assert 1 <= len(seen) <= 2
            handles.update(handles_to(seen))
            assert len(handles) >= 2 * len(seen)
            if event == "a reading process killed":
                for pid in seen:
                    os.kill(pid, signal.SIGKILL)
            elif event == "an error":
                raise RuntimeError("the store failed")
            else:
                raise KeyboardInterrupt
        return store(chunks, name)

    monkeypatch.setattr(loader, "_store_chunks", store_and_interfere)
    if event == "a reading process killed":
        assert loader.load_pdfs() == 2
        assert sorted(m["source"] for m in collection(loader).get()["metadatas"]) == ["a.pdf", "c.pdf"]
        assert ours(caplog) == ["Failed to parse PDF %s: the reading process ended: it was killed by signal 9 "
                                "(SIGKILL)" % (docs / "b.pdf")]
    else:
        with pytest.raises(RuntimeError if event == "an error" else KeyboardInterrupt):
            loader.load_pdfs()
    assert seen and workers_of(os.getpid()) == [] and children_among(seen) == []
    # By what each handle is, whatever descriptor now holds it.
    assert {target for _, target in pipes_and_sockets()} & {target for _, target in handles} == set()


def test_command_line_with_the_configuration_file(chroma_local, tmp_path, capsys):
    # The store folder as the Chroma section writes it, and no DATA_DIR: the
    # command reads ./data/capabilities.
    import varnholt.chroma.pdfingest as pdfingest

    (tmp_path / "data" / "capabilities").mkdir(parents=True)
    make_pdf(tmp_path / "data" / "capabilities" / "one.pdf", ["Alpha capability text"])
    (tmp_path / "varnholt.toml").write_text(
        'chromadb_persist_dir = "%s"\n\n[CHROMA]\ncollection_name = "capabilities"\n' % (tmp_path / "store"))
    chroma_local.setenv("VARNHOLT_CONFIG", str(tmp_path / "varnholt.toml"))
    chroma_local.delenv("CHROMADB_PERSIST_DIR")
    chroma_local.chdir(tmp_path)
    assert pdfingest._main([]) in (None, 0)
    assert capsys.readouterr().out.splitlines()[0] == "Total chunks stored: 1"
    assert (tmp_path / "store").is_dir()


def test_a_busy_caller_costs_no_file_its_deadline(loader, tmp_path, caplog, monkeypatch):
    """A file read in time whose text waits for a caller busy storing the one
    before (longer than the deadline) is not taken for one past it."""
    deadline = 10  # far above what reading the file takes, on a busy machine too
    monkeypatch.setenv("VH_PDF_WORKERS", "2")
    monkeypatch.setenv("VH_PDF_MAX_SECONDS", str(deadline))
    caplog.set_level(logging.ERROR, logger=LOGGER)
    docs = tmp_path / "docs"
    make_pdf(docs / "a.pdf", ["Alpha capability text"])
    # More text than a socket holds (the reading process would wait to send
    # it), in long lines, which are quick to read.
    make_pdf(docs / "b.pdf", ["\n".join(("Beta line %d of words " % i) * 12 for i in range(j, j + 80))
                              for j in range(16)])
    stored = {}

    def slow_store(chunks, name):
        if not stored:
            # The other file went to a reading process before this store began.
            assert workers_of(os.getpid())
            time.sleep(deadline + 1)
        stored[name] = len(chunks)

    monkeypatch.setattr(loader, "_store_chunks", slow_store)
    loader.load_pdfs()
    assert sorted(stored) == ["a.pdf", "b.pdf"] and ours(caplog) == []


def test_a_killed_loader_leaves_no_reading_process(tmp_path):
    """The loader's process killed halfway through a file: its reading
    processes end with it."""
    data = tmp_path / "data"
    (data / "capabilities").mkdir(parents=True)
    pdfs.prev_loop_pdf(data / "capabilities" / "loop.pdf")
    cli = subprocess.Popen([sys.executable, "-m", "varnholt", "pdfingest"], cwd=tmp_path, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL,
                           env=store_env(tmp_path, DATA_DIR=str(data), CHROMA_COLLECTION_NAME="capabilities"))
    try:
        deadline = time.monotonic() + 60
        while not workers_of(cli.pid) and time.monotonic() < deadline and cli.poll() is None:
            time.sleep(0.05)
        reading = workers_of(cli.pid)
        assert reading, "no reading process started"
    finally:
        cli.kill()
        cli.wait()
    deadline = time.monotonic() + 10
    while any(os.path.exists("/proc/%d" % pid) for pid in reading) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(os.path.exists("/proc/%d" % pid) for pid in reading)


def load_in_a_daemonic_worker(tmp):
    """Run in a daemonic `multiprocessing` pool worker: a load where the
    runtime is embedded (sys.executable is not a Python), one where no
    reading process can start, and one read in this process."""
    import sys

    from tests.chroma.conftest import store_env
    from varnholt.chroma.pdfingest import Pdfingest

    os.environ.clear()
    os.environ.update(store_env(Path(tmp), VH_PDF_MAX_SECONDS="1"))
    sys.executable = ""
    loader = Pdfingest(os.path.join(tmp, "docs"), "p", "caps")
    out = {"loaded": loader.load_pdfs()}
    for key in ("prefix", "exec_prefix", "base_prefix", "base_exec_prefix"):
        setattr(sys, key, os.path.join(tmp, "nowhere"))
    loader.collection_name = "none"
    try:
        loader.load_pdfs()
    except RuntimeError as e:
        out["refused"] = str(e)
    out["collections"] = [c.name for c in loader.client.client.list_collections()]
    os.environ["VH_PDF_WORKERS"] = "0"
    loader.data_directory = os.path.join(tmp, "good")
    out["here"] = loader.load_pdfs()
    return out


def test_loads_in_a_daemonic_pool_worker_of_an_embedded_runtime(tmp_path):
    import multiprocessing

    docs = tmp_path / "docs"
    docs.mkdir()
    make_pdf(docs / "a.pdf", ["Alpha capability text"])
    pdfs.prev_loop_pdf(docs / "b.pdf")
    make_pdf(docs / "c.pdf", ["Gamma capability text"])
    (tmp_path / "good").mkdir()
    make_pdf(tmp_path / "good" / "a.pdf", ["Alpha capability text"])
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        out = pool.apply_async(load_in_a_daemonic_worker, (str(tmp_path),)).get(timeout=120)
    assert out["loaded"] == 2
    assert out["refused"].startswith("the PDF loader's reading process could not start: no Python interpreter")
    assert out["refused"].endswith("set VH_PDF_WORKERS=0 to read the files in this process instead, where no bound "
                                   "but the file size and the text holds")
    assert "caps" in out["collections"] and "none" not in out["collections"] and out["here"] == 1
