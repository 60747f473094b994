#include "tunnel/tls/custom_settings.h"

#include <algorithm>
#include <memory>

#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include "base/format.h"
#include "base/text_case.h"
#include "base/white_space.h"
#include "tunnel/tls/cipher_suites.h"

namespace halvorine {
namespace {

// Every piece between commas, the empty ones included, each trimmed.
std::vector<std::string_view> splitList(std::string_view value) {
    std::vector<std::string_view> out;
    for (;;) {
        size_t comma = value.find(',');
        out.push_back(TrimSpace(value.substr(0, comma)));
        if (comma == std::string_view::npos) return out;
        value.remove_prefix(comma + 1);
    }
}

std::optional<uint16_t> versionNumber(std::string_view name) {
    static constexpr std::pair<std::string_view, uint16_t> versions[] = {
        {"ssl3.0", 0x0300}, {"tls1.0", 0x0301}, {"tls1.1", 0x0302}, {"tls1.2", 0x0303}, {"tls1.3", 0x0304}};
    std::string l = LowerAscii(name);
    for (auto [n, v] : versions) {
        if (n == l) return v;
    }
    return std::nullopt;
}

std::optional<uint16_t> curveId(std::string_view name) {
    static constexpr std::pair<std::string_view, uint16_t> curves[] = {
        {"p256", 23}, {"p384", 24}, {"p521", 25}, {"x25519", 29}};
    std::string l = LowerAscii(name);
    for (auto [n, id] : curves) {
        if (n == l) return id;
    }
    return std::nullopt;
}

std::optional<bool> boolean(std::string_view value) {
    if (value == "true") return true;
    if (value == "false") return false;
    return std::nullopt;
}

Error invalid(std::string_view key, std::string_view value) {
    return MakeError(Format("Invalid custom setting: \"%s: %s\"", {key, value}));
}

// One item; an error leaves settings as they were.
Err parseItem(std::string_view key, std::string_view value, CustomSettings& settings) {
    if (key == "maxversion" || key == "minversion") {
        auto version = versionNumber(value);
        if (!version) return invalid(key == "maxversion" ? "maxVersion" : "minVersion", value);
        (key == "maxversion" ? settings.maxVersion : settings.minVersion) = version;
    } else if (key == "nextprotos") {
        std::vector<std::string> protos;
        for (auto p : splitList(value)) protos.emplace_back(p);
        settings.nextProtos = std::move(protos);
    } else if (key == "ciphersuites") {
        std::vector<uint16_t> ids;
        std::string lowered = LowerAscii(value);
        for (auto name : splitList(lowered)) {
            auto id = LookupCipherSuite(name);
            if (!id) return invalid("cipherSuites", name);
            ids.push_back(*id);
        }
        settings.suites = std::move(ids);
    } else if (key == "curvepreferences") {
        std::vector<uint16_t> ids;
        for (auto name : splitList(value)) {
            auto id = curveId(name);
            if (!id) return invalid("CurvePreferences", name);
            ids.push_back(*id);
        }
        settings.curves = std::move(ids);
    } else if (key == "sessionticketsdisabled") {
        auto b = boolean(value);
        if (!b) return invalid("SessionTicketsDisabled", value);
        settings.sessionTicketsDisabled = b;
    } else if (key == "dynamicrecordsizingdisabled") {
        auto b = boolean(value);
        if (!b) return invalid("DynamicRecordSizingDisabled", value);
        settings.dynamicRecordSizingDisabled = b;
    } else {
        return MakeError(Format("Unknown custom setting: \"%s\"", {key}));
    }
    return std::nullopt;
}

// ALPN wire format (length-prefixed names). Names that cannot go on the wire
// (empty, or longer than 255 bytes) are left out.
std::string alpnWire(const std::vector<std::string>& protos) {
    std::string wire;
    for (const auto& p : protos) {
        if (p.empty() || p.size() > 255) continue;
        wire += static_cast<char>(p.size());
        wire += p;
    }
    return wire;
}

// The server's ALPN list lives with its context, freed with it.
int alpnIndex() {
    static const int index = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr,
        [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); });
    return index;
}

