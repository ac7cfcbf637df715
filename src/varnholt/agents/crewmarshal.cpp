// varnholt.agents.crewmarshal: the hierarchical multi-agent orchestrator.
//
// A planner agent splits a request into four stages; four specialist agents
// (data retrieval, data processing, decision making, output generation) run
// them in order on AutoGen, each with the host's registry tools and, for the
// length of its stage, memory and knowledge-graph tools bound to the
// request's identity.
//
// What AutoGen does that shapes this module:
// - a tool call is executed by the agent that receives it (the stage's
//   controller), so every tool is registered for execution there as well;
// - a stage chat goes on until the assistant answers without a tool call,
//   bounded by `STAGE_TURN_CAP` turns;
// - `update_tool_signature` replaces the agent's model client; the replaced
//   client's connections are closed here, or they would stay open;
// - keys that AutoGen does not know in a model entry reach the OpenAI client
//   and fail, so model entries speak AutoGen's keys (`base_url`, `api_type`).
#include "crewmarshal.hpp"
#include "vh/kit.hpp"
#include "vh/hotpath.hpp"
#include "vh/numbers.hpp"

#include <array>
#include <exception>
#include <string>
#include <vector>

namespace {

// The stage order. Its index i also selects kRoles[i] and kKeywords[i], and the names are the keys
// of the plan, the specialists map and the execution log.
constexpr std::array<const char*, 4> kStages = {"data_retrieval", "data_processing", "decision_making",
                                                "output_generation"};
// System messages of the four stage assistants, in the same order as kStages.
constexpr std::array<const char*, 4> kRoles = {
    "Collect data from tools, search, and memory for downstream processing.",
    "Clean and transform retrieved data into structured insights.",
    "Prioritise actions leveraging memory, knowledge graph, and current goals.",
    "Assemble a final report or user-facing response summarising all outcomes.",
};
// Substrings matched against a tool's lower-cased name and description when tools are placed. The
// first stage in order with a hit wins: "web_report" holds "web", so it goes to data_retrieval
// before "report" is tried. "priorit" covers both prioritise and prioritize.
const std::array<std::vector<const char*>, 4> kKeywords = {{
    {"search", "fetch", "http", "web", "query", "scrape", "vector"},
    {"process", "clean", "summarize", "python", "pandas", "transform"},
    {"plan", "decision", "memory", "graph", "priorit", "evaluate"},
    {"report", "write", "generate", "pdf", "render", "notify"},
}};

// Opening of every planner prompt; it is stored as the class attribute PLAN_PROMPT and read from
// the instance when the plan is made.
const char* const kPlanPrompt =
    "You are the lead coordinator for Varnholt.\n"
    "Summarise the user's objective, then break it into four stages: data_retrieval, data_processing, "
    "decision_making, output_generation.\n"
    "Return a compact JSON object with keys 'data_retrieval', 'data_processing', 'decision_making', "
    "'output_generation'.\n"
    "Each value must be an object containing 'goal' and 'inputs'.\n"
    "The 'inputs' value should be a short natural-language string combining relevant context.\n"
    "If additional loops are needed, describe them under an optional 'notes' field.";
// The planner assistant's system message, given once when the agents are made.
const char* const kPlannerSystem =
    "You are the Varnholt orchestrator. Coordinate specialists using memory and knowledge graph tools.";

// Turns a stage chat may take: tool rounds plus the closing answer.
constexpr int kStageTurnCap = 8;

// Arguments that carry identity: the request sets them, never the model.
constexpr std::array<const char*, 3> kIdentityArgs = {"config", "user_id", "org_id"};

// Names are looked up on the module when called, not when compiled, so names filled in later, such
// as the lazily imported memory classes, resolve on first use.
py::object M(const char* name) { return vh::Module::current().attr(name); }
// The module's `logger` attribute, which the module's set-up creates through make_logger.
py::object logger() { return M("logger"); }
// A new owned reference to the same object, never a copy.
py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// dataclasses.field with the given keyword arguments, for the class fields declared below.
py::object dc_field(py::kwargs kw) { return vh::import_attr("dataclasses", "field")(**kw); }

// An integer argument: an int as it is, another number truncated, the rest refused.
py::object whole(py::handle v, const char* name) {
    // Only an exact int skips conversion; bool, float and int subclasses all go through
    // vh::whole_number, which uses `name` in its error.
    if (PyLong_CheckExact(v.ptr())) return borrow(v);
    return vh::whole_number(v, name);
}

// A result that must be exactly `type` or None.
py::object checked_result(py::object v, PyTypeObject* type) {
    // An exact match or None passes at once; any other value is passed to vh::require_result,
    // which decides what happens to it.
    if (!v.is_none() && Py_TYPE(v.ptr()) != type) vh::require_result(v, type);
    return v;
}

// text[:n] through the sequence protocol: a shorter text comes back whole, a longer one is cut to
// its first n elements.
py::object slice_head(py::handle text, Py_ssize_t n) {
    PyObject* s = PySequence_GetSlice(text.ptr(), 0, n);
    if (!s) vh::throw_python();
    return py::reinterpret_steal<py::object>(s);
}

// The text form of a value: a str as it is, anything else printed.
py::object text_form(py::handle v) { return PyUnicode_CheckExact(v.ptr()) ? borrow(v) : py::object(py::str(v)); }

// json.dumps in the encoder's default form; NumPy numbers and arrays are
// written as numbers, anything else JSON cannot encode goes to `fallback`.
py::object json_text(py::handle value, bool text_fallback) {
    // _json_default raises TypeError for a value it cannot convert, while _json_default_text
    // prints it instead; both write NumPy values as plain numbers and lists.
    py::dict kw;
    kw["default"] = text_fallback ? M("_json_default_text") : M("_json_default");
    return vh::json_dumps(value, kw);
}

// Null means "not a NumPy value". NumPy is only consulted if it is already in sys.modules, so this
// never imports it.
py::object numpy_plain(py::handle o) {
    py::dict modules = vh::import_attr("sys", "modules");
    if (!modules.contains("numpy")) return py::object();
    py::object np = modules["numpy"];
    // A NumPy scalar such as float32(0.5) becomes the Python float 0.5 through item().
    if (vh::isinstance(o, np.attr("generic"))) return o.attr("item")();
    // An array becomes nested Python lists through tolist().
    if (vh::isinstance(o, np.attr("ndarray"))) return o.attr("tolist")();
    return py::object();
}

// ---------------------------------------------------------------------------
// AutoGen model clients
// ---------------------------------------------------------------------------

// Close the HTTP connections of a model client that an agent no longer uses.
void close_model_client(py::handle wrapper) {
    // An agent that had no client replaced nothing, so there is nothing to close.
    if (wrapper.is_none()) return;
    try {
        // Each inner client of the wrapper is closed when it has an `_oai_client` with a `close`;
        // anything missing along the way is skipped, not an error.
        py::object clients = vh::getattr_or(wrapper, "_clients", py::list());
        for (py::handle c : py::list(clients)) {
            py::object inner = vh::getattr_or(c, "_oai_client", py::none());
            if (inner.is_none()) continue;
            py::object close = vh::getattr_or(inner, "close", py::none());
            if (!close.is_none()) close();
        }
    } catch (py::error_already_set& e) {
        // Only ordinary exceptions are swallowed and logged at DEBUG, so a failed close never
        // stops the signature update; interrupts and exits still propagate.
        if (!e.matches(PyExc_Exception)) throw;
        vh::log(logger(), vh::DEBUG, "Closing a replaced model client failed: %s", vh::exception_of(e));
    }
}

// The model client's per-entry settings, when it is AutoGen's own wrapper
// (a list of maps that `create` merges into each request); else null.
py::object client_entries(py::handle agent) {
    py::object client = vh::getattr_or(agent, "client", py::none());
    // Only AutoGen's own wrapper class qualifies; any other client makes update_signature take
    // AutoGen's path.
    if (client.is_none() || !vh::isinstance(client, vh::import_attr("autogen.oai.client", "OpenAIWrapper")))
        return py::object();
    py::object entries = vh::getattr_or(client, "_config_list", py::none());
    // The entries must be an exact list in which every item is a dict; a single other item rejects
    // the whole list.
    if (!PyList_CheckExact(entries.ptr())) return py::object();
    for (py::handle e : entries)
        if (!PyDict_Check(e.ptr())) return py::object();
    return entries;
}

// `update_tool_signature` without its rebuild of the model client: the
// agent's settings change as AutoGen changes them, and the same tool list
// goes into the client's entries, which is all a rebuilt client would
// differ in. (A rebuild costs a new TLS context and leaves the replaced
// client's connections open.) Other clients take AutoGen's path, and the
// client it replaces is closed.
void update_signature(py::handle agent, py::handle sig, py::handle is_remove) {
    // Two paths. With the wrapper's entries reachable, the agent's configuration is rewritten in
    // place and copied into the entries; otherwise AutoGen's update_tool_signature runs and a
    // client it replaced is closed.
    py::object entries = client_entries(agent);
    py::object update = vh::getattr_or(agent, "_update_tool_config", py::none());
    py::object llm_config = vh::getattr_or(agent, "llm_config", py::none());
    // The fast path needs the entries, AutoGen's `_update_tool_config` helper and a non-empty
    // llm_config; lacking any one, AutoGen's own path runs.
    if (entries && !update.is_none() && vh::truthy(llm_config)) {
        py::object updated = update(llm_config, py::arg("tool_sig") = sig, py::arg("is_remove") = is_remove,
                                    py::arg("silent_override") = true);
        agent.attr("llm_config") = updated;
        // The tool list after the change; it is None when the configuration no longer holds tools,
        // as after the last one is removed.
        py::object tools = updated.attr("get")("tools");
        for (py::handle e : entries) {
            if (tools.is_none()) {
                // With no tools left the key is taken out of every entry; an entry that never had
                // it raises KeyError, which is cleared.
                if (PyDict_DelItemString(e.ptr(), "tools") < 0) PyErr_Clear();
            } else
                py::reinterpret_borrow<py::dict>(e)["tools"] = vh::copy_list(tools);
        }
        return;
    }
    py::object before = vh::getattr_or(agent, "client", py::none());
    agent.attr("update_tool_signature")(sig, py::arg("is_remove") = is_remove);
    py::object after = vh::getattr_or(agent, "client", py::none());
    // Compared by identity: the old client is closed only when AutoGen installed a different one.
    if (before.ptr() != after.ptr()) close_model_client(before);
}

// The per-stage tool cap as a C integer: a whole number of any size (one too
// large to hold caps nothing), anything else TypeError.
long long tool_cap(py::handle value) {
    // Used only for the size comparison while placing tools.
    return vh::as_clamped_index(vh::whole_number(value, "max_tools_per_agent"));
}

// ---------------------------------------------------------------------------
// What a request may read of memory
// ---------------------------------------------------------------------------

// The request's security level as a whole number: a decimal text (or an
// integer); anything else, and none, is level 0.
py::object security_level(py::handle identity) {
    // The identity only needs a `get` method; without one the level is None and comes out as 0.
    py::object v = vh::getattr_or(identity, "get", py::none());
    v = v.is_none() ? py::object(py::none()) : v("security_level");
    // An exact int is kept as it is; a bool is not an exact int and is not text, so True gives
    // level 0.
    if (PyLong_CheckExact(v.ptr())) return v;
    if (PyUnicode_Check(v.ptr())) {
        // Base-10 parse of the text: "3" gives 3; the orchestrator's default "system" fails and
        // gives 0, the request default "1" gives 1.
        PyObject* n = PyLong_FromUnicodeObject(v.ptr(), 10);
        if (n) return py::reinterpret_steal<py::object>(n);
        // Only a parse failure (ValueError) falls back to 0; any other error from the parse is
        // raised.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) vh::throw_python();
        PyErr_Clear();
    }
    return py::int_(0);
}

// A one-entry dict, the building block of the filter's $and and $or clauses.
py::dict one(const char* key, py::handle value) {
    py::dict d;
    d[key] = value;
    return d;
}

// A metadata filter of what a caller may read: the caller's own items in the
// caller's organisation, the organisation's items (kept under the system
// user) and global items (which name no user), each at or below `level`.
// Summarisation also never keeps an item of another organisation.
py::object readable_filter(py::handle user, py::handle org, py::handle level) {
    // The system user's id and the global scope's value come from the memory constants module,
    // imported at each call.
    py::object constants = py::module_::import("varnholt.agents.memory.constants");
    py::dict up_to;
    up_to["$lte"] = level;
    // Each branch ends with role_level ≤ level. For user "u1", org "o1", level 2 the first branch
    // is {"$and": [{"user_id": "u1"}, {"org_id": "o1"}, {"role_level": {"$lte": 2}}]}.
    auto all_of = [&](std::initializer_list<py::dict> parts) {
        py::list l;
        for (const py::dict& p : parts) l.append(p);
        l.append(one("role_level", up_to));
        return one("$and", l);
    };
    py::list any;
    any.append(all_of({one("user_id", user), one("org_id", org)}));
    // The organisation's shared items are those stored under the system user's id within the
    // caller's organisation.
    any.append(all_of({one("user_id", constants.attr("SYSTEM_USER_ID")), one("org_id", org)}));
    py::dict absent;
    absent["$exists"] = false;
    // Global items are matched by scope and by having no user_id key at all; this branch has no
    // organisation test.
    any.append(all_of({one("scope", constants.attr("SCOPE_GLOBAL")), one("user_id", absent)}));
    return one("$or", any);
}

}  // namespace

