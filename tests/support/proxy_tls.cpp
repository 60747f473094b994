/*
 * Extracts the TLS details from the TLVs of a PROXY protocol header. The result is empty both when
 * no SSL TLV is present and when one is malformed or lacks the SSL client flag.
 */
#include "support/proxy_tls.h"

#include <cstdint>
#include <string_view>

namespace halvorine::test {

std::optional<ProxyTls> DecodeProxyTls(const std::vector<ProxyTlv>& tlvs) {
    std::optional<ProxyTls> tls;
    std::string authority;
    for (const ProxyTlv& tlv : tlvs) {
        // The authority TLV may come before or after the SSL one, so its value is kept until the
        // loop ends.
        if (tlv.type == kPp2TypeAuthority) authority = tlv.value;
        if (tlv.type != kPp2TypeSsl) continue;
        std::string_view v = tlv.value;
        // One byte of client flags and four of verify result precede the sub-TLVs, hence their
        // start at 5.
        if (v.size() < 5) return std::nullopt;
        auto client = static_cast<uint8_t>(v[0]);
        ProxyTls t;
        t.certOnConnection = (client & kPp2ClientCertConn) != 0;
        t.certInSession = (client & kPp2ClientCertSess) != 0;
        t.certVerified = v.substr(1, 4) == std::string_view("\0\0\0\0", 4);
        if ((client & kPp2ClientSsl) == 0) return std::nullopt;
        for (size_t at = 5; at < v.size();) {
            if (v.size() - at < 3) return std::nullopt;
            auto type = static_cast<uint8_t>(v[at]);
            // The length is big-endian: bytes 01 02 give 258.
            size_t length = static_cast<size_t>(static_cast<uint8_t>(v[at + 1]) << 8 | static_cast<uint8_t>(v[at + 2]));
            // The check above ensures at + 3 does not exceed the size, so this subtraction cannot
            // wrap.
            if (length > v.size() - at - 3) return std::nullopt;
            std::string value(v.substr(at + 3, length));
            if (type == kPp2SubtypeSslVersion) t.version = value;
            if (type == kPp2SubtypeSslCn) t.commonName = value;
            if (type == kPp2SubtypeSslCipher) t.cipher = value;
            at += 3 + length;
        }
        tls = t;
    }
    if (tls) tls->serverName = authority;
    return tls;
}

}  // namespace halvorine::test
