// The metrics endpoint: GET /metrics over HTTP/1, one response per
// connection, served on an event loop of the engine.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "tunnel/net/acceptor.h"
#include "tunnel/telemetry/metrics_address.h"
#include "tunnel/telemetry/metrics_registry.h"
#include "tunnel/telemetry/reports.h"

namespace halvorine {

// How long a scraper has from its accept to send its request and take the
// whole response; it is closed then, however it is still sending.
inline constexpr std::chrono::steady_clock::duration kScrapeLimit = std::chrono::seconds(5);

// Scrape connections served at once, so that stalled scrapers hold a bounded
// number of descriptors, and the share of them one source may hold. A
// connection that gets no slot (ChooseScrapeSlot) is closed at once.
inline constexpr std::size_t kScrapersAtOnce = 8;
inline constexpr std::size_t kScrapersPerSource = 2;

// The endpoint's listening socket, which a reload that keeps the address
// keeps; used on the endpoint's loop only.
struct MetricsListener {
    MetricsAddress address;
    std::optional<TcpAcceptor> acceptor;  // none: listened on by serveMetrics
    bool stopped = false;
    // The scrape connections refused, on the accepting loop only; from those
    // of the process taken over from, when handed.
    ScrapeRefusals refused{};
};

// Answers every scrape connection of on's socket (listening on its address
// first when it has none), each as a task of its own on this loop, until
// StopMetrics; scrapes under way finish. Returns early only when it could
// not listen, after warning through reports.
asio::awaitable<void> serveMetrics(std::shared_ptr<MetricsListener> on, MetricsRegistry& registry, Reports reports,
                                   std::chrono::steady_clock::duration limit = kScrapeLimit);

// On the endpoint's loop: closes its socket, and its task ends.
void StopMetrics(MetricsListener& listener);

// Listens on address and answers every scrape connection, each as a task of
// its own on this loop, until the process ends. Returns only when it could
// not listen, after warning through reports.
asio::awaitable<void> serveMetrics(MetricsAddress address, MetricsRegistry& registry, Reports reports,
                                   std::chrono::steady_clock::duration limit = kScrapeLimit);

}  // namespace halvorine
