/*
 * Checks the small language of TLS settings in two stages. ParseCustom turns a text of items into
 * settings and the first error it meets; applyCustom puts such a text on an OpenSSL context, and
 * in-memory handshakes show the effect. Items are worked off from left to right, and in both
 * stages an error stops the work but keeps what came before it. Several tests apply texts to one
 * context in turn, so earlier settings still count later on.
 */
#include "tunnel/tls/custom_settings.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/pki.h"
#include "support/tls_pair.h"
#include "tunnel/tls/cipher_suites.h"

namespace halvorine {
namespace {

using Strings = std::vector<std::string>;
using Ids = std::vector<uint16_t>;

struct Case {
    const char* text;
    CustomSettings want;
    const char* error;  // null: none
};

// Sets the one field the member pointer names and leaves the rest unset, so comparing with the
// result also shows that an item touched no other field.
CustomSettings with(auto CustomSettings::*field, auto value) {
    CustomSettings s;
    s.*field = value;
    return s;
}

TEST(CustomSettingsParse, AcceptsAndRefusesItemsAsTheLanguageSays) {
    // Keys and version names match in any case, but true only in lower case, and an item without a
    // colon is skipped. The first colon splits the item, so the protocol a:b keeps its own. An
    // empty entry is a name for nextprotos but an error for ciphersuites and curvepreferences.
    // Errors spell a known key in its fixed form and an unknown one in lower case.
    const Case cases[] = {
        {"", {}, nullptr},
        {"no colon here; nor here;;", {}, nullptr},
        {";;;", {}, nullptr},
        {" MaxVersion : TLS1.3 ", with(&CustomSettings::maxVersion, uint16_t{0x0304}), nullptr},
        {"minversion:ssl3.0", with(&CustomSettings::minVersion, uint16_t{0x0300}), nullptr},
        {"minversion:tls1.0;maxversion:Tls1.1",
         [] {
             CustomSettings s;
             s.minVersion = 0x0301;
             s.maxVersion = 0x0302;
             return s;
         }(),
         nullptr},
        {"maxversion: tls1", {}, "Invalid custom setting: \"maxVersion: tls1\""},
        {"minversion: TLS9 ", {}, "Invalid custom setting: \"minVersion: TLS9\""},
        {"nextprotos: h2,,imap", with(&CustomSettings::nextProtos, Strings{"h2", "", "imap"}), nullptr},
        {"nextprotos:a:b", with(&CustomSettings::nextProtos, Strings{"a:b"}), nullptr},
        {"nextprotos:", with(&CustomSettings::nextProtos, Strings{""}), nullptr},
        {"NextProtos: H2 , http/1.1", with(&CustomSettings::nextProtos, Strings{"H2", "http/1.1"}), nullptr},
        {"ciphersuites: ECDHE_RSA-AES_128_GCM_SHA256, rsa-rc4_128_sha,ecdhe_rsa-aes_128_gcm_sha256",
         with(&CustomSettings::suites, Ids{0xC02F, 0x0005, 0xC02F}), nullptr},
        {"ciphersuites: ecdhe_rsa-aes_128_gcm_sha256,", {}, "Invalid custom setting: \"cipherSuites: \""},
        {"ciphersuites: ecdhe_rsa-aes_128_gcm_sha256, TLS_AES_128_GCM_SHA256 ,x", {},
         "Invalid custom setting: \"cipherSuites: tls_aes_128_gcm_sha256\""},
        {"curvepreferences: X25519 ,p256,P521,p384", with(&CustomSettings::curves, Ids{29, 23, 25, 24}), nullptr},
        {"curvepreferences: p256, P224", {}, "Invalid custom setting: \"CurvePreferences: P224\""},
        {"curvepreferences:", {}, "Invalid custom setting: \"CurvePreferences: \""},
        {"sessionticketsdisabled: true", with(&CustomSettings::sessionTicketsDisabled, true), nullptr},
        {"sessionticketsdisabled:false", with(&CustomSettings::sessionTicketsDisabled, false), nullptr},
        {"sessionticketsdisabled: True", {}, "Invalid custom setting: \"SessionTicketsDisabled: True\""},
        {"dynamicrecordsizingdisabled: true", with(&CustomSettings::dynamicRecordSizingDisabled, true), nullptr},
        {"dynamicrecordsizingdisabled: 1 ", {}, "Invalid custom setting: \"DynamicRecordSizingDisabled: 1\""},
        {"maxversion: tls1.2; Bogus Key : x; minversion: nonsense",
         with(&CustomSettings::maxVersion, uint16_t{0x0303}), "Unknown custom setting: \"bogus key\""},
        {" : value", {}, "Unknown custom setting: \"\""},
        {"ciphersuites: rsa-aes_128_cbc_sha; ciphersuites: rsa-aes_256_cbc_sha",
         with(&CustomSettings::suites, Ids{0x0035}), nullptr},
        // A refused list keeps the one before it.
        {"curvepreferences: p384; curvepreferences: p256, nope", with(&CustomSettings::curves, Ids{24}),
         "Invalid custom setting: \"CurvePreferences: nope\""},
        // Blanks beyond ASCII are blanks too.
        {"\xC2\xA0maxversion\xE2\x80\x83:\ttls1.2\xE3\x80\x80", with(&CustomSettings::maxVersion, uint16_t{0x0303}),
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ParsedCustom parsed = ParseCustom(c.text);
        // Failing rows are compared too: the maxversion before an unknown key stays, and the bad
        // minversion after it goes unreported.
        EXPECT_EQ(parsed.settings, c.want);
        if (c.error) {
            // ASSERT leaves the test here, as the next line reads through the error.
            ASSERT_TRUE(parsed.err);
            EXPECT_EQ(parsed.err->text, c.error);
        } else {
            // The message is built only when the check fails, so an absent error is not read.
            EXPECT_FALSE(parsed.err) << parsed.err->text;
        }
    }
}

TEST(CipherSuiteTable, HoldsTheTwentyTwoRegistryNames) {
    EXPECT_EQ(cipherSuites.size(), 22u);
    EXPECT_EQ(LookupCipherSuite("ecdhe_ecdsa-chacha20_poly1305_sha256"), 0xCCA9);
    EXPECT_EQ(LookupCipherSuite("rsa-rc4_128_sha"), 0x0005);
    // The lookup does not fold case, so the parser has to lower the name before it asks.
    EXPECT_FALSE(LookupCipherSuite("ECDHE_RSA-AES_128_GCM_SHA256"));
    // Every name OpenSSL implements maps to the suite of the same identifier.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_method()), SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    for (const auto& suite : cipherSuites) {
        // The identifier in wire order, high byte first: 0xCCA9 becomes 0xCC, 0xA9.
        const unsigned char bytes[2] = {static_cast<unsigned char>(suite.id >> 8),
                                        static_cast<unsigned char>(suite.id)};
        const SSL_CIPHER* c = SSL_CIPHER_find(ssl.get(), bytes);
        if (c) {
            EXPECT_EQ(SSL_CIPHER_get_protocol_id(c), suite.id) << suite.name;
        }
        // Debian builds without RC4 and 3DES; the rest is there.
        bool legacy = suite.name.find("rc4") != std::string_view::npos || suite.name.find("3des") != std::string_view::npos;
        if (!legacy) {
            EXPECT_NE(c, nullptr) << suite.name;
        }
    }
}

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// The context takes its own references to the certificate and key, so the credential keeps its
// own.
CtxPtr serverCtx(const test::Credential& cred) {
    CtxPtr ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_use_certificate(ctx.get(), cred.cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), cred.key.get());
    return ctx;
}

CtxPtr clientCtx() {
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    // The servers' certificates are self-signed; with no check on them, a failed handshake points
    // to the settings under test.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    return ctx;
}

// Holds two credentials made once for the whole suite. The kind of key matters: in TLS 1.2 an
// ecdhe_rsa suite works only with the RSA one.
class CustomSettingsApply : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ecdsa = new test::Credential(test::MakeSelfSigned("ecdsa server"));
        rsa = new test::Credential(test::MakeSelfSigned("rsa server", test::LocalNames(), test::KeyKind::Rsa2048));
    }
    static void TearDownTestSuite() {
        delete ecdsa;
        delete rsa;
    }
    static inline test::Credential* ecdsa = nullptr;
    static inline test::Credential* rsa = nullptr;
};

