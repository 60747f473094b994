#include "tunnel/listener.h"

#include <memory>
#include <variant>

#include "tunnel/backend_side.h"
#include "tunnel/connection.h"
#include "tunnel/connection_bounds.h"
#include "tunnel/listen_side.h"
#include "tunnel/net/address.h"
#include "tunnel/net/loop_executor.h"

namespace halvorine {
namespace {

// Hands an accepted connection to its loop, under the value the slot holds
// now.
void serveAccepted(const ListeningTunnel& on, TcpSocket socket, const asio::ip::tcp::endpoint& peer,
                   std::size_t number, asio::io_context& loop) {
    std::shared_ptr<const RunningTunnel> tunnel = on.slot.current();
    Deadline handshakeBy = std::chrono::steady_clock::now() + tunnel->handshakeLimit;
    SetConnectionOptions(socket);
    ConnectionTrace trace = ConnectionTrace::acceptedNow(peer, tunnel->metrics.on(number));
    DrainList* drains = tunnel->drainsOn(number);
    tunnel->open->take();
    asio::awaitable<void> task = std::visit(
        [&, accepted = std::move(socket)](const auto& side) mutable {
            return handleConn(clientStream(side, std::move(accepted), number), tunnel, handshakeBy, tunnel->reports,
                              std::move(trace), drains);
        },
        tunnel->side);
    asio::co_spawn(loop, std::move(task), RethrowUnexpected{});
}

}  // namespace

ListeningTunnel::ListeningTunnel(asio::io_context::executor_type acceptLoop, const TCPListen& listen)
    : addr(listen.Addr),
      port(listen.Port),
      address(AddressText(listen.Addr, listen.Port)),
      open(std::make_shared<ConnectionSlots>(acceptLoop, std::nullopt)) {}

Result<std::shared_ptr<const RunningTunnel>> BuildRunningTunnel(
    std::shared_ptr<const Tunnel> record, StartFailure& failure, Reports reports, std::size_t loops,
    std::chrono::steady_clock::duration handshakeLimit, TunnelMetrics metrics, std::shared_ptr<ConnectionSlots> open,
    const SessionTickets& tickets) {
    Result<ListenSide> side = prepareListenSide(record, failure, reports, loops, tickets);
    if (!side) return side.error();
    BackendTls backend = prepareBackendTls(*record);
    // A limit below 1 was refused before the tunnel was built.
    std::optional<IdleLimit> idle;
    if (std::optional<std::chrono::seconds> quiet = IdleLimitOf(*record).value()) idle = IdleLimit{*quiet};
    auto drains = std::make_unique<DrainList[]>(loops);
    return std::make_shared<const RunningTunnel>(RunningTunnel{std::move(record), std::move(side).value(),
                                                               std::move(backend), handshakeLimit, idle,
                                                               std::move(metrics), reports, std::move(open),
                                                               std::move(drains)});
}

asio::awaitable<void> acceptLoop(std::shared_ptr<ListeningTunnel> on, EventLoops& loops) {
    TcpAcceptor& acceptor = *on->acceptor;
    LoopTimer pause(acceptor.get_executor());
    AcceptBackoff backoff;
    // Filled by the accept itself, which costs no system call of its own.
    asio::ip::tcp::endpoint peer;
    while (!on->stopped) {
        // Asked first: the wait is a coroutine, whose frame an accept below the
        // limit need not cost.
        if (on->open->full()) co_await on->open->waitForSlot();
        // Set by StopListening while the loop waited.
        // cppcheck-suppress knownConditionTrueFalse
        if (on->stopped) break;
        std::size_t number = loops.nextNumber();
        asio::io_context& loop = loops.at(number);
        auto [ec, socket] = co_await acceptor.async_accept(loop, peer, useTuple);
        if (ec) {
            // cppcheck-suppress knownConditionTrueFalse
            if (on->stopped) break;
            std::shared_ptr<const RunningTunnel> tunnel = on->slot.current();
            tunnel->reports.warn("Failed to build connect from client: %s.", {tunnel->record->Name()},
                                 NetError("accept", on->address, "accept4", ec));
            co_await backoff.pauseAfter(ec, pause);
            continue;
        }
        backoff.reset();
        serveAccepted(*on, std::move(socket), peer, number, loop);
    }
}

void StopListening(ListeningTunnel& on, EventLoops& loops) {
    on.stopped = true;
    on.listening.store(false, std::memory_order_relaxed);
    // The accept loop may wait for a slot: it looks again, and ends.
    on.open->relimit(std::nullopt, nullptr);
    if (!on.acceptor) return;
    TcpAcceptor& acceptor = *on.acceptor;
    std::error_code ec;
    acceptor.non_blocking(true, ec);
    asio::ip::tcp::endpoint peer;
    while (!ec) {
        std::size_t number = loops.nextNumber();
        asio::io_context& loop = loops.at(number);
        TcpSocket socket = acceptor.accept(loop, peer, ec);
        if (!ec) serveAccepted(on, std::move(socket), peer, number, loop);
    }
    acceptor.close(ec);
}

asio::awaitable<void> runTunnel(std::shared_ptr<ListeningTunnel> on, Tunnel tunnel, EventLoops& loops,
                                StartFailed failed, Reports reports, std::chrono::steady_clock::duration handshakeLimit,
                                TunnelMetrics metrics, std::shared_ptr<const TicketKeyRing> ring) {
    StartFailure failure = StartFailure::Listen;
    auto record = std::make_shared<const Tunnel>(std::move(tunnel));
    // A limit that is an error ended the process before it came here.
    std::optional<int32_t> limit = record->Listen.MaxConnections;
    Result<std::shared_ptr<const RunningTunnel>> running =
        BuildRunningTunnel(record, failure, reports, loops.size(), handshakeLimit, metrics, on->open,
                           SessionTickets{std::move(ring), nullptr});
    if (!running) {
        failed(*record, failure, running.error());
        co_return;
    }
    asio::io_context::executor_type loop = co_await LoopExecutor();
    Result<TcpAcceptor> acceptor = co_await ListenTcp(loop, record->Listen.Addr, record->Listen.Port);
    if (!acceptor) {
        failed(*record, failure, acceptor.error());
        co_return;
    }
    // Its start is over, whichever way a reload may have gone meanwhile.
    reports.listening();
    // A reload may have come meanwhile, and gone on without this tunnel or
    // listened on a socket handed to it.
    if (on->stopped || on->acceptor) co_return;
    metrics.listening();
    on->open->relimit(limit, metrics.limitWaits());
    on->acceptor.emplace(std::move(acceptor).value());
    on->slot.store(std::move(running).value());
    on->listening.store(true, std::memory_order_release);
    co_await acceptLoop(std::move(on), loops);
}

asio::awaitable<void> initTunnel(Tunnel tunnel, EventLoops& loops, StartFailed failed, Reports reports,
                                 std::chrono::steady_clock::duration handshakeLimit, TunnelMetrics metrics) {
    asio::io_context::executor_type loop = co_await LoopExecutor();
    auto on = std::make_shared<ListeningTunnel>(loop, tunnel.Listen);
    co_await runTunnel(std::move(on), std::move(tunnel), loops, std::move(failed), reports, handshakeLimit,
                       std::move(metrics));
}

}  // namespace halvorine
