#include "vh/faisspickle.hpp"

#include "vh/checked.hpp"
#include "vh/numbers.hpp"
#include "vh/platform.hpp"
#include "vh/threads.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vh {

namespace {

// How the file is laid out (pickle opcodes, as `pickletools` names them):
//
//   PROTO p
//   <docstore class> EMPTY_TUPLE NEWOBJ EMPTY_DICT "_dict" EMPTY_DICT
//   then, in the order of the documents, each document's piece
//       <key> <document> SETITEM
//   with the definition of a class or field name (<value> PUT slot POP)
//   right before the first piece that refers to it,
//   SETITEM BUILD <index_to_docstore_id> TUPLE2 STOP
//
// `pickle.Pickler` numbers what it memoizes from the size of its memo on
// (MEMOIZE, from protocol 4: the next free number), so a piece pickled on its
// own only fits where the reader's memo has that size. Each piece is written
// with explicit numbers instead: the classes and field names it refers to in
// slots below kOwnSlots (the same slot for the same value across saves), and
// what it memoizes itself from kOwnSlots on, which the next piece reuses. So
// pieces stand side by side in any order, and a piece copied from an earlier
// file reads the same.
constexpr long long kOwnSlots = 1024;  // also the most classes and field names kept
constexpr size_t kDirect = size_t(64) << 10;  // payloads this large go to the file as they are
constexpr size_t kHeld = size_t(1) << 20;     // pieces up to this size are held before they are written
constexpr long long kKeyAtoms = 512;          // of the slots, at most this many for texts
constexpr const char* kKeptKey = "varnholt.faisspickle.kept.2";
constexpr std::string_view kTrailerMagic = "VHPAIR01";

// A kept piece is not what this save may copy (the file changed since it
// was written): the file is written again, every document pickled.
struct StaleSource {};

enum Arg : unsigned char { kNone, kFixed, kCounted, kLines, kBad };
struct OpInfo {
    Arg arg = kBad;
    unsigned char size = 0;  // kFixed: bytes; kCounted: bytes of the count; kLines: lines
};

constexpr std::array<OpInfo, 256> make_ops() {
    std::array<OpInfo, 256> t{};
    for (unsigned char c : std::string_view("()012NQRabde}loust\x81\x85\x86\x87\x88\x89\x8f\x90\x91\x92\x93\x94\x97\x98]."))
        t[c] = {kNone, 0};
    const std::pair<char, unsigned char> fixed[] = {{'J', 4},       {'K', 1},    {'M', 2},    {'h', 1},
                                                    {'j', 4},       {'q', 1},    {'r', 4},    {'G', 8},
                                                    {'\x80', 1},    {'\x82', 1}, {'\x83', 2}, {'\x84', 4},
                                                    {'\x95', 8}};
    for (auto [c, n] : fixed) t[static_cast<unsigned char>(c)] = {kFixed, n};
    const std::pair<char, unsigned char> counted[] = {{'T', 4},    {'U', 1},    {'X', 4},    {'\x8a', 1},
                                                      {'\x8b', 4}, {'B', 4},    {'C', 1},    {'\x8c', 1},
                                                      {'\x8d', 8}, {'\x8e', 8}, {'\x96', 8}};
    for (auto [c, n] : counted) t[static_cast<unsigned char>(c)] = {kCounted, n};
    for (char c : {'F', 'I', 'L', 'P', 'S', 'V'}) t[static_cast<unsigned char>(c)] = {kLines, 1};
    for (char c : {'c', 'i'}) t[static_cast<unsigned char>(c)] = {kLines, 2};
    return t;
}
constexpr std::array<OpInfo, 256> kOps = make_ops();

unsigned long long little_endian(const std::string& bytes) {
    unsigned long long v = 0;
    for (size_t i = bytes.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
    return v;
}

[[noreturn]] void unexpected() { runtime_error("pickle wrote a form this save cannot place in the file"); }

long long as_ll(PyObject* number) {
    long long v = PyLong_AsLongLong(number);
    if (v == -1 && PyErr_Occurred()) throw_python();
    return v;
}

// Long stretches of native work over every document hold the interpreter;
// a search waiting for it would wait for the whole stretch. Every so many
// steps the interpreter is given up for a moment.
class Breather {
public:
    void step() {
        if (++n_ % 256 == 0) without_gil([] { std::this_thread::yield(); });
    }

private:
    size_t n_ = 0;
};

void put_le(std::string& out, unsigned long long v, int bytes) {
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}

// The map of index positions to ids ({int: str}) as pickle writes it,
// written here in steps that let other threads in (pickling it holds the
// interpreter for milliseconds on a large index). False, with nothing
// written, for a map of anything else (pickle writes it then).
bool write_id_map(CheckedFile& out, py::handle mapping) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
        if (!PyLong_CheckExact(key) || !PyUnicode_CheckExact(value)) return false;
        int overflow = 0;
        long long k = PyLong_AsLongLongAndOverflow(key, &overflow);
        if (overflow || k < INT32_MIN || k > INT32_MAX) return false;
        if (!PyUnicode_AsUTF8AndSize(value, nullptr)) {  // a lone surrogate: pickle's own way
            PyErr_Clear();
            return false;
        }
    }
    out.put("}", 1);  // EMPTY_DICT
    std::string block;
    Breather breathe;
    Py_ssize_t in_batch = 0;
    pos = 0;
    while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
        if (in_batch == 0) block.push_back('(');  // MARK
        long long k = PyLong_AsLongLong(key);
        if (k >= 0 && k < 256) {
            block.push_back('K');
            put_le(block, static_cast<unsigned long long>(k), 1);
        } else if (k >= 0 && k < 65536) {
            block.push_back('M');
            put_le(block, static_cast<unsigned long long>(k), 2);
        } else {
            block.push_back('J');
            put_le(block, static_cast<unsigned long long>(k) & 0xffffffffULL, 4);
        }
        Py_ssize_t n = 0;
        const char* text = PyUnicode_AsUTF8AndSize(value, &n);
        if (!text) throw_python();
        if (n < 256) {
            block.push_back(static_cast<char>(0x8c));  // SHORT_BINUNICODE
            put_le(block, static_cast<unsigned long long>(n), 1);
        } else if (n <= 0xffffffffLL) {
            block.push_back('X');  // BINUNICODE
            put_le(block, static_cast<unsigned long long>(n), 4);
        } else {
            block.push_back(static_cast<char>(0x8d));  // BINUNICODE8
            put_le(block, static_cast<unsigned long long>(n), 8);
        }
        block.append(text, static_cast<size_t>(n));
        if (++in_batch == 1000) {  // what pickle puts between MARK and SETITEMS
            block.push_back('u');
            in_batch = 0;
        }
        if (block.size() >= (size_t(1) << 16)) {
            out.put(block.data(), block.size());
            block.clear();
        }
        breathe.step();
    }
    if (in_batch) block.push_back('u');  // SETITEMS
    out.put(block.data(), block.size());
    return true;
}

