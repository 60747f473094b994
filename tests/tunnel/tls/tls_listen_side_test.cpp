/*
 * Exercises the TLS side that a tunnel shows its clients: how the client-auth text picks a mode,
 * which clients get in, which certificate is served and how settings that do not load are
 * reported. Most tests take a Tunnel from tunnel(), adjust it, build contexts with BuildServerTls
 * and run a handshake in memory against a client made by clientCtx(); admits() joins the last
 * steps into one yes or no. Validation and pinning are separate checks fed from the same CA list,
 * and a client facing both must pass both. The credentials are made once and shared, so the tests
 * only read them.
 */
#include "tunnel/tls/tls_listen_side.h"

#include <gtest/gtest.h>

#include "support/capture_stderr.h"
#include "support/pki.h"
#include "support/tls_pair.h"

namespace halvorine {
namespace {

// The tests read the reports without colour.
constexpr Reports kReports{.mono = true};

using test::Credential;

// Only letter case is ignored. "Required" gives RequireAndVerify, while " required" matches no
// mode and falls back to None, under which a client is not asked for a certificate.
TEST(ClientAuthModes, AreChosenByTheLowerCasedTextWithoutTrimming) {
    const std::pair<const char*, ClientAuthMode> cases[] = {
        {"", ClientAuthMode::None},
        {"none", ClientAuthMode::None},
        {"request", ClientAuthMode::Request},
        {"ANY", ClientAuthMode::RequireAny},
        {"optional", ClientAuthMode::VerifyIfGiven},
        {"Required", ClientAuthMode::RequireAndVerify},
        {" required", ClientAuthMode::None},
        {"required ", ClientAuthMode::None},
    };
    for (auto [text, mode] : cases) EXPECT_EQ(ClientAuthModeOf(text), mode) << text;
}

// Either setting is enough by itself: a mode other than None, or the pin text "cert". The pin
// text, unlike the mode, is compared with its case, so "Cert" with no mode checks nothing.
TEST(ClientAuthModes, ASideChecksItsClientsWithAModeOrAPin) {
    struct Case {
        const char* auth;
        const char* verify;
        bool checks;
    };
    const Case cases[] = {
        {"", "", false},        {"none", "", false},      {"request", "", true}, {"any", "", true},
        {"optional", "", true}, {"Required", "", true},   {"", "cert", true},    {"", "Cert", false},
    };
    for (const auto& c : cases) {
        TCPListen listen;
        listen.ClientAuth = c.auth;
        listen.ClientVerify = c.verify;
        EXPECT_EQ(ChecksClients(listen), c.checks) << c.auth << " / " << c.verify;
    }
}

// Two separate hierarchies: serverRoot signs what the listener serves and clientRoot what the
// clients present, so a pool holding one says nothing about certificates of the other.
class ListenSide : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        serverRoot = new Credential(test::MakeRoot("server root"));
        server = new Credential(test::MakeLeaf(*serverRoot, "server"));
        clientRoot = new Credential(test::MakeRoot("client root"));
        clientInter = new Credential(test::MakeIntermediate(*clientRoot, "client intermediate"));
        client = new Credential(test::MakeLeaf(*clientRoot, "client"));
        chained = new Credential(test::MakeLeaf(*clientInter, "chained client"));
        // The root is a temporary that is not kept, so no pool in these tests can hold it, and
        // validation of this leaf finds no trusted issuer.
        stranger = new Credential(test::MakeLeaf(test::MakeRoot("other root"), "stranger"));
    }
    static void TearDownTestSuite() {
        for (auto* c : {serverRoot, server, clientRoot, clientInter, client, chained, stranger}) delete c;
    }

