#include "tunnel/tls/pinning.h"

#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "tunnel/tls/tls_context.h"
#include "tunnel/tls/tls_pem.h"

namespace halvorine {

namespace {

// The certificate, when der is exactly one.
X509Ptr Parse(std::string_view der) {
    const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* p = begin;
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert && p != begin + der.size()) cert.reset();
    return cert;
}

// Whether every certificate of chain below top was issued by the next one
// (names, key identifiers and key usage) and carries its signature.
bool SignedUpTo(const std::vector<std::string_view>& chain, size_t top) {
    X509Ptr subject = Parse(chain[0]);
    for (size_t i = 1; i <= top; ++i) {
        X509Ptr issuer = Parse(chain[i]);
        if (!subject || !issuer || X509_check_issued(issuer.get(), subject.get()) != X509_V_OK) return false;
        EVP_PKEY* key = X509_get0_pubkey(issuer.get());
        if (key == nullptr || X509_verify(subject.get(), key) != 1) return false;
        subject = std::move(issuer);
    }
    return true;
}

// The position of der in chain when it comes before nearest, else nearest.
size_t Nearer(const std::vector<std::string_view>& chain, std::string_view der, size_t nearest) {
    for (size_t i = 0; i < nearest; ++i) {
        if (chain[i] == der) return i;
    }
    return nearest;
}

// Whether the pinned certificate at nearest in chain (its size when none is)
// vouches for the peer.
bool Vouches(const std::vector<std::string_view>& chain, size_t nearest) {
    if (nearest == chain.size()) return false;
    if (nearest == 0) return true;
    // A failed signature leaves errors behind, which the handshake that
    // called this would take for its own.
    ERR_set_mark();
    bool signedUp = SignedUpTo(chain, nearest);
    ERR_pop_to_mark();
    return signedUp;
}

}  // namespace

// The pinned certificate nearest the leaf counts: one further up could only
// count through it.
bool verifyPinnedCerts(const std::vector<std::string_view>& chain, const std::vector<CertItem>& caDatas) {
    size_t nearest = chain.size();
    for (const auto& item : caDatas) {
        // The block's label is not looked at: only its bytes count.
        ForEachPemBlock(item.CertPem, [&](std::string_view, bool, std::string_view der) {
            nearest = Nearer(chain, der, nearest);
            return nearest > 0;
        });
        if (nearest == 0) break;
    }
    return Vouches(chain, nearest);
}

std::vector<std::string> PinnedBlocks(const std::vector<CertItem>& caDatas) {
    std::vector<std::string> blocks;
    for (const auto& item : caDatas) {
        ForEachPemBlock(item.CertPem, [&](std::string_view, bool, std::string_view der) {
            blocks.emplace_back(der);
            return true;
        });
    }
    return blocks;
}

bool verifyPinnedBlocks(const std::vector<std::string_view>& chain, const std::vector<std::string>& blocks) {
    size_t nearest = chain.size();
    for (const auto& der : blocks) {
        if ((nearest = Nearer(chain, der, nearest)) == 0) break;
    }
    return Vouches(chain, nearest);
}

bool verifyPinnedPeer(X509_STORE_CTX* store, const std::vector<CertItem>& caDatas) {
    std::vector<std::string> chain = PeerCertificates(store);
    std::vector<std::string_view> views(chain.begin(), chain.end());
    return verifyPinnedCerts(views, caDatas);
}

bool verifyPinnedPeer(X509_STORE_CTX* store, const std::vector<std::string>& blocks) {
    std::vector<std::string> chain = PeerCertificates(store);
    std::vector<std::string_view> views(chain.begin(), chain.end());
    return verifyPinnedBlocks(views, blocks);
}

}  // namespace halvorine
