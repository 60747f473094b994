// Hostile JSON decoded into both record forms. Decoding may fail but never
// crash; whatever decodes must survive the hand-off unchanged: encoding it and
// decoding that again gives the same encoding, in both indent styles. The
// user-written form must also be exactly what the resolved form holds of it,
// since the display and the daemon read the same file.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "config/record_json.h"

namespace {

using halvorine::Config;
using halvorine::WrittenConfig;
using halvorine::DecodeConfig;
using halvorine::EncodeConfig;
using halvorine::Err;

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
    std::abort();
}

// Encodes record, decodes the encoding into a fresh record and demands the
// same encoding back. Returns the encoding.
template <class Record>
std::string checkRoundTrip(const Record& record, std::string_view indent) {
    std::string encoded = EncodeConfig(record, indent);
    Record again;
    if (Err err = DecodeConfig(encoded, again)) fail("encoding does not decode", err->text + "\n" + encoded);
    std::string reencoded = EncodeConfig(again, indent);
    if (reencoded != encoded) fail("round trip changed the record", encoded + "\n---\n" + reencoded);
    return encoded;
}

// The user-written form, with the same keys in the same order, as the
// resolved form would be written: cert_pem, key_pem and ca_pem dropped.
WrittenConfig userWritten(const Config& c) {
    WrittenConfig u;
    u.User = c.User;
    u.Group = c.Group;
    u.Log = c.Log;
    u.Metrics = c.Metrics;
    u.Control = c.Control;
    u.DrainLimit = c.DrainLimit;
    if (!c.Tunnels) return u;
    u.Tunnels.emplace();
    auto pairs = [](const halvorine::List<halvorine::CertKeyPair>& from) {
        halvorine::List<halvorine::WrittenCertKeyPair> to;
        if (!from) return to;
        to.emplace();
        for (const auto& p : *from) to->push_back({p.CertFile, p.KeyFile, p.Passphrase});
        return to;
    };
    for (const auto& t : *c.Tunnels) {
        halvorine::WrittenTunnel v;
        v.Listen = {t.Listen.Addr, t.Listen.Port, pairs(t.Listen.Certs), t.Listen.ClientAuth,
                    t.Listen.ClientVerify, t.Listen.CACerts, t.Listen.Custom, t.Listen.HandshakeTimeout,
                    t.Listen.ProxyProtocol, t.Listen.MaxConnections};
        v.Connect = {t.Connect.Addr,  t.Connect.Port,         t.Connect.Timeout,
                     t.Connect.ConnectTLS, t.Connect.ServerName, pairs(t.Connect.Certs),
                     t.Connect.ServerVerify, t.Connect.CACerts, t.Connect.Custom, t.Connect.ProxyProtocol};
        v.IdleTimeout = t.IdleTimeout;
        u.Tunnels->push_back(std::move(v));
    }
    return u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view json(reinterpret_cast<const char*>(data), size);

    Config resolved;
    bool resolvedOk = !DecodeConfig(json, resolved);
    if (resolvedOk) {
        checkRoundTrip(resolved, " ");
        checkRoundTrip(resolved, "    ");
    }

    WrittenConfig written;
    bool writtenOk = !DecodeConfig(json, written);
    if (writtenOk) {
        std::string encoded = checkRoundTrip(written, " ");
        checkRoundTrip(written, "    ");
        if (resolvedOk && EncodeConfig(userWritten(resolved), " ") != encoded) {
            fail("the two forms disagree", EncodeConfig(userWritten(resolved), " ") + "\n---\n" + encoded);
        }
    }
    // Whatever the resolved form accepts, the user-written form must accept:
    // it reads a subset of the same keys with the same types.
    if (resolvedOk && !writtenOk) fail("only the resolved form decodes", std::string(json));
    return 0;
}
