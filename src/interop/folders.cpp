/*
 * Checks folder names given from Python and refuses folders or files whose owner or mode would let
 * another user change them, since the index in them is read with pickle. require_folder_name
 * checks one name, with the prefix that will be joined to it, against a byte limit.
 * require_trusted_folder stats the folder and then each listed file that exists, while
 * require_trusted_stat checks a stat result taken elsewhere. Both trust checks do nothing where os
 * has no geteuid, and raise through runtime_error on the first failing path.
 */
#include "vh/folders.hpp"

#include <initializer_list>

namespace vh {

void require_folder_name(py::handle value, const char* what, std::string_view prefix) {
    std::string s = to_string(value);
    // Refused: an empty name, a name of only dots and spaces (such as '.', '..' or ' . '), a
    // slash, backslash or NUL byte anywhere, or a leading drive letter and colon such as 'C:'. The
    // explicit length 3 keeps the NUL in the set.
    bool bad = s.empty() || s.find_first_not_of(". ") == std::string::npos ||
               s.find_first_of(std::string("/\\\0", 3)) != std::string::npos ||
               (s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')));
    if (bad) value_error(std::string(what) + " must name exactly one folder, got " + repr_of(value));
    constexpr size_t kNameMax = 255;  // bytes of one folder name (ext4, XFS, APFS; NTFS counts 255 units)
    // The prefix counts against the limit: with a 5-byte prefix, a 251-byte name fails and the
    // message reports at most 250.
    if (prefix.size() + s.size() > kNameMax)
        value_error(std::string(what) + " is too long to name a folder (" + std::to_string(s.size()) +
                    " bytes; at most " + std::to_string(kNameMax - prefix.size()) + ")");
}

namespace {

void refuse_untrusted(py::handle os, const std::string& folder, py::handle path, py::handle st) {
    long long owner = st.attr("st_uid").cast<long long>();
    long long me = os.attr("geteuid")().cast<long long>();
    long long mode = st.attr("st_mode").cast<long long>();
    std::string why;
    // Root-owned paths pass. The mode test looks only at the others-write bit, so a group-writable
    // path still passes.
    if (owner != me && owner != 0)
        why = "is owned by another user (uid " + std::to_string(owner) + ")";
    else if (mode & 0002)
        why = "is writable by every user";
    if (why.empty()) return;
    runtime_error("Refusing to load the FAISS index at '" + folder + "': '" + str_of(path) + "' " + why +
                  ". The index is read with pickle; keep its folder and files owned by this user and "
                  "writable by nobody else.");
}

void refuse_untrusted(py::handle os, const std::string& folder, py::handle path) {
    refuse_untrusted(os, folder, path, os.attr("stat")(path));
}

}  // namespace

void require_trusted_stat(const std::string& folder, py::handle shown, py::handle st) {
    py::object os = py::module_::import("os");
    // Without geteuid there are no POSIX user ids to compare, so no check is made.
    if (!py::hasattr(os, "geteuid")) return;
    refuse_untrusted(os, folder, shown, st);
}

void require_trusted_folder(const std::string& folder, std::initializer_list<const char*> files) {
    py::object os = py::module_::import("os");
    if (!py::hasattr(os, "geteuid")) return;
    py::str dir(folder);
    // The folder is checked before its files, and the files are checked only when the folder is a
    // directory.
    refuse_untrusted(os, folder, dir);
    if (!truthy(os.attr("path").attr("isdir")(dir))) return;
    for (const char* name : files) {
        py::object file = os.attr("path").attr("join")(dir, name);
        // A missing file is left to the load, which reports it.
        if (truthy(os.attr("path").attr("exists")(file))) refuse_untrusted(os, folder, file);
    }
}

}  // namespace vh
