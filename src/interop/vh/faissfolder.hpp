// LangChain FAISS folders (index.faiss beside index.pkl, read by
// `FAISS.load_local`) saved as one step and loaded with recovery.
#pragma once

#include "vh/core.hpp"

#include <string>

namespace vh {

// Save `store` (a LangChain FAISS store) into the folder `path` so that a
// reader, or a process killed at any moment, sees the old pair of files or
// the new pair, never one of each: the store is saved into a fresh folder
// beside `path`, which then takes the place of `path` in one atomic exchange
// (a plain rename when `path` does not exist yet). Where the exchange is not
// available the old folder is first renamed aside; a load finds it there
// should the process end before the new folder is in place. The folder keeps
// LangChain's layout and the old folder's permissions; a symbolic link to the
// folder stays a link (its target is replaced). A folder that holds anything
// besides the two files is never replaced: its two files are then replaced
// one after the other, and the rest stays. Errors propagate; `path` is then
// left as it was.
void save_faiss_folder(py::handle store, py::handle path);

// Load the folder `path` with `FAISS.load_local` (`faiss_cls`), refusing an
// untrusted folder first (`require_trusted_faiss_folder`). A folder left
// half-switched (`path` gone, the new or old folder beside it) is put back
// first. A pair of files that disagree (vectors without a document, or ids
// without a vector, as an interrupted in-place save leaves them) is brought
// down to the records both files hold, with a warning on `logger` (the files
// stay as they are until the next save). Returns the store.
py::object load_faiss_folder(py::handle faiss_cls, py::handle path, py::handle embeddings, py::handle logger);

// Only the first step of `load_faiss_folder`: put back a folder left
// half-switched (warning on `logger`); true when one was put back.
bool recover_faiss_folder(py::handle path, py::handle logger);

// Bring a loaded LangChain FAISS store down to the records that both its
// index and its document map hold; a warning on `logger` names `where` and
// the counts. True when the store was changed.
bool reconcile_faiss_store(py::handle store, const std::string& where, py::handle logger);

}  // namespace vh
