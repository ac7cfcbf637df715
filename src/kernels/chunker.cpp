/*
 * Counts words in an open-addressing hash table and reports the most frequent ones as a JSON
 * array; it also classifies bytes as white space and formats UTC timestamps. Word bytes are
 * appended to `arena_`, `entries_` holds one record per distinct word (zero-padded first 16 bytes,
 * arena offset, length, count, hash), and `slots_` maps hash positions to entry indices, with -1
 * marking an empty slot. `reset` must run before `add_word`, because it allocates the power-of-two
 * slot table that `add_word` masks into. `finish` must run before `json`, which reads only `top_`.
 */
#include "vhk/chunker.hpp"

#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <chrono>
#include <cstdio>
#include <cstring>

namespace vhk {

namespace {

// `memcpy` reads 8 unaligned bytes in native order without violating aliasing rules.
inline uint64_t load64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The first `len` bytes of an 8-byte load, the rest zero (the bytes past
// `len` must be readable).
inline uint64_t head(const char* p, size_t len) {
    const uint64_t v = load64(p);
    if (len >= 8) return v;
    if constexpr (std::endian::native == std::endian::little) {
        // On little-endian the first bytes are the low ones, so a mask keeps them; len 3 gives
        // mask 0xffffff, and len 0 gives 0.
        return v & ((uint64_t(1) << (8 * len)) - 1);
    } else {
        // Places byte k at bit 8k, the same value the little-endian mask produces.
        uint64_t lo = 0;
        const unsigned char* b = reinterpret_cast<const unsigned char*>(&v);
        for (size_t k = 0; k < len; ++k) lo |= uint64_t(b[k]) << (8 * k);
        return lo;
    }
}

// The next code point of UTF-8 text (three-byte surrogates included).
uint32_t next_code_point(std::string_view s, size_t& i) {
    const unsigned char c = static_cast<unsigned char>(s[i++]);
    if (c < 0x80) return c;
    // The lead byte picks the number of continuation bytes, and `0x3f >> extra` keeps its payload
    // bits; "é" (c3 a9) gives 0x03, then (0x03 << 6) | 0x29 = 0xe9. Decoding stops early at the
    // end of the string.
    int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : 1;
    uint32_t cp = c & (0x3f >> extra);
    while (extra-- > 0 && i < s.size()) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3f);
    return cp;
}


}  // namespace

// Bit j is set when byte j is white space; bits from `len` up are preset so positions past the
// data read as space, and `len == 64` avoids a shift by 64.
uint64_t KeywordCounter::space_mask(const uint8_t* p, size_t len) {
    uint64_t m = len < 64 ? ~uint64_t(0) << len : 0;
#if defined(__SSE2__)
    // The vector path handles only full 64-byte blocks.
    if (len == 64) {
        // Python's white space among one-byte code points: 0x09-0x0d,
        // 0x1c-0x20, 0x85 and 0xa0.
        const __m128i tab_lo = _mm_set1_epi8(0x09 - 128), tab_hi = _mm_set1_epi8(0x0d - 128);
        const __m128i fs_lo = _mm_set1_epi8(0x1c - 128), fs_hi = _mm_set1_epi8(0x20 - 128);
        const __m128i flip = _mm_set1_epi8(char(0x80));
        const __m128i nel = _mm_set1_epi8(char(0x85)), nbsp = _mm_set1_epi8(char(0xa0));
        for (int k = 0; k < 4; ++k) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            // XOR with 0x80 maps unsigned byte order onto signed order, so signed compares against
            // bounds minus 128 test unsigned ranges.
            const __m128i s = _mm_xor_si128(x, flip);  // unsigned order as signed
            // A byte is in the range when it is neither below the low bound nor above the high
            // one.
            const __m128i in_tab = _mm_andnot_si128(_mm_or_si128(_mm_cmplt_epi8(s, tab_lo), _mm_cmpgt_epi8(s, tab_hi)),
                                                    _mm_set1_epi8(-1));
            const __m128i in_fs = _mm_andnot_si128(_mm_or_si128(_mm_cmplt_epi8(s, fs_lo), _mm_cmpgt_epi8(s, fs_hi)),
                                                   _mm_set1_epi8(-1));
            const __m128i hit = _mm_or_si128(_mm_or_si128(in_tab, in_fs),
                                             _mm_or_si128(_mm_cmpeq_epi8(x, nel), _mm_cmpeq_epi8(x, nbsp)));
            // The 16 sign bits of chunk k fill bits 16k to 16k+15.
            m |= uint64_t(uint16_t(_mm_movemask_epi8(hit))) << (16 * k);
        }
        return m;
    }
#endif
    // The byte-at-a-time fallback uses the lookup table.
    for (size_t j = 0; j < len; ++j) m |= uint64_t(SPACE_TABLE[p[j]]) << j;
    return m;
}

