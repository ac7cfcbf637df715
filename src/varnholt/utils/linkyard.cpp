// varnholt.utils.linkyard: one shared DuckDB connection per database path for
// the whole process.
#include "vh/kit.hpp"

namespace {

// The databases kept here are small and each is worked one statement at a
// time, while DuckDB gives every open database a worker thread per core and
// a pool of asynchronous I/O threads (about 39 OS threads on eight cores,
// idle for as long as the connection stays registered). Without them the
// caller's thread runs each statement. Set after the open, not as `connect`'s
// configuration: a plain `duckdb.connect` of the same file elsewhere in the
// process still shares the database instead of being refused for a
// different configuration. A setting this DuckDB lacks leaves the
// connection as it is.
void without_worker_threads(py::handle conn, py::handle path, py::handle logger) {
    for (const char* statement : {"SET threads = 1", "SET async_threads = 0"}) {
        try {
            conn.attr("execute")(statement);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            vh::log(logger, vh::DEBUG, "DuckDB at %s keeps its default threads (%s): %s", path,
                    py::str(statement), e.value());
        }
    }
}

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
                // Whatever mapping the class holds now, used as Python code would.
                py::object connections = cls.attr("_connections");
                if (!vh::contains(connections, a[1])) {
                    vh::log(logger, vh::INFO, "Opening new DuckDB connection to %s", a[1]);
                    // A path is opened as bytes: text with no UTF-8 form gets the
                    // runtime's own UnicodeEncodeError, as open() gives, before
                    // DuckDB sees it.
                    vh::to_string(a[1]);
                    try {
                        py::object conn = vh::Module::current().attr("duckdb").attr("connect")(
                            a[1], py::arg("read_only") = read_only);
                        without_worker_threads(conn, a[1], logger);
                        vh::set_item(connections, a[1], conn);
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_Exception)) throw;
                        vh::log(logger, vh::ERROR, "Failed to connect to DuckDB at %s: %s", a[1], e.value());
                        throw;
                    }
                }
                return vh::get_item(connections, a[1]);
            },
            "The shared connection for `db_path`, opened on first use.")
        .classmethod(
            "def close_all(cls)",
            [](vh::Args& a) -> py::object {
                py::handle cls = a[0];
                py::object logger = vh::Module::current().attr("logger");
                vh::LockHold hold(cls.attr("_lock"));
                py::object connections = cls.attr("_connections");
                // `for path, conn in list(connections.items()):`
                py::list entries = py::reinterpret_steal<py::list>(PySequence_List(connections.attr("items")().ptr()));
                if (!entries) vh::throw_python();
                for (auto entry : entries) {
                    auto [path, conn] = vh::unpack2(entry);
                    try {
                        conn.attr("close")();
                        vh::log(logger, vh::INFO, "Closed DuckDB connection to %s", path);
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_Exception)) throw;
                        vh::log(logger, vh::WARNING, "Error closing connection to %s: %s", path, e.value());
                    }
                }
                connections.attr("clear")();
                return py::none();
            },
            "Close every shared connection and forget them all.")
        .build();
}
