#include "tunnel/listener.h"

#include <memory>
#include <variant>

#include "tunnel/backend_side.h"
#include "tunnel/connection.h"
#include "tunnel/connection_slots.h"
#include "tunnel/listen_side.h"
#include "tunnel/net/acceptor.h"
#include "tunnel/net/address.h"
#include "tunnel/net/loop_executor.h"

namespace halvorine {
namespace {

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
