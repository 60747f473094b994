#include "tunnel/tls/tls_backend_side.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <openssl/err.h>

#include "base/report.h"
#include "credentials/key_pair.h"
#include "support/capture_stderr.h"
#include "support/pki.h"
#include "support/tls_pair.h"
#include "support/tls_peer.h"
#include "tunnel/backend_side.h"
#include "tunnel/run_loop.h"
#include "tunnel/telemetry/reports.h"

namespace halvorine {
namespace {

// The tests read the reports without colour.
constexpr Reports kReports{.mono = true};

using test::Credential;

class BackendSide : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root = new Credential(test::MakeRoot("backend root"));
        backend = new Credential(test::MakeLeaf(*root, "backend"));
        clientRoot = new Credential(test::MakeRoot("client root"));
        client = new Credential(test::MakeLeaf(*clientRoot, "client"));
    }
    static void TearDownTestSuite() {
        for (auto* c : {root, backend, clientRoot, client}) delete c;
    }

    static Tunnel tunnel(const std::string& verify, bool caFile) {
        Tunnel t;
        t.Listen.Addr = "127.0.0.1";
        t.Listen.Port = 1000;
        t.Connect.Addr = "127.0.0.1";
        t.Connect.Port = 2000;
        t.Connect.ConnectTLS = true;
        t.Connect.ServerVerify = verify;
        if (caFile) {
            t.Connect.CACerts = std::vector<std::string>{"root.pem"};
            t.Connect.CADatas = std::vector<CertItem>{{"root.pem", root->certPem}};
        }
        return t;
    }

    static SslCtxPtr serverCtx(const Credential& cred, bool requireClient = false) {
        SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
        SSL_CTX_use_certificate(ctx.get(), cred.cert.get());
        SSL_CTX_use_PrivateKey(ctx.get(), cred.key.get());
        if (requireClient) {
            X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), clientRoot->cert.get());
            SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
        return ctx;
    }

    // A backend presenting leaf followed by the certificates of sent;
    // maxVersion 0: the library's highest.
    static SslCtxPtr sendingCtx(const Credential& leaf, const std::vector<const Credential*>& sent,
                                int maxVersion = 0) {
        SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
        SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
        STACK_OF(X509)* chain = sk_X509_new_null();
        for (const Credential* c : sent) sk_X509_push(chain, c->cert.get());
        SSL_CTX_use_cert_and_key(ctx.get(), leaf.cert.get(), leaf.key.get(), chain, 1);
        sk_X509_free(chain);
        return ctx;
    }

    // Whether a dial of t, warnings included, passes server's handshake.
    static bool admits(const Tunnel& t, SSL_CTX* server) {
        auto config = BuildClientTls(t.Connect);
        config->warn(t, kReports);
        auto out = test::HandshakeInMemory(server, config->context(), "", [&](SSL* ssl) { config->prepare(ssl); });
        return out.ok;
    }

    // 0 when, with a trust file of its own as the system store, a backend
    // that store trusts passes with the pinned certificate and fails, with
    // the pin's own error, with its own and the pinned one appended. Reads
    // the store: for a fresh process.
    static int systemStoreOutcome() {
        Credential systemRoot = test::MakeRoot("system root");
        Credential pinned = test::MakeLeaf(systemRoot, "pinned backend");
        Credential stranger = test::MakeLeaf(systemRoot, "stranger");
        char path[] = "/tmp/halvorine-trust-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) return 3;
        bool written = write(fd, systemRoot.certPem.data(), systemRoot.certPem.size()) ==
                       static_cast<ssize_t>(systemRoot.certPem.size());
        close(fd);
        setenv("SSL_CERT_FILE", path, 1);
        Tunnel t = tunnel("cert", false);
        t.Connect.CADatas = std::vector<CertItem>{{"pinned.pem", pinned.certPem}};
        bool pinnedPasses = admits(t, sendingCtx(pinned, {}).get());
        auto config = BuildClientTls(t.Connect);
        auto server = sendingCtx(stranger, {&pinned});
        auto out = test::HandshakeInMemory(server.get(), config->context(), "",
                                           [&](SSL* ssl) { config->prepare(ssl); });
        unlink(path);
        if (!written) return 3;
        if (!pinnedPasses) return 1;
        return out.ok || out.clientVerifyResult != X509_V_ERR_APPLICATION_VERIFICATION ? 2 : 0;
    }

    static inline Credential *root, *backend, *clientRoot, *client;
};

