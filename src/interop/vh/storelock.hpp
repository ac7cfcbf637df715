// One lock per in-process vector store, shared by every module of the process.
//
// A LangChain FAISS store changes in steps: `add_*` puts the vectors into the
// index, then the documents into the docstore, then the positions into its id
// map; `delete` walks the same three parts. A search that runs between two
// steps meets a position the id map lacks (KeyError), and a save writes a pair
// of files that disagree. So every add, delete, search and save of such a
// store runs under the store's own lock.
//
// The lock is a reader-writer lock. Searches and saves only read the store:
// they hold it side by side, so a search never waits for a save (which reads
// the index for as long as its files take). Adds and deletes hold it alone:
// they wait for the searches and saves under way, and new searches wait for a
// waiting write, except while a save holds the lock (a search then goes in
// beside the save rather than wait for the save and the write in turn). A save
// that would start lets a waiting write go first. A thread that holds the
// lock may take it again in any form (a read inside its own write, a second
// read); a thread that reads and then asks to write waits for the other
// readers, and a second thread that does so meanwhile is refused with
// RuntimeError (each would wait for the other for good). Waiting releases the
// GIL and lets a signal through on the main thread (`wait_until`): a waiter
// ended by Ctrl-C (or by its timeout) leaves the lock as if it had never
// come (a waiting write no longer holds searches back; a reader that asked to
// write keeps its read). Nesting holds on one thread only: code under a hold
// that hands work on the same store to another thread and waits for it may
// wait for good (that thread waits behind any waiting write). Each write gives the store a new version, which a read can see (a
// save whose store has not changed since a save already in place writes
// nothing).
//
// Each module links its own copy of the kit, so the locks live in a table of
// the interpreter (keyed by the store's identity, holding a weak reference to
// it), not in a module's variables: every module finds the same lock for the
// same store. A child process made by fork starts with a table of its own, so
// a lock held by a parent's thread at the fork never blocks the child.
//
// A store served by a client (Chroma, Milvus) keeps its own consistency, but a
// write that first asks which ids are stored (to refuse them, or to take the
// old records out) is two calls: two threads writing one id both see it free.
// Such a write holds the lock of its collection, kept in a second table of
// the interpreter under what names the collection (its database and name),
// not under the LangChain object, of which a provider may make several for
// one collection. These locks hold within one process only.
#pragma once

#include "vh/bounded.hpp"
#include "vh/core.hpp"
#include "vh/locks.hpp"

#include <functional>
#include <optional>

