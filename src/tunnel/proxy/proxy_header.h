// The PROXY protocol header (versions 1 and 2, as haproxy documents them): the
// first bytes of a connection that tell its receiver which client a balancer
// or a tunnel relays. Built for the backend, read from a client behind an L4
// balancer. Pure code: the engine does the reading and writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/tcp.hpp>

namespace halvorine {

// A version 1 header is one line of at most 107 bytes, CRLF included.
inline constexpr size_t kProxyV1MaxLength = 107;
// A version 2 header is a 16-byte fixed part and as many bytes as its length
// field says. That field allows 65535; we take at most 4096. The largest
// address block (AF_UNIX) is 216 bytes and the TLVs balancers send (SSL with
// version, cipher and common name, authority, unique id, cloud endpoint ids,
// CRC32c) come to a few hundred more, so 4096 leaves a wide margin while a
// client that has proved nothing yet cannot make us hold 64 KiB.
inline constexpr std::string_view kProxyV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
inline constexpr size_t kProxyV2FixedLength = 16;
inline constexpr size_t kProxyV2MaxBody = 4096;

// TLV types and the SSL TLV's client bits and sub-types.
inline constexpr uint8_t kPp2TypeAuthority = 0x02;
inline constexpr uint8_t kPp2TypeCrc32c = 0x03;
inline constexpr uint8_t kPp2TypeSsl = 0x20;
inline constexpr uint8_t kPp2SubtypeSslVersion = 0x21;
inline constexpr uint8_t kPp2SubtypeSslCn = 0x22;
inline constexpr uint8_t kPp2SubtypeSslCipher = 0x23;
inline constexpr uint8_t kPp2ClientSsl = 0x01;
inline constexpr uint8_t kPp2ClientCertConn = 0x02;
inline constexpr uint8_t kPp2ClientCertSess = 0x04;

// The two ends of the relayed connection: the client, and the address it
// connected to (the listening socket's local address).
struct ProxyAddresses {
    asio::ip::tcp::endpoint source;
    asio::ip::tcp::endpoint destination;

    bool operator==(const ProxyAddresses&) const = default;
};

// What the listening side's TLS handshake settled, for the SSL and authority
// TLVs of a version 2 header. Empty texts are left out; so is a text longer
// than 255 bytes (cutting a common name would name someone else), which
// bounds a header we build to 1092 bytes.
struct ProxyTls {
    std::string version;     // "TLSv1.3"
    std::string cipher;      // "TLS_AES_256_GCM_SHA384"
    std::string serverName;  // asked for by the client (SNI), sent as PP2_TYPE_AUTHORITY
    std::string commonName;  // of the client's certificate
    bool certOnConnection = false;  // the client sent a certificate in this handshake
    bool certInSession = false;     // ... in this one or the one its session resumes
    bool certVerified = false;      // that certificate was verified: the verify field is 0
};

// Version 1: "PROXY TCP4 ...\r\n" or "PROXY TCP6 ...\r\n"; "PROXY UNKNOWN\r\n"
// without addresses. Mixed families go as TCP6 with the IPv4 address mapped;
// two IPv4-mapped IPv6 addresses (a dual-stack listener) go as TCP4, since
// the client came over IPv4.
std::string ProxyHeaderV1(const std::optional<ProxyAddresses>& addresses);

// Version 2: command PROXY with AF_INET or AF_INET6 over STREAM; LOCAL with
// AF_UNSPEC without addresses. The TLVs follow when tls is given.
std::string ProxyHeaderV2(const std::optional<ProxyAddresses>& addresses, const std::optional<ProxyTls>& tls);

struct ProxyTlv {
    uint8_t type = 0;
    std::string value;

    bool operator==(const ProxyTlv&) const = default;
};

struct ProxyHeader {
    int version = 0;  // 1 or 2
    // Absent for v1 UNKNOWN and v2 LOCAL, AF_UNSPEC and AF_UNIX: the
    // connection's own addresses stand.
    std::optional<ProxyAddresses> addresses;
    // Version 2 PROXY only, in the order sent; the CRC32c one has been checked.
    std::vector<ProxyTlv> tlvs;
    size_t length = 0;  // bytes of the stream the header takes
};

// More bytes are needed; reading up to mayRead of them cannot pass the end of
// any valid header that starts with what came so far (at least 1).
struct ProxyNeedMore {
    size_t mayRead = 0;
};

struct ProxyInvalid {
    std::string reason;  // "PROXY v1 header: invalid source port"
};

using ProxyVerdict = std::variant<ProxyNeedMore, ProxyHeader, ProxyInvalid>;

// The verdict on the first bytes of a stream. Bytes past the header's end are
// not looked at, so the verdict on a longer prefix is the same once it is
// ProxyHeader or ProxyInvalid.
ProxyVerdict ParseProxyHeader(std::string_view prefix);

// Reads a header fed in pieces of any size, as they arrive.
class ProxyHeaderReader {
public:
    // Takes the next bytes of the stream. Of a piece longer than what the
    // header still needs, only the header's part is used: the caller keeps the
    // rest (everything fed beyond the header's length) for the relay. Once
    // the verdict is final, further pieces change nothing.
    const ProxyVerdict& feed(std::string_view piece);
    const ProxyVerdict& verdict() const { return verdict_; }

private:
    std::string buffer_;
    ProxyVerdict verdict_ = ParseProxyHeader({});
};

}  // namespace halvorine
