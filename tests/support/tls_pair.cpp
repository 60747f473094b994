/*
 * Joins a server and a client SSL object through a pair of memory BIOs and drives both handshakes
 * by turns on one thread until both finish or one fails. One byte then goes each way, so that a
 * refusal arriving after the handshake is seen too. The outcome is read from the two objects
 * before they are freed.
 */
#include "support/tls_pair.h"

#include "support/tls_peer.h"

#include <openssl/err.h>

namespace halvorine::test {
namespace {

std::string commonName(X509* cert) {
    // No certificate and a subject without a CN both give an empty string: a failed lookup leaves
    // the zeroed buffer as it was.
    if (cert == nullptr) return "";
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    return buf;
}

}  // namespace

PairOutcome HandshakeInMemory(SSL_CTX* serverCtx, SSL_CTX* clientCtx, const std::string& sni,
                              const std::function<void(SSL*)>& prepareClient) {
    PairOutcome out;
    SSL* server = SSL_new(serverCtx);
    SSL* client = SSL_new(clientCtx);
    BIO *sbio = nullptr, *cbio = nullptr;
    BIO_new_bio_pair(&sbio, 0, &cbio, 0);
    // Each SSL object takes over its BIO here, so the SSL_free calls at the end release the pair
    // as well.
    SSL_set_bio(server, sbio, sbio);
    SSL_set_bio(client, cbio, cbio);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
    if (!sni.empty()) SSL_set_tlsext_host_name(client, sni.c_str());
    if (prepareClient) prepareClient(client);
    bool sdone = false, cdone = false, failed = false;
    // A plain TLS 1.3 handshake takes two rounds: hello and server flight, then the two Finished
    // messages. The bound of 100 ends a handshake that makes no headway.
    for (int round = 0; round < 100 && !(sdone && cdone) && !failed; ++round) {
        if (!cdone) {
            // SSL_get_error also looks at the thread's error queue, which both sides share: a
            // leftover entry would turn a mere WANT_READ into a failure.
            ERR_clear_error();
            int r = SSL_do_handshake(client);
            if (r == 1) cdone = true;
            else if (SSL_get_error(client, r) != SSL_ERROR_WANT_READ) {
                out.clientError = OpenSslErrors();
                failed = true;
            }
        }
        // The server still gets its turn in the round where the client failed, so it can read the
        // client's alert and report its own error.
        if (!sdone) {
            ERR_clear_error();
            int r = SSL_do_handshake(server);
            if (r == 1) sdone = true;
            else if (SSL_get_error(server, r) != SSL_ERROR_WANT_READ) {
                out.serverError = OpenSslErrors();
                failed = true;
            }
        }
    }
    // A TLS 1.3 server learns of a refused certificate only when it reads next.
    if (sdone && cdone && !failed) {
        char byte;
        SSL_write(client, "x", 1);
        ERR_clear_error();
        if (SSL_read(server, &byte, 1) != 1) {
            out.serverError = OpenSslErrors();
            failed = true;
        }
        // And a TLS 1.3 client learns of a refused client certificate likewise.
        SSL_write(server, "y", 1);
        ERR_clear_error();
        // This read also takes in the session tickets a TLS 1.3 server sends after its handshake,
        // without which the session kept below could not be resumed.
        if (!failed && SSL_read(client, &byte, 1) != 1) {
            out.clientError = OpenSslErrors();
            failed = true;
        }
    }
    // Let the client read the alert a failed server sent.
    if (failed && out.clientError.empty()) {
        char byte;
        ERR_clear_error();
        SSL_read(client, &byte, 1);
        out.clientError = OpenSslErrors();
    }
    out.ok = sdone && cdone && !failed;
    out.version = SSL_version(client);
    if (const SSL_CIPHER* c = SSL_get_current_cipher(client)) out.cipherId = SSL_CIPHER_get_protocol_id(c);
    const unsigned char* alpn = nullptr;
    unsigned alpnLen = 0;
    SSL_get0_alpn_selected(client, &alpn, &alpnLen);
    out.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLen);
    out.clientVerifyResult = SSL_get_verify_result(client);
    if (X509* peer = SSL_get0_peer_certificate(server)) out.peerSubjectAtServer = commonName(peer);
    if (X509* peer = SSL_get0_peer_certificate(client)) out.servedSubject = commonName(peer);
    out.resumed = SSL_session_reused(client) == 1;
    // get1 hands over a reference of its own, so the session outlives the client freed below.
    out.session.reset(SSL_get1_session(client), SSL_SESSION_free);
    // Freed without a close_notify, a connection leaves its session marked
    // as not to be resumed.
    if (out.ok) SSL_shutdown(client);
    SSL_free(server);
    SSL_free(client);
    return out;
}

}  // namespace halvorine::test