// What a pickler writes, placed into the file opcode by opcode: its memo
// numbers made explicit (see above), PROTO, FRAME and STOP left out. A piece
// is held until it ends, and what it memoizes but never refers to again is
// left out (pickle memoizes nearly everything); a piece too large to hold is
// written as it comes, every number kept.
class Placer {
public:
    explicit Placer(CheckedFile& out) : out_(out) {}

    // A piece starts. The pickler's memo holds `atoms->size()` values, the
    // one numbered j being the value of slot (*atoms)[j] (none: an empty memo).
    void begin(const std::vector<long long>* atoms) {
        atoms_ = atoms;
        n_atoms_ = atoms ? static_cast<long long>(atoms->size()) : 0;
        own_ = 0;
        refs_.clear();
        saw_global_ = false;
        holding_ = true;
        held_.clear();
        puts_.clear();
        used_.clear();
    }
    // Ends a piece (pickle's dumps end on whole opcodes) and writes what is held.
    void end() {
        if (phase_ != kOp) unexpected();
        std::sort(refs_.begin(), refs_.end());
        refs_.erase(std::unique(refs_.begin(), refs_.end()), refs_.end());
        if (!holding_) return;
        holding_ = false;
        size_t from = 0;
        for (const Put& put : puts_) {
            size_t own = static_cast<size_t>(put.slot - kOwnSlots);
            if (own < used_.size() && used_[own]) continue;
            out_.put(held_.data() + from, put.at - from);
            from = put.at + put.size;
        }
        out_.put(held_.data() + from, held_.size() - from);
        held_.clear();
    }
    const std::vector<long long>& refs() const { return refs_; }
    bool saw_global() const { return saw_global_; }

    void put(long long slot) { memo_op(slot, 'q', 'r'); }

