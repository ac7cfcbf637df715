// varnholt.kgraph.factory: hands out the process's knowledge graph.
//
// The graph lives in the configured data folder: "kgraph.duckdb" in the
// configured "DATA_DIR" (default "./data"), whoever asks first, so that each
// process of one configuration finds the facts the others wrote. A "DATA_DIR"
// in the mapping given to `get_kgraph` (the memory tiers pass their own
// folder) does not move it.
//
// Graphs of an earlier layout, made in the folder of a process's first caller
// (a memory tier's: DATA_DIR/personrecall/<user>, guildrecall/<org>,
// worldrecall), are merged into it once per process: the tiers' folders under
// the graph's folder when the graph opens, and the folder a caller names when
// it names one. A merged file is kept beside its place as
// "kgraph.duckdb.merged" and never read again; one that cannot be merged now
// (another process has it open) stays and is merged at a later start.
#include "vh/kit.hpp"

namespace {

constexpr const char* DEFAULT_DATA_DIR = "./data";
constexpr const char* GRAPH_FILE = "kgraph.duckdb";
constexpr const char* KEPT_SUFFIX = ".merged";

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

py::object abspath(py::handle p) { return vh::import_attr("os.path", "abspath")(p); }

// Where a merged file is kept: "kgraph.duckdb.merged" beside it, or with a
// number added when that name (or its log's) is taken.
py::object kept_name(py::handle file) {
    py::object exists = vh::import_attr("os.path", "exists");
    std::string base = vh::to_string(py::str(file)) + KEPT_SUFFIX;
    for (int n = 1;; ++n) {
        py::str name(n == 1 ? base : base + "." + std::to_string(n));
        if (!vh::truthy(exists(name)) && !vh::truthy(exists(name + py::str(".wal")))) return std::move(name);
    }
}

// Merge one graph file of the earlier layout into `graph`, once per process.
void merge_earlier(py::handle self, py::handle graph, py::handle file) {
    py::object key = abspath(file);
    py::set seen = self.attr("_merged_files");
    if (seen.contains(key)) return;
    seen.add(key);
    py::object exists = vh::import_attr("os.path", "exists");
    if (!vh::truthy(exists(key))) return;
    py::object own = vh::getattr_or(graph, "db_path", py::none());
    if (!own.is_none() && vh::truthy(exists(own)) && vh::truthy(vh::import_attr("os.path", "samefile")(key, own)))
        return;
    py::object kept = kept_name(key);
    try {
        py::object n = graph.attr("_merge_graph_file")(key, py::arg("keep_as") = kept);
        vh::log(logger(), vh::INFO, "KGraphFactory: merged %s facts of %s into %s; that file is kept as %s", n, key,
                own, kept);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vh::log(logger(), vh::WARNING,
                "KGraphFactory: the facts of %s are not merged into %s yet (%s); they stay in that file, merged at a "
                "later start",
                key, own, e.value());
    }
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
                    inst.attr("_graphs") = py::dict();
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
                py::object folder = data_folder();
                py::object key = abspath(folder);
                vh::LockHold hold(py::type::of(self).attr("_lock"));
                py::object graphs = vh::getattr_or(self, "_graphs", py::none());
                if (!PyDict_CheckExact(graphs.ptr())) {
                    graphs = py::dict();
                    self.attr("_graphs") = graphs;
                }
                if (!PySet_CheckExact(vh::getattr_or(self, "_merged_files", py::none()).ptr()))
                    self.attr("_merged_files") = py::set();
                py::dict table = py::reinterpret_borrow<py::dict>(graphs);
                py::object graph;
                if (table.contains(key)) {
                    graph = table[key];
                } else {
                    py::object graph_cls =
                        vh::import_attr("varnholt.kgraph.providers.duckdb_sqlite.factweave", "DuckSqliteGraph");
                    graph = graph_cls(folder);
                    table[key] = graph;
                    vh::log(logger(), vh::INFO, "KGraphFactory: knowledge graph for %s", folder);
                    // The graph is one per process: the tiers' folders under the
                    // folder it really lives in.
                    py::object own = vh::getattr_or(graph, "db_path", py::none());
                    if (!own.is_none())
                        for (py::handle f : earlier_files(vh::import_attr("os.path", "dirname")(own)))
                            merge_earlier(self, graph, f);
                }
                if (!named.is_none())
                    merge_earlier(self, graph, vh::import_attr("os.path", "join")(named, GRAPH_FILE));
                return graph;
            },
            "The process's knowledge graph, in the configured data folder (DATA_DIR/kgraph.duckdb)\n"
            "whoever asks first. A \"DATA_DIR\" in `config` does not move it: the graph file an\n"
            "earlier layout made there is merged into it (once per process).")
        .build();
}
