// Hiding a secret in a text (see vhk/redact.hpp).
//
// The longest head of the secret that starts at each position of the text,
// and the longest tail that ends there, come from one Z-function each
// (over secret + separator + text, and over the same reversed), so the whole
// pass is linear however long the text or the secret.
#include "vhk/redact.hpp"

#include <algorithm>
#include <vector>

namespace vhk {
namespace {

// Code points of valid UTF-8 (anything else passes as single bytes, which
// only ever compare equal to the same bytes).
std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) {
            out.push_back(0x110000u + c);  // a stray byte: never a code point
            ++i;
            continue;
        }
        char32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
        bool ok = true;
        for (size_t k = 1; k < n; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 0x2) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (d & 0x3F);
        }
        if (!ok) {
            out.push_back(0x110000u + c);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += n;
    }
    return out;
}

// Byte offset of each code point of valid-or-not UTF-8, decoded the same way.
std::vector<size_t> offsets(std::string_view s) {
    std::vector<size_t> at;
    at.reserve(s.size() + 1);
    for (size_t i = 0; i < s.size();) {
        at.push_back(i);
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = n != 0 && i + n <= s.size();
        for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 0x2;
        i += ok ? n : 1;
    }
    at.push_back(s.size());
    return at;
}

// z[i]: length of the longest common prefix of s and s[i..].
std::vector<size_t> z_function(const std::vector<char32_t>& s) {
    size_t n = s.size();
    std::vector<size_t> z(n, 0);
    if (n) z[0] = n;
    for (size_t i = 1, l = 0, r = 0; i < n; ++i) {
        if (i < r) z[i] = std::min(r - i, z[i - l]);
        while (i + z[i] < n && s[z[i]] == s[i + z[i]]) ++z[i];
        if (i + z[i] > r) {
            l = i;
            r = i + z[i];
        }
    }
    return z;
}

constexpr char32_t SEPARATOR = 0x200000u;  // outside both alphabets

}  // namespace

std::string redact(std::string_view text, std::string_view secret, size_t min_piece, std::string_view mask) {
    if (secret.empty() || text.empty()) return std::string(text);
    std::vector<char32_t> key = code_points(secret), body = code_points(text);
    const size_t m = key.size(), n = body.size();
    // A piece shorter than the whole secret counts from `min_piece` on.
    const size_t shortest = std::min(m, std::max<size_t>(min_piece, 1));

    // cover[i] > 0 when code point i of the text is hidden (difference array).
    std::vector<int> delta(n + 1, 0);
    auto hide = [&](size_t from, size_t len) {
        if (len == 0) return;
        delta[from] += 1;
        delta[from + len] -= 1;
    };

    std::vector<char32_t> joined;
    joined.reserve(m + 1 + n);
    joined.insert(joined.end(), key.begin(), key.end());
    joined.push_back(SEPARATOR);
    joined.insert(joined.end(), body.begin(), body.end());
    std::vector<size_t> z = z_function(joined);
    for (size_t i = 0; i < n; ++i) {
        size_t len = z[m + 1 + i];  // longest head of the secret starting at i
        if (len >= shortest) hide(i, len);
    }

    std::reverse(joined.begin(), joined.begin() + long(m));
    std::reverse(joined.begin() + long(m) + 1, joined.end());
    z = z_function(joined);
    for (size_t j = 0; j < n; ++j) {
        size_t len = z[m + 1 + j];  // longest tail of the secret ending at n-1-j
        if (len >= shortest) hide(n - j - len, len);
    }

    std::vector<size_t> at = offsets(text);
    std::string out;
    out.reserve(text.size());
    int depth = 0;
    bool in_run = false;
    for (size_t i = 0; i < n; ++i) {
        depth += delta[i];
        if (depth > 0) {
            if (!in_run) out.append(mask);
            in_run = true;
        } else {
            in_run = false;
            out.append(text.substr(at[i], at[i + 1] - at[i]));
        }
    }
    return out;
}

}  // namespace vhk
