// The ids a caller hands to a write or a delete of stored records: one reader
// for every writer (the vector-store base, the factory's document store, the
// caching layer), so that an id no store can take is refused at the call,
// before anything is staged, queued or written.
#pragma once

#include "vh/core.hpp"

namespace vh {

struct IdRules {
    // A None or empty-text item stands for "no id given here": the caller
    // makes one (the caching layer's deterministic ids). Otherwise refused.
    bool holes = false;
    // The same id twice in one write is refused (ValueError).
    bool unique = false;
    // The most UTF-8 bytes an id may hold (0: no bound); a longer one is
    // refused (ValueError) with its length and the bound.
    long long max_bytes = 0;
};

// The most UTF-8 bytes of an id that every store of the system holds: Milvus
// keys its records by a VARCHAR field of this length (LangChain makes it so).
constexpr long long kPortableIdBytes = 65535;

// One id: the text itself (a str subclass becomes the plain str it equals),
// else TypeError "<where> has incorrect type (expected str, got <type>)".
py::str id_text(py::handle id, const std::string& where);

// An id text of more than `max_bytes` UTF-8 bytes: ValueError "<where>
// ('abc'...) is 70000 bytes long (UTF-8); an id holds at most 65535".
void id_within(py::handle id, long long max_bytes, const std::string& where);

// The ids of a write of `count` records (`what` names them for messages:
// "documents", "texts"), given as the argument `name`:
// - None stays None;
// - a list, a tuple or another sequence (not a text, bytes or bytearray: a
//   text is not read as a list of one-letter ids) becomes a new list of its
//   items, each read by `id_text` ("Item 2 of 'ids' has incorrect type
//   (expected str, got int)"), holes (None, "") kept as they are when the
//   rules allow them;
// - anything else: TypeError "Argument 'ids' has incorrect type (expected a
//   list of str, got <type>)".
// More or fewer ids than records: ValueError saying which ("More ids (3)
// than documents (2): give one id per document, or none").
py::object write_ids(py::handle ids, Py_ssize_t count, const char* what, IdRules rules = {},
                     const char* name = "ids");

// The ids of a delete, given as the argument `name`: None stays None; a text
// is one id (as Chroma reads it: `delete("X")` deletes "X", never the ids
// "X"'s letters name); a list, tuple or other sequence becomes a new list of
// its items, each read by `id_text`, each id once (first-seen order: a store
// that deletes one id twice fails half-way, or refuses the call). TypeError
// for anything else.
py::object delete_ids(py::handle ids, const char* name = "ids");

}  // namespace vh