void KeywordCounter::reset() {
    arena_.clear();
    entries_.clear();
    top_.clear();
    // The first call allocates 256 slots; later calls keep the grown size and mark every slot
    // empty.
    if (slots_.empty()) slots_.assign(256, -1);
    else std::fill(slots_.begin(), slots_.end(), -1);
}

// Doubles the table and reinserts each entry by its stored hash with linear probing, so no word is
// rehashed.
void KeywordCounter::grow() {
    slots_.assign(slots_.size() * 2, -1);
    const size_t mask = slots_.size() - 1;
    for (size_t k = 0; k < entries_.size(); ++k) {
        size_t s = entries_[k].hash & mask;
        while (slots_[s] >= 0) s = (s + 1) & mask;
        slots_[s] = int32_t(k);
    }
}

// Writes the UTF-8 form of `w` into `encoded_`, reusing its buffer; U+20AC becomes e2 82 ac.
void KeywordCounter::encode(const std::u32string& w) {
    std::string& word_ = encoded_;
    word_.clear();
    for (char32_t c32 : w) {
        const uint32_t c = uint32_t(c32);
        if (c < 0x80) {
            word_ += char(c);
        } else if (c < 0x800) {
            word_ += char(0xc0 | (c >> 6));
            word_ += char(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            word_ += char(0xe0 | (c >> 12));
            word_ += char(0x80 | ((c >> 6) & 0x3f));
            word_ += char(0x80 | (c & 0x3f));
        } else {
            word_ += char(0xf0 | (c >> 18));
            word_ += char(0x80 | ((c >> 12) & 0x3f));
            word_ += char(0x80 | ((c >> 6) & 0x3f));
            word_ += char(0x80 | (c & 0x3f));
        }
    }
}

// Holds `is_space` for every byte value, for the scalar path of `space_mask`.
const bool KeywordCounter::SPACE_TABLE[256] = {
#define VHK_S(c) is_space(c)
#define VHK_ROW(r) VHK_S(r + 0), VHK_S(r + 1), VHK_S(r + 2), VHK_S(r + 3), VHK_S(r + 4), VHK_S(r + 5), VHK_S(r + 6), \
    VHK_S(r + 7), VHK_S(r + 8), VHK_S(r + 9), VHK_S(r + 10), VHK_S(r + 11), VHK_S(r + 12), VHK_S(r + 13),           \
    VHK_S(r + 14), VHK_S(r + 15)
    VHK_ROW(0x00), VHK_ROW(0x10), VHK_ROW(0x20), VHK_ROW(0x30), VHK_ROW(0x40), VHK_ROW(0x50), VHK_ROW(0x60), VHK_ROW(0x70),
    VHK_ROW(0x80), VHK_ROW(0x90), VHK_ROW(0xa0), VHK_ROW(0xb0), VHK_ROW(0xc0), VHK_ROW(0xd0), VHK_ROW(0xe0), VHK_ROW(0xf0),
#undef VHK_ROW
#undef VHK_S
};

void KeywordCounter::add_word(const char* w, size_t len) {
    // "with" is the only stop word of four or more code points.
    if (len == 4 && std::memcmp(w, "with", 4) == 0) return;
    // These loads read past `len` up to the next multiple of 8, and at least 8 bytes, so that
    // slack after `w` must be readable.
    const uint64_t h0 = head(w, len);
    const uint64_t h1 = len > 8 ? head(w + 8, len - 8) : 0;
    // The length goes into the top byte so that words sharing a zero-padded prefix but differing
    // in length hash apart.
    uint64_t h = (h0 * 0x9e3779b97f4a7c15ull) ^ (h1 * 0xc2b2ae3d27d4eb4full) ^ (uint64_t(len) << 56);
    // Bytes from 16 on are folded in 8 at a time; a 20-byte word adds one round with 4 bytes.
    for (size_t i = 16; i < len; i += 8) h = (h ^ head(w + i, len - i)) * 0xff51afd7ed558ccdull;
    // Folds high bits down because the slot index uses only the low bits.
    h ^= h >> 31;
    const size_t mask = slots_.size() - 1;
    size_t s = h & mask;
    while (slots_[s] >= 0) {
        Entry& e = entries_[size_t(slots_[s])];
        // Equal heads and length already prove the first 16 bytes equal, so only longer words
        // compare the rest in the arena.
        if (e.hash == h && e.len == len && e.head0 == h0 && e.head1 == h1 &&
            (len <= 16 || std::memcmp(arena_.data() + e.off + 16, w + 16, len - 16) == 0)) {
            ++e.count;
            return;
        }
        s = (s + 1) & mask;
    }
    const size_t idx = entries_.size();
    entries_.push_back({h0, h1, arena_.size(), len, 1, h});
    arena_.append(w, len);
    slots_[s] = int32_t(idx);
    // Keeping the load at or below one half guarantees probing finds an empty slot; the 129th
    // entry in 256 slots triggers growth to 512.
    if (entries_.size() * 2 > slots_.size()) grow();
}

void KeywordCounter::finish() {
    // A stable sort by count, highest first, cut to TOP: entries come in
    // order of first appearance, so a later entry passes only higher counts.
    top_.clear();
    for (size_t k = 0; k < entries_.size(); ++k) {
        const size_t c = entries_[k].count;
        // When the list is full and its last count is at least `c`, the entry cannot place, so
        // ties keep the earlier word.
        if (top_.size() == TOP && entries_[top_.back()].count >= c) continue;
        size_t at = top_.size();
        while (at > 0 && entries_[top_[at - 1]].count < c) --at;
        top_.insert(top_.begin() + std::ptrdiff_t(at), k);
        if (top_.size() > TOP) top_.pop_back();
    }
}

std::string KeywordCounter::json() const {
    // An empty result is rendered as a fixed one-element array.
    if (top_.empty()) return "[\"unknown\"]";
    static const char HEX[] = "0123456789abcdef";
    size_t room = 2;
    for (size_t k = 0; k < top_.size(); ++k) room += 4 + 6 * entries_[top_[k]].len;
    std::string out(room, '\0');
    char* o = out.data();
    auto escape = [&o](uint32_t c) {
        *o++ = '\\';
        *o++ = 'u';
        *o++ = HEX[(c >> 12) & 15];
        *o++ = HEX[(c >> 8) & 15];
        *o++ = HEX[(c >> 4) & 15];
        *o++ = HEX[c & 15];
    };
    *o++ = '[';
    for (size_t k = 0; k < top_.size(); ++k) {
        if (k) {
            *o++ = ',';
            *o++ = ' ';
        }
        *o++ = '"';
        const std::string_view w = word(k);
        for (size_t i = 0; i < w.size();) {
            const unsigned char b = static_cast<unsigned char>(w[i]);
            if (b >= 0x20 && b <= 0x7e && b != '"' && b != '\\') {
                *o++ = char(b);
                ++i;
                continue;
            }
            uint32_t c = next_code_point(w, i);
            switch (c) {
                case '"': *o++ = '\\'; *o++ = '"'; continue;
                case '\\': *o++ = '\\'; *o++ = '\\'; continue;
                case '\n': *o++ = '\\'; *o++ = 'n'; continue;
                case '\r': *o++ = '\\'; *o++ = 'r'; continue;
                case '\t': *o++ = '\\'; *o++ = 't'; continue;
                case '\b': *o++ = '\\'; *o++ = 'b'; continue;
                case '\f': *o++ = '\\'; *o++ = 'f'; continue;
                default: break;
            }
            if (c > 0xffff) {
                c -= 0x10000;
                escape(0xd800 | (c >> 10));
                escape(0xdc00 | (c & 0x3ff));
            } else {
                escape(c);
            }
        }
        *o++ = '"';
    }
    *o++ = ']';
    // Trims the buffer to what was actually written.
    out.resize(size_t(o - out.data()));
    return out;
}

std::string utc_timestamp_z() {
    using namespace std::chrono;
    const auto now = time_point_cast<microseconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day ymd{day};
    // Microseconds since midnight, split below into seconds and a fraction.
    const long long us_of_day = (now - day).count();
    const long long secs = us_of_day / 1000000, us = us_of_day % 1000000;
    char buf[40];
    // Writes `v` zero-padded into `width` digits, filling from the last digit backward.
    auto put = [&buf](size_t at, long long v, int width) {
        for (int k = width - 1; k >= 0; --k, v /= 10) buf[at + size_t(k)] = char('0' + v % 10);
    };
    put(0, int(ymd.year()), 4);
    buf[4] = '-';
    put(5, unsigned(ymd.month()), 2);
    buf[7] = '-';
    put(8, unsigned(ymd.day()), 2);
    buf[10] = 'T';
    put(11, secs / 3600, 2);
    buf[13] = ':';
    put(14, secs / 60 % 60, 2);
    buf[16] = ':';
    put(17, secs % 60, 2);
    size_t n = 19;
    // The fraction appears only when nonzero, so 09:05:07.000000 prints as 09:05:07.
    if (us) {
        buf[n++] = '.';
        put(n, us, 6);
        n += 6;
    }
    // The seven-character suffix is appended as written.
    std::memcpy(buf + n, "+00:00Z", 7);
    return std::string(buf, n + 7);
}

}  // namespace vhk
