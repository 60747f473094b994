#include "tunnel/backend_side.h"

#include "tunnel/dialer.h"

namespace halvorine {

asio::awaitable<Result<BackendStream>> dialBackend(const Tunnel& tunnel, Deadline deadline, Reports reports) {
    if (tunnel.Connect.ConnectTLS) co_return co_await dialTlsBackend(tunnel, deadline, reports);
    Result<TcpStream> tcp = co_await DialTcp(tunnel.Connect.Addr, tunnel.Connect.Port, deadline);
    if (!tcp) co_return tcp.error();
    co_return BackendStream(std::move(tcp).value());
}

}  // namespace halvorine
