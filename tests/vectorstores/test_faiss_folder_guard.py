"""What keeps a FAISS writer from saving over what it never held: files a load cut down that no copy keeps yet are
not replaced until a copy exists (or they left the folder); a path that now leads to another folder than the one
the process loaded or saved (a link re-pointed, a relative path after chdir) is not saved into; the lock file is no
more open than the folder and a refusal names it and its holder; and a copy's temporary that a killed load left is
cleared by later loads and saves, while a live one stays."""
import errno
import fcntl
import logging
import os
import pathlib
import pwd
import re
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

import pytest
from langchain_community.vectorstores import FAISS
from langchain_core.embeddings import DeterministicFakeEmbedding

from tests.vectorstores.test_faiss_folders import pair_texts
from tests.vectorstores.test_faiss_foreign_files import files_of, mixed, warnings_of

EMB = DeterministicFakeEmbedding(size=8)
LOGGER = "varnholt._interop_probe"


# ---------------------------------------------------------------------------
# Files a load cut down, and no copy of them
# ---------------------------------------------------------------------------

def no_room_for_copies(monkeypatch):
    """Every copy of the files as found fails as on a full disk; saves still have room."""
    real = tempfile.mkdtemp

    def mkdtemp(*args, **kwargs):
        if str(kwargs.get("prefix", "")).startswith(".faiss-keep-"):
            raise OSError(errno.ENOSPC, "No space left on device")
        return real(*args, **kwargs)

    monkeypatch.setattr(tempfile, "mkdtemp", mkdtemp)


@pytest.fixture
def clock(monkeypatch):
    """A clock that stands still until the test moves it (the package reads time.monotonic)."""
    now = {"s": 1000.0}
    monkeypatch.setattr(time, "monotonic", lambda: now["s"])
    return now


def copy_fails(monkeypatch, code, during=None):
    """Every copy of the files as found fails with `code` (after calling `during`); returns the list of tries."""
    tries, real = [], tempfile.mkdtemp

    def mkdtemp(*args, **kwargs):
        if str(kwargs.get("prefix", "")).startswith(".faiss-keep-"):
            tries.append(1)
            if during:
                during()
            raise OSError(code, os.strerror(code))
        return real(*args, **kwargs)

    monkeypatch.setattr(tempfile, "mkdtemp", mkdtemp)
    return tries


def kept_path(message):
    return shlex.split(message[message.index("e.g. ") + 5:message.rindex(")")])[3]


@pytest.mark.parametrize("recovery", ["room made", "copied by hand", "files moved away"])
def test_files_a_load_cut_down_are_not_saved_over_until_a_copy_of_them_exists(tmp_path, caplog, monkeypatch,
                                                                              recovery):
    from varnholt._interop_probe import faiss_claim, faiss_load, faiss_save

    folder = mixed(tmp_path)  # LangChain loads it; the package pairs nothing of it
    found = files_of(folder)
    no_room_for_copies(monkeypatch)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    loaded = faiss_load(FAISS, str(folder), EMB)
    assert any("could not be copied aside" in w and "copy them before the folder is saved again" in w
               for w in warnings_of(caplog)), warnings_of(caplog)
    loaded.add_texts(["written after"], ids=["w"])
    # Every write and every save is refused, naming the folder, why no copy was made and how to make one.
    for call in (lambda: faiss_claim(str(folder)), lambda: faiss_save(loaded, str(folder))):
        with pytest.raises(RuntimeError) as refused:
            call()
        message = str(refused.value)
        assert message.startswith(f"Cannot write the FAISS index at '{os.path.realpath(folder)}': a load dropped")
        assert "No space left on device" in message and "until a copy exists no save replaces them" in message
        kept = re.search(r"cp -a '[^']+' '([^']+)'", message).group(1)
    assert files_of(folder) == found
    assert not os.path.exists(kept)
    if recovery == "room made":
        monkeypatch.undo()  # the next write makes the copy
    elif recovery == "copied by hand":
        subprocess.run(["cp", "-a", str(folder), kept], check=True)
    else:
        shutil.move(folder, tmp_path / "elsewhere")
    faiss_save(loaded, str(folder))
    assert pair_texts(folder) == ["written after"]
    assert files_of(tmp_path / "elsewhere" if recovery == "files moved away" else kept) == found