    void feed(py::handle data) {
        Py_buffer buf;
        if (PyObject_GetBuffer(data.ptr(), &buf, PyBUF_SIMPLE) < 0) throw_python();
        struct Release {
            Py_buffer* b;
            ~Release() { PyBuffer_Release(b); }
        } release{&buf};
        const char* p = static_cast<const char*>(buf.buf);
        size_t n = static_cast<size_t>(buf.len), i = 0;
        py::object view;  // made for the first large payload
        while (i < n) {
            switch (phase_) {
                case kOp: {
                    unsigned char c = static_cast<unsigned char>(p[i++]);
                    op_ = c;
                    const OpInfo& info = kOps[c];
                    if (info.arg == kBad) unexpected();
                    if (info.arg == kNone) {
                        simple(c);
                    } else if (info.arg == kLines) {
                        if (c == 'c' || c == 'i') saw_global_ = true;
                        emit(p + i - 1, 1);
                        lines_ = info.size;
                        phase_ = kLine;
                    } else {
                        arg_.clear();
                        need_ = info.size;
                        phase_ = info.arg == kFixed ? kArg : kCount;
                    }
                    break;
                }
                case kArg:
                case kCount: {
                    size_t take = std::min(need_, n - i);
                    arg_.append(p + i, take);
                    i += take;
                    need_ -= take;
                    if (need_) break;
                    if (phase_ == kArg) {
                        phase_ = kOp;
                        fixed();
                    } else {
                        char c = static_cast<char>(op_);
                        emit(&c, 1);
                        emit(arg_.data(), arg_.size());
                        remaining_ = little_endian(arg_);
                        phase_ = remaining_ ? kPayload : kOp;
                    }
                    break;
                }
                case kPayload: {
                    size_t take = static_cast<size_t>(std::min<unsigned long long>(remaining_, n - i));
                    if (take >= kDirect) {
                        if (!view) {
                            view = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(data.ptr()));
                            if (!view) throw_python();
                            view = view.attr("cast")("B");
                        }
                        py::object part = py::reinterpret_steal<py::object>(
                            PySequence_GetSlice(view.ptr(), static_cast<Py_ssize_t>(i), static_cast<Py_ssize_t>(i + take)));
                        if (!part) throw_python();
                        emit_buffer(part, static_cast<Py_ssize_t>(take));
                    } else {
                        emit(p + i, take);
                    }
                    i += take;
                    remaining_ -= take;
                    if (!remaining_) phase_ = kOp;
                    break;
                }
                case kLine: {
                    const char* nl = static_cast<const char*>(std::memchr(p + i, '\n', n - i));
                    size_t upto = nl ? static_cast<size_t>(nl - p) + 1 : n;
                    emit(p + i, upto - i);
                    i = upto;
                    if (nl && --lines_ == 0) phase_ = kOp;
                    break;
                }
            }
        }
    }

private:
    enum Phase { kOp, kArg, kCount, kPayload, kLine };

    struct Put {
        size_t at, size;  // in `held_`
        long long slot;
    };

    void emit(const char* data, size_t n) {
        if (!holding_) {
            out_.put(data, n);
            return;
        }
        held_.append(data, n);
        if (held_.size() > kHeld) let_go();
    }
    void emit_buffer(py::handle buffer, Py_ssize_t n) {
        if (holding_) let_go();
        out_.put_buffer(buffer, n);
    }
    // Too large to hold: what is held goes out as it is, and the rest as it comes.
    void let_go() {
        holding_ = false;
        out_.put(held_.data(), held_.size());
        held_.clear();
        puts_.clear();
    }

    void memo_op(long long slot, char short_op, char long_op) {
        char b[5];
        size_t n = 5;
        if (slot < 256) {
            b[0] = short_op;
            b[1] = static_cast<char>(slot);
            n = 2;
        } else {
            if (slot > 0xffffffffLL) runtime_error("a document holds more values than pickle can number");
            b[0] = long_op;
            for (int k = 0; k < 4; ++k) b[1 + k] = static_cast<char>((slot >> (8 * k)) & 0xff);
        }
        if (slot >= kOwnSlots) {
            size_t own = static_cast<size_t>(slot - kOwnSlots);
            if (short_op == 'q') {
                if (holding_) puts_.push_back({held_.size(), n, slot});
            } else {
                if (used_.size() <= own) used_.resize(own + 1, 0);
                used_[own] = 1;
            }
        }
        emit(b, n);
    }
    // A number of the pickler's memo, as the file numbers it.
    long long slot_of(long long index) {
        if (index < n_atoms_) {
            long long slot = (*atoms_)[static_cast<size_t>(index)];
            refs_.push_back(slot);
            return slot;
        }
        return kOwnSlots + index - n_atoms_;
    }
    void simple(unsigned char c) {
        if (c == '.') return;  // STOP
        if (c == 0x94) {       // MEMOIZE: the next number of the pickler's memo
            put(kOwnSlots + own_++);
            return;
        }
        if (c == 0x93) saw_global_ = true;  // STACK_GLOBAL
        char b = static_cast<char>(c);
        emit(&b, 1);
    }
    void fixed() {
        switch (op_) {
            case 0x80:  // PROTO: the file's own opens it
            case 0x95:  // FRAME: frames are optional; pieces are placed without them
                return;
            case 'h':
            case 'j':
                memo_op(slot_of(static_cast<long long>(little_endian(arg_))), 'h', 'j');
                return;
            case 'q':
            case 'r': {
                long long index = static_cast<long long>(little_endian(arg_));
                if (index < n_atoms_) unexpected();
                own_ = std::max(own_, index - n_atoms_ + 1);
                put(kOwnSlots + index - n_atoms_);
                return;
            }
            default: {
                char c = static_cast<char>(op_);
                emit(&c, 1);
                emit(arg_.data(), arg_.size());
            }
        }
    }

    CheckedFile& out_;
    bool holding_ = false;
    std::string held_;
    std::vector<Put> puts_;
    std::vector<char> used_;  // the piece's own numbers it refers to again
    const std::vector<long long>* atoms_ = nullptr;
    long long n_atoms_ = 0, own_ = 0;
    std::vector<long long> refs_;
    bool saw_global_ = false;
    Phase phase_ = kOp;
    unsigned char op_ = 0;
    std::string arg_;
    size_t need_ = 0, lines_ = 0;
    unsigned long long remaining_ = 0;
};

