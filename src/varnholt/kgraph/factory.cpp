// varnholt.kgraph.factory: hands out the process's knowledge graph.
//
// The graph lives in the configured data folder: "kgraph.duckdb" in the
// configured "DATA_DIR" (default "./data"), whoever asks first, so that each
// process of one configuration finds the facts the others wrote. The folder is
// made absolute once, when the graph opens: a later change of the working
// folder, or a "DATA_DIR" in the mapping given to `get_kgraph` (the memory
// tiers pass their own folder), does not move it.
//
// Graphs of an earlier layout, made in the folder of a process's first caller
// (a memory tier's: DATA_DIR/personrecall/<user>, guildrecall/<org>,
// worldrecall), are merged into it: the tiers' folders under the graph's
// folder when the graph opens, and the folder a caller names when it names one
// (a relative name read against the working folder the graph opened in). The
// graph records each file by its content in the transaction that merges it, so
// a file is merged once whether or not it can then be renamed; the rename to
// "kgraph.duckdb.merged" only tidies up. One that cannot be merged now
// (another process has it open) stays and is tried at the next start; one that
// is no graph file (not a regular file, not a DuckDB database, damaged,
// another schema) is left alone, with one warning.
#include "vh/kit.hpp"

namespace {

constexpr const char* DEFAULT_DATA_DIR = "./data";
constexpr const char* GRAPH_FILE = "kgraph.duckdb";

py::object logger() { return vh::Module::current().attr("logger"); }

// A folder value that can be used: non-empty text.
bool usable(py::handle v) { return PyUnicode_Check(v.ptr()) && PyUnicode_GetLength(v.ptr()) > 0; }

// The "DATA_DIR" a caller names in its mapping, None when it names none.
py::object named_folder(py::handle config) {
    if (config.is_none()) return py::none();
    py::dict given = py::reinterpret_borrow<py::dict>(config);
    if (!given.contains("DATA_DIR")) return py::none();
    py::object v = given["DATA_DIR"];
    if (usable(v)) return v;
    if (!v.is_none() && !PyUnicode_Check(v.ptr())) vh::type_error("DATA_DIR must be a str, got " + vh::type_name(v));
    return py::none();
}

// The configured data folder, where the graph lives.
py::object data_folder() {
    py::object cfg = vh::Module::current().attr("Config")();
    py::object v = cfg.attr("get")("DATA_DIR", DEFAULT_DATA_DIR);
    return usable(v) ? v : py::str(DEFAULT_DATA_DIR);
}

py::object os_path(const char* name) { return vh::import_attr("os.path", name); }

// Whether `a` and `b` name one file (False when either is missing).
bool same_file(py::handle a, py::handle b) {
    try {
        return vh::truthy(os_path("samefile")(a, b));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
}

// What a merge that Ctrl-C ended had committed (the graph's `merge_outcome`
// on the KeyboardInterrupt), said before the interruption goes on.
void say_interrupted(py::handle log, py::error_already_set& e, py::handle key, py::handle own) {
    py::object done = vh::getattr_or(e.value(), "merge_outcome", py::none());
    std::string outcome = PyDict_Check(done.ptr()) ? vh::to_string(py::str(done["outcome"])) : "not merged";
    if (outcome == "merged" && !done["kept_as"].is_none())
        vh::log(log, vh::WARNING,
                "KGraphFactory: merged %s facts of %s into %s before the interruption; that file is kept as %s",
                done["facts"], key, own, done["kept_as"]);
    else if (outcome == "merged")
        vh::log(log, vh::WARNING,
                "KGraphFactory: merged %s facts of %s into %s before the interruption; that file is not renamed yet "
                "(the next start renames it) and will not be merged again",
                done["facts"], key, own);
    else if (outcome == "unknown")
        vh::log(log, vh::WARNING,
                "KGraphFactory: the merge of the facts of %s into %s was interrupted while it was committed; the next "
                "start merges that file unless the graph recorded it merged",
                key, own);
    else
        vh::log(log, vh::WARNING,
                "KGraphFactory: the facts of %s are not merged into %s yet (interrupted); they stay in that file and "
                "are tried again at the next start",
                key, own);
}

// Offer one graph file of the earlier layout (an absolute path) to `graph`,
// once per process, and say what came of it.
void merge_earlier(py::handle self, py::handle graph, py::handle file) {
    py::object key = os_path("normpath")(file);
    py::set seen = self.attr("_merged_files");
    if (seen.contains(key)) return;
    seen.add(key);
    if (!vh::truthy(os_path("lexists")(key))) return;
    py::object own = vh::getattr_or(graph, "db_path", py::none());
    if (!own.is_none() && same_file(key, own)) return;
    py::object log = logger();
    py::dict r;
    try {
        r = graph.attr("_merge_graph_file")(key, py::arg("keep") = true);
    } catch (py::error_already_set& e) {
        if (vh::is_interrupt(e)) {
            // Said whole: a Ctrl-C meanwhile is part of this interruption.
            vh::hold_interrupts([&] { say_interrupted(log, e, key, own); }, vh::HeldInterrupt::fold);
            vh::reraise_interrupt(e);
            throw;
        }
        if (!e.matches(PyExc_Exception)) throw;
        vh::hold_interrupts([&] {
            vh::log(log, vh::WARNING,
                    "KGraphFactory: the facts of %s are not merged into %s yet (%s); they stay in that file and are "
                    "tried again at the next start",
                    key, own, e.value());
        });
        return;
    }
    // Said whole, whatever came of the merge: a Ctrl-C meanwhile comes through
    // once the line is written.
    vh::hold_interrupts([&] {
        std::string outcome = vh::to_string(r["outcome"]);
        py::object kept = r["kept_as"], not_renamed = r["not_renamed"], reason = r["reason"];
        if (outcome == "merged" && !kept.is_none())
            vh::log(log, vh::INFO, "KGraphFactory: merged %s facts of %s into %s; that file is kept as %s", r["facts"], key,
                    own, kept);
        else if (outcome == "merged")
            vh::log(log, vh::WARNING,
                    "KGraphFactory: merged %s facts of %s into %s; that file could not be renamed (%s): it stays where "
                    "it is and will not be merged again",
                    r["facts"], key, own, not_renamed);
        else if (outcome == "merged before" && !kept.is_none())
            vh::log(log, vh::INFO, "KGraphFactory: %s was merged into %s before and is not read again; that file is kept as %s",
                    key, own, kept);
        else if (outcome == "merged before")
            vh::log(log, vh::DEBUG, "KGraphFactory: %s was merged into %s before and is not read again (it could not be renamed: %s)",
                    key, own, not_renamed);
        else if (outcome == "left alone before")
            vh::log(log, vh::DEBUG, "KGraphFactory: %s is left alone, as before: %s", key, reason);
        else if (outcome == "left alone")
            vh::log(log, vh::WARNING,
                    "KGraphFactory: %s is left alone, not merged into %s: %s; it is not tried again while its content "
                    "stays the same",
                    key, own, reason);
        else
            vh::log(log, vh::WARNING, "KGraphFactory: %s is left alone, not merged into %s: %s", key, own, reason);
    });
}

// The earlier layout's graph files in the tiers' folders under `folder`.
py::list earlier_files(py::handle folder) {
    py::object root = vh::import_attr("pathlib", "Path")(folder);
    py::list found;
    for (const char* pattern : {"personrecall/*/kgraph.duckdb", "guildrecall/*/kgraph.duckdb", "worldrecall/kgraph.duckdb"})
        for (py::handle f : vh::import_attr("builtins", "sorted")(root.attr("glob")(pattern))) found.append(py::str(f));
    return found;
}

}  // namespace

VH_MODULE(factory, m) {
    m.set("Config", vh::import_attr("varnholt.utils.config", "Config"));
    m.make_logger();

    vh::ClassBuilder(m, "KGraphFactory")
        .doc("Hands out the process's knowledge graph (the DuckDB graph) from the configured data folder.")
        .attr("_instance", py::none())
        .attr("_lock", vh::import_attr("threading", "Lock")())
        .classmethod(
            "def get_instance(cls)",
            [](vh::Args& a) -> py::object {
                py::handle cls = a[0];
                if (!PyType_Check(cls.ptr())) vh::type_error("get_instance needs the factory class, got " + vh::type_name(cls));
                vh::LockHold hold(cls.attr("_lock"));
                py::object inst = cls.attr("_instance");
                if (inst.is_none() || !PyObject_TypeCheck(inst.ptr(), (PyTypeObject*)cls.ptr())) {
                    inst = vh::import_attr("builtins", "object").attr("__new__")(cls);
                    inst.attr("_graph") = py::none();
                    inst.attr("_merged_files") = py::set();
                    cls.attr("_instance") = inst;
                }
                return inst;
            },
            "The one factory of the process.")
        .method(
            "def get_kgraph(self, config: Optional[dict] = None)",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0];
                py::object named = named_folder(a[1]);
                vh::LockHold hold(py::type::of(self).attr("_lock"));
                if (!PySet_CheckExact(vh::getattr_or(self, "_merged_files", py::none()).ptr()))
                    self.attr("_merged_files") = py::set();
                py::object graph = vh::getattr_or(self, "_graph", py::none());
                if (graph.is_none()) {
                    // The folder is resolved once, here: relative names mean
                    // what they meant when the graph opened.
                    py::object base = vh::import_attr("os", "getcwd")();
                    py::object folder = os_path("abspath")(data_folder());
                    py::object graph_cls =
                        vh::import_attr("varnholt.kgraph.providers.duckdb_sqlite.factweave", "DuckSqliteGraph");
                    graph = graph_cls(folder);
                    // The graph is one per process: the folder it really lives in.
                    py::object home = vh::getattr_or(graph, "_home", py::none());
                    if (home.is_none()) home = os_path("abspath")(os_path("dirname")(graph.attr("db_path")));
                    self.attr("_graph") = graph;
                    self.attr("_home") = home;
                    self.attr("_base") = base;
                    vh::log(logger(), vh::INFO, "KGraphFactory: knowledge graph for %s", home);
                    for (py::handle f : earlier_files(home)) merge_earlier(self, graph, f);
                }
                if (!named.is_none()) {
                    py::object where = os_path("join")(vh::getattr_or(self, "_base", py::str("")), named, GRAPH_FILE);
                    merge_earlier(self, graph, os_path("abspath")(where));
                }
                return graph;
            },
            "The process's knowledge graph, in the configured data folder (DATA_DIR/kgraph.duckdb,\n"
            "made absolute when the graph opens) whoever asks first. A \"DATA_DIR\" in `config` does\n"
            "not move it: the graph file an earlier layout made there is merged into it, once.")
        .build();
}
