// A certificate chain with its private key, as OpenSSL objects.
#pragma once

#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "credentials/openssl_util.h"

namespace halvorine {

using X509Ptr = OpenSslPtr<X509, X509_free>;
using PKeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;

struct TlsCertificate {
    X509Ptr leaf;
    std::vector<X509Ptr> chain;  // the certificates after the leaf, in order
    PKeyPtr key;
};

}  // namespace halvorine