TEST_F(CustomSettingsApply, VersionBoundsLimitTheAgreedVersion) {
    auto server = serverCtx(*ecdsa);
    auto client = clientCtx();
    EXPECT_EQ(test::HandshakeInMemory(server.get(), client.get()).version, TLS1_3_VERSION);

    // The returned Err is false on success, here and in the tests below.
    ASSERT_FALSE(applyCustom("maxversion: tls1.2", server.get()));
    EXPECT_EQ(SSL_CTX_get_max_proto_version(server.get()), TLS1_2_VERSION);
    auto out = test::HandshakeInMemory(server.get(), client.get());
    EXPECT_TRUE(out.ok) << out.serverError;
    EXPECT_EQ(out.version, TLS1_2_VERSION);

    // The server's cap at 1.2 is still in place, so the two sides share no version.
    ASSERT_FALSE(applyCustom("minversion: tls1.3", client.get()));
    EXPECT_FALSE(test::HandshakeInMemory(server.get(), client.get()).ok);
}

TEST_F(CustomSettingsApply, AnErrorLeavesTheEarlierItemsApplied) {
    auto ctx = serverCtx(*ecdsa);
    Err err = applyCustom("MaxVersion: TLS1.2; whatever: 1; minversion: tls1.3", ctx.get());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "Unknown custom setting: \"whatever\"");
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), TLS1_2_VERSION);
    EXPECT_NE(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_3_VERSION);
}