TEST_F(BackendSide, ValidationIsOnUnlessExactlySkip) {
    auto server = serverCtx(*backend);
    EXPECT_FALSE(admits(tunnel("", false), server.get()));  // a private CA is not in the system store
    EXPECT_TRUE(admits(tunnel("", true), server.get()));
    EXPECT_TRUE(admits(tunnel("skip", false), server.get()));
    EXPECT_FALSE(admits(tunnel("Skip", false), server.get()));
    EXPECT_FALSE(admits(tunnel(" skip", false), server.get()));
    // The CA data alone, without a CA file named, builds no pool.
    Tunnel t = tunnel("", true);
    t.Connect.CACerts.reset();
    EXPECT_FALSE(admits(t, server.get()));
}

TEST_F(BackendSide, TheNameCheckedIsTheServerNameOrElseTheAddress) {
    auto server = serverCtx(*backend);
    Tunnel t = tunnel("", true);
    t.Connect.Addr = "127.0.0.2";
    EXPECT_FALSE(admits(t, server.get()));
    t.Connect.ServerName = "localhost";
    EXPECT_TRUE(admits(t, server.get()));
    t.Connect.ServerName = "LOCALHOST";
    EXPECT_TRUE(admits(t, server.get()));
    t.Connect.ServerName = "other.localhost";
    EXPECT_FALSE(admits(t, server.get()));
    t.Connect.Addr = "::1";
    t.Connect.ServerName = "";
    EXPECT_TRUE(admits(t, server.get()));

    // With nothing to check the name against, validation cannot pass.
    t.Connect.Addr = "";
    auto config = BuildClientTls(t.Connect);
    SSL* ssl = SSL_new(config->context());
    Err err = config->prepare(ssl);
    SSL_free(ssl);
    ASSERT_TRUE(err);
}

TEST_F(BackendSide, SkipReadsNoCaDataAndTheWarningsComeAtEveryDial) {
    Tunnel t = tunnel("skip", false);
    t.Connect.CACerts = std::vector<std::string>{"junk.pem"};
    t.Connect.CADatas = std::vector<CertItem>{{"junk.pem", "no certificate"}};
    t.Connect.Certs = std::vector<CertKeyPair>{{"c.pem", "c.key", client->certPem, backend->keyPem, ""}};
    {
        test::CaptureStderr err;
        BuildClientTls(t.Connect)->warn(t, kReports);
        EXPECT_EQ(err.text().find("Falied"), std::string::npos) << err.text();
    }
    t.Connect.ServerVerify = "";
    test::CaptureStderr err;
    auto config = BuildClientTls(t.Connect);
    EXPECT_EQ(err.text(), "") << "building is quiet: the dials report";
    config->warn(t, kReports);
    config->warn(t, kReports);
    std::string text = err.text();
    std::string pair = "WARNING: Failed to load client certificate and private key: <127.0.0.1:1000 -> 127.0.0.1:2000> - 0.\n";
    std::string ca = "WARNING: Falied to load CA certificate file: junk.pem.\n";
    ASSERT_NE(text.find(pair), std::string::npos) << text;
    EXPECT_NE(text.find(pair, text.find(pair) + 1), std::string::npos) << text;
    ASSERT_NE(text.find(ca), std::string::npos) << text;
    EXPECT_NE(text.find(ca, text.find(ca) + 1), std::string::npos) << text;
}

// The dials of a tunnel share what loading its texts gave when it started,
// but each one still reports what did not load, exactly as loading it anew
// would, with the label of the tunnel dialling.
TEST_F(BackendSide, EveryDialRepeatsTheWarningsOfItsOwnTunnel) {
    SslCtxPtr server = serverCtx(*backend);
    // No tickets: a dial closed with them unread would be reset, and the
    // server's close_notify then end this process with SIGPIPE.
    SSL_CTX_set_num_tickets(server.get(), 0);
    test::TlsEchoServer echo(server.get());
    Tunnel a = tunnel("", true);
    a.Connect.Port = echo.port();
    a.Connect.Certs = std::vector<CertKeyPair>{{"bad.pem", "bad.key", client->certPem, backend->keyPem, ""},
                                               {"c.pem", "c.key", client->certPem, client->keyPem, ""}};
    a.Connect.CACerts->insert(a.Connect.CACerts->begin(), "junk.pem");
    a.Connect.CADatas->insert(a.Connect.CADatas->begin(), {"junk.pem", "no certificate"});
    Tunnel b = a;
    b.Listen.Port = 1001;

    auto expected = [&](const Tunnel& t) {
        test::CaptureStderr err;
        Warn(true, "Failed to load client certificate and private key: %s - %d.", {t.Name(), 0},
             X509KeyPair(client->certPem, backend->keyPem, "").err());
        Warn(true, "Falied to load CA certificate file: %s.", {"junk.pem"});
        return err.text();
    };
    std::string want = expected(a) + expected(b) + expected(a) + expected(a);
    ASSERT_NE(want.find("<127.0.0.1:1001 -> "), std::string::npos);

    asio::io_context loop;
    test::CaptureStderr err;
    const BackendTls sideA = prepareBackendTls(a), sideB = prepareBackendTls(b);
    ASSERT_TRUE(sideA && sideB);
    EXPECT_EQ(err.text(), "") << "building them, as a tunnel's start does, reports nothing";
    for (const auto& [t, side] : {std::pair{&a, &sideA}, {&b, &sideB}, {&a, &sideA}, {&a, &sideA}}) {
        auto dialled = test::RunOn(loop, dialBackend(*t, *side, std::nullopt, kReports));
        ASSERT_TRUE(dialled && *dialled) << (dialled ? dialled->error().text : "");
        std::visit([](auto& stream) { stream.close(); }, dialled->value());
    }
    EXPECT_EQ(err.text(), want);
}

