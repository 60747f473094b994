// X.509 certificates from DER and PEM texts.
#pragma once

#include <string_view>
#include <vector>

#include "credentials/tls_certificate.h"

namespace halvorine {

// One DER certificate with nothing behind it, or null.
X509Ptr ParseCertificateDer(std::string_view der);

// The certificates a trust set takes from a PEM text: every CERTIFICATE
// block without headers that parses, in order; other blocks are passed over.
std::vector<X509Ptr> CertificatesFromPem(std::string_view pem);

}  // namespace halvorine
