// Hiding a secret in a text, in time linear in both sizes. No Python involved.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vhk {

// `text` (UTF-8) with every occurrence of `secret` hidden, and with every
// piece of at least `min_piece` characters that is a head or a tail of the
// secret hidden too (error texts often quote a long value cut short, as in
// "'sk-abc...xyz'"). Each maximal run of hidden characters becomes one
// `mask`. Characters are counted as code points.
std::string redact(std::string_view text, std::string_view secret, size_t min_piece, std::string_view mask);

}  // namespace vhk
