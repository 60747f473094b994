// PEM text as the TLS sides read it: block by block, passing over what does
// not decode, and certificate pools filled from it.
#pragma once

#include <functional>
#include <string_view>

#include <openssl/x509.h>

namespace halvorine {

// Calls fn with the type label, whether the block has headers, and the
// decoded bytes of every block of text, in order. Text around blocks and
// blocks that do not decode are passed over. fn returns false to stop.
void ForEachPemBlock(std::string_view text,
                     const std::function<bool(std::string_view type, bool hasHeaders, std::string_view der)>& fn);

// Adds to store every block labelled CERTIFICATE, without headers, that
// parses as one X.509 certificate; returns how many were added.
int AddPemCertificates(X509_STORE* store, std::string_view text);

}  // namespace halvorine
