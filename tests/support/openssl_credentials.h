// Certificates and keys made at test time with the openssl command, so that
// nothing secret or expiring is kept in the repository. One set per test
// program, made on first use.
#pragma once

#include <string>
#include <vector>

namespace halvorine::test {

// The pass phrase of every encrypted key of the set.
inline constexpr const char* kTestPassphrase = "test pass phrase";

// The five legacy PEM ciphers: the openssl option and the DEK-Info name.
struct LegacyCipherCase {
    const char* option;   // "-des3"
    const char* dekName;  // "DES-EDE3-CBC"
};
const std::vector<LegacyCipherCase>& LegacyCiphers();

// Files of the set, in Dir():
//   ca.key ca.pem                  P-256 CA, self-signed
//   rsa.key rsa.pk8 rsa.pem        RSA 2048 leaf: PKCS#1, PKCS#8, certificate
//   ec.key ec.pk8 ec.pem           P-256 leaf: SEC1, PKCS#8, certificate
//   ec-params.key                  SEC1 key behind its EC PARAMETERS block
//   ed.key ed.pem                  Ed25519 leaf (PKCS#8)
//   chain.pem                      rsa.pem followed by ca.pem
//   rsa-<option>.key               rsa.key encrypted with each legacy cipher
//   ec-aes256.key                  ec.key encrypted with AES-256-CBC
// Leaves are valid for localhost, 127.0.0.1 and ::1.
class TestCredentials {
public:
    static const TestCredentials& Get();

    const std::string& Dir() const { return dir_; }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string Text(const std::string& name) const;

private:
    TestCredentials();
    std::string dir_;
};

// Runs the openssl command in dir and returns its standard output; throws
// when it fails.
std::string OpenSsl(const std::vector<std::string>& args, const std::string& dir);

}  // namespace halvorine::test
