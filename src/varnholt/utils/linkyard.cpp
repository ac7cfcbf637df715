// varnholt.utils.linkyard: one shared DuckDB connection per database path for
// the whole process.
#include "vh/kit.hpp"

namespace {


}  // namespace

VH_MODULE(linkyard, m) {
    py::object duckdb = py::module_::import("duckdb");
    m.set("duckdb", duckdb);
    m.make_logger();

    vh::ClassBuilder(m, "DuckLinkyardFactory")
        .doc("Factory to manage and reuse DuckDB connections.")
        .globals("duckdb", duckdb)
        .annotate("_connections", "Dict[str, duckdb.DuckDBPyConnection]")
        .attr("_connections", py::dict())
        .attr("_lock", vh::import_attr("threading", "Lock")())
        .classmethod(
            "def get_connection(cls, db_path: str, read_only: bool = False) -> duckdb.DuckDBPyConnection",
            [](vh::Args& a) -> py::object {
                py::handle cls = a[0];
                bool read_only = vh::truthy(a[2]);  // db_path: exact str, checked on entry
                py::object logger = vh::Module::current().attr("logger");
                vh::LockHold hold(cls.attr("_lock"));
                py::dict connections = cls.attr("_connections");
                if (!connections.contains(a[1])) {
                    vh::log(logger, vh::INFO, "Opening new DuckDB connection to %s", a[1]);
                    try {
                        py::object conn = vh::Module::current().attr("duckdb").attr("connect")(
                            a[1], py::arg("read_only") = read_only);
                        connections[a[1]] = conn;
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_Exception)) throw;
                        vh::log(logger, vh::ERROR, "Failed to connect to DuckDB at %s: %s", a[1], e.value());
                        throw;
                    }
                }
                return connections[a[1]];
            },
            "The shared connection for `db_path`, opened on first use.")
        .classmethod(
            "def close_all(cls)",
            [](vh::Args& a) -> py::object {
                py::handle cls = a[0];
                py::object logger = vh::Module::current().attr("logger");
                vh::LockHold hold(cls.attr("_lock"));
                py::dict connections = cls.attr("_connections");
                py::list entries = connections.attr("items")();
                for (auto entry : entries) {
                    py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
                    try {
                        pair[1].attr("close")();
                        vh::log(logger, vh::INFO, "Closed DuckDB connection to %s", pair[0]);
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_Exception)) throw;
                        vh::log(logger, vh::WARNING, "Error closing connection to %s: %s", pair[0], e.value());
                    }
                }
                connections.clear();
                return py::none();
            },
            "Close every shared connection and forget them all.")
        .build();
}
