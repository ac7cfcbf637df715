/*
 * Turns a text into a fixed-length vector: the SHA-256 digest of its bytes is taken, and each
 * digest byte b becomes b / 255.0 - 0.5, so every value lies in [-0.5, 0.5]. The double, vector
 * and float forms share digest_values, while hash_embed_bytes hands back the raw digest bytes. A
 * dim above 32 repeats the digest cyclically, since value i uses byte i mod 32.
 */
#include "vhk/hashembed.hpp"

#include "vhk/sha256.hpp"

#include <array>
#include <cstdint>

namespace vhk {

namespace {

std::array<double, 32> digest_values(std::string_view text) {
    Sha256 h;
    h.update(text.data(), text.size());
    std::array<uint8_t, 32> d = h.digest();
    std::array<double, 32> v;
    // Divide first, subtract second: the exact double the recipe names.
    for (size_t i = 0; i < 32; ++i) v[i] = static_cast<double>(d[i]) / 255.0 - 0.5;
    return v;
}

}  // namespace

void hash_embed(std::string_view text, size_t dim, double* out) {
    if (dim == 0) return;
    std::array<double, 32> v = digest_values(text);
    for (size_t i = 0; i < dim; ++i) out[i] = v[i % 32];
}

std::vector<double> hash_embed(std::string_view text, size_t dim) {
    std::vector<double> out(dim);
    hash_embed(text, dim, out.data());
    return out;
}

void hash_embed(std::string_view text, size_t dim, float* out) {
    if (dim == 0) return;
    std::array<double, 32> v = digest_values(text);
    // The value is computed in double and only then narrowed, so each float is the double value
    // rounded once.
    for (size_t i = 0; i < dim; ++i) out[i] = static_cast<float>(v[i % 32]);
}

void hash_embed_bytes(std::string_view text, size_t dim, uint8_t* out) {
    if (dim == 0) return;
    Sha256 h;
    h.update(text.data(), text.size());
    std::array<uint8_t, 32> d = h.digest();
    for (size_t i = 0; i < dim; ++i) out[i] = d[i % 32];
}

}  // namespace vhk
