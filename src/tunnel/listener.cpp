#include "tunnel/listener.h"

#include <memory>
#include <variant>

#include "tunnel/backend_side.h"
#include "tunnel/connection.h"
#include "tunnel/connection_bounds.h"
#include "tunnel/connection_slots.h"
#include "tunnel/listen_side.h"
#include "tunnel/net/acceptor.h"
#include "tunnel/net/address.h"
#include "tunnel/net/loop_executor.h"
#include "tunnel/running_tunnel.h"

namespace halvorine {
namespace {

asio::awaitable<void> acceptLoop(TcpAcceptor& acceptor, const TunnelSlot& running, const std::string& address,
                                 EventLoops& loops, Reports reports, std::shared_ptr<ConnectionSlots> slots) {
    LoopTimer pause(acceptor.get_executor());
    AcceptBackoff backoff;
    // Filled by the accept itself, which costs no system call of its own.
    asio::ip::tcp::endpoint peer;
    for (;;) {
        if (slots) co_await slots->waitForSlot();
        std::size_t number = loops.nextNumber();
        asio::io_context& loop = loops.at(number);
        auto [ec, socket] = co_await acceptor.async_accept(loop, peer, useTuple);
        std::shared_ptr<const RunningTunnel> tunnel = running.current();
        if (ec) {
            reports.warn("Failed to build connect from client: %s.", {tunnel->record->Name()},
                         NetError("accept", address, "accept4", ec));
            co_await backoff.pauseAfter(ec, pause);
            continue;
        }
        backoff.reset();
        Deadline handshakeBy = std::chrono::steady_clock::now() + tunnel->handshakeLimit;
        SetConnectionOptions(socket);
        ConnectionTrace trace = ConnectionTrace::acceptedNow(peer, tunnel->metrics.on(number));
        asio::awaitable<void> task = std::visit(
            [&, accepted = std::move(socket)](const auto& side) mutable {
                return handleConn(clientStream(side, std::move(accepted), number), tunnel, handshakeBy, reports,
                                  std::move(trace));
            },
            tunnel->side);
        if (slots) {
            slots->take();
            asio::co_spawn(loop, std::move(task), ReleaseSlot{slots});
        } else {
            asio::co_spawn(loop, std::move(task), RethrowUnexpected{});
        }
    }
}

// A tunnel that listens, and the value its connections run with.
struct Listening {
    TcpAcceptor acceptor;
    std::shared_ptr<const RunningTunnel> tunnel;
};

asio::awaitable<Result<Listening>> startListening(std::shared_ptr<const Tunnel> record, StartFailure& failure,
                                                  Reports reports, std::size_t loops,
                                                  std::chrono::steady_clock::duration handshakeLimit,
                                                  TunnelMetrics metrics) {
    Result<ListenSide> side = prepareListenSide(record, failure, reports, loops);
    if (!side) co_return side.error();
    asio::io_context::executor_type loop = co_await LoopExecutor();
    Result<TcpAcceptor> acceptor = co_await ListenTcp(loop, record->Listen.Addr, record->Listen.Port);
    if (!acceptor) co_return acceptor.error();
    // Once the connect side's settings are known good, and only for a tunnel
    // that listens.
    BackendTls backend = prepareBackendTls(*record);
    // A limit below 1 ended the process before the tunnel listened.
    std::optional<IdleLimit> idle;
    if (std::optional<std::chrono::seconds> quiet = IdleLimitOf(*record).value()) idle = IdleLimit{*quiet};
    auto tunnel = std::make_shared<const RunningTunnel>(RunningTunnel{
        std::move(record), std::move(side).value(), std::move(backend), handshakeLimit, idle, metrics});
    co_return Listening{std::move(acceptor).value(), std::move(tunnel)};
}

}  // namespace

asio::awaitable<void> initTunnel(Tunnel tunnel, EventLoops& loops, StartFailed failed, Reports reports,
                                 std::chrono::steady_clock::duration handshakeLimit, TunnelMetrics metrics) {
    StartFailure failure = StartFailure::Listen;
    auto record = std::make_shared<const Tunnel>(std::move(tunnel));
    Result<Listening> listening =
        co_await startListening(record, failure, reports, loops.size(), handshakeLimit, metrics);
    if (!listening) {
        failed(*record, failure, listening.error());
        co_return;
    }
    metrics.listening();
    reports.listening();
    Listening& on = listening.value();
    std::string address = AddressText(record->Listen.Addr, record->Listen.Port);
    // A limit that is an error ended the process before it came here.
    std::shared_ptr<ConnectionSlots> slots;
    if (record->Listen.MaxConnections) {
        slots = std::make_shared<ConnectionSlots>(on.acceptor.get_executor(), *record->Listen.MaxConnections,
                                                  metrics.limitWaits());
    }
    TunnelSlot running(std::move(on.tunnel));
    co_await acceptLoop(on.acceptor, running, address, loops, reports, slots);
}

}  // namespace halvorine
