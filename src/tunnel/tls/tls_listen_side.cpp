#include "tunnel/tls/tls_listen_side.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include <asio/error.hpp>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "base/text_case.h"
#include "credentials/key_pair.h"
#include "tunnel/tls/custom_settings.h"
#include "tunnel/tls/pinning.h"

namespace halvorine {

ClientAuthMode ClientAuthModeOf(std::string_view clientAuth) {
    std::string mode = LowerAscii(clientAuth);
    if (mode == "request") return ClientAuthMode::Request;
    if (mode == "any") return ClientAuthMode::RequireAny;
    if (mode == "optional") return ClientAuthMode::VerifyIfGiven;
    if (mode == "required") return ClientAuthMode::RequireAndVerify;
    return ClientAuthMode::None;
}

int VerifyFlags(ClientAuthMode mode, bool pinned) {
    switch (mode) {
        case ClientAuthMode::None: return SSL_VERIFY_NONE;
        case ClientAuthMode::Request:
        case ClientAuthMode::VerifyIfGiven:
            return SSL_VERIFY_PEER | (pinned ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
        case ClientAuthMode::RequireAny:
        case ClientAuthMode::RequireAndVerify: return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    }
    return SSL_VERIFY_NONE;
}

bool ValidatesChain(ClientAuthMode mode) {
    return mode == ClientAuthMode::VerifyIfGiven || mode == ClientAuthMode::RequireAndVerify;
}

bool ChecksClients(const TCPListen& listen) {
    return ClientAuthModeOf(listen.ClientAuth) != ClientAuthMode::None || listen.ClientVerify == "cert";
}

Err validateConnectSettings(const Tunnel& tunnel) {
    if (!tunnel.Connect.ConnectTLS) return std::nullopt;
    SslCtxPtr scratch = NewTlsContext(TlsRole::Client);
    return applyCustom(tunnel.Connect.Custom, scratch.get());
}

struct ServerCallbacks {
    static int verifyClient(X509_STORE_CTX* store, void* arg);
    static int chooseCertificate(SSL* ssl, int* alert, void* arg);
};

namespace {

void freeRefused(void*, void* cert, CRYPTO_EX_DATA*, int, long, void*) { X509_free(static_cast<X509*>(cert)); }

int refusedIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeRefused);
    return index;
}

// Kept on the refusal path only, for the connection log to read at the end.
int refuse(X509_STORE_CTX* store) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    X509* cert = X509_STORE_CTX_get0_cert(store);
    if (ssl != nullptr && cert != nullptr && SSL_get_ex_data(ssl, refusedIndex()) == nullptr &&
        X509_up_ref(cert) == 1 && SSL_set_ex_data(ssl, refusedIndex(), cert) != 1) {
        X509_free(cert);
    }
    return 0;
}

}  // namespace

const X509* RefusedClientCertificate(const SSL* ssl) {
    return static_cast<const X509*>(SSL_get_ex_data(ssl, refusedIndex()));
}

// Replaces OpenSSL's chain validation for client certificates: the modes
// that do not validate admit any chain, and the pin, when set, is tested
// after whatever validation there is, on what the client sent.
int ServerCallbacks::verifyClient(X509_STORE_CTX* store, void* arg) {
    const auto* self = static_cast<const ServerTls*>(arg);
    if (self->validate_ && X509_verify_cert(store) <= 0) return refuse(store);
    if (self->pinned_) {
        if (!verifyPinnedPeer(store, Items(self->tunnel_->Listen.CADatas))) {
            // "Failed to verify client certificate": the handshake fails and,
            // on this side, nothing is reported.
            X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
            return refuse(store);
        }
    }
    return 1;
}

// The first certificate whose names match the server name the client asked
// for, else the first. Only installed with several certificates; the
// context itself holds the first.
int ServerCallbacks::chooseCertificate(SSL* ssl, int*, void* arg) {
    const auto* loop = static_cast<const ServerTls::Loop*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (name == nullptr) return SSL_TLSEXT_ERR_NOACK;
    for (size_t i = 0; i < loop->certs.size(); ++i) {
        X509* leaf = loop->certs[i].leaf.get();
        if (X509_check_host(leaf, name, 0, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) != 1) continue;
        if (i > 0) {
            // Clear first, or a certificate of another key type would stay
            // beside the one chosen.
            SSL_certs_clear(ssl);
            UseCertificate(ssl, loop->certs[i]);
        }
        return SSL_TLSEXT_ERR_OK;
    }
    ERR_clear_error();
    return SSL_TLSEXT_ERR_OK;
}

