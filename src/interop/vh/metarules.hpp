// What a store can hold in a document's metadata, checked before a write is
// acknowledged.
//
// The caching layer acknowledges a document before its flush thread writes it;
// a value the store refuses would then be refused in the background forever.
// Each vector-store provider therefore states its store's rules
// (`check_document`), and the caching layer and the memory tiers ask it
// before anything is staged. This header walks a metadata mapping against such
// rules and against the rules of the system's own code, which every provider
// shares:
//
// - NumPy integer, 16/32/64-bit float, bool and str scalars become the Python
//   int, float, bool and str they equal, wherever they stand (also inside
//   lists, tuples and dicts; a container that held one is replaced by a new
//   plain list, tuple or dict). Nothing else is converted.
// - "role_level", when present, must read as a role level, as the caching
//   layer's scope test and the tiers read it: an int (a bool too), a finite
//   float (cut toward zero), or the text of a whole number in base 10.
//
// A store saved with pickle (`MetaRules::pickled`) holds a value only if
// pickle can save it and another program can load it again: pickle writes a
// class or function by its module and name, so every class or function a
// value pickles by reference, and the value's own class, must be importable
// by name, not defined in the program's main script (`__main__`,
// `__mp_main__`) nor in a module the import system cannot find under its name
// (a module object made at run time, a file loaded from outside the import
// path). One such value would make the whole saved folder unreadable for
// every other program.
//
// A refused value raises TypeError (a type the store cannot hold) or
// ValueError (a value of a held type that the store cannot hold as it is),
// naming the key, where inside the value, and the value's type, never the
// value itself.
#pragma once

#include "vh/core.hpp"

#include <string>

namespace vh {

struct MetaRules {
    // The store's name in messages ("Chroma").
    const char* store = "the store";
    // What the store holds, for the message of a refused type (may be null).
    const char* holds = nullptr;
    // Keys must be str (a subclass too), also those of nested mappings.
    bool str_keys = false;
    // Every text (keys, values, items) must have a UTF-8 form: no lone surrogate.
    bool utf8 = false;
    // Floats must be finite: NaN and the infinities are refused.
    bool finite = false;
    // The ints the store holds (bool aside).
    enum class Ints { Any, Signed64, Json64 } ints = Ints::Any;
    // Chroma's shape: a value is None, a bool, an int, a float, a str, or a
    // non-empty list whose items are all of one of the exact types str, int,
    // float and bool; nothing else, nothing nested.
    bool flat = false;
    // With `flat`: at most this many keys whose value is a scalar other than
    // None, and at most `max_list_items` items in all the lists together (0:
    // no bound).
    Py_ssize_t max_entries = 0;
    Py_ssize_t max_list_items = 0;
    // A type (or tuple of types) the store holds as it is, unchecked; empty
    // for none (Chroma's SparseVector).
    py::handle opaque;
    // Why a str key is refused (a reserved name), or null when it is held.
    const char* (*key_problem)(py::handle key) = nullptr;
    // The store is saved with pickle, for any program to load (FAISS): each
    // key and value must pickle, with every class and function it refers to
    // by name importable by another program (TypeError otherwise).
    bool pickled = false;
};

// The metadata the store is to hold for one document: None when it holds
// `metadata` (a mapping, or None) as it is, else a new dict in its place (the
// caller's mapping, and every container in it, stays untouched). Applies the
// system's own rules and then `rules` (null: the system's rules only).
py::object check_metadata(py::handle metadata, const MetaRules* rules);

// The document's text: TypeError unless it is a str; with `rules->utf8`,
// ValueError for a lone surrogate.
void check_text(py::handle text, const MetaRules* rules);

// True when the str `s` holds a lone surrogate (a text with no UTF-8 form).
bool has_lone_surrogate(py::handle s);

// Length of the UTF-8 form of the str `s` (surrogates counted as 3 bytes).
Py_ssize_t utf8_length(py::handle s);

// "metadata key 'k'", the key's repr shortened for messages.
std::string metadata_key_text(py::handle key);


}  // namespace vh