    static std::shared_ptr<Tunnel> tunnel(const std::string& auth, const std::string& verify,
                                          std::vector<CertItem> ca = {}) {
        auto t = std::make_shared<Tunnel>();
        t->Listen.Addr = "127.0.0.1";
        t->Listen.Port = 4433;
        t->Listen.Certs = std::vector<CertKeyPair>{{"server.pem", "server.key", server->certPem, server->keyPem, ""}};
        t->Listen.ClientAuth = auth;
        t->Listen.ClientVerify = verify;
        // Without CA items CADatas stays unset instead of holding an empty list; the test of the
        // system store relies on that state. When set, the one list supplies both the validation
        // pool and the pins.
        if (!ca.empty()) t->Listen.CADatas = std::move(ca);
        return t;
    }

    // A client trusting the server's root, presenting cred followed by the
    // certificates of sent when given; maxVersion 0: the library's highest.
    static SslCtxPtr clientCtx(const Credential* cred, const std::vector<const Credential*>& sent = {},
                               int maxVersion = 0) {
        SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), serverRoot->cert.get());
        // With a null cred the client has no certificate to present and answers a request with
        // none.
        if (cred) {
            STACK_OF(X509)* chain = sk_X509_new_null();
            // The push takes no reference, so the stack only borrows the certificates.
            // SSL_CTX_use_cert_and_key takes references of its own, and sk_X509_free then frees
            // the stack alone; sk_X509_pop_free would release certificates that the credentials
            // still own.
            for (const Credential* c : sent) sk_X509_push(chain, c->cert.get());
            SSL_CTX_use_cert_and_key(ctx.get(), cred->cert.get(), cred->key.get(), chain, 1);
            sk_X509_free(chain);
        }
        return ctx;
    }

    // Builds a new server for each call, so no session or ticket carries over from one call to the
    // next.
    static bool admits(const std::shared_ptr<Tunnel>& t, const Credential* cred,
                       const std::vector<const Credential*>& sent = {}, int maxVersion = 0) {
        auto tls = BuildServerTls(t, kReports);
        // ASSERT_TRUE returns without a value and does not compile in a function returning bool.
        // The expectation records the failure, and the check after it keeps value() from being
        // called on a failed build.
        EXPECT_TRUE(tls.ok());
        if (!tls.ok()) return false;
        auto ctx = clientCtx(cred, sent, maxVersion);
        auto out = test::HandshakeInMemory(tls.value()->context(), ctx.get());
        // Makes sure that a refusal is the server's. If the client had rejected the server's
        // certificate, the handshake would fail too, and a test expecting false would pass for the
        // wrong reason.
        EXPECT_EQ(out.clientVerifyResult, X509_V_OK);
        return out.ok;
    }

    static inline Credential *serverRoot, *server, *clientRoot, *clientInter, *client, *chained, *stranger;
};