namespace {

// Calls use with every certificate the pool holds.
template <class Use>
void forEachCertificate(X509_STORE* pool, Use use) {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(pool);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509* c = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) use(c);
    }
}

// A pool of its own for another loop, holding the same certificates: the
// pool's lock is taken at every look-up of a client's issuer.
X509StorePtr CopyPool(X509_STORE* from) {
    X509StorePtr copy(X509_STORE_new());
    forEachCertificate(from, [&](X509* c) { X509_STORE_add_cert(copy.get(), c); });
    return copy;
}

// Tells clients which issuers the pool accepts, so they can choose.
void SendIssuerNames(SSL_CTX* ctx, X509_STORE* pool) {
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    forEachCertificate(pool, [&](X509* c) { sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c))); });
    SSL_CTX_set0_CA_list(ctx, names);
}

// The session ticket keys OpenSSL keeps: it draws a set for each context;
// every context of a tunnel takes the first one's, or those of the tunnel it
// replaces.
constexpr long kTicketKeysSize = 80;  // name, HMAC secret, AES key

// What a session's resumption must not skip: the client checks of the
// listening side. A ticket of a tunnel that checked otherwise is then taken
// as no ticket (a full handshake), though the keys carried over could open
// it.
std::array<unsigned char, SHA256_DIGEST_LENGTH> ChecksContext(const TCPListen& listen) {
    std::string checks = "halvorine\n" + NormalisedWord(listen.ClientAuth) + '\n' + NormalisedWord(listen.ClientVerify);
    for (const CertItem& item : Items(listen.CADatas)) checks += '\n' + item.CertPem;
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(checks.data()), checks.size(), digest.data());
    return digest;
}

}  // namespace

