// The PROXY header reader with hostile first bytes of a connection. The
// verdict must not depend on how the bytes arrive (whole, a byte at a time,
// in uneven pieces, or read as the reader allows, which must stop exactly at
// a header's end), and the addresses of a header read must come back the same
// from the headers we write for them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tunnel/proxy/proxy_header.h"

namespace {

using halvorine::ProxyAddresses;
using halvorine::ProxyHeader;
using halvorine::ProxyHeaderReader;
using halvorine::ProxyInvalid;
using halvorine::ProxyNeedMore;
using halvorine::ProxyVerdict;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool same(const ProxyVerdict& a, const ProxyVerdict& b) {
    if (a.index() != b.index()) return false;
    if (const auto* x = std::get_if<ProxyInvalid>(&a)) return x->reason == std::get<ProxyInvalid>(b).reason;
    if (const auto* x = std::get_if<ProxyHeader>(&a)) {
        const auto& y = std::get<ProxyHeader>(b);
        return x->version == y.version && x->length == y.length && x->addresses == y.addresses && x->tlvs == y.tlvs;
    }
    return true;
}

// Our headers write two IPv4-mapped addresses as IPv4.
std::optional<ProxyAddresses> unmapped(std::optional<ProxyAddresses> a) {
    if (!a) return a;
    auto plain = [](asio::ip::tcp::endpoint& e) {
        if (e.address().is_v6() && e.address().to_v6().is_v4_mapped())
            e.address(asio::ip::make_address_v4(asio::ip::v4_mapped, e.address().to_v6()));
    };
    plain(a->source);
    plain(a->destination);
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    ProxyVerdict whole = halvorine::ParseProxyHeader(input);

    ProxyHeaderReader bytewise;
    for (char c : input) bytewise.feed(std::string_view(&c, 1));
    check(same(whole, bytewise.verdict()));

    ProxyHeaderReader uneven;
    uint32_t state = static_cast<uint32_t>(size) * 2654435761U + 1;
    for (size_t at = 0; at < size;) {
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        size_t n = std::min<size_t>(size - at, 1 + state % 300);
        uneven.feed(input.substr(at, n));
        at += n;
    }
    check(same(whole, uneven.verdict()));

    ProxyHeaderReader allowed;
    size_t read = 0;
    while (const auto* more = std::get_if<ProxyNeedMore>(&allowed.verdict())) {
        if (read == size) break;
        check(more->mayRead >= 1);
        size_t n = std::min(more->mayRead, size - read);
        allowed.feed(input.substr(read, n));
        read += n;
    }
    check(same(whole, allowed.verdict()));
    if (const auto* header = std::get_if<ProxyHeader>(&whole)) {
        check(read == header->length && header->length <= size);
        for (const std::string& again :
             {halvorine::ProxyHeaderV1(header->addresses), halvorine::ProxyHeaderV2(header->addresses, std::nullopt)}) {
            ProxyVerdict back = halvorine::ParseProxyHeader(again);
            const auto* h = std::get_if<ProxyHeader>(&back);
            check(h != nullptr && h->length == again.size() && unmapped(h->addresses) == unmapped(header->addresses));
        }
    }
    return 0;
}
