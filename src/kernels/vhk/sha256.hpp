// SHA-256 (FIPS 180-4), no Python involved.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vhk {

class Sha256 {
public:
    Sha256();
    void update(const void* data, size_t len);
    std::array<uint8_t, 32> digest();

private:
    void block(const uint8_t* p);
    uint32_t h_[8];
    uint8_t buf_[64];
    size_t used_ = 0;
    uint64_t total_ = 0;
};

// Lower-case hex digest (64 characters).
std::string sha256_hex(std::string_view data);

}  // namespace vhk
