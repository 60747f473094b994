#include "tunnel/listen_side.h"

#include <memory>

namespace halvorine {
namespace {

Result<ListenSide> tlsListenSide(std::shared_ptr<const Tunnel> tunnel, StartFailure& failure, Reports reports,
                                 std::size_t loops, const SessionTickets& tickets) {
    Result<std::shared_ptr<ServerTls>> tls = BuildServerTls(std::move(tunnel), reports, &failure, loops, tickets);
    if (!tls) return tls.error();
    return ListenSide{TlsListen{std::move(tls).value()}};
}

}  // namespace

Result<ListenSide> prepareListenSide(const std::shared_ptr<const Tunnel>& tunnel, StartFailure& failure,
                                     Reports reports, std::size_t loops, const SessionTickets& tickets) {
    if (Err err = validateConnectSettings(*tunnel)) {
        failure = StartFailure::ConnectSettings;
        return *err;
    }
    if (!Items(tunnel->Listen.Certs).empty()) return tlsListenSide(tunnel, failure, reports, loops, tickets);
    return ListenSide{PlainListen{}};
}

}  // namespace halvorine
