// Decryption of private keys in the legacy encrypted PEM form (RFC 1423 as
// OpenSSL writes it): "Proc-Type: 4,ENCRYPTED" and "DEK-Info: CIPHER,HEXIV"
// headers ahead of CBC-encrypted DER.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "credentials/pem.h"

namespace halvorine {

// The decrypted contents of block, which carries a DEK-Info header. The pass
// phrase is used as it is, also when empty. A wrong pass phrase gives the
// error of kind WrongPassphrase, whose text is kDecryptionPasswordIncorrect.
Result<std::string> DecryptLegacyPemBlock(const PemBlock& block, std::string_view passphrase);

}  // namespace halvorine
