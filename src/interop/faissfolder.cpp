#include "vh/faissfolder.hpp"

#include "vh/folders.hpp"
#include "vh/module.hpp"
#include "vh/numbers.hpp"
#include "vh/platform.hpp"

#include <algorithm>
#include <vector>

namespace vh {

namespace {

constexpr const char* kFiles[] = {"index.faiss", "index.pkl"};

struct Place {
    py::object os, ospath;
    py::object folder;  // absolute, symbolic links resolved
    py::object parent;
    std::string base;
};

Place place_of(py::handle path) {
    Place p;
    p.os = py::module_::import("os");
    p.ospath = p.os.attr("path");
    py::object text = p.os.attr("fspath")(path);
    if (!PyUnicode_Check(text.ptr())) type_error("a FAISS folder is named by a text path, got " + type_name(text));
    p.folder = p.ospath.attr("realpath")(p.ospath.attr("abspath")(text));
    p.parent = p.ospath.attr("dirname")(p.folder);
    p.base = to_string(p.ospath.attr("basename")(p.folder));
    return p;
}

// Sibling folders of a save in progress: ".faiss-<stage>-<base>-<random>".
std::string sibling_prefix(const Place& p, const char* stage) {
    return std::string(".faiss-") + stage + "-" + p.base + "-";
}

void remove_tree(py::handle folder) {
    import_attr("shutil", "rmtree")(folder, py::arg("ignore_errors") = true);
}

bool holds_pair(const Place& p, py::handle folder) {
    for (const char* name : kFiles)
        if (!truthy(p.ospath.attr("isfile")(p.ospath.attr("join")(folder, name)))) return false;
    return true;
}

// The siblings of `p` made by the given stage of a save, newest first.
std::vector<py::object> siblings(const Place& p, const char* stage) {
    std::string prefix = sibling_prefix(p, stage);
    std::vector<std::pair<double, py::object>> found;
    py::object names;
    try {
        names = p.os.attr("listdir")(p.parent);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return {};
    }
    for (auto name : names) {
        std::string n = to_string(name);
        if (n.rfind(prefix, 0) != 0) continue;
        py::object full = p.ospath.attr("join")(p.parent, name);
        if (!holds_pair(p, full)) continue;
        double when = PyFloat_AsDouble(p.ospath.attr("getmtime")(full).ptr());
        if (when == -1.0 && PyErr_Occurred()) throw_python();
        found.emplace_back(when, full);
    }
    std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::vector<py::object> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
}

}  // namespace

void save_faiss_folder(py::handle store, py::handle path) {
    Place p = place_of(path);
    p.os.attr("makedirs")(p.parent, py::arg("exist_ok") = true);
    if (p.base.empty()) runtime_error("Cannot save the FAISS index at '" + str_of(p.folder) + "': it names no folder");
    bool existed = truthy(p.ospath.attr("lexists")(p.folder));
    if (existed && !truthy(p.ospath.attr("isdir")(p.folder)))
        runtime_error("Cannot save the FAISS index at '" + str_of(p.folder) + "': it is not a folder");
    // A folder that holds more than the index keeps the rest: only its two
    // files are replaced, one after the other.
    bool shared = false;
    if (existed) {
        for (auto name : p.os.attr("listdir")(p.folder)) {
            std::string n = to_string(name);
            if (n != kFiles[0] && n != kFiles[1]) shared = true;
        }
    }
    py::object scratch = import_attr("tempfile", "mkdtemp")(py::arg("prefix") = sibling_prefix(p, "save"),
                                                            py::arg("dir") = p.parent);
    try {
        store.attr("save_local")(scratch);
        // The new folder reads like the one it replaces (mkdtemp makes it private).
        py::object mode = existed ? py::object(p.os.attr("stat")(p.folder).attr("st_mode")) : py::object(py::int_(0755));
        p.os.attr("chmod")(scratch, py::int_(whole_number_ll(mode, "st_mode") & 07777));
        if (shared) {
            for (const char* name : kFiles)
                p.os.attr("replace")(p.ospath.attr("join")(scratch, name), p.ospath.attr("join")(p.folder, name));
            remove_tree(scratch);
            return;
        }
        if (!existed) {
            try {
                p.os.attr("rename")(scratch, p.folder);
                return;
            } catch (py::error_already_set& e) {
                // Another save put a folder there meanwhile: exchange with it.
                if (!e.matches(PyExc_OSError)) throw;
            }
        }
        std::string a = to_string(scratch), b = to_string(p.folder);
        if (exchange_paths(a.c_str(), b.c_str()) == 0) {
            remove_tree(scratch);  // now the old folder
            return;
        }
        // No atomic exchange here: the complete new folder is marked ready,
        // the old one moved aside, the new one moved in. A load that finds
        // no folder takes the ready one (or else the old one) back.
        std::string suffix = a.substr(a.size() - 8);
        py::object ready = p.ospath.attr("join")(p.parent, sibling_prefix(p, "ready") + suffix);
        py::object old = p.ospath.attr("join")(p.parent, sibling_prefix(p, "old") + suffix);
        p.os.attr("rename")(scratch, ready);
        scratch = ready;
        p.os.attr("rename")(p.folder, old);
        p.os.attr("rename")(ready, p.folder);
        remove_tree(old);
    } catch (py::error_already_set&) {
        remove_tree(scratch);
        throw;
    }
}

bool recover_faiss_folder(py::handle path, py::handle logger) {
    Place p = place_of(path);
    if (truthy(p.ospath.attr("lexists")(p.folder))) return false;
    for (const char* stage : {"ready", "old"}) {
        for (py::object found : siblings(p, stage)) {
            try {
                p.os.attr("rename")(found, p.folder);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw;
                continue;
            }
            log(logger, WARNING, "FAISS index at '%s' was left mid-save; restored the %s copy %s", p.folder,
                py::str(stage == std::string("ready") ? "saved" : "previous"), found);
            return true;
        }
    }
    return false;
}

bool reconcile_faiss_store(py::handle store, const std::string& where, py::handle logger) {
    py::object index = store.attr("index");
    long long n = whole_number_ll(index.attr("ntotal"), "ntotal");
    py::object mapping = store.attr("index_to_docstore_id");
    if (!PyDict_Check(mapping.ptr())) return false;
    py::object docstore = store.attr("docstore");
    py::object table = getattr_or(docstore, "_dict", py::none());
    if (!PyDict_Check(table.ptr())) return false;
    py::dict map = py::reinterpret_borrow<py::dict>(mapping);
    py::dict docs = py::reinterpret_borrow<py::dict>(table);
    size_t n_ids = map.size(), n_docs = docs.size();
    std::vector<long long> keep, drop;
    keep.reserve(static_cast<size_t>(n));
    for (long long i = 0; i < n; ++i) {
        PyObject* id = PyDict_GetItemWithError(map.ptr(), py::int_(i).ptr());
        if (!id && PyErr_Occurred()) throw_python();
        int has = id ? PyDict_Contains(docs.ptr(), id) : 0;
        if (has < 0) throw_python();
        (has ? keep : drop).push_back(i);
    }
    if (drop.empty() && n_ids == keep.size() && n_docs == keep.size()) return false;
    if (!drop.empty()) {
        py::list positions;
        for (long long i : drop) positions.append(py::int_(i));
        py::object np = py::module_::import("numpy");
        index.attr("remove_ids")(np.attr("array")(positions, py::arg("dtype") = np.attr("int64")));
    }
    py::dict fresh;
    py::set kept_ids;
    for (size_t j = 0; j < keep.size(); ++j) {
        py::object id = map[py::int_(keep[j])];
        fresh[py::int_(j)] = id;
        kept_ids.add(id);
    }
    py::list orphans;
    for (auto item : docs)
        if (!kept_ids.contains(item.first)) orphans.append(item.first);
    for (auto id : orphans)
        if (PyDict_DelItem(docs.ptr(), id.ptr()) < 0) throw_python();
    map.clear();
    for (auto item : fresh) map[item.first] = item.second;
    log(logger, WARNING,
        "FAISS index at '%s' disagrees with its document map (%d vectors, %d ids, %d documents); "
        "recovered the %d records both hold",
        py::str(where), py::int_(n), py::int_(n_ids), py::int_(n_docs), py::int_(keep.size()));
    return true;
}

py::object load_faiss_folder(py::handle faiss_cls, py::handle path, py::handle embeddings, py::handle logger) {
    recover_faiss_folder(path, logger);
    py::object text = py::module_::import("os").attr("fspath")(path);
    require_trusted_faiss_folder(to_string(text));
    py::object store = faiss_cls.attr("load_local")(text, embeddings, py::arg("allow_dangerous_deserialization") = true);
    reconcile_faiss_store(store, to_string(text), logger);
    return store;
}

}  // namespace vh
