// varnholt.context._contextpack: the packing loop of the context builder as a
// plain function over hit tuples, for tests and benchmarks of that loop.
#include "vh/kit.hpp"
#include "vh/hotpath.hpp"
#include "vhk/contextpack.hpp"

#include <limits>

namespace {

// Exact floats are read directly. Float subclasses and ints, including bools, go through
// `PyFloat_AsDouble`; any other type raises a TypeError naming `what`, e.g. "recency must be a
// number, not str".
double as_double(py::handle v, const char* what) {
    if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    if (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr()))
        vh::type_error(std::string(what) + " must be a number, not " + vh::type_name(v));
    double d = PyFloat_AsDouble(v.ptr());
    // -1.0 is a valid value, so only a pending error marks a failure, such as an int too large for
    // a double.
    if (d == -1.0 && PyErr_Occurred()) vh::throw_python();
    return d;
}

// A token count: an int, never negative.
int64_t as_tokens(py::handle v) {
    // Bools pass, since bool is an int subclass: True counts as 1 token.
    if (!PyLong_Check(v.ptr())) vh::type_error("token count must be an int, not " + vh::type_name(v));
    // An int beyond the 64-bit range raises the runtime's OverflowError.
    long long t = PyLong_AsLongLong(v.ptr());
    if (t == -1 && PyErr_Occurred()) vh::throw_python();
    if (t < 0) vh::value_error("token count must not be negative, got " + std::to_string(t));
    return t;
}

// A budget of any size, held to the range of the native count.
int64_t as_budget(py::handle v) {
    if (!PyLong_Check(v.ptr())) vh::type_error("budget must be an int, not " + vh::type_name(v));
    int overflow = 0;
    long long b = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (b == -1 && PyErr_Occurred()) vh::throw_python();
    // Out-of-range budgets saturate instead of failing: 2**70 becomes the largest count, and
    // -(2**70) the smallest. Negative budgets in range pass through unchanged.
    if (overflow > 0) return std::numeric_limits<int64_t>::max();
    if (overflow < 0) return std::numeric_limits<int64_t>::min();
    return b;
}

}  // namespace

VH_MODULE(_contextpack, m) {
    m.def(
        "def pack(hits: list, budget, sim_scale=1.0) -> tuple",
        [](vh::Args& a) -> py::object {
            py::handle hits = a[0];
            // The budget is converted before `sim_scale`, so a bad budget is reported first.
            int64_t budget = as_budget(a[1]);
            double scale = as_double(a[2], "sim_scale");
            // A snapshot of the list holds every hit tuple, and so every text the
            // views point into, whatever number conversions below may run.
            py::list snapshot = py::reinterpret_steal<py::list>(PyList_GetSlice(hits.ptr(), 0, PY_SSIZE_T_MAX));
            // A failed slice leaves a Python error set, which is raised here.
            if (!snapshot) vh::throw_python();
            // The length is taken from the snapshot, so later changes to `hits` do not affect this
            // call.
            Py_ssize_t n = PyList_GET_SIZE(snapshot.ptr());
            std::vector<vhk::ContextHit> native;
            native.reserve(static_cast<size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* hit = PyList_GET_ITEM(snapshot.ptr(), i);
                // Only exact 5-tuples are accepted; tuple subclasses such as named tuples raise a
                // TypeError.
                if (!PyTuple_CheckExact(hit) || PyTuple_GET_SIZE(hit) != 5)
                    vh::type_error("each hit must be a tuple (text, similarity, recency, weight, tokens), not " +
                                   vh::type_name(hit));
                // The items are read straight from the tuple, which the snapshot keeps alive.
                PyObject** item = &PyTuple_GET_ITEM(hit, 0);
                py::handle text(item[0]);
                vh::require_str(text, "text");
                vh::TextView view = vh::text_view(text);
                Py_hash_t hash = PyObject_Hash(text.ptr());  // cached on the text after the first time
                if (hash == -1) vh::throw_python();
                // C++ leaves the evaluation order of these arguments unspecified, so when several
                // of them are not numbers, which TypeError surfaces is not fixed.
                double score = vhk::combine_score(as_double(item[1], "similarity"), scale,
                                                  as_double(item[2], "recency"), as_double(item[3], "weight"));
                native.push_back({view.units, view.width, static_cast<uint64_t>(hash), score, as_tokens(item[4])});
            }
            // `chosen` holds indices into `native`. Since one native hit was pushed per snapshot
            // item, in order, each index is also a position in the snapshot.
            vhk::Packed packed = vhk::pack_context(native, budget);
            // The list is created at its final length; every slot is filled below.
            py::list chosen(packed.chosen.size());
            for (size_t i = 0; i < packed.chosen.size(); ++i) {
                // The original str objects are returned, not new strings.
                PyObject* text = PyTuple_GET_ITEM(PyList_GET_ITEM(snapshot.ptr(), packed.chosen[i]), 0);
                // `PyList_SET_ITEM` takes the new reference from `Py_NewRef`.
                PyList_SET_ITEM(chosen.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(text));
            }
            return py::make_tuple(chosen, py::int_(packed.used));
        },
        "pack(hits, budget, sim_scale=1.0) -> (texts, used_tokens)\n\n"
        "Score each hit (text, similarity, recency, weight, tokens) as\n"
        "similarity x sim_scale x recency x weight, keep the best-scoring hit of each\n"
        "text, rank by score (ties keep their order) and take hits greedily while their\n"
        "tokens fit the budget. Returns the chosen texts, best first, and their tokens.");
}
