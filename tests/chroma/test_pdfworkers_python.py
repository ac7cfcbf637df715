"""What a caller is told when no Python interpreter can run the PDF loader's
reading processes: what was found where, as found."""
import json
import os
import subprocess
import sys

from tests.chroma.conftest import store_env
from tests.chroma.pdfs import make_pdf

# Loads whose runtime lives under a folder of its own (its prefixes there),
# each with the sys.executable given; prints what each load raised.
LOAD = """
import json, sys
from varnholt.chroma.pdfingest import Pdfingest
docs = sys.argv[1]
for root, sys.executable in json.loads(sys.argv[2]):
    for key in ("prefix", "exec_prefix", "base_prefix", "base_exec_prefix"):
        setattr(sys, key, root)
    try:
        Pdfingest(docs, "p", "caps").load_pdfs()
        print("loaded", flush=True)
    except RuntimeError as e:
        print(e, flush=True)
"""

VERSIONED = "bin/python%d.%d" % sys.version_info[:2]

# sys.executable (under the runtime's folder, or none), the files there
# without an execute bit, and which of the places looked at lack a file.
CASES = {
    "the program's own interpreter and the installation's": ("bin/python3", ["bin/python3", VERSIONED], []),
    "embedded: the installation's only": ("", [VERSIONED], ["bin/python3"]),
}


def test_an_interpreter_this_user_may_not_run_is_named_as_found(tmp_path):
    docs = tmp_path / "docs"
    docs.mkdir()
    make_pdf(docs / "a.pdf", ["Alpha capability text"])
    runs, told = [], {}
    for n, (case, (executable, found, missing)) in enumerate(CASES.items()):
        root = tmp_path / f"runtime{n}"
        (root / "bin").mkdir(parents=True)
        for name in found:
            (root / name).write_text("")
            os.chmod(root / name, 0o644)  # no execute bit: not even root may run it
        runs.append([str(root), str(root / executable) if executable else ""])
        paths = ", ".join(str(root / name) for name in found)
        told[case] = (f"the PDF loader's reading process could not start: no Python interpreter this user may run: "
                      f"sys.executable is {runs[-1][1]!r}; {paths} "
                      f"{'exists but is' if len(found) == 1 else 'exist but are'} not executable for this user "
                      f"(uid {os.getuid()})" +
                      (", and none of " + ", ".join(str(root / name) for name in missing) + " exists"
                       if missing else "") +
                      "; set VH_PDF_WORKERS=0 to read the files in this process instead, where no bound but the "
                      "file size and the text holds")
    done = subprocess.run([sys.executable, "-c", LOAD, str(docs), json.dumps(runs)], env=store_env(tmp_path),
                          cwd=tmp_path, capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stderr[-3000:]
    assert dict(zip(CASES, done.stdout.splitlines())) == told
