/*
 * Builds both header versions as byte strings. Each first passes its address pair through
 * sameFamily, because a header names one family for both ends. Version 1 is then a line of text;
 * version 2 collects addresses and TLVs in a body first, since the fixed part in front of it
 * carries the body's length. The SSL TLV is nested: its value is built complete, with sub-TLVs of
 * its own, before it is wrapped.
 */
#include <array>
#include <cstdint>
#include <string>

#include "tunnel/proxy/proxy_header.h"

namespace halvorine {
namespace {

using asio::ip::address;
using asio::ip::address_v6;
using asio::ip::tcp;

constexpr size_t kMaxTlvText = 255;

// Both ends in one family: IPv4 when both are (or both are IPv4-mapped),
// otherwise IPv6 with an IPv4 address mapped.
ProxyAddresses sameFamily(const ProxyAddresses& a) {
    // A scope id ("%eth0") has no place in either version's addresses.
    auto plain = [](const tcp::endpoint& e) {
        address addr = e.address();
        // The mapped case must come first, as a mapped address is IPv6 too. Other IPv6 addresses
        // are rebuilt from their 16 bytes, which leaves the scope id behind.
        if (addr.is_v6() && addr.to_v6().is_v4_mapped())
            addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
        else if (addr.is_v6())
            addr = address_v6(addr.to_v6().to_bytes());
        return tcp::endpoint(addr, e.port());
    };
    auto six = [](const tcp::endpoint& e) {
        if (e.address().is_v6()) return e;
        return tcp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, e.address().to_v4()), e.port());
    };
    ProxyAddresses out{plain(a.source), plain(a.destination)};
    if (out.source.address().is_v4() && out.destination.address().is_v4()) return out;
    // An address that plain unwrapped to IPv4 is mapped again here when the other end is true
    // IPv6.
    return ProxyAddresses{six(out.source), six(out.destination)};
}

// High byte first: port 443 (0x01BB) goes out as 01 BB. Bits above the sixteenth are dropped, so a
// value must not exceed 65535.
void putU16(std::string& out, size_t value) {
    out += static_cast<char>((value >> 8) & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

template <size_t N>
void putBytes(std::string& out, const std::array<unsigned char, N>& bytes) {
    out.append(reinterpret_cast<const char*>(bytes.data()), N);
}

void putTlv(std::string& out, uint8_t type, std::string_view value) {
    out += static_cast<char>(type);
    putU16(out, value.size());
    out += value;
}

void putTextTlv(std::string& out, uint8_t type, const std::string& text) {
    if (!text.empty() && text.size() <= kMaxTlvText) putTlv(out, type, text);
}

std::string sslTlvValue(const ProxyTls& tls) {
    uint8_t client = kPp2ClientSsl;
    if (tls.certOnConnection) client |= kPp2ClientCertConn;
    if (tls.certInSession) client |= kPp2ClientCertSess;
    std::string value(1, static_cast<char>(client));
    // verify, 32 bits in network order: 0 only for a verified certificate.
    value += std::string_view("\0\0\0", 3);
    // The last byte is 1 for an absent certificate as well as for an unverified one.
    value += tls.certVerified ? '\0' : '\1';
    putTextTlv(value, kPp2SubtypeSslVersion, tls.version);
    putTextTlv(value, kPp2SubtypeSslCn, tls.commonName);
    putTextTlv(value, kPp2SubtypeSslCipher, tls.cipher);
    return value;
}

}  // namespace

std::string ProxyHeaderV1(const std::optional<ProxyAddresses>& addresses) {
    if (!addresses) return "PROXY UNKNOWN\r\n";
    ProxyAddresses a = sameFamily(*addresses);
    std::string line = a.source.address().is_v4() ? "PROXY TCP4 " : "PROXY TCP6 ";
    // The longest line is 104 bytes, within the limit of 107: 11 for the prefix, two addresses of
    // 39, two ports of 5, three spaces and CRLF.
    line += a.source.address().to_string() + " " + a.destination.address().to_string() + " " +
            std::to_string(a.source.port()) + " " + std::to_string(a.destination.port()) + "\r\n";
    return line;
}

std::string ProxyHeaderV2(const std::optional<ProxyAddresses>& addresses, const std::optional<ProxyTls>& tls) {
    std::string body;
    uint8_t command = 0x20;  // version 2, LOCAL
    uint8_t family = 0x00;   // AF_UNSPEC, UNSPEC
    if (addresses) {
        ProxyAddresses a = sameFamily(*addresses);
        command = 0x21;  // PROXY
        if (a.source.address().is_v4()) {
            family = 0x11;  // AF_INET, STREAM
            putBytes(body, a.source.address().to_v4().to_bytes());
            putBytes(body, a.destination.address().to_v4().to_bytes());
        } else {
            family = 0x21;  // AF_INET6, STREAM
            putBytes(body, a.source.address().to_v6().to_bytes());
            putBytes(body, a.destination.address().to_v6().to_bytes());
        }
        putU16(body, a.source.port());
        putU16(body, a.destination.port());
    }
    if (tls) {
        putTextTlv(body, kPp2TypeAuthority, tls->serverName);
        putTlv(body, kPp2TypeSsl, sslTlvValue(*tls));
    }
    std::string header(kProxyV2Signature);
    header += static_cast<char>(command);
    header += static_cast<char>(family);
    // The body is at most 36 address bytes, a 258-byte authority TLV and a 782-byte SSL TLV, 1076
    // in all, so its length fits 16 bits.
    putU16(header, body.size());
    return header + body;
}

}  // namespace halvorine
