// Small helpers for calling OpenSSL from the credential code.
#pragma once

#include <memory>

#include <openssl/err.h>

namespace halvorine {

// Empties OpenSSL's thread-local error queue when made and when gone, so that
// a failure inside one call never shows up in a later, unrelated one.
class OpenSslErrorScope {
public:
    OpenSslErrorScope() { ERR_clear_error(); }
    ~OpenSslErrorScope() { ERR_clear_error(); }
    OpenSslErrorScope(const OpenSslErrorScope&) = delete;
    OpenSslErrorScope& operator=(const OpenSslErrorScope&) = delete;
};

// Owns an OpenSSL object and frees it with the library's own function:
// OpenSslPtr<X509, X509_free>.
template <auto Free>
struct OpenSslFree {
    template <class T>
    void operator()(T* object) const {
        Free(object);
    }
};
template <class T, auto Free>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree<Free>>;

}  // namespace halvorine
