// The pickled half of a LangChain FAISS folder (`index.pkl`): the pair
// (docstore, index_to_docstore_id) as `save_local` writes it, with
// `pickle.dump` in the protocol this interpreter writes by default
// (`pickle.DEFAULT_PROTOCOL`), read back by `pickle.load` as equal values.
//
// Pickling every document at every save keeps the interpreter busy the whole
// time (about 5 us a document), and the threads that search meanwhile wait
// for it. So each document is pickled once, as a piece that stands alone
// (it refers to nothing of another document), straight into the file; a
// later save copies the pieces of the documents it still holds, unchanged
// (the same object under the same id), from the file the last save wrote,
// by the system where it can, and pickles only the documents new since.
// What stays in memory between saves is where each piece lies in that file
// (a few hundred bytes a document, whatever its size); a file that is no
// longer the one written (another program saved the folder) is never read:
// every document is pickled again. (The package never changes a stored
// document in place, nor does LangChain's store; a caller that changes one
// after it was saved should replace it instead, or the folder keeps the form
// it had when it was first saved.)
//
// The classes and field names that documents refer to are written once in
// the file, each right before the first piece that refers to it, and only
// those that a document the file holds refers to: a class no longer used by
// any document (its last document deleted) leaves the file, so a program
// without it loads the folder. Only the plain in-memory document store
// (pickled by its class's default reduction, with `_dict` as its only
// attribute) takes this path; any other is pickled whole with `pickle.dump`.
#pragma once

#include "vh/checkedfile.hpp"
#include "vh/core.hpp"

namespace vh {

// Write the pair of `store` (its `docstore` and `index_to_docstore_id`, read
// now: hold the store's lock for reading) into `out`. `previous`: the pair
// file now in place where the new one will go (a path, or None), from which
// pieces of an earlier save of this store may be copied. Returns what the
// next save may reuse, for `keep_faiss_pair` once the file is in place.
py::object write_faiss_pair(CheckedFile& out, py::handle store, py::handle previous);

// The file written by `write_faiss_pair` (its result `written`, the file's
// stamp when the platform gives one) is now in place: keep what a later save
// of `store` may copy from it, and let go of what an earlier save kept.
void keep_faiss_pair(py::handle store, py::handle written, const FileStamp* stamp);

}  // namespace vh