namespace vh {

// The lock of `store` as a Python object, made on first use (the same lock for
// the same object for as long as it lives, whichever module asks), for code
// that must hold it across calls of its own: `acquire(blocking=True,
// timeout=-1)` and `release()` hold it alone (as a write), `acquire_shared`
// and `release_shared` beside other readers (as a search); each returns
// whether the lock was taken. TypeError for an object that takes no weak
// references.
py::object store_lock(py::handle store);

// True for a LangChain FAISS store (it has an `index`, a `docstore` and an
// `index_to_docstore_id` map).
bool is_faiss_store(py::handle store);

// What names the collection a LangChain store of a client writes to, as a
// tuple: ("chroma", collection id) for a Chroma store, ("milvus", connection,
// collection name) for a Milvus store; None for any other store.
py::object collection_key(py::handle store);

// The one `threading.RLock` of the collection `key` names (a hashable value,
// as `collection_key` gives), made on first use, the same for every module of
// the process; a forked child starts with fresh ones.
py::object collection_lock(py::handle key);

// The tags of StoreHold's forms.
struct ForWrite {};
struct ForRead {};
struct ForSave {};

// Holds the lock of `store` for a scope when `store` is a LangChain FAISS
// store; any other store (Chroma, Milvus: clients that keep their own
// consistency) is not locked. Hold it around the whole of a check and the
// write it guards (ids already stored, then the add). Never hold a native
// mutex (`GilMutex`) while taking it.
class StoreHold {
public:
    // Alone: anything that changes the store, or whose effects are not known.
    explicit StoreHold(py::handle store);
    // A write's check and the write it guards: a LangChain FAISS store's own
    // lock, the collection's lock for a Chroma or Milvus store, nothing for
    // any other store.
    StoreHold(py::handle store, ForWrite);
    // Alone, waiting at most `timeout_s` seconds for the lock (at exit, where
    // the holder may be a thread that never gets to release it).
    StoreHold(py::handle store, double timeout_s);
    // Beside other readers: a search, or any look that changes nothing.
    StoreHold(py::handle store, ForRead);
    // Beside other readers, for as long as the files of a save take: lets a
    // waiting write go first; `timeout_s` (when not negative) bounds the wait.
    StoreHold(py::handle store, ForSave, double timeout_s = -1);
    ~StoreHold();
    StoreHold(const StoreHold&) = delete;
    StoreHold& operator=(const StoreHold&) = delete;
    // False only when the store's lock was not taken within the timeout.
    bool held() const { return held_ && (!hold_ || hold_->held()); }
    // The lock held (an object that lives at least as long as the hold, the
    // same for every hold of one store; null when nothing is locked) and the
    // store's version when it was taken: the pair changes with every write.
    py::handle lock() const { return lock_; }
    unsigned long long version() const { return version_; }

private:
    void take(py::handle store, int mode, double timeout_s);
    std::optional<LockHold> hold_;  // a collection's lock
    PyObject* lock_ = nullptr;      // owned: a FAISS store's lock
    int mode_ = 0;
    bool held_ = true;
    unsigned long long version_ = 0;
};

// Searches and writes of a LangChain FAISS store with the embedding done
// before the store's lock is taken: an embedding service (often remote, 20 to
// 200 ms a call) never holds up the store's other users, and only the work on
// the index runs under the lock. The results are those of the store's own
// calls (`similarity_search`, `similarity_search_with_score`, `add_texts`,
// `add_documents`), which embed and then do the same work by vector. A store
// that lacks LangChain's embedding steps (`_embed_query`, `_embed_documents`)
// is called as it is, under its lock.

// `similarity_search_with_score(query, **kw)` (pairs) or, without
// `with_scores`, `similarity_search(query, **kw)` (documents). `prepare`, when
// given, runs under the lock before the search and may change `kw` (bounds
// that depend on what the index holds now); when it returns false nothing is
// searched and the result is an empty list.
py::object faiss_search(py::handle store, py::handle query, py::dict kw, bool with_scores,
                        const std::function<bool(py::dict&)>& prepare = nullptr);

// `add_texts(texts, metadatas, ids)`: the ids of the stored records.
// `under_lock`, when given, runs under the lock before the records are added
// (a check of the ids already stored, a delete of the records replaced):
// whatever it sees still holds when the records go in. It may raise; then
// nothing is added. The vectors are checked before it runs: one per text,
// each of the index's dimension (ValueError naming both dimensions), so a
// write the index would refuse changes nothing.
py::object faiss_add_texts(py::handle store, py::handle texts, py::handle metadatas, py::handle ids,
                           const std::function<void()>& under_lock = nullptr);

// The vectors of `texts` by the store's own document embedding (what
// `add_texts` would store), no lock held. `timeout_s` (when it bounds, see
// `is_bound`) bounds the wait for the call, whatever the client: the call
// runs on `lane` (a `call_lane`; a fresh one when none) and a TimeoutError
// comes at the bound (see vh/bounded.hpp). Where the embeddings client also
// sends each request with a timeout of the caller's (LangChain's
// OpenAI-compatible clients: a `request_timeout` setting, and keywords of
// `embed_documents` passed on to the request), each try it makes waits at
// most `timeout_s` divided by its tries (`max_retries` + 1), so that a call
// given up on ends soon after the bound. RuntimeError when the count of
// vectors differs from the count of texts.
py::list faiss_embed_texts(py::handle store, py::handle texts, double timeout_s = -1,
                           py::handle lane = py::handle());
// The same, bounded by a caller's `Deadline` (vh/bounded.hpp): its wait for
// the lane and for the call end at `by`; each try's share is of `by.bound_s`.
py::list faiss_embed_texts(py::handle store, py::handle texts, const Deadline& by, py::handle lane = py::handle());

// `add_texts` with the vectors made already (`faiss_embed_texts`): the
// store's `add_embeddings` under its lock, `under_lock` first.
py::object faiss_add_embedded(py::handle store, py::handle texts, py::handle vectors, py::handle metadatas,
                              py::handle ids, const std::function<void()>& under_lock = nullptr);

// `add_documents(documents, ids=ids)`: `ids` None takes the documents' own
// ids when any has one, and a fresh one (uuid4) for each document without.
py::object faiss_add_documents(py::handle store, py::handle documents, py::handle ids,
                               const std::function<void()>& under_lock = nullptr);

// `delete(ids)` whole or not at all: under the store's lock every id of `ids`
// (a sequence of ids; an id named twice counts once) is checked against the
// id map and the docstore before anything is removed, so a delete that fails
// leaves index, id map and docstore as they were. An id the map does not
// hold is refused as LangChain's `delete` refuses it (ValueError "Some
// specified ids do not exist in the current store. Ids not found: ..."), as
// is one whose row has no document in the docstore. Then the rows leave the
// index, the documents the docstore, and the id map is numbered again, as
// LangChain's `delete` leaves them. Returns True; an empty `ids` deletes
// nothing, None is refused ("No ids provided to delete.").
py::object faiss_delete(py::handle store, py::handle ids);

}  // namespace vh
