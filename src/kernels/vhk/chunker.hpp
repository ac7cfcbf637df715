// Paragraph chunking and keyword counting of text, no Python involved.
//
// Text is a run of code points of one width (1, 2 or 4 bytes, the widths a
// Python str stores). "White space" is exactly the set Python's str.isspace
// accepts; a "blank" is U+0020.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vhk {

inline bool is_space(uint32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f);
    if (c < 0x85) return false;
    switch (c) {
        case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200a;
    }
}

// [b, e) with white space removed at both ends.
template <class Ch>
inline void trim(const Ch* p, size_t& b, size_t& e) {
    while (b < e && is_space(p[b])) ++b;
    while (e > b && is_space(p[e - 1])) --e;
}

// The position of the next "\n\n" at or after `pos`, or `n`.
template <class Ch>
inline size_t find_blank_line(const Ch* text, size_t pos, size_t n) {
    while (pos + 1 < n) {
        if constexpr (sizeof(Ch) == 1) {
            const void* hit = std::memchr(text + pos, '\n', n - pos - 1);
            if (!hit) return n;
            pos = size_t(static_cast<const Ch*>(hit) - text);
        } else {
            while (pos + 1 < n && text[pos] != Ch('\n')) ++pos;
            if (pos + 1 >= n) return n;
        }
        if (text[pos + 1] == Ch('\n')) return pos;
        pos += 2 - (text[pos + 1] == Ch('\n'));
    }
    return n;
}

// Cuts `text` into chunks of at most `chunk_size` code points along paragraph
// boundaries ("\n\n") and calls `emit(data, len)` with each chunk's trimmed
// text, in order. Rules:
//  - paragraphs that are only white space are skipped;
//  - a paragraph joins the open chunk (followed by "\n\n") while the open
//    chunk's length plus the paragraph's stays within `chunk_size`;
//  - otherwise the open chunk is emitted and the paragraph (followed by
//    "\n\n") opens the next one; while that is longer than `chunk_size`, its
//    head up to the last blank below `chunk_size` (or exactly `chunk_size`
//    code points when there is none) is emitted and the rest, trimmed and
//    followed by "\n\n", stays open;
//  - a chunk whose trimmed text is empty is never emitted.
// Linear in the text's length. `chunk_size` must be at least 2.
template <class Ch, class Emit>
void chunk_paragraphs(const Ch* text, size_t n, size_t chunk_size, Emit&& emit) {
    if (chunk_size < 2) throw std::invalid_argument("chunk_size must be at least 2");
    const size_t cs = chunk_size;
    std::vector<Ch> cur;  // the open chunk; never longer than cs + 2
    auto emit_trimmed = [&](const Ch* p, size_t len) {
        size_t b = 0, e = len;
        trim(p, b, e);
        if (e > b) emit(p + b, e - b);
    };
    auto append = [&](const Ch* p, size_t len) {
        cur.insert(cur.end(), p, p + len);
        cur.push_back(Ch('\n'));
        cur.push_back(Ch('\n'));
    };

    size_t pos = 0;
    while (pos <= n) {
        size_t end = find_blank_line(text, pos, n);
        const Ch* para = text + pos;
        const size_t plen = end - pos;
        pos = end == n ? n + 1 : end + 2;

        size_t first = 0, last = plen;
        trim(para, first, last);
        if (first == last) continue;

        if (cur.size() + plen <= cs) {
            append(para, plen);
            continue;
        }
        if (!cur.empty()) emit_trimmed(cur.data(), cur.size());
        cur.clear();

        // The open chunk is para[off, r) followed by "\n\n"; the first round
        // takes the paragraph as it is, later rounds its trimmed rest.
        size_t off = 0, r = plen;
        // para[clear_lo, clear_hi) is known to hold no blank.
        size_t clear_lo = 0, clear_hi = 0;
        while (r - off + 2 > cs) {
            const size_t lim = std::min(cs, r - off);
            size_t sp = cs;
            for (size_t i = off + lim; i > off;) {
                --i;
                if (i >= clear_lo && i < clear_hi) {
                    if (clear_lo <= off) break;
                    i = clear_lo;
                    continue;
                }
                if (para[i] == Ch(' ')) {
                    sp = i - off;
                    break;
                }
            }
            const size_t hi = off + lim;
            clear_lo = sp == cs ? off : off + sp + 1;
            clear_hi = std::max(clear_hi, hi);
            emit_trimmed(para + off, std::min(sp, r - off));
            if (sp >= r - off) {
                off = r;
            } else {
                off += sp;
                r = last;
                if (off > r) off = r;
                while (off < r && is_space(para[off])) ++off;
            }
        }
        append(para + off, r - off);
    }
    if (!cur.empty()) emit_trimmed(cur.data(), cur.size());
}

// The five most frequent words of a text: lower-cased, split at runs of white
// space, without the stop words ("the", "and", "to", "of", "in", "a", "is",
// "for", "with") and words shorter than 4 code points; equal counts keep the
// order of first appearance. Reused across texts to keep its buffers.
class KeywordCounter {
public:
    static constexpr size_t TOP = 5;

    // `lower(word, len, out)` writes the lower-case form (code points) of a
    // word that holds a code point outside ASCII into `out`; ASCII words are
    // lowered here.
    template <class Ch, class Lower>
    void count(const Ch* p, size_t n, Lower&& lower) {
        reset();
        // Room for the longest word plus the padding add_word reads past it.
        if (word_.size() < n + 16) word_.assign(n + 16, '\0');
        if constexpr (sizeof(Ch) == 1 && std::endian::native == std::endian::little) {
            count_bytes(reinterpret_cast<const uint8_t*>(p), n, lower);
        } else {
            char* w = word_.data();
            size_t i = 0;
            for (;;) {
                while (i < n && space_at(p[i])) ++i;
                if (i >= n) break;
                const size_t b = i;
                uint32_t high = 0;
                // One pass: find the word's end, lower ASCII letters into the
                // buffer and note whether anything lies outside ASCII.
                while (i < n) {
                    const uint32_t c = uint32_t(p[i]);
                    if (space_at(p[i])) break;
                    high |= c;
                    w[i - b] = char(c - 'A' < 26u ? c + 32 : c);
                    ++i;
                }
                take_word(p + b, i - b, high < 0x80, lower);
            }
        }
        finish();
    }

