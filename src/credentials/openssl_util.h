// Small helpers for calling OpenSSL from the credential code.
#pragma once

#include <string>

#include <openssl/crypto.h>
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

// Overwrites secret bytes before their memory is given back.
inline void Wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

class WipeOnExit {
public:
    explicit WipeOnExit(std::string& secret) : secret_(secret) {}
    ~WipeOnExit() { Wipe(secret_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& secret_;
};

}  // namespace halvorine
