// Certificate pinning: the peer must present, somewhere in what it sent, a
// certificate that is byte for byte one configured for that side.
#pragma once

#include <string_view>
#include <vector>

#include "config/record.h"

namespace halvorine {

// True when one of peerCerts (DER, as the peer sent them) equals the decoded
// bytes of any PEM block of caDatas. The PEM texts are decoded at every call,
// so that the check always reflects the record. No certificate never passes.
bool verifyPinnedCerts(const std::vector<std::string_view>& peerCerts, const std::vector<CertItem>& caDatas);

}  // namespace halvorine
