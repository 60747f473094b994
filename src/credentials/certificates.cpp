/*
 * Turns DER bytes and PEM text into OpenSSL certificate objects; blocks that do not parse are
 * dropped, so a caller notices bad PEM only by a shorter or empty list.
 */
#include "credentials/certificates.h"

#include "credentials/openssl_util.h"
#include "credentials/pem.h"

namespace halvorine {

X509Ptr ParseCertificateDer(std::string_view der) {
    OpenSslErrorScope errors;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const auto* end = p + der.size();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 moves p past what it parsed, so trailing bytes leave it short of end.
    if (cert && p != end) cert.reset();
    return cert;
}

std::vector<X509Ptr> CertificatesFromPem(std::string_view pem) {
    std::vector<X509Ptr> certs;
    for (const PemBlock& block : PemDecodeAll(pem)) {
        if (block.type != "CERTIFICATE" || !block.headers.empty()) continue;
        if (X509Ptr cert = ParseCertificateDer(block.bytes)) certs.push_back(std::move(cert));
    }
    return certs;
}

}  // namespace halvorine
