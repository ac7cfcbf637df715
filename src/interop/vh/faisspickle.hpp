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
// and a digest of its bytes (a few hundred bytes a document, whatever its
// size). A piece is copied only from a file that carries the token this
// process wrote with it (see below), and only while its bytes still give the
// digest they gave when written: a file another program or another object
// saved since, or one changed in place (a restore, a sync client, a bad
// disk), whatever its times say, is not copied from: every document is
// pickled again.
//
// Each save's pair of files carries one token of its own (16 random bytes,
// new at every save): a trailer of 32 bytes after the end of each file's own
// contents, "VHPAIR01", the token and the length of what comes before it
// (little-endian). Neither reader looks past its own end (`pickle.load` stops
// at the pickle's STOP, `faiss.read_index` at the index's last field), so
// LangChain's `load_local` reads the files as it always did. The token is
// how the package knows a file by its contents: which save wrote it (the
// pieces to copy, the copy a process loaded) and whether two files are one
// pair. (The package never changes a stored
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

constexpr size_t kFaissTokenSize = 16;
constexpr size_t kFaissTrailerSize = 32;

// A fresh token (random bytes from the system, also in a forked child).
std::string new_faiss_token();

// The trailer that ends each file of a pair saved with `token`.
void put_faiss_trailer(CheckedFile& out, const std::string& token);

// The token of a file of a pair, read from its trailer (the open file `fd`,
// its position unchanged, or the file at `path_fs`); false for a file without
// one (written by another program) or where it cannot be read.
bool faiss_token_of_fd(int fd, std::string& token);
bool faiss_token_at(const std::string& path_fs, std::string& token);

// Write the pair of `store` (its `docstore` and `index_to_docstore_id`, read
// now: hold the store's lock for reading) into `out`, without the trailer.
// `previous`: the pair file now in place where the new one will go (a path,
// or None), from which pieces of an earlier save of this store may be copied.
// Returns what the next save may reuse, for `keep_faiss_pair` once the file
// is in place.
py::object write_faiss_pair(CheckedFile& out, py::handle store, py::handle previous);

// The file written by `write_faiss_pair` (its result `written`) is now in
// place, carrying `token`: keep what a later save of `store` may copy from it,
// and let go of what an earlier save kept.
void keep_faiss_pair(py::handle store, py::handle written, const std::string& token);

}  // namespace vh
