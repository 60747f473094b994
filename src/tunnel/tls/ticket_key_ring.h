// The session ticket keys of the configured file, shared by every TLS
// listening context of every tunnel, so that a ticket one instance issued
// resumes on every other instance holding the same file. Tunnels stay apart
// by their session id context, which a ticket carries.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "base/error.h"
#include "credentials/openssl_util.h"
#include "credentials/ticket_keys.h"

namespace halvorine {

class TicketKeyRing {
public:
    // Null when OpenSSL has no cipher for the keys.
    static std::shared_ptr<const TicketKeyRing> make(std::vector<TicketKey> keys);

    // The key that issues, the newest.
    const TicketKey& newest() const { return keys_.back(); }
    // The key of that name; null when none has it.
    const TicketKey* named(const unsigned char* name) const;
    EVP_CIPHER* cipher() const { return cipher_.get(); }

private:
    std::vector<TicketKey> keys_;
    OpenSslPtr<EVP_CIPHER, EVP_CIPHER_free> cipher_;
};

// Parses a file's text (file names it in the errors) into a ring.
Result<std::shared_ptr<const TicketKeyRing>> TicketKeyRingOf(std::string_view text, const std::string& file);

// Makes ctx issue its tickets under ring's newest key and open them under
// any of its keys; a ticket opened under an older one is renewed. ctx holds
// ring for as long as it lives. False when OpenSSL refuses.
bool UseTicketKeys(SSL_CTX* ctx, const std::shared_ptr<const TicketKeyRing>& ring);

}  // namespace halvorine
