#include "vhk/contextpack.hpp"

#include <algorithm>
#include <bit>

namespace vhk {

namespace {

bool same_text(const ContextHit& a, const ContextHit& b) {
    return a.hash == b.hash && a.width == b.width && a.text == b.text;
}

// Strict weak order: higher scores first, NaN after every number.
bool ranks_before(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

}  // namespace

uint64_t text_hash(std::string_view units) {
    // FNV-1a, 64 bits.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : units) h = (h ^ c) * 1099511628211ull;
    return h;
}

Packed pack_context(const std::vector<ContextHit>& hits, int64_t budget) {
    // Kept hits, in the order each text first appeared. The open-addressing
    // table maps a text to its place in `kept` (slots hold place + 1).
    std::vector<size_t> kept;
    kept.reserve(hits.size());
    size_t cap = std::bit_ceil(hits.size() * 2 + 2);
    std::vector<size_t> table(cap, 0);
    for (size_t i = 0; i < hits.size(); ++i) {
        const ContextHit& h = hits[i];
        size_t slot = static_cast<size_t>(h.hash ^ (h.hash >> 29)) & (cap - 1);
        for (;; slot = (slot + 1) & (cap - 1)) {
            size_t held = table[slot];
            if (held == 0) {
                kept.push_back(i);
                table[slot] = kept.size();
                break;
            }
            size_t& k = kept[held - 1];
            if (same_text(hits[k], h)) {
                if (hits[k].score < h.score) k = i;
                break;
            }
        }
    }

    std::stable_sort(kept.begin(), kept.end(),
                     [&](size_t a, size_t b) { return ranks_before(hits[a].score, hits[b].score); });

    Packed out;
    for (size_t i : kept) {
        int64_t t = hits[i].tokens;
        // used <= budget whenever anything was taken, so budget - used cannot overflow;
        // with a negative budget nothing fits (token counts are never negative).
        if (budget < 0 || t > budget - out.used) continue;
        out.chosen.push_back(i);
        out.used += t;
    }
    return out;
}

}  // namespace vhk
