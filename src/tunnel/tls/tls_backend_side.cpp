#include "tunnel/tls/tls_backend_side.h"

#include <asio/error.hpp>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "base/format.h"
#include "base/text_case.h"
#include "credentials/key_pair.h"
#include "tunnel/net/address.h"
#include "tunnel/net/deadline.h"
#include "tunnel/net/dialer.h"
#include "tunnel/tls/custom_settings.h"
#include "tunnel/tls/pinning.h"

namespace halvorine {

namespace {
constexpr const char* kPinFailed = "Failed to verify server certificate";
}

X509_STORE* SystemTrustStore() {
    static X509_STORE* const store = [] {
        X509_STORE* s = X509_STORE_new();
        X509_STORE_set_default_paths(s);
        ERR_clear_error();
        return s;
    }();
    return store;
}

// Loading a pair (an encrypted key decrypted), parsing the CA texts into a
// pool and decoding them for the pin cost far more than a handshake: some
// 30 ms a dial with the system's bundle as the CA file, against 2 ms with one
// certificate; a fresh context costs 0.16 ms more. All of it depends on the
// tunnel's record alone, so it is done once, when the tunnel starts; a dial
// repeats the warnings that loading found, as if it had loaded the texts
// itself.
struct ClientMaterial {
    std::vector<Result<TlsCertificate>> loaded;  // one per client pair, in order
    CertPool pool;                               // when validating with a CA file
    std::vector<std::string> pins;               // PinnedBlocks of the CA texts, when pinned
};

namespace {

std::shared_ptr<const ClientMaterial> LoadMaterial(const TCPConnect& connect, bool pool, bool pin) {
    auto material = std::make_shared<ClientMaterial>();
    for (const auto& pair : Items(connect.Certs)) {
        material->loaded.push_back(X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase));
    }
    if (pool) material->pool = BuildCertPool(Items(connect.CADatas));
    if (pin) material->pins = PinnedBlocks(Items(connect.CADatas));
    ERR_clear_error();
    return material;
}

}  // namespace

struct ClientCallbacks {
    static int verifyServer(X509_STORE_CTX* store, void* arg);
    static int chooseCertificate(SSL* ssl, void* arg);
};

// OpenSSL's own validation (chain and name), then, for "cert", the pin on
// what the backend sent.
int ClientCallbacks::verifyServer(X509_STORE_CTX* store, void* arg) {
    const auto* self = static_cast<const ClientTls*>(arg);
    if (X509_verify_cert(store) <= 0) return 0;
    if (self->pinned_) {
        if (!verifyPinnedPeer(store, self->material_->pins)) {
            X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
            return 0;
        }
    }
    return 1;
}

// With several client certificates, the first that suits what the backend
// asked for (its signature algorithms and key types); none when none suits.
int ClientCallbacks::chooseCertificate(SSL* ssl, void* arg) {
    const auto* self = static_cast<const ClientTls*>(arg);
    SSL_certs_clear(ssl);
    for (const TlsCertificate* cert : self->certs_) {
        STACK_OF(X509)* chain = sk_X509_new_null();
        for (const auto& c : cert->chain) sk_X509_push(chain, c.get());
        int flags = SSL_check_chain(ssl, cert->leaf.get(), cert->key.get(), chain);
        sk_X509_free(chain);
        if ((flags & CERT_PKEY_VALID) && UseCertificate(ssl, *cert)) break;
    }
    ERR_clear_error();
    return 1;
}

