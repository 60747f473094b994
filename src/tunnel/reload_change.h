// How a tunnel of a new record relates to the one listening on the same
// address and port: the rule of a reload's kept and changed.
#pragma once

#include "config/record.h"
#include "tunnel/reload.h"

namespace halvorine {

// Kept when the two differ at most in their certificates, keys, pass
// phrases and CA material (of either side), else Changed.
TunnelChange ChangeBetween(const Tunnel& running, const Tunnel& next);

}  // namespace halvorine