def test_a_full_disk_is_not_written_again_at_every_refused_write(tmp_path, monkeypatch, clock):
    from varnholt._interop_probe import faiss_claim, faiss_load

    folder = mixed(tmp_path)
    tries, room = [], {"blocks": 0}
    real_mkdtemp, real_statvfs = tempfile.mkdtemp, os.statvfs

    def mkdtemp(*args, **kwargs):
        if str(kwargs.get("prefix", "")).startswith(".faiss-keep-"):
            tries.append(1)
            raise OSError(errno.ENOSPC, "No space left on device")
        return real_mkdtemp(*args, **kwargs)

    def statvfs(path):
        got = real_statvfs(path)
        return os.statvfs_result((*tuple(got)[:3], room["blocks"], room["blocks"], *tuple(got)[5:]))

    monkeypatch.setattr(tempfile, "mkdtemp", mkdtemp)
    monkeypatch.setattr(os, "statvfs", statvfs)
    faiss_load(FAISS, str(folder), EMB)
    first = len(tries)
    for _ in range(3):
        with pytest.raises(RuntimeError, match="No space left on device"):
            faiss_claim(str(folder))
    assert len(tries) == first  # the disk is still full: the last try's answer stands
    room["blocks"] = 1 << 30  # room made
    with pytest.raises(RuntimeError, match="No space left on device"):
        faiss_claim(str(folder))
    assert len(tries) > first


@pytest.mark.parametrize("why", ["something at the copy's path", "a limit free space does not show"])
def test_a_failed_copy_is_tried_again_only_when_something_changed(tmp_path, monkeypatch, clock, why):
    from varnholt._interop_probe import faiss_claim, faiss_load

    folder = mixed(tmp_path)
    # (A file-size limit or a quota fails the copy while the file system shows room.)
    tries = copy_fails(monkeypatch, errno.EACCES if why == "something at the copy's path" else errno.EFBIG)
    faiss_load(FAISS, str(folder), EMB)
    with pytest.raises(RuntimeError) as refused:
        faiss_claim(str(folder))
    kept = kept_path(str(refused.value))
    if why == "something at the copy's path":
        os.mkdir(kept)  # a copy by hand begins
        with pytest.raises(RuntimeError):
            faiss_claim(str(folder))
    first = len(tries)
    for _ in range(3):  # nothing changed since the last try
        with pytest.raises(RuntimeError):
            faiss_claim(str(folder))
    assert len(tries) == first
    if why == "something at the copy's path":
        (pathlib.Path(kept) / "index.faiss").write_bytes(b"")  # the copy by hand goes on
    else:
        clock["s"] += 5
    with pytest.raises(RuntimeError):
        faiss_claim(str(folder))
    assert len(tries) > first


def test_a_write_call_beside_the_copy_of_a_save_is_refused_and_copies_nothing(tmp_path, monkeypatch, clock):
    from varnholt._interop_probe import faiss_claim, faiss_load, faiss_save

    folder = mixed(tmp_path)
    beside = []

    def write_call():  # on another thread while the save copies the files (run here, where it is certain)
        try:
            faiss_claim(str(folder))
            beside.append("accepted")
        except RuntimeError as refused:
            beside.append(str(refused))

    armed = []
    tries = copy_fails(monkeypatch, errno.ENOSPC, during=lambda: armed and not beside and write_call())
    store = faiss_load(FAISS, str(folder), EMB)
    loaded, armed[:] = len(tries), [1]
    clock["s"] += 5
    with pytest.raises(RuntimeError, match="No space left on device"):
        faiss_save(store, str(folder))
    assert len(beside) == 1 and "a load dropped records from its files" in beside[0], beside
    assert len(tries) == 2 * loaded  # the save's own try (as the load's): none beside it


def test_the_copy_command_in_the_message_is_quoted_for_the_shell(tmp_path, monkeypatch):
    from varnholt._interop_probe import faiss_claim, faiss_load

    folder = mixed(tmp_path / "bob's $(touch made)")
    no_room_for_copies(monkeypatch)
    faiss_load(FAISS, str(folder), EMB)
    with pytest.raises(RuntimeError) as refused:
        faiss_claim(str(folder))
    message = str(refused.value)
    words = shlex.split(message[message.index("e.g. ") + 5:message.rindex(")")])
    assert words[:3] == ["cp", "-a", str(folder)] and words[3].startswith(str(folder) + ".kept-"), message