// store -> (protocol, token of the file, atoms, {id: (document, offset,
// length, slots, digest)}): a WeakKeyDictionary in the interpreter's state.
py::object kept_table() {
    PyObject* interp = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!interp) runtime_error("the interpreter keeps no state dictionary");
    py::str key(kKeptKey);
    PyObject* t = PyDict_GetItemWithError(interp, key.ptr());
    if (t) return py::reinterpret_borrow<py::object>(t);
    if (PyErr_Occurred()) throw_python();
    py::object fresh = import_attr("weakref", "WeakKeyDictionary")();
    t = PyDict_SetDefault(interp, key.ptr(), fresh.ptr());
    if (!t) throw_python();
    return py::reinterpret_borrow<py::object>(t);
}

// Whether `docstore` is pickled as a plain instance holding `_dict` only.
bool plain_docstore(py::handle docstore) {
    py::object object = import_attr("builtins", "object");
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(docstore.ptr())));
    for (const char* name : {"__reduce_ex__", "__reduce__", "__getstate__"}) {
        py::object mine = getattr_or(cls, name, py::none()), base = getattr_or(object, name, py::none());
        if (!mine.is(base)) return false;
    }
    for (const char* name : {"__getnewargs_ex__", "__getnewargs__"})
        if (py::hasattr(cls, name)) return false;
    py::object dispatch = import_attr("copyreg", "dispatch_table");
    if (contains(dispatch, cls)) return false;
    // The state pickle saves: the instance's attributes only (no slot values).
    py::object state = docstore.attr("__getstate__")();
    py::object attrs = getattr_or(docstore, "__dict__", py::none());
    if (!state.is(attrs) || !PyDict_CheckExact(attrs.ptr()) || PyDict_GET_SIZE(attrs.ptr()) != 1) return false;
    PyObject* table = PyDict_GetItemString(attrs.ptr(), "_dict");  // borrowed
    return table && PyDict_CheckExact(table);
}

// The names of the fields of `doc` as pickle saves them: the keys of its
// state and of that state's "__dict__".
py::set field_names(py::handle doc, int protocol) {
    py::set names;
    py::object reduced = doc.attr("__reduce_ex__")(py::int_(protocol));
    if (!PyTuple_Check(reduced.ptr()) || PyTuple_GET_SIZE(reduced.ptr()) < 3) return names;
    py::handle state = PyTuple_GET_ITEM(reduced.ptr(), 2);
    for (int depth = 0; depth < 2 && PyDict_CheckExact(state.ptr()); ++depth) {
        for (auto item : py::reinterpret_borrow<py::dict>(state))
            if (PyUnicode_CheckExact(item.first.ptr())) names.add(item.first);
        PyObject* inner = PyDict_GetItemString(state.ptr(), "__dict__");  // borrowed
        if (!inner) break;
        state = inner;
    }
    return names;
}

