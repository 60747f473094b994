// The metrics in the Prometheus text format (version 0.0.4).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/stderr_writer.h"
#include "tunnel/telemetry/metrics_counters.h"
#include "tunnel/telemetry/metrics_request.h"

namespace halvorine {

// The sides of a tunnel whose certificates run out: those it serves to its
// clients, those it presents to its backend, and those it trusts or pins on
// either side.
enum class CertificateSide : uint8_t { Listen, Connect, ListenCa, ConnectCa };

inline constexpr std::array kCertificateSides = {CertificateSide::Listen, CertificateSide::Connect,
                                                 CertificateSide::ListenCa, CertificateSide::ConnectCa};

constexpr std::string_view CertificateSideName(CertificateSide side) {
    switch (side) {
        case CertificateSide::Listen:
            return "listen";
        case CertificateSide::Connect:
            return "connect";
        case CertificateSide::ListenCa:
            return "listen-ca";
        case CertificateSide::ConnectCa:
            return "connect-ca";
    }
    return "listen";
}

// By side: the earliest notAfter among its certificates, in seconds since
// the epoch; none for a side without any.
using CertificateExpiry = std::array<std::optional<int64_t>, kCertificateSides.size()>;

// The engine's reloads.
struct ReloadSample {
    uint64_t succeeded = 0;
    uint64_t failed = 0;
    uint64_t generation = 1;
    double lastReloadSeconds = 0;  // since the epoch; the start's before any reload
};

// What one scrape shows of a tunnel: its label, whether its clients
// handshake, whether it listens, its connection bounds, and its counts
// summed over the loops.
struct TunnelSample {
    std::string label;
    bool tls = false;
    bool up = false;
    bool idleLimit = false;                   // whether its connections can end as idle
    std::optional<int32_t> maxConnections{};  // the tunnel's connection limit, if it has one
    uint64_t limitWaits = 0;                  // times the accept loop waited at it
    TunnelCounters counts{};
    CertificateExpiry expiry{};
};

// What the process shows; a figure the host would not tell is left out.
struct ProcessSample {
    std::optional<uint64_t> openFds{};
    std::optional<uint64_t> residentBytes{};
    std::size_t eventLoops = 0;
    std::optional<double> startTimeSeconds{};  // since the epoch
    std::optional<double> cpuSeconds{};        // user and system
    std::optional<uint64_t> maxFds{};          // the soft limit of open descriptors
    std::optional<uint64_t> virtualBytes{};
    ScrapeRefusals scrapesRefused{};           // by the metrics endpoint
};

// A label value as the format writes it: backslash, double quote and line
// feed escaped.
std::string EscapeLabelValue(std::string_view value);

// A number as the format writes one: the shortest text that reads back as
// the same double.
std::string SampleValue(double value);

// Every family, each with its help and type lines, and every series of each
// tunnel, zeros included, so that a rate has a start from the first scrape.
// Handshake series are shown for the tunnels whose clients handshake only,
// the connection limit's for the tunnels that have one (no family without),
// and the idle end for the tunnels with an idle limit.
// The reload figures and each tunnel's certificate expiry (a series per side
// that has certificates) come after the tunnels' counts.
std::string RenderMetrics(std::span<const TunnelSample> tunnels, const ProcessSample& process,
                          const ReloadSample& reloads = {});

// The family of the lines standard error dropped, by kind, every kind shown.
std::string RenderLogDropped(const DroppedLines& dropped);

}  // namespace halvorine
