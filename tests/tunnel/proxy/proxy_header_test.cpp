/*
 * Checks the code that writes and reads PROXY protocol headers, in the text form (version 1) and
 * the binary form (version 2), and the CRC32c checksum a version 2 header may carry. Expected
 * headers are spelled out as literal text or hex, so the writers are compared with fixed bytes
 * instead of with the parser. The table from v2Cases() then feeds the writer test, the read-back
 * tests and the read-limit test, so a changed row affects them all. Parsing is tried both in one
 * call through ParseProxyHeader and piecewise through ProxyHeaderReader, and the two must agree on
 * length, addresses, TLVs and the reason for a refusal.
 */
#include "tunnel/proxy/proxy_header.h"

#include <gtest/gtest.h>

#include "support/proxy_tls.h"
#include "tunnel/proxy/crc32c.h"

namespace halvorine {
namespace {

using asio::ip::make_address;
using asio::ip::tcp;

// Turns pairs of hex digits into bytes, so "0d0a" gives the two bytes 13 and 10. The i + 1 bound
// drops an unpaired last digit. Zero bytes are kept, which a plain string literal turned into a
// std::string would cut off.
std::string hex(std::string_view digits) {
    std::string out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out += static_cast<char>(std::stoi(std::string(digits.substr(i, 2)), nullptr, 16));
    return out;
}

// make_address throws on text that is not an address, so a typing error in a test's address shows
// up at once instead of giving an empty endpoint.
tcp::endpoint ep(const char* address, uint16_t port) { return tcp::endpoint(make_address(address), port); }

// These 12 bytes open every binary header built here. The version and command byte follows at
// index 12, family and transport at 13, and the big-endian length at 14 and 15, which is where
// withCrc patches it.
const std::string kSig = hex("0d0a0d0a000d0a515549540a");
// The source (client) end comes first, then the destination, in the order in which the header
// carries them.
const ProxyAddresses kV4{ep("192.0.2.1", 51000), ep("198.51.100.7", 443)};
const ProxyAddresses kV6{ep("2001:db8::1", 1), ep("::1", 65535)};

// All three certificate flags are set, which the binary form writes as the flag byte 07. Cases
// that need less start from this and clear fields.
ProxyTls fullTls() {
    ProxyTls t;
    t.version = "TLSv1.3";
    t.cipher = "TLS_AES_128_GCM_SHA256";
    t.serverName = "a.example";
    t.commonName = "alice";
    t.certOnConnection = t.certInSession = t.certVerified = true;
    return t;
}

TEST(Crc32c, MatchesTheCheckValuesOfTheCastagnoliPolynomial) {
    EXPECT_EQ(Crc32c(""), 0U);
    EXPECT_EQ(Crc32c("123456789"), 0xE3069283U);
    // The count constructor is needed here: a literal of zero bytes would end at the first one and
    // give an empty string.
    EXPECT_EQ(Crc32c(std::string(32, '\0')), 0x8A9136AAU);
    EXPECT_EQ(Crc32c(std::string(32, '\xff')), 0x62A8AB43U);
}

// The family is chosen from both ends together. Two IPv4-mapped addresses are written as TCP4,
// while one IPv4 and one IPv6 end give TCP6 with the IPv4 end in its ::ffff: form. Scope ids are
// dropped. The longest line here is 104 bytes, so it fits the 107 the parser allows.
TEST(ProxyHeaderV1, WritesOneLineInTheFamilyOfBothEnds) {
    const struct {
        const char* what;
        std::optional<ProxyAddresses> addresses;
        std::string line;
    } cases[] = {
        {"IPv4", kV4, "PROXY TCP4 192.0.2.1 198.51.100.7 51000 443\r\n"},
        {"IPv6", kV6, "PROXY TCP6 2001:db8::1 ::1 1 65535\r\n"},
        {"unknown", std::nullopt, "PROXY UNKNOWN\r\n"},
        {"port 0", ProxyAddresses{ep("0.0.0.0", 0), ep("255.255.255.255", 0)}, "PROXY TCP4 0.0.0.0 255.255.255.255 0 0\r\n"},
        {"mixed families", ProxyAddresses{ep("192.0.2.1", 5), ep("2001:db8::2", 6)},
         "PROXY TCP6 ::ffff:192.0.2.1 2001:db8::2 5 6\r\n"},
        {"dual-stack listener", ProxyAddresses{ep("::ffff:192.0.2.1", 5), ep("::ffff:10.0.0.1", 6)},
         "PROXY TCP4 192.0.2.1 10.0.0.1 5 6\r\n"},
        {"scope id", ProxyAddresses{ep("fe80::1%1", 5), ep("fe80::2%1", 6)}, "PROXY TCP6 fe80::1 fe80::2 5 6\r\n"},
        {"longest", ProxyAddresses{ep("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535), ep("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 65535)},
         "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe 65535 65535\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(ProxyHeaderV1(c.addresses), c.line) << c.what;
}

// One row serves both directions: addresses and tls are the writer's input, and bytes is its
// expected output and also the parser's input. No addresses means a LOCAL header without an
// address block.
struct V2Case {
    const char* what;
    std::optional<ProxyAddresses> addresses;
    std::optional<ProxyTls> tls;
    std::string bytes;
};

// The order of the rows matters: NeverAllowsAReadPastTheHeader picks the verified TLS case by its
// index, 4, so a row inserted before it would change what that test measures.
std::vector<V2Case> v2Cases() {
    ProxyTls bare;
    // Sits on both sides of the limit for a name: 255 bytes are kept and written with length 00ff,
    // 256 are left out. With certOnConnection alone still set, the flag byte is 03, and the four
    // verify bytes end in 1 because the certificate is not verified.
    ProxyTls longName = fullTls();
    longName.commonName = std::string(256, 'c');
    longName.serverName = std::string(255, 's');
    longName.certVerified = false;
    longName.certInSession = false;
    // The 12-byte IPv4 block: source address, destination address, then both ports big-endian,
    // 51000 as c738 and 443 as 01bb.
    const std::string v4 = hex("c0000201c6336407c73801bb");
    // The part of the TLS TLV after its flag byte: 4 verify bytes, then nested TLVs of 3 + 7, 3 +
    // 5 and 3 + 22 bytes, 47 in all. The flag byte makes it 48, hence the length 0030. With the
    // addresses (12), the server name TLV (3 + 9) and this TLV's own 3-byte head, the header's
    // length is 75, or 004b.
    const std::string ssl = hex("00000000") + hex("210007") + "TLSv1.3" + hex("220005") + "alice" + hex("230016") +
                            "TLS_AES_128_GCM_SHA256";
    return {
        {"IPv4", kV4, std::nullopt, kSig + hex("2111000c") + v4},
        {"IPv6", kV6, std::nullopt,
         kSig + hex("21210024") + hex("20010db8000000000000000000000001") + hex("00000000000000000000000000000001") +
             hex("0001ffff")},
        {"unknown: LOCAL", std::nullopt, std::nullopt, kSig + hex("20000000")},
        {"mixed families", ProxyAddresses{ep("192.0.2.1", 5), ep("::1", 6)}, std::nullopt,
         kSig + hex("21210024") + hex("00000000000000000000ffffc0000201") + hex("00000000000000000000000000000001") +
             hex("00050006")},
        {"TLS, verified certificate", kV4, fullTls(),
         kSig + hex("2111004b") + v4 + hex("020009") + "a.example" + hex("200030") + hex("07") + ssl},
        {"TLS without certificate or names", kV4, bare, kSig + hex("21110014") + v4 + hex("200005") + hex("0100000001")},
        {"TLS on LOCAL", std::nullopt, bare, kSig + hex("20000008") + hex("200005") + hex("0100000001")},
        {"a name over 255 bytes left out", kV4, longName,
         kSig + hex("21110139") + v4 + hex("0200ff") + std::string(255, 's') + hex("200028") + hex("0300000001") +
             hex("210007") + "TLSv1.3" + hex("230016") + "TLS_AES_128_GCM_SHA256"},
    };
}

TEST(ProxyHeaderV2, WritesTheBinaryFormByteForByte) {
    for (const auto& c : v2Cases()) EXPECT_EQ(ProxyHeaderV2(c.addresses, c.tls), c.bytes) << c.what;
}

// Every header we write, read back however the stream is cut.
TEST(ProxyHeaderReader, ReadsBackWhatWeWriteInEveryCut) {
    std::vector<std::pair<std::string, std::optional<ProxyAddresses>>> written;
    for (const auto& a : {std::optional<ProxyAddresses>(kV4), std::optional<ProxyAddresses>(kV6),
                          std::optional<ProxyAddresses>()})
        written.emplace_back(ProxyHeaderV1(a), a);
    // The mixed case is skipped because its bytes hold the IPv4 end in mapped form, so the
    // addresses read back need not equal the ones put in.
    for (const auto& c : v2Cases())
        if (std::string(c.what) != "mixed families") written.emplace_back(c.bytes, c.addresses);
    for (const auto& [bytes, addresses] : written) {
        // Bytes after the header show that parsing stops at the header's end: they must not count
        // in length or disturb the result.
        const std::string stream = bytes + "relayed bytes";
        auto whole = ParseProxyHeader(stream);
        ASSERT_TRUE(std::holds_alternative<ProxyHeader>(whole)) << testing::PrintToString(bytes);
        const auto& header = std::get<ProxyHeader>(whole);
        EXPECT_EQ(header.length, bytes.size());
        // A text header starts with the letter P and a binary one with a carriage return, so the
        // first byte tells the expected version.
        EXPECT_EQ(header.version, bytes[0] == 'P' ? 1 : 2);
        EXPECT_EQ(header.addresses, addresses);
        // Both ends of the range are included, so the first or the second piece may be empty.
        // Where the cut falls at or past the header's end, the second feed comes after the verdict
        // and must leave it unchanged.
        for (size_t cut = 0; cut <= stream.size(); ++cut) {
            ProxyHeaderReader reader;
            reader.feed(std::string_view(stream).substr(0, cut));
            const auto& v = reader.feed(std::string_view(stream).substr(cut));
            ASSERT_TRUE(std::holds_alternative<ProxyHeader>(v)) << cut;
            EXPECT_EQ(std::get<ProxyHeader>(v).length, header.length);
            EXPECT_EQ(std::get<ProxyHeader>(v).addresses, header.addresses);
            EXPECT_EQ(std::get<ProxyHeader>(v).tlvs, header.tlvs);
        }
        ProxyHeaderReader bytewise;
        // The view points at the loop variable and holds one byte for this call alone, so the
        // reader cannot rely on earlier pieces staying in place.
        for (char c : stream) bytewise.feed(std::string_view(&c, 1));
        ASSERT_TRUE(std::holds_alternative<ProxyHeader>(bytewise.verdict()));
        EXPECT_EQ(std::get<ProxyHeader>(bytewise.verdict()).tlvs, header.tlvs);
    }
}

TEST(ProxyHeaderReader, TheTlsFactsSurviveTheTrip) {
    for (const auto& c : v2Cases()) {
        // Rows without TLS have nothing to decode, and the LOCAL row is left out as well.
        if (!c.tls || !c.addresses) continue;
        auto v = ParseProxyHeader(c.bytes);
        ASSERT_TRUE(std::holds_alternative<ProxyHeader>(v)) << c.what;
        auto tls = test::DecodeProxyTls(std::get<ProxyHeader>(v).tlvs);
        ASSERT_TRUE(tls) << c.what;
        ProxyTls expect = *c.tls;
        // The writer leaves out a name over 255 bytes, so it is expected back as empty, not
        // shortened.
        if (expect.commonName.size() > 255) expect.commonName.clear();
        EXPECT_EQ(tls->version, expect.version) << c.what;
        EXPECT_EQ(tls->cipher, expect.cipher) << c.what;
        EXPECT_EQ(tls->serverName, expect.serverName) << c.what;
        EXPECT_EQ(tls->commonName, expect.commonName) << c.what;
        EXPECT_EQ(tls->certOnConnection, expect.certOnConnection) << c.what;
        EXPECT_EQ(tls->certInSession, expect.certInSession) << c.what;
        EXPECT_EQ(tls->certVerified, expect.certVerified) << c.what;
    }
}

// A v2 header with a CRC32c TLV appended and its checksum set (or spoilt).
std::string withCrc(std::string header, uint32_t spoil = 0) {
    // The casts to uint8_t matter: where char is signed, a length byte of 0x80 or more would
    // otherwise be sign-extended and spoil the sum. The header must already hold its 16 fixed
    // bytes.
    size_t length = static_cast<uint8_t>(header[14]) << 8 | static_cast<uint8_t>(header[15]);
    // The added TLV takes 7 bytes: one for the type, two for the length and four for the checksum.
    // An address block of 12 thus becomes 19, or 0013. The new length has to be in place before
    // the checksum is computed, since the checksum covers it.
    length += 7;
    header[14] = static_cast<char>(length >> 8);
    header[15] = static_cast<char>(length & 0xFF);
    // The checksum is computed over the whole header with its own four bytes set to zero, so they
    // are appended as zeros first and overwritten afterwards.
    header += hex("03000400000000");
    // With spoil at 0 the checksum stays correct; a nonzero value flips bits in it, which gives
    // the mismatch case.
    uint32_t crc = Crc32c(header) ^ spoil;
    for (int i = 0; i < 4; ++i) header[header.size() - 4 + i] = static_cast<char>(crc >> (24 - 8 * i));
    return header;
}

// Two rows sit exactly on a limit: 14 + 91 + 2 makes a text line of 107 bytes, and a TLV of 3 +
// 4093 bytes fills a block of 4096. The matching refusals one byte further are in the malformed
// table.
TEST(ParseProxyHeader, AcceptsTheFormsWithoutAddressesChecksumsAndTheLengthLimit) {
    const std::string unixPaths(216, 'u');
    const struct {
        const char* what;
        std::string bytes;
        // Counts top-level TLVs: the checksum row has 3 (server name, TLS, CRC32c), as those
        // nested in the TLS one are not counted.
        size_t tlvs;
        bool addresses;
    } cases[] = {
        {"v1 UNKNOWN with addresses", "PROXY UNKNOWN 1.2.3.4 5.6.7.8 1 2\r\n", 0, false},
        {"v1 UNKNOWN of 107 bytes", "PROXY UNKNOWN " + std::string(91, 'x') + "\r\n", 0, false},
        {"v2 LOCAL: family and block ignored", kSig + hex("20ff0005") + hex("0102030405"), 0, false},
        {"v2 AF_UNSPEC with a TLV", kSig + hex("21000004") + hex("04000100"), 1, false},
        {"v2 AF_UNIX stream", kSig + hex("213100d8") + unixPaths, 0, false},
        {"v2 with a correct CRC32c", withCrc(ProxyHeaderV2(kV4, fullTls())), 3, true},
        {"v2 at the length limit", kSig + hex("21001000") + hex("040ffd") + std::string(4093, '\0'), 1, false},
    };
    for (const auto& c : cases) {
        auto v = ParseProxyHeader(c.bytes + "more");
        // The message is evaluated only when the assertion fails, so std::get<ProxyInvalid> does
        // not throw for an accepted header.
        ASSERT_TRUE(std::holds_alternative<ProxyHeader>(v)) << c.what << ": " << std::get<ProxyInvalid>(v).reason;
        const auto& h = std::get<ProxyHeader>(v);
        EXPECT_EQ(h.length, c.bytes.size()) << c.what;
        EXPECT_EQ(h.tlvs.size(), c.tlvs) << c.what;
        EXPECT_EQ(h.addresses.has_value(), c.addresses) << c.what;
    }
}

// Upper-case digits and a dotted IPv4 tail are accepted. A mapped address in a TCP6 line stays an
// IPv6 address and is not turned into plain IPv4.
TEST(ParseProxyHeader, ReadsV1AddressesInEveryTextInetPtonTakes) {
    auto v = ParseProxyHeader("PROXY TCP6 ::ffff:1.2.3.4 ABCD::1 65535 0\r\n");
    ASSERT_TRUE(std::holds_alternative<ProxyHeader>(v));
    EXPECT_EQ(std::get<ProxyHeader>(v).addresses,
              (ProxyAddresses{ep("::ffff:1.2.3.4", 65535), ep("abcd::1", 0)}));
}

// Several rows end before the header they announce, such as the one with length 4097 and no block
// after it: the refusal must come from the fixed part without waiting for the rest.
TEST(ParseProxyHeader, RefusesEveryMalformedHeaderWithItsReason) {
    const std::string v4 = "PROXY TCP4 1.2.3.4 5.6.7.8 ";
    const std::string fixed = kSig + hex("2111000c") + hex("c0000201c6336407c73801bb");
    // Each address is 45 characters, so the line comes to 116 bytes and is refused for its length
    // although both addresses are well formed.
    const std::string long6 = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";
    const struct {
        std::string bytes;
        std::string reason;
    } cases[] = {
        {"GET / HTTP/1.1\r\n", "no PROXY protocol signature"},
        {"proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", "no PROXY protocol signature"},
        {"PROXYTCP4", "no PROXY protocol signature"},
        {"PROXY TCP5 1.2.3.4 5.6.7.8 1 2\r\n", "PROXY v1 header: unknown protocol"},
        {"PROXY  TCP4 1.2.3.4 5.6.7.8 1 2\r\n", "PROXY v1 header: unknown protocol"},
        {"PROXY TCP\r\n", "PROXY v1 header: unknown protocol"},
        {"PROXY TCP4\r\n", "PROXY v1 header: too few fields"},
        {"PROXY TCP4 1.2.3.4  5.6.7.8 1 2\r\n", "PROXY v1 header: invalid destination address"},
        {"PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n", "PROXY v1 header: invalid source address"},
        {"PROXY TCP4 01.2.3.4 5.6.7.8 1 2\r\n", "PROXY v1 header: invalid source address"},
        {"PROXY TCP4 1.2.3 5.6.7.8 1 2\r\n", "PROXY v1 header: invalid source address"},
        {"PROXY TCP4 ::1 ::1 1 2\r\n", "PROXY v1 header: invalid source address"},
        {"PROXY TCP6 1.2.3.4 ::1 1 2\r\n", "PROXY v1 header: invalid source address"},
        {"PROXY TCP6 ::1 fe80::1%eth0 1 2\r\n", "PROXY v1 header: invalid destination address"},
        {"PROXY TCP4 1.2.3.4\t5.6.7.8 1 2\r\n", "PROXY v1 header: invalid source address"},
        {v4 + "65536 2\r\n", "PROXY v1 header: invalid source port"},
        {v4 + "080 2\r\n", "PROXY v1 header: invalid source port"},
        {v4 + "-1 2\r\n", "PROXY v1 header: invalid source port"},
        {v4 + "1 +2\r\n", "PROXY v1 header: invalid destination port"},
        {v4 + "1 222222\r\n", "PROXY v1 header: invalid destination port"},
        {v4 + "1\r\n", "PROXY v1 header: too few fields"},
        {v4 + "1 2 3\r\n", "PROXY v1 header: too many fields"},
        {v4 + "1 2 \r\n", "PROXY v1 header: too many fields"},
        {v4 + "1 2\n", "PROXY v1 header: LF without CR"},
        {v4 + "1 2\r\r\n", "PROXY v1 header: CR without LF"},
        {"PROXY UNKNOWN\n", "PROXY v1 header: LF without CR"},
        {"PROXY UNKNOWN " + std::string(92, 'x') + "\r\n", "PROXY v1 header: no CRLF within 107 bytes"},
        {"PROXY TCP6 " + long6 + " " + long6 + " 65535 65535\r\n", "PROXY v1 header: no CRLF within 107 bytes"},
        {kSig.substr(0, 11) + "X", "no PROXY protocol signature"},
        {kSig + hex("1111000c"), "PROXY v2 header: unsupported version 1"},
        {kSig + hex("2211000c"), "PROXY v2 header: unknown command 2"},
        {kSig + hex("2112000c"), "PROXY v2 header: unsupported family and transport 0x12"},
        {kSig + hex("2110000c"), "PROXY v2 header: unsupported family and transport 0x10"},
        {kSig + hex("2101000c"), "PROXY v2 header: unsupported family and transport 0x01"},
        {kSig + hex("21410000"), "PROXY v2 header: unsupported family and transport 0x41"},
        {kSig + hex("21111001"), "PROXY v2 header: length 4097 over the limit of 4096"},
        {kSig + hex("2011ffff"), "PROXY v2 header: length 65535 over the limit of 4096"},
        {kSig + hex("2111000b") + std::string(11, '\0'), "PROXY v2 header: length 11 too short for its addresses"},
        {kSig + hex("21210023"), "PROXY v2 header: length 35 too short for its addresses"},
        {kSig + hex("21000002") + hex("0400"), "PROXY v2 header: truncated TLV"},
        {kSig + hex("21000004") + hex("04000200"), "PROXY v2 header: TLV 0x04 longer than the header"},
        {fixed.substr(0, 15) + "\x13" + fixed.substr(16) + hex("20ffff") + "abcd",
         "PROXY v2 header: TLV 0x20 longer than the header"},
        {withCrc(fixed, 1), "PROXY v2 header: CRC32c mismatch"},
        {withCrc(withCrc(fixed)), "PROXY v2 header: two CRC32c TLVs"},
        {kSig + hex("21000006") + hex("030003000000"), "PROXY v2 header: CRC32c TLV of length 3"},
    };
    for (const auto& c : cases) {
        auto v = ParseProxyHeader(c.bytes);
        ASSERT_TRUE(std::holds_alternative<ProxyInvalid>(v)) << testing::PrintToString(c.bytes);
        EXPECT_EQ(std::get<ProxyInvalid>(v).reason, c.reason) << testing::PrintToString(c.bytes);
        // The same verdict from the reader fed a byte at a time.
        ProxyHeaderReader reader;
        // Feeding goes on after the refusal is settled, so this also checks that later bytes do
        // not replace the first reason.
        for (char ch : c.bytes) reader.feed(std::string_view(&ch, 1));
        ASSERT_TRUE(std::holds_alternative<ProxyInvalid>(reader.verdict())) << testing::PrintToString(c.bytes);
        EXPECT_EQ(std::get<ProxyInvalid>(reader.verdict()).reason, c.reason);
    }
}

// Reading from a stream as much as the reader says it may, until a verdict:
// the bytes read, and how many reads it took.
std::pair<size_t, int> readAsAllowed(const std::string& stream) {
    ProxyHeaderReader reader;
    size_t at = 0;
    int reads = 0;
    // The verdict is asked for afresh on each pass because feed may change it; get_if gives null
    // once the header is accepted or refused, and that ends the loop.
    while (const auto* more = std::get_if<ProxyNeedMore>(&reader.verdict())) {
        // A stream that runs out before a verdict ends the loop here, so the count returned is
        // then the whole stream.
        if (at == stream.size()) break;
        // With an allowance of 0 the position would not advance and the loop would make no
        // progress.
        EXPECT_GE(more->mayRead, 1U);
        size_t n = std::min(more->mayRead, stream.size() - at);
        reader.feed(std::string_view(stream).substr(at, n));
        at += n;
        ++reads;
    }
    return {at, reads};
}

TEST(ProxyHeaderReader, NeverAllowsAReadPastTheHeader) {
    std::vector<std::string> headers = {
        "PROXY UNKNOWN\r\n",
        "PROXY UNKNOWN ::1\r\n",
        "PROXY TCP4 0.0.0.0 0.0.0.0 0 0\r\n",
        "PROXY TCP4 255.255.255.255 255.255.255.255 65535 65535\r\n",
        "PROXY TCP6 :: :: 0 0\r\n",
        "PROXY TCP6 ::ffff:1.2.3.4 ::1 80 443\r\n",
        "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe 65535 65535\r\n",
        kSig + hex("20000000"),
        kSig + hex("21000000"),
    };
    for (const auto& c : v2Cases()) headers.push_back(c.bytes);
    for (const auto& header : headers) {
        // The carriage returns look like the start of a line's end, and 5000 of them leave ample
        // room for a read that goes too far.
        for (const std::string& relayed : {std::string("x"), std::string(5000, '\r')}) {
            auto [read, reads] = readAsAllowed(header + relayed);
            // Equality checks both directions: a larger count means relayed bytes were taken, a
            // smaller one that the verdict came before the header was complete.
            EXPECT_EQ(read, header.size()) << testing::PrintToString(header);
        }
    }
    // Not a byte at a time: a v2 header takes three reads (15 bytes, the
    // fixed part's last, the rest), the shortest v1 header one.
    EXPECT_EQ(readAsAllowed(v2Cases()[4].bytes + "x").second, 3);
    // This line is exactly 15 bytes with its CRLF, the size of the first read, so a larger first
    // allowance would reach into the relayed bytes.
    EXPECT_EQ(readAsAllowed("PROXY UNKNOWN\r\nx").second, 1);
}

TEST(ProxyHeaderReader, UsesOnlyTheHeaderOfALongPieceAndThenNothingMore) {
    ProxyHeaderReader reader;
    // feed returns a reference to the reader's own verdict, not a copy, so the later check through
    // verdict() looks at the same object.
    const auto& v = reader.feed(ProxyHeaderV1(kV4) + "GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(std::holds_alternative<ProxyHeader>(v));
    EXPECT_EQ(std::get<ProxyHeader>(v).length, ProxyHeaderV1(kV4).size());
    // A second valid header with other addresses must not replace the first, since a verdict is
    // final.
    reader.feed("PROXY TCP4 9.9.9.9 9.9.9.9 9 9\r\n");
    EXPECT_EQ(std::get<ProxyHeader>(reader.verdict()).addresses, kV4);
    ProxyHeaderReader refused;
    // The first letter fits neither signature, so four bytes are enough to refuse, and the valid
    // header fed next does not revive the reader.
    refused.feed("HELO");
    refused.feed(ProxyHeaderV1(kV4));
    EXPECT_EQ(std::get<ProxyInvalid>(refused.verdict()).reason, "no PROXY protocol signature");
}

}  // namespace
}  // namespace halvorine
