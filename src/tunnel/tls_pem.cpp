/*
 * Walks the PEM blocks of a text held in memory, handing them one at a time to a callback, and
 * uses that walk to put the certificates among them into an X509 store. The callback steers the
 * walk: true goes on, false ends it. The views it receives point into buffers freed right after it
 * returns, so it must not keep them.
 */
#include "tunnel/tls_pem.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace halvorine {

void ForEachPemBlock(std::string_view text,
                     const std::function<bool(std::string_view, bool, std::string_view)>& fn) {
    if (text.empty()) return;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  BIO_free);
    if (!bio) return;
    for (size_t left = text.size(); left > 0;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        int ok = PEM_read_bio_ex(bio.get(), &name, &header, &data, &len, PEM_FLAG_EAY_COMPATIBLE);
        bool more = true;
        if (ok == 1) {
            more = fn(name, header != nullptr && header[0] != '\0',
                      std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(len)));
        } else if (ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE) {
            // No further BEGIN line. Other errors leave more set, so that a damaged block does not
            // hide the ones behind it.
            more = false;
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        ERR_clear_error();
        // A damaged block has been read past; stop only when nothing moved.
        size_t now = BIO_ctrl_pending(bio.get());
        if (!more || now >= left) break;
        left = now;
    }
}

int AddPemCertificates(X509_STORE* store, std::string_view text) {
    int added = 0;
    ForEachPemBlock(text, [&](std::string_view type, bool hasHeaders, std::string_view der) {
        if (type != "CERTIFICATE" || hasHeaders) return true;
        auto* p = reinterpret_cast<const unsigned char*>(der.data());
        // Moves p past the bytes it parsed, which the length comparison below relies on.
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        // Trailing bytes after the certificate make the block no certificate.
        if (cert != nullptr && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
            // A certificate already in the pool counts as added.
            X509_STORE_add_cert(store, cert);
            ++added;
        }
        // The store holds its own reference, so this one is released either way; null is accepted.
        X509_free(cert);
        ERR_clear_error();
        return true;
    });
    return added;
}

}  // namespace halvorine
