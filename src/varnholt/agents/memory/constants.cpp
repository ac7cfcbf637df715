// varnholt.agents.memory.constants: fixed values shared by the memory tiers.
#include "vh/kit.hpp"

VH_MODULE(constants, m) {
    // The user id under which an organisation's own items and facts are kept.
    m.set("SYSTEM_USER_ID", py::str("system"));
    // The `scope` value that marks an item as everyone's.
    m.set("SCOPE_GLOBAL", py::str("global"));
    m.set("__all__", py::make_tuple("SYSTEM_USER_ID", "SCOPE_GLOBAL"));
}
