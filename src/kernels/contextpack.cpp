#include "vhk/contextpack.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>

namespace vhk {

namespace {

struct TextKey {
    std::string_view text;
    unsigned width;
    bool operator==(const TextKey& o) const { return width == o.width && text == o.text; }
};

struct TextKeyHash {
    size_t operator()(const TextKey& k) const { return std::hash<std::string_view>{}(k.text) ^ k.width; }
};

// Strict weak order: higher scores first, NaN after every number.
bool ranks_before(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

}  // namespace

Packed pack_context(const std::vector<ContextHit>& hits, int64_t budget) {
    // Kept hits, in the order each text first appeared.
    std::vector<size_t> kept;
    kept.reserve(hits.size());
    std::unordered_map<TextKey, size_t, TextKeyHash> slot_of;
    slot_of.reserve(hits.size() * 2);
    for (size_t i = 0; i < hits.size(); ++i) {
        const ContextHit& h = hits[i];
        auto [it, fresh] = slot_of.try_emplace(TextKey{h.text, h.width}, kept.size());
        if (fresh) {
            kept.push_back(i);
        } else if (hits[kept[it->second]].score < h.score) {
            kept[it->second] = i;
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
