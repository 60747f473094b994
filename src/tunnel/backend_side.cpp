#include "tunnel/backend_side.h"

#include "tunnel/net/dialer.h"
#include "tunnel/tls/tls_backend_side.h"

namespace halvorine {

BackendTls prepareBackendTls(const Tunnel& tunnel) {
    if (!tunnel.Connect.ConnectTLS) return nullptr;
    return BuildClientTls(tunnel.Connect);
}

asio::awaitable<Result<BackendStream>> dialBackend(const Tunnel& tunnel, const BackendTls& tls, Deadline deadline,
                                                   Reports reports) {
    if (tunnel.Connect.ConnectTLS) {
        Result<TlsStream> stream = co_await dialTlsBackend(tunnel, tls, deadline, reports);
        if (!stream) co_return stream.error();
        co_return BackendStream(std::move(stream).value());
    }
    Result<TcpStream> tcp = co_await DialTcp(tunnel.Connect.Addr, tunnel.Connect.Port, deadline);
    if (!tcp) co_return tcp.error();
    co_return BackendStream(std::move(tcp).value());
}

}  // namespace halvorine
