/*
 * Carries ticket keys between tunnels as one 80-byte string. Context 0 is enough to read from,
 * since BuildServerTls gives every context the same keys.
 */
#include "tunnel/tls/ticket_keys.h"

#include <openssl/ssl.h>

#include "base/secret.h"

namespace halvorine {

namespace {

constexpr long kTicketKeysSize = 80;  // name, HMAC secret, AES key

}  // namespace

std::optional<std::string> TicketKeysOf(const ServerTls& tls) {
    std::string keys(kTicketKeysSize, '\0');
    if (SSL_CTX_get_tlsext_ticket_keys(tls.context(0), keys.data(), kTicketKeysSize) != 1) {
        Wipe(keys);
        return std::nullopt;
    }
    return keys;
}

bool SetTicketKeys(const ServerTls& tls, std::string_view keys) {
    if (keys.size() != kTicketKeysSize) return false;
    std::string copy(keys);  // OpenSSL's macro takes a pointer to modifiable bytes
    bool all = true;
    for (std::size_t i = 0; i < tls.contexts(); ++i) {
        // The call comes before && all, so a refusal by one context does not keep the later ones
        // from being set.
        all = SSL_CTX_set_tlsext_ticket_keys(tls.context(i), copy.data(), kTicketKeysSize) == 1 && all;
    }
    Wipe(copy);
    return all;
}

}  // namespace halvorine
