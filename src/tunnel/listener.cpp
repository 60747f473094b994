#include "tunnel/listener.h"

#include <algorithm>
#include <memory>
#include <variant>

#include <asio/ip/v6_only.hpp>

#include "tunnel/address.h"
#include "tunnel/backend_side.h"
#include "tunnel/connection.h"
#include "tunnel/connection_slots.h"
#include "tunnel/listen_side.h"
#include "tunnel/lookup.h"
#include "tunnel/loop_executor.h"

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

template <class Side>
asio::awaitable<void> acceptLoop(TcpAcceptor& acceptor, const Side& side, std::shared_ptr<const Tunnel> tunnel,
                                 BackendTls backend, const std::string& address, EventLoops& loops,
                                 std::chrono::steady_clock::duration handshakeLimit, Reports reports,
                                 TunnelMetrics metrics, std::shared_ptr<ConnectionSlots> slots) {
    LoopTimer pause(acceptor.get_executor());
    AcceptBackoff backoff;
    // Filled by the accept itself, which costs no system call of its own.
    asio::ip::tcp::endpoint peer;
    for (;;) {
        if (slots) co_await slots->waitForSlot();
        std::size_t number = loops.nextNumber();
        asio::io_context& loop = loops.at(number);
        auto [ec, socket] = co_await acceptor.async_accept(loop, peer, useTuple);
        if (ec) {
            reports.warn("Failed to build connect from client: %s.", {tunnel->Name()},
                         NetError("accept", address, "accept4", ec));
            co_await backoff.pauseAfter(ec, pause);
            continue;
        }
        backoff.reset();
        Deadline handshakeBy = std::chrono::steady_clock::now() + handshakeLimit;
        SetConnectionOptions(socket);
        asio::awaitable<void> task = handleConn(clientStream(side, std::move(socket), number), tunnel, backend,
                                                handshakeBy, reports, ConnectionTrace::acceptedNow(peer, metrics.on(number)));
        if (slots) {
            slots->take();
            asio::co_spawn(loop, std::move(task), ReleaseSlot{slots});
        } else {
            asio::co_spawn(loop, std::move(task), RethrowUnexpected{});
        }
    }
}

struct Listening {
    ListenSide side;
    TcpAcceptor acceptor;
    BackendTls backend;
};

asio::awaitable<Result<Listening>> startListening(const Tunnel& tunnel, StartFailure& failure, Reports reports,
                                                  std::size_t loops) {
    Result<ListenSide> side = prepareListenSide(tunnel, failure, reports, loops);
    if (!side) co_return side.error();
    asio::io_context::executor_type loop = co_await LoopExecutor();
    Result<TcpAcceptor> acceptor = co_await ListenTcp(loop, tunnel.Listen.Addr, tunnel.Listen.Port);
    if (!acceptor) co_return acceptor.error();
    // Once the connect side's settings are known good, and only for a tunnel
    // that listens.
    BackendTls backend = prepareBackendTls(tunnel);
    co_return Listening{std::move(side).value(), std::move(acceptor).value(), std::move(backend)};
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

asio::awaitable<void> initTunnel(Tunnel tunnel, EventLoops& loops, StartFailed failed, Reports reports,
                                 std::chrono::steady_clock::duration handshakeLimit, TunnelMetrics metrics) {
    StartFailure failure = StartFailure::Listen;
    Result<Listening> listening = co_await startListening(tunnel, failure, reports, loops.size());
    if (!listening) {
        failed(tunnel, failure, listening.error());
        co_return;
    }
    metrics.listening();
    std::string address = AddressText(tunnel.Listen.Addr, tunnel.Listen.Port);
    auto shared = std::make_shared<const Tunnel>(std::move(tunnel));
    Listening& on = listening.value();
    // A limit that is an error ended the process before it came here.
    std::shared_ptr<ConnectionSlots> slots;
    if (shared->Listen.MaxConnections) {
        slots = std::make_shared<ConnectionSlots>(on.acceptor.get_executor(), *shared->Listen.MaxConnections,
                                                  metrics.limitWaits());
    }
    co_await std::visit(
        [&](const auto& side) {
            return acceptLoop(on.acceptor, side, shared, on.backend, address, loops, handshakeLimit, reports,
                              metrics, slots);
        },
        on.side);
}

}  // namespace halvorine
