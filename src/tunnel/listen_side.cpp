#include "tunnel/listen_side.h"

#include <memory>

namespace halvorine {
namespace {

Result<ListenSide> tlsListenSide(const Tunnel& tunnel, StartFailure& failure, Reports reports, std::size_t loops) {
    Result<std::shared_ptr<ServerTls>> tls =
        BuildServerTls(std::make_shared<const Tunnel>(tunnel), reports, &failure, loops);
    if (!tls) return tls.error();
    return ListenSide{TlsListen{std::move(tls).value()}};
}

}  // namespace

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