TEST_F(ListenSide, EachClientAuthModeAdmitsWhatItShould) {
    std::vector<CertItem> pool{{"client-ca.pem", clientRoot->certPem}};
    struct Case {
        const char* mode;
        // Whether the mode admits a client sending nothing, one signed by the pooled clientRoot,
        // and one whose root is not in the pool.
        bool none, trusted, untrusted;
    };
    // Two questions set the modes apart: must a certificate be sent, and is a sent one validated.
    // "any" only demands, so it refuses just the client sending nothing; "optional" only
    // validates, so it refuses just the stranger; "required" does both.
    const Case cases[] = {
        {"", true, true, true},
        {"request", true, true, true},
        {"any", false, true, true},
        {"optional", true, true, false},
        {"required", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto t = tunnel(c.mode, "", pool);
        EXPECT_EQ(admits(t, nullptr), c.none);
        EXPECT_EQ(admits(t, client), c.trusted);
        EXPECT_EQ(admits(t, stranger), c.untrusted);
    }
}

TEST_F(ListenSide, ValidatingModesWithoutPoolUseTheSystemStore) {
    // The client's root is a private test CA that the system store lacks, so validation fails.
    // "request" does not validate, and the same client passes.
    EXPECT_FALSE(admits(tunnel("required", ""), client));
    EXPECT_TRUE(admits(tunnel("request", ""), client));
}

TEST_F(ListenSide, PinningAdmitsOnlyThePinnedCertificateAnywhereInTheChain) {
    // "any" does not validate, so in the cases that use it with this list the pin alone decides.
    std::vector<CertItem> pinLeaf{{"pin.pem", client->certPem}};
    EXPECT_TRUE(admits(tunnel("any", "cert", pinLeaf), client));
    EXPECT_FALSE(admits(tunnel("any", "cert", pinLeaf), stranger));
    // A requesting mode fails a client that sends nothing when pinned.
    EXPECT_FALSE(admits(tunnel("request", "cert", pinLeaf), nullptr));
    // Unpinned, "optional" admits a client without a certificate; with a pin there is nothing to
    // match, and it is refused.
    EXPECT_FALSE(admits(tunnel("optional", "cert", pinLeaf), nullptr));
    // Without a request there is nothing to check.
    EXPECT_TRUE(admits(tunnel("", "cert", pinLeaf), nullptr));
    // Only "cert" exactly installs the check.
    EXPECT_TRUE(admits(tunnel("any", "Cert", pinLeaf), stranger));

    // The client called chained is signed by clientInter. The two calls below differ only in
    // whether clientInter is sent along: the pin needs it from the client, and its presence in the
    // CA list does not replace that.
    std::vector<CertItem> pinInter{{"inter.pem", clientInter->certPem}};
    EXPECT_TRUE(admits(tunnel("any", "cert", pinInter), chained, {clientInter}));
    EXPECT_FALSE(admits(tunnel("any", "cert", pinInter), chained));
    // Validation comes first, then the pin.
    std::vector<CertItem> rootAndInter{{"root.pem", clientRoot->certPem}, {"inter.pem", clientInter->certPem}};
    // One list serves both checks: clientRoot lets validation succeed, and clientInter, sent by
    // the client, meets the pin.
    EXPECT_TRUE(admits(tunnel("required", "cert", rootAndInter), chained, {clientInter}));
    // The pin alone would admit this client, since its own leaf is listed. Validation refuses it,
    // because a leaf without its issuer in the pool is no trust anchor.
    std::vector<CertItem> strangerOnly{{"stranger.pem", stranger->certPem}};
    EXPECT_FALSE(admits(tunnel("required", "cert", strangerOnly), stranger));
}

// The client proves it holds the key of its leaf only; what else it sends
// vouches for it only as far as each certificate signed the one before, and
// nothing that validation took from the CA files vouches for it.
TEST_F(ListenSide, APinPassesOnlyOnWhatTheClientProved) {
    // Being self-signed and listed, this certificate is its own trust anchor, so it also passes
    // the modes that validate.
    Credential pinned = test::MakeSelfSigned("pinned client");
    Credential ca = test::MakeRoot("pinned CA");
    Credential caLeaf = test::MakeLeaf(ca, "leaf of the pinned CA");
    Credential forged = test::MakeForgedLeaf(ca, "stranger naming the pinned CA");
    Credential chainRoot = test::MakeRoot("chain root");
    Credential inter = test::MakeIntermediate(chainRoot, "pinned intermediate");
    Credential interLeaf = test::MakeLeaf(inter, "leaf of the pinned intermediate");
    const std::vector<CertItem> pinLeaf{{"pinned.pem", pinned.certPem}};
    const std::vector<CertItem> pinCa{{"ca.pem", ca.certPem}};
    const std::vector<CertItem> pinInter{{"inter.pem", inter.certPem}};
    // A CA file and a pinned certificate under it, as the pool and the pins
    // of one "ca" list.
    Credential otherCaLeaf = test::MakeLeaf(ca, "second leaf of the pinned CA");
    const std::vector<CertItem> pinCaLeaf{{"ca.pem", ca.certPem}, {"pinned.pem", caLeaf.certPem}};
    struct Case {
        const char* what;
        const std::vector<CertItem>& pins;
        const Credential* leaf;
        std::vector<const Credential*> sent;
        // Every client here sends a certificate, so "any" and "request" both show the pin's
        // verdict alone, and "optional" and "required" that of validation and pin together. The
        // columns part only for the pinned intermediate: it signed the leaf, so the pin holds, but
        // its root comes from the client and not from the pool.
        bool any, request, optional, required;
    };
    const Case cases[] = {
        {"the pinned leaf with its key", pinLeaf, &pinned, {}, true, true, true, true},
        {"a stranger", pinLeaf, stranger, {}, false, false, false, false},
        {"a stranger with the pinned certificate appended", pinLeaf, stranger, {&pinned}, false, false, false, false},
        {"a stranger naming the pinned CA, the CA appended", pinCa, &forged, {&ca}, false, false, false, false},
        {"a leaf with the pinned CA that signed it", pinCa, &caLeaf, {&ca}, true, true, true, true},
        // Validation finds no trusted root: only the intermediate is in the pool.
        {"a leaf with the pinned intermediate and its root", pinInter, &interLeaf, {&inter, &chainRoot},
         true, true, false, false},
        // What was not sent was not proven, even where validation found it.
        {"a leaf of the pinned CA, sent alone", pinCa, &caLeaf, {}, false, false, false, false},
        // The CA validates both leaves; the pin admits the one it names.
        {"the pinned leaf under a trusted CA", pinCaLeaf, &caLeaf, {}, true, true, true, true},
        {"a second leaf of the pinned leaf's CA is refused", pinCaLeaf, &otherCaLeaf, {}, false, false, false, false},
    };
    // The cap is set on the client, which makes the handshake settle on that version. Both are
    // tried because a TLS 1.3 client finishes its side before it can learn that its certificate
    // was refused, while in TLS 1.2 it still waits for the server's last message.
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (version == TLS1_3_VERSION ? ", TLS 1.3" : ", TLS 1.2"));
            EXPECT_EQ(admits(tunnel("any", "cert", c.pins), c.leaf, c.sent, version), c.any);
            EXPECT_EQ(admits(tunnel("request", "cert", c.pins), c.leaf, c.sent, version), c.request);
            EXPECT_EQ(admits(tunnel("optional", "cert", c.pins), c.leaf, c.sent, version), c.optional);
            EXPECT_EQ(admits(tunnel("required", "cert", c.pins), c.leaf, c.sent, version), c.required);
        }
    }
}

