// A small certificate authority for tests: roots, intermediates and leaves
// made at run time with short validity, so that nothing secret or expiring
// lives in the repository.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace halvorine::test {

struct Credential {
    std::string certPem;  // this certificate alone
    std::string keyPem;   // its private key, unencrypted PKCS#8
    std::string der;      // this certificate in DER
    std::shared_ptr<X509> cert;
    std::shared_ptr<EVP_PKEY> key;
};

enum class KeyKind { EcP256, Rsa2048 };

// The names every local test server answers to.
const std::vector<std::string>& LocalNames();  // DNS:localhost, IP:127.0.0.1, IP:::1

Credential MakeRoot(const std::string& commonName, KeyKind kind = KeyKind::EcP256);
Credential MakeIntermediate(const Credential& issuer, const std::string& commonName);
// sans: "DNS:name" or "IP:address" entries. Usable as server and as client.
Credential MakeLeaf(const Credential& issuer, const std::string& commonName,
                    const std::vector<std::string>& sans = LocalNames(), KeyKind kind = KeyKind::EcP256);
// A self-signed end-entity certificate with the given names.
Credential MakeSelfSigned(const std::string& commonName, const std::vector<std::string>& sans = LocalNames(),
                          KeyKind kind = KeyKind::EcP256);
// A leaf that names issuer as its issuer (subject and key identifier) but is
// signed with its own key: what a stranger can make without the CA's key.
Credential MakeForgedLeaf(const Credential& issuer, const std::string& commonName,
                          const std::vector<std::string>& sans = LocalNames());
// A certificate with the same subject and key as other, signed anew (so its
// bytes differ).
Credential Reissue(const Credential& other, const std::vector<std::string>& sans = LocalNames());

// The key in the legacy encrypted PEM form (DEK-Info header).
std::string LegacyEncryptedKeyPem(const Credential& c, const std::string& passphrase);

// bytes in standard base64 with its padding, on one line.
std::string Base64(const std::string& bytes);

}  // namespace halvorine::test