TEST_F(BackendSide, APlainBackendHoldsNothing) {
    Tunnel t = tunnel("", true);
    t.Connect.ConnectTLS = false;
    EXPECT_EQ(prepareBackendTls(t), nullptr);
}

// A configuration follows the settings it is built from, whatever part of
// them differs from those of the one built before it.
TEST_F(BackendSide, AConfigurationFollowsEveryPartOfItsSettings) {
    Credential otherRoot = test::MakeRoot("other root");
    auto server = serverCtx(*backend, true);
    Tunnel t = tunnel("", true);
    t.Connect.Certs = std::vector<CertKeyPair>{{"c.pem", "c.key", client->certPem, client->keyPem, ""}};
    struct Step {
        const char* what;
        std::function<void(Tunnel&)> change;
        bool pass;
    };
    const Step steps[] = {
        {"as built", [](Tunnel&) {}, true},
        {"another client pair", [&](Tunnel& x) { (*x.Connect.Certs)[0].KeyPem = backend->keyPem; }, false},
        {"the pair back", [&](Tunnel& x) { (*x.Connect.Certs)[0].KeyPem = client->keyPem; }, true},
        {"another CA text", [&](Tunnel& x) { (*x.Connect.CADatas)[0].CertPem = otherRoot.certPem; }, false},
        {"the CA text back", [&](Tunnel& x) { (*x.Connect.CADatas)[0].CertPem = root->certPem; }, true},
        {"no CA file named", [](Tunnel& x) { x.Connect.CACerts.reset(); }, false},
        {"validation off", [](Tunnel& x) { x.Connect.ServerVerify = "skip"; }, true},
        {"a custom text no backend accepts", [](Tunnel& x) { x.Connect.Custom = "maxversion: tls1.0"; }, false},
        {"the custom text gone", [](Tunnel& x) { x.Connect.Custom = ""; }, true},
        {"validation on, the CA file back", [](Tunnel& x) {
             x.Connect.ServerVerify = "";
             x.Connect.CACerts = std::vector<std::string>{"root.pem"};
         }, true},
        {"a server name the certificate lacks", [](Tunnel& x) { x.Connect.ServerName = "elsewhere.test"; }, false},
    };
    test::CaptureStderr quiet;
    for (const auto& step : steps) {
        step.change(t);
        EXPECT_EQ(admits(t, server.get()), step.pass) << step.what;
    }
}

TEST_F(BackendSide, PinningComesAfterValidationAndUsesTheCaData) {
    auto server = serverCtx(*backend);
    Tunnel pinned = tunnel("cert", true);
    pinned.Connect.CADatas->push_back({"backend.pem", backend->certPem});
    EXPECT_TRUE(admits(pinned, server.get()));
    // The CA file's root validates the backend, but the backend did not send
    // it: it pins nothing.
    EXPECT_FALSE(admits(tunnel("cert", true), server.get()));
    // No CA file: the system store validates first and refuses.
    Tunnel noFile = tunnel("cert", false);
    noFile.Connect.CADatas = std::vector<CertItem>{{"backend.pem", backend->certPem}};
    EXPECT_FALSE(admits(noFile, server.get()));
}

