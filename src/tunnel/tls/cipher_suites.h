// The names the "custom" settings accept for cipher suites, with their TLS
// identifiers. Only suites of TLS 1.2 and earlier: TLS 1.3 suites are not
// chosen by configuration.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace halvorine {

struct CipherSuiteName {
    std::string_view name;  // registry name, lower case, "TLS_" dropped, "_WITH_" as "-"
    uint16_t id;
};

// Constant, so it is complete before any code runs and never written.
inline constexpr std::array<CipherSuiteName, 22> cipherSuites{{
    {"rsa-rc4_128_sha", 0x0005},
    {"rsa-3des_ede_cbc_sha", 0x000A},
    {"rsa-aes_128_cbc_sha", 0x002F},
    {"rsa-aes_256_cbc_sha", 0x0035},
    {"rsa-aes_128_cbc_sha256", 0x003C},
    {"rsa-aes_128_gcm_sha256", 0x009C},
    {"rsa-aes_256_gcm_sha384", 0x009D},
    {"ecdhe_ecdsa-rc4_128_sha", 0xC007},
    {"ecdhe_ecdsa-aes_128_cbc_sha", 0xC009},
    {"ecdhe_ecdsa-aes_256_cbc_sha", 0xC00A},
    {"ecdhe_rsa-rc4_128_sha", 0xC011},
    {"ecdhe_rsa-3des_ede_cbc_sha", 0xC012},
    {"ecdhe_rsa-aes_128_cbc_sha", 0xC013},
    {"ecdhe_rsa-aes_256_cbc_sha", 0xC014},
    {"ecdhe_ecdsa-aes_128_cbc_sha256", 0xC023},
    {"ecdhe_rsa-aes_128_cbc_sha256", 0xC027},
    {"ecdhe_rsa-aes_128_gcm_sha256", 0xC02F},
    {"ecdhe_ecdsa-aes_128_gcm_sha256", 0xC02B},
    {"ecdhe_rsa-aes_256_gcm_sha384", 0xC030},
    {"ecdhe_ecdsa-aes_256_gcm_sha384", 0xC02C},
    {"ecdhe_rsa-chacha20_poly1305_sha256", 0xCCA8},
    {"ecdhe_ecdsa-chacha20_poly1305_sha256", 0xCCA9},
}};

// The identifier of a lower-case name, exactly as written in the table.
std::optional<uint16_t> LookupCipherSuite(std::string_view name);

}  // namespace halvorine