TEST_F(ListenSide, APairThatDoesNotLoadIsWarnedAboutAndPassedOver) {
    auto t = tunnel("", "");
    // The server's certificate with the client's key: each text is sound, but the key does not
    // belong to the certificate, so the pair fails to load. It stands first so that the build has
    // to go past it to the good one.
    t->Listen.Certs->insert(t->Listen.Certs->begin(),
                            CertKeyPair{"broken.pem", "broken.key", server->certPem, client->keyPem, ""});
    test::CaptureStderr err;
    auto tls = BuildServerTls(t, kReports);
    ASSERT_TRUE(tls.ok());
    EXPECT_NE(err.text().find("Failed to load server certificate: broken.pem."), std::string::npos) << err.text();
    auto ctx = clientCtx(nullptr);
    auto out = test::HandshakeInMemory(tls.value()->context(), ctx.get());
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.servedSubject, "server");

    // Removes the good pair and leaves the broken one; with no certificate to serve, the build
    // fails instead of only warning.
    t->Listen.Certs->pop_back();
    auto none = BuildServerTls(t, kReports);
    ASSERT_FALSE(none.ok());
}

TEST_F(ListenSide, ACaItemWithoutCertificatesIsWarnedAboutAndTheRestServes) {
    // "required" makes the second item count: the client gets in only if clientRoot reached the
    // pool after the first item gave nothing.
    auto t = tunnel("required", "", {{"empty.pem", "nothing here"}, {"client-ca.pem", clientRoot->certPem}});
    test::CaptureStderr err;
    EXPECT_TRUE(admits(t, client));
    EXPECT_NE(err.text().find("Falied to load CA certificate file: empty.pem."), std::string::npos) << err.text();
}

