/*
 * Compiles a metadata filter dict once into a tree of Cond nodes, then tests record metadata
 * against that tree. Top-level keys combine with AND, and $and, $or and $not nest subfilters.
 * Every other key names a field, whose value is an operator dict, a list (membership) or a plain
 * value (equality). FilterRules decides whether unknown operators and malformed clauses raise
 * (strict) or are skipped, whether absent fields meet $ne and $nin, and which key is read as a
 * numeric level. The compiled tree is held through a shared pointer to const, so copies of a
 * MetaFilter share it.
 */
#include "vh/metafilter.hpp"

#include "vh/checked.hpp"
#include "vh/hotpath.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vh {

namespace {

enum class Op { Eq, Ne, Gt, Lt, Ge, Le, In, Nin, Contains, Exists };

bool op_of(const std::string& name, Op& op) {
    // Both '$neq' and '$ne' map to Ne. Names are found by a linear scan and must match exactly,
    // including case.
    static const std::pair<const char*, Op> table[] = {
        {"$eq", Op::Eq},   {"$neq", Op::Ne},  {"$ne", Op::Ne},   {"$gt", Op::Gt},       {"$lt", Op::Lt},
        {"$gte", Op::Ge},  {"$lte", Op::Le},  {"$in", Op::In},   {"$nin", Op::Nin},     {"$contains", Op::Contains},
        {"$exists", Op::Exists}};
    for (auto& [n, o] : table)
        if (name == n) {
            op = o;
            return true;
        }
    return false;
}

// Keys that are not str read as an empty string, so they are never taken for an operator. As field
// keys they become a Field under the original key; as operator names they count as unknown.
std::string text_key(py::handle key) { return PyUnicode_Check(key.ptr()) ? to_string(key) : std::string(); }

}  // namespace

struct MetaFilter::Cond {
    // All and Any use kids. Not holds exactly one kid. Field uses field and ops, and all of its
    // ops must hold. A default Cond (All with no kids) matches every record.
    enum Kind { All, Any, Not, Field } kind = All;
    std::vector<Cond> kids;
    py::object field;
    std::vector<std::pair<Op, py::object>> ops;
};

