#include "tunnel/net/acceptor.h"

#include <algorithm>

#include <asio/ip/v6_only.hpp>

#include "tunnel/net/address.h"
#include "tunnel/net/lookup.h"
#include "tunnel/net/tcp_stream.h"

namespace halvorine {
namespace {

Result<TcpAcceptor> listenOn(asio::io_context::executor_type loop, const asio::ip::tcp::endpoint& endpoint,
                             bool dualStack, const std::string& address) {
    TcpAcceptor acceptor(loop);
    std::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return NetError("listen", address, "socket", ec);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return NetError("listen", address, "setsockopt", ec);
    if (dualStack) {
        acceptor.set_option(asio::ip::v6_only(false), ec);
        if (ec) return NetError("listen", address, "setsockopt", ec);
    }
    acceptor.bind(endpoint, ec);
    if (ec) return NetError("listen", address, "bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return NetError("listen", address, "listen", ec);
    return acceptor;
}

bool outOfResources(std::error_code ec) {
    int code = Errno(ec);
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

}  // namespace

asio::awaitable<Result<TcpAcceptor>> ListenTcp(asio::io_context::executor_type loop, const std::string& host,
                                               int32_t port) {
    std::string address = AddressText(host, port);
    if (!ValidPort(port)) co_return InvalidPortError("listen", address);
    auto tcpPort = static_cast<uint16_t>(port);
    if (host.empty()) {
        Result<TcpAcceptor> both = listenOn(loop, {asio::ip::tcp::v6(), tcpPort}, true, address);
        // A host without IPv6 still listens on every IPv4 address.
        if (both || both.error().code != EAFNOSUPPORT) co_return both;
        co_return listenOn(loop, {asio::ip::tcp::v4(), tcpPort}, false, address);
    }
    Result<Addresses> addresses = co_await LookupHost(loop, host, std::nullopt);
    if (!addresses) co_return MakeError("listen tcp: " + addresses.error().text);
    const Addresses& all = addresses.value();
    auto chosen = std::find_if(all.begin(), all.end(), [](const asio::ip::address& a) { return a.is_v4(); });
    if (chosen == all.end()) chosen = all.begin();
    co_return listenOn(loop, {*chosen, tcpPort}, false, address);
}

std::chrono::milliseconds AcceptBackoff::afterFailure(std::error_code ec) {
    if (!outOfResources(ec)) return std::chrono::milliseconds(0);
    using std::chrono::milliseconds;
    pause_ = pause_.count() == 0 ? milliseconds(5) : std::min(pause_ * 2, milliseconds(1000));
    return pause_;
}

asio::awaitable<void> AcceptBackoff::pauseAfter(std::error_code ec, LoopTimer& timer) {
    std::chrono::milliseconds delay = afterFailure(ec);
    if (delay.count() == 0) co_return;
    timer.expires_after(delay);
    co_await timer.async_wait(useTuple);
}

}  // namespace halvorine
