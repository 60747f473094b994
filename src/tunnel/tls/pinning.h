// Certificate pinning: the peer must be vouched for by a certificate that is
// byte for byte one configured for that side.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "config/record.h"

namespace halvorine {

// True when a certificate of chain, the peer's certificates as it sent them
// (leaf first), vouches for the peer and equals the decoded bytes of a PEM
// block of caDatas. The peer proves it holds the key of its leaf only;
// anything else it sends is public bytes. So a later certificate counts only
// when each one from the leaf up to it was issued and signed by the next. A
// chain that validation built is not asked: it ends at a trust anchor from
// the same CA texts that hold the pins, and would let every certificate a
// pinned CA signed through. The PEM texts are decoded at every call, so that
// the check always reflects the record. No certificate never passes.
bool verifyPinnedCerts(const std::vector<std::string_view>& chain, const std::vector<CertItem>& caDatas);

// The decoded bytes of every PEM block of caDatas, in order: what
// verifyPinnedCerts compares, for a caller whose CA texts never change.
std::vector<std::string> PinnedBlocks(const std::vector<CertItem>& caDatas);

// verifyPinnedCerts on blocks that PinnedBlocks decoded.
bool verifyPinnedBlocks(const std::vector<std::string_view>& chain, const std::vector<std::string>& blocks);

// The check in a verification callback, on the certificates the peer sent,
// whether or not the library validated them.
bool verifyPinnedPeer(X509_STORE_CTX* store, const std::vector<CertItem>& caDatas);
bool verifyPinnedPeer(X509_STORE_CTX* store, const std::vector<std::string>& blocks);

}  // namespace halvorine
