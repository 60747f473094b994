#include "tunnel/metrics_server.h"

#include <array>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/write.hpp>

#include "tunnel/address.h"
#include "tunnel/deadline.h"
#include "tunnel/listener.h"
#include "tunnel/loop_executor.h"
#include "tunnel/metrics_process.h"
#include "tunnel/metrics_request.h"
#include "tunnel/relay.h"

namespace halvorine {
namespace {

constexpr std::size_t kDrainLimit = 8 * kScrapeRequestLimit;

// Reads until the request is judged, or the scraper stops sending (then
// Incomplete).
asio::awaitable<ScrapeRequest> readRequest(TcpSocket& socket) {
    std::string received;
    std::array<char, 2048> chunk{};
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), useTuple);
        // Bytes are appended and judged before ec is looked at. The text stays bounded: reading
        // goes on only below 8192 bytes, so it ends at 8191 + 2048 = 10239 at most.
        received.append(chunk.data(), n);
        ScrapeRequest request = ReadScrapeRequest(received);
        if (request != ScrapeRequest::Incomplete || ec) co_return request;
    }
}

// Reads and drops what the scraper still sends, up to a bound, until it
// closes: closing on unread bytes would reset the connection and could lose
// the answer on its way. A scraper that sends on past the bound is reset.
asio::awaitable<bool> drain(TcpSocket& socket) {
    std::array<char, 2048> chunk{};
    for (std::size_t dropped = 0; dropped < kDrainLimit;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), useTuple);
        // Any error ends the drain, the end of the stream included, which is how a scraper's close
        // shows itself.
        if (ec) co_return true;
        dropped += n;
    }
    co_return false;
}

asio::awaitable<bool> writeAll(TcpSocket& socket, const std::string& response) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(response), useTuple);
    co_return !ec;
}

void closeSocket(TcpSocket& socket) {
    std::error_code ignored;
    socket.close(ignored);
}

// serving counts this connection from its accept; the task frees its place
// when it ends.
asio::awaitable<void> answerScrape(TcpSocket socket, MetricsRegistry& registry, Reports reports, Deadline by,
                                   std::shared_ptr<std::size_t> serving) {
    struct Release {
        std::size_t& count;
        ~Release() { --count; }
    } release{*serving};
    std::optional<ScrapeRequest> request =
        co_await WithinDeadline(readRequest(socket), by, [&socket] { closeSocket(socket); });
    if (request && *request != ScrapeRequest::Incomplete) {
        std::string body;
        if (*request == ScrapeRequest::Metrics) {
            std::vector<TunnelSample> tunnels = co_await registry.gather();
            body = RenderMetrics(tunnels, SampleProcess(registry.loopCount()));
            if (std::optional<DroppedLines> dropped = reports.droppedLines()) body += RenderLogDropped(*dropped);
        }
        std::string response = ScrapeResponse(*request, body);
        std::optional<bool> written =
            co_await WithinDeadline(writeAll(socket, response), by, [&socket] { closeSocket(socket); });
        if (written && *written) {
            std::error_code ignored;
            socket.shutdown(TcpSocket::shutdown_send, ignored);
            co_await WithinDeadline(drain(socket), by, [&socket] { closeSocket(socket); });
        }
    }
    closeSocket(socket);
}

}  // namespace

asio::awaitable<void> serveMetrics(MetricsAddress address, MetricsRegistry& registry, Reports reports,
                                   std::chrono::steady_clock::duration limit) {
    asio::io_context::executor_type loop = co_await LoopExecutor();
    Result<TcpAcceptor> listening = co_await ListenTcp(loop, address.host, address.port);
    if (!listening) {
        reports.warn("Failed to start metrics: %s.", {AddressText(address.host, address.port)}, listening.error());
        co_return;
    }
    TcpAcceptor& acceptor = listening.value();
    auto serving = std::make_shared<std::size_t>(0);
    LoopTimer pause(loop);
    AcceptBackoff backoff;
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(useTuple);
        if (ec) {
            co_await backoff.pauseAfter(ec, pause);
            continue;
        }
        backoff.reset();
        if (*serving >= kScrapersAtOnce) {
            closeSocket(socket);
            continue;
        }
        ++*serving;
        Deadline by = std::chrono::steady_clock::now() + limit;
        asio::co_spawn(loop, answerScrape(std::move(socket), registry, reports, by, serving),
                       RethrowUnexpected{});
    }
}

}  // namespace halvorine