# ---------------------------------------------------------------------------
# A path that now leads to another folder
# ---------------------------------------------------------------------------

BLUE = ["blue 0", "blue 1"]
GREEN = ["green 0", "green 1", "green 2"]


def repointed(tmp_path, monkeypatch, shape):
    """The path a process uses for the folder "blue/idx", and a step that makes it lead to "green/idx"."""
    def relink(link, target):
        os.remove(link)
        os.symlink(target, link)

    if shape == "link to the folder":
        link = tmp_path / "idx"
        os.symlink(tmp_path / "blue" / "idx", link)
        return str(link), lambda: relink(link, tmp_path / "green" / "idx")
    if shape == "link to a parent":
        link = tmp_path / "current"
        os.symlink(tmp_path / "blue", link)
        return str(link / "idx"), lambda: relink(link, tmp_path / "green")
    monkeypatch.chdir(tmp_path / "blue")
    return "idx", lambda: monkeypatch.chdir(tmp_path / "green")


@pytest.mark.parametrize("shape", ["link to the folder", "link to a parent", "relative path after chdir"])
def test_a_path_that_now_leads_to_another_folder_is_not_saved_into(tmp_path, monkeypatch, shape):
    from varnholt._interop_probe import faiss_claim, faiss_load, faiss_save

    for name, texts in (("blue", BLUE), ("green", GREEN)):
        FAISS.from_texts(texts, EMB, ids=texts).save_local(str(tmp_path / name / "idx"))
    blue = tmp_path / "blue" / "idx"
    path, repoint = repointed(tmp_path, monkeypatch, shape)
    store = faiss_load(FAISS, path, EMB)
    store.add_texts(["blue 2"], ids=["blue 2"])
    faiss_save(store, path)
    faiss_save(store, str(blue))  # the same folder under another spelling
    repoint()
    store.add_texts(["blue 3"], ids=["blue 3"])
    for call in (lambda: faiss_claim(path), lambda: faiss_save(store, path)):
        with pytest.raises(RuntimeError) as refused:
            call()
        message = str(refused.value)
        assert message.startswith(f"Cannot write the FAISS index at '{tmp_path / 'green' / 'idx'}': the path "
                                  f"'{path}' now leads to another folder than the one this process loaded or saved "
                                  f"through it ('{blue}')"), message
        assert "Load the index again (restart this process)" in message
    assert pair_texts(tmp_path / "green" / "idx") == sorted(GREEN)
    assert not os.path.exists(tmp_path / "green" / ".idx.faiss-lock")  # nothing claimed there either
    faiss_save(store, str(blue))  # the folder it loaded is still written
    assert pair_texts(blue) == sorted(BLUE + ["blue 2", "blue 3"])
    # A load through the path takes the folder it now leads to.
    other = faiss_load(FAISS, path, EMB)
    other.add_texts(["green 3"], ids=["green 3"])
    faiss_save(other, path)
    assert pair_texts(tmp_path / "green" / "idx") == sorted(GREEN + ["green 3"])


def blue_and_green(tmp_path):
    for name, texts in (("blue", BLUE), ("green", GREEN)):
        FAISS.from_texts(texts, EMB, ids=texts).save_local(str(tmp_path / name / "idx"))
    return tmp_path / "blue" / "idx", tmp_path / "green" / "idx"


@pytest.mark.parametrize("how", ["a path never used before (a setting changed at run time)",
                                 "a relative spelling never used before, after a chdir",
                                 "the same path, through which another store loaded the other folder"])
def test_a_store_is_not_saved_into_another_folders_index(tmp_path, monkeypatch, how):
    from varnholt._interop_probe import faiss_load, faiss_save

    blue, green = blue_and_green(tmp_path)
    if how.startswith("a path never"):
        store = faiss_load(FAISS, str(blue), EMB)
        path = str(green)
    elif how.startswith("a relative"):
        monkeypatch.chdir(tmp_path / "blue")
        store = faiss_load(FAISS, "idx", EMB)
        monkeypatch.chdir(tmp_path / "green")
        path = "../green/idx"
    else:
        link = tmp_path / "current"
        os.symlink(tmp_path / "blue", link)
        path = str(link / "idx")
        store = faiss_load(FAISS, path, EMB)
        os.remove(link)
        os.symlink(tmp_path / "green", link)
        faiss_load(FAISS, path, EMB)
    store.add_texts(["blue 2"], ids=["blue 2"])
    with pytest.raises(RuntimeError) as refused:
        faiss_save(store, path)
    assert str(refused.value).startswith(f"Cannot write the FAISS index at '{green}': it holds files other than the "
                                         "ones this index was loaded from or last saved as"), str(refused.value)
    assert pair_texts(green) == sorted(GREEN)
    faiss_save(store, str(blue))  # the folder it came from is still written
    assert pair_texts(blue) == sorted(BLUE + ["blue 2"])


