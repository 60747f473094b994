// Certificate and key PEM texts, with a pass phrase for a legacy encrypted
// key, to a certificate that TLS can present.
#pragma once

#include <string_view>

#include "base/error.h"
#include "credentials/tls_certificate.h"

namespace halvorine {

// The text of the error of kind WrongPassphrase, which the operator sees.
inline constexpr std::string_view kDecryptionPasswordIncorrect = "x509: decryption password incorrect";

Result<TlsCertificate> X509KeyPair(std::string_view certPem, std::string_view keyPem,
                                   std::string_view passphrase);

}  // namespace halvorine
