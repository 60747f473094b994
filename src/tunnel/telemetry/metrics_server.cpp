#include "tunnel/telemetry/metrics_server.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/write.hpp>

#include "tunnel/net/acceptor.h"
#include "tunnel/net/address.h"
#include "tunnel/net/deadline.h"
#include "tunnel/net/loop_executor.h"
#include "tunnel/net/rethrow_unexpected.h"
#include "tunnel/net/tcp_stream.h"
#include "tunnel/telemetry/metrics_process.h"
#include "tunnel/telemetry/metrics_request.h"
#include "tunnel/telemetry/metrics_slots.h"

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

// A scrape connection while it holds a slot.
struct Scrape {
    Scrape(TcpSocket connected, const ScrapeSource& from) : socket(std::move(connected)), slot{from} {}

    TcpSocket socket;
    HeldSlot slot;
    bool replaced = false;  // closed to give its slot to another
};

// The slots of an endpoint and what it refused, used on its loop only.
struct ScrapeSlots {
    explicit ScrapeSlots(std::shared_ptr<MetricsListener> listener) : on(std::move(listener)) {}

    std::vector<std::shared_ptr<Scrape>> held;  // oldest first
    std::shared_ptr<MetricsListener> on;        // which counts the refusals

    void refuse(ScrapeRefusal why) { ++on->refused[static_cast<std::size_t>(why)]; }
    const ScrapeRefusals& refused() const { return on->refused; }

    void release(const Scrape& scrape) {
        std::erase_if(held, [&](const std::shared_ptr<Scrape>& one) { return one.get() == &scrape; });
    }

    // Whether the connection from source may have a slot, closing the one it
    // replaces.
    bool admit(const ScrapeSource& source) {
        std::vector<HeldSlot> view;
        view.reserve(held.size());
        for (const auto& scrape : held) view.push_back(scrape->slot);
        SlotChoice choice = ChooseScrapeSlot(view, source, kScrapersAtOnce, kScrapersPerSource);
        if (choice.kind == SlotChoice::Refuse) return false;
        if (choice.kind == SlotChoice::Replace) {
            std::shared_ptr<Scrape> replaced = held[choice.replaced];
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(choice.replaced));
            // Its task finds its wait failed at once; it counts the refusal
            // if its request was still being read (one whose answer went out
            // whole was served).
            replaced->replaced = true;
            closeSocket(replaced->socket);
        }
        return true;
    }
};

// The task of one scrape connection: its request, the answer, and the wait
// for the scraper to close, all by the deadline. Its slot is freed when it
// ends, unless another connection took it before.
asio::awaitable<void> answerScrape(std::shared_ptr<Scrape> scrape, std::shared_ptr<ScrapeSlots> slots,
                                   MetricsRegistry& registry, Reports reports, Deadline by) {
    struct Release {
        ScrapeSlots& slots;
        const Scrape& scrape;
        ~Release() { slots.release(scrape); }
    } release{*slots, *scrape};
    TcpSocket& socket = scrape->socket;
    auto giveUp = [&socket] { closeSocket(socket); };
    std::optional<ScrapeRequest> request = co_await WithinDeadline(readRequest(socket), by, giveUp);
    if (scrape->replaced) {
        slots->refuse(ScrapeRefusal::Replaced);
    } else if (!request) {
        slots->refuse(ScrapeRefusal::TimedOut);
    } else if (*request == ScrapeRequest::Incomplete) {
        slots->refuse(ScrapeRefusal::Incomplete);
    } else {
        scrape->slot.replaceable = false;
        std::string body;
        if (*request == ScrapeRequest::Metrics) {
            std::vector<TunnelSample> tunnels = co_await registry.gather();
            body = RenderMetrics(tunnels, SampleProcess(registry.loopCount(), slots->refused()), registry.reloads());
            if (std::optional<DroppedLines> dropped = reports.droppedLines()) body += RenderLogDropped(*dropped);
        } else {
            slots->refuse(RefusalOf(*request));
        }
        std::string response = ScrapeResponse(*request, body);
        std::optional<bool> written = co_await WithinDeadline(writeAll(socket, response), by, giveUp);
        if (!written && *request == ScrapeRequest::Metrics) slots->refuse(ScrapeRefusal::TimedOut);
        if (written && *written) {
            scrape->slot.replaceable = true;
            std::error_code ignored;
            socket.shutdown(TcpSocket::shutdown_send, ignored);
            co_await WithinDeadline(drain(socket), by, giveUp);
        }
    }
    closeSocket(socket);
}

}  // namespace

asio::awaitable<void> serveMetrics(std::shared_ptr<MetricsListener> on, MetricsRegistry& registry, Reports reports,
                                   std::chrono::steady_clock::duration limit) {
    asio::io_context::executor_type loop = co_await LoopExecutor();
    if (!on->acceptor) {
        Result<TcpAcceptor> listening = co_await ListenTcp(loop, on->address.host, on->address.port);
        if (!listening) {
            reports.warn("Failed to start metrics: %s.", {AddressText(on->address.host, on->address.port)},
                         listening.error());
            co_return;
        }
        on->acceptor.emplace(std::move(listening).value());
    }
    TcpAcceptor& acceptor = *on->acceptor;
    auto slots = std::make_shared<ScrapeSlots>(on);
    LoopTimer pause(loop);
    AcceptBackoff backoff;
    asio::ip::tcp::endpoint peer;
    while (!on->stopped) {
        auto [ec, socket] = co_await acceptor.async_accept(peer, useTuple);
        // Set by StopMetrics while the accept waited.
        // cppcheck-suppress knownConditionTrueFalse
        if (on->stopped) break;
        if (ec) {
            co_await backoff.pauseAfter(ec, pause);
            continue;
        }
        backoff.reset();
        ScrapeSource source = ScrapeSourceOf(peer.address());
        if (!slots->admit(source)) {
            slots->refuse(ScrapeRefusal::Busy);
            closeSocket(socket);
            continue;
        }
        auto scrape = std::make_shared<Scrape>(std::move(socket), source);
        slots->held.push_back(scrape);
        Deadline by = std::chrono::steady_clock::now() + limit;
        asio::co_spawn(loop, answerScrape(std::move(scrape), slots, registry, reports, by), RethrowUnexpected{});
    }
}

asio::awaitable<void> serveMetrics(MetricsAddress address, MetricsRegistry& registry, Reports reports,
                                   std::chrono::steady_clock::duration limit) {
    // Named first: g++ 12 destroys a temporary of a co_await's operand twice.
    auto on = std::make_shared<MetricsListener>(MetricsListener{std::move(address), {}, false, {}});
    co_await serveMetrics(std::move(on), registry, reports, limit);
}

void StopMetrics(MetricsListener& listener) {
    listener.stopped = true;
    if (!listener.acceptor) return;
    std::error_code ignored;
    listener.acceptor->close(ignored);
}

}  // namespace halvorine
