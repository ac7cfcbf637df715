"""The PDF loader: chunking, keywords, reading PDF files, the folder load into
Chroma and the command line."""
import json
import logging
import os
import random
import re
import subprocess
import sys
import threading
import zlib
from datetime import datetime, timedelta, timezone

import pytest

from tests.chroma.conftest import store_env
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
    # No HF_TOKEN configured: the variable stays unset and the load goes on.
    done = run_cli(tmp_path, DATA_DIR=str(data), CHROMA_COLLECTION_NAME="capabilities")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "Total chunks stored: 1"
    assert lines[1:3] == ["", "Available collections:"]
    at = lines.index("\tName: capabilities")
    assert lines[at + 1] == "\tItem Count: 1"
    assert lines[at + 2].startswith("\tMetadata: {") and "'description': 'Documents from capabilities directory'" in lines[at + 2]
    assert "Initialized Pdfingest with data_directory: " + str(data / "capabilities") in done.stderr

    missing = run_cli(tmp_path, DATA_DIR=str(data))
    assert missing.returncode != 0
    assert "TypeError: Argument 'collection_name' has incorrect type (expected str, got NoneType)" in missing.stderr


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
}


@pytest.mark.parametrize("name, make, reason", NOT_FILES.values(), ids=NOT_FILES.keys())
def test_only_regular_files_are_read(loader, tmp_path, caplog, name, make, reason):
    stored, errors = load_between_good_files(loader, tmp_path, caplog, lambda docs: make(str(docs / name)))
    assert stored == {}
    assert errors == ["Failed to parse PDF %s: %s" % (tmp_path / "docs" / name, reason)]


def bomb(docs):
    # 8 MB of zeros in an inline image, 8 KB compressed: quick to read
    # without a bound, so the bound's effect shows in the test.
    content = b"BT /F1 12 Tf 40 800 Td (Beta) Tj ET\nBI /W 1 /H 1 /BPC 8 /CS /G ID " + bytes(8 << 20) + b" EI\n"
    make_stream_pdf(docs / "b.pdf", content, flate=True)


def lzw_bomb(docs):
    # A 3 KB LZW stream that decodes to 1.1 MB, mostly blank lines.
    make_stream_pdf(docs / "b.pdf", b"BT /F1 12 Tf 40 800 Td (Beta) Tj ET\n", lzw_run=1500)


# Case -> (the setting, its value in the test, the bad file's maker, what the error line says).
BOUNDS = {
    "Flate bomb": ("VH_PDF_MAX_INFLATE_MB", "1", bomb, "decompressed streams hold more than VH_PDF_MAX_INFLATE_MB=1"),
    "LZW bomb": ("VH_PDF_MAX_INFLATE_MB", "0.5", lzw_bomb,
                 "decompressed streams hold more than VH_PDF_MAX_INFLATE_MB=0.5"),
    "large page": ("VH_PDF_MAX_PAGE_MB", "0.01", lambda d: make_pdf(d / "b.pdf", ["Beta " * 3000]),
                   "page 1 holds 0.0 MB of content streams, more than VH_PDF_MAX_PAGE_MB=0.01"),
    "pages": ("VH_PDF_MAX_PAGES", "2", lambda d: make_pdf(d / "b.pdf", ["Beta", "Beta", "Beta"]),
              "3 pages, more than VH_PDF_MAX_PAGES=2"),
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


@pytest.mark.parametrize("cut", [0, 4], ids=["whole", "without its checksum"])
def test_files_within_the_bounds_read_as_before(loader, tmp_path, monkeypatch, cut):
    # A stream inflated piece by piece under the budget gives what PyPDF2
    # gives on its own, also when the stream is cut short (it keeps what
    # inflates); the text after the image shows the stream was inflated whole.
    rnd = random.Random(3)
    image = bytes(rnd.randrange(0x40) for _ in range(40_000))
    content = b"BI /W 1 /H 1 /BPC 8 /CS /G ID " + image + b" EI\nBT /F1 12 Tf 40 800 Td (Beta) Tj ET\n"
    path = str(make_stream_pdf(tmp_path / "b.pdf", content, flate=True, cut=cut))
    monkeypatch.setenv("VH_PDF_MAX_INFLATE_MB", "1")
    from PyPDF2 import PdfReader

    assert PdfReader(path).pages[0].extract_text() == "Beta"
    assert [c["text"] for c in loader._parse_and_chunk_pdf(path)] == ["Beta"]


def test_lzw_within_the_bound_reads_as_before(loader, tmp_path, monkeypatch):
    monkeypatch.setenv("VH_PDF_MAX_INFLATE_MB", "1.1")
    path = str(make_stream_pdf(tmp_path / "b.pdf", b"BT /F1 12 Tf 40 800 Td (Beta) Tj ET\n", lzw_run=1400))
    assert [c["text"] for c in loader._parse_and_chunk_pdf(path)] == ["Beta"]


def test_a_bound_far_beyond_any_file_bounds_nothing(loader, tmp_path, monkeypatch):
    monkeypatch.setenv("VH_PDF_MAX_PAGES", "9" * 40)
    monkeypatch.setenv("VH_PDF_MAX_FILE_MB", "inf")
    path = str(make_pdf(tmp_path / "a.pdf", ["Alpha"]))
    assert [c["text"] for c in loader._parse_and_chunk_pdf(path)] == ["Alpha"]


@pytest.mark.parametrize("value", ["0", "-1", "lots", "nan", "2.5"])
def test_a_bound_that_does_not_parse_is_refused(loader, monkeypatch, value):
    monkeypatch.setenv("VH_PDF_MAX_PAGES", value)
    with pytest.raises(ValueError, match="^VH_PDF_MAX_PAGES must be a number above 0, got '%s'$" % value):
        loader._parse_and_chunk_pdf("any.pdf")
    make_pdf(os.path.join(loader.data_directory, "a.pdf"), ["Alpha"])
    with pytest.raises(ValueError, match="VH_PDF_MAX_PAGES"):
        loader.load_pdfs()
    assert "caps" not in [c.name for c in loader.client.client.list_collections()]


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