std::shared_ptr<const ClientTls> BuildClientTls(const TCPConnect& connect) {
    auto self = std::make_shared<ClientTls>();
    self->ctx_ = NewTlsContext(TlsRole::Client);
    if (!self->ctx_) return nullptr;
    SSL_CTX* ctx = self->ctx_.get();
    self->serverName_ = connect.ServerName.empty() ? connect.Addr : connect.ServerName;
    self->verify_ = connect.ServerVerify != "skip";
    self->pinned_ = connect.ServerVerify == "cert";

    bool pooled = self->verify_ && !Items(connect.CACerts).empty();
    self->material_ = LoadMaterial(connect, pooled, self->pinned_);
    const ClientMaterial& material = *self->material_;
    for (const auto& cert : material.loaded) {
        if (cert) self->certs_.push_back(&cert.value());
    }
    // The callbacks point at self, which every connection of the tunnel
    // holds, so a connection may outlive its dial.
    if (self->certs_.size() == 1) UseCertificate(ctx, *self->certs_.front());
    if (self->certs_.size() > 1) SSL_CTX_set_cert_cb(ctx, &ClientCallbacks::chooseCertificate, self.get());

    if (self->verify_) {
        SSL_CTX_set1_cert_store(ctx, pooled ? material.pool.store.get() : SystemTrustStore());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_cert_verify_callback(ctx, &ClientCallbacks::verifyServer, self.get());
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }

    // Validated before the tunnel builds this; the same text cannot fail here.
    (void)applyCustom(connect.Custom, ctx);
    ERR_clear_error();
    return self;
}

void ClientTls::warn(const Tunnel& tunnel, Reports reports) const {
    for (size_t i = 0; i < material_->loaded.size(); ++i) {
        if (material_->loaded[i]) continue;
        reports.warn("Failed to load client certificate and private key: %s - %d.",
             {tunnel.Name(), static_cast<int>(i)}, material_->loaded[i].err());
    }
    for (const auto& file : material_->pool.emptyFiles) WarnEmptyCaFile(reports, file);
}

Err ClientTls::prepare(SSL* ssl) const {
    bool ip = IsIpLiteral(serverName_);
    // A server name indication carries host names only.
    if (!ip && !serverName_.empty()) SSL_set_tlsext_host_name(ssl, serverName_.c_str());
    if (!verify_) return std::nullopt;
    // OpenSSL checks no name unless told; without one any valid certificate
    // of any host would pass.
    if (serverName_.empty()) return MakeError("no server name to verify the backend certificate against");
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, serverName_.c_str())
                : X509_VERIFY_PARAM_set1_host(param, serverName_.c_str(), serverName_.size());
    ERR_clear_error();
    if (ok != 1) return MakeError(Format("invalid server name %q", {serverName_}));
    return std::nullopt;
}

std::string ClientTls::handshakeError(SSL* ssl, const std::error_code& ec) const {
    long result = verify_ ? SSL_get_verify_result(ssl) : X509_V_OK;
    if (result == X509_V_ERR_APPLICATION_VERIFICATION) return kPinFailed;
    if (result != X509_V_OK) {
        return Format("TLS handshake failed: certificate verify failed: %s", {X509_verify_cert_error_string(result)});
    }
    if (ec == asio::error::eof) return "TLS handshake failed: connection closed by the backend";
    std::string text = ec.message();
    if (ec.category() == std::system_category()) text = LowerFirst(std::move(text));
    return "TLS handshake failed: " + text;
}

asio::awaitable<Result<TlsStream>> dialTlsBackend(const Tunnel& tunnel, const std::shared_ptr<const ClientTls>& config,
                                                  Deadline deadline, Reports reports) {
    // The configuration's warnings come first, then the dial.
    if (!config) co_return MakeError("cannot create a TLS context");
    config->warn(tunnel, reports);
    Result<TcpStream> tcp = co_await DialTcp(tunnel.Connect.Addr, tunnel.Connect.Port, deadline);
    if (!tcp) co_return tcp.error();
    TlsStream tls(std::move(tcp.value().socket()), config->context(), TlsStream::Role::Client);
    if (!tls.valid()) co_return MakeError("cannot create a TLS connection");
    if (Err err = config->prepare(tls.native())) {
        tls.close();
        co_return *err;
    }

    std::string address = AddressText(tunnel.Connect.Addr, tunnel.Connect.Port);
    // A deadline that passes first closes the stream, which fails the
    // suspended handshake at once.
    std::optional<std::error_code> handshake =
        co_await WithinDeadline(tls.handshake(), deadline, [&tls] { tls.close(); });
    if (!handshake) co_return TimeoutError(address);
    std::error_code ec = *handshake;
    if (ec) {
        Error error = MakeError(config->handshakeError(tls.native(), ec));
        if (error.text == kPinFailed) error.kind = ErrorKind::PinMismatch;
        tls.close();
        co_return error;
    }
    co_return std::move(tls);
}

}  // namespace halvorine