// What a value the pickler memoized may be as a shared name: a class or a
// function (pickled by reference), or one of `names`.
bool shared_kind(py::handle value, const py::set& names) {
    PyObject* v = value.ptr();
    if (PyType_Check(v) || PyCFunction_Check(v) || PyFunction_Check(v)) return true;
    return PyUnicode_CheckExact(v) && names.contains(value);
}

// An entry kept by the last save: (document, offset, length, slots, digest).
bool entry_ok(PyObject* entry) {
    return entry && PyTuple_CheckExact(entry) && PyTuple_GET_SIZE(entry) == 5 && PyLong_Check(PyTuple_GET_ITEM(entry, 1)) &&
           PyLong_Check(PyTuple_GET_ITEM(entry, 2)) && PyTuple_CheckExact(PyTuple_GET_ITEM(entry, 3)) &&
           PyLong_Check(PyTuple_GET_ITEM(entry, 4));
}

// The open file a save copies pieces from; closed with the object.
struct Source {
    py::object os;
    int fd = -1;
    ~Source() { close_quietly(os, fd); }
};

// Opens `previous` when it carries the token `kept`: the file the last save
// of this store wrote, whatever its times (another object's or process's
// save, or a copy of an older save, carries another token or none).
void open_source(Source& src, py::handle previous, py::handle kept) {
    if (previous.is_none() || !PyBytes_CheckExact(kept.ptr())) return;
    std::string want = static_cast<std::string>(py::reinterpret_borrow<py::bytes>(kept));
    src.os = py::module_::import("os");
    long long flags = whole_number_ll(src.os.attr("O_RDONLY"), "O_RDONLY");
    for (const char* extra : {"O_BINARY", "O_CLOEXEC"})
        if (py::hasattr(src.os, extra)) flags |= whole_number_ll(src.os.attr(extra), extra);
    try {
        src.fd = static_cast<int>(whole_number_ll(src.os.attr("open")(previous, py::int_(flags)), "fd"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return;
    }
    std::string now;
    if (faiss_token_of_fd(src.fd, now) && now == want) return;
    int fd = src.fd;
    src.fd = -1;
    src.os.attr("close")(fd);
}

class PairWriter {
public:
    PairWriter(CheckedFile& out, int protocol, py::list atoms)
        : out_(out), placer_(std::make_shared<Placer>(out)), protocol_(protocol), atoms_(std::move(atoms)) {
        std::shared_ptr<Placer> placer = placer_;
        py::object write = py::cpp_function([placer](py::handle data) {
            placer->feed(data);
            return py::none();
        });
        py::object file = import_attr("types", "SimpleNamespace")(py::arg("write") = write);
        pickler_ = import_attr("pickle", "Pickler")(file, py::int_(protocol));
        for (size_t slot = 0; slot < atoms_.size(); ++slot) {
            py::object atom = atoms_[slot];
            slot_of_[atom] = py::int_(slot);
            if (PyUnicode_CheckExact(atom.ptr())) ++texts_;
        }
        defined_.assign(atoms_.size(), 0);
    }

    void raw(const char* bytes, size_t n) { out_.put(bytes, n); }

    // `value` pickled on its own (an empty memo).
    void alone(py::handle value) {
        placer_->begin(nullptr);
        pickler_.attr("clear_memo")();
        pickler_.attr("dump")(value);
        placer_->end();
    }

    // The definition of `slot` in the file, unless it is there already.
    void define(long long slot) {
        size_t s = static_cast<size_t>(slot);
        if (s >= defined_.size()) runtime_error("a kept piece refers to a name this save does not know");
        if (defined_[s]) return;
        alone(atoms_[s]);
        placer_->put(slot);
        raw("0", 1);  // POP
        defined_[s] = 1;
        order_.push_back(slot);
        memo_ = py::object();
    }

    // The piece of a document pickled now; returns its entry.
    py::object pickle_new(py::handle key, py::handle doc) {
        if (!memo_) {
            py::dict memo;
            for (size_t j = 0; j < order_.size(); ++j) {
                py::object atom = atoms_[order_[j]];
                memo[py::int_(reinterpret_cast<Py_ssize_t>(atom.ptr()))] = py::make_tuple(py::int_(j), atom);
            }
            memo_ = memo;
        }
        pickler_.attr("memo") = memo_;
        long long start = out_.tell();
        out_.start_digest();
        placer_->begin(&order_);
        pickler_.attr("dump")(key);
        pickler_.attr("dump")(doc);
        placer_->end();
        raw("s", 1);  // SETITEM
        std::uint64_t digest = out_.take_digest();
        py::object entry = py::make_tuple(doc, py::int_(start), py::int_(out_.tell() - start), slots(placer_->refs()),
                                          py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(digest)));
        // What this document made known (a class new to the file, a new
        // kind of document's field names) is defined for the next ones.
        py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(doc.ptr()));
        bool new_kind = !named_.contains(cls);
        if (placer_->saw_global() || new_kind) {
            py::set names;
            if (new_kind) {
                names = field_names(doc, protocol_);
                named_.add(cls);
            }
            share(names);
        }
        share_keys(doc);
        return entry;
    }

    py::list atoms() const { return atoms_; }

private:
    // The interned tuple of `refs`.
    py::object slots(const std::vector<long long>& refs) {
        py::tuple t(refs.size());
        for (size_t i = 0; i < refs.size(); ++i) t[i] = py::int_(refs[i]);
        PyObject* kept = PyDict_SetDefault(interned_.ptr(), t.ptr(), t.ptr());
        if (!kept) throw_python();
        return py::reinterpret_borrow<py::object>(kept);
    }

    // The values the pickler memoized for the last piece that may be shared
    // names, defined in the file (made atoms first where they are new).
    void share(const py::set& names) {
        py::dict memo = pickler_.attr("memo").attr("copy")();
        long long known = static_cast<long long>(order_.size());
        std::vector<std::pair<long long, py::object>> found;
        for (auto item : memo) {
            py::handle pair = item.second;
            if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2) continue;
            long long index = whole_number_ll(PyTuple_GET_ITEM(pair.ptr(), 0), "memo");
            py::handle value = PyTuple_GET_ITEM(pair.ptr(), 1);
            if (index >= known && shared_kind(value, names))
                found.emplace_back(index, py::reinterpret_borrow<py::object>(value));
        }
        std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first < b.first; });
        for (auto& [index, value] : found) {
            PyObject* slot = PyDict_GetItemWithError(slot_of_.ptr(), value.ptr());
            if (!slot && PyErr_Occurred()) {
                PyErr_Clear();  // a class that cannot be hashed stays in its pieces
                continue;
            }
            long long s;
            if (slot) {
                s = whole_number_ll(slot, "slot");
            } else {
                bool text = PyUnicode_CheckExact(value.ptr());
                if (static_cast<long long>(atoms_.size()) >= kOwnSlots || (text && texts_ >= kKeyAtoms)) continue;
                s = add_atom(value);
            }
            define(s);
        }
    }

    // The keys of the document's mappings (its metadata) recur from document
    // to document, as field names do: defined for the next documents (the
    // short ones, up to kKeyAtoms texts in all).
    void share_keys(py::handle doc) {
        py::object attrs = getattr_or(doc, "__dict__", py::none());
        if (!PyDict_Check(attrs.ptr())) return;
        Py_ssize_t pos = 0;
        PyObject *name, *value;
        while (PyDict_Next(attrs.ptr(), &pos, &name, &value)) {
            if (!PyDict_CheckExact(value)) continue;
            py::object inner = py::reinterpret_borrow<py::object>(value);  // defining runs Python code
            Py_ssize_t at = 0;
            PyObject *key, *item;
            while (PyDict_Next(inner.ptr(), &at, &key, &item)) {
                if (!PyUnicode_CheckExact(key) || PyUnicode_GET_LENGTH(key) > 64) continue;
                py::object k = py::reinterpret_borrow<py::object>(key);
                PyObject* slot = PyDict_GetItemWithError(slot_of_.ptr(), key);
                if (!slot && PyErr_Occurred()) throw_python();
                long long s;
                if (slot) {
                    s = whole_number_ll(slot, "slot");
                } else {
                    if (texts_ >= kKeyAtoms || static_cast<long long>(atoms_.size()) >= kOwnSlots) continue;
                    s = add_atom(k);
                }
                define(s);
            }
        }
    }

    long long add_atom(py::handle value) {
        long long s = static_cast<long long>(atoms_.size());
        atoms_.append(value);
        slot_of_[value] = py::int_(s);
        defined_.push_back(0);
        if (PyUnicode_CheckExact(value.ptr())) ++texts_;
        return s;
    }

    CheckedFile& out_;
    std::shared_ptr<Placer> placer_;
    int protocol_;
    py::object pickler_;
    py::list atoms_;      // slot: value
    py::dict slot_of_;    // value: slot
    std::vector<char> defined_;
    std::vector<long long> order_;  // the slots defined in this file, in order
    py::object memo_;               // the pickler's memo of what `order_` names
    py::set named_;                 // kinds of document whose field names were looked at
    long long texts_ = 0;           // field names and keys among the atoms
    py::dict interned_;
};

}  // namespace

