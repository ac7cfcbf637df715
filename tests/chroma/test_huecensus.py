"""The Chroma collection describer, on an embedded store and from the command line against a server."""
import ast
import logging
import os
import subprocess
import sys

import pytest

from tests.chroma_fixtures import clean_env
from varnholt.chroma import huecensus
from varnholt.vectorstores.providers.huelink import ChromaDBClient

TAG = "sentence-transformers_all-MiniLM-L6-v2"


def parse(out):
    """{first line: (the next four lines, the metadata)} per printed block."""
    blocks = {}
    for block in out.strip("\n").split("\n\n"):
        lines = block.splitlines()
        assert len(lines) == 6 and lines[5].startswith("  Full Metadata: ")
        blocks[lines[0]] = (lines[1:5], ast.literal_eval(lines[5].split(": ", 1)[1]))
    return blocks


def test_describes_every_collection(local_client, capsys, caplog, chroma_env):
    caplog.set_level(logging.INFO, logger="varnholt.chroma.huecensus")
    local_client.client.create_collection(
        "pdfs", metadata={"description": "Papers", "source": "folder", "created_by": "", "n": 2})
    local_client.as_vectorstore(org_id="acme").add_texts(["one", "two"], ids=["1", "2"])
    assert huecensus.describe_collections(persist_directory="ignored") is None
    out = capsys.readouterr().out
    blocks = parse(out)
    assert blocks["Collection: pdfs"] == (
        ["  Item Count: 0", "  Description: Papers", "  Source: folder", "  Created By: "],
        {"created_by": "", "description": "Papers", "n": 2, "source": "folder"})
    assert blocks[f"Collection: acme_memory__{TAG}"] == (
        ["  Item Count: 2", "  Description: No description provided", "  Source: Unknown source",
         "  Created By: Unknown creator"], {})
    assert out.startswith("\nCollection: ") and len(blocks) == 3
    messages = [r.getMessage() for r in caplog.records]
    assert messages[0] == "Found 3 collections" and len(messages) == 1 + 3 * 6
    # A listing of bare names gives the same output.
    names = [c.name for c in local_client.client.list_collections()]
    chroma_env.setattr(local_client.client, "list_collections", lambda: names)
    huecensus.describe_collections("x")
    assert parse(capsys.readouterr().out) == blocks


def test_refuses_a_non_text_folder_before_anything(chroma_env, capsys):
    for bad in (None, 3):
        with pytest.raises(TypeError, match=r"Argument 'persist_directory' has incorrect type \(expected str"):
            huecensus.describe_collections(bad)
    assert ChromaDBClient._instance is None and capsys.readouterr().out == ""


def test_command_line_against_a_server(chroma_server, tmp_path):
    env = clean_env(CHROMA_URL=chroma_server.url, VARNHOLT_CONFIG=str(tmp_path / "none.toml"))
    (tmp_path / "none.toml").write_text("")
    for cmd in ([os.path.join(os.path.dirname(sys.executable), "varnholt-huecensus")],
                [sys.executable, "-m", "varnholt", "huecensus"]):
        run = subprocess.run(cmd, capture_output=True, text=True, timeout=60, env=env, cwd=tmp_path)
        assert run.returncode == 0, run.stderr
        assert f"\nCollection: worldrecall__{TAG}\n  Item Count: " in run.stdout
        assert "collections" in run.stderr and "Found " in run.stderr
    assert not (tmp_path / "brightcask").exists()
