// What the vector-store base class and the factory's document store share:
// telling the LangChain store kinds apart, finding ids a store already holds,
// and writing metadata filters in the form each store accepts.
#pragma once

#include "vh/kit.hpp"

#include <functional>

namespace vhvs {

// The Chroma collection behind a LangChain Chroma store, or a null object.
py::object chroma_collection(py::handle store);

// True for a LangChain FAISS store (an index, a docstore and the id map).
bool is_faiss(py::handle store);

// The number of records to ask a Chroma collection for, for a search of `k`:
// a k up to kChromaPlainK as given (no extra call), a larger one bounded by
// what the collection holds (its `count`; 0 when it is empty). Chroma refuses
// a count beyond what its client takes (OverflowError for 2**32), and a count
// beyond what is stored finds nothing more.
constexpr long long kChromaPlainK = 10000;
long long chroma_bounded_k(py::handle coll, long long k);

// The ids given for a write of `count` records (`what`: "documents",
// "texts"), read by the kit's `write_ids`: a list (or other sequence) of
// exactly text items, one per record, with no id twice. None stays none.
py::object checked_ids(py::handle ids, Py_ssize_t count, const char* what = "documents");

// The documents of a write as the provider's store can hold them: each
// document's text and metadata go through `provider.check_document`, which
// refuses (TypeError, ValueError naming the key) before anything changes; a
// document whose metadata it converts (NumPy scalars) is replaced in the list
// by a copy holding the converted dict. The caller's documents never change.
py::list checked_documents(py::handle provider, py::handle documents);

// The metadatas of an `add_texts` write of `texts`, checked the same way: the
// given object when nothing is converted (or `provider` has no
// `check_document`), else a new list.
py::object checked_metadatas(py::handle provider, py::handle texts, py::handle metadatas);

// The ids of a write of `documents` given none: None when no document carries
// an id, else each document's own id and a fresh one (uuid4) for a document
// without, checked as given ids are.
py::object own_ids(py::handle documents);

// True for a LangChain Milvus store whose key is the caller's text id (its
// `auto_id` false, as the Milvus provider makes them): a record written
// there without an id is refused, and LangChain's own `add_texts` then
// switches the store to ids of Milvus's making for good, which its
// collection cannot hold either.
bool needs_ids(py::handle store);

// `count` fresh ids (uuid4 texts), as LangChain's stores give a record
// written without one.
py::list fresh_ids(size_t count);

// Writes `texts` with `metadatas` (a list of as many mappings or Nones)
// under `ids` (a checked list) to a LangChain Chroma or Milvus store, with
// the vectors made before any lock is taken (the store's own embedding, as
// its `add_texts` makes them): an embedding service holds up only its
// caller. Then, under the lock of the collection (`StoreHold` for a write),
// `under_lock(take_out)` runs (the check of ids already stored, which may
// raise: nothing is written then; with `take_out` true it also takes out the
// records to be replaced) and the vectors are written.
//
// Chroma: one upsert (two, as LangChain's `add_texts` writes records with
// and without metadata apart); `take_out` is false.
// Milvus: the vectors and ids are first checked against the collection's
// fields (the vectors' dimension, the id field's length, as its insert
// would refuse them: ValueError, nothing written). A write that may replace
// (`replace`) is Milvus's own upsert, which puts each new record in the
// place of the old one in one step (a refused upsert changes nothing), in
// LangChain's batches of 1,000 records; `take_out` is false then. Where the
// store offers no upsert (a release of LangChain without it) or has no
// collection yet, `take_out` is `replace` and the records go in by insert.
//
// Returns the ids written, or a null object, with nothing done, for any
// other store (FAISS, a store of no known kind, a Milvus store with several
// embeddings or a sparse one, a Chroma store whose embedding cannot be
// called apart): the caller writes through the store's own add then.
py::object add_embedded(py::handle store, const py::list& texts, const py::list& metadatas, py::handle ids,
                        bool replace, const std::function<void(bool take_out)>& under_lock);

// The ids of `ids` (a list of texts) that `store` already holds, in order.
py::list existing_ids(py::handle store, py::handle ids);

// A Milvus expression that selects the records whose primary key `field`
// is one of `ids` (texts, or whole numbers for an integer key; an id named
// twice is written once): `field in ["...", ...]`. Every id is written the
// way Milvus's parser reads it back exactly, on milvus-lite and on a server
// alike: in double quotes, with the quote, the backslash, line feed and
// carriage return escaped, and every other character as it is (outside
// ASCII, control characters: JSON's \uXXXX escapes are refused by
// milvus-lite). Ids reach an expression only through this.
py::str milvus_ids_expr(py::handle field, py::handle ids);

// The ids a delete names, read in place: the first positional argument, else
// the keyword `ids`, by the kit's `delete_ids` (one text is one id; anything
// but a sequence of texts is refused with TypeError before anything is
// deleted). A delete that names no ids is left as it is.
void read_delete_ids(py::list& args, py::dict& kwargs);

// A delete of the records `store` holds under `ids` (a list of texts), as
// the replace of a write takes them out: on FAISS whole or not at all
// (`vh::faiss_delete`), elsewhere the store's own `delete`.
py::object delete_stored(py::handle store, py::handle ids);

// The store's `delete` called with `args` and `kwargs` (the ids read by
// `read_delete_ids`), as one step for the other writers of this process
// (the lock of the store or its collection). On FAISS a delete of ids is
// `delete_stored`: it fails whole, and an id named twice is deleted once.
py::object delete_from(py::handle store, const py::list& args, const py::dict& kwargs);

// ValueError "... already exist ..." naming (some of) the ids.
[[noreturn]] void refuse_existing(py::handle existing);

// The metadata of the records `store` holds under `ids` (a list of texts):
// a dict from id to its metadata mapping (None for a record without one);
// ids it does not hold are left out. Runs under the store's lock (FAISS).
py::dict stored_metadata(py::handle store, py::handle ids);

// Whose record a document is: the metadata keys the memory tiers and the
// caching layer scope it by, "org_id", "user_id" and "scope" (the global
// tier's tag). Ids hash a scope id and the text, and several scopes share a
// store (every organisation on FAISS; a user whose id equals an
// organisation's), so a stored id may be another scope's record.
//
// True when `a` and `b` (metadata mappings, or None) name the same scope: each
// key equal, a missing key and None counting alike.
bool same_scope(py::handle a, py::handle b);

// The scope `metadata` names, for messages: "org=o1 user=u1" ("scope=global";
// "no scope" when it names none).
std::string scope_text(py::handle metadata);

// Where a write or delete whose keywords name the organisation `org_id` (None
// when they name none) lands, when each organisation has a store of its own:
// `org_id` itself when it is a non-empty text, else "global" (the store that
// `get_store` hands out without an organisation). The vector-store base's
// answer to `_destination`; a provider whose organisations share one store
// (FAISS) answers one text for every organisation.
py::str org_destination(py::handle org_id);

// A metadata filter as Chroma accepts it: a mapping with several plain
// top-level keys becomes {"$and": [{k: v}, ...]}; anything else is unchanged.
py::object chroma_where(py::handle filter);

// Does `metadata` meet `filter` (plain equality keys, "$and" of such)?
// Operators this test does not know keep the record (the store decides).
bool metadata_matches(py::handle metadata, py::handle filter);

// A metadata filter for a LangChain FAISS store: a mapping in LangChain's
// operator set ($eq $neq $ne $gt $lt $gte $lte $in $nin $contains, $and $or
// $not, plain values for equality, lists for membership) becomes a callable
// that LangChain applies to each record's metadata. A condition on a key the
// record lacks, or one whose values cannot be compared, does not match; the
// test never raises on a record. An unknown operator is a ValueError here.
// A callable or None is returned unchanged.
py::object faiss_filter(py::handle filter);

// Keywords of a search on a LangChain FAISS store: `k` bounded by the number
// of stored vectors, and with a filter, `fetch_k` = every stored vector and
// the filter as `faiss_filter` gives it. Returns the bounded k (0 for an empty
// store: nothing to search; a k below 1 is passed on as given). The index
// never allocates for more records than it holds.
long long faiss_search_kwargs(py::handle store, long long k, py::handle filter, py::dict& kw);

}  // namespace vhvs
