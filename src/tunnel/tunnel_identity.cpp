/*
 * Builds the identity of a tunnel from its settings, with one expiry slot per certificate side. A
 * slot is found by folding the side's certificates through EarliestNotAfter, which is handed the
 * value so far; an empty list leaves the slot unset.
 */
#include "tunnel/tunnel_identity.h"

#include "tunnel/tls/certificate_expiry.h"

namespace halvorine {
namespace {

std::optional<int64_t> pairsExpiry(const List<CertKeyPair>& pairs) {
    std::optional<int64_t> earliest;
    for (const CertKeyPair& pair : Items(pairs)) earliest = EarliestNotAfter(pair.CertPem, earliest);
    return earliest;
}

std::optional<int64_t> itemsExpiry(const List<CertItem>& items) {
    std::optional<int64_t> earliest;
    for (const CertItem& item : Items(items)) earliest = EarliestNotAfter(item.CertPem, earliest);
    return earliest;
}

}  // namespace

TunnelIdentity IdentityOf(const Tunnel& tunnel) {
    TunnelIdentity identity{tunnel.Name(), !Items(tunnel.Listen.Certs).empty(), tunnel.Listen.MaxConnections,
                            tunnel.IdleTimeout.has_value()};
    // Returns a reference, so the assignments below write into identity itself.
    auto side = [&](CertificateSide which) -> std::optional<int64_t>& {
        return identity.expiry[static_cast<std::size_t>(which)];
    };
    side(CertificateSide::Listen) = pairsExpiry(tunnel.Listen.Certs);
    side(CertificateSide::ListenCa) = itemsExpiry(tunnel.Listen.CADatas);
    // Without TLS to the backend both connect slots stay unset, even if certificates are
    // configured.
    if (tunnel.Connect.ConnectTLS) {
        side(CertificateSide::Connect) = pairsExpiry(tunnel.Connect.Certs);
        side(CertificateSide::ConnectCa) = itemsExpiry(tunnel.Connect.CADatas);
    }
    return identity;
}

}  // namespace halvorine
