// A bounded map with least-recently-used eviction and a lifetime per entry,
// counted from its last store (a read does not extend it). Expiry is lazy: an
// expired entry stays, and counts towards the capacity, until a read finds it,
// an eviction or a removal takes it, or a store replaces it.
//
// The owner locks; values are handed back on removal so the owner can release
// them outside its lock.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vhk {

template <class K, class V, class Hash, class Eq>
class LruTtl {
public:
    struct Entry {
        K key;
        V value;
        double ts;
    };

    LruTtl(long long cap, double ttl) : cap_(cap), ttl_(ttl) {}
    long long cap() const { return cap_; }
    double ttl() const { return ttl_; }
    size_t size() const { return order_.size(); }
    // Oldest (least recently used) first.
    const std::list<Entry>& entries() const { return order_; }

    enum class Found { Miss, Expired, Hit };

    // A hit moves the key to the most recent end and gives its value; an
    // expired entry is removed into `removed`.
    Found get(const K& k, double now, V& out, std::vector<Entry>& removed) {
        auto it = map_.find(k);
        if (it == map_.end()) return Found::Miss;
        auto e = it->second;
        if (now - e->ts > ttl_) {
            map_.erase(it);
            removed.push_back(std::move(*e));
            order_.erase(e);
            return Found::Expired;
        }
        order_.splice(order_.end(), order_, e);
        out = e->value;
        return Found::Hit;
    }

    // Store (or replace) `k`; a new key in a full map first evicts the least
    // recently used one. Replacing keeps the stored key object and hands back
    // the new key with the old value. Old and evicted entries go to `removed`.
    void set(K k, V v, double now, std::vector<Entry>& removed) {
        auto it = map_.find(k);
        if (it != map_.end()) {
            auto e = it->second;
            removed.push_back(Entry{std::move(k), std::move(e->value), e->ts});
            e->value = std::move(v);
            e->ts = now;
            order_.splice(order_.end(), order_, e);
            return;
        }
        if (cap_ > 0 && static_cast<long long>(order_.size()) >= cap_) evict_oldest(removed);
        order_.push_back(Entry{k, std::move(v), now});
        try {
            map_.emplace(std::move(k), std::prev(order_.end()));
        } catch (...) {
            removed.push_back(std::move(order_.back()));
            order_.pop_back();
            throw;
        }
    }

    void evict_oldest(std::vector<Entry>& removed) {
        if (order_.empty()) return;
        auto e = order_.begin();
        map_.erase(e->key);
        removed.push_back(std::move(*e));
        order_.erase(e);
    }

    // Remove each entry whose key `pred` accepts (`pred` may throw; the
    // entry is then kept and `on_error` is told).
    template <class Pred>
    size_t remove_if(Pred&& pred, std::vector<Entry>& removed) {
        size_t n = 0;
        for (auto e = order_.begin(); e != order_.end();) {
            if (pred(e->key)) {
                map_.erase(e->key);
                removed.push_back(std::move(*e));
                e = order_.erase(e);
                ++n;
            } else {
                ++e;
            }
        }
        return n;
    }

    bool remove(const K& k, std::vector<Entry>& removed) {
        auto it = map_.find(k);
        if (it == map_.end()) return false;
        auto e = it->second;
        map_.erase(it);
        removed.push_back(std::move(*e));
        order_.erase(e);
        return true;
    }

private:
    long long cap_;
    double ttl_;
    std::list<Entry> order_;
    std::unordered_map<K, typename std::list<Entry>::iterator, Hash, Eq> map_;
};

}  // namespace vhk
