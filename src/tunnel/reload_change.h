// How a tunnel of a new record relates to the one listening on the same
// address and port: the rule of a reload's kept and changed.
#pragma once

#include "config/record.h"
#include "tunnel/reload.h"

namespace halvorine {

// Kept when the two differ at most in their certificates, keys, pass
// phrases and CA material (of either side), else Changed.
TunnelChange ChangeBetween(const Tunnel& running, const Tunnel& next);

// Whether a tunnel added on next cannot listen beside the removed one on
// running without a gap: the same port, and one of the two is every address
// of the host (or of one family), so that one socket holds the other's place
// until it is closed.
bool OverlapsRemoved(const TCPListen& running, const TCPListen& next);

}  // namespace halvorine
