// CRC32c (Castagnoli), the checksum a PROXY protocol v2 header may carry.
#pragma once

#include <cstdint>
#include <string_view>

namespace halvorine {

// The CRC32c of bytes, as SCTP and iSCSI define it: reflected polynomial
// 0x82F63B78, initial value and final mask all ones.
uint32_t Crc32c(std::string_view bytes);

}  // namespace halvorine
