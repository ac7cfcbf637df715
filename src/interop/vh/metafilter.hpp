// Metadata filters in LangChain's operator set, evaluated here on a record's
// metadata: `{"key": value}` (equality; a list value: membership), operator
// maps `{"key": {"$gte": 2}}` ($eq $neq $ne $gt $lt $gte $lte $in $nin
// $contains $exists), and `$and` / `$or` / `$not` over filters.
//
// Evaluating never raises on a record: values that cannot be compared (a text
// against a number) do not match, and a record that lacks a key (or holds
// None there) does not meet a condition on it, except `$exists: false` and,
// where the rules say so, the negations `$ne` / `$nin`.
#pragma once

#include "vh/core.hpp"

#include <memory>

namespace vh {

struct FilterRules {
    // Unknown operators and malformed `$and`/`$or` lists are a ValueError
    // when the filter is compiled; lenient rules let such a condition hold
    // (the store that also received the filter decides it).
    bool strict = true;
    // `$ne` / `$nin` hold for a record that lacks the key.
    bool absent_meets_negation = false;
    // A key whose missing value reads as 0 and whose numeric text reads as
    // its number (memory role levels); empty for none.
    const char* level_key = nullptr;
};

class MetaFilter {
public:
    // `filter` must be a dict (strict rules: ValueError otherwise; lenient:
    // anything else admits every record).
    MetaFilter(py::handle filter, FilterRules rules);
    // Does `metadata` (a mapping; anything else has no keys) meet the filter?
    bool operator()(py::handle metadata) const;

    struct Cond;

private:
    std::shared_ptr<const Cond> root_;
    FilterRules rules_;
};

}  // namespace vh
