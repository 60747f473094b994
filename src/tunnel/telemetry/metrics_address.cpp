/*
 * Splits a metrics address into host and port, refusing ambiguous or malformed text with an error
 * that quotes it. The host is checked for its form only and is not resolved.
 */
#include "tunnel/telemetry/metrics_address.h"

#include <charconv>

namespace halvorine {
namespace {

Error invalid(std::string_view text, std::string_view why) {
    return MakeError("Invalid metrics address \"" + std::string(text) + "\": " + std::string(why));
}

}  // namespace

Result<MetricsAddress> ParseMetricsAddress(std::string_view text) {
    // The last colon separates the port, so "[::1]:9090" splits into "[::1]" and "9090". A bare
    // "::1:9090" leaves the host "::1", which is refused below for want of brackets.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid(text, "missing port");
    std::string_view host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    if (host.starts_with('[') || host.ends_with(']')) {
        if (host.size() < 2 || !host.starts_with('[') || !host.ends_with(']')) {
            return invalid(text, "unbalanced brackets");
        }
        host = host.substr(1, host.size() - 2);
        if (host.find(':') == std::string_view::npos) return invalid(text, "brackets hold an IPv6 address only");
    } else if (host.find(':') != std::string_view::npos) {
        return invalid(text, "an IPv6 address is written in brackets");
    }
    if (host.find_first_of("[] ") != std::string_view::npos) return invalid(text, "invalid host");
    int32_t number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // Signs, blanks and an empty port fail here, and a number too large for int32_t fails through
    // ec. Leading zeros pass: "0080" is port 80.
    bool digits = !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits || ec != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535) {
        return invalid(text, "invalid port");
    }
    // For ":9090" the host is empty, which passes every check above.
    return MetricsAddress{std::string(host), number};
}

}  // namespace halvorine
