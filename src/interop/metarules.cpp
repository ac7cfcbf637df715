#include "vh/metarules.hpp"

#include "vh/checked.hpp"
#include "vh/hotpath.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

namespace vh {

namespace {

py::object steal(PyObject* p) {
    if (!p) throw_python();
    return py::reinterpret_steal<py::object>(p);
}

// A repr for messages, at most `limit` characters; a str (a subclass too) is
// shown by str's own repr, not one a subclass supplies.
std::string short_repr(py::handle v, size_t limit = 80) {
    PyObject* r = PyUnicode_Check(v.ptr()) ? PyUnicode_Type.tp_repr(v.ptr()) : PyObject_Repr(v.ptr());
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_python();
        PyErr_Clear();
        return "<" + type_name(v) + " object>";
    }
    std::string s = str_of(py::reinterpret_steal<py::object>(r));
    if (s.size() > limit) s = s.substr(0, limit - 3) + "...";
    return s;
}

// NumPy's scalar types, when NumPy is loaded (otherwise no value can be one).
struct NumpyTypes {
    py::object generic, boolean, integer, floating, text;
};

NumpyTypes numpy_types() {
    NumpyTypes t;
    PyObject* np = PyImport_GetModule(VH_NAME("numpy"));
    if (!np) {
        if (PyErr_Occurred()) throw_python();
        return t;
    }
    py::object mod = py::reinterpret_steal<py::object>(np);
    auto type_attr = [&](const char* name) -> py::object {
        py::object v = getattr_or(mod, name, py::none());
        return PyType_Check(v.ptr()) ? v : py::object();
    };
    t.generic = type_attr("generic");
    t.boolean = type_attr("bool_");
    t.integer = type_attr("integer");
    t.floating = type_attr("floating");
    t.text = type_attr("str_");
    if (!t.generic || !t.boolean || !t.integer || !t.floating || !t.text) t.generic = py::object();
    return t;
}

// The Python number (or text) a NumPy scalar equals, or a null object for any
// other value. Only exact conversions: a float wider than 64 bits stays as it is.
py::object numpy_number(py::handle v, const NumpyTypes& np) {
    if (!np.generic || !vh::isinstance(v, np.generic)) return py::object();
    if (vh::isinstance(v, np.boolean)) return py::bool_(truthy(v));
    if (vh::isinstance(v, np.text)) return steal(PyUnicode_FromObject(v.ptr()));
    if (vh::isinstance(v, np.integer)) return steal(PyNumber_Index(v.ptr()));
    if (vh::isinstance(v, np.floating)) {
        long long size = as_long(v.attr("itemsize"));
        if (size <= 8) return steal(PyNumber_Float(v.ptr()));
    }
    return py::object();
}

class Walker {
public:
    Walker(const MetaRules* rules, const NumpyTypes& np, py::handle key)
        : rules_(rules), np_(np), key_(metadata_key_text(key)) {}

    // `v` as the store is to hold it: the same object when nothing changes.
    py::object value(py::handle v, bool top) {
        if (py::object n = numpy_number(v, np_)) {
            // Messages name the type the caller gave.
            shown_ = v;
            checked_leaf(n);
            shown_ = py::handle();
            return n;
        }
        PyObject* p = v.ptr();
        if (rules_) {
            if (rules_->opaque && vh::isinstance(v, rules_->opaque)) return py::reinterpret_borrow<py::object>(v);
            if (p == Py_None || PyBool_Check(p) || PyLong_Check(p) || PyFloat_Check(p) || PyUnicode_Check(p)) {
                checked_leaf(v);
                return py::reinterpret_borrow<py::object>(v);
            }
            if (rules_->flat) {
                if (top && PyList_Check(p)) return flat_list(v);
                refuse_type(v);
            }
        }
        if (PyDict_Check(p) || PyList_Check(p) || PyTuple_Check(p)) return container(v);
        return py::reinterpret_borrow<py::object>(v);
    }

    [[noreturn]] void refuse(PyObject* kind, py::handle v, const std::string& what) {
        raise(kind, holds(v) + what + ", which " + store() + " cannot store");
    }

private:
    std::string store() const { return rules_ ? rules_->store : "the store"; }

    std::string holds(py::handle v) const {
        return key_ + " holds" + (path_.empty() ? std::string() : ", at " + path_ + ",") + " a value of type " +
               type_name(shown_ ? shown_ : v);
    }

    [[noreturn]] void refuse_type(py::handle v) {
        std::string tail = rules_ && rules_->holds ? std::string(" (") + rules_->holds + ")" : std::string();
        raise(PyExc_TypeError, holds(v) + ", which " + store() + " cannot store" + tail);
    }

