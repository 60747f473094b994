// Reading back the TLS facts of a PROXY v2 header's TLVs, to compare what a
// sender (ours, or haproxy) put there with what the handshake settled.
#pragma once

#include <optional>
#include <vector>

#include "tunnel/proxy/proxy_header.h"

namespace halvorine::test {

// The SSL TLV's client bits, verify field and sub-TLVs and the authority TLV,
// or nothing when there is no well-formed SSL TLV.
std::optional<ProxyTls> DecodeProxyTls(const std::vector<ProxyTlv>& tlvs);

}  // namespace halvorine::test
