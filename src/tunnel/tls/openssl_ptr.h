// Owning pointers to the engine's OpenSSL objects, each freed by its own
// OpenSSL function.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "credentials/openssl_util.h"

namespace halvorine {

using SslPtr = OpenSslPtr<SSL, SSL_free>;
using SslCtxPtr = OpenSslPtr<SSL_CTX, SSL_CTX_free>;
using X509StorePtr = OpenSslPtr<X509_STORE, X509_STORE_free>;

}  // namespace halvorine