def test_a_save_refused_into_another_folders_index_keeps_no_lock_there(tmp_path):
    from varnholt._interop_probe import faiss_load, faiss_save

    blue, green = blue_and_green(tmp_path)
    store = faiss_load(FAISS, str(blue), EMB)
    with pytest.raises(RuntimeError, match="holds files other than"):
        faiss_save(store, str(green))
    fd = os.open(green, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)  # its own writer may write it
    finally:
        os.close(fd)


def test_the_folder_moved_and_a_link_pointed_at_it_again_is_still_written(tmp_path):
    from varnholt._interop_probe import faiss_claim, faiss_load, faiss_save

    blue, _ = blue_and_green(tmp_path)
    link = tmp_path / "current"
    os.symlink(tmp_path / "blue", link)
    path = str(link / "idx")
    store = faiss_load(FAISS, path, EMB)
    faiss_save(store, path)  # the writer's claim is held on the folder
    os.rename(tmp_path / "blue", tmp_path / "blue2")
    os.remove(link)
    os.symlink(tmp_path / "blue2", link)
    store.add_texts(["blue 2"], ids=["blue 2"])
    faiss_claim(path)
    faiss_save(store, path)
    assert pair_texts(tmp_path / "blue2" / "idx") == sorted(BLUE + ["blue 2"])


def test_a_refused_save_keeps_no_lock_on_the_folder_it_found(tmp_path, run_python):
    from varnholt._interop_probe import faiss_load, faiss_save

    blue, green = blue_and_green(tmp_path)
    store = faiss_load(FAISS, str(blue), EMB)
    faiss_save(store, str(blue))
    os.rename(tmp_path / "blue", tmp_path / "blue.old")
    os.rename(tmp_path / "green", tmp_path / "blue")
    with pytest.raises(RuntimeError, match="its files changed"):
        faiss_save(store, str(blue))
    os.rename(tmp_path / "blue", tmp_path / "green")  # the mistake undone
    os.rename(tmp_path / "blue.old", tmp_path / "blue")
    r = run_python(
        "from langchain_community.vectorstores import FAISS\n"
        "from langchain_core.embeddings import DeterministicFakeEmbedding\n"
        "from varnholt._interop_probe import faiss_claim, faiss_load\n"
        f"faiss_load(FAISS, {str(green)!r}, DeterministicFakeEmbedding(size=8))\n"
        f"faiss_claim({str(green)!r})\n")
    assert r.returncode == 0, r.stderr[-2000:]  # green's own writer may write it
    faiss_save(store, str(blue))  # and blue's still writes blue


# ---------------------------------------------------------------------------
# The lock file
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("folder_mode, lock_mode", [(0o700, 0o600), (0o750, 0o640), (0o755, 0o644)])
@pytest.mark.parametrize("lock_file", ["made by the claim", "left 0666 by an earlier writer"])
def test_the_lock_file_is_no_more_open_than_the_folder(tmp_path, folder_mode, lock_mode, lock_file):
    from varnholt._interop_probe import faiss_claim

    folder = tmp_path / "idx"
    FAISS.from_texts(BLUE, EMB, ids=BLUE).save_local(str(folder))
    os.chmod(folder, folder_mode)
    lock = tmp_path / ".idx.faiss-lock"
    if lock_file != "made by the claim":
        lock.touch()
        os.chmod(lock, 0o666)
    was = os.umask(0o022)
    try:
        faiss_claim(str(folder))
    finally:
        os.umask(was)
    assert stat.S_IMODE(os.stat(lock).st_mode) == lock_mode
    if os.geteuid() == 0 and folder_mode == 0o700:  # another user can no more open it than read the folder
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                os.setuid(65534)
                try:
                    open(lock).close()
                except PermissionError:
                    code = 0
            finally:
                os._exit(code)
        assert os.waitpid(pid, 0)[1] == 0


