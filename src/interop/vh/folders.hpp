// Folder safety: identity values that become folder names, and local folders
// whose content is read with pickle.
#pragma once

#include "vh/core.hpp"

#include <string>
#include <string_view>

namespace vh {

// `value` (exactly str) must name exactly one folder inside its parent:
// ValueError "<what> must name exactly one folder, got <repr>" for the empty
// text, a name made only of dots and blanks (".", "..", and what Windows trims
// to them), a path separator ("/" or "\"), a NUL, or a drive ("C:"); and
// "<what> is too long to name a folder (N bytes; at most M)" when the folder,
// `prefix` followed by the value, would pass the 255 bytes file systems allow.
void require_folder_name(py::handle value, const char* what, std::string_view prefix = "");

// RuntimeError unless this process may trust what `folder` holds and the
// `files` in it (those that exist): on POSIX systems each must be owned by the
// running user (or root) and not writable by every user. Systems without
// POSIX ownership keep permissions apart from mode bits and pass. Used before
// a FAISS folder is loaded, since its document map is read with pickle.
void require_trusted_folder(const std::string& folder, std::initializer_list<const char*> files);

// The same check on what `os.stat` / `os.fstat` gave (`st`) for `shown` (the
// path named in the message), for a caller that checks the very files it has
// opened.
void require_trusted_stat(const std::string& folder, py::handle shown, py::handle st);

// The files LangChain's FAISS `load_local` reads, with the default index name.
inline void require_trusted_faiss_folder(const std::string& folder) {
    require_trusted_folder(folder, {"index.faiss", "index.pkl"});
}

}  // namespace vh
