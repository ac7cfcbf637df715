/*
 * Helpers shared by the tier modules. They bind the names a tier looks up at call time, let the
 * configured provider vet an organisation id or a document's metadata before anything is stored,
 * resolve the data root, stamp UTC times, and read stored metadata for filtering and ranking. The
 * functions keep no state of their own. `data_root` reads `Path` and `Config` from the calling
 * module, so `bind_tier_names` must have run in that module first.
 */
#include "recallops.hpp"

#include <climits>

namespace recallops {

py::object bind_tier_names(vh::Module& m) {
    m.set("Path", vh::import_attr("pathlib", "Path"));
    m.set("Config", vh::import_attr("varnholt.utils.config", "Config"));
    py::object base = vh::import_attr("varnholt.agents.memory.recallbase", "Recallbase");
    m.set("Recallbase", base);
    return base;
}

// The provider is fetched through recallbase's VectorStoreFactory binding, so a replacement there
// is seen here too.
void check_org_for_store(py::handle org_id) {
    py::object factory = vh::import_attr("varnholt.agents.memory.recallbase", "VectorStoreFactory");
    py::object provider = factory.attr("get_provider")();
    py::object check = vh::getattr_or(provider, "check_org_id", py::none());
    if (!check.is_none()) check(org_id);
}

py::dict metadata_for_store(py::handle provider, py::handle text, py::dict metadata) {
    // The input dict is returned as is unless check_document returns a dict, which is copied.
    if (provider.is_none()) return metadata;
    py::object check = vh::getattr_or(provider, "check_document", py::none());
    if (check.is_none()) return metadata;
    py::object out = check(text, metadata);
    if (out.is_none()) return metadata;
    if (!PyDict_Check(out.ptr())) vh::type_error("check_document() must return a dict or None, got " + vh::type_name(out));
    return vh::copy_dict(out);
}

py::object data_root(py::handle data_dir) {
    const vh::Module& mod = vh::Module::current();
    py::object root = py::reinterpret_borrow<py::object>(data_dir);
    // None or an empty value falls back to the configuration; a value with no length raises from
    // len.
    if (root.is_none() || py::len(root) == 0) root = mod.attr("Config")().attr("get")("DATA_DIR", "./data");
    return mod.attr("Path")(root);
}

py::object utc_now_iso() {
    py::object dt = py::module_::import("datetime");
    return dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc")).attr("isoformat")();
}

bool role_level_of(py::handle metadata, long long& level) {
    level = 0;
    // A non-dict or a missing key counts as level 0 and passes.
    if (!PyDict_Check(metadata.ptr())) return true;
    PyObject* v = PyDict_GetItemString(metadata.ptr(), "role_level");
    if (!v) return true;
    // Example: "3" gives 3 and 2.9 gives 2; "x" clears its error and returns false. Errors that
    // are not Exception subclasses propagate.
    PyObject* n = PyNumber_Long(v);  // int(value): numbers and numeric texts
    if (!n) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) vh::throw_python();
        PyErr_Clear();
        return false;
    }
    int overflow = 0;
    level = PyLong_AsLongLongAndOverflow(n, &overflow);
    Py_DECREF(n);
    if (PyErr_Occurred()) PyErr_Clear();
    // A level too small to hold is clamped to LLONG_MIN and still passes.
    if (overflow < 0) level = LLONG_MIN;
    return overflow <= 0;  // a level too large to hold is above every caller
}

bool meta_equals(py::handle metadata, const char* key, py::handle value) {
    if (!PyDict_Check(metadata.ptr())) return false;
    PyObject* v = PyDict_GetItemString(metadata.ptr(), key);
    if (!v) return false;
    int eq = PyObject_RichCompareBool(v, value.ptr(), Py_EQ);
    // An error raised by the comparison propagates rather than counting as unequal.
    if (eq < 0) vh::throw_python();
    return eq == 1;
}

py::list texts_of(py::handle docs) {
    py::list out;
    for (auto d : docs) out.append(d.attr("page_content"));
    return out;
}

py::list rank_scored(py::handle docs) {
    py::list out;
    long long rank = 0;
    // Rank starts at 0, so the scores run 1.0, 0.5, 0.333 and so on.
    for (auto d : docs) out.append(py::make_tuple(d, py::float_(1.0 / (1.0 + static_cast<double>(rank++)))));
    return out;
}

}  // namespace recallops