TEST_F(ListenSide, TheServerNameChoosesAmongSeveralCertificates) {
    Credential a = test::MakeLeaf(*serverRoot, "alpha", {"DNS:alpha.test"});
    Credential b = test::MakeLeaf(*serverRoot, "beta", {"DNS:beta.test", "DNS:*.wild.test"}, test::KeyKind::Rsa2048);
    auto t = tunnel("", "");
    t->Listen.Certs = std::vector<CertKeyPair>{{"a.pem", "", a.certPem, a.keyPem, ""},
                                               {"b.pem", "", b.certPem, b.keyPem, ""}};
    auto tls = BuildServerTls(t, kReports);
    ASSERT_TRUE(tls.ok());
    auto ctx = clientCtx(nullptr);
    // Letter case is ignored, and "*.wild.test" covers x.wild.test. An unknown or empty name gets
    // alpha, the first pair in the list, so the order of Certs decides the fallback.
    const std::pair<const char*, const char*> cases[] = {
        {"beta.test", "beta"}, {"BETA.test", "beta"}, {"x.wild.test", "beta"},
        {"alpha.test", "alpha"}, {"unknown.test", "alpha"}, {"", "alpha"},
    };
    for (auto [sni, served] : cases) {
        auto out = test::HandshakeInMemory(tls.value()->context(), ctx.get(), sni);
        EXPECT_TRUE(out.ok) << sni;
        EXPECT_EQ(out.servedSubject, served) << sni;
    }
}

// The reports and the status they end the process with are the program's
// (tests/e2e/tls_tunnel_test.cpp); here, that the failure says which side.
TEST_F(ListenSide, InvalidListenSettingsFailTheBuildAsListenSettings) {
    auto t = tunnel("", "");
    t->Listen.Custom = "maxversion: tls1.2; bogus: 1";
    // Starts at another value, so the check below proves that the failed build wrote it.
    StartFailure failure = StartFailure::Listen;
    auto tls = BuildServerTls(t, kReports, &failure);
    ASSERT_FALSE(tls);
    EXPECT_EQ(failure, StartFailure::ListenSettings);
    EXPECT_NE(tls.error().text.find("Unknown custom setting: \"bogus\""), std::string::npos) << tls.error().text;
}

// The same bad curve name is judged twice and only ConnectTLS changes in between. An Err tests
// false when there is no error.
TEST_F(ListenSide, InvalidConnectSettingsFailOnlyWithTls) {
    Tunnel t = *tunnel("", "");
    t.Connect.Custom = "curvepreferences: p999";
    EXPECT_FALSE(validateConnectSettings(t));  // plain backend: never applied
    t.Connect.ConnectTLS = true;
    Err err = validateConnectSettings(t);
    ASSERT_TRUE(err);
    EXPECT_NE(err->text.find("CurvePreferences: p999"), std::string::npos) << err->text;
}

