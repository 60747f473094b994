#include "tunnel/pinning.h"

#include <string>

#include "tunnel/tls_pem.h"

namespace halvorine {

bool verifyPinnedCerts(const std::vector<std::string_view>& peerCerts, const std::vector<CertItem>& caDatas) {
    if (peerCerts.empty()) return false;
    bool found = false;
    for (const auto& item : caDatas) {
        // The block's label is not looked at: only its bytes count.
        ForEachPemBlock(item.CertPem, [&](std::string_view, bool, std::string_view der) {
            for (auto cert : peerCerts) {
                if (cert == der) found = true;
            }
            return !found;
        });
        if (found) return true;
    }
    return false;
}

}  // namespace halvorine
