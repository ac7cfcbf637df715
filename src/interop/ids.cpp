/*
 * Normalises id arguments from Python into lists of plain str. write_ids expects exactly one id
 * per written item and checks the count, an optional byte limit and uniqueness as IdRules asks.
 * When holes are allowed, None and '' are kept as given and skip the byte and uniqueness checks.
 * delete_ids accepts a single str or a sequence and drops repeats while keeping the first order.
 * Both return None for None, and both reject texts, mappings, sets and iterators through
 * is_id_sequence before each item is read by id_text.
 */
#include "vh/ids.hpp"

#include "vh/hotpath.hpp"
#include "vh/metarules.hpp"

#include <string>

namespace vh {

namespace {

// Reports the type of the whole argument, not the type of an item.
[[noreturn]] void refuse_kind(py::handle ids, const char* name) {
    type_error(std::string("Argument '") + name + "' has incorrect type (expected a list of str, got " +
               type_name(ids) + ")");
}

// A list, a tuple or another sequence whose items are ids: not a text, bytes
// or bytearray (sequences of letters and numbers, never of ids), nor a
// mapping, set or iterator (no order, or read once).
bool is_id_sequence(py::handle ids) {
    PyObject* p = ids.ptr();
    if (PyList_Check(p) || PyTuple_Check(p)) return true;
    if (PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p)) return false;
    // Any other object passes only if it is an instance of collections.abc.Sequence, registered or
    // inherited.
    return vh::isinstance(ids, import_attr("collections.abc", "Sequence"));
}

bool is_hole(py::handle id) {
    return id.is_none() || (PyUnicode_Check(id.ptr()) && PyUnicode_GET_LENGTH(id.ptr()) == 0);
}

// The items of `ids` (a sequence), each read by `id_text`, in a new list.
py::list read_items(py::handle ids, const char* name, bool holes) {
    py::list out;
    Py_ssize_t at = 0;
    for_each(ids, [&](py::object id) {
        // With holes allowed, None and '' are appended unchanged. Otherwise they reach id_text,
        // which refuses None and accepts ''.
        if (holes && is_hole(id)) {
            out.append(id);
        } else {
            // The position counts every item from 0, so 'Item 3' is the fourth.
            out.append(id_text(id, "Item " + std::to_string(at) + " of '" + name + "'"));
        }
        ++at;
    });
    return out;
}

}  // namespace

py::str id_text(py::handle id, const std::string& where) {
    // An exact str is returned as the same object. A str subclass is converted to a new plain str
    // holding the same text.
    if (PyUnicode_CheckExact(id.ptr())) return py::reinterpret_borrow<py::str>(id);
    if (!PyUnicode_Check(id.ptr()))
        type_error(where + " has incorrect type (expected str, got " + type_name(id) + ")");
    // A str subclass (numpy.str_, an enum's value type): the text it holds, as a plain str.
    PyObject* plain = PyUnicode_FromObject(id.ptr());
    if (!plain) throw_python();
    return py::reinterpret_steal<py::str>(plain);
}

void id_within(py::handle id, long long max_bytes, const std::string& where) {
    long long n = static_cast<long long>(utf8_length(id));
    if (n <= max_bytes) return;
    // The message shows only the first 20 characters of the id, followed by '...'.
    std::string shown = repr_of(py::reinterpret_borrow<py::object>(id).attr("__getitem__")(py::slice(0, 20, 1)));
    value_error(where + " (" + shown + "...) is " + std::to_string(n) + " bytes long (UTF-8); an id holds at most " +
                std::to_string(max_bytes));
}

py::object write_ids(py::handle ids, Py_ssize_t count, const char* what, IdRules rules, const char* name) {
    if (ids.is_none()) return py::none();
    if (!is_id_sequence(ids)) refuse_kind(ids, name);
    py::list out = read_items(ids, name, rules.holes);
    Py_ssize_t n = static_cast<Py_ssize_t>(out.size());
    // The count is checked only after every item is read, so a wrong item type is reported before
    // a length mismatch.
    if (n != count) {
        std::string one(what);
        // Builds the singular for the message: 'vectors' becomes 'vector'. A one-letter word is
        // left alone.
        if (one.size() > 1 && one.back() == 's') one.pop_back();
        value_error(std::string(n > count ? "More" : "Fewer") + " ids (" + std::to_string(n) + ") than " + what +
                    " (" + std::to_string(count) + "): give one id per " + one + ", or none");
    }
    if (rules.max_bytes > 0) {
        Py_ssize_t at = 0;
        for (auto id : out) {
            // Holes are exempt from the byte limit, and a max_bytes of 0 or below turns the check
            // off.
            if (!(rules.holes && is_hole(id)))
                id_within(id, rules.max_bytes, "Item " + std::to_string(at) + " of '" + name + "'");
            ++at;
        }
    }
    if (rules.unique) {
        py::set seen;
        for (auto id : out) {
            if (rules.holes && is_hole(id)) continue;
            // Holes are skipped, so any number of None or '' entries never conflict with each
            // other.
            if (seen.contains(id)) value_error("The same id is given twice in one write: " + str_of(id));
            seen.add(id);
        }
    }
    return std::move(out);
}

py::object delete_ids(py::handle ids, const char* name) {
    if (ids.is_none()) return py::none();
    // A single str is taken as one id rather than as a sequence of characters.
    if (PyUnicode_Check(ids.ptr())) {
        py::list one;
        one.append(id_text(ids, std::string("Argument '") + name + "'"));
        return std::move(one);
    }
    if (!is_id_sequence(ids)) refuse_kind(ids, name);
    py::list read = read_items(ids, name, false);
    py::list out;
    py::set seen;
    for (auto id : read) {
        // Repeats are dropped at their later positions: ['a', 'b', 'a'] gives ['a', 'b'].
        if (seen.contains(id)) continue;
        seen.add(id);
        out.append(id);
    }
    return std::move(out);
}

}  // namespace vh
