// A certificate chain with its private key, as OpenSSL objects.
#pragma once

#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace halvorine {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

struct TlsCertificate {
    X509Ptr leaf;
    std::vector<X509Ptr> chain;  // the certificates after the leaf, in order
    PKeyPtr key;
};

}  // namespace halvorine
