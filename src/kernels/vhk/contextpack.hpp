// Packing ranked memory into a model's token budget: the scoring of a hit,
// de-duplication by exact text, a stable rank by score and the greedy fill.
// No Python involved: texts arrive as views of their code-unit storage.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vhk {

// One candidate text. `text` views the text's code units and `width` is their
// size in bytes (1, 2 or 4): two texts are the same text when both match, so
// the caller hands every text in one canonical form. `hash` is any hash of
// the text that equal texts share (the caller may have one already).
struct ContextHit {
    std::string_view text;
    unsigned width = 1;
    uint64_t hash = 0;
    double score = 0.0;
    int64_t tokens = 0;  // never negative
};

// A hash of a text's code units, for callers that have none of their own.
uint64_t text_hash(std::string_view units);

// ((similarity x scale) x recency) x tier weight, multiplied left to right.
inline double combine_score(double similarity, double scale, double recency, double weight) {
    return ((similarity * scale) * recency) * weight;
}

// 0.5 ** (age in hours / half-life in hours); no clamp (a future time gives
// a factor above 1).
inline double recency_factor(double age_seconds, double halflife_hours) {
    return std::pow(0.5, (age_seconds / 3600.0) / halflife_hours);
}

struct Packed {
    std::vector<size_t> chosen;  // indexes into the hits, best first
    int64_t used = 0;            // tokens of the chosen hits
};

// De-duplicate, rank and fill:
//  - the same text twice keeps the hit with the strictly higher score (on
//    equal scores the earlier one), in the place where the text first showed;
//  - the kept hits are ranked by score, highest first, ties in that order
//    (a NaN score ranks after every number);
//  - each ranked hit is taken when its tokens fit what is left of `budget`,
//    and skipped otherwise; packing goes on past a skipped hit.
Packed pack_context(const std::vector<ContextHit>& hits, int64_t budget);

}  // namespace vhk
