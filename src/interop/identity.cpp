/*
 * Guards user ids and derives Chroma collection names. The organisation id and the model tag
 * together form the collection name, which is checked for allowed characters and length before it
 * is returned.
 */
#include "vh/identity.hpp"

#include <cctype>

namespace vh {

void refuse_system_user(py::handle user_id) {
    py::object system = import_attr("varnholt.agents.memory.constants", "SYSTEM_USER_ID");
    // Only str ids are compared, and any other type passes unchecked. The constant is imported
    // before this test, so an import failure raises even for ids that are not str.
    if (!PyUnicode_Check(user_id.ptr())) return;
    int same = PyObject_RichCompareBool(user_id.ptr(), system.ptr(), Py_EQ);
    if (same < 0) throw_python();
    if (same)
        value_error("user_id " + repr_of(user_id) +
                    " is the system user's id (SYSTEM_USER_ID) and cannot be a caller's user id");
}

std::string chroma_model_tag() {
    std::string tag = kChromaModelName;
    for (char& c : tag)
        if (c == '/' || c == ' ') c = '_';
    return tag;
}

std::string chroma_org_collection(py::handle org_id, const std::string& model_tag) {
    std::string org = to_string(org_id);
    std::string name = org + "_memory__" + model_tag;
    // Only ASCII letters and digits count. Bytes with the high bit set, which are parts of
    // multibyte UTF-8 characters, are refused before isalnum is consulted.
    auto alnum = [](char c) { return (c & 0x80) == 0 && std::isalnum(static_cast<unsigned char>(c)) != 0; };
    // The length and '..' checks apply to the whole name, so a model tag containing '..' also
    // fails.
    bool ok = !org.empty() && alnum(org.front()) && name.size() <= 512 && name.find("..") == std::string::npos;
    for (char c : org)
        if (!(alnum(c) || c == '.' || c == '_' || c == '-')) ok = false;
    if (!ok)
        value_error("Organisation id " + repr_of(org_id) + " cannot name a Chroma collection: use 1 to " +
                    std::to_string(512 - (name.size() - org.size())) +
                    " letters, digits, '.', '_' or '-', starting with a letter or digit, without '..'");
    return name;
}

}  // namespace vh
