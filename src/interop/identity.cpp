#include "vh/identity.hpp"

namespace vh {

void refuse_system_user(py::handle user_id) {
    py::object system = import_attr("varnholt.agents.memory.constants", "SYSTEM_USER_ID");
    if (!PyUnicode_Check(user_id.ptr())) return;
    int same = PyObject_RichCompareBool(user_id.ptr(), system.ptr(), Py_EQ);
    if (same < 0) throw_python();
    if (same)
        value_error("user_id " + repr_of(user_id) +
                    " is the system user's id (SYSTEM_USER_ID) and cannot be a caller's user id");
}

}  // namespace vh
