// What the two chat-model factories (modelmint, modelmintlite) share: the
// singleton class with its client cache, the per-provider model defaults,
// the temperature rule, and building a client under the logged guard.
//
// Compiled into each factory module separately: modules never link against
// one another.
#pragma once

#include "vh/kit.hpp"

#include <functional>
#include <optional>
#include <string>

namespace mint {

inline constexpr const char* OLLAMA_DEFAULT_MODEL = "gemma3:27b";
inline constexpr const char* OLLAMA_DEFAULT_URL = "http://127.0.0.1:11434";

// The configuration key naming a provider's model, and the model used when
// that key is unset. An unknown provider gets the default provider's pair.
struct ModelSource {
    const char* config_key;
    const char* fallback;
};
ModelSource model_source(py::handle provider);

// Bind the factory's load-time imports in the module, in this order:
// `ChatOpenAI`, `Localmodel`, `load_config`. Any failure fails the import.
void import_clients(vh::Module& m);

// The builder of the factory class `Modelmint`: a plain class with the
// singleton constructor and `_instance`. The caller adds `_CACHE`, the rest
// of its state and `get_llm_model`, then builds it.
vh::ClassBuilder singleton_class(vh::Module& m, const std::string& doc);

// The `_CACHE` of the module's `Modelmint`, found by name at call time and
// used as any mapping (`key in cache`, `cache[key]`): whatever a caller put
// there answers as it would to Python code, errors included.
py::object cache();
// True, with `client` set, when the cache holds `key`.
bool cached(py::handle key, py::object& client);

// The client of `key`, made once: `make` (which builds and stores it, as
// `build_logged` or `store` do) runs under the kit's once-only lock of that
// key, and only when the cache still lacks the key once the lock is held.
// Concurrent first callers of one key wait for the one construction and take
// its client; after a failed one the next caller makes it again; callers of
// different keys never wait on one another.
py::object made_once(py::handle key, const std::function<py::object()>& make);

// The module's `logger`, read at call time (a command-line block may rebind it).
py::object logger();

// True when a temperature may go with `model`: it is not a text whose
// lower-case form starts with one of the restricted prefixes.
bool temperature_allowed(py::handle model);

// The environment variable `name`, "" when unset.
py::object env_text(const char* name);

// `text` with every occurrence of `secret`, and every long enough head or
// tail of it, replaced by "***" (linear in both sizes).
std::string redact(std::string text, const std::string& secret);

// Build a client and store it under `key`. An ordinary exception is logged at
// error level as `failure_prefix` and its text (with `secret` redacted) and
// raised again unchanged; nothing is stored then.
py::object build_logged(py::handle key, const char* failure_prefix, const std::string& secret,
                        const std::function<py::object()>& build);

// Store `client` under `key` and return it.
py::object store(py::handle key, py::object client);

}  // namespace mint
