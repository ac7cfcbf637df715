// Pieces shared by the memory tiers built on Recallbase (compiled into each
// tier's module; modules never link against one another).
#pragma once

#include "vh/kit.hpp"

#include <string>

namespace recallops {

// Refuses (the provider's own ValueError) an organisation id under which the
// configured vector-store provider can store nothing, before anything is
// made: a tier's writes would otherwise be acknowledged and then fail in the
// background. Providers without the check accept every id.
void check_org_for_store(py::handle org_id);

// The metadata that `provider`'s store is to hold for a tier's document of
// `text`: its `check_document` answer (a new dict, with NumPy scalars as
// the Python values they equal) or `metadata` itself. A value the store cannot hold is
// refused here, at the call, with the provider's TypeError or ValueError,
// before anything is written or staged: the caching layer would otherwise
// acknowledge the write and its flush be refused in the background. A
// provider without the check (or none at all) accepts everything.
py::dict metadata_for_store(py::handle provider, py::handle text, py::dict metadata);

// Binds what every tier module looks up at call time (`Path`, `Config` and
// `Recallbase`, so that a test can replace them) and returns the base class.
py::object bind_tier_names(vh::Module& m);

// Path of the data root: `data_dir` when given and not empty, else the
// configuration's DATA_DIR ("./data" by default). Uses the calling module's
// `Path` and `Config`.
py::object data_root(py::handle data_dir);

// Current UTC time as ISO-8601 text with its +00:00 offset.
py::object utc_now_iso();

// The role level of a stored item (0 when absent); false when it does not
// convert to an integer.
bool role_level_of(py::handle metadata, long long& level);

// True when `metadata` holds `key` equal to `value`.
bool meta_equals(py::handle metadata, const char* key, py::handle value);

// Documents of `docs` that pass `keep`, in order, each text once: a tier's
// id is a digest of its prefix and the text, so one text is one item (the
// shadow index and a provider that keeps its own ids may both return it).
template <class F>
py::list keep_if(py::handle docs, F&& keep) {
    py::list out;
    py::set seen;
    for (auto d : docs) {
        py::object meta = vh::getattr_or(d, "metadata", py::none());
        if (!keep(meta)) continue;
        py::object text = vh::getattr_or(d, "page_content", py::none());
        if (seen.contains(text)) continue;
        seen.add(text);
        out.append(d);
    }
    return out;
}

// Texts (`page_content`) of documents, in order.
py::list texts_of(py::handle docs);

// The scored form of ranked documents: (Document, similarity) pairs, best
// first. The providers rank but do not all score (the Chroma provider matches
// words), so the similarity is taken from the rank: 1 / (1 + rank).
py::list rank_scored(py::handle docs);

// `search(...)` results: pairs when `with_scores`, else texts.
inline py::object search_result(py::handle docs, bool with_scores) {
    return with_scores ? py::object(rank_scored(docs)) : py::object(texts_of(docs));
}

}  // namespace recallops