TEST_F(CustomSettingsApply, CipherSuitesAreUsedByIdentifierAndUnknownOnesPassedOver) {
    auto server = serverCtx(*rsa);
    auto client = clientCtx();
    // RC4 comes first but is missing from OpenSSL here, so it is dropped without an error and the
    // second suite, 0xC030, is agreed. The cap at 1.2 is needed because the list does not govern
    // the suites of TLS 1.3.
    ASSERT_FALSE(applyCustom("maxversion: tls1.2; ciphersuites: rsa-rc4_128_sha, ecdhe_rsa-aes_256_gcm_sha384",
                             server.get()));
    auto out = test::HandshakeInMemory(server.get(), client.get());
    ASSERT_TRUE(out.ok) << out.serverError;
    EXPECT_EQ(out.cipherId, 0xC030);

    // Only suites OpenSSL lacks: TLS 1.2 has nothing left, TLS 1.3 still works.
    auto server2 = serverCtx(*rsa);
    ASSERT_FALSE(applyCustom("ciphersuites: rsa-rc4_128_sha", server2.get()));
    EXPECT_EQ(test::HandshakeInMemory(server2.get(), client.get()).version, TLS1_3_VERSION);
    ASSERT_FALSE(applyCustom("maxversion: tls1.2", server2.get()));
    EXPECT_FALSE(test::HandshakeInMemory(server2.get(), client.get()).ok);
}

TEST_F(CustomSettingsApply, CurvePreferencesDecideTheGroup) {
    auto server = serverCtx(*ecdsa);
    auto client = clientCtx();
    ASSERT_FALSE(applyCustom("curvepreferences: p384, P384", server.get()));
    // No group in common, so the handshake has to fail; the client's next list replaces this one
    // and shares p384.
    ASSERT_FALSE(applyCustom("curvepreferences: x25519", client.get()));
    EXPECT_FALSE(test::HandshakeInMemory(server.get(), client.get()).ok);
    ASSERT_FALSE(applyCustom("curvepreferences: x25519,p384", client.get()));
    EXPECT_TRUE(test::HandshakeInMemory(server.get(), client.get()).ok);
}

TEST_F(CustomSettingsApply, SessionTicketsCanBeSwitchedOffAndOnAgain) {
    auto ctx = serverCtx(*ecdsa);
    // OpenSSL's default is two tickets, so the last check can tell a return to 1 from a return to
    // the default.
    SSL_CTX_set_num_tickets(ctx.get(), 1);
    ASSERT_FALSE(applyCustom("sessionticketsdisabled: true", ctx.get()));
    EXPECT_TRUE(SSL_CTX_get_options(ctx.get()) & SSL_OP_NO_TICKET);
    // The option alone is not enough: in TLS 1.3 OpenSSL would still send tickets, keeping the
    // state on the server, unless their number is 0.
    EXPECT_EQ(SSL_CTX_get_num_tickets(ctx.get()), 0u);
    ASSERT_FALSE(applyCustom("sessionticketsdisabled: false", ctx.get()));
    EXPECT_FALSE(SSL_CTX_get_options(ctx.get()) & SSL_OP_NO_TICKET);
    EXPECT_EQ(SSL_CTX_get_num_tickets(ctx.get()), 1u);
}

TEST_F(CustomSettingsApply, AlpnPrefersTheServersOrderAndRefusesNoOverlap) {
    auto server = serverCtx(*ecdsa);
    auto client = clientCtx();
    // Both lists hold imap and h2 in opposite order, so agreeing on imap shows that the server's
    // order decides.
    ASSERT_FALSE(applyCustom("nextprotos: imap,,h2", server.get()));
    ASSERT_FALSE(applyCustom("nextprotos: h2,, imap", client.get()));
    auto out = test::HandshakeInMemory(server.get(), client.get());
    ASSERT_TRUE(out.ok) << out.serverError;
    EXPECT_EQ(out.alpn, "imap");

    ASSERT_FALSE(applyCustom("nextprotos: smtp", client.get()));
    out = test::HandshakeInMemory(server.get(), client.get());
    EXPECT_FALSE(out.ok);
    // The server refuses with a TLS alert, which is why the reason is read from the client's
    // error.
    EXPECT_NE(out.clientError.find("no application protocol"), std::string::npos) << out.clientError;

    // A client that offers no ALPN is served without it.
    auto plain = clientCtx();
    out = test::HandshakeInMemory(server.get(), plain.get());
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.alpn, "");

    // Only empty names: nothing goes on the wire, nothing is refused.
    auto server2 = serverCtx(*ecdsa);
    ASSERT_FALSE(applyCustom("nextprotos: ,", server2.get()));
    // The client still offers smtp from above and is served, as the server has no usable name to
    // hold against it.
    EXPECT_TRUE(test::HandshakeInMemory(server2.get(), client.get()).ok);
}

}  // namespace
}  // namespace halvorine
