// varnholt.cache.stashfront: the caching layer between the memory tiers and
// the stores.
//
// - `_LRU`: the query cache (bounded, least recently used, with a lifetime).
// - `_FlushThread`: a write-behind thread ("VSFlush", "KGFlush") whose loop
//   is C++; producers append under a short lock and return.
// - `CachingVectorProvider`: read-through, write-behind wrapper of a vector
//   store provider, with a shadow index of recent writes (read-your-writes).
// - `CachingKGraph`: wrapper of a knowledge graph whose fact writes go through
//   a durable DuckDB outbox.
//
// The shadow index, the cache bookkeeping and the scope test are native
// (src/kernels); the files beside this one bind them to the Python objects
// they serve, one concern each: querycache.cpp (`_LRU`), flushthread.cpp
// (`_FlushThread`), exithooks.cpp (the exit steps of the flush threads),
// vectorwrap.cpp (`CachingVectorProvider`, `_LocalDoc`), graphwrap.cpp
// (`CachingKGraph`), common.cpp (what several of them share).
#include "common.hpp"

VH_MODULE(stashfront, m) {
    for (const char* name : {"atexit", "hashlib", "json", "logging", "os", "threading", "time", "dataclasses", "typing"})
        m.set(name, py::module_::import(name));
    m.set("duckdb", py::module_::import("duckdb"));
    m.set("_np", py::module_::import("numpy"));
    m.set("Document", vh::import_attr("langchain_core.documents", "Document"));
    m.set("Config", vh::import_attr("varnholt.utils.config", "Config"));
    m.set("MemoryMetadata", vh::import_attr("varnholt.agents.memory.types", "MemoryMetadata"));
    m.set("SearchFilter", vh::import_attr("varnholt.agents.memory.types", "SearchFilter"));
    m.make_logger();

    // In this order: each file's names as the module has always listed them.
    stashfront::register_querycache(m);
    stashfront::register_flushthread(m);
    stashfront::register_exithooks(m);
    stashfront::register_vectorwrap(m);
    stashfront::register_graphwrap(m);
}