namespace {

// The pair into `out`; `reuse`: whether pieces may be copied from `previous`.
py::object write_pair(CheckedFile& out, py::handle store, py::handle previous, bool reuse) {
    py::object docstore = store.attr("docstore");
    py::object mapping = store.attr("index_to_docstore_id");
    int protocol = static_cast<int>(whole_number_ll(import_attr("pickle", "DEFAULT_PROTOCOL"), "DEFAULT_PROTOCOL"));
    if (!PyDict_CheckExact(mapping.ptr()) || !plain_docstore(docstore)) {
        py::object file = import_attr("types", "SimpleNamespace")(py::arg("write") = out.writer());
        import_attr("pickle", "dump")(py::make_tuple(docstore, mapping), file, py::int_(protocol));
        return py::none();
    }
    py::dict items = copy_dict(docstore.attr("__dict__")[py::str("_dict")]);  // pickling runs Python code

    // What the last save of this store kept, and the file it wrote when that
    // is still the one in place.
    py::object table = kept_table(), kept = py::none();
    try {
        if (reuse) kept = table.attr("get")(store);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;  // a store that takes no weak reference keeps nothing
    }
    py::list atoms;
    py::dict old;
    Source src;
    if (PyTuple_CheckExact(kept.ptr()) && PyTuple_GET_SIZE(kept.ptr()) == 4 &&
        PyLong_Check(PyTuple_GET_ITEM(kept.ptr(), 0)) && PyLong_AsLong(PyTuple_GET_ITEM(kept.ptr(), 0)) == protocol &&
        PyBytes_CheckExact(PyTuple_GET_ITEM(kept.ptr(), 1)) && PyList_CheckExact(PyTuple_GET_ITEM(kept.ptr(), 2)) &&
        PyDict_CheckExact(PyTuple_GET_ITEM(kept.ptr(), 3))) {
        atoms = copy_list(kept[py::int_(2)]);
        open_source(src, previous, kept[py::int_(1)]);
        if (src.fd >= 0) old = py::reinterpret_borrow<py::dict>(kept[py::int_(3)]);
    }

    PairWriter w(out, protocol, atoms);
    char head[2] = {static_cast<char>(0x80), static_cast<char>(protocol)};
    w.raw(head, 2);
    // cls.__new__(cls) and its state {"_dict": {...}}.
    w.alone(reinterpret_cast<PyObject*>(Py_TYPE(docstore.ptr())));
    w.raw(")\x81}", 3);  // EMPTY_TUPLE NEWOBJ EMPTY_DICT
    w.alone(py::str("_dict"));
    w.raw("}", 1);  // EMPTY_DICT

    py::dict fresh;
    // A run of kept pieces that lie one after the other in the old file:
    // copied in one step.
    std::vector<std::pair<PyObject*, PyObject*>> run;  // borrowed from `items` and `old`
    long long run_from = 0, run_to = 0;
    std::vector<long long> lengths;
    std::vector<std::uint64_t> digests;
    Breather breathe;
    auto flush = [&] {
        if (run.empty()) return;
        // The names the run refers to, defined first (the runs' slots are
        // interned: most pieces share one tuple).
        std::vector<PyObject*> seen;
        for (auto& [key, entry] : run) {
            PyObject* refs = PyTuple_GET_ITEM(entry, 3);
            if (std::find(seen.begin(), seen.end(), refs) != seen.end()) continue;
            seen.push_back(refs);
            py::tuple slots = py::reinterpret_borrow<py::tuple>(refs);  // defining runs Python code
            for (auto slot : slots) w.define(as_ll(slot.ptr()));
        }
        long long at = out.tell();
        lengths.clear();
        for (auto& [key, entry] : run) lengths.push_back(as_ll(PyTuple_GET_ITEM(entry, 2)));
        // Each piece must still be the bytes written there: a file changed
        // in place (whatever its times say) is written again from memory.
        if (!out.copy_pieces(src.fd, run_from, lengths, digests)) throw StaleSource{};
        for (size_t j = 0; j < run.size(); ++j) {
            unsigned long long want = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(run[j].second, 4));
            if (want == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python();
            if (want != digests[j]) throw StaleSource{};
        }
        for (auto& [key, entry] : run) {
            breathe.step();
            long long was = as_ll(PyTuple_GET_ITEM(entry, 1));
            long long now = at + (was - run_from);
            py::object placed = py::reinterpret_borrow<py::object>(entry);
            if (now != was)
                placed = py::make_tuple(py::handle(PyTuple_GET_ITEM(entry, 0)), py::int_(now),
                                        py::handle(PyTuple_GET_ITEM(entry, 2)), py::handle(PyTuple_GET_ITEM(entry, 3)),
                                        py::handle(PyTuple_GET_ITEM(entry, 4)));
            if (PyDict_SetItem(fresh.ptr(), key, placed.ptr()) < 0) throw_python();
        }
        run.clear();
    };
    Py_ssize_t pos = 0;
    PyObject *key, *doc;
    while (PyDict_Next(items.ptr(), &pos, &key, &doc)) {
        PyObject* entry = PyDict_GetItemWithError(old.ptr(), key);
        if (!entry && PyErr_Occurred()) throw_python();
        breathe.step();
        if (entry_ok(entry) && PyTuple_GET_ITEM(entry, 0) == doc) {
            long long from = as_ll(PyTuple_GET_ITEM(entry, 1));
            long long len = as_ll(PyTuple_GET_ITEM(entry, 2));
            if (!run.empty() && from != run_to) flush();
            if (run.empty()) run_from = from;
            run.emplace_back(key, entry);
            run_to = from + len;
            continue;
        }
        flush();
        py::object placed = w.pickle_new(key, doc);
        if (PyDict_SetItem(fresh.ptr(), key, placed.ptr()) < 0) throw_python();
    }
    flush();
    w.raw("sb", 2);  // SETITEM (state["_dict"]) BUILD
    if (!write_id_map(out, mapping)) w.alone(mapping);
    w.raw("\x86.", 2);  // TUPLE2 STOP
    return py::make_tuple(py::int_(protocol), w.atoms(), fresh);
}

}  // namespace

