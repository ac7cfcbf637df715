// varnholt.llm.quipmodel: a LangChain text-completion model that answers
// through xAI's chat service (LangChain's ChatXAI).
//
// Loading this module also puts the directory that holds the package first
// on sys.path and makes sure `varnholt.cache.stashfront` can be imported:
// when the caching layer fails to load, a pass-through stand-in is
// registered under its name, so its users run without caching.
#include "quipshared.hpp"

namespace {

// The stand-in's wrapper classes keep one object and forward every attribute
// they do not hold themselves to it.
py::object make_forwarding_class(vh::Module& m, const char* name, const char* param, const char* slot) {
    // The Python signature is built from param. For example, "provider" gives "def __init__(self,
    // provider)".
    std::string init = std::string("def __init__(self, ") + param + ")";
    return vh::ClassBuilder(m, name)
        .doc(std::string("Pass-through stand-in: forwards every attribute to the wrapped object (`") + slot + "`).")
        .method(init,
                [slot](vh::Args& a) -> py::object {
                    // The wrapped object is stored under slot (for example `_p`) as an ordinary
                    // instance attribute. That instance dict is exactly where __getattr__ looks it
                    // up.
                    a[0].attr(slot) = a[1];
                    return py::none();
                })
        .method("def __getattr__(self, name)",
                [slot](vh::Args& a) -> py::object {
                    // Read the stored object from the instance dict: an instance
                    // without it (mid-copy, mid-unpickle) has nothing to forward to.
                    PyObject* dict = PyObject_GenericGetDict(a[0].ptr(), nullptr);
                    // A failure to fetch the instance dict is treated like a dict without the
                    // slot. The error is cleared, so the branch below raises AttributeError
                    // instead.
                    if (!dict) PyErr_Clear();
                    // Taking ownership here releases the dict on every exit, including the throw
                    // below; a null dict becomes an empty object.
                    py::object owned_dict = py::reinterpret_steal<py::object>(dict);
                    // The item is a borrowed reference, kept alive by owned_dict until the
                    // forwarded lookup at the end has run.
                    PyObject* target = dict ? PyDict_GetItemString(dict, slot) : nullptr;
                    if (!target) {
                        // Reading the dict directly, rather than self._p, means a missing slot
                        // cannot re-enter __getattr__ and recurse. Raising AttributeError with the
                        // requested name keeps hasattr and getattr-with-default working on these
                        // wrappers.
                        PyErr_SetObject(PyExc_AttributeError, a[1].ptr());
                        vh::throw_python();
                    }
                    // For example, CachingVectorProvider(p).embed resolves to p.embed, because
                    // only names the wrapper lacks reach __getattr__.
                    return py::reinterpret_borrow<py::object>(target).attr(a[1]);
                })
        .build();
}

void ensure_caching_layer(vh::Module& m, py::handle logger) {
    try {
        // On success the real caching module is loaded and nothing else happens.
        vh::import_attr("importlib", "import_module")("varnholt.cache.stashfront");
        return;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    vh::log(logger, vh::WARNING, "[quipmodel] Injecting varnholt.cache.stashfront shim (module not found)");
    py::object module_type = vh::import_attr("types", "ModuleType");
    py::object cache_pkg = module_type("varnholt.cache");
    py::object stashfront = module_type("varnholt.cache.stashfront");
    // The module also holds references to both bare module objects.
    m.set("_cache_pkg", cache_pkg);
    m.set("_stashfront_mod", stashfront);
    stashfront.attr("CachingVectorProvider") = make_forwarding_class(m, "CachingVectorProvider", "provider", "_p");
    stashfront.attr("CachingKGraph") = make_forwarding_class(m, "CachingKGraph", "kgraph", "_kg");
    py::dict modules = vh::import_attr("sys", "modules");
    // An existing varnholt.cache entry is left as it is; only the stashfront entry is replaced.
    if (!modules.contains("varnholt.cache")) modules["varnholt.cache"] = cache_pkg;
    modules["varnholt.cache.stashfront"] = stashfront;
}

// The logger is looked up on the current module at call time, not captured when the module loads.
py::object logger() { return vh::Module::current().attr("logger"); }

// The coroutine wraps the blocking _generate: the prompts go as the positional argument, stop as a
// keyword, and the extra keyword arguments are spread after them.
vh::Async agenerate(py::object self, py::object prompts, py::object stop, py::dict kwargs) {
    py::object run = vh::import_attr("langchain_core.runnables.config", "run_in_executor");
    // Passing None as the first argument to LangChain's run_in_executor selects its default
    // executor; the coroutine resumes with _generate's LLMResult or its exception.
    co_return co_await run(py::none(), self.attr("_generate"), prompts, py::arg("stop") = stop, **kwargs);
}

}  // namespace

VH_MODULE(quipmodel, m) {
    // The directory that holds the package root, first on the search path.
    py::object path = vh::import_attr("os", "path");
    py::object here = path.attr("abspath")(m.attr("__file__"));
    // Three dirname calls climb from the module file to the folder above the package. For a file
    // at /x/varnholt/llm/quipmodel.so the result is /x, the directory holding varnholt.
    py::object root_parent = path.attr("dirname")(path.attr("dirname")(path.attr("dirname")(here)));
    // The directory is inserted at index 0, before the caching check and the Config import below,
    // so those lookups see this tree ahead of other sys.path entries.
    vh::import_attr("sys", "path").attr("insert")(0, root_parent);

    // ensure_caching_layer runs before the module's own logger is set up, so it is handed a logger
    // from logging.getLogger under the module name.
    py::object log = vh::import_attr("logging", "getLogger")(m.name());
    ensure_caching_layer(m, log);

    quip::import_toolkit(m);
    m.set("Config", vh::import_attr("varnholt.utils.config", "Config"));
    m.make_logger();

    vh::ClassBuilder cls(m, "Quipmodel");
    // declare_adapter supplies the LLM base, the api_key, model, logger and chat_model fields,
    // _llm_type and lc_secrets. This module adds the constructor and the generation methods.
    quip::declare_adapter(cls, m)
        .doc("Generic Grok model class: talks to xAI's chat-completion interface through\n"
             "LangChain's ChatXAI wrapper and delegates all generation to it.")
        .method("def __init__(self, **kwargs)",
                [](vh::Args& a) -> py::object {
                    // The base initialiser runs first, on a copy of the keyword arguments, so the
                    // fields (model defaulting to grok-2-1212) are filled before build_client
                    // reads them.
                    quip::init_base(a[0], a[1]);
                    // The client gets the api_key field as given; this constructor has no
                    // environment fallback.
                    quip::build_client(a[0], a[0].attr("api_key"));
                    vh::log(logger(), vh::INFO, "Quipmodel initialized.");
                    return py::none();
                })
        .method("def _call(self, prompt: str, stop: Optional[list] = None, **kwargs) -> str",
                [](vh::Args& a) -> py::object {
                    // The full prompt is written to the log at INFO.
                    vh::log(logger(), vh::INFO, "Calling Grok API with prompt: %s", a[1]);
                    // The prompt becomes [{"role": "user", "content": prompt}]. The stop argument
                    // is neither sent nor applied on this path.
                    py::list request = quip::user_request(a[1]);
                    py::handle self = a[0];
                    // Any ordinary exception from invoke, the content lookup or strip comes back
                    // as RuntimeError "Error calling Grok API: <message>".
                    return quip::calling_grok(
                        [&] { return self.attr("chat_model").attr("invoke")(request).attr("content").attr("strip")(); });
                },
                "Send `prompt` as one user message; the reply's content, stripped.")
        .method("def _generate(self, prompts: list, stop: Optional[list] = None, **kwargs) -> LLMResult",
                [](vh::Args& a) -> py::object {
                    py::handle self = a[0];
                    // a[3] holds the extra keyword arguments, and each per-prompt _call receives
                    // them.
                    py::dict kwargs = py::reinterpret_borrow<py::dict>(a[3]);
                    py::list generations;
                    // Prompts run one after another. An empty list yields an LLMResult with no
                    // generations, and an error in any prompt propagates and drops the earlier
                    // answers.
                    for (auto prompt : a[1]) {
                        vh::log(logger(), vh::INFO, "Generating text with Grok model: %s", self.attr("model"));
                        py::object t0 = quip::now();
                        // The call goes through the attribute, so a subclass's _call override is
                        // the one used.
                        py::object text = self.attr("_call")(prompt, py::arg("stop") = a[2], **kwargs);
                        vh::log(logger(), vh::INFO, "Text generated: %s", text);
                        // timedelta.total_seconds gives a float; for example, 1.25 for a call of
                        // one and a quarter seconds.
                        py::object seconds = (quip::now() - t0).attr("total_seconds")();
                        vh::log(logger(), vh::INFO, "Generation completed in %s seconds.", seconds);
                        // Each prompt contributes a one-element list, so generations[i][0] is the
                        // answer to prompts[i].
                        generations.append(quip::one_generation(text));
                    }
                    return quip::llm_result(generations);
                },
                "One generation per prompt, in order.")
        .coroutine("def _agenerate(self, prompts, stop=None, run_manager=None, **kwargs)",
                   [](vh::Args& a) {
                       // The wrapper passes a[0] to a[2] (self, prompts, stop) and a[4], the extra
                       // keyword arguments. a[3], run_manager, is not passed on.
                       return agenerate(py::reinterpret_borrow<py::object>(a[0]), py::reinterpret_borrow<py::object>(a[1]),
                                        py::reinterpret_borrow<py::object>(a[2]), py::reinterpret_borrow<py::dict>(a[4]));
                   },
                   "The asynchronous batch: `_generate` in the default executor.")
        .build();

    m.main(vh::CommandLine("Ask xAI's grok-2-1212 for a short joke and print it. Needs XAI_API_KEY;\n"
                           "without it, says so and ends with status 0."),
           [](py::object) -> py::object {
        py::object print = vh::import_attr("builtins", "print");
        // os.environ.get returns None when the variable is absent, and truthy also treats an empty
        // value as unset.
        py::object key = vh::import_attr("os", "environ").attr("get")("XAI_API_KEY");
        if (!vh::truthy(key)) {
            print("XAI_API_KEY not set. Skipping real API test.");
            // Both branches end with status 0, so a missing key is not reported as a failure.
            return py::int_(0);
        }
        py::object model = vh::Module::current().attr("Quipmodel")(py::arg("api_key") = key, py::arg("model") = "grok-2-1212");
        py::list prompts;
        prompts.append("Hello, Grok! Tell me a short joke.");
        py::object result = model.attr("generate")(prompts);
        // The first index picks the first prompt, the second picks its only generation.
        py::object first = result.attr("generations")[py::int_(0)][py::int_(0)];
        print("Grok Response:", first.attr("text"));
        return py::int_(0);
    });
}
