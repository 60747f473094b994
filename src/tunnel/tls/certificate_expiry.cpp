/*
 * Folds each decodable certificate's notAfter into a running minimum that starts from the caller's
 * value, so calls can be chained over several texts.
 */
#include "tunnel/tls/certificate_expiry.h"

#include <algorithm>
#include <ctime>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "tunnel/tls/tls_pem.h"

namespace halvorine {

std::optional<int64_t> EarliestNotAfter(std::string_view text, std::optional<int64_t> earlier) {
    ForEachPemBlock(text, [&](std::string_view type, bool hasHeaders, std::string_view der) {
        if (type != "CERTIFICATE" || hasHeaders) return true;
        const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
        X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
        if (cert == nullptr) return true;
        std::tm when{};
        if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &when) == 1) {
            // timegm reads the fields as UTC; mktime would shift them by the local zone.
            auto seconds = static_cast<int64_t>(timegm(&when));
            earlier = earlier ? std::min(*earlier, seconds) : seconds;
        }
        X509_free(cert);
        return true;
    });
    // Failed decodes leave errors on the thread's queue, which a later OpenSSL call's check could
    // misread.
    ERR_clear_error();
    return earlier;
}

}  // namespace halvorine