def test_a_file_linked_at_the_lock_files_name_is_not_narrowed(tmp_path):
    from varnholt._interop_probe import faiss_claim

    folder = tmp_path / "idx"
    FAISS.from_texts(BLUE, EMB, ids=BLUE).save_local(str(folder))
    os.chmod(folder, 0o700)
    other = tmp_path / "shared.txt"
    other.touch()
    os.chmod(other, 0o666)
    os.link(other, tmp_path / ".idx.faiss-lock")
    faiss_claim(str(folder))
    assert stat.S_IMODE(os.stat(other).st_mode) == 0o666


HOLD = r"""
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY if os.path.isdir(sys.argv[1]) else os.O_RDWR | os.O_CREAT, 0o600)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""


@pytest.mark.parametrize("held", ["lock file", "folder"])
def test_a_busy_refusal_names_the_lock_and_its_holder(tmp_path, held):
    from varnholt._interop_probe import faiss_claim

    folder = tmp_path / "idx"
    FAISS.from_texts(BLUE, EMB, ids=BLUE).save_local(str(folder))
    lock = tmp_path / ".idx.faiss-lock"
    target = lock if held == "lock file" else folder
    holder = subprocess.Popen([sys.executable, "-c", HOLD, str(target)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        with pytest.raises(RuntimeError) as refused:
            faiss_claim(str(folder))
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
    where = f"the lock file '{lock}'" if held == "lock file" else "the folder itself"
    user = pwd.getpwuid(os.geteuid()).pw_name
    assert str(refused.value).startswith(
        f"Cannot write the FAISS index at '{folder}': another process writes it (process {holder.pid} of user {user} "
        f"holds the writer lock on {where}).")
    faiss_claim(str(folder))  # once the holder has ended


# ---------------------------------------------------------------------------
# A copy's temporary left by a killed load
# ---------------------------------------------------------------------------

# Loads the folder $FOLDER (whose pair the load cuts down) and is killed while it copies the files aside.
KILLED_COPY = r"""
import os, signal
from langchain_community.vectorstores import FAISS
from langchain_core.embeddings import DeterministicFakeEmbedding
from varnholt._interop_probe import faiss_load
os.utime = lambda *a, **k: os.kill(os.getpid(), signal.SIGKILL)  # after the first file is copied
faiss_load(FAISS, os.environ["FOLDER"], DeterministicFakeEmbedding(size=8))
"""


def keep_temporaries(folder):
    return sorted(n for n in os.listdir(folder.parent) if n.startswith(".faiss-keep-"))


def copy_made_elsewhere(folder, caplog):
    """The copy of the folder's files as found, where a load keeps it, made as another load makes it (in a copy of
    the folder elsewhere: the name is a digest of the files)."""
    from varnholt._interop_probe import faiss_load

    probe = folder.parent / "probe" / folder.name
    shutil.copytree(folder, probe)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    faiss_load(FAISS, str(probe), EMB)
    made = re.findall(r"the files as found are kept in '([^']+)'", " ".join(warnings_of(caplog)))
    shutil.move(made[0], folder.parent / os.path.basename(made[0]))


@pytest.mark.parametrize("later", ["load", "save"])
def test_a_copys_temporary_left_by_a_killed_load_is_cleared_but_a_live_one_stays(run_python, tmp_path, caplog,
                                                                                  later):
    from varnholt._interop_probe import faiss_load, faiss_save

    folder = mixed(tmp_path)
    killed = run_python(KILLED_COPY, env={"FOLDER": str(folder)})
    assert killed.returncode == -signal.SIGKILL, killed.stderr[-3000:]
    left = keep_temporaries(folder)
    assert len(left) == 1 and os.listdir(tmp_path / left[0]), left
    copy_made_elsewhere(folder, caplog)  # another load finished the copy
    # Another process is making a copy now, its temporary locked.
    live = tmp_path / ".faiss-keep-idx-live0000"
    live.mkdir()
    holder = subprocess.Popen([sys.executable, "-c", HOLD, str(live)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        if later == "load":
            faiss_load(FAISS, str(folder), EMB)
        else:
            # (as a thread folder saves it: the test process saved the folder before its vectors were swapped)
            faiss_save(FAISS.from_texts(BLUE, EMB, ids=BLUE), str(folder), several_writers=True)
        assert keep_temporaries(folder) == [live.name]
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
