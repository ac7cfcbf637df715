// varnholt.agents.actorbase: the abstract base class of agents.
#include "vh/kit.hpp"
#include "vh/hotpath.hpp"

#include <unordered_map>

namespace {

// Key parts that mark an entry's value as a credential.
bool is_secret_key(py::handle key) {
    // The key is first turned into text with str() and upper-cased, so keys of any type are
    // tested: "api_key" becomes "API_KEY", which holds "KEY", and the integer key 5 becomes "5",
    // which holds none of the parts.
    py::object upper = vh::call_method(py::str(key), VH_NAME("upper"));
    // A plain substring test with no word boundaries, so "monkey" (MONKEY) and "tokens_used"
    // (TOKENS_USED) count as credential keys as well.
    for (PyObject* part : {VH_NAME("KEY"), VH_NAME("SECRET"), VH_NAME("TOKEN"), VH_NAME("PASSWORD")}) {
        int found = PyUnicode_Contains(upper.ptr(), part);
        // PyUnicode_Contains gives -1 when the test itself raised; that error is passed on instead
        // of being read as a match.
        if (found < 0) vh::throw_python();
        if (found) return true;
    }
    // No part found: the entry's value is kept, and masked further only if it is a container.
    return false;
}

// A copy of a configuration value in which every entry whose key names a
// credential holds "***" instead, at any depth: inside maps, lists and
// tuples. Each container is copied once (a shared or self-containing one
// maps to one copy), so the work is linear in the size of the value.
class Masker {
public:
    // collections.abc.Mapping is looked up once per Masker and reused for every isinstance test
    // during one masking.
    Masker() : mapping_(vh::import_attr("collections.abc", "Mapping")) {}

    // Returns either the value itself, for anything that is not a map, list or exact tuple, or a
    // new container in which credential entries are replaced.
    py::object mask(py::handle v) {
        PyObject* p = v.ptr();
        // Dicts are recognised at once. Lists, tuples and str are kept out of the Mapping test,
        // because isinstance against an ABC may run Python code. Anything else counts as a map
        // when it registers as a Mapping.
        bool is_map = PyDict_Check(p) || (!PyList_Check(p) && !PyTuple_Check(p) && !PyUnicode_Check(p) &&
                                          vh::isinstance(v, mapping_));
        // Leaves (numbers, texts, other objects) and tuple subclasses are returned as they are;
        // exact tuples, lists of any kind and maps go on to be copied.
        if (!is_map && !PyList_Check(p) && !PyTuple_CheckExact(p)) return py::reinterpret_borrow<py::object>(v);
        // The memo is keyed by object identity: a container met a second time, through sharing or
        // through itself, gets the copy already made.
        if (auto it = copies_.find(p); it != copies_.end()) return it->second;
        // Deep nesting raises RecursionError through Python's own limit instead of exhausting the
        // C stack; Leave undoes the count on every way out.
        if (Py_EnterRecursiveCall(" while masking a configuration")) vh::throw_python();
        struct Leave {
            ~Leave() { Py_LeaveRecursiveCall(); }
        } leave;
        if (is_map) {
            py::dict out;
            // The empty copy is recorded before it is filled, so a dict that contains itself maps
            // to this same `out` instead of recursing without end.
            copies_.emplace(p, out);
            // A snapshot of the entries: reading a key's text runs Python code.
            py::list entries = PyDict_CheckExact(p) ? py::reinterpret_steal<py::list>(PyDict_Items(p))
                                                    : vh::copy_list(v.attr("items")());
            // PyDict_Items can fail and give null, which the steal above leaves as an empty
            // handle; that is turned back into the pending Python error.
            if (!entries) vh::throw_python();
            vh::for_each(entries, [&](py::object entry) {
                py::tuple kv = py::reinterpret_borrow<py::tuple>(entry);
                py::object key = kv[py::int_(0)];
                // The key object is kept as it is. A credential entry gets "***" without its value
                // being looked at, so nothing below it is copied; every other value is masked
                // recursively. Any map comes out as a plain dict.
                out[key] = is_secret_key(key) ? py::object(py::str("***")) : mask(kv[py::int_(1)]);
            });
            return out;
        }
        if (PyList_Check(p)) {
            py::list out;
            // Recorded before filling for the same reason as maps: a list that holds itself maps
            // to this same `out`.
            copies_.emplace(p, out);
            // The elements are iterated from a snapshot, so masking that runs Python code cannot
            // change the list being walked.
            py::list items = py::reinterpret_steal<py::list>(PySequence_List(p));
            if (!items) vh::throw_python();
            vh::for_each(items, [&](py::object item) { out.append(mask(item)); });
            return out;
        }
        // Exact tuples only; the copy is recorded after its items are masked, because the new
        // tuple cannot be made any earlier than that.
        Py_ssize_t n = PyTuple_GET_SIZE(p);
        py::tuple out(n);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = mask(PyTuple_GET_ITEM(p, i));
        copies_.emplace(p, out);
        return out;
    }

private:
    py::object mapping_;
    // The map from each original container to its copy, which keeps the work linear and ends
    // cycles. Each copy is held by a reference owned by the map.
    std::unordered_map<PyObject*, py::object> copies_;
};

// A new Masker is made for each call, so the memo never carries copies from one configuration into
// another.
py::object masked(py::handle api_info) { return Masker().mask(api_info); }

// The bare name of the instance's concrete class.
py::object class_name(py::handle self) { return vh::getattr(py::type::handle_of(self), VH_NAME("__name__")); }

// Builds a method whose qualified name is "Actorbase.<name>" and marks it with abc.abstractmethod,
// so a subclass that does not override it cannot be instantiated; `body` still runs when an
// override calls the base.
py::object abstract(vh::Module& m, const std::string& def_line, const std::string& name, vh::Body body,
                    const std::string& doc) {
    py::object f = vh::make_callable({
        .def = def_line,
        .body = std::move(body),
        .binding = vh::Binding::Method,
        .module = m.name(),
        .qualname = "Actorbase." + name,
        .doc = doc,
    });
    return vh::import_attr("abc", "abstractmethod")(f);
}

}  // namespace

