/*
 * Checks the client-side TLS setup that BuildClientTls derives from a Tunnel, through handshakes
 * in memory, error strings and warnings captured from stderr. The cases vary the Connect fields of
 * a tunnel, build a config from it and, for the handshakes that validate, let prepare() set up the
 * SSL object first. Two private roots are in play, one behind the backend's certificate and one
 * behind the client's, so trust in one direction lends nothing to the other.
 */
#include "tunnel/tls_backend_side.h"

#include <gtest/gtest.h>

#include <openssl/err.h>

#include "base/options.h"
#include "support/capture_stderr.h"
#include "support/pki.h"
#include "support/tls_pair.h"

namespace halvorine {
namespace {

using test::Credential;

class BackendSide : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        options.Mono = true;
        // The roots come before their leaves because MakeLeaf needs the issuing credential.
        root = new Credential(test::MakeRoot("backend root"));
        backend = new Credential(test::MakeLeaf(*root, "backend"));
        clientRoot = new Credential(test::MakeRoot("client root"));
        client = new Credential(test::MakeLeaf(*clientRoot, "client"));
    }
    static void TearDownTestSuite() {
        for (auto* c : {root, backend, clientRoot, client}) delete c;
    }

    // Nothing connects to these addresses. They matter because they appear in the warnings, and
    // because Connect.Addr is the name checked when ServerName is empty. caFile fills in both the
    // file name and its contents, which validation needs together.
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
            // Without the FAIL_IF_NO_PEER_CERT flag the server would ask for a certificate but
            // still accept a client that sends none.
            SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
        return ctx;
    }

    // The result of prepare() is dropped and only the handshake's outcome counts. A case about an
    // error from prepare() has to call it directly.
    static bool admits(const Tunnel& t, SSL_CTX* server) {
        auto config = BuildClientTls(t);
        auto out = test::HandshakeInMemory(server, config->context(), "", [&](SSL* ssl) { config->prepare(ssl); });
        return out.ok;
    }

    static inline Credential *root, *backend, *clientRoot, *client;
};

TEST_F(BackendSide, ValidationIsOnUnlessExactlySkip) {
    auto server = serverCtx(*backend);
    EXPECT_FALSE(admits(tunnel("", false), server.get()));  // a private CA is not in the system store
    EXPECT_TRUE(admits(tunnel("", true), server.get()));
    EXPECT_TRUE(admits(tunnel("skip", false), server.get()));
    // Only the exact word turns validation off. Other spellings validate, and with no CA file the
    // private root is unknown, so the handshake fails.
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
    auto config = BuildClientTls(t);
    SSL* ssl = SSL_new(config->context());
    Err err = config->prepare(ssl);
    // Freed before the assertion, which would otherwise leak the object by returning early.
    SSL_free(ssl);
    ASSERT_TRUE(err);
}

TEST_F(BackendSide, SkipReadsNoCaDataAndTheWarningsComeAtEveryDial) {
    Tunnel t = tunnel("skip", false);
    t.Connect.CACerts = std::vector<std::string>{"junk.pem"};
    t.Connect.CADatas = std::vector<CertItem>{{"junk.pem", "no certificate"}};
    // The client's certificate with the backend's key: the two do not match, so the pair cannot be
    // loaded.
    t.Connect.Certs = std::vector<CertKeyPair>{{"c.pem", "c.key", client->certPem, backend->keyPem, ""}};
    {
        test::CaptureStderr err;
        BuildClientTls(t);
        // Looks only for the CA warning, matched by its exact text. If that message changes, this
        // string must follow, or the check would pass whatever was printed.
        EXPECT_EQ(err.text().find("Falied"), std::string::npos) << err.text();
    }
    t.Connect.ServerVerify = "";
    test::CaptureStderr err;
    BuildClientTls(t);
    BuildClientTls(t);
    std::string text = err.text();
    std::string pair = "WARNING: Failed to load client certificate and private key: <127.0.0.1:1000 -> 127.0.0.1:2000> - 0.\n";
    std::string ca = "WARNING: Falied to load CA certificate file: junk.pem.\n";
    ASSERT_NE(text.find(pair), std::string::npos) << text;
    // Searching again from just past the first match finds the second copy, one for each of the
    // two builds.
    EXPECT_NE(text.find(pair, text.find(pair) + 1), std::string::npos) << text;
    ASSERT_NE(text.find(ca), std::string::npos) << text;
    EXPECT_NE(text.find(ca, text.find(ca) + 1), std::string::npos) << text;
}

