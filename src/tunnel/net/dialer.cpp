#include "tunnel/net/dialer.h"

#include <optional>

#include <asio/this_coro.hpp>

#include "tunnel/net/address.h"
#include "tunnel/net/deadline.h"
#include "tunnel/net/loop_executor.h"

namespace halvorine {
namespace {

asio::awaitable<std::error_code> connect(TcpSocket& socket, asio::ip::tcp::endpoint endpoint) {
    auto [ec] = co_await socket.async_connect(endpoint, useTuple);
    co_return ec;
}

// One address: the connected socket, or the error of the attempt. A connect
// still pending at the deadline is abandoned by closing its socket; the caller
// tells that case from the others by the deadline having passed.
asio::awaitable<Result<TcpSocket>> connectOne(asio::io_context::executor_type loop,
                                              const asio::ip::tcp::endpoint& endpoint, const Deadline& deadline,
                                              const std::string& address) {
    TcpSocket socket(loop);
    std::error_code ec;
    socket.open(endpoint.protocol(), ec);
    // Non-blocking from the start, so that neither the connect nor the
    // stream made of the socket has to set it again.
    if (!ec) socket.non_blocking(true, ec);
    if (ec) co_return NetError("dial", EndpointText(endpoint), "socket", ec);
    std::optional<std::error_code> connected =
        co_await WithinDeadline(connect(socket, endpoint), deadline, [&socket] {
            std::error_code ignored;
            socket.close(ignored);
        });
    if (!connected) co_return TimeoutError(address);
    if (*connected) co_return NetError("dial", EndpointText(endpoint), "connect", *connected);
    co_return std::move(socket);
}

}  // namespace

asio::awaitable<Result<TcpStream>> DialTcp(const std::string& host, int32_t port, Deadline deadline,
                                           LookupFunction lookup) {
    std::string address = AddressText(host, port);
    if (Passed(deadline)) co_return TimeoutError(address);
    if (!ValidPort(port)) co_return InvalidPortError("dial", address);

    asio::io_context::executor_type loop = co_await LoopExecutor();
    Result<Addresses> addresses = co_await lookup(loop, host, deadline);
    if (!addresses) {
        if (Passed(deadline)) co_return TimeoutError(address);
        co_return MakeError("dial tcp: " + addresses.error().text);
    }

    Err first;
    for (const asio::ip::address& ip : addresses.value()) {
        asio::ip::tcp::endpoint endpoint(ip, static_cast<uint16_t>(port));
        Result<TcpSocket> socket = co_await connectOne(loop, endpoint, deadline, address);
        if (socket) {
            SetConnectionOptions(socket.value());
            co_return TcpStream(std::move(socket).value());
        }
        if (Passed(deadline)) co_return TimeoutError(address);
        if (!first) first = socket.error();
    }
    co_return *first;
}

}  // namespace halvorine
