// Hash embeddings: a deterministic vector of a text from its SHA-256 digest.
//
// Value i of a vector of length `dim` is b / 255.0 - 0.5, where b is byte
// i mod 32 of the digest of the text's UTF-8 bytes. Equal texts give equal
// vectors; the vectors carry identity, not meaning. No Python involved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vhk {

// Write the `dim` values of `text` into `out` (room for `dim` doubles).
void hash_embed(std::string_view text, size_t dim, double* out);

// The same, as a new vector.
std::vector<double> hash_embed(std::string_view text, size_t dim);

// The same into floats (what vector databases store).
void hash_embed(std::string_view text, size_t dim, float* out);

// The byte b behind each value (value = b / 255.0 - 0.5): for callers that
// keep the 256 possible values ready-made.
void hash_embed_bytes(std::string_view text, size_t dim, uint8_t* out);

}  // namespace vhk
