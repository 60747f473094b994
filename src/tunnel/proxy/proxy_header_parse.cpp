/*
 * Judges a growing prefix of a stream, from its first byte at every call. The first character
 * selects the version, and that version's parser answers with a finished header, a refusal or a
 * count of bytes still missing. The count is a lower bound, so a caller that reads no more than
 * that leaves whatever follows the header untouched. ProxyHeaderReader makes an incremental reader
 * of these stateless calls: it appends at most the count asked for to its buffer and parses the
 * whole buffer again.
 */
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <cstring>
#include <string>

#include "tunnel/proxy/crc32c.h"
#include "tunnel/proxy/proxy_header.h"

// Each check needs only the bytes up to the one it judges, and the checks run
// in the order of the bytes: so a verdict never depends on how the stream was
// cut into pieces, and an invalid header is refused at its first wrong byte.

namespace halvorine {
namespace {

using asio::ip::tcp;

constexpr std::string_view kNoSignature = "no PROXY protocol signature";
constexpr std::string_view kV1Signature = "PROXY ";
// The shortest header of all: "PROXY UNKNOWN\r\n".
constexpr size_t kShortestHeader = 15;

ProxyVerdict invalid(std::string_view reason) { return ProxyInvalid{std::string(reason)}; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isV4Char(char c) { return isDigit(c) || c == '.'; }
// The dot admits an IPv6 address with an IPv4 tail; '%' is left out, so a scope id is refused. The
// cast is needed because isxdigit is undefined for a negative char.
bool isV6Char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.'; }

std::optional<asio::ip::address> parseAddress(std::string_view text, bool v6) {
    char buffer[64] = {};
    // inet_pton wants a terminated string and the view has no terminator. Refusing 64 characters
    // or more leaves at least one zero of the buffer behind the text.
    if (text.empty() || text.size() >= sizeof buffer) return std::nullopt;
    std::memcpy(buffer, text.data(), text.size());
    if (v6) {
        asio::ip::address_v6::bytes_type bytes{};
        if (inet_pton(AF_INET6, buffer, bytes.data()) != 1) return std::nullopt;
        return asio::ip::address_v6(bytes);
    }
    asio::ip::address_v4::bytes_type bytes{};
    if (inet_pton(AF_INET, buffer, bytes.data()) != 1) return std::nullopt;
    return asio::ip::address_v4(bytes);
}

// Decimal 0..65535 without a leading zero.
std::optional<uint16_t> parsePort(std::string_view text) {
    // Expects digits only, which the field scan has ensured. Five digits at most keep the sum
    // below 100000, so it cannot overflow before the range check: "65535" passes, "65536" and
    // "080" do not, and "0" does.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

// Version 1: "PROXY" SP ("TCP4" | "TCP6") SP src SP dst SP sport SP dport CRLF,
// or "PROXY" SP "UNKNOWN" [SP anything] CRLF, in at most 107 bytes.
class V1Parser {
public:
    // Cutting the view at 107 bytes makes the length limit hold for every later step, however much
    // the caller passes. The view borrows the caller's bytes, so they must outlive the parser.
    explicit V1Parser(std::string_view prefix) : line_(prefix.substr(0, kProxyV1MaxLength)) {}

    ProxyVerdict parse() {
        size_t sig = std::min(line_.size(), kV1Signature.size());
        if (line_.substr(0, sig) != kV1Signature.substr(0, sig)) return invalid(kNoSignature);
        // The signature is still incomplete here, so the bound comes from the shortest header:
        // "PRO" asks for 12 more bytes.
        if (line_.size() < kV1Signature.size()) return needMore(kShortestHeader - line_.size());
        pos_ = kV1Signature.size();
        return protocol();
    }

private:
    // One field of the address line. A text beyond maxLength is refused while it is scanned;
    // minLength serves only to count the bytes still missing.
    struct Field {
        const char* reason;
        bool (*allowed)(char);
        size_t minLength, maxLength;
    };

    // What is still missing is at least lowerBound bytes, as the grammar
    // counts; 107 bytes without CRLF are refused.
    ProxyVerdict needMore(size_t lowerBound) const {
        if (line_.size() >= kProxyV1MaxLength) return invalid("PROXY v1 header: no CRLF within 107 bytes");
        // The lower limit of 1 keeps a reader moving, and the upper one never lets it read past
        // byte 107. The check above guarantees that the upper limit is at least 1, as clamp
        // requires.
        return ProxyNeedMore{std::clamp<size_t>(lowerBound, 1, kProxyV1MaxLength - line_.size())};
    }

    ProxyVerdict protocol() {
        struct Token {
            std::string_view name;
            size_t shortestRest;  // after the name: " 0.0.0.0 0.0.0.0 0 0\r\n", " :: :: 0 0\r\n", "\r\n"
        };
        static constexpr std::array<Token, 3> tokens{{{"TCP4", 22}, {"TCP6", 12}, {"UNKNOWN", 2}}};
        size_t start = pos_;
        while (pos_ < line_.size() && line_[pos_] != ' ' && line_[pos_] != '\r') {
            if (line_[pos_] == '\n') return invalid("PROXY v1 header: LF without CR");
            ++pos_;
            // Testing after each character refuses a wrong name at its first wrong byte: "TCP"
            // still fits two tokens, "TCX" fits none.
            std::string_view partial = line_.substr(start, pos_ - start);
            bool any = std::any_of(tokens.begin(), tokens.end(), [&](const Token& t) { return t.name.starts_with(partial); });
            if (!any) return invalid("PROXY v1 header: unknown protocol");
        }
        std::string_view name = line_.substr(start, pos_ - start);
        if (pos_ == line_.size()) {
            // The cheapest token that still fits sets the bound. After "PROXY TC", TCP4 would need
            // 2 + 22 bytes and TCP6 2 + 12, so 14 are asked for. The loop above has left at least
            // one match, so SIZE_MAX never remains.
            size_t bound = SIZE_MAX;
            for (const Token& t : tokens)
                if (t.name.starts_with(name)) bound = std::min(bound, t.name.size() - name.size() + t.shortestRest);
            return needMore(bound);
        }
        if (name == "UNKNOWN") return unknownRest();
        // Catches a name that is only the beginning of a token, such as "TCP" before a space, and
        // an empty one; both pass the prefix test above.
        if (name != "TCP4" && name != "TCP6") return invalid("PROXY v1 header: unknown protocol");
        if (line_[pos_] != ' ') return invalid("PROXY v1 header: too few fields");
        ++pos_;
        return addresses(name == "TCP6");
    }

    // The receiver ignores whatever follows UNKNOWN up to CRLF.
    ProxyVerdict unknownRest() {
        while (pos_ < line_.size() && line_[pos_] != '\r') {
            if (line_[pos_] == '\n') return invalid("PROXY v1 header: LF without CR");
            ++pos_;
        }
        if (pos_ == line_.size()) return needMore(2);
        return lineEnd(ProxyHeader{1, std::nullopt, {}, 0});
    }

    ProxyVerdict addresses(bool v6) {
        // The shortest texts must be true minimums: a larger value would make needMore ask for
        // bytes beyond the end of a short header.
        size_t addressMin = v6 ? 2 : 7;  // "::", "0.0.0.0"
        auto allowed = v6 ? isV6Char : isV4Char;
        size_t addressMax = v6 ? 45 : 15;  // INET6_ADDRSTRLEN - 1, INET_ADDRSTRLEN - 1
        const std::array<Field, 4> fields{{
            {"PROXY v1 header: invalid source address", allowed, addressMin, addressMax},
            {"PROXY v1 header: invalid destination address", allowed, addressMin, addressMax},
            {"PROXY v1 header: invalid source port", isDigit, 1, 5},
            {"PROXY v1 header: invalid destination port", isDigit, 1, 5},
        }};
        std::array<std::string_view, 4> texts;
        for (size_t i = 0; i < fields.size(); ++i) {
            const Field& f = fields[i];
            size_t start = pos_;
            while (pos_ < line_.size() && f.allowed(line_[pos_])) {
                if (++pos_ - start > f.maxLength) return invalid(f.reason);
            }
            if (pos_ == line_.size()) {
                size_t rest = 2;  // CRLF
                for (size_t j = i + 1; j < fields.size(); ++j) rest += 1 + fields[j].minLength;
                // What this field lacks, plus a separator and the minimum for each later field,
                // plus CRLF. A TCP4 line that stops after a source of "1.2" lacks 4 bytes there,
                // then 8 + 2 + 2 for the other fields and 2 for CRLF: 18.
                return needMore(f.minLength - std::min(f.minLength, pos_ - start) + rest);
            }
            texts[i] = line_.substr(start, pos_ - start);
            char end = line_[pos_];
            bool last = i + 1 == fields.size();
            if (end == '\n') return invalid("PROXY v1 header: LF without CR");
            if (end != ' ' && end != '\r') return invalid(f.reason);
            // The value is judged before the kind of separator, so a bad address followed by CR is
            // reported as a bad address, not as too few fields.
            bool good = i < 2 ? parseAddress(texts[i], v6).has_value() : parsePort(texts[i]).has_value();
            if (!good) return invalid(f.reason);
            if (end == '\r' && !last) return invalid("PROXY v1 header: too few fields");
            if (end == ' ' && last) return invalid("PROXY v1 header: too many fields");
            if (!last) ++pos_;
        }
        // None of these optionals can be empty: the loop got past each text only after the same
        // parse had succeeded.
        ProxyAddresses a{tcp::endpoint(*parseAddress(texts[0], v6), *parsePort(texts[2])),
                         tcp::endpoint(*parseAddress(texts[1], v6), *parsePort(texts[3]))};
        return lineEnd(ProxyHeader{1, a, {}, 0});
    }

    // At the CR that ends the line.
    ProxyVerdict lineEnd(ProxyHeader header) {
        // A CR that is byte 107 is refused through needMore, since its LF would be byte 108.
        if (++pos_ == line_.size()) return needMore(1);
        if (line_[pos_] != '\n') return invalid("PROXY v1 header: CR without LF");
        // pos_ is the index of the LF, so the length counts both line-end bytes.
        header.length = pos_ + 1;
        return header;
    }

    std::string_view line_;
    size_t pos_ = 0;
};

// Reads big-endian; at + 1 must lie within bytes. The casts stop a char of 0x80 or more from being
// sign-extended into the other byte.
uint16_t getU16(std::string_view bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) << 8 | static_cast<uint8_t>(bytes[at + 1]));
}

std::string hexByte(uint8_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    return std::string("0x") + digits[value >> 4] + digits[value & 0xF];
}

// The TLVs after the addresses of a PROXY command; header is all of it. The
// checksum, when one is sent, covers the whole header with its own value
// zeroed.
ProxyVerdict v2Tlvs(std::string_view header, size_t at, ProxyHeader result) {
    std::optional<size_t> crcAt;
    while (at < header.size()) {
        // Type and length take 3 bytes. With those present, value is at most header.size(), so the
        // subtraction in the next length check cannot wrap around.
        if (header.size() - at < 3) return invalid("PROXY v2 header: truncated TLV");
        auto type = static_cast<uint8_t>(header[at]);
        size_t length = getU16(header, at + 1);
        size_t value = at + 3;
        if (length > header.size() - value)
            return invalid("PROXY v2 header: TLV " + hexByte(type) + " longer than the header");
        if (type == kPp2TypeCrc32c) {
            if (crcAt) return invalid("PROXY v2 header: two CRC32c TLVs");
            if (length != 4) return invalid("PROXY v2 header: CRC32c TLV of length " + std::to_string(length));
            crcAt = value;
        }
        result.tlvs.push_back(ProxyTlv{type, std::string(header.substr(value, length))});
        // Moves on by at least 3 bytes even for an empty value, so the loop ends, and it ends
        // exactly at the header's end.
        at = value + length;
    }
    if (crcAt) {
        // The sum is taken over a copy because header only views the caller's bytes, which must
        // keep the value that was sent.
        std::string zeroed(header);
        zeroed.replace(*crcAt, 4, 4, '\0');
        uint32_t sent = static_cast<uint32_t>(getU16(header, *crcAt)) << 16 | getU16(header, *crcAt + 2);
        if (Crc32c(zeroed) != sent) return invalid("PROXY v2 header: CRC32c mismatch");
    }
    return result;
}

// Version 2: the 12-byte signature, version and command, family and
// transport, the length of the rest (big-endian), addresses, TLVs.
ProxyVerdict parseV2(std::string_view prefix) {
    size_t sig = std::min(prefix.size(), kProxyV2Signature.size());
    if (prefix.substr(0, sig) != kProxyV2Signature.substr(0, sig)) return invalid(kNoSignature);
    // From here until byte 15 is present, each request stops at the end of the 16-byte fixed part,
    // because the length of the rest is not known yet.
    if (prefix.size() <= 12) return ProxyNeedMore{kProxyV2FixedLength - prefix.size()};
    auto versionCommand = static_cast<uint8_t>(prefix[12]);
    if (versionCommand >> 4 != 2)
        return invalid("PROXY v2 header: unsupported version " + std::to_string(versionCommand >> 4));
    int command = versionCommand & 0xF;  // 0 LOCAL, 1 PROXY
    if (command > 1) return invalid("PROXY v2 header: unknown command " + std::to_string(command));
    if (prefix.size() == 13) return ProxyNeedMore{kProxyV2FixedLength - prefix.size()};
    // A LOCAL header's family is ignored, with its whole block. Of the
    // others, only streams: AF_UNSPEC, TCP over IPv4 or IPv6, a UNIX stream.
    auto family = static_cast<uint8_t>(prefix[13]);
    // Two addresses and two 2-byte ports: 12 for IPv4, 36 for IPv6; a UNIX pair is two 108-byte
    // paths. It stays 0 for LOCAL, so any length up to the limit passes.
    size_t addressLength = 0;
    if (command == 1) {
        switch (family) {
            case 0x00: addressLength = 0; break;
            case 0x11: addressLength = 12; break;
            case 0x21: addressLength = 36; break;
            case 0x31: addressLength = 216; break;
            default: return invalid("PROXY v2 header: unsupported family and transport " + hexByte(family));
        }
    }
    if (prefix.size() < kProxyV2FixedLength) return ProxyNeedMore{kProxyV2FixedLength - prefix.size()};
    size_t length = getU16(prefix, 14);
    if (length > kProxyV2MaxBody)
        return invalid("PROXY v2 header: length " + std::to_string(length) + " over the limit of " +
                       std::to_string(kProxyV2MaxBody));
    if (length < addressLength)
        return invalid("PROXY v2 header: length " + std::to_string(length) + " too short for its addresses");
    size_t total = kProxyV2FixedLength + length;
    // With the length known, the rest can be asked for at once. A 28-byte IPv4 header without TLVs
    // is thus requested as 15, 1 and 12 bytes.
    if (prefix.size() < total) return ProxyNeedMore{total - prefix.size()};

    ProxyHeader result{2, std::nullopt, {}, total};
    // The LOCAL block is neither parsed nor kept; total still covers it, so the caller skips it.
    if (command == 0) return result;
    // Cut to the header's own end, so that neither the TLV walk nor the checksum takes in bytes
    // that follow it.
    std::string_view header = prefix.substr(0, total);
    size_t at = kProxyV2FixedLength;
    if (family == 0x11 || family == 0x21) {
        size_t size = family == 0x11 ? 4 : 16;
        auto address = [&](size_t from) -> asio::ip::address {
            if (size == 4) {
                asio::ip::address_v4::bytes_type b{};
                std::memcpy(b.data(), header.data() + from, 4);
                return asio::ip::address_v4(b);
            }
            asio::ip::address_v6::bytes_type b{};
            std::memcpy(b.data(), header.data() + from, 16);
            return asio::ip::address_v6(b);
        };
        // Both addresses come first, then both ports. For IPv4 they start at bytes 16 and 20, with
        // the ports at 24 and 26; for IPv6 at 16 and 32, with the ports at 48 and 50.
        result.addresses = ProxyAddresses{tcp::endpoint(address(at), getU16(header, at + 2 * size)),
                                          tcp::endpoint(address(at + size), getU16(header, at + 2 * size + 2))};
    }
    return v2Tlvs(header, at + addressLength, std::move(result));
}

}  // namespace

// One byte is enough to choose, as version 1 starts with 'P' and version 2 with CR. With no bytes
// yet, 15 may be read: no version 1 header is shorter, and a version 2 header has at least 16.
ProxyVerdict ParseProxyHeader(std::string_view prefix) {
    if (prefix.empty()) return ProxyNeedMore{kShortestHeader};
    if (prefix[0] == kV1Signature[0]) return V1Parser(prefix).parse();
    if (prefix[0] == kProxyV2Signature[0]) return parseV2(prefix);
    return invalid(kNoSignature);
}

const ProxyVerdict& ProxyHeaderReader::feed(std::string_view piece) {
    // A large piece is consumed in several rounds, since each verdict allows only as much as
    // surely belongs to the header. So buffer_ never holds a byte past the header's end, and stays
    // within 16 + 4096 bytes. A final verdict ends the loop and the rest of the piece is not
    // stored.
    while (!piece.empty()) {
        const auto* more = std::get_if<ProxyNeedMore>(&verdict_);
        if (more == nullptr) break;
        size_t take = std::min(more->mayRead, piece.size());
        buffer_.append(piece.substr(0, take));
        piece.remove_prefix(take);
        verdict_ = ParseProxyHeader(buffer_);
    }
    return verdict_;
}

}  // namespace halvorine
