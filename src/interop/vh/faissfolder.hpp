// LangChain FAISS folders (index.faiss beside index.pkl, read by
// `FAISS.load_local`): saved as one step by one writing process, loaded as
// one save, with recovery.
#pragma once

#include "vh/core.hpp"

#include <string>

namespace vh {

// The folder that the setting FAISS.INDEX_PATH names, read through the
// caller's configuration object `config` (its `get`) when the caller needs
// the folder; the setting is read here only. The folder is the value's
// text (`str()` of a value that is not text, as a TOML number) with the
// white space around it removed (`str.strip`: the trailing space or the
// line break a hand-written environment file leaves), or None when the value is unset, false (None, "", 0, false, an empty list
// or table) or white space alone. Every reader and writer of that folder
// takes its path from here, so that the folder a process loads is the one it
// saves and claims; what each does without one is its own (the FAISS
// provider falls back to DATA_DIR/faiss_index, a writer saves nothing).
py::object faiss_index_folder(py::handle config);

// Who saves a folder.
enum class FaissWriters {
    // One process: the save claims the folder's writer lock first
    // (`claim_faiss_writer`) and is refused while another process holds it.
    one,
    // Any process, the last save winning: for a folder whose owner rebuilds
    // what a save of another process left out (a thread folder, whose table
    // is the record). No lock is taken.
    several,
};

// Save `store` (a LangChain FAISS store) into the folder `path` with the
// store's `save_local`, keeping LangChain's layout:
// - One step: the store is saved into a fresh folder beside `path`, which
//   then takes the place of `path` in one atomic exchange (a plain rename
//   when `path` does not exist yet); a reader or a process killed at any
//   moment meets the old pair of files or the new pair. Where the exchange
//   is not available the old folder is first renamed aside; a load finds it
//   there should the process end before the new folder is in place.
// - In place where the folder cannot be exchanged (a mount point, a parent
//   folder this process may not write, another file system, a new folder
//   that this process cannot give the old one's owner and group) or holds
//   files besides the index: each file is saved under a temporary name in the
//   folder (a private subfolder ".faiss-save-…") and renamed over its old
//   one; between the two renames the folder holds one new and one old file,
//   which a load brings back to the records both hold. A temporary left by a
//   killed save is removed by the next save (one a live save holds is not).
// - Permissions: each new file takes the old file's mode, group and owner
//   (owner and group where this process may set them; when the group cannot
//   be kept, the group bits are dropped rather than given to another group);
//   a switched folder takes the old folder's mode, group and owner. A file
//   or folder new to the index gets what the process would give it there.
// - A symbolic link to the folder stays a link (its target is replaced).
// - The store's lock is held for reading while the files are written
//   (`StoreHold(store, ForSave{})`): the store's searches go on meanwhile,
//   its adds and deletes wait, so the two files agree and hold what
//   `save_local` would have written at the save's start. Both are written as
//   they are made: the vectors straight from the index through FAISS's
//   callback writer, the pickled pair in `pickle.DEFAULT_PROTOCOL`, piece by
//   piece (faisspickle.hpp): a document pickled by an earlier save of this
//   store is copied from the file that save wrote (known by the token both
//   files of a save end with, each piece checked against its digest) while
//   the same document object stays under its id, and only what the documents
//   held now refer to is named in the file. A save needs no copy of the
//   vectors nor of the documents; what stays beside the store between saves
//   is where each piece lies and its digest (a few hundred bytes a
//   document). Each write, the fsync and the
//   close of each file are checked (a disk that fills, a quota, a file-size
//   limit: the save fails, never installs a file cut short), and the files
//   and folders are synced before and after the switch. A store whose
//   `save_local` is not LangChain's own is saved by that method, holding the
//   store's lock alone.
// - Saves of one folder in this process write one at a time; a save that ran
//   beside one that put the same state of the same store in place meanwhile
//   writes nothing. Never hold the store's lock alone while calling this:
//   every search would wait for the whole save.
// - `lock_wait_s` (when not negative): how long to wait for the store's lock
//   (at exit, where its holder may be a thread that never lets it go);
//   RuntimeError when it is not had in time.
// - `writers` says whether the writer lock is claimed first (see above).
//   The writer's every save (not only its first) is refused when the folder
//   no longer holds the pair this process last loaded or saved there (see
//   `claim_faiss_writer`): checked once the save writes alone, and again
//   right before its files take the old ones' place.
// Every failure raises, `path` keeping its old pair: OSError (of the kind
// the system gave) or RuntimeError, naming the folder; the refusals of
// `claim_faiss_writer` are raised as they are.
void save_faiss_folder(py::handle store, py::handle path, FaissWriters writers = FaissWriters::one,
                       double lock_wait_s = -1);

// Make this process the one that writes the FAISS folder `path` (resolved as
// `save_faiss_folder` resolves it), for the rest of its life: an exclusive
// advisory lock that the kernel lets go when the process ends, however it
// ends. Held on a lock file beside the folder (".<name>.faiss-lock") and on
// the folder itself (each save that puts a new folder in place moves the
// lock onto it), whichever this process may open: a process that cannot
// write the parent folder, or that reaches the same folder (a volume) under
// another parent, still meets the lock. The lock file gets no permission bit
// the folder lacks (its read and write bits; one of this user's that grants
// more is narrowed at each claim and save): whoever may open it can hold the
// lock. RuntimeError naming the folder when another process holds it
// (reading is never refused; the message names the lock file or the folder,
// and the holder's pid and user where /proc/locks tells), or, at this and
// every later call, when the folder no longer holds the pair this process
// last loaded or saved there: another process saved it before this one claimed
// it, or (which the lock does not keep out) another program rewrote it, a
// copy was put over it, another folder was renamed into its place. Saving
// this process's copy would drop what it holds now; the message says what
// was found (each file's token, faisspickle.hpp, whatever its times; its
// stamps only where it carries none and carried none; the folder's), not
// who did it. The folder is known by where `path` (as spelled, normalised)
// led when this process loaded, claimed or saved through it: where the same
// path now leads to another folder (a link re-pointed, a relative path after
// a chdir; not the same folder renamed), every claim and save through it is
// refused likewise, before anything is taken or made there. A store is known
// by the pair it was loaded from or last saved as (wherever it lies now): a
// save of it into a folder holding another pair is refused, as is one into a
// folder replaced; a refused save keeps no lock on the folder it found. And
// while a load dropped records from the files in the folder and no copy of
// them could be made (`load_faiss_folder`), every claim and save (one beside
// a save of another thread too) is refused until it exists (or the files are
// no longer in the folder), trying the copy again every few seconds, or
// sooner when what lies where the copy belongs changed, or, after a lack of
// space, there is room for it; one try at a time. After
// the first success, a call is a table lookup and reads
// the two files' stamps and trailers (a save of this process running now
// checks for itself). A forked child does not inherit the claim: its own
// claim is refused while the parent lives. Where the platform has no such
// locks, the claim takes none (only the check of the folder remains).
void claim_faiss_writer(py::handle path);

// Whether this process holds the writer claim of the folder `path` already
// (`claim_faiss_writer` or a save made it); takes nothing. False in a forked
// child, which never inherits a claim.
bool holds_faiss_writer(py::handle path);

// Load the folder `path` as one save: the folder is opened once and both
// files are read through that handle (a save that exchanges the folder
// meanwhile cannot hand over one file of each save), each refused before it
// is read when untrusted (`require_trusted_stat` on what was opened), then
// the store is built as `FAISS.load_local` builds it: the vectors with
// `faiss.read_index` (streamed from the open file), the pickled (docstore,
// index_to_docstore_id),
// and `faiss_cls(embeddings, index, docstore, index_to_docstore_id,
// **kwargs)` (`kwargs`: a dict, or a null handle for none). A folder left
// half-switched (`path` gone, the new or old folder beside it) is put back
// first. Two files of two saves (an in-place save between its renames: new
// vectors, the old document file) are read as the previous save whole, its
// vectors from the second name that save keeps for them in its temporary,
// or, where it kept none (no hard links), as the interrupted save whole, its
// document file from that temporary; with a warning. Two files carrying
// the tokens of two saves are never paired by position; where one file
// carries no token (another program rewrote it), the pair counts as one
// save only while its map pairs every vector with a document.
// A pair of files that disagree (vectors without a document, or ids
// without a vector) is read again when a save replaced the files in place
// meanwhile; a pair that still disagrees is brought down to what it can
// pair for certain (`reconcile_faiss_store`), with a warning on `logger`.
// The files stay as they are; with `FaissWriters::one` (whose next save
// replaces them) the two files read are first copied, as found, into
// "<name>.kept-<digest of both>" beside the folder (inside it where its
// parent cannot be written), once per distinct pair, and the warning says
// where (or that no copy could be made: then the two files are held open and
// no claim or save of the folder goes ahead until a copy exists, see
// `claim_faiss_writer`). Temporaries of copies that killed loads left are
// removed (a live one is locked), as every save removes them too. With `FaissWriters::one` the
// process remembers which pair it loaded (each file's token and stamps),
// for the check of `claim_faiss_writer` and of every save. Returns the store.
py::object load_faiss_folder(py::handle faiss_cls, py::handle path, py::handle embeddings, py::handle logger,
                             FaissWriters writers = FaissWriters::one, py::handle kwargs = py::handle());

// Only the first step of `load_faiss_folder`: put back a folder left
// half-switched (warning on `logger`); true when one was put back.
bool recover_faiss_folder(py::handle path, py::handle logger);

// Bring a loaded LangChain FAISS store down to the records it can pair for
// certain: where the id map was made for these very vectors (an entry for
// each position, no id twice), each position whose id has its document; a
// map of any other shape cannot tell a vector from its neighbour, and nothing
// is kept. A warning on `logger` names `where`, the counts and the ids
// dropped. True when the store was changed.
bool reconcile_faiss_store(py::handle store, const std::string& where, py::handle logger);

}  // namespace vh
