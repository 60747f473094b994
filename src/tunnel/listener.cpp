#include "tunnel/listener.h"

#include <memory>
#include <sys/socket.h>
#include <variant>

#include "base/secret.h"
#include "tunnel/backend_side.h"
#include "tunnel/connection.h"
#include "tunnel/connection_bounds.h"
#include "tunnel/listen_side.h"
#include "tunnel/net/address.h"
#include "tunnel/net/loop_executor.h"
#include "tunnel/tls/ticket_keys.h"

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

Result<TcpAcceptor> AdoptListener(asio::io_context& accepting, int& fd, const std::string& address) {
    int listening = 0;
    int type = 0;
    socklen_t size = sizeof listening;
    sockaddr_storage own{};
    socklen_t ownSize = sizeof own;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0 ||
        (size = sizeof type, ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0) || type != SOCK_STREAM ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownSize) != 0 ||
        (own.ss_family != AF_INET && own.ss_family != AF_INET6)) {
        return MakeError("the socket handed for " + address + " is not a listening TCP socket");
    }
    TcpAcceptor acceptor(accepting.get_executor());
    std::error_code ec;
    acceptor.assign(own.ss_family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd, ec);
    if (ec) return MakeError("the socket handed for " + address + " cannot be used: " + ec.message());
    fd = -1;  // the acceptor's now
    return acceptor;
}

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
                                TunnelMetrics metrics, std::shared_ptr<const TicketKeyRing> ring,
                                std::optional<TcpAcceptor> handed, std::string ticketKeys) {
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
    if (!ticketKeys.empty()) {
        const auto* tls = std::get_if<TlsListen>(&running.value()->side);
        bool taken = tls != nullptr && SetTicketKeys(*tls->tls, ticketKeys);
        Wipe(ticketKeys);
        if (!taken && tls != nullptr) {
            failed(*record, StartFailure::Listen, MakeError("the session ticket keys handed over do not fit"));
            co_return;
        }
    }
    asio::io_context::executor_type loop = co_await LoopExecutor();
    Result<TcpAcceptor> acceptor = MakeError("not listening");
    if (handed) acceptor = std::move(*handed);
    else acceptor = co_await ListenTcp(loop, record->Listen.Addr, record->Listen.Port);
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