namespace {

using Cond = MetaFilter::Cond;

[[noreturn]] void unsupported(py::handle op) { value_error("filter contains unsupported operator: " + str_of(op)); }

Cond compile(py::handle filter, const FilterRules& rules);

// The clauses of `$and` / `$or`; false (lenient rules) when they are not a list.
bool compile_list(py::handle clauses, const std::string& op, const FilterRules& rules, std::vector<Cond>& out) {
    // Tuples are accepted as well as lists.
    if (!PyList_Check(clauses.ptr()) && !PyTuple_Check(clauses.ptr())) {
        // In lenient mode the whole $and or $or clause is dropped, so it constrains nothing.
        if (!rules.strict) return false;
        value_error("filter operator " + op + " takes a list of filters, got " + type_name(clauses));
    }
    for_each(clauses, [&](py::object c) { out.push_back(compile(c, rules)); });
    return true;
}

Cond compile(py::handle filter, const FilterRules& rules) {
    RecursionGuard depth(" while reading a metadata filter");
    Cond all;
    if (!PyDict_Check(filter.ptr())) {
        // In lenient mode a filter that is not a dict compiles to an empty All, which matches
        // every record.
        if (!rules.strict) return all;
        value_error("filter must be a dict of metadata or a callable, not " + type_name(filter));
    }
    // A snapshot of the items: reading them runs no Python code, compiling may.
    py::list items = copy_list(filter.attr("items")());
    for (py::handle item : items) {
        auto [k, v] = unpack2(item);
        std::string key = text_key(k);
        if (key == "$and" || key == "$or") {
            Cond c;
            c.kind = key == "$and" ? Cond::All : Cond::Any;
            if (compile_list(v, key, rules, c.kids)) all.kids.push_back(std::move(c));
            continue;
        }
        if (key == "$not") {
            Cond c;
            c.kind = Cond::Not;
            // $not takes one filter, not a list. In lenient mode a non-dict argument gives Not of
            // an empty All, which matches nothing.
            c.kids.push_back(compile(v, rules));
            all.kids.push_back(std::move(c));
            continue;
        }
        if (!key.empty() && key[0] == '$') {
            // Any other key starting with '$' is an unknown top-level operator.
            if (rules.strict) unsupported(k);
            continue;
        }
        Cond c;
        c.kind = Cond::Field;
        c.field = k;
        // For example, {'age': {'$gt': 3, '$lt': 9}} gives one Field with two ops that must both
        // hold.
        if (PyDict_Check(v.ptr())) {
            py::list conds = copy_list(v.attr("items")());
            for (py::handle cond : conds) {
                auto [name, want] = unpack2(cond);
                Op op;
                if (!op_of(text_key(name), op)) {
                    if (rules.strict) unsupported(name);
                    // In lenient mode an unknown operator is skipped. If every operator is
                    // skipped, the empty ops only ask for a present, non-None value.
                    continue;
                }
                c.ops.emplace_back(op, want);
            }
        } else if (PyList_Check(v.ptr())) {
            // A bare list means membership: {'tag': ['a', 'b']} matches a tag of 'a' or 'b'.
            c.ops.emplace_back(Op::In, v);
        } else {
            c.ops.emplace_back(Op::Eq, v);
        }
        all.kids.push_back(std::move(c));
    }
    return all;
}

// Comparison and membership: values that cannot be compared do not match.
int tolerant(int r) {
    // Only a TypeError is cleared, for example from comparing str with int. Other errors stay set
    // and are raised by the caller.
    if (r < 0 && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        return 0;
    }
    return r;
}

// The record's value under `field`, or null when it has none. The level key
// reads as 0 when missing and as its number when numeric (else: none).
py::object field_value(py::handle meta, py::handle field, const FilterRules& rules) {
    py::object v;
    if (PyDict_Check(meta.ptr())) {
        PyObject* raw = PyDict_GetItemWithError(meta.ptr(), field.ptr());
        // A dict lookup that raises, such as for an unhashable field, is propagated. A plain miss
        // leaves v null.
        if (!raw && PyErr_Occurred()) throw_python();
        if (raw) v = py::reinterpret_borrow<py::object>(raw);
    } else if (!meta.is_none()) {
        PyObject* raw = PyObject_GetItem(meta.ptr(), field.ptr());
        if (raw) {
            v = py::reinterpret_steal<py::object>(raw);
        } else if (PyErr_ExceptionMatches(PyExc_KeyError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
        } else {
            throw_python();
        }
    }
    // Only the field equal to rules.level_key is converted, and a null level_key skips this step.
    if (!rules.level_key || text_key(field) != rules.level_key) return v;
    // A missing level reads as 0, so {'level': 0} matches records that lack the key. Both '3' and
    // 3.7 read as 3.
    if (!v) return py::int_(0);
    PyObject* n = PyNumber_Long(v.ptr());
    if (!n) {
        // A value that does not convert, such as 'high', becomes absent. An error outside
        // Exception, such as KeyboardInterrupt, propagates.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_python();
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(n);
}

bool test_op(Op op, py::handle have, py::handle want, bool present, const FilterRules& rules) {
    // $exists compares presence with the truth of its argument, so {'$exists': False} matches only
    // records lacking the key. A key holding None counts as present.
    if (op == Op::Exists) return present == truthy(want);
    // An absent or None value fails every comparison. Only $ne and $nin can pass, and only when
    // absent_meets_negation is set.
    if (!have || have.is_none()) return (op == Op::Ne || op == Op::Nin) && rules.absent_meets_negation;
    int r = 0;
    switch (op) {
        case Op::Eq: r = tolerant(PyObject_RichCompareBool(have.ptr(), want.ptr(), Py_EQ)); break;
        case Op::Ne: r = tolerant(PyObject_RichCompareBool(have.ptr(), want.ptr(), Py_NE)); break;
        case Op::Gt: r = tolerant(PyObject_RichCompareBool(have.ptr(), want.ptr(), Py_GT)); break;
        case Op::Lt: r = tolerant(PyObject_RichCompareBool(have.ptr(), want.ptr(), Py_LT)); break;
        case Op::Ge: r = tolerant(PyObject_RichCompareBool(have.ptr(), want.ptr(), Py_GE)); break;
        case Op::Le: r = tolerant(PyObject_RichCompareBool(have.ptr(), want.ptr(), Py_LE)); break;
        // For $in the wanted value is the container; for $contains, further down, the record's
        // value is the container.
        case Op::In: r = tolerant(PySequence_Contains(want.ptr(), have.ptr())); break;
        case Op::Nin:
            r = tolerant(PySequence_Contains(want.ptr(), have.ptr()));
            // The result is negated only after a test that did not fail, so an incomparable value
            // (a TypeError already turned into 0) makes $nin true.
            if (r >= 0) r = !r;
            break;
        case Op::Contains: r = tolerant(PySequence_Contains(have.ptr(), want.ptr())); break;
        case Op::Exists: break;
    }
    // Only errors that are not TypeError reach this point.
    if (r < 0) throw_python();
    return r != 0;
}

bool holds(const Cond& c, py::handle meta, const FilterRules& rules) {
    switch (c.kind) {
        case Cond::All:
            for (auto& k : c.kids)
                if (!holds(k, meta, rules)) return false;
            return true;
        case Cond::Any:
            for (auto& k : c.kids)
                if (holds(k, meta, rules)) return true;
            return false;
        // front() depends on compile always giving a Not node exactly one kid.
        case Cond::Not: return !holds(c.kids.front(), meta, rules);
        case Cond::Field: {
            py::object have = field_value(meta, c.field, rules);
            bool present = static_cast<bool>(have);
            // A key holding None meets no condition but `$exists` (and, by the
            // rules, the negations); a bare `{}` asks for a value.
            if (c.ops.empty()) return present && !have.is_none();
            for (auto& [op, want] : c.ops)
                if (!test_op(op, have, want, present, rules)) return false;
            return true;
        }
    }
    // Reached only by a kind outside the four that compile produces.
    return false;
}

}  // namespace

// The filter is compiled here, so a strict filter's errors raise at construction rather than at
// matching.
MetaFilter::MetaFilter(py::handle filter, FilterRules rules)
    : root_(std::make_shared<const Cond>(compile(filter, rules))), rules_(rules) {}

// Matching can still raise, for a failed lookup or for a comparison error that is not a TypeError.
bool MetaFilter::operator()(py::handle metadata) const { return holds(*root_, metadata, rules_); }

}  // namespace vh