std::string new_faiss_token() {
    py::bytes made = import_attr("os", "urandom")(py::int_(kFaissTokenSize));
    std::string token = static_cast<std::string>(made);
    if (token.size() != kFaissTokenSize) runtime_error("the system gave no random bytes for a FAISS save");
    return token;
}

void put_faiss_trailer(CheckedFile& out, const std::string& token) {
    std::string t(kTrailerMagic);
    t += token;
    put_le(t, static_cast<unsigned long long>(out.tell()), 8);
    if (t.size() != kFaissTrailerSize) runtime_error("a FAISS save's token has the wrong size");
    out.put(t.data(), t.size());
}

namespace {

bool token_in(const char* tail, long long size, std::string& token) {
    if (std::string_view(tail, kTrailerMagic.size()) != kTrailerMagic) return false;
    unsigned long long before = 0;
    for (int k = 7; k >= 0; --k) before = (before << 8) | static_cast<unsigned char>(tail[24 + k]);
    if (before != static_cast<unsigned long long>(size) - kFaissTrailerSize) return false;
    token.assign(tail + kTrailerMagic.size(), kFaissTokenSize);
    return true;
}

}  // namespace

bool faiss_token_of_fd(int fd, std::string& token) {
    char tail[kFaissTrailerSize];
    long long size = 0;
    return read_file_tail(fd, tail, sizeof tail, size) && token_in(tail, size, token);
}

bool faiss_token_at(const std::string& path_fs, std::string& token) {
    char tail[kFaissTrailerSize];
    long long size = 0;
    return read_path_tail(path_fs.c_str(), tail, sizeof tail, size) && token_in(tail, size, token);
}

py::object write_faiss_pair(CheckedFile& out, py::handle store, py::handle previous) {
    try {
        return write_pair(out, store, previous, true);
    } catch (StaleSource&) {
        out.restart();
        return write_pair(out, store, previous, false);
    }
}

void keep_faiss_pair(py::handle store, py::handle written, const std::string& token) {
    py::object table = kept_table();
    bool keep = PyTuple_CheckExact(written.ptr()) && PyTuple_GET_SIZE(written.ptr()) == 3 && !token.empty();
    try {
        if (!keep) {
            table.attr("pop")(store, py::none());
            return;
        }
        table[store] = py::make_tuple(written[py::int_(0)], py::bytes(token), written[py::int_(1)], written[py::int_(2)]);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;  // a store that takes no weak reference keeps nothing
    }
}

}  // namespace vh