    // The keywords of the last count, best first, as UTF-8 (a lone surrogate
    // is written as its three-byte form).
    size_t size() const { return top_.size(); }
    std::string_view word(size_t k) const {
        const Entry& e = entries_[top_[k]];
        return std::string_view(arena_).substr(e.off, e.len);
    }

    // The keywords as a JSON array in the default form of Python's json.dumps
    // (", " between items, everything outside printable ASCII escaped);
    // ["unknown"] when there are none.
    std::string json() const;

private:
    struct Entry {
        uint64_t head0, head1;  // the first 16 bytes, zero beyond the word
        size_t off, len, count;
        uint64_t hash;
    };

    // A word of `len` code points at `p`, already lowered into the buffer
    // when `ascii`.
    template <class Ch, class Lower>
    void take_word(const Ch* p, size_t len, bool ascii, Lower& lower) {
        if (ascii) {
            if (len >= 4) add_word(word_.data(), len);
            return;
        }
        lowered_.clear();
        lower(p, len, lowered_);
        if (lowered_.size() < 4) return;
        encode(lowered_);
        encoded_.append(16, '\0');
        add_word(encoded_.data(), encoded_.size() - 16);
    }

    static constexpr uint64_t HIGH = 0x8080808080808080ull;
    static constexpr uint64_t ONES = 0x0101010101010101ull;
    static uint64_t load8(const uint8_t* p) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    // Lower-cases eight ASCII bytes at once.
    static uint64_t lower8(uint64_t x) {
        const uint64_t at_least_a = ((x | HIGH) - ONES * 0x41) & HIGH;
        const uint64_t above_z = ((x | HIGH) - ONES * 0x5b) & HIGH;
        return x + ((at_least_a & ~above_z) >> 2);
    }

    // Bit j set when p[j] is white space, for j below `len` (at most 64);
    // every bit from `len` on is set.
    static uint64_t space_mask(const uint8_t* p, size_t len);

    // One-byte text: white space found 64 positions at a time as a bit mask,
    // words taken from its edges (little-endian machines).
    template <class Lower>
    void count_bytes(const uint8_t* p, size_t n, Lower& lower) {
        size_t start = 0;
        uint64_t before = 1;  // the position before the text counts as white space
        for (size_t base = 0; base < n; base += 64) {
            const uint64_t m = space_mask(p + base, n - base < 64 ? n - base : 64);
            const uint64_t shifted = (m << 1) | before;
            const uint64_t starts = ~m & shifted;
            uint64_t edges = starts | (m & ~shifted);
            before = m >> 63;
            while (edges) {
                const unsigned j = unsigned(std::countr_zero(edges));
                edges &= edges - 1;
                if ((starts >> j) & 1) {
                    start = base + j;
                    continue;
                }
                bytes_word(p, n, start, base + j - start, lower);
            }
        }
        // A word that runs to the end of a text of whole blocks ends there.
        if (n > 0 && n % 64 == 0 && !before) bytes_word(p, n, start, n - start, lower);
    }

    template <class Lower>
    void bytes_word(const uint8_t* p, size_t n, size_t start, size_t len, Lower& lower) {
        if (len < 4) return;
        char* w = word_.data();
        const uint8_t* word = p + start;
        if (len <= 16 && start + 16 <= n) {
            uint64_t x0 = load8(word), x1 = load8(word + 8);
            if (len < 8) {
                x0 &= (uint64_t(1) << (8 * len)) - 1;
                x1 = 0;
            } else if (len < 16) {
                x1 &= (uint64_t(1) << (8 * (len - 8))) - 1;
            }
            if (((x0 | x1) & HIGH) == 0) {
                x0 = lower8(x0);
                x1 = lower8(x1);
                std::memcpy(w, &x0, 8);
                std::memcpy(w + 8, &x1, 8);
                add_word(w, len);
                return;
            }
        }
        uint32_t high = 0;
        for (size_t k = 0; k < len; ++k) {
            const uint32_t c = word[k];
            high |= c;
            w[k] = char(c - 'A' < 26u ? c + 32 : c);
        }
        take_word(word, len, high < 0x80, lower);
    }

    template <class Ch>
    static bool space_at(Ch c) {
        if constexpr (sizeof(Ch) == 1) return SPACE_TABLE[c];
        else return uint32_t(c) < 256 ? SPACE_TABLE[uint32_t(c)] : is_space(uint32_t(c));
    }
    static const bool SPACE_TABLE[256];

    void reset();
    void encode(const std::u32string& w);
    // `w` must be readable 16 bytes past `len`.
    void add_word(const char* w, size_t len);
    void finish();
    void grow();

    std::string word_;     // buffer of the ASCII word being counted
    std::string encoded_;  // UTF-8 of a lowered word outside ASCII
    std::u32string lowered_;
    std::string arena_;
    std::vector<Entry> entries_;
    std::vector<int32_t> slots_;  // open addressing: index into entries_, -1 free
    std::vector<size_t> top_;
};

// The current UTC time as ISO 8601 with microseconds (left out when zero),
// the offset +00:00 and a closing "Z": 2024-05-01T12:00:00.123456+00:00Z.
std::string utc_timestamp_z();

}  // namespace vhk
