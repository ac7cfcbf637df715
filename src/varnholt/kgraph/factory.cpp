// varnholt.kgraph.factory: hands out the process's knowledge graph.
//
// The graph lives in a folder: the "DATA_DIR" of the mapping given to
// `get_kgraph`, else the configured "DATA_DIR" (default "./data"). The factory
// keeps one graph per folder for the life of the process; the DuckDB graph is
// itself one object per process, so the first folder asked for is where its
// file lives.
#include "vh/kit.hpp"

namespace {


constexpr const char* DEFAULT_DATA_DIR = "./data";

// A folder value that can be used: non-empty text.
bool usable(py::handle v) { return PyUnicode_Check(v.ptr()) && PyUnicode_GetLength(v.ptr()) > 0; }

py::object graph_folder(py::handle config) {
    if (!config.is_none()) {
        py::dict given = py::reinterpret_borrow<py::dict>(config);
        if (given.contains("DATA_DIR")) {
            py::object v = given["DATA_DIR"];
            if (usable(v)) return v;
            if (!v.is_none() && !PyUnicode_Check(v.ptr()))
                vh::type_error("DATA_DIR must be a str, got " + vh::type_name(v));
        }
    }
    py::object cfg = vh::Module::current().attr("Config")();
    py::object v = cfg.attr("get")("DATA_DIR", DEFAULT_DATA_DIR);
    return usable(v) ? v : py::str(DEFAULT_DATA_DIR);
}

}  // namespace

VH_MODULE(factory, m) {
    m.set("Config", vh::import_attr("varnholt.utils.config", "Config"));
    m.make_logger();

    vh::ClassBuilder(m, "KGraphFactory")
        .doc("Hands out the process's knowledge graph (the DuckDB graph), one per folder.")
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
                    cls.attr("_instance") = inst;
                }
                return inst;
            },
            "The one factory of the process.")
        .method(
            "def get_kgraph(self, config: Optional[dict] = None)",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0];
                py::object folder = graph_folder(a[1]);
                py::object key = vh::import_attr("os.path", "abspath")(folder);
                py::object logger = vh::Module::current().attr("logger");
                vh::LockHold hold(py::type::of(self).attr("_lock"));
                py::object graphs = vh::getattr_or(self, "_graphs", py::none());
                if (!PyDict_CheckExact(graphs.ptr())) {
                    graphs = py::dict();
                    self.attr("_graphs") = graphs;
                }
                py::dict table = py::reinterpret_borrow<py::dict>(graphs);
                if (table.contains(key)) return table[key];
                py::object graph_cls =
                    vh::import_attr("varnholt.kgraph.providers.duckdb_sqlite.factweave", "DuckSqliteGraph");
                py::object graph = graph_cls(folder);
                table[key] = graph;
                vh::log(logger, vh::INFO, "KGraphFactory: knowledge graph for %s", folder);
                return graph;
            },
            "The process's knowledge graph. `config` may name its folder under \"DATA_DIR\".")
        .build();
}
