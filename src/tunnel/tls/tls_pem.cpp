#include "tunnel/tls/tls_pem.h"

#include <openssl/err.h>

#include "credentials/certificates.h"
#include "credentials/pem.h"

namespace halvorine {

// The one PEM reader of the program serves here too, so that the TLS sides
// see exactly the blocks and certificates that credential resolution checked.
void ForEachPemBlock(std::string_view text,
                     const std::function<bool(std::string_view, bool, std::string_view)>& fn) {
    for (const PemBlock& block : PemDecodeAll(text)) {
        if (!fn(block.type, !block.headers.empty(), block.bytes)) return;
    }
}

int AddPemCertificates(X509_STORE* store, std::string_view text) {
    int added = 0;
    for (const X509Ptr& cert : CertificatesFromPem(text)) {
        // A certificate already in the pool counts as added.
        X509_STORE_add_cert(store, cert.get());
        ++added;
    }
    ERR_clear_error();
    return added;
}

}  // namespace halvorine
