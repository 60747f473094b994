/*
 * Checks the connect side before the certificates choose between TLS and plain, so its error is
 * the one reported when both sides are bad.
 */
#include "tunnel/listen_side.h"

namespace halvorine {

Result<ListenSide> prepareListenSide(const Tunnel& tunnel, StartFailure& failure, Reports reports,
                                     std::size_t loops) {
    if (Err err = validateConnectSettings(tunnel)) {
        failure = StartFailure::ConnectSettings;
        return *err;
    }
    if (!Items(tunnel.Listen.Certs).empty()) return tlsListenSide(tunnel, failure, reports, loops);
    return ListenSide{PlainListen{}};
}

}  // namespace halvorine
