// varnholt.context._contextpack: the packing loop of the context builder as a
// plain function over hit tuples, for tests and benchmarks of that loop.
#include "vh/kit.hpp"
#include "vh/hotpath.hpp"
#include "vh/textview.hpp"
#include "vhk/contextpack.hpp"

#include <limits>

namespace {

double as_double(py::handle v, const char* what) {
    if (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr()))
        vh::type_error(std::string(what) + " must be a number, not " + vh::type_name(v));
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) vh::throw_python();
    return d;
}

// A token count: an int, never negative.
int64_t as_tokens(py::handle v) {
    if (!PyLong_Check(v.ptr())) vh::type_error("token count must be an int, not " + vh::type_name(v));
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
            int64_t budget = as_budget(a[1]);
            double scale = as_double(a[2], "sim_scale");
            std::vector<vhk::ContextHit> native;
            native.reserve(static_cast<size_t>(PyList_GET_SIZE(hits.ptr())));
            // Hold every text: the views point into them.
            py::list texts;
            vh::for_each(hits, [&](py::object hit) {
                if (!PyTuple_CheckExact(hit.ptr()) || PyTuple_GET_SIZE(hit.ptr()) != 5)
                    vh::type_error("each hit must be a tuple (text, similarity, recency, weight, tokens), not " +
                                   vh::type_name(hit));
                PyObject** item = &PyTuple_GET_ITEM(hit.ptr(), 0);
                py::handle text(item[0]);
                vh::require_str(text, "text");
                vh::TextView view = vh::text_view(text);
                double score = vhk::combine_score(as_double(item[1], "similarity"), scale,
                                                  as_double(item[2], "recency"), as_double(item[3], "weight"));
                native.push_back({view.units, view.width, score, as_tokens(item[4])});
                texts.append(text);
            });
            vhk::Packed packed = vhk::pack_context(native, budget);
            py::list chosen(packed.chosen.size());
            for (size_t i = 0; i < packed.chosen.size(); ++i)
                chosen[i] = texts[py::int_(packed.chosen[i])];
            return py::make_tuple(chosen, py::int_(packed.used));
        },
        "pack(hits, budget, sim_scale=1.0) -> (texts, used_tokens)\n\n"
        "Score each hit (text, similarity, recency, weight, tokens) as\n"
        "similarity x sim_scale x recency x weight, keep the best-scoring hit of each\n"
        "text, rank by score (ties keep their order) and take hits greedily while their\n"
        "tokens fit the budget. Returns the chosen texts, best first, and their tokens.");
}