// The backend proves it holds the key of its leaf only; the pin is tested on
// what it sent, a certificate above its leaf counting only through
// signatures, never on what validation took from the CA files.
TEST_F(BackendSide, APinPassesOnlyOnWhatTheBackendProved) {
    Credential pinned = test::MakeSelfSigned("pinned backend");
    Credential stranger = test::MakeSelfSigned("stranger");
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
        bool pass;
    };
    const Case cases[] = {
        {"the pinned leaf with its key", pinLeaf, &pinned, {}, true},
        {"a stranger", pinLeaf, &stranger, {}, false},
        {"a stranger with the pinned certificate appended", pinLeaf, &stranger, {&pinned}, false},
        {"a stranger naming the pinned CA, the CA appended", pinCa, &forged, {&ca}, false},
        {"a leaf with the pinned CA that signed it", pinCa, &caLeaf, {&ca}, true},
        // Validation finds no trusted root: only the intermediate is in the pool.
        {"a leaf with the pinned intermediate and its root", pinInter, &interLeaf, {&inter, &chainRoot}, false},
        // What was not sent was not proven, even where validation found it.
        {"a leaf of the pinned CA, sent alone", pinCa, &caLeaf, {}, false},
        // The CA validates both leaves; the pin admits the one it names.
        {"the pinned leaf under a trusted CA", pinCaLeaf, &caLeaf, {}, true},
        {"a second leaf of the pinned leaf's CA is refused", pinCaLeaf, &otherCaLeaf, {}, false},
    };
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (version == TLS1_3_VERSION ? ", TLS 1.3" : ", TLS 1.2"));
            Tunnel t = tunnel("cert", true);
            t.Connect.CADatas = c.pins;
            auto server = sendingCtx(*c.leaf, c.sent, version);
            EXPECT_EQ(admits(t, server.get()), c.pass);
        }
    }
}

// Without a CA file the system's store validates, and the pin stands beside
// it: a stranger that store trusts gains nothing by appending the pinned
// certificate. The store is read once per process and honours SSL_CERT_FILE,
// so this runs in a process of its own with a trust file of its own.
TEST_F(BackendSide, BesideTheSystemStoreAnAppendedPinGainsNothing) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(systemStoreOutcome()), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(BackendSide, TheFirstClientCertificateThatLoadsAndSuitsIsSent) {
    auto server = serverCtx(*backend, true);
    Tunnel t = tunnel("", true);
    EXPECT_FALSE(admits(t, server.get()));
    t.Connect.Certs = std::vector<CertKeyPair>{{"bad.pem", "bad.key", client->certPem, backend->keyPem, ""},
                                               {"c.pem", "c.key", client->certPem, client->keyPem, ""}};
    test::CaptureStderr err;
    EXPECT_TRUE(admits(t, server.get()));
    EXPECT_NE(err.text().find("private key: <127.0.0.1:1000 -> 127.0.0.1:2000> - 0."), std::string::npos);
}

TEST_F(BackendSide, HandshakeErrorsNameTheirCause) {
    auto server = serverCtx(*backend);
    Tunnel t = tunnel("", true);
    t.Connect.ServerName = "elsewhere.test";
    auto config = BuildClientTls(t.Connect);
    auto out = test::HandshakeInMemory(server.get(), config->context(), "",
                                       [&](SSL* ssl) { config->prepare(ssl); });
    EXPECT_EQ(out.clientVerifyResult, X509_V_ERR_HOSTNAME_MISMATCH);
    SSL* ssl = SSL_new(config->context());
    SSL_set_verify_result(ssl, X509_V_ERR_HOSTNAME_MISMATCH);
    EXPECT_EQ(config->handshakeError(ssl, {}), "TLS handshake failed: certificate verify failed: hostname mismatch");
    SSL_set_verify_result(ssl, X509_V_ERR_APPLICATION_VERIFICATION);
    EXPECT_EQ(config->handshakeError(ssl, {}), "Failed to verify server certificate");
    SSL_free(ssl);
}

// A backend that asks for a new handshake (TLS 1.2 HelloRequest) is refused.
TEST_F(BackendSide, RenegotiationRequestedByTheBackendIsRefused) {
    SslCtxPtr serverCtx(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(serverCtx.get(), backend->cert.get());
    SSL_CTX_use_PrivateKey(serverCtx.get(), backend->key.get());
    SSL_CTX_set_max_proto_version(serverCtx.get(), TLS1_2_VERSION);
    auto config = BuildClientTls(tunnel("skip", false).Connect);
    SSL* server = SSL_new(serverCtx.get());
    SSL* client = SSL_new(config->context());
    BIO *sbio, *cbio;
    BIO_new_bio_pair(&sbio, 0, &cbio, 0);
    SSL_set_bio(server, sbio, sbio);
    SSL_set_bio(client, cbio, cbio);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
    for (int i = 0; i < 10; ++i) {
        SSL_do_handshake(client);
        SSL_do_handshake(server);
    }
    ASSERT_TRUE(SSL_is_init_finished(client) && SSL_is_init_finished(server));
    ASSERT_EQ(SSL_renegotiate(server), 1);
    char byte;
    for (int i = 0; i < 10; ++i) {
        SSL_do_handshake(server);
        SSL_read(client, &byte, 1);
        SSL_read(server, &byte, 1);
    }
    EXPECT_TRUE(SSL_renegotiate_pending(server)) << "the new handshake took place";
    ERR_clear_error();
    SSL_free(server);
    SSL_free(client);
}

}  // namespace
}  // namespace halvorine
