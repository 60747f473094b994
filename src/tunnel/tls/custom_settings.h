// The "custom" settings text of a tunnel side: "key: value" items separated
// by ";", tuning protocol versions, ALPN, cipher suites, curves and session
// tickets. Parsing is pure and yields a plain value; applying that value to
// an OpenSSL context happens in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "base/error.h"

namespace halvorine {

// What a text asks for; an absent field leaves the context's own setting.
struct CustomSettings {
    std::optional<uint16_t> maxVersion;
    std::optional<uint16_t> minVersion;
    std::optional<std::vector<std::string>> nextProtos;  // empty elements kept
    std::optional<std::vector<uint16_t>> suites;         // TLS identifiers, as written
    std::optional<std::vector<uint16_t>> curves;         // named-group identifiers, as written
    std::optional<bool> sessionTicketsDisabled;
    std::optional<bool> dynamicRecordSizingDisabled;

    bool operator==(const CustomSettings&) const = default;
};

struct ParsedCustom {
    CustomSettings settings;  // the items before the first refused one
    Err err;                  // that item's error, absent when all were accepted
};

ParsedCustom ParseCustom(std::string_view text);

// Sets what the value holds on ctx. The select callback for ALPN (servers)
// and the offered ALPN list (clients) are both set, so the same call serves
// either side.
void ApplyCustomSettings(const CustomSettings& settings, SSL_CTX* ctx);

// Parses text and applies it to ctx; on an error the items before the refused
// one stay applied.
Err applyCustom(std::string_view text, SSL_CTX* ctx);

}  // namespace halvorine