TEST_F(BackendSide, PinningComesAfterValidationAndUsesTheCaData) {
    auto server = serverCtx(*backend);
    Tunnel pinned = tunnel("cert", true);
    // Added to the CA data without a matching name in CACerts, so this entry acts as the pin while
    // root.pem validates the chain.
    pinned.Connect.CADatas->push_back({"backend.pem", backend->certPem});
    EXPECT_TRUE(admits(pinned, server.get()));
    // Valid chain, nothing pinned that was sent: the pin's own text.
    Tunnel unpinned = tunnel("cert", true);
    auto config = BuildClientTls(unpinned);
    auto out = test::HandshakeInMemory(server.get(), config->context(), "",
                                       [&](SSL* ssl) { config->prepare(ssl); });
    EXPECT_FALSE(out.ok);
    // The CA data holds only the root, and the server sends only its leaf, so nothing matches.
    // This code tells a refusal by the pin from a broken chain.
    EXPECT_EQ(out.clientVerifyResult, X509_V_ERR_APPLICATION_VERIFICATION);
    // No CA file: the system store validates first and refuses.
    Tunnel noFile = tunnel("cert", false);
    noFile.Connect.CADatas = std::vector<CertItem>{{"backend.pem", backend->certPem}};
    EXPECT_FALSE(admits(noFile, server.get()));
}

TEST_F(BackendSide, TheFirstClientCertificateThatLoadsAndSuitsIsSent) {
    auto server = serverCtx(*backend, true);
    Tunnel t = tunnel("", true);
    EXPECT_FALSE(admits(t, server.get()));
    // The first pair is mismatched and must be passed over with a warning; the second is the one
    // the server accepts.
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
    auto config = BuildClientTls(t);
    auto out = test::HandshakeInMemory(server.get(), config->context(), "",
                                       [&](SSL* ssl) { config->prepare(ssl); });
    EXPECT_EQ(out.clientVerifyResult, X509_V_ERR_HOSTNAME_MISMATCH);
    SSL* ssl = SSL_new(config->context());
    // No handshake runs on this object. Planting the verify result is enough to test which text
    // handshakeError picks for it.
    SSL_set_verify_result(ssl, X509_V_ERR_HOSTNAME_MISMATCH);
    EXPECT_EQ(config->handshakeError(ssl, {}), "TLS handshake failed: certificate verify failed: hostname mismatch");
    SSL_set_verify_result(ssl, X509_V_ERR_APPLICATION_VERIFICATION);
    EXPECT_EQ(config->handshakeError(ssl, {}), "Failed to verify server certificate");
    SSL_free(ssl);
}

// A backend that asks for a new handshake (TLS 1.2 HelloRequest) is refused.
TEST_F(BackendSide, RenegotiationRequestedByTheBackendIsRefused) {
    // This local context and the client below hide the fixture's members of the same names.
    SslCtxPtr serverCtx(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(serverCtx.get(), backend->cert.get());
    SSL_CTX_use_PrivateKey(serverCtx.get(), backend->key.get());
    // TLS 1.3 has no renegotiation, so the session must stay at 1.2 for the request to exist at
    // all.
    SSL_CTX_set_max_proto_version(serverCtx.get(), TLS1_2_VERSION);
    // prepare() is not called here, so the refusal has to come from the context itself.
    auto config = BuildClientTls(tunnel("skip", false));
    SSL* server = SSL_new(serverCtx.get());
    SSL* client = SSL_new(config->context());
    BIO *sbio, *cbio;
    BIO_new_bio_pair(&sbio, 0, &cbio, 0);
    // Passing the same BIO for reading and writing hands over one reference, so SSL_free releases
    // each end of the pair.
    SSL_set_bio(server, sbio, sbio);
    SSL_set_bio(client, cbio, cbio);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
    // Each call goes as far as the bytes in the pair allow and then returns. Ten rounds are more
    // than a full handshake needs.
    for (int i = 0; i < 10; ++i) {
        SSL_do_handshake(client);
        SSL_do_handshake(server);
    }
    ASSERT_TRUE(SSL_is_init_finished(client) && SSL_is_init_finished(server));
    // This only schedules the new handshake; the server's SSL_do_handshake in the loop below sends
    // the request.
    ASSERT_EQ(SSL_renegotiate(server), 1);
    char byte;
    for (int i = 0; i < 10; ++i) {
        SSL_do_handshake(server);
        // The client processes the request while reading, and the server's read then picks up
        // whatever it answered.
        SSL_read(client, &byte, 1);
        SSL_read(server, &byte, 1);
    }
    EXPECT_TRUE(SSL_renegotiate_pending(server)) << "the new handshake took place";
    // The refused attempts may leave entries in this thread's OpenSSL error queue, where a later
    // test could mistake them for its own.
    ERR_clear_error();
    SSL_free(server);
    SSL_free(client);
}

}  // namespace
}  // namespace halvorine
