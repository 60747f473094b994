// Certificate pinning: the peer must be vouched for by a certificate that is
// byte for byte one configured for that side.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "config/record.h"

namespace halvorine {

// Where the certificates of a check come from.
enum class PeerChain {
    Sent,      // as the peer sent them, leaf first; nothing validated them
    Verified,  // the chain the TLS library built and validated, leaf first
};

// True when a certificate of chain that vouches for the peer equals the
// decoded bytes of a PEM block of caDatas. The peer proves it holds the key
// of its leaf only; anything else it sends is public bytes. So in a sent
// chain a later certificate counts only when each one from the leaf up to it
// was issued and signed by the next. A verified chain counts whole: the
// library checked those links itself. The PEM texts are decoded at every
// call, so that the check always reflects the record. No certificate never
// passes.
bool verifyPinnedCerts(const std::vector<std::string_view>& chain, PeerChain origin,
                       const std::vector<CertItem>& caDatas);

// The decoded bytes of every PEM block of caDatas, in order: what
// verifyPinnedCerts compares, for a caller whose CA texts never change.
std::vector<std::string> PinnedBlocks(const std::vector<CertItem>& caDatas);

// verifyPinnedCerts on blocks that PinnedBlocks decoded.
bool verifyPinnedBlocks(const std::vector<std::string_view>& chain, PeerChain origin,
                        const std::vector<std::string>& blocks);

// The check in a verification callback: the chain the library built when it
// validated (origin Verified, after a successful X509_verify_cert), else the
// one the peer sent.
bool verifyPinnedPeer(X509_STORE_CTX* store, PeerChain origin, const std::vector<CertItem>& caDatas);
bool verifyPinnedPeer(X509_STORE_CTX* store, PeerChain origin, const std::vector<std::string>& blocks);

}  // namespace halvorine
