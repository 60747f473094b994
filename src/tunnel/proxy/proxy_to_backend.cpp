/*
 * Gathers what a client's TLS handshake settled and picks the header encoder by version; the
 * version 1 header drops those details.
 */
#include "tunnel/proxy/proxy_to_backend.h"

#include <openssl/x509.h>

#include "tunnel/tls/tls_listen_side.h"

namespace halvorine {
namespace {

std::string commonName(X509* cert) {
    X509_NAME* subject = X509_get_subject_name(cert);
    // Searching from -1 finds the first common name when the subject has several.
    int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at < 0) return {};
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (length < 0) return {};
    std::string name(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
    // OpenSSL allocated the converted text, so it is freed once copied.
    OPENSSL_free(utf8);
    return name;
}

}  // namespace

ProxyTls ClientTlsDetails(SSL* ssl, const TCPListen& listen) {
    ProxyTls tls;
    tls.version = SSL_get_version(ssl);
    if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) tls.cipher = SSL_CIPHER_get_name(cipher);
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) tls.serverName = name;
    // The certificate is borrowed from ssl and must not be freed here.
    if (X509* cert = SSL_get0_peer_certificate(ssl)) {
        tls.commonName = commonName(cert);
        tls.certInSession = true;
        // A resumed session keeps the certificate of an earlier handshake, without the client
        // presenting it again.
        tls.certOnConnection = SSL_session_reused(ssl) == 0;
        bool checked = ValidatesChain(ClientAuthModeOf(listen.ClientAuth)) || listen.ClientVerify == "cert";
        tls.certVerified = checked && SSL_get_verify_result(ssl) == X509_V_OK;
    }
    return tls;
}

std::string BackendProxyHeader(int version, const ProxyAddresses& origin, const std::optional<ProxyTls>& tls) {
    // Any version but 1 gets the version 2 header, so callers must handle 0 beforehand.
    if (version == 1) return ProxyHeaderV1(origin);
    return ProxyHeaderV2(origin, tls);
}

}  // namespace halvorine
