// One lock per in-process vector store, shared by every module of the process.
//
// A LangChain FAISS store changes in steps: `add_*` puts the vectors into the
// index, then the documents into the docstore, then the positions into its id
// map; `delete` and `save_local` walk the same three parts. A search that runs
// between two steps meets a position the id map lacks (KeyError), and a save
// writes a pair of files that disagree. So every add, delete, search and save
// of such a store runs under the store's own lock.
//
// The lock is a `threading.RLock`: waiting for it releases the GIL, and a
// holder may call another locked operation (a save inside an add's scope).
// Each module links its own copy of the kit, so the locks live in a table of
// the interpreter (keyed by the store's identity, holding a weak reference to
// it), not in a module's variables: every module finds the same lock for the
// same store. A child process made by fork starts with a table of its own, so
// a lock held by a parent's thread at the fork never blocks the child.
#pragma once

#include "vh/core.hpp"
#include "vh/locks.hpp"

#include <optional>

namespace vh {

// The lock of `store`, made on first use: the same `threading.RLock` for the
// same object for as long as it lives, whichever module asks. TypeError for an
// object that takes no weak references.
py::object store_lock(py::handle store);

// True for a LangChain FAISS store (it has an `index`, a `docstore` and an
// `index_to_docstore_id` map).
bool is_faiss_store(py::handle store);

// Holds `store_lock(store)` for a scope when `store` is a LangChain FAISS
// store; any other store (Chroma, Milvus: clients that keep their own
// consistency) is not locked. Hold it around the whole of a check and the
// write it guards (ids already stored, then the add). Never hold a native
// mutex (`GilMutex`) while taking it.
class StoreHold {
public:
    explicit StoreHold(py::handle store);
    // Waits at most `timeout_s` seconds for the lock (at exit, where the holder
    // may be a thread that never gets to release it).
    StoreHold(py::handle store, double timeout_s);
    StoreHold(const StoreHold&) = delete;
    StoreHold& operator=(const StoreHold&) = delete;
    // False only when the store's lock was not taken within the timeout.
    bool held() const { return !hold_ || hold_->held(); }

private:
    std::optional<LockHold> hold_;
};

}  // namespace vh
