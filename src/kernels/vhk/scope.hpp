// Tenant scope of a stored document and of a caller, and the test between
// them: same organisation, same user, and (when the caller gives a role) a
// document role level no higher than the caller's.
#pragma once

#include <cstdint>
#include <string>

namespace vhk {

struct DocScope {
    std::string org;
    std::string user;
    bool role_ok = true;  // false: the document's role level is not a whole number
    int64_t role = 0;
};

struct CallerScope {
    std::string org;
    std::string user;
    bool role_given = false;  // an empty role text: no role test
    bool role_ok = true;      // false: the caller's role is not a whole number
    int64_t role = 0;
};

// Empty organisation or user on the caller's side admits only documents
// that name none.
inline bool in_scope(const DocScope& d, const CallerScope& c) {
    if (d.org != c.org || d.user != c.user) return false;
    if (!c.role_given) return true;
    return c.role_ok && d.role_ok && d.role <= c.role;
}

}  // namespace vhk
