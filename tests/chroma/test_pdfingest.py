"""The PDF loader: chunking, keywords, reading PDF files, the folder load into
Chroma and the command line."""
import json
import logging
import random
import re
import subprocess
import sys
from datetime import datetime, timedelta, timezone

import pytest

from tests.chroma.conftest import store_env
from tests.chroma.pdfs import make_damaged_pdf, make_pdf, make_rc4_pdf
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
