// The shadow index: recently written documents as 32-bit float rows, oldest
// first, searched by cosine similarity among the rows a caller may see.
#pragma once

#include "vhk/scope.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace vhk {

// Dot product and squared norm of float rows (vectorised where the CPU can).
float dot(const float* a, const float* b, size_t n);
float sumsq(const float* a, size_t n);

class ShadowIndex {
public:
    struct Row {
        std::string id;
        DocScope scope;
        uint64_t tag;  // the owner's handle for the document
        std::vector<float> v;
        float norm;
    };
    struct Hit {
        size_t pos;  // position, oldest first
        float sim;
    };

    size_t size() const { return rows_.size(); }
    size_t dim() const { return rows_.empty() ? 0 : rows_.front().v.size(); }
    const Row& at(size_t i) const { return rows_[i]; }

    // Append a row. False (nothing added) when its length differs from the
    // rows already held.
    bool add(std::string id, DocScope scope, uint64_t tag, const float* v, size_t n);

    // Keep the newest `cap` rows; the tags of dropped rows go to `dropped`.
    void trim(size_t cap, std::vector<uint64_t>& dropped);

    // Drop every row whose id `drop` accepts; their tags go to `dropped`.
    void remove_if(const std::function<bool(const std::string&)>& drop, std::vector<uint64_t>& dropped);

    // The `k` rows in the caller's scope most similar to `q`, most similar
    // first (cosine: dot / (|row| |q| + 1e-9)); ties keep the older row first.
    // Rows of another length never match.
    std::vector<Hit> top_k(const float* q, size_t n, size_t k, const CallerScope& scope) const;

private:
    std::deque<Row> rows_;
};

}  // namespace vhk
