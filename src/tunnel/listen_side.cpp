#include "tunnel/listen_side.h"

namespace halvorine {

Result<ListenSide> prepareListenSide(const Tunnel& tunnel) {
    if (tunnel.Connect.ConnectTLS) validateConnectSettings(tunnel);
    if (!Items(tunnel.Listen.Certs).empty()) return tlsListenSide(tunnel);
    return ListenSide{PlainListen{}};
}

}  // namespace halvorine
