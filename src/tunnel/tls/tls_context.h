// What the listening and the backend side share in building their OpenSSL
// contexts: the defaults every context starts from, certificate pools from
// the record's CA texts, and the peer's certificates as it sent them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "config/record.h"
#include "credentials/tls_certificate.h"
#include "tunnel/telemetry/reports.h"
#include "tunnel/tls/openssl_ptr.h"

namespace halvorine {

enum class TlsRole { Server, Client };

// A context with OpenSSL's system defaults (Debian: TLS 1.2 at least,
// security level 2) and what every halvorine context adds: no renegotiation,
// no compression, the chain sent exactly as configured, buffers released
// when idle, and reading ahead. Servers issue one
// session ticket where OpenSSL would issue two, and keep no session cache, so
// that no lock is shared between handshakes. Null when OpenSSL fails.
SslCtxPtr NewTlsContext(TlsRole role);

// A pool of every certificate of items, and the CertFile of each item that
// yielded none, in order.
struct CertPool {
    X509StorePtr store;
    std::vector<std::string> emptyFiles;
};
CertPool BuildCertPool(const std::vector<CertItem>& items);

// The warning for a CA item that yielded no certificate.
void WarnEmptyCaFile(Reports reports, const std::string& file);

// BuildCertPool's pool, each item that yields none warned about and passed
// over.
X509StorePtr CertPoolFromItems(const std::vector<CertItem>& items, Reports reports);

// Installs the certificate, its chain and key; false when OpenSSL refuses.
bool UseCertificate(SSL_CTX* ctx, const TlsCertificate& cert);
bool UseCertificate(SSL* ssl, const TlsCertificate& cert);

// The peer's certificates in DER, in the order sent, leaf first, as the
// verification context holds them: the list that becomes
// SSL_get_peer_cert_chain (less the leaf on a server), which X509_verify_cert
// reads but never extends.
std::vector<std::string> PeerCertificates(X509_STORE_CTX* store);

// Whether text is an IPv4 or IPv6 address literal.
bool IsIpLiteral(std::string_view text);

}  // namespace halvorine