Result<std::shared_ptr<ServerTls>> BuildServerTls(std::shared_ptr<const Tunnel> tunnel, Reports reports,
                                                  StartFailure* failure, std::size_t loops,
                                                  const SessionTickets& tickets) {
    const TCPListen& listen = tunnel->Listen;
    auto self = std::make_shared<ServerTls>();
    self->tunnel_ = tunnel;
    ClientAuthMode mode = ClientAuthModeOf(listen.ClientAuth);
    self->validate_ = ValidatesChain(mode);
    self->pinned_ = listen.ClientVerify == "cert";

    // Loaded and warned about once, for the first loop; each other loop then
    // loads the pairs that loaded again, so that it signs with a key of its
    // own (an RSA key's blinding takes a lock per key), and copies the pool.
    auto& first = *self->loops_.emplace_back(std::make_unique<ServerTls::Loop>());
    std::vector<const CertKeyPair*> usable;
    for (const auto& pair : Items(listen.Certs)) {
        auto cert = X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
        if (!cert) {
            reports.warn("Failed to load server certificate: %s.", {pair.CertFile}, cert.err());
            continue;
        }
        first.certs.push_back(std::move(cert).value());
        usable.push_back(&pair);
    }
    for (std::size_t n = 1; n < loops; ++n) {
        auto& loop = *self->loops_.emplace_back(std::make_unique<ServerTls::Loop>());
        for (const CertKeyPair* pair : usable) {
            auto cert = X509KeyPair(pair->CertPem, pair->KeyPem, pair->Passphrase);
            if (cert) loop.certs.push_back(std::move(cert).value());
        }
    }
    X509StorePtr pool;
    if (!Items(listen.CADatas).empty()) pool = CertPoolFromItems(*listen.CADatas, reports);

    // Wiped however this returns.
    struct TicketKeys {
        unsigned char bytes[kTicketKeysSize];
        ~TicketKeys() { OPENSSL_cleanse(bytes, sizeof bytes); }
    } keys;
    unsigned char* ticketKeys = keys.bytes;
    // Read from a context the loops use: the keys are only read there.
    bool keysKnown = tickets.previous != nullptr &&
                     SSL_CTX_get_tlsext_ticket_keys(tickets.previous->context(0), ticketKeys, kTicketKeysSize) == 1;
    std::array<unsigned char, SHA256_DIGEST_LENGTH> checks = ChecksContext(listen);
    static_assert(checks.size() <= SSL_MAX_SID_CTX_LENGTH);
    for (std::size_t n = 0; n < self->loops_.size(); ++n) {
        ServerTls::Loop& loop = *self->loops_[n];
        loop.ctx = NewTlsContext(TlsRole::Server);
        if (!loop.ctx) return MakeError("cannot create a TLS context");
        SSL_CTX* ctx = loop.ctx.get();
        SSL_CTX_set_session_id_context(ctx, checks.data(), checks.size());

        SSL_CTX_set_verify(ctx, VerifyFlags(mode, self->pinned_), nullptr);
        SSL_CTX_set_cert_verify_callback(ctx, &ServerCallbacks::verifyClient, self.get());
        if (pool) {
            X509StorePtr own = CopyPool(pool.get());
            SendIssuerNames(ctx, own.get());
            SSL_CTX_set_cert_store(ctx, own.release());
        } else if (ValidatesChain(mode)) {
            SSL_CTX_set_default_verify_paths(ctx);
        }

        if (Err err = applyCustom(listen.Custom, ctx)) {
            if (failure != nullptr) *failure = StartFailure::ListenSettings;
            return *err;
        }

        if (loop.certs.empty()) return MakeError("no server certificate could be loaded");
        if (!UseCertificate(ctx, loop.certs.front())) return MakeError("the server certificate cannot be used");
        if (loop.certs.size() > 1) {
            SSL_CTX_set_tlsext_servername_callback(ctx, &ServerCallbacks::chooseCertificate);
            SSL_CTX_set_tlsext_servername_arg(ctx, &loop);
        }

        // Shared with a ring too, which then takes their place: a reload
        // that drops the ring goes back to them.
        int shared = n == 0 && !keysKnown ? SSL_CTX_get_tlsext_ticket_keys(ctx, ticketKeys, kTicketKeysSize)
                                        : SSL_CTX_set_tlsext_ticket_keys(ctx, ticketKeys, kTicketKeysSize);
        if (shared != 1) return MakeError("cannot share the session ticket keys");
        if (tickets.ring && !UseTicketKeys(ctx, tickets.ring)) return MakeError("cannot use the session ticket keys");
    }
    ERR_clear_error();
    return self;
}

void TellHandshakeFailure(const SSL* ssl, const std::error_code& ec, ConnectionTrace& trace) {
    long verified = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
    if (verified == X509_V_ERR_APPLICATION_VERIFICATION) {
        trace.fail(ConnectionEnd::PinMismatch, "the client certificate matches no pin");
    } else if (verified != X509_V_OK) {
        trace.fail(ConnectionEnd::ClientCertRefused, X509_verify_cert_error_string(verified));
    } else if (ec.category() == TlsCategory() &&
               ERR_GET_REASON(static_cast<unsigned long>(static_cast<unsigned>(ec.value()))) ==
                   SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
        // No certificate where one is needed is a certificate refused, not
        // a handshake that went wrong.
        trace.fail(ConnectionEnd::ClientCertRefused, ec.message());
    } else if (ec == asio::error::eof) {
        trace.fail(ConnectionEnd::HandshakeFailed, "connection closed by the client");
    } else if (ec.category() == std::system_category()) {
        trace.fail(ConnectionEnd::HandshakeFailed, LowerFirst(ec.message()));
    } else {
        trace.fail(ConnectionEnd::HandshakeFailed, ec.message());
    }
}

asio::awaitable<bool> acceptHandshake(TlsStream& client, const Deadline& deadline, ConnectionTrace* trace) {
    if (trace != nullptr) trace->handshakeTried = true;
    auto start = std::chrono::steady_clock::now();
    std::optional<std::error_code> ec =
        co_await WithinDeadline(client.handshake(), deadline, [&client] { client.close(); });
    if (trace != nullptr) {
        trace->handshake = ConnectionTrace::microsOf(std::chrono::steady_clock::now() - start);
        if (!ec) trace->end = ConnectionEnd::HandshakeTimedOut;
        else if (*ec) TellHandshakeFailure(client.native(), *ec, *trace);
    }
    co_return ec && !*ec;
}

}  // namespace halvorine
