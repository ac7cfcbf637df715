// Identity values checked where several subsystems take them from a caller.
#pragma once

#include "vh/core.hpp"

namespace vh {

// ValueError when `user_id` is the system user's id: the organisation's own
// items and facts are kept under that id, so a caller using it would read and
// write them as their own. The id is read at call time from
// `varnholt.agents.memory.constants.SYSTEM_USER_ID` (by import: modules never
// link against one another). A value that is not a text is left to the
// caller's own checks.
void refuse_system_user(py::handle user_id);

}  // namespace vh