namespace crewmarshal {

// The provider the model settings are built for: `given` when it is
// non-empty text, else the configured LLM_PROVIDER (default "openai"),
// lower-cased.
py::object provider_name(py::handle cfg, py::handle given) {
    // A given non-empty name is returned as given, without lower-casing; only the configured name
    // is lower-cased.
    if (!given.is_none() && vh::truthy(given)) return borrow(given);
    py::object configured = cfg.attr("get")("LLM_PROVIDER", "openai");
    // The configured value must be text before lower() is called on it; anything else is a
    // TypeError naming its type.
    if (!PyUnicode_Check(configured.ptr()))
        vh::type_error("LLM_PROVIDER must be a str, got " + vh::type_name(configured));
    return configured.attr("lower")();
}

// The orchestrator's model settings from the configuration `cfg`, for
// OpenAI (or a compatible endpoint) or Ollama.
py::object build_llm_config(py::handle cfg, py::handle given_provider, py::handle given_model) {
    py::object name = provider_name(cfg, given_provider);
    // An empty model name counts as not given, so the configured or default model is used.
    bool model_given = !given_model.is_none() && vh::truthy(given_model);
    std::string provider = vh::to_string(name);
    // The provider names are compared exactly: "openai" and "ollama" are the two accepted.
    if (provider == "openai") {
        py::object key = cfg.attr("get")("OPENAI_API_KEY", "");
        // A missing or empty key fails before any entry is built.
        if (!vh::truthy(key)) vh::value_error("OPENAI_API_KEY is required for AutoGen OpenAI configuration.");
        py::dict entry;
        entry["model"] = model_given ? borrow(given_model) : cfg.attr("get")("OPENAI_MODEL", "gpt-4o-mini");
        entry["api_key"] = key;
        py::object base = cfg.attr("get")("OPENAI_BASE_URL", "");
        // The base URL is only added when non-empty; it is written under "api_base", which
        // autogen_llm_config renames before AutoGen sees it.
        if (vh::truthy(base)) entry["api_base"] = base;
        // LLM_TIMEOUT goes through Python's int(), so the text "60" gives 60 and 30.5 gives 30; a
        // value int() refuses raises.
        py::object timeout = py::module_::import("builtins").attr("int")(cfg.attr("get")("LLM_TIMEOUT", 120));
        py::list entries;
        entries.append(entry);
        py::dict out;
        out["config_list"] = entries;
        out["timeout"] = timeout;
        return out;
    }
    if (provider == "ollama") {
        // The Ollama settings are read under dotted keys; this branch sets no timeout.
        py::object host = cfg.attr("get")("OLLAMA.HOST", "http://127.0.0.1:11434");
        py::dict entry;
        entry["model"] = model_given ? borrow(given_model) : cfg.attr("get")("OLLAMA.MODEL", "gemma2:9b");
        entry["base_url"] = host;
        // "provider" is renamed to "api_type" by autogen_llm_config, and the Ollama entry also
        // gets "client_host" there.
        entry["provider"] = "ollama";
        py::list entries;
        entries.append(entry);
        py::dict out;
        out["config_list"] = entries;
        return out;
    }
    // Any other name, including a given name in another case such as "OpenAI", ends here with
    // ValueError.
    vh::value_error("Unsupported AutoGen provider '" + vh::str_of(name) + "'. Provide llm_config explicitly.");
}

}  // namespace crewmarshal

