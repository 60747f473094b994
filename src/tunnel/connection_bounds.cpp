#include "tunnel/connection_bounds.h"

#include <string>

namespace halvorine {

Result<std::optional<int32_t>> MaxConnectionsOf(const TCPListen& listen) {
    if (!listen.MaxConnections) return std::optional<int32_t>();
    if (*listen.MaxConnections < 1) {
        return MakeError("Invalid max-connections: " + std::to_string(*listen.MaxConnections));
    }
    return listen.MaxConnections;
}

Result<std::optional<std::chrono::seconds>> IdleLimitOf(const Tunnel& tunnel) {
    if (!tunnel.IdleTimeout) return std::optional<std::chrono::seconds>();
    if (*tunnel.IdleTimeout < 1) return MakeError("Invalid idle-timeout: " + std::to_string(*tunnel.IdleTimeout));
    return std::optional<std::chrono::seconds>(*tunnel.IdleTimeout);
}

}  // namespace halvorine