// The first of the server's protocols that the client offers. A client that
// offers ALPN and shares none of them is refused with no_application_protocol.
int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
    auto* wire = static_cast<const std::string*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), alpnIndex()));
    if (wire == nullptr || wire->empty()) return SSL_TLSEXT_ERR_NOACK;
    std::string_view ours(*wire);
    for (size_t i = 0; i < ours.size(); i += 1 + static_cast<unsigned char>(ours[i])) {
        std::string_view name = ours.substr(i + 1, static_cast<unsigned char>(ours[i]));
        for (unsigned j = 0; j < inlen;) {
            unsigned len = in[j];
            if (j + 1 + len > inlen) break;
            if (std::string_view(reinterpret_cast<const char*>(in + j + 1), len) == name) {
                *out = in + j + 1;
                *outlen = static_cast<unsigned char>(len);
                return SSL_TLSEXT_ERR_OK;
            }
            j += 1 + len;
        }
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

void applyAlpn(const std::vector<std::string>& protos, SSL_CTX* ctx) {
    std::string wire = alpnWire(protos);
    delete static_cast<std::string*>(SSL_CTX_get_ex_data(ctx, alpnIndex()));
    SSL_CTX_set_ex_data(ctx, alpnIndex(), wire.empty() ? nullptr : new std::string(wire));
    SSL_CTX_set_alpn_select_cb(ctx, wire.empty() ? nullptr : selectAlpn, nullptr);
    // Inverted convention: 0 is success. An empty list offers nothing.
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
}

// OpenSSL names suites by its own names; its lookup by identifier finds them.
// Suites it does not implement (RC4) are passed over. A list of nothing but
// such suites leaves TLS 1.2 and earlier without a suite, so that only TLS
// 1.3 can be agreed: what was asked for, minus what cannot be had.
void applySuites(const std::vector<uint16_t>& ids, SSL_CTX* ctx) {
    std::unique_ptr<SSL, decltype(&SSL_free)> probe(SSL_new(ctx), SSL_free);
    std::string list;
    for (uint16_t id : ids) {
        const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
        const SSL_CIPHER* cipher = probe ? SSL_CIPHER_find(probe.get(), bytes) : nullptr;
        if (cipher == nullptr) continue;
        if (!list.empty()) list += ':';
        list += SSL_CIPHER_get_name(cipher);
    }
    // With no suite OpenSSL can use it still installs the (then TLS 1.3 only)
    // list and merely reports that nothing matched.
    SSL_CTX_set_cipher_list(ctx, list.empty() ? "-ALL" : list.c_str());
}

int groupNid(uint16_t id) {
    switch (id) {
        case 23: return NID_X9_62_prime256v1;
        case 24: return NID_secp384r1;
        case 25: return NID_secp521r1;
        default: return NID_X25519;
    }
}

// OpenSSL refuses a list that names a group twice; the first mention already
// fixes its place in the preference order.
void applyCurves(const std::vector<uint16_t>& ids, SSL_CTX* ctx) {
    std::vector<int> nids;
    for (uint16_t id : ids) {
        int nid = groupNid(id);
        if (std::find(nids.begin(), nids.end(), nid) == nids.end()) nids.push_back(nid);
    }
    SSL_CTX_set1_groups(ctx, nids.data(), nids.size());
}

void applyTickets(bool disabled, SSL_CTX* ctx) {
    if (disabled) {
        // Without the option a TLS 1.3 server still hands out stateful tickets.
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        SSL_CTX_set_num_tickets(ctx, 0);
    } else {
        SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
        if (SSL_CTX_get_num_tickets(ctx) == 0) SSL_CTX_set_num_tickets(ctx, 1);
    }
}

}  // namespace

ParsedCustom ParseCustom(std::string_view text) {
    ParsedCustom parsed;
    for (;;) {
        size_t semi = text.find(';');
        std::string_view item = text.substr(0, semi);
        if (size_t colon = item.find(':'); colon != std::string_view::npos) {
            std::string key = LowerAscii(TrimSpace(item.substr(0, colon)));
            if (Err err = parseItem(key, TrimSpace(item.substr(colon + 1)), parsed.settings)) {
                parsed.err = std::move(err);
                return parsed;
            }
        }
        if (semi == std::string_view::npos) return parsed;
        text.remove_prefix(semi + 1);
    }
}

void ApplyCustomSettings(const CustomSettings& s, SSL_CTX* ctx) {
    // The bounds are passed on as numbers; one OpenSSL does not support
    // (SSL 3.0) is its to refuse, and a refused bound leaves the old one.
    if (s.minVersion) SSL_CTX_set_min_proto_version(ctx, *s.minVersion);
    if (s.maxVersion) SSL_CTX_set_max_proto_version(ctx, *s.maxVersion);
    if (s.nextProtos) applyAlpn(*s.nextProtos, ctx);
    if (s.suites) applySuites(*s.suites, ctx);
    if (s.curves) applyCurves(*s.curves, ctx);
    if (s.sessionTicketsDisabled) applyTickets(*s.sessionTicketsDisabled, ctx);
    // dynamicRecordSizingDisabled has no OpenSSL counterpart: OpenSSL always
    // fills records up to the size written, so the key is accepted and has no
    // effect.
    ERR_clear_error();
}

Err applyCustom(std::string_view text, SSL_CTX* ctx) {
    ParsedCustom parsed = ParseCustom(text);
    ApplyCustomSettings(parsed.settings, ctx);
    return parsed.err;
}

}  // namespace halvorine