    // A scalar against the store's rules (None, bool, int, float, str).
    void checked_leaf(py::handle v) {
        if (!rules_) return;
        PyObject* p = v.ptr();
        if (PyBool_Check(p) || p == Py_None) return;
        if (PyLong_Check(p)) {
            if (rules_->ints == MetaRules::Ints::Any) return;
            int overflow = 0;
            PyLong_AsLongLongAndOverflow(p, &overflow);
            if (PyErr_Occurred()) throw_python();
            if (overflow == 0) return;
            if (rules_->ints == MetaRules::Ints::Json64 && overflow > 0) {
                PyLong_AsUnsignedLongLong(p);
                if (!PyErr_Occurred()) return;
                if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw_python();
                PyErr_Clear();
            }
            refuse(PyExc_ValueError, v,
                   rules_->ints == MetaRules::Ints::Signed64 ? " outside the signed 64-bit range"
                                                             : " outside -2**63 .. 2**64-1");
        }
        if (PyFloat_Check(p)) {
            if (rules_->finite && !std::isfinite(PyFloat_AS_DOUBLE(p))) refuse(PyExc_ValueError, v, " that is NaN or infinite");
            return;
        }
        if (PyUnicode_Check(p) && rules_->utf8 && has_lone_surrogate(v))
            refuse(PyExc_ValueError, v, " with a lone surrogate (no UTF-8 form)");
    }

    // Chroma's lists: non-empty, items all of one exact type among str, int,
    // float and bool, at most `max_entries` of them.
    py::object flat_list(py::handle v) {
        py::list items = copy_list(v);
        Py_ssize_t n = static_cast<Py_ssize_t>(items.size());
        if (n == 0) refuse(PyExc_ValueError, v, " that is empty");
        if (rules_->max_list_items > 0 && n > rules_->max_list_items)
            refuse(PyExc_ValueError, v,
                   " of " + std::to_string(n) + " items (at most " + std::to_string(rules_->max_list_items) + ")");
        bool changed = false;
        PyTypeObject* first = nullptr;
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object item = items[static_cast<size_t>(i)];
            py::object given = item;
            if (py::object num = numpy_number(item, np_)) {
                items[static_cast<size_t>(i)] = num;
                item = num;
                changed = true;
            }
            PyTypeObject* t = Py_TYPE(item.ptr());
            bool scalar = t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type;
            if (!first) first = t;
            if (!scalar || t != first)
                refuse(PyExc_TypeError, v,
                       " whose items are not all of one type among str, int, float and bool (item " + std::to_string(i) +
                           " is of type " + type_name(item) + ")");
            std::string saved = path_;
            path_ += "[" + std::to_string(i) + "]";
            if (given.ptr() != item.ptr()) shown_ = given;
            checked_leaf(item);
            shown_ = py::handle();
            path_ = saved;
        }
        if (!changed && PyList_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
        return std::move(items);
    }

    // A dict, list or tuple: its items checked and converted. A container
    // already being walked (one that holds itself) is left as it is.
    py::object container(py::handle v) {
        PyObject* p = v.ptr();
        if (std::find(open_.begin(), open_.end(), p) != open_.end()) return py::reinterpret_borrow<py::object>(v);
        RecursionGuard guard(" while checking metadata");
        open_.push_back(p);
        struct Pop {
            std::vector<PyObject*>& open;
            ~Pop() { open.pop_back(); }
        } pop{open_};
        std::string saved = path_;
        bool changed = false;
        if (PyDict_Check(p)) {
            py::list pairs = steal(PyDict_Items(p));
            py::dict out;
            for (auto pair : pairs) {
                py::object k = pair[py::int_(0)], item = pair[py::int_(1)];
                path_ = saved;
                if (rules_ && rules_->str_keys && !PyUnicode_Check(k.ptr()))
                    raise(PyExc_TypeError, key_ + " holds" + (path_.empty() ? std::string() : ", at " + path_ + ",") +
                                               " a mapping with a key of type " + type_name(k) + "; " + store() +
                                               " holds only str keys");
                if (rules_ && rules_->utf8 && PyUnicode_Check(k.ptr()) && has_lone_surrogate(k))
                    raise(PyExc_ValueError, key_ + " holds" + (path_.empty() ? std::string() : ", at " + path_ + ",") +
                                                " a mapping with a key holding a lone surrogate (no UTF-8 form), which " +
                                                store() + " cannot store");
                path_ = saved + "[" + short_repr(k, 40) + "]";
                py::object got = value(item, false);
                if (got.ptr() != item.ptr()) changed = true;
                out[k] = got;
            }
            path_ = saved;
            if (changed) return std::move(out);
            return py::reinterpret_borrow<py::object>(v);
        }
        bool tuple = PyTuple_Check(p);
        py::list items = copy_list(v);
        for (size_t i = 0; i < items.size(); ++i) {
            path_ = saved + "[" + std::to_string(i) + "]";
            py::object item = items[i];
            py::object got = value(item, false);
            if (got.ptr() != item.ptr()) {
                items[i] = got;
                changed = true;
            }
        }
        path_ = saved;
        if (!changed) return py::reinterpret_borrow<py::object>(v);
        if (tuple) return steal(PyList_AsTuple(items.ptr()));
        return std::move(items);
    }

