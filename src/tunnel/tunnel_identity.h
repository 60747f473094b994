// What the metrics show of a tunnel besides its counts, from its record.
#pragma once

#include "config/record.h"
#include "tunnel/telemetry/metrics_registry.h"

namespace halvorine {

// Its label, whether its clients handshake, its bounds, and when the
// certificates of each of its sides run out.
TunnelIdentity IdentityOf(const Tunnel& tunnel);

}  // namespace halvorine
