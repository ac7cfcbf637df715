// Identity values checked where several subsystems take them from a caller.
#pragma once

#include "vh/core.hpp"

#include <string>

namespace vh {

// ValueError when `user_id` is the system user's id: the organisation's own
// items and facts are kept under that id, so a caller using it would read and
// write them as their own. The id is read at call time from
// `varnholt.agents.memory.constants.SYSTEM_USER_ID` (by import: modules never
// link against one another). A value that is not a text is left to the
// caller's own checks.
void refuse_system_user(py::handle user_id);

// The embedding model the Chroma provider names its collections after, and
// its tag in those names ('/' and ' ' as '_').
inline constexpr const char* kChromaModelName = "sentence-transformers/all-MiniLM-L6-v2";
std::string chroma_model_tag();

// The Chroma collection of organisation `org_id` (a text):
// "<org_id>_memory__<model_tag>". ValueError "Organisation id <repr> cannot
// name a Chroma collection: …" unless Chroma takes that name (at most 512
// letters, digits, '.', '_' and '-', from a letter or digit, no ".."). The
// one rule for the provider and for callers that check an id before anything
// is stored under it (a command line).
std::string chroma_org_collection(py::handle org_id, const std::string& model_tag = chroma_model_tag());

}  // namespace vh
