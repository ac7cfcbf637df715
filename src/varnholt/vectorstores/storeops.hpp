// What the vector-store base class and the factory's document store share:
// telling the LangChain store kinds apart, finding ids a store already holds,
// and writing metadata filters in the form each store accepts.
#pragma once

#include "vh/kit.hpp"

namespace vhvs {

// The Chroma collection behind a LangChain Chroma store, or a null object.
py::object chroma_collection(py::handle store);

// True for a LangChain FAISS store (an index, a docstore and the id map).
bool is_faiss(py::handle store);

// The ids given for a write, checked: a list of exactly text items, one per
// record (`count`), with no id twice. None stays none.
py::object checked_ids(py::handle ids, Py_ssize_t count, const char* name = "ids");

// The ids of `ids` (a list of texts) that `store` already holds, in order.
py::list existing_ids(py::handle store, py::handle ids);

// ValueError "... already exist ..." naming (some of) the ids.
[[noreturn]] void refuse_existing(py::handle existing);

// A metadata filter as Chroma accepts it: a mapping with several plain
// top-level keys becomes {"$and": [{k: v}, ...]}; anything else is unchanged.
py::object chroma_where(py::handle filter);

// Does `metadata` meet `filter` (plain equality keys, "$and" of such)?
// Operators this test does not know keep the record (the store decides).
bool metadata_matches(py::handle metadata, py::handle filter);

}  // namespace vhvs
