/*
 * Scans the table in order, comparing exactly, so parseItem lowers the case first.
 */
#include "tunnel/tls/cipher_suites.h"

namespace halvorine {

std::optional<uint16_t> LookupCipherSuite(std::string_view name) {
    for (const auto& suite : cipherSuites) {
        if (suite.name == name) return suite.id;
    }
    return std::nullopt;
}

}  // namespace halvorine
