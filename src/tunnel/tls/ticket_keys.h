// The session ticket keys of a tunnel's server contexts, as a daemon that
// takes over from another carries them on: a ticket the old one issued then
// resumes on the new one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tunnel/tls/tls_listen_side.h"

namespace halvorine {

// The key material every context of tls uses now. Secret: the caller wipes it.
std::optional<std::string> TicketKeysOf(const ServerTls& tls);

// Gives every context of tls the key material keys, before any handshake
// uses them; false when it is not key material of this OpenSSL.
bool SetTicketKeys(const ServerTls& tls, std::string_view keys);

}  // namespace halvorine
