/*
 * Computes the checksum one byte at a time with a 256-entry table built at compile time, so that
 * each input byte costs one lookup instead of eight shift-and-xor steps.
 */
#include "tunnel/proxy/crc32c.h"

#include <array>

namespace halvorine {
namespace {

constexpr std::array<uint32_t, 256> kCrc32cTable = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i;
        // Bits leave at the low end, as the reflected form requires.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x82F63B78U : crc >> 1;
        table[i] = crc;
    }
    return table;
}();

}  // namespace

uint32_t Crc32c(std::string_view bytes) {
    uint32_t crc = 0xFFFFFFFFU;
    for (char c : bytes) crc = kCrc32cTable[(crc ^ static_cast<uint8_t>(c)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFU;
}

}  // namespace halvorine
