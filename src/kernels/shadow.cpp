/*
 * Holds vectors with an id, scope and tag, and answers cosine-similarity top-k queries over the
 * rows a caller's scope may see. Each row keeps its Euclidean norm from insertion, so a query
 * needs only one dot product per row. Rows are appended at the back and trim drops them from the
 * front; trim and remove_if report the tags of dropped rows through their out vector.
 */
#include "vhk/shadow.hpp"

#include <algorithm>
#include <cmath>

namespace vhk {

// Eight independent accumulators so the compiler vectorises the loop without
// reassociating floating-point sums on its own.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32) && !defined(__clang__)
#define VHK_CLONES __attribute__((target_clones("avx2,fma", "default")))
#else
#define VHK_CLONES
#endif

// Full blocks of eight feed eight separate sums, which are combined in a fixed order. The n mod 8
// leftover products are added last, so n = 19 gives two blocks and three tail terms.
VHK_CLONES float dot(const float* a, const float* b, size_t n) {
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int j = 0; j < 8; ++j) acc[j] += a[i + j] * b[i + j];
    float s = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
    for (; i < n; ++i) s += a[i] * b[i];
    return s;
}

VHK_CLONES float sumsq(const float* a, size_t n) {
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int j = 0; j < 8; ++j) acc[j] += a[i + j] * a[i + j];
    float s = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
    for (; i < n; ++i) s += a[i] * a[i];
    return s;
}

bool ShadowIndex::add(std::string id, DocScope scope, uint64_t tag, const float* v, size_t n) {
    // The first row fixes the dimension; a vector of any other length is refused and nothing is
    // stored.
    if (!rows_.empty() && rows_.front().v.size() != n) return false;
    Row r{std::move(id), std::move(scope), tag, std::vector<float>(v, v + n), 0.0f};
    r.norm = std::sqrt(sumsq(r.v.data(), n));
    rows_.push_back(std::move(r));
    return true;
}

void ShadowIndex::trim(size_t cap, std::vector<uint64_t>& dropped) {
    while (rows_.size() > cap) {
        dropped.push_back(rows_.front().tag);
        rows_.pop_front();
    }
}

void ShadowIndex::remove_if(const std::function<bool(const std::string&)>& drop, std::vector<uint64_t>& dropped) {
    std::deque<Row> kept;
    for (auto& r : rows_) {
        if (drop(r.id))
            dropped.push_back(r.tag);
        else
            kept.push_back(std::move(r));
    }
    rows_.swap(kept);
}

std::vector<ShadowIndex::Hit> ShadowIndex::top_k(const float* q, size_t n, size_t k, const CallerScope& scope) const {
    std::vector<Hit> hits;
    if (k == 0) return hits;
    float qn = std::sqrt(sumsq(q, n));
    hits.reserve(std::min(rows_.size(), k + 1));
    auto better = [](const Hit& a, const Hit& b) { return a.sim > b.sim || (a.sim == b.sim && a.pos < b.pos); };
    for (size_t i = 0; i < rows_.size(); ++i) {
        const Row& r = rows_[i];
        if (r.v.size() != n || !in_scope(r.scope, scope)) continue;
        // The 1e-9 keeps a zero-norm row or query from dividing by zero. A NaN becomes minus
        // infinity, so it sorts after every finite similarity.
        float sim = dot(r.v.data(), q, n) / (r.norm * qn + 1e-9f);
        if (std::isnan(sim)) sim = -INFINITY;
        Hit h{i, sim};
        if (hits.size() < k) {
            hits.push_back(h);
            // Ordered by better, the heap keeps the worst kept hit at its front. On equal
            // similarity the earlier row wins.
            std::push_heap(hits.begin(), hits.end(), better);  // worst on top
        } else if (better(h, hits.front())) {
            std::pop_heap(hits.begin(), hits.end(), better);
            hits.back() = h;
            std::push_heap(hits.begin(), hits.end(), better);
        }
    }
    std::sort(hits.begin(), hits.end(), better);
    return hits;
}

}  // namespace vhk