// Exposes logging, ABC and abstractmethod as module attributes; the __init__ below reads `logging`
// back from the module when it is called.
VH_MODULE(actorbase, m) {
    m.set("logging", py::module_::import("logging"));
    m.set("ABC", vh::import_attr("abc", "ABC"));
    m.set("abstractmethod", vh::import_attr("abc", "abstractmethod"));

    vh::ClassBuilder(m, "Actorbase")
        .base(vh::import_attr("abc", "ABC"))
        .doc("Abstract base class for agents in Varnholt.\n\n"
             "Each agent should implement the run_task method to perform its designated operations.")
        .method(
            "def __init__(self, api_info: Optional[dict] = None) -> None",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0];
                py::object name = class_name(self);
                // The logger is named after the concrete class, so each subclass logs under its
                // own name: a subclass Foo logs as "Foo".
                py::object logger = vh::Module::current().attr("logging").attr("getLogger")(name);
                self.attr("logger") = logger;
                // Only a non-empty map passed in is kept. None or an empty map both leave the
                // agent with a new dict of its own.
                bool keep = !a.is_none(1) && PyDict_GET_SIZE(a[1].ptr()) > 0;
                py::object info = keep ? py::reinterpret_borrow<py::object>(a[1]) : py::dict();
                self.attr("api_info") = info;
                // The masked copy is only built when INFO is enabled, so the deep copy costs
                // nothing when the log line is not written.
                if (vh::log_enabled(logger, vh::INFO))
                    vh::log(logger, vh::INFO, "%s initialized with API info: %s", name, masked(info));
                return py::none();
            },
            "Set up the agent's logger (named after its class) and its API information.\n\n"
            "Args:\n"
            "    api_info: API-specific settings of the agent (endpoints, credentials, ...).\n"
            "        A non-empty map is kept as given; otherwise the agent holds a new empty map.")
        .attr("run_task",
              abstract(m, "def run_task(self, task: str, *args, **kwargs) -> Any", "run_task",
                       [](vh::Args&) -> py::object {
                           // Reached only through an explicit call to the base method, since
                           // abstractmethod blocks instantiation of classes that lack an override.
                           vh::raise(PyExc_NotImplementedError, "Subclasses must implement the run_task method.");
                       },
                       "Run a task.\n\n"
                       "Args:\n"
                       "    task: The action the agent is to perform.\n"
                       "    *args, **kwargs: Further details of the task.\n\n"
                       "Returns:\n"
                       "    The result of the task."))
        .attr("chat",
              abstract(m, "def chat(self, messages: list, config: Optional[dict] = None, additional=False) -> Any",
                       "chat",
                       [](vh::Args& a) -> py::object {
                           vh::truthy(a[3]);
                           return py::none();
                       },
                       "Hold a multi-turn conversation through the agent's pipeline.\n\n"
                       "Args:\n"
                       "    messages: The conversation so far, maps with \"role\" and \"content\".\n"
                       "    config: Optional settings carrying the caller's identity (user id,\n"
                       "        thread id, organisation id, security level).\n"
                       "    additional: When true, return the reply together with the pipeline's\n"
                       "        full output.\n\n"
                       "Returns:\n"
                       "    The assistant's reply, or (reply, full output) when `additional` is true."))
        .method(
            "def __str__(self) -> str",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0];
                py::object info = vh::getattr(self, VH_NAME("api_info"));
                // The api_info attribute is read each time the text is formed and masked anew; the
                // stored map itself is never changed, so credentials show as '***' only in this
                // text.
                py::object text = py::str("{}(api_info={!r})").format(class_name(self), masked(info));
                // The result of str.format is checked to be a str before it is returned as
                // __str__.
                vh::require_result(text, &PyUnicode_Type);
                return text;
            },
            "The agent's class name and its API information with credentials masked.")
        .build();
}