namespace {

using crewmarshal::build_llm_config;
using crewmarshal::provider_name;

// The model settings as AutoGen reads them: an entry's "api_base" becomes
// "base_url" and "provider" becomes "api_type" (an Ollama entry also names
// its server as "client_host"); values are kept. Other maps pass unchanged.
py::object autogen_llm_config(py::handle llm_config) {
    // Non-dicts, including False for "no model", are handed to AutoGen unchanged.
    if (!PyDict_Check(llm_config.ptr())) return borrow(llm_config);
    py::dict cfg = py::reinterpret_borrow<py::dict>(llm_config);
    // Without a "config_list" list there is nothing to translate.
    if (!cfg.contains("config_list") || !PyList_Check(py::object(cfg["config_list"]).ptr())) return borrow(cfg);
    py::list entries = cfg["config_list"];
    // A first pass only checks whether any dict entry uses "api_base" or "provider"; if none does,
    // the original object is returned and nothing is copied.
    bool needs = false;
    for (py::handle e : entries)
        if (PyDict_Check(e.ptr()) && (py::reinterpret_borrow<py::dict>(e).contains("api_base") ||
                                      py::reinterpret_borrow<py::dict>(e).contains("provider")))
            needs = true;
    if (!needs) return borrow(cfg);
    py::dict out;
    // A shallow copy of the top level, so the caller's settings stay as they were; only
    // "config_list" is replaced below.
    for (auto item : cfg) out[item.first] = item.second;
    py::list translated;
    for (py::handle e : entries) {
        // Non-dict entries are passed along in place.
        if (!PyDict_Check(e.ptr())) {
            translated.append(e);
            continue;
        }
        py::dict entry;
        for (auto kv : py::reinterpret_borrow<py::dict>(e)) {
            // Non-text keys are copied under their own key; the empty text stands for them, which
            // matches neither rename.
            std::string key = PyUnicode_Check(kv.first.ptr()) ? vh::to_string(kv.first) : std::string();
            // {"model": "m", "api_base": "u"} becomes {"model": "m", "base_url": "u"}. When an
            // entry has both "api_base" and "base_url", whichever comes later in the entry's order
            // is kept.
            if (key == "api_base")
                entry["base_url"] = kv.second;
            else if (key == "provider")
                entry["api_type"] = kv.second;
            else
                entry[kv.first] = kv.second;
        }
        py::object api_type = entry.attr("get")("api_type");
        // Only Ollama entries get "client_host", copied from "base_url" and never overwriting one
        // already present: {"base_url": h, "provider": "ollama"} becomes {"base_url": h,
        // "api_type": "ollama", "client_host": h}.
        if (PyUnicode_Check(api_type.ptr()) && vh::to_string(api_type) == "ollama" && entry.contains("base_url") &&
            !entry.contains("client_host"))
            entry["client_host"] = entry["base_url"];
        translated.append(entry);
    }
    out["config_list"] = translated;
    return out;
}

// Take names out of an agent's function map. AutoGen fails on a name it
// does not hold (its warning is malformed), so only held names are given.
void unregister_functions(py::handle agent, py::handle names) {
    // An agent with no function map is treated as holding nothing.
    py::object held = vh::getattr_or(agent, "function_map", py::dict());
    py::dict removal;
    for (py::handle n : names) {
        // A membership test on the held map; an error from it is raised, not read as absence.
        int found = PySequence_Contains(held.ptr(), n.ptr());
        if (found < 0) vh::throw_python();
        // Each held name is mapped to None in a single call to register_function.
        if (found) removal[n] = py::none();
    }
    // When none of the names is held the call is skipped altogether.
    if (!removal.empty()) agent.attr("register_function")(removal, py::arg("silent_override") = true);
}

// ---------------------------------------------------------------------------
// Tool signatures and registry tools
// ---------------------------------------------------------------------------

py::dict default_parameters() {
    // An object schema with no properties, used for a tool that has no schema of its own.
    py::dict p;
    p["type"] = "object";
    p["properties"] = py::dict();
    p["required"] = py::list();
    return p;
}

// The function-calling form {"type": "function", "function": {"name", "description",
// "parameters"}} used in every signature the agents get.
py::dict tool_signature(py::handle name, py::handle description, py::handle parameters) {
    py::dict fn;
    fn["name"] = name;
    fn["description"] = description;
    fn["parameters"] = parameters;
    py::dict sig;
    sig["type"] = "function";
    sig["function"] = fn;
    return sig;
}

// Used to fall back to the tool's name when its description is empty or missing.
py::object truthy_or(py::handle v, py::handle fallback) { return vh::truthy(v) ? borrow(v) : borrow(fallback); }

// The tool's argument schema, or a null object when it has none or it fails.
py::object tool_schema(py::handle tool, bool* failed) {
    *failed = false;
    // No args_schema, or an empty one: a null result with `failed` left false, meaning the default
    // parameters are used without a log line.
    py::object args_schema = vh::getattr_or(tool, "args_schema", py::none());
    if (!vh::truthy(args_schema)) return py::object();
    // A pydantic v2 model's `model_json_schema` is its `schema` without the deprecation warning.
    py::object schema = vh::getattr_or(args_schema, "model_json_schema", py::none());
    // `schema` is tried only when `model_json_schema` is missing or not callable.
    if (schema.is_none() || !PyCallable_Check(schema.ptr())) schema = vh::getattr_or(args_schema, "schema", py::none());
    // Neither method is callable: treated as no schema, not as a failure.
    if (schema.is_none() || !PyCallable_Check(schema.ptr())) return py::object();
    try {
        return schema();
    } catch (py::error_already_set& e) {
        // An ordinary exception while building the schema sets `failed` and gives null; other
        // exceptions propagate.
        if (!e.matches(PyExc_Exception)) throw;
        *failed = true;
        return py::object();
    }
}

// The names under the schema's "properties", or an empty set.
bool schema_lists(py::handle schema, const char* key) {
    // True only when `schema` is a dict whose "properties" is a dict holding `key`; a null schema
    // or any other shape gives false.
    if (!schema || !PyDict_Check(schema.ptr())) return false;
    PyObject* props = PyDict_GetItemString(schema.ptr(), "properties");
    if (!props || !PyDict_Check(props)) return false;
    // PyDict_GetItemString returns a borrowed pointer and sets no error on a miss.
    return PyDict_GetItemString(props, key) != nullptr;
}

// The schema the model sees: identity arguments taken out (a copy; the
// tool's own schema is left as it is).
py::object model_facing(py::handle schema) {
    // A non-dict schema is passed on unchanged.
    if (!PyDict_Check(schema.ptr())) return borrow(schema);
    bool any = false;
    // When no identity argument is listed the tool's own schema object is returned, with no copy.
    for (const char* k : kIdentityArgs) any = any || schema_lists(schema, k);
    if (!any) return borrow(schema);
    // Both the schema and its properties are copied before removal, so the tool's own schema keeps
    // its identity arguments for the call path.
    py::dict out = py::reinterpret_borrow<py::dict>(schema).attr("copy")();
    py::dict props = py::reinterpret_borrow<py::dict>(out["properties"]).attr("copy")();
    for (const char* k : kIdentityArgs)
        if (props.contains(k)) PyDict_DelItemString(props.ptr(), k);
    out["properties"] = props;
    // "required" is filtered to match: ["query", "user_id"] becomes ["query"]. Non-text items are
    // always kept.
    if (out.contains("required") && PyList_Check(py::object(out["required"]).ptr())) {
        py::list req;
        for (py::handle r : py::list(out["required"])) {
            bool identity = false;
            for (const char* k : kIdentityArgs)
                if (PyUnicode_Check(r.ptr()) && vh::to_string(r) == k) identity = true;
            if (!identity) req.append(r);
        }
        out["required"] = req;
    }
    return out;
}

// The call a registry tool gets from the model: identity arguments the
// model passed are dropped; the request's identity is filled in where the
// tool's schema asks for it.
py::object call_registry_tool(py::object binding, py::dict kwargs) {
    // Identity arguments the model sent are dropped, the identity the tool's schema asks for is
    // filled in from the binding's config_factory, and the tool is invoked with the resulting
    // payload.
    py::object tool = binding.attr("tool");
    py::dict payload;
    py::list dropped;
    for (auto kv : kwargs) {
        bool identity = false;
        for (const char* k : kIdentityArgs)
            if (vh::to_string(kv.first) == k) identity = true;
        if (identity)
            dropped.append(kv.first);
        else
            payload[kv.first] = kv.second;
    }
    // The dropped names are logged by name at WARNING; the call still goes ahead without them.
    if (!dropped.empty())
        vh::log(logger(), vh::WARNING, "Tool '%s': identity arguments from the model ignored: %s", tool.attr("name"),
                dropped);
    bool failed = false;
    py::object schema;
    // A schema that cannot be built or read counts as asking for no identity; the tool is still
    // called with the model's arguments.
    try {
        schema = tool_schema(tool, &failed);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        schema = py::object();
    }
    bool wants_config = false, wants_user = false, wants_org = false;
    try {
        wants_config = schema_lists(schema, "config");
        wants_user = schema_lists(schema, "user_id");
        wants_org = schema_lists(schema, "org_id");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    // config_factory is called only when at least one identity argument is wanted. In this module
    // it is the orchestrator's _tool_config_payload, giving {"configurable": a copy of the
    // request's identity}.
    if (wants_config || wants_user || wants_org) {
        py::object cfg = binding.attr("config_factory")();
        // The whole payload of config_factory is passed as `config`.
        if (wants_config) payload["config"] = cfg;
        // user_id and org_id are taken from the "configurable" map. If the payload is not a dict,
        // or has no such map, only `config` can be filled.
        py::object ident = PyDict_Check(cfg.ptr()) ? py::reinterpret_borrow<py::dict>(cfg).attr("get")("configurable")
                                                   : py::object(py::none());
        if (PyDict_Check(ident.ptr())) {
            py::dict id = py::reinterpret_borrow<py::dict>(ident);
            // With the identity {"user_id": "u1", "org_id": "o1", ...} and a schema listing
            // user_id, the payload gets user_id "u1"; a key absent from the identity is left out.
            if (wants_user && id.contains("user_id")) payload["user_id"] = id["user_id"];
            if (wants_org && id.contains("org_id")) payload["org_id"] = id["org_id"];
        }
    }
    try {
        // The payload dict is handed to the tool's invoke as its single input.
        return tool.attr("invoke")(payload);
    } catch (py::error_already_set& e) {
        // Any Python error is logged with the exception and then raised again unchanged, so
        // AutoGen sees the tool's own error.
        py::object exc = vh::exception_of(e);
        vh::log_exc(logger(), vh::WARNING, exc, "Tool '%s' invocation failed: %s", tool.attr("name"), exc);
        throw;
    }
}

// ---------------------------------------------------------------------------
// Runtime stage tools
// ---------------------------------------------------------------------------

// A runtime tool: one of the module's tool functions with the request's
// toolset bound as its first argument (a new callable per injection, made
// without compiling anything).
py::object bound_tool(const char* fn_name, py::handle toolset) {
    // functools.partial of the module function named `fn_name`, with the toolset as its first
    // argument, so the model only supplies the keyword arguments.
    return M("_partial")(M(fn_name), toolset);
}

// An object schema with the given properties, and the names in `required` listed as mandatory.
py::dict schema_of(py::dict properties, std::initializer_list<const char*> required) {
    py::dict s;
    s["type"] = "object";
    s["properties"] = properties;
    py::list req;
    for (const char* r : required) req.append(r);
    s["required"] = req;
    return s;
}

py::dict typed(const char* type) {
    py::dict d;
    d["type"] = type;
    return d;
}

// An integer property with a default and bounds; the bounds are advice to the model, as the tool
// functions check only that the value is a whole number.
py::dict bounded_int(int def, int lo, int hi) {
    py::dict d;
    d["type"] = "integer";
    d["default"] = def;
    d["minimum"] = lo;
    d["maximum"] = hi;
    return d;
}

// `query` is required and `k` defaults to 5 within 1 to 20; only the data-retrieval tools also
// describe `query`.
py::dict search_params(bool described) {
    py::dict props;
    py::dict query = typed("string");
    if (described) query["description"] = "Natural language search query.";
    props["query"] = query;
    props["k"] = bounded_int(5, 1, 20);
    return schema_of(props, {"query"});
}

// What the controller runs for a tool call: the tool, its result as text
// (AutoGen takes a list result for message parts and refuses it), NumPy
// numbers written as numbers.
py::dict executed_as_text(py::dict functions) {
    // Each function is wrapped as partial(_as_text, fn). The controller, which executes the calls,
    // gets the wrapped map, while the assistant agent registers the raw functions.
    py::dict out;
    for (auto kv : functions) out[kv.first] = M("_partial")(M("_as_text"), kv.second);
    return out;
}

// AutoGen's console output, silenced for the length of a chat when asked.
struct QuietConsole {
    py::object context;
    // A silent console is entered when the struct is made and left when it is destroyed, so
    // everything AutoGen prints in that scope goes to a stream that drops it.
    explicit QuietConsole(bool silent) {
        // Not silent: `context` stays null and the destructor does nothing.
        if (!silent) return;
        py::object stream = M("_QuietStream")();
        context = vh::import_attr("autogen.io", "IOStream").attr("set_default")(stream);
        context.attr("__enter__")();
    }
    ~QuietConsole() {
        if (!context) return;
        // Left with no exception details; an error while leaving is cleared, so the destructor
        // never throws.
        PyObject* r = PyObject_CallMethod(context.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
        if (!r) PyErr_Clear();
        Py_XDECREF(r);
    }
};

// ---------------------------------------------------------------------------
// Workflow pieces
// ---------------------------------------------------------------------------

py::dict fallback_plan(py::handle user_message) {
    // Used when the planner fails or answers with no usable plan; only data_retrieval carries the
    // user's own message as its inputs.
    auto entry = [](py::handle goal, py::handle inputs) {
        py::dict e;
        e["goal"] = goal;
        e["inputs"] = inputs;
        return e;
    };
    py::dict plan;
    plan["data_retrieval"] = entry(py::str("Collect raw data relevant to the user request."), user_message);
    plan["data_processing"] = entry(py::str("Normalise and clean the collected data, highlighting anomalies."),
                                    py::str("Use results from data retrieval."));
    plan["decision_making"] = entry(py::str("Evaluate processed insights and prioritise recommended actions."),
                                    py::str("Combine processed data with memory/knowledge graph context."));
    plan["output_generation"] = entry(py::str("Produce a concise narrative report with actionable steps."),
                                      py::str("Summarise decisions and cite supporting data."));
    // The notes reach every stage instruction through "shared_notes", telling the specialists the
    // plan is a template.
    plan["notes"] = "Fallback plan due to planner failure.";
    return plan;
}

// A stage entry of a planner's plan that is present but not a map.
bool plan_has_bad_entry(py::handle plan) {
    // Missing stages are allowed (the instruction supplies defaults); a present stage that is not
    // a map, such as {"data_retrieval": "fetch"}, rejects the whole plan.
    for (const char* s : kStages) {
        PyObject* e = PyDict_GetItemString(plan.ptr(), s);
        if (e && !PyDict_Check(e)) return true;
    }
    return false;
}

// The request's hold on an orchestrator: one request at a time, released
// however the request ends.
struct ServingGuard {
    py::object self;
    explicit ServingGuard(py::object s) : self(std::move(s)) {
        // An orchestrator that was never marked counts as free.
        py::object busy = vh::getattr_or(self, "_serving", py::bool_(false));
        // A second request fails here before it sets or changes anything. The constructor throws,
        // so the destructor does not run and the first request's flag stays set.
        if (vh::truthy(busy))
            vh::runtime_error(
                "HierarchicalAutoGenOrchestrator is already serving a request; run concurrent requests on "
                "separate orchestrators");
        self.attr("_serving") = py::bool_(true);
    }
    ~ServingGuard() {
        // Reset on every way out of the request, including errors and cancellation; a failure to
        // reset is cleared so the destructor cannot throw.
        if (PyObject_SetAttrString(self.ptr(), "_serving", Py_False) < 0) PyErr_Clear();
    }
};

// A request's own copy of what a stage chat left: its lists and maps are new
// at every level (the message maps and what they nest), the values in them
// (texts, numbers) shared. The agents clear and refill their history at the
// next request; a returned log keeps this one's.
py::object own_copy(py::handle value) {
    // Only lists and dicts are rebuilt; tuples, texts, numbers and other objects are shared with
    // the original.
    bool is_list = PyList_Check(value.ptr()), is_dict = PyDict_Check(value.ptr());
    if (!is_list && !is_dict) return py::reinterpret_borrow<py::object>(value);
    // The depth of nesting is bounded by Python's recursion limit; deeper values raise instead of
    // overflowing the C stack.
    vh::RecursionGuard depth(" while copying a stage's chat history");
    if (is_list) {
        py::list out = vh::copy_list(value);
        // The new list first holds the same elements, which are then replaced one by one by their
        // own copies.
        for (size_t i = 0; i < out.size(); ++i) out[i] = own_copy(out[i]);
        return std::move(out);
    }
    py::dict out = vh::copy_dict(value);
    // The keys are iterated from a separate list, so storing into `out` during the loop cannot
    // disturb the iteration.
    for (py::handle key : vh::copy_list(out)) out[key] = own_copy(out[key]);
    return std::move(out);
}

vh::Async specialist_run(py::object self, py::object instruction, bool silent, py::object summary_method,
                         py::object max_turns) {
    py::object controller = self.attr("controller");
    py::object agent = self.attr("agent");
    // Held across the await, so the console stays silent for the whole chat.
    QuietConsole quiet(silent);
    // The controller opens the chat and the assistant answers; with _stage_done as its termination
    // test the chat ends at the first answer without a tool call, or at `max_turns`.
    py::object result = co_await controller.attr("a_initiate_chat")(
        agent, py::arg("message") = instruction, py::arg("silent") = py::bool_(silent),
        py::arg("summary_method") = summary_method, py::arg("max_turns") = max_turns);
    py::object raw = result.attr("summary");
    // A chat that ended on the turn cap with a tool call has no text summary.
    py::object summary = raw.is_none() ? py::object(py::str("")) : raw.attr("strip")();
    py::object history = result.attr("chat_history");
    // Walks the history from its end to the latest assistant or tool message with non-empty text:
    // with [..., {"role": "assistant", "content": "Done"}, {"role": "assistant", "content": None,
    // "tool_calls": [...]}] the summary becomes "Done".
    if (!vh::truthy(summary) && vh::truthy(history)) {
        py::list items = vh::copy_list(history);
        for (Py_ssize_t i = static_cast<Py_ssize_t>(items.size()) - 1; i >= 0; --i) {
            py::object entry = items[py::int_(i)];
            py::object role = py::none(), content = py::none();
            if (PyDict_Check(entry.ptr())) {
                py::dict d = py::reinterpret_borrow<py::dict>(entry);
                role = d.attr("get")("role");
                content = d.attr("get")("content");
            }
            bool speaking = PyUnicode_CheckExact(role.ptr()) &&
                            (vh::to_string(role) == "assistant" || vh::to_string(role) == "tool");
            if (speaking && vh::truthy(content)) {
                // Non-text content is printed with str() and stripped; content that is still blank
                // lets the search go on to earlier messages.
                summary = text_form(content).attr("strip")();
                if (vh::truthy(summary)) break;
            }
        }
    }
    if (!vh::truthy(summary)) {
        // The last resort is the agent's default reply, used only when it is non-empty text;
        // otherwise the summary stays "".
        py::object reply = vh::getattr_or(agent, "default_auto_reply", py::none());
        if (PyUnicode_Check(reply.ptr()) && vh::truthy(reply)) summary = reply;
    }
    py::dict meta;
    meta["chat_id"] = result.attr("chat_id");
    // Own copies, so the returned meta keeps this request's messages after the agents reuse their
    // history in the next request.
    meta["history"] = own_copy(history);
    meta["human_inputs"] = own_copy(result.attr("human_input"));
    co_return py::make_tuple(summary, meta);
}

vh::Async plan_workflow(py::object self, py::object user_message, py::object identity, py::object knowledge_tools) {
    py::object agent = self.attr("_orchestrator_agent");
    py::object controller = self.attr("_orchestrator_controller");
    // _setup_agents must have run; a planner pair that is still None is a RuntimeError before any
    // prompt is built.
    if (agent.is_none() || controller.is_none()) vh::runtime_error("Orchestrator agents not initialised");
    // The summary method returns "" on its own failures, so an unreadable memory gives an empty
    // context line.
    py::object summary = self.attr("_memory_summary")(identity);
    // An empty user message skips the graph search and shows an empty list.
    py::object preview = vh::truthy(user_message) ? knowledge_tools.attr("search")(user_message, py::arg("k") = 2)
                                                  : py::object(py::list());
    py::list parts;
    parts.append(py::str(self.attr("PLAN_PROMPT")));
    parts.append(py::str("\nCurrent context:\n- Identity: "));
    // Encoded without the text fallback: NumPy values become numbers, and any other value JSON
    // cannot encode raises TypeError.
    parts.append(json_text(identity, false));
    parts.append(py::str("\n- Memory summary: "));
    // Each context part is cut to its first 800 characters, which may cut the JSON of the graph
    // hits in the middle.
    parts.append(slice_head(summary, 800));
    parts.append(py::str("\n- Knowledge graph hits: "));
    parts.append(slice_head(json_text(preview, false), 800));
    parts.append(py::str("\n- User request: "));
    parts.append(user_message);
    py::object prompt = py::str("").attr("join")(parts);

    bool failed = false;
    py::object error;
    py::object candidate;
    try {
        // Made inside the try, so leaving the console happens before any error is handled.
        QuietConsole quiet(true);
        // A single turn: the planner's one answer is the plan candidate, read back as the last
        // message.
        py::object result = co_await controller.attr("a_initiate_chat")(
            agent, py::arg("message") = prompt, py::arg("summary_method") = "last_msg", py::arg("silent") = true,
            py::arg("max_turns") = 1);
        candidate = result.attr("summary").attr("strip")();
        // None for an answer that is not JSON, even after ```json fences are taken off.
        py::object parsed = M("_safe_json_loads")(candidate);
        if (PyDict_Check(parsed.ptr())) {
            // A dict is accepted when its present stage entries are maps; missing stages or extra
            // keys do not reject it.
            if (!plan_has_bad_entry(parsed)) co_return parsed;
            vh::log(logger(), vh::WARNING,
                    "Planner returned a stage entry that is not an object; falling back to template. Output: %s",
                    candidate);
        } else {
            vh::log(logger(), vh::WARNING, "Planner returned non-JSON output; falling back to template. Output: %s",
                    candidate);
        }
    } catch (py::error_already_set& e) {
        // Only ordinary exceptions lead to the fallback plan; asyncio cancellation derives from
        // BaseException and propagates.
        if (!e.matches(PyExc_Exception)) throw;
        failed = true;
        error = vh::exception_of(e);
    }
    // Each way of falling back has logged its reason once by now: bad entry, non-JSON, or the
    // error.
    if (failed) vh::log(logger(), vh::WARNING, "Planner failed; using fallback plan. Error: %s", error);
    co_return fallback_plan(user_message);
}

// One stage: tools in, instruction, chat, tools out (also when the stage fails).
struct StageResult {
    py::object output, meta;
};

vh::Async run_stage(py::object self, py::object stage, py::object plan, py::object user_message, py::object identity,
                    py::object memory_tools, py::object knowledge_tools, py::object extra) {
    // The specialist is looked up by stage name; an unknown name raises KeyError before any tool
    // is lent.
    py::object specialist = py::dict(self.attr("specialists"))[stage];
    // Tools are lent before the try: if lending fails there are no names to take back, and the
    // error propagates.
    py::object names = self.attr("_inject_runtime_tools")(specialist, stage, memory_tools, knowledge_tools);
    py::object pair;
    std::exception_ptr failure;
    try {
        py::object instruction = self.attr("_format_agent_instruction")(stage, plan, user_message, identity,
                                                                        py::arg("extra_inputs") = extra);
        // STAGE_TURN_CAP is read from the module at each call, so changing the module attribute
        // changes the cap.
        pair = co_await specialist.attr("run")(instruction, py::arg("summary_method") = "last_msg",
                                                py::arg("max_turns") = M("STAGE_TURN_CAP"));
    }
    VH_PASS_FORCED_UNWIND
    catch (...) {
        // Any exception is held so the lent tools are taken back before it goes on.
        failure = std::current_exception();
    }
    if (failure) {
        // A failure while taking the tools back is logged at WARNING, and the stage's own error is
        // raised in its place.
        try {
            self.attr("_clear_runtime_tools")(specialist, names);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            vh::log(logger(), vh::WARNING, "Removing the tools of failed stage %s failed: %s", stage,
                    vh::exception_of(e));
        }
        // The stage's own exception is raised again, unchanged.
        std::rethrow_exception(failure);
    }
    // On success the tools are taken back outside any handler, so an error from that is raised and
    // the stage's result is lost.
    self.attr("_clear_runtime_tools")(specialist, names);
    co_return pair;
}

vh::Async execute_workflow(py::object self, py::object user_message, py::object config, bool additional) {
    // Taken first, so a request made while another is being served fails before identity or
    // toolsets are made.
    ServingGuard guard(self);
    py::dict resolved = self.attr("_resolve_identity")(config);
    // A copy of the identity stays on the orchestrator, also after the request;
    // _tool_config_payload reads it whenever a registry tool is called during the stages.
    self.attr("_current_identity") = vh::copy_dict(resolved);
    // The level may be absent; `get` then gives None.
    py::object security = resolved.attr("get")("security_level");
    // New toolsets for each request, bound to its user, thread and organisation; their memory
    // tiers open on first use.
    py::object memory_tools =
        M("MemoryToolset")(resolved["user_id"], resolved["thread_id"], resolved["org_id"], security);
    py::object knowledge_tools = M("KnowledgeGraphToolset")(resolved["user_id"], resolved["org_id"]);
    // Through the instance attribute, so a subclass's _plan_workflow is the one that runs.
    py::object plan = co_await self.attr("_plan_workflow")(user_message, resolved, knowledge_tools);
    py::dict log;
    log["plan"] = plan;
    py::dict stages;
    log["stages"] = stages;
    // Each stage's (output, meta) pair is stored under the stage name in the log's "stages" map.
    auto record = [&](const char* name, py::object pair) {
        py::dict entry;
        entry["output"] = pair[py::int_(0)];
        entry["meta"] = pair[py::int_(1)];
        stages[name] = entry;
    };

    py::dict data_extra;
    // The retrieval stage gets a fresh memory summary as extra input; _plan_workflow asked for one
    // too.
    data_extra["memory_summary"] = self.attr("_memory_summary")(resolved);
    py::object data = co_await run_stage(self, py::str(kStages[0]), plan, user_message, resolved, memory_tools,
                                         knowledge_tools, data_extra)
                          .to_python("run_stage");
    record(kStages[0], data);
    py::object data_result = data[py::int_(0)];

    py::dict processing_input;
    processing_input["upstream"] = data_result;
    processing_input["user_request"] = user_message;
    // The plan's notes go to processing as well; a missing "notes" gives "".
    processing_input["notes"] =
        PyDict_Check(plan.ptr()) ? py::object(py::dict(plan).attr("get")("notes", "")) : py::object(py::str(""));
    py::object processing = co_await run_stage(self, py::str(kStages[1]), plan, user_message, resolved, memory_tools,
                                               knowledge_tools, processing_input)
                                .to_python("run_stage");
    record(kStages[1], processing);
    py::object processing_result = processing[py::int_(0)];

    // With an empty message the decision stage gets empty lists instead of memory and graph
    // searches.
    bool asked = vh::truthy(user_message);
    py::dict decision_input;
    decision_input["processed"] = processing_result;
    // Three hits each from the user's memory and from the graph, as extra context for the decision
    // stage.
    decision_input["memory_reference"] =
        asked ? memory_tools.attr("search_user")(user_message, py::arg("k") = 3) : py::object(py::list());
    decision_input["knowledge_graph"] =
        asked ? knowledge_tools.attr("search")(user_message, py::arg("k") = 3) : py::object(py::list());
    py::object decision = co_await run_stage(self, py::str(kStages[2]), plan, user_message, resolved, memory_tools,
                                             knowledge_tools, decision_input)
                              .to_python("run_stage");
    record(kStages[2], decision);
    py::object decision_result = decision[py::int_(0)];

    // The output stage sees every earlier result and the identity, so its answer can cite any
    // stage.
    py::dict output_payload;
    output_payload["decisions"] = decision_result;
    output_payload["processed"] = processing_result;
    output_payload["retrieved"] = data_result;
    output_payload["identity"] = resolved;
    py::object output = co_await run_stage(self, py::str(kStages[3]), plan, user_message, resolved, memory_tools,
                                           knowledge_tools, output_payload)
                            .to_python("run_stage");
    record(kStages[3], output);
    py::object output_result = output[py::int_(0)];
    // With `additional` the result is (answer, log), the log holding the plan and each stage's
    // output and meta.
    if (additional) co_return py::make_tuple(output_result, log);
    co_return output_result;
}

// Run a request's coroutine to its end on a loop made for it, closed after.
py::object run_to_completion(py::object coro) {
    py::object asyncio = py::module_::import("asyncio");
    // A running loop cannot run another loop to completion in the same thread; the coroutine is
    // closed first, so Python does not warn that it was never awaited.
    if (!asyncio.attr("_get_running_loop")().is_none()) {
        coro.attr("close")();
        vh::runtime_error(
            "run_task and chat cannot run inside a running event loop; await the orchestrator's "
            "_execute_workflow instead");
    }
    // There is no running loop at this point, so this makes a new loop and sets it as the thread's
    // current one.
    py::object loop = M("_ensure_event_loop")();
    std::exception_ptr failure;
    py::object result;
    try {
        result = loop.attr("run_until_complete")(coro);
    }
    VH_PASS_FORCED_UNWIND
    catch (...) {
        // Any exception is held so the loop is closed before it goes on.
        failure = std::current_exception();
    }
    // Closing also shuts the loop's worker threads down (without waiting).
    loop.attr("close")();
    // Clears the thread's current loop, so a later call does not find the closed loop.
    asyncio.attr("set_event_loop")(py::none());
    if (failure) std::rethrow_exception(failure);
    return result;
}

// Terminate a stage chat once the assistant answers without a tool call.
bool answered_without_tools(py::handle message) {
    // A message that is not a dict ends the chat.
    if (!PyDict_Check(message.ptr())) return true;
    py::dict m = py::reinterpret_borrow<py::dict>(message);
    py::object calls = m.attr("get")("tool_calls");
    py::object fcall = m.attr("get")("function_call");
    // Empty lists count as no call: {"content": "ok", "tool_calls": []} ends the chat, while a
    // message carrying a tool call keeps it going.
    return !vh::truthy(calls) && !vh::truthy(fcall);
}

}  // namespace

VH_MODULE(crewmarshal, m) {
    // These names are set on the module, which is where the M() lookups find them.
    for (const char* name : {"asyncio", "json", "logging", "re"}) m.set(name, py::module_::import(name));
    m.set("dataclass", vh::import_attr("dataclasses", "dataclass"));
    m.set("field", vh::import_attr("dataclasses", "field"));
    for (const char* name : {"Any", "Callable", "Dict", "List", "Optional", "Tuple"})
        m.set(name, vh::import_attr("typing", name));

    // The Ollama library (which AutoGen loads) reads OLLAMA_HOST and the
    // proxy variables from the environment as it loads, and fails on an
    // address it cannot read, quoting a piece of it. With such an address
    // AutoGen is loaded when first needed, so that the command line can
    // refuse the address first, in its own words; until the address is
    // mended, a read of AutoGen's names is refused in those words too.
    if (!crewmarshal::environment_refusal().empty()) {
        // The check runs again when a name is first read, so once the environment is mended the
        // import goes ahead.
        auto guard = [] {
            std::string refusal = crewmarshal::environment_refusal();
            if (!refusal.empty()) vh::value_error("AutoGen cannot be loaded: " + refusal);
        };
        // Only the two agent classes are deferred; everything else in the module loads now.
        m.import_later("AssistantAgent", "autogen", "AssistantAgent", guard);
        m.import_later("UserProxyAgent", "autogen", "UserProxyAgent", guard);
    } else try {
        // A plain ImportError is turned into one naming the package to install, with the original
        // error attached as its cause; any other error propagates unchanged.
        py::object autogen = py::module_::import("autogen");
        m.set("AssistantAgent", autogen.attr("AssistantAgent"));
        m.set("UserProxyAgent", autogen.attr("UserProxyAgent"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        vh::raise_from(PyExc_ImportError,
                       "AutoGen is required for the hierarchical orchestrator. Install `ag2[openai]==0.14.0` "
                       "(it provides `import autogen`).",
                       vh::exception_of(e));
    }

    // These two are needed by the classes defined below, so they are imported with the module.
    m.set("BaseTool", vh::import_attr("langchain_core.tools", "BaseTool"));
    m.set("Actorbase", vh::import_attr("varnholt.agents.actorbase", "Actorbase"));
    // The memory tiers and the knowledge graph serve requests only: they are
    // imported when the first orchestrator is made (or their names are first
    // read), so that the command line is read, and `--help` answered, before
    // they load (the thread tier announces its embeddings as it loads).
    m.import_later("Worldrecall", "varnholt.agents.memory.worldrecall", "Worldrecall");
    // Imported on the first read of the name, or when import_later_now is called from the
    // orchestrator's __init__.
    m.import_later("Guildrecall", "varnholt.agents.memory.guildrecall", "Guildrecall");
    m.import_later("summarize_memory", "varnholt.agents.memory.digestkit", "summarize_memory");
    m.import_later("Convorecall", "varnholt.agents.memory.convorecall", "Convorecall");
    m.import_later("Personrecall", "varnholt.agents.memory.personrecall", "Personrecall");
    m.import_later("KGraphFactory", "varnholt.kgraph.factory", "KGraphFactory");
    m.set("ToolRegistry", vh::import_attr("varnholt.registry.tool_registry", "ToolRegistry"));
    m.set("Config", vh::import_attr("varnholt.utils.config", "Config"));
    // Creates the module's logger, which logger() reads at each call.
    m.make_logger();
    // 8 turns per stage chat, read back by run_stage as its max_turns.
    m.set("STAGE_TURN_CAP", py::int_(kStageTurnCap));

    // ---- module functions ---------------------------------------------------
    m.def("def _default_config()", [](vh::Args&) -> py::object { return M("Config")(); },
          "A new configuration object.");
    // A running loop is returned as it is; without one (RuntimeError) a new loop becomes the
    // thread's current loop. Other errors propagate.
    m.def(
        "def _ensure_event_loop()",
        [](vh::Args&) -> py::object {
            py::object asyncio = M("asyncio");
            try {
                return asyncio.attr("get_running_loop")();
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_RuntimeError)) throw;
            }
            py::object loop = asyncio.attr("new_event_loop")();
            asyncio.attr("set_event_loop")(loop);
            return loop;
        },
        "The calling thread's running event loop, or a new loop made its current one.");
    // json.loads first; only on a JSON decode error are fences taken off and the text read again.
    // A non-text value raises TypeError, which is not caught.
    m.def(
        "def _safe_json_loads(candidate: str)",
        [](vh::Args& a) -> py::object {
            py::object json = M("json");
            py::object decode_error = json.attr("JSONDecodeError");
            try {
                return json.attr("loads")(a[0]);
            } catch (py::error_already_set& e) {
                if (!e.matches(decode_error)) throw;
            }
            py::object re = M("re");
            // With MULTILINE, "```json" at a line start and "```" at a line end are removed in any
            // case: "```json\n{\"a\": 1}\n```" becomes "\n{\"a\": 1}\n", which loads as {"a": 1}.
            py::object cleaned = re.attr("sub")("^```json|```$", "", py::str(a[0]).attr("strip")(),
                                                py::arg("flags") = re.attr("IGNORECASE") | re.attr("MULTILINE"));
            try {
                return json.attr("loads")(cleaned);
            } catch (py::error_already_set& e) {
                if (!e.matches(decode_error)) throw;
            }
            // Still not JSON after cleaning: None, which plan_workflow treats as non-JSON output.
            return py::none();
        },
        "The JSON value of `candidate`, after taking away ```json fences if needed; None when it is not JSON.");
    m.def(
        "def _tool_signature(name: str, description: str, parameters: dict) -> dict",
        [](vh::Args& a) -> py::object { return tool_signature(a[0], a[1], a[2]); },
        "A function-calling tool signature.");
    // The `default` hook for strict JSON: NumPy values become plain numbers, and anything else
    // raises TypeError worded like json's own.
    m.def(
        "def _json_default(o)",
        [](vh::Args& a) -> py::object {
            py::object plain = numpy_plain(a[0]);
            if (plain) return plain;
            vh::type_error("Object of type " + vh::type_name(a[0]) + " is not JSON serializable");
        },
        "JSON form of NumPy numbers and arrays.");
    // The lenient hook: anything that is not a NumPy value is written as its str().
    m.def(
        "def _json_default_text(o)",
        [](vh::Args& a) -> py::object {
            py::object plain = numpy_plain(a[0]);
            if (plain) return plain;
            return py::str(a[0]);
        },
        "JSON form of NumPy numbers and arrays; the text form of anything else.");
    // Given to the stage controllers as their termination test.
    m.def(
        "def _stage_done(message) -> bool",
        [](vh::Args& a) -> py::object { return py::bool_(answered_without_tools(a[0])); },
        "Whether a stage chat is over: the assistant answered without calling a tool.");
    // The default factory of KnowledgeGraphToolset.factory, so each toolset gets the process's
    // factory instance.
    m.def(
        "def _kgraph_factory()",
        [](vh::Args&) -> py::object { return M("KGraphFactory").attr("get_instance")(); },
        "The process's knowledge-graph factory.");

    // functools.partial binds toolsets and tool functions without defining any new Python
    // function.
    m.set("_partial", vh::import_attr("functools", "partial"));
    m.def(
        "def _as_text(tool, /, **kwargs)",
        [](vh::Args& a) -> py::object {
            // The tool is called with the model's keyword arguments; text passes through, anything
            // else becomes JSON: [1, numpy.float32(0.5)] becomes "[1, 0.5]".
            py::object result = a[0](**py::reinterpret_borrow<py::dict>(a[1]));
            if (PyUnicode_Check(result.ptr())) return result;
            return json_text(result, true);
        },
        "Run a tool for AutoGen: its result as text, NumPy numbers as numbers.");
    // One search tool per spec: its signature, the toolset method it calls, and whether `k` is
    // passed by keyword or by position.
    struct SearchSpec {
        const char* def;
        const char* method;
        bool k_keyword;
    };
    for (SearchSpec spec : {SearchSpec{"def _memory_thread_search(memory_tools, /, query: str, k=5) -> list", "search_thread", false},
                            SearchSpec{"def _memory_user_search(memory_tools, /, query: str, k=5) -> list", "search_user", true},
                            SearchSpec{"def _memory_org_search(memory_tools, /, query: str, k=5) -> list", "search_org", true},
                            SearchSpec{"def _memory_global_search(memory_tools, /, query: str, k=5) -> list", "search_global", false},
                            SearchSpec{"def _kg_lookup(knowledge_tools, /, query: str, k=5) -> list", "search", false},
                            SearchSpec{"def _kg_search(knowledge_tools, /, query: str, k=5) -> list", "search", false}}) {
        // Copied out of the spec so each lambda owns its method name after the loop has ended.
        std::string method = spec.method;
        bool k_keyword = spec.k_keyword;
        m.def(spec.def,
              [method, k_keyword](vh::Args& a) -> py::object {
                  // `k` is checked only for being a whole number; the 1 to 20 range is stated in
                  // the schema alone.
                  py::object k = whole(a[2], "k");
                  py::object fn = a[0].attr(method.c_str());
                  py::object r = k_keyword ? fn(a[1], py::arg("k") = k) : fn(a[1], k);
                  // The toolset's result must be a list, or None.
                  return checked_result(r, &PyList_Type);
              },
              "Runtime search tool: `" + method + "` of the request's toolset.");
    }
    // Two save tools, each calling the named toolset method with the text and requiring a text
    // result.
    for (auto [def, method] : {std::pair{"def _memory_thread_save(memory_tools, /, text: str) -> str", "save_thread"},
                               std::pair{"def _memory_user_save(memory_tools, /, text: str) -> str", "save_user"}}) {
        std::string name = method;
        m.def(def,
              [name](vh::Args& a) -> py::object {
                  return checked_result(a[0].attr(name.c_str())(a[1]), &PyUnicode_Type);
              },
              "Runtime save tool: `" + name + "` of the request's toolset.");
    }
    // The toolset files the fact under its own user and organisation, whatever the model passes in
    // `metadata`.
    m.def(
        "def _kg_upsert(knowledge_tools, /, subject: str, predicate: str, obj: str, metadata: Optional[dict] = None) -> str",
        [](vh::Args& a) -> py::object {
            return checked_result(a[0].attr("upsert_fact")(a[1], a[2], a[3], a[4]), &PyUnicode_Type);
        },
        "Runtime tool: store a fact for the request's user and organisation.");
    // `depth` is checked as a whole number here and clamped to 1 to 5 by the toolset's
    // `neighbours`.
    m.def(
        "def _kg_neighbours(knowledge_tools, /, entity: str, depth=2) -> list",
        [](vh::Args& a) -> py::object {
            py::object d = whole(a[2], "depth");
            return checked_result(a[0].attr("neighbours")(a[1], d), &PyList_Type);
        },
        "Runtime tool: the request's facts around an entity.");

    // The classes below are built first and then passed through dataclasses.dataclass, which turns
    // their annotations and fields into __init__ arguments.
    py::object dataclass = M("dataclass");

    // Installed as the default console by QuietConsole; printing and sending do nothing and
    // reading input gives "".
    vh::ClassBuilder(m, "_QuietStream")
        .doc("An AutoGen console that prints nothing.")
        .method("def print(self, *objects, sep=' ', end='\\n', flush=False)", [](vh::Args&) -> py::object { return py::none(); })
        .method("def send(self, message)", [](vh::Args&) -> py::object { return py::none(); })
        .method("def input(self, prompt='', *, password=False)", [](vh::Args&) -> py::object { return py::str(""); })
        .build();

    // ---- ToolBinding --------------------------------------------------------
    py::object tool_binding =
        vh::ClassBuilder(m, "ToolBinding")
            .doc("A registry tool given to a stage agent, with the source of its identity payload.")
            .annotate("tool", "Any")
            .annotate("config_factory", "Callable[[], Dict[str, Any]]")
            .method(
                "def as_callable(self)",
                [](vh::Args& a) -> py::object {
                    // The callable keeps the binding itself, so each call reads the binding's
                    // current tool and config_factory.
                    py::object binding = borrow(a[0]);
                    py::object tool = binding.attr("tool");
                    py::object fn = vh::make_callable(
                        {.def = "def tool_call(**kwargs)",
                         .body = [binding](vh::Args& b) -> py::object {
                             return call_registry_tool(binding, py::reinterpret_borrow<py::dict>(b[0]));
                         },
                         .module = vh::Module::current().name()});
                    py::object name = tool.attr("name");
                    // Only a text name is copied onto the function's __name__ and __qualname__.
                    if (PyUnicode_Check(name.ptr())) {
                        fn.attr("__name__") = name;
                        fn.attr("__qualname__") = name;
                    }
                    // The description, or the name when the description is empty.
                    fn.attr("__doc__") = truthy_or(tool.attr("description"), name);
                    return fn;
                },
                "A keyword-only callable running the tool with the request's identity.")
            .method(
                "def signature(self) -> dict",
                [](vh::Args& a) -> py::object {
                    py::object tool = a[0].attr("tool");
                    // The default is kept when the tool has no schema, when it failed, or when it
                    // gave something other than a dict or None.
                    py::object parameters = default_parameters();
                    bool failed = false;
                    py::object schema = tool_schema(tool, &failed);
                    // A dict schema is shown without identity arguments; a schema of None gives
                    // parameters None; any other value counts as failed.
                    if (schema) {
                        if (PyDict_Check(schema.ptr()))
                            parameters = model_facing(schema);
                        else if (schema.is_none())
                            parameters = py::none();
                        else
                            failed = true;
                    }
                    // Logged at DEBUG, with the default schema used in its place.
                    if (failed)
                        vh::log(logger(), vh::DEBUG, "Falling back to default schema for tool %s", tool.attr("name"));
                    py::object name = tool.attr("name");
                    return tool_signature(name, truthy_or(tool.attr("description"), name), parameters);
                },
                "The tool's function-calling signature (identity arguments are the request's, not shown).")
            .build();
    // After this, ToolBinding(tool, config_factory) takes both fields from the annotations, in
    // that order.
    dataclass(tool_binding);

    // ---- MemoryToolset ------------------------------------------------------
    auto slot = [] {
        // A field that defaults to None and is neither an __init__ argument nor shown in repr,
        // used for the lazily opened tiers.
        py::kwargs kw;
        kw["default"] = py::none();
        kw["init"] = false;
        kw["repr"] = false;
        return dc_field(kw);
    };
    // A getter that opens the tier on its first call, stores it in `slot_name`, and returns the
    // stored tier on every later call.
    auto tier = [](const char* slot_name, std::function<py::object(py::handle)> make) {
        return [slot_name, make](vh::Args& a) -> py::object {
            py::object v = a[0].attr(slot_name);
            if (v.is_none()) {
                v = make(a[0]);
                a[0].attr(slot_name) = v;
            }
            return v;
        };
    };
    py::object memory_toolset =
        vh::ClassBuilder(m, "MemoryToolset")
            .doc("The four memory tiers of one identity, opened when first used.")
            .annotate("user_id", "str")
            .annotate("thread_id", "str")
            .annotate("org_id", "str")
            .field("security_level", "Optional[str]", py::none())
            .field("_thread_mem", "Optional[Any]", slot())
            .field("_user_mem", "Optional[Any]", slot())
            .field("_org_mem", "Optional[Any]", slot())
            .field("_global_mem", "Optional[Any]", slot())
            .method("def _thread(self)", tier("_thread_mem", [](py::handle s) {
                        // The thread tier is opened for the toolset's user, thread and
                        // organisation.
                        return M("Convorecall")(
                            py::arg("user_id") = s.attr("user_id"), py::arg("thread_id") = s.attr("thread_id"),
                            py::arg("org_id") = s.attr("org_id"));
                    }), "The thread tier.")
            .method("def _user(self)", tier("_user_mem", [](py::handle s) {
                        return M("Personrecall")(
                            s.attr("user_id"), py::arg("org_id") = s.attr("org_id"));
                    }), "The user tier.")
            .method("def _org(self)", tier("_org_mem", [](py::handle s) {
                        return M("Guildrecall")(s.attr("org_id"));
                    }), "The organisation tier.")
            .method("def _global(self)", tier("_global_mem", [](py::handle) {
                        return M("Worldrecall")();
                    }), "The global tier (one per process).")
            .method("def save_thread(self, text: str) -> str",
                    [](vh::Args& a) -> py::object {
                        // Returns a fixed confirmation text, which the model receives as the
                        // tool's result.
                        a[0].attr("_thread")().attr("add")(a[1]);
                        return py::str("thread memory saved");
                    }, "Store `text` in the thread's memory.")
            .method("def search_thread(self, query: str, k=5) -> list",
                    [](vh::Args& a) -> py::object {
                        // `k` must be a whole number and the tier's result a list, or None.
                        py::object k = whole(a[2], "k");
                        return checked_result(a[0].attr("_thread")().attr("similarity_search")(a[1], k), &PyList_Type);
                    }, "Texts of the thread nearest to `query`.")
            .method("def clear_thread(self) -> str",
                    [](vh::Args& a) -> py::object {
                        a[0].attr("_thread")().attr("clear")();
                        return py::str("thread memory cleared");
                    }, "Forget the thread's memory.")
            .method("def save_user(self, text: str, *, role_level=0) -> str",
                    [](vh::Args& a) -> py::object {
                        // `role_level` is checked as a whole number and stored with the item.
                        py::object level = whole(a[2], "role_level");
                        a[0].attr("_user")().attr("add_semantic_item")(a[1], py::arg("role_level") = level);
                        return py::str("user memory saved");
                    }, "Store `text` in the user's long-term memory.")
            .method("def search_user(self, query: str, k=5) -> list",
                    [](vh::Args& a) -> py::object {
                        py::object k = whole(a[2], "k");
                        return checked_result(a[0].attr("_user")().attr("semantic_search")(a[1], py::arg("k") = k),
                                              &PyList_Type);
                    }, "Texts of the user's memory nearest to `query`.")
            .method("def save_org(self, text: str) -> str",
                    [](vh::Args& a) -> py::object {
                        // Organisation items are stored without a role level.
                        a[0].attr("_org")().attr("add_semantic_item")(a[1]);
                        return py::str("org memory saved");
                    }, "Store `text` in the organisation's memory.")
            .method("def search_org(self, query: str, k=5) -> list",
                    [](vh::Args& a) -> py::object {
                        py::object k = whole(a[2], "k");
                        return checked_result(a[0].attr("_org")().attr("semantic_search")(a[1], py::arg("k") = k),
                                              &PyList_Type);
                    }, "Texts of the organisation's memory nearest to `query`.")
            .method("def save_global(self, text: str) -> str",
                    [](vh::Args& a) -> py::object {
                        a[0].attr("_global")().attr("add_document")(a[1]);
                        return py::str("global memory saved");
                    }, "Store `text` in the global memory.")
            .method("def search_global(self, query: str, k=5) -> list",
                    [](vh::Args& a) -> py::object {
                        py::object k = whole(a[2], "k");
                        // The global search takes `k` by position, not by keyword.
                        return checked_result(a[0].attr("_global")().attr("search")(a[1], k), &PyList_Type);
                    }, "Texts of the global memory nearest to `query`.")
            .build();
    dataclass(memory_toolset);

    // ---- KnowledgeGraphToolset ---------------------------------------------
    py::kwargs factory_kw;
    // Each toolset gets the process's knowledge-graph factory, left out of repr.
    factory_kw["default_factory"] = M("_kgraph_factory");
    factory_kw["repr"] = false;
    py::object kg_toolset =
        vh::ClassBuilder(m, "KnowledgeGraphToolset")
            .doc("The knowledge graph on behalf of one user of one organisation.")
            .annotate("user_id", "str")
            .annotate("org_id", "str")
            .field("factory", "Any", dc_field(factory_kw))
            .method("def _graph(self)",
                    [](vh::Args& a) -> py::object { return a[0].attr("factory").attr("get_kgraph")(); },
                    "The process's knowledge graph.")
            .method("def upsert_fact(self, subject: str, predicate: str, obj: str, metadata: Optional[dict] = None) "
                    "-> str",
                    [](vh::Args& a) -> py::object {
                        // The fact is filed under this toolset's user and organisation,
                        // whatever the metadata says.
                        py::dict meta;
                        // The model's metadata is copied into a new dict; user_id and org_id are
                        // written after the copy, so {"org_id": "x", "source": "web"} is stored
                        // with this toolset's org_id and with "source" kept.
                        if (!a.is_none(4))
                            for (auto kv : py::reinterpret_borrow<py::dict>(a[4])) meta[kv.first] = kv.second;
                        meta["user_id"] = a[0].attr("user_id");
                        meta["org_id"] = a[0].attr("org_id");
                        py::object graph = a[0].attr("_graph")();
                        return checked_result(graph.attr("upsert_fact")(a[1], a[2], a[3], meta), &PyUnicode_Type);
                    }, "Store a fact for this user and organisation; its id.")
            .method("def search(self, query: str, k=5) -> list",
                    [](vh::Args& a) -> py::object {
                        py::object k = whole(a[2], "k");
                        // The graph is asked for through the factory at each call.
                        py::object graph = a[0].attr("_graph")();
                        return checked_result(graph.attr("search")(a[1], py::arg("user_id") = a[0].attr("user_id"),
                                                                   py::arg("org_id") = a[0].attr("org_id"),
                                                                   py::arg("k") = k),
                                              &PyList_Type);
                    }, "Facts of this user and organisation nearest to `query`.")
            .method("def neighbours(self, entity: str, depth=2) -> list",
                    [](vh::Args& a) -> py::object {
                        long long d = vh::whole_number_ll(a[2], "depth");
                        // The depth is clamped: 0 gives 1, 9 gives 5, 3 stays 3.
                        d = d > 5 ? 5 : (d < 1 ? 1 : d);
                        py::object graph = a[0].attr("_graph")();
                        return checked_result(graph.attr("get_neighbours")(a[1], py::arg("depth") = d,
                                                                           py::arg("org_id") = a[0].attr("org_id"),
                                                                           py::arg("user_id") = a[0].attr("user_id")),
                                              &PyList_Type);
                    }, "Facts around `entity` (depth 1 to 5), within this user's facts of this organisation.")
            .build();
    dataclass(kg_toolset);

    // ---- SpecialistAgent ----------------------------------------------------
    py::kwargs list_kw;
    // Each SpecialistAgent gets its own new signatures list by default.
    list_kw["default_factory"] = vh::import_attr("builtins", "list");
    py::object specialist =
        vh::ClassBuilder(m, "SpecialistAgent")
            .doc("One stage's assistant agent and the controller that drives its chat.")
            .annotate("name", "str")
            .annotate("role", "str")
            .annotate("agent", "Any")
            .annotate("controller", "Any")
            .field("tool_signatures", "List[Dict[str, Any]]", dc_field(list_kw))
            .coroutine("def run(self, instruction: str, *, silent=True, summary_method: str = 'last_msg', "
                       "max_turns=1)",
                       [](vh::Args& a) {
                           // `max_turns` must be a whole number before the chat starts.
                           py::object turns = whole(a[4], "max_turns");
                           return specialist_run(borrow(a[0]), borrow(a[1]), vh::truthy(a[2]), borrow(a[3]), turns);
                       },
                       "Run the stage's chat; (answer text, stage meta).")
            .build();
    dataclass(specialist);

    // ---- the orchestrator ---------------------------------------------------
    vh::ClassBuilder(m, "HierarchicalAutoGenOrchestrator")
        .base(M("Actorbase"))
        .doc("AutoGen-based orchestrator coordinating hierarchical specialist agents.")
        .attr("PLAN_PROMPT", py::str(kPlanPrompt))
        .method(
            "def __init__(self, tool_registry, *, llm_config: Optional[dict] = None, provider: Optional[str] = None, "
            "llm_model: Optional[str] = None, max_tools_per_agent=10) -> None",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0];
                // The cap is checked before anything else, so a bad value fails before the lazy
                // imports and the agents.
                py::object cap = vh::whole_number(a[5], "max_tools_per_agent");
                // The memory tiers and the graph, which every request uses
                // (and AutoGen, when an address in the environment it cannot
                // load with kept it from loading with the module).
                vh::Module::current().import_later_now();
                // With no api_info the base gives the orchestrator a logger named after its class
                // and an empty api_info.
                M("Actorbase").attr("__init__")(self);
                self.attr("registry") = a[1];
                // Any whole number: one above the number of tools means no cap.
                self.attr("max_tools_per_agent") = vh::compare(cap, Py_GT, py::int_(1)) ? cap : py::object(py::int_(1));
                self.attr("config") = M("_default_config")();
                // Built after `config` is set, which the default model settings are read from.
                self.attr("llm_config") = self.attr("_resolve_llm_config")(a[2], a[3], a[4]);
                self.attr("_orchestrator_agent") = py::none();
                self.attr("_orchestrator_controller") = py::none();
                self.attr("specialists") = py::dict();
                self.attr("_tool_bindings") = py::dict();
                // The identity in force between requests, used as the payload of registry tools
                // called outside a request; each request replaces it.
                py::dict identity;
                identity["user_id"] = "system";
                identity["thread_id"] = "shared";
                identity["org_id"] = self.attr("config").attr("get")("ORG_ID", "default");
                identity["security_level"] = "system";
                self.attr("_current_identity") = identity;
                self.attr("_serving") = py::bool_(false);
                // Runs last, because it reads llm_config, the registry and the tool cap set above.
                self.attr("_setup_agents")();
                return py::none();
            },
            "Build the planner and the four specialists with the registry's tools.")
        .method(
            "def run_task(self, task: str, *args, **kwargs) -> str",
            [](vh::Args& a) -> py::object {
                // Only the `config` keyword is used; the other extra arguments are accepted and
                // ignored, and the result is the answer alone.
                py::dict kwargs = py::reinterpret_borrow<py::dict>(a[3]);
                py::object config = kwargs.attr("get")("config");
                py::object coro = a[0].attr("_execute_workflow")(a[1], py::arg("config") = config);
                return run_to_completion(coro);
            },
            "Run a task through planning and the four stages; the answer text.")
        .method(
            "def chat(self, messages: list, config: Optional[dict] = None, additional=False)",
            [](vh::Args& a) -> py::object {
                // The last message's "content" is the request; an empty list gives "", and a last
                // message without "content" raises.
                py::list messages = py::reinterpret_borrow<py::list>(a[1]);
                py::object user_message =
                    messages.empty() ? py::object(py::str(""))
                                     : py::object(messages[py::int_(PyList_GET_SIZE(messages.ptr()) - 1)]["content"]);
                bool additional = vh::truthy(a[3]);
                py::object coro = a[0].attr("_execute_workflow")(user_message, py::arg("config") = a[2],
                                                                  py::arg("additional") = additional);
                return run_to_completion(coro);
            },
            "Answer the last message; with `additional`, (answer, execution log).")
        .method(
            "def _build_llm_config(self, *, provider: Optional[str], model_name: Optional[str]) -> dict",
            [](vh::Args& a) -> py::object { return build_llm_config(a[0].attr("config"), a[1], a[2]); },
            "Model settings from the configuration, for OpenAI (or a compatible endpoint) or Ollama:\n"
            "{\"config_list\": [{\"model\", \"api_key\", \"api_base\"}], \"timeout\"} or\n"
            "{\"config_list\": [{\"model\", \"base_url\", \"provider\": \"ollama\"}]}. The agents get\n"
            "them in AutoGen's own keys.")
        .method(
            "def _resolve_llm_config(self, provided, provider: Optional[str], model_name: Optional[str])",
            [](vh::Args& a) -> py::object {
                // Only the False object itself means "no model"; 0 or None are not False here and
                // lead to built settings.
                if (a[1].ptr() == Py_False) return py::bool_(false);
                // A dict from the host is used as it is; translation to AutoGen's keys happens in
                // _setup_agents.
                if (PyDict_Check(a[1].ptr())) return borrow(a[1]);
                return a[0].attr("_build_llm_config")(py::arg("provider") = a[2], py::arg("model_name") = a[3]);
            },
            "The host's model settings, or those built from the configuration.")
        .method(
            "def _setup_agents(self) -> None",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0];
                py::object assistant_cls = M("AssistantAgent");
                py::object proxy_cls = M("UserProxyAgent");
                // Translated once and shared by the planner and all four specialists.
                py::object llm = autogen_llm_config(self.attr("llm_config"));
                // Controllers never ask a human and run no code; stage controllers also end their
                // chats at the first answer without a tool call.
                auto controller = [&](const std::string& name, bool stage) {
                    py::dict kw;
                    kw["name"] = name;
                    kw["human_input_mode"] = "NEVER";
                    kw["code_execution_config"] = false;
                    if (stage) kw["is_termination_msg"] = M("_stage_done");
                    return proxy_cls(**kw);
                };
                self.attr("_orchestrator_agent") = assistant_cls(py::arg("name") = "orchestrator",
                                                                 py::arg("llm_config") = llm,
                                                                 py::arg("system_message") = kPlannerSystem);
                // The planner's controller has no termination test, since its chat is limited to
                // one turn.
                self.attr("_orchestrator_controller") = controller("workflow_controller", false);
                // Bindings are kept on the orchestrator as well as registered with the agents.
                py::dict bindings = self.attr("_allocate_tools")();
                self.attr("_tool_bindings") = bindings;
                py::dict specialists = self.attr("specialists");
                for (size_t i = 0; i < kStages.size(); ++i) {
                    py::str stage(kStages[i]);
                    py::object agent = assistant_cls(py::arg("name") = stage, py::arg("llm_config") = llm,
                                                     py::arg("system_message") = kRoles[i]);
                    py::object ctrl = controller(std::string(kStages[i]) + "_controller", true);
                    // A stage with no tools gets an empty signature list and no registration.
                    py::list list = bindings.contains(stage) ? py::list(bindings[stage]) : py::list();
                    py::list signatures;
                    if (!list.empty()) {
                        py::dict functions;
                        // Registry tools are keyed by their own names, so two tools with the same
                        // name leave only the later one in the map.
                        for (py::handle b : list) functions[b.attr("tool").attr("name")] = b.attr("as_callable")();
                        agent.attr("register_function")(functions);
                        // The controller executes the calls, so it gets the text-wrapped versions
                        // of the same functions.
                        ctrl.attr("register_function")(executed_as_text(functions));
                        for (py::handle b : list) signatures.append(b.attr("signature")());
                        // Signatures go into the model settings only when the agent has any; an
                        // agent made with llm_config False gets the functions alone.
                        if (vh::truthy(vh::getattr_or(agent, "llm_config", py::none())))
                            for (py::handle s : signatures) update_signature(agent, s, py::none());
                    }
                    // The signatures are kept on the specialist as its fixed registry tools; the
                    // runtime tools are not added to this list.
                    specialists[stage] = M("SpecialistAgent")(py::arg("name") = stage, py::arg("role") = kRoles[i],
                                                              py::arg("agent") = agent, py::arg("controller") = ctrl,
                                                              py::arg("tool_signatures") = signatures);
                }
                return py::none();
            },
            "Make the planner pair and the four specialists, with the registry's tools.")
        .method(
            "def _allocate_tools(self) -> dict",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0];
                // The registry's tools in the registry's own order, which decides the keyword
                // placement and the ties.
                py::list tools = py::list(self.attr("registry").attr("as_langchain_tools")());
                std::array<py::list, 4> lists;
                long long cap = tool_cap(self.attr("max_tools_per_agent"));
                // The first list with the fewest tools: sizes [2, 1, 1, 3] give index 1.
                auto least_loaded = [&] {
                    size_t best = 0;
                    for (size_t i = 1; i < lists.size(); ++i)
                        if (lists[i].size() < lists[best].size()) best = i;
                    return best;
                };
                py::object factory = self.attr("_tool_config_payload");
                for (py::handle tool : tools) {
                    // A missing or empty attribute gives "", which no keyword matches.
                    auto lowered = [&](const char* attr) -> std::string {
                        py::object v = vh::getattr_or(tool, attr, py::none());
                        if (!vh::truthy(v)) return "";
                        return vh::to_string(v.attr("lower")());
                    };
                    std::string name = lowered("name"), description = lowered("description");
                    // kStages.size() marks "no stage chosen yet".
                    size_t stage = kStages.size();
                    // The outer loop stops at the first stage with a hit, so the stage order
                    // decides between keywords of two stages.
                    for (size_t i = 0; i < kStages.size() && stage == kStages.size(); ++i)
                        for (const char* kw : kKeywords[i])
                            if (name.find(kw) != std::string::npos || description.find(kw) != std::string::npos) {
                                stage = i;
                                break;
                            }
                    // A tool that matches no keyword goes to the stage with the fewest tools.
                    if (stage == kStages.size()) stage = least_loaded();
                    // A full stage passes the tool to the least loaded one. When every stage is at
                    // the cap the least loaded one still takes it, so with cap 1 and five tools
                    // one stage ends with two.
                    if (static_cast<long long>(lists[stage].size()) >= cap) stage = least_loaded();
                    // Every binding shares the same bound _tool_config_payload, so all tools see
                    // the identity of the request being served.
                    lists[stage].append(M("ToolBinding")(tool, factory));
                }
                py::dict out;
                // All four stage keys are present, an empty list for a stage that got no tool.
                for (size_t i = 0; i < kStages.size(); ++i) out[kStages[i]] = lists[i];
                return out;
            },
            "Place each registry tool with a stage by keyword, under the per-stage cap.")
        .method(
            "def _tool_config_payload(self) -> dict",
            [](vh::Args& a) -> py::object {
                py::dict out;
                // A copy made at each call, so a tool cannot change the identity kept on the
                // orchestrator.
                out["configurable"] = vh::copy_dict(a[0].attr("_current_identity"));
                return out;
            },
            "{\"configurable\": a copy of the current request's identity}.")
        .coroutine("def _execute_workflow(self, user_message: str, *, config: Optional[dict] = None, additional=False)",
                   [](vh::Args& a) {
                       // The workflow coroutine; run_task and chat run it on their own event loop,
                       // and async callers can await it directly.
                       return execute_workflow(borrow(a[0]), borrow(a[1]), borrow(a[2]), vh::truthy(a[3]));
                   },
                   "One request: identity, plan, the four stages; the answer (and the execution log).")
        .coroutine("def _plan_workflow(self, user_message: str, identity: dict, knowledge_tools)",
                   [](vh::Args& a) { return plan_workflow(borrow(a[0]), borrow(a[1]), borrow(a[2]), borrow(a[3])); },
                   "The planner's plan for the request, or the fallback plan.")
        .method(
            "def _format_agent_instruction(self, role: str, plan: dict, user_message: str, identity: dict, *, "
            "extra_inputs: Optional[dict] = None) -> str",
            [](vh::Args& a) -> py::object {
                py::dict plan = py::reinterpret_borrow<py::dict>(a[2]);
                // A missing or non-map stage entry gives the default goal and empty inputs.
                py::object entry = plan.attr("get")(a[1]);
                py::dict e = entry && PyDict_Check(entry.ptr()) ? py::dict(entry) : py::dict();
                py::object goal = e.attr("get")("goal", "Execute your specialist task");
                py::object inputs = e.attr("get")("inputs", "");
                py::object notes = plan.attr("get")("notes", "");
                py::dict payload;
                payload["user_request"] = a[3];
                payload["identity"] = a[4];
                payload["plan_goal"] = goal;
                payload["plan_inputs"] = inputs;
                payload["shared_notes"] = notes;
                // The extra inputs are included only when they form a non-empty map; otherwise the
                // context is {}.
                payload["context"] = (!a.is_none(5) && PyDict_GET_SIZE(a[5].ptr()) > 0) ? borrow(a[5]) : py::dict();
                py::list parts;
                parts.append(py::str("You are the "));
                // The stage name is read as a role: "data_retrieval" becomes "data retrieval".
                parts.append(py::str(a[1]).attr("replace")("_", " "));
                parts.append(py::str(" specialist.\nTask objective: "));
                parts.append(text_form(goal));
                parts.append(py::str("\nPrimary inputs: "));
                parts.append(text_form(inputs));
                parts.append(py::str("\nShared notes: "));
                parts.append(text_form(notes));
                parts.append(py::str("\nAdditional context:\n"));
                // The context is JSON with the lenient fallback, cut to its first 2000 characters.
                parts.append(slice_head(json_text(payload, true), 2000));
                parts.append(py::str("\nReturn your result in concise natural language."));
                return py::str("").attr("join")(parts);
            },
            "The stage's instruction: its goal, inputs and notes from the plan and the request's context.")
        .method(
            "def _resolve_identity(self, config: Optional[dict]) -> dict",
            [](vh::Args& a) -> py::object {
                // Defaults for a request without identity; the organisation comes from ORG_ID in
                // the configuration, else "default".
                py::dict identity;
                identity["user_id"] = "anonymous";
                identity["thread_id"] = "default";
                identity["org_id"] = a[0].attr("config").attr("get")("ORG_ID", "default");
                identity["security_level"] = "1";
                // Without any config the defaults are returned at once, and the system-user check
                // is not run.
                if (a.is_none(1)) return identity;
                py::dict cfg = py::reinterpret_borrow<py::dict>(a[1]);
                // Identity keys are read from the "configurable" map when there is one, otherwise
                // from the config itself.
                py::object source = cfg.contains("configurable") ? py::object(cfg["configurable"]) : py::object(cfg);
                // A "configurable" value that is not a dict leaves every default in place.
                if (!PyDict_Check(source.ptr())) return identity;
                py::dict src = py::reinterpret_borrow<py::dict>(source);
                for (const char* key : {"user_id", "thread_id", "org_id", "security_level"}) {
                    py::object v = src.attr("get")(key);
                    // Empty or false values keep their defaults; others are turned into text:
                    // user_id 42 becomes "42", security_level 3 becomes "3".
                    if (vh::truthy(v)) identity[key] = text_form(v);
                }
                // Checked after merging, so the system user's id is refused whether it came flat
                // or under "configurable".
                vh::refuse_system_user(identity["user_id"]);
                return identity;
            },
            "The request's identity from its configuration (\"configurable\" or flat), with defaults.\n"
            "The system user's id is refused as a caller (ValueError).")
        .method(
            "def _memory_summary(self, identity: dict) -> str",
            [](vh::Args& a) -> py::object {
                try {
                    py::dict identity = py::reinterpret_borrow<py::dict>(a[1]);
                    py::object org = identity["org_id"];
                    // The filter allows the user's own and the organisation's items up to the
                    // identity's level, plus global items: level "2" gives role_level ≤ 2, and
                    // "system" gives 0.
                    py::object combined = readable_filter(identity["user_id"], org, security_level(identity));
                    py::object summarize = M("summarize_memory");
                    return summarize(combined, py::arg("org_id") = org, py::arg("max_tokens") = 8000);
                } catch (py::error_already_set& e) {
                    // Any ordinary failure (a missing identity key, the memory, the summariser)
                    // gives "" and a DEBUG line; the request goes on.
                    if (!e.matches(PyExc_Exception)) throw;
                    vh::log(logger(), vh::DEBUG, "Memory summarisation skipped: %s", vh::exception_of(e));
                    return py::str("");
                }
            },
            "Summary of the memory the identity may read: its user's own items and its\n"
            "organisation's items at or below its security level, and global items; empty when\n"
            "that fails.")
        .method(
            "def _inject_runtime_tools(self, specialist, role: str, memory_tools, knowledge_tools) -> list",
            [](vh::Args& a) -> py::object {
                py::object mem = borrow(a[3]), kg = borrow(a[4]);
                std::string role = vh::to_string(a[2]);
                py::dict functions;
                py::list signatures;
                auto add = [&](const std::string& name, py::object fn, const char* description, py::handle schema) {
                    functions[py::str(name)] = fn;
                    signatures.append(tool_signature(py::str(name), py::str(description), schema));
                };
                // The five retrieval tools share one schema dict, with a described `query` and `k`
                // from 1 to 20.
                if (role == "data_retrieval") {
                    py::dict schema = search_params(true);
                    add("memory_thread_search", bound_tool("_memory_thread_search", mem),
                        "Similarity search within short-term thread memory.", schema);
                    add("memory_user_search", bound_tool("_memory_user_search", mem),
                        "Search personalised long-term user memory.", schema);
                    add("memory_org_search", bound_tool("_memory_org_search", mem),
                        "Search organisation-wide knowledge base.", schema);
                    add("memory_global_search", bound_tool("_memory_global_search", mem),
                        "Search global knowledge base.", schema);
                    add("knowledge_graph_search", bound_tool("_kg_lookup", kg),
                        "Search the knowledge graph for relevant facts.", schema);
                }
                // Save tool names carry the stage as a prefix, such as
                // "data_processing_memory_thread_save", so each stage lends and takes back its own
                // names.
                if (role == "data_processing" || role == "output_generation") {
                    py::dict props;
                    props["text"] = typed("string");
                    py::dict schema = schema_of(props, {"text"});
                    add(role + "_memory_thread_save", bound_tool("_memory_thread_save", mem),
                        "Persist notable insights into thread memory.", schema);
                    add(role + "_memory_user_save", bound_tool("_memory_user_save", mem),
                        "Persist curated findings into user memory.", schema);
                }
                // Three graph tools: upsert needs subject, predicate and obj; neighbours needs
                // entity, with depth from 1 to 5.
                if (role == "decision_making") {
                    py::object upsert = bound_tool("_kg_upsert", kg);
                    py::object neighbours = bound_tool("_kg_neighbours", kg);
                    py::dict up;
                    up["subject"] = typed("string");
                    up["predicate"] = typed("string");
                    up["obj"] = typed("string");
                    up["metadata"] = typed("object");
                    py::dict nb;
                    nb["entity"] = typed("string");
                    nb["depth"] = bounded_int(2, 1, 5);
                    add("knowledge_graph_upsert", upsert, "Insert or update a fact in the knowledge graph.",
                        schema_of(up, {"subject", "predicate", "obj"}));
                    add("knowledge_graph_search", bound_tool("_kg_search", kg),
                        "Search the knowledge graph for relevant entities.", search_params(false));
                    add("knowledge_graph_neighbours", neighbours,
                        "Traverse neighbours for an entity in the knowledge graph.", schema_of(nb, {"entity"}));
                }
                py::list registered;
                // A role with no runtime tools registers nothing and returns an empty list, which
                // _clear_runtime_tools treats as nothing to do.
                if (functions.empty()) return registered;
                py::object agent = a[1].attr("agent");
                // silent_override lets a name that is already held be replaced without a warning.
                agent.attr("register_function")(functions, py::arg("silent_override") = true);
                // AutoGen runs a tool call where it is received: on the controller.
                py::object ctrl = vh::getattr_or(a[1], "controller", py::none());
                if (!ctrl.is_none())
                    ctrl.attr("register_function")(executed_as_text(functions), py::arg("silent_override") = true);
                // Signatures are only added to agents that have model settings, the same test
                // _setup_agents uses.
                if (vh::truthy(vh::getattr_or(agent, "llm_config", py::none())))
                    for (py::handle s : signatures) update_signature(agent, s, py::none());
                // The names returned are exactly those registered, which run_stage passes back to
                // _clear_runtime_tools.
                for (auto kv : functions) registered.append(kv.first);
                return registered;
            },
            "Lend the stage's specialist its memory and graph tools for this request; the names registered.")
        .method(
            "def _clear_runtime_tools(self, specialist, names: list) -> None",
            [](vh::Args& a) -> py::object {
                py::list names = py::reinterpret_borrow<py::list>(a[2]);
                // Nothing lent: no function maps or settings are touched.
                if (names.empty()) return py::none();
                py::object agent = a[1].attr("agent");
                // The names come out of both the assistant's and the controller's maps; names a
                // map does not hold are skipped.
                unregister_functions(agent, names);
                py::object ctrl = vh::getattr_or(a[1], "controller", py::none());
                if (!ctrl.is_none()) unregister_functions(ctrl, names);
                if (vh::truthy(vh::getattr_or(agent, "llm_config", py::none()))) {
                    for (py::handle n : py::list(names)) {
                        try {
                            // Removal passes the tool's name in place of a signature, with
                            // is_remove true; a failure for one name is logged at DEBUG and the
                            // others are still removed.
                            update_signature(agent, n, py::bool_(true));
                        } catch (py::error_already_set& e) {
                            if (!e.matches(PyExc_Exception)) throw;
                            vh::log(logger(), vh::DEBUG, "Failed to remove tool signature for %s", n);
                        }
                    }
                }
                return py::none();
            },
            "Take the named runtime tools off the specialist again.")
        .build();

    py::list all;
    all.append("HierarchicalAutoGenOrchestrator");
    // The orchestrator is the only name the module lists in __all__.
    m.set("__all__", all);

    // The module's command-line handling is attached last, after every class and function is in
    // place.
    crewmarshal::add_command_line(m);
}