    const MetaRules* rules_;
    const NumpyTypes& np_;
    std::string key_;
    std::string path_;
    std::vector<PyObject*> open_;
    py::handle shown_;
};

bool is_role_key(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return false;
    int eq = PyObject_RichCompareBool(key.ptr(), VH_NAME("role_level"), Py_EQ);
    if (eq < 0) throw_python();
    return eq == 1;
}

// A role level as the caching layer's scope test and the tiers read it
// (`given`: the value as the caller gave it, before a conversion).
void check_role_level(py::handle v, py::handle given, py::handle key) {
    PyObject* p = v.ptr();
    std::string head = metadata_key_text(key) + " holds a value of type " + type_name(given);
    const char* tail = ", which is not a role level (an int, a finite float or the text of a whole number)";
    if (PyLong_Check(p)) return;
    if (PyFloat_Check(p)) {
        if (!std::isfinite(PyFloat_AS_DOUBLE(p))) raise(PyExc_ValueError, head + " that is NaN or infinite" + tail);
        return;
    }
    if (PyUnicode_Check(p)) {
        PyObject* n = PyLong_FromUnicodeObject(p, 10);
        if (n) {
            Py_DECREF(n);
            return;
        }
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw_python();
        PyErr_Clear();
        raise(PyExc_ValueError, head + " that does not read as a whole number" + tail);
    }
    raise(PyExc_TypeError, head + tail);
}

}  // namespace

std::string metadata_key_text(py::handle key) { return "metadata key " + short_repr(key); }

bool has_lone_surrogate(py::handle s) {
    PyObject* p = s.ptr();
    if (!PyUnicode_Check(p)) return false;
    int kind = PyUnicode_KIND(p);
    if (kind == PyUnicode_1BYTE_KIND) return false;
    const void* data = PyUnicode_DATA(p);
    Py_ssize_t n = PyUnicode_GET_LENGTH(p);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

Py_ssize_t utf8_length(py::handle s) {
    PyObject* p = s.ptr();
    if (!PyUnicode_Check(p)) type_error("utf8_length expects a str, got " + type_name(s));
    int kind = PyUnicode_KIND(p);
    Py_ssize_t n = PyUnicode_GET_LENGTH(p);
    if (PyUnicode_IS_ASCII(p)) return n;
    const void* data = PyUnicode_DATA(p);
    Py_ssize_t bytes = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    return bytes;
}

void check_text(py::handle text, const MetaRules* rules) {
    if (!PyUnicode_Check(text.ptr())) type_error("text must be str, got " + type_name(text));
    if (rules && rules->utf8 && has_lone_surrogate(text))
        value_error(std::string("text holds a lone surrogate (no UTF-8 form), which ") + rules->store + " cannot store");
}

py::object check_metadata(py::handle metadata, const MetaRules* rules) {
    if (metadata.is_none()) return py::none();
    if (!PyDict_Check(metadata.ptr()) && !vh::isinstance(metadata, import_attr("collections.abc", "Mapping")))
        type_error("metadata must be a mapping or None, got " + type_name(metadata));
    py::list pairs = steal(PyDict_Check(metadata.ptr()) ? PyDict_Items(metadata.ptr()) : PyMapping_Items(metadata.ptr()));
    NumpyTypes np = numpy_types();
    py::dict out;
    bool changed = false;
    Py_ssize_t entries = 0, list_items = 0, longest = -1;
    py::object longest_key;
    for (auto pair : pairs) {
        py::object key, item;
        {
            std::array<py::object, 2> kv = unpack2(pair);
            key = kv[0];
            item = kv[1];
        }
        if (rules && rules->str_keys && !PyUnicode_Check(key.ptr()))
            type_error(metadata_key_text(key) + " is of type " + type_name(key) + "; " + rules->store +
                       " holds only str keys");
        if (rules && rules->utf8 && PyUnicode_Check(key.ptr()) && has_lone_surrogate(key))
            value_error(metadata_key_text(key) + " holds a lone surrogate (no UTF-8 form), which " + rules->store +
                        " cannot store");
        if (rules && rules->key_problem && PyUnicode_Check(key.ptr()))
            if (const char* why = rules->key_problem(key))
                value_error(metadata_key_text(key) + " cannot be stored in " + rules->store + ": " + why);
        Walker walk(rules, np, key);
        py::object got = walk.value(item, true);
        if (is_role_key(key)) check_role_level(got, item, key);
        if (PyList_Check(got.ptr())) {
            Py_ssize_t n = PyList_GET_SIZE(got.ptr());
            list_items += n;
            if (n > longest) {
                longest = n;
                longest_key = key;
            }
        } else if (!got.is_none()) {
            ++entries;
        }
        if (got.ptr() != item.ptr()) changed = true;
        out[key] = got;
    }
    if (rules && rules->flat && rules->max_entries > 0 && entries > rules->max_entries)
        value_error("metadata holds " + std::to_string(entries) + " keys with a value other than None or a list; " +
                    rules->store + " holds at most " + std::to_string(rules->max_entries));
    if (rules && rules->flat && rules->max_list_items > 0 && list_items > rules->max_list_items)
        value_error("metadata holds " + std::to_string(list_items) + " list items in all (the longest list, " +
                    std::to_string(longest) + " items of type list, is at " + metadata_key_text(longest_key) + "); " +
                    rules->store + " holds at most " + std::to_string(rules->max_list_items) + " in all");
    if (!changed) return py::none();
    return std::move(out);
}

}  // namespace vh
