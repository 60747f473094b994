#include "tunnel/tls/tls_context.h"

#include <arpa/inet.h>

#include <string>
#include <utility>

#include <openssl/err.h>

#include "tunnel/tls/tls_pem.h"

namespace halvorine {

SslCtxPtr NewTlsContext(TlsRole role) {
    SslCtxPtr ctx(SSL_CTX_new(role == TlsRole::Server ? TLS_server_method() : TLS_client_method()));
    if (!ctx) return ctx;
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_NO_AUTO_CHAIN);
    // Reading ahead takes in what the socket holds with one system call; the
    // buffer is released again once drained. It holds three full records and
    // the start of a fourth: a streaming direction's 32 KiB chunks are two
    // records each, and with room for only two and a bit, every other chunk
    // came out as the one record that completing the third had read, so that
    // each 48 KiB took two reads and two writes where 64 KiB now do.
    // A full record of TLS 1.2 AES-GCM, the largest of the AEAD ciphers'.
    constexpr size_t kFullRecord = SSL3_RT_HEADER_LENGTH + SSL3_RT_MAX_PLAIN_LENGTH + 24;
    SSL_CTX_set_read_ahead(ctx.get(), 1);
    SSL_CTX_set_default_read_buffer_len(ctx.get(), 3 * kFullRecord + 64);
    if (role == TlsRole::Server) {
        SSL_CTX_set_num_tickets(ctx.get(), 1);
        SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
        // Resuming a session with client certificates needs a context id.
        static constexpr unsigned char id[] = "halvorine";
        SSL_CTX_set_session_id_context(ctx.get(), id, sizeof id - 1);
    }
    return ctx;
}

CertPool BuildCertPool(const std::vector<CertItem>& items) {
    CertPool pool{X509StorePtr(X509_STORE_new()), {}};
    for (const auto& item : items) {
        if (AddPemCertificates(pool.store.get(), item.CertPem) == 0) pool.emptyFiles.push_back(item.CertFile);
    }
    return pool;
}

void WarnEmptyCaFile(Reports reports, const std::string& file) {
    reports.warn("Falied to load CA certificate file: %s.", {file});
}

X509StorePtr CertPoolFromItems(const std::vector<CertItem>& items, Reports reports) {
    CertPool pool = BuildCertPool(items);
    for (const auto& file : pool.emptyFiles) WarnEmptyCaFile(reports, file);
    return std::move(pool.store);
}

namespace {

struct ChainStack {
    STACK_OF(X509)* stack = sk_X509_new_null();
    explicit ChainStack(const TlsCertificate& cert) {
        for (const auto& c : cert.chain) sk_X509_push(stack, c.get());
    }
    ~ChainStack() { sk_X509_free(stack); }
};

void AppendDer(std::vector<std::string>& out, X509* cert) {
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    if (len > 0) out.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
}

}  // namespace

bool UseCertificate(SSL_CTX* ctx, const TlsCertificate& cert) {
    ChainStack chain(cert);
    bool ok = SSL_CTX_use_cert_and_key(ctx, cert.leaf.get(), cert.key.get(), chain.stack, 1) == 1;
    ERR_clear_error();
    return ok;
}

bool UseCertificate(SSL* ssl, const TlsCertificate& cert) {
    ChainStack chain(cert);
    bool ok = SSL_use_cert_and_key(ssl, cert.leaf.get(), cert.key.get(), chain.stack, 1) == 1;
    ERR_clear_error();
    return ok;
}

std::vector<std::string> PeerCertificates(X509_STORE_CTX* store) {
    std::vector<std::string> out;
    // For a handshake the untrusted list is the peer's list itself.
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
    if (sent != nullptr && sk_X509_num(sent) > 0) {
        for (int i = 0; i < sk_X509_num(sent); ++i) AppendDer(out, sk_X509_value(sent, i));
    } else if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
        AppendDer(out, leaf);
    }
    return out;
}

bool IsIpLiteral(std::string_view text) {
    std::string s(text);
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace halvorine