// Each loop serves with a context of its own; a ticket issued on any of them
// resumes on every one, client certificates or not, and each keeps the
// choice by server name.
TEST_F(ListenSide, EveryLoopsContextResumesATicketIssuedOnAnother) {
    std::vector<CertItem> pool{{"client-ca.pem", clientRoot->certPem}};
    Credential named = test::MakeLeaf(*serverRoot, "named", {"DNS:named.test"});
    // Modes with client certificates are harder to resume: when OpenSSL verifies peers, it also
    // wants the session id context of the ticket to match, so the contexts must agree on that as
    // well as on the ticket keys.
    const std::pair<const char*, const Credential*> cases[] = {{"", nullptr}, {"required", client}, {"any", client}};
    for (auto [mode, cred] : cases) {
        SCOPED_TRACE(mode);
        auto t = tunnel(mode, "", pool);
        t->Listen.Certs->push_back(CertKeyPair{"named.pem", "", named.certPem, named.keyPem, ""});
        test::CaptureStderr err;
        auto tls = BuildServerTls(t, kReports, nullptr, 4);
        ASSERT_TRUE(tls.ok()) << tls.error().text;
        EXPECT_EQ(err.text(), "");
        ASSERT_EQ(tls.value()->contexts(), 4U);
        auto ctx = clientCtx(cred);
        // Four issuers by four loops give 16 resumptions for each mode, the issuing context itself
        // included.
        for (size_t issuer = 0; issuer < 4; ++issuer) {
            auto first = test::HandshakeInMemory(tls.value()->context(issuer), ctx.get());
            ASSERT_TRUE(first.ok) << first.serverError;
            // No session is offered here, so this has to be a full handshake; otherwise the
            // resumed flag further down would prove little.
            EXPECT_FALSE(first.resumed);
            for (size_t loop = 0; loop < 4; ++loop) {
                SCOPED_TRACE(testing::Message() << "issued on " << issuer << ", resumed on " << loop);
                // Compares each context with its neighbour, 3 wrapping round to 0. If they were
                // the same context, resuming on another loop would show nothing.
                EXPECT_NE(tls.value()->context(loop), tls.value()->context((loop + 1) % 4));
                auto again = test::HandshakeInMemory(tls.value()->context(loop), ctx.get(), "",
                                                     [&](SSL* ssl) { SSL_set_session(ssl, first.session.get()); });
                EXPECT_TRUE(again.ok) << again.serverError;
                EXPECT_TRUE(again.resumed);
                // No session is set, so this handshake is a full one and the context has to choose
                // a certificate by name itself.
                auto chosen = test::HandshakeInMemory(tls.value()->context(loop), ctx.get(), "named.test");
                EXPECT_EQ(chosen.servedSubject, "named");
            }
        }
    }
}

// The warnings of what does not load come once, however many loops.
TEST_F(ListenSide, ContextsForSeveralLoopsWarnOnce) {
    auto t = tunnel("required", "", {{"empty.pem", "nothing here"}, {"client-ca.pem", clientRoot->certPem}});
    // A certificate with a key that is not its own, so this pair and the empty CA item each have
    // one warning to give.
    t->Listen.Certs->insert(t->Listen.Certs->begin(),
                            CertKeyPair{"broken.pem", "broken.key", server->certPem, client->keyPem, ""});
    test::CaptureStderr err;
    auto tls = BuildServerTls(t, kReports, nullptr, 3);
    ASSERT_TRUE(tls.ok());
    std::string text = err.text();
    for (const char* warning : {"Failed to load server certificate: broken.pem.",
                                "Falied to load CA certificate file: empty.pem."}) {
        // The first search finds the warning, and the second, starting one character later, must
        // find no other: exactly one for three contexts.
        size_t at = text.find(warning);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.find(warning, at + 1), std::string::npos) << text;
    }
    // Warning once must not mean loading once for a single loop: every context needs a usable pair
    // and the client pool, shown by admitting the client and refusing the stranger.
    for (size_t loop = 0; loop < 3; ++loop) {
        auto ctx = clientCtx(client);
        EXPECT_TRUE(test::HandshakeInMemory(tls.value()->context(loop), ctx.get()).ok) << loop;
        // The local name hides the fixture's credential from its own initializer on, hence the
        // this->.
        auto stranger = clientCtx(this->stranger);
        EXPECT_FALSE(test::HandshakeInMemory(tls.value()->context(loop), stranger.get()).ok) << loop;
    }
}

TEST_F(ListenSide, RenegotiationIsRefused) {
    auto tls = BuildServerTls(tunnel("", ""), kReports);
    ASSERT_TRUE(tls.ok());
    // Reads the option instead of attempting a renegotiation. It concerns TLS 1.2 and older, since
    // TLS 1.3 has no renegotiation.
    EXPECT_TRUE(SSL_CTX_get_options(tls.value()->context()) & SSL_OP_NO_RENEGOTIATION);
}

}  // namespace
}  // namespace halvorine
