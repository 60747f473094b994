/*
 * Writes the samples of one scrape as Prometheus text. RenderMetrics appends family after family
 * to one string, each begun by header and followed by its sample lines, so tunnels are walked once
 * per family and not once overall: the format wants the lines of a family together. Label values
 * pass through EscapeLabelValue and floating-point values through SampleValue, while integers are
 * printed directly. RenderLogDropped makes one more family, which the metrics server appends to
 * the body when it has those figures. Nothing here keeps state between scrapes.
 */
#include "tunnel/telemetry/metrics_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>

#include "base/version.h"

namespace halvorine {
namespace {

// Called once for a family, before its samples. The help text is not escaped, so it must hold no
// line break or backslash.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// name{tunnel="...",<more>} value
void line(std::string& out, std::string_view name, const TunnelSample& tunnel, std::string_view more,
          std::string_view value) {
    out += name;
    out += "{tunnel=\"";
    out += EscapeLabelValue(tunnel.label);
    out += '"';
    // What comes in more is written unchanged, so its values must be escaped already, as label
    // does; an empty one adds no comma.
    if (!more.empty()) {
        out += ',';
        out += more;
    }
    out += "} ";
    out += value;
    out += '\n';
}

// One name="value" pair without braces, fit for the more of line or for braces the caller writes
// itself.
std::string label(std::string_view name, std::string_view value) {
    return std::string(name) + "=\"" + EscapeLabelValue(value) + "\"";
}

using Count = std::function<uint64_t(const TunnelCounters&)>;

// A family with one line per tunnel, its value picked from the summed counts by count. With no
// tunnels the header stands alone.
void tunnelFamily(std::string& out, std::span<const TunnelSample> tunnels, std::string_view name,
                   std::string_view type, std::string_view help, const Count& count) {
    header(out, name, type, help);
    for (const TunnelSample& tunnel : tunnels) line(out, name, tunnel, "", std::to_string(count(tunnel.counts)));
}

// One tunnel's lines of a histogram family; the caller writes the header once, under the name
// without a suffix, before the first tunnel.
void histogramSeries(std::string& out, std::string_view name, const TunnelSample& tunnel,
                     const DurationHistogram& histogram) {
    std::string bucket = std::string(name) + "_bucket";
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kDurationBounds.size(); ++i) {
        // A bucket line tells how many durations were at most its bound, so the counts are added
        // up on the way: 2, 0 and 3 are shown as 2, 2 and 5.
        cumulative += histogram.counts[i];
        line(out, bucket, tunnel, label("le", SampleValue(kDurationBounds[i])), std::to_string(cumulative));
    }
    // The +Inf bucket and the _count line take the same figure, as the format requires them to be
    // equal.
    line(out, bucket, tunnel, "le=\"+Inf\"", std::to_string(histogram.count()));
    line(out, std::string(name) + "_sum", tunnel, "", SampleValue(histogram.sumSeconds));
    line(out, std::string(name) + "_count", tunnel, "", std::to_string(histogram.count()));
}

// A family of one sample without labels. The value comes as text, so the caller chooses between
// to_string and SampleValue.
void single(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            std::string_view value) {
    header(out, name, type, help);
    out += name;
    out += ' ';
    out += value;
    out += '\n';
}

// Shown only where a tunnel has the limit, so that a configuration without
// one scrapes as before.
void connectionLimitFamilies(std::string& out, std::span<const TunnelSample> tunnels) {
    // Tests whether a limit is set, not its value, so a limit of 0 would still be shown.
    if (std::none_of(tunnels.begin(), tunnels.end(), [](const TunnelSample& t) { return t.maxConnections; })) return;
    std::string_view limit = "halvorine_connections_limit";
    header(out, limit, "gauge", "Client connections served at once at most (max-connections).");
    for (const TunnelSample& tunnel : tunnels) {
        // Once some tunnel has a limit, those without one are left out of both families; a 0 would
        // read as a limit of none at once.
        if (tunnel.maxConnections) line(out, limit, tunnel, "", std::to_string(*tunnel.maxConnections));
    }
    std::string_view waits = "halvorine_connections_limit_waits_total";
    header(out, waits, "counter",
           "Times the accept loop stopped at the limit until a connection ended, the next clients waiting in the "
           "accept queue.");
    for (const TunnelSample& tunnel : tunnels) {
        if (tunnel.maxConnections) line(out, waits, tunnel, "", std::to_string(tunnel.limitWaits));
    }
}

// For whole numbers only; a gauge with a fraction goes through single with SampleValue.
void gauge(std::string& out, std::string_view name, std::string_view help, uint64_t value) {
    single(out, name, "gauge", help, std::to_string(value));
}

void reloadFamilies(std::string& out, std::span<const TunnelSample> tunnels, const ReloadSample& reloads) {
    std::string_view total = "halvorine_reloads_total";
    header(out, total, "counter", "Reloads of the configuration, by result.");
    // Written by hand because line would add a tunnel label, and reloads belong to the whole
    // process.
    out += total;
    out += "{result=\"success\"} " + std::to_string(reloads.succeeded) + '\n';
    out += total;
    out += "{result=\"failure\"} " + std::to_string(reloads.failed) + '\n';
    gauge(out, "halvorine_config_generation", "The configuration in force, counted from 1 at the start.",
          reloads.generation);
    single(out, "halvorine_last_reload_timestamp_seconds", "gauge",
           "When the configuration in force took effect (the start, before any reload), since unix epoch in seconds.",
           SampleValue(reloads.lastReloadSeconds));
    std::string_view expiry = "halvorine_certificate_expiry_timestamp_seconds";
    header(out, expiry, "gauge",
           "The earliest end of validity among the certificates a tunnel serves (listen), presents to its backend "
           "(connect) or trusts or pins (listen-ca, connect-ca), since unix epoch in seconds.");
    for (const TunnelSample& tunnel : tunnels) {
        for (CertificateSide side : kCertificateSides) {
            // The array is indexed by the side's enumerator. A side without a date gets no line,
            // since a 0 would read as a certificate that ended in 1970.
            const std::optional<int64_t>& notAfter = tunnel.expiry[static_cast<size_t>(side)];
            if (notAfter) line(out, expiry, tunnel, label("side", CertificateSideName(side)), std::to_string(*notAfter));
        }
    }
}

}  // namespace

// Escapes the three characters the format gives a meaning inside quotes, so a label cannot end its
// value or its line early: a"b becomes a\"b. Other bytes, those of UTF-8 included, are copied
// unchanged.
std::string EscapeLabelValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// The shortest text that reads back as the same double, in the spelling the format expects.
std::string SampleValue(double value) {
    // NaN and the infinities are handled first because to_chars would spell them its own way, such
    // as "inf" for "+Inf".
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    // Fixed notation where it stays short, as bucket bounds and sums of
    // seconds are read best; the exponent form beyond.
    double size = std::fabs(value);
    // Zero needs its own test, as it lies below 1e-4. So 0.0001 and 1700000000 are written in
    // plain digits, and 0.00001 as 1e-05.
    bool fixed = size == 0 || (size >= 1e-4 && size < 1e21);
    // Ample for both notations: below 1e21 a fixed number has at most 21 digits before the point,
    // and from 1e-4 up only three zeros after it before its up to 17 significant digits. So ec
    // needs no check.
    char text[64];
    auto [end, ec] =
        std::to_chars(text, text + sizeof text, value, fixed ? std::chars_format::fixed : std::chars_format::scientific);
    return std::string(text, end);
}

// The figures are taken as given: the tunnels are already summed over the loops, and no lock is
// needed here. Tunnel labels must differ from each other, or the same series would appear twice.
std::string RenderMetrics(std::span<const TunnelSample> tunnels, const ProcessSample& process,
                          const ReloadSample& reloads) {
    std::string out;
    std::string_view up = "halvorine_tunnel_up";
    header(out, up, "gauge", "1 while the tunnel listens, 0 while it does not (it failed to listen, or is starting).");
    for (const TunnelSample& tunnel : tunnels) line(out, up, tunnel, "", tunnel.up ? "1" : "0");
    tunnelFamily(out, tunnels, "halvorine_connections_accepted_total", "counter",
                  "Client connections accepted.", [](const TunnelCounters& c) { return c.accepted; });
    tunnelFamily(out, tunnels, "halvorine_connections_active", "gauge",
                  "Client connections accepted and not ended yet.",
                  [](const TunnelCounters& c) { return c.active(); });

    std::string_view ended = "halvorine_connections_ended_total";
    header(out, ended, "counter", "Client connections ended, by how they ended.");
    for (const TunnelSample& tunnel : tunnels) {
        for (ConnectionEnd end : kConnectionEnds) {
            // The idle reason is shown only for a tunnel with an idle limit; the other reasons are
            // shown even at 0, so that their series exist before the first such end.
            if (end == ConnectionEnd::Idle && !tunnel.idleLimit) continue;
            line(out, ended, tunnel, label("reason", EndName(end)),
                 std::to_string(tunnel.counts.ended[static_cast<size_t>(end)]));
        }
    }

    std::string_view bytes = "halvorine_relayed_bytes_total";
    header(out, bytes, "counter", "Bytes relayed, by the side that sent them.");
    for (const TunnelSample& tunnel : tunnels) {
        // The label pairs are fixed text with nothing to escape, so they are passed on without
        // label.
        line(out, bytes, tunnel, "from=\"client\"", std::to_string(tunnel.counts.bytesFromClient));
        line(out, bytes, tunnel, "from=\"backend\"", std::to_string(tunnel.counts.bytesFromBackend));
    }

    tunnelFamily(out, tunnels, "halvorine_dial_failures_total", "counter", "Backend dials that failed.",
                  [](const TunnelCounters& c) { return c.dialFailures; });
    std::string_view dial = "halvorine_dial_duration_seconds";
    header(out, dial, "histogram",
           "Time from the dial to a connected backend, TLS included, of the dials that connected.");
    for (const TunnelSample& tunnel : tunnels) histogramSeries(out, dial, tunnel, tunnel.counts.dialSeconds);

    std::string_view handshakes = "halvorine_tls_handshakes_total";
    header(out, handshakes, "counter", "Client TLS handshakes, by result.");
    for (const TunnelSample& tunnel : tunnels) {
        // A tunnel without TLS gets no handshake lines here or in the durations below, though both
        // headers are written even when no tunnel has TLS.
        if (!tunnel.tls) continue;
        for (HandshakeResult result : kHandshakeResults) {
            line(out, handshakes, tunnel, label("result", HandshakeResultName(result)),
                 std::to_string(tunnel.counts.handshakes[static_cast<size_t>(result)]));
        }
    }
    std::string_view handshake = "halvorine_tls_handshake_duration_seconds";
    header(out, handshake, "histogram", "Time of the client TLS handshakes that were done.");
    for (const TunnelSample& tunnel : tunnels) {
        if (tunnel.tls) histogramSeries(out, handshake, tunnel, tunnel.counts.handshakeSeconds);
    }

    connectionLimitFamilies(out, tunnels);
    reloadFamilies(out, tunnels, reloads);

    // Each process figure is optional, and one that is not set drops its whole family, header
    // included, so that a missing reading is not taken for a real 0.
    if (process.cpuSeconds) {
        single(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
               SampleValue(*process.cpuSeconds));
    }
    if (process.openFds) gauge(out, "process_open_fds", "Number of open file descriptors.", *process.openFds);
    if (process.maxFds) gauge(out, "process_max_fds", "Maximum number of open file descriptors.", *process.maxFds);
    if (process.virtualBytes) {
        gauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", *process.virtualBytes);
    }
    if (process.residentBytes) {
        gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.", *process.residentBytes);
    }
    if (process.startTimeSeconds) {
        single(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
               SampleValue(*process.startTimeSeconds));
    }
    gauge(out, "halvorine_event_loops", "Event loops that relay connections.", process.eventLoops);
    std::string_view build = "halvorine_build_info";
    header(out, build, "gauge", "The version of the running program, as the value's label; the value is 1.");
    out += build;
    out += "{version=\"";
    // Written without line or label, so the version text has to be escaped here.
    out += EscapeLabelValue(kVersionText);
    out += "\"} 1\n";

    std::string_view refused = "halvorine_scrapes_refused_total";
    header(out, refused, "counter", "Connections to the metrics endpoint that got no metrics, by why.");
    // Every reason gets a line, at 0 too, so a rate can be taken from the first refusal on. The
    // counts are indexed by the enumerator's value, as the metrics server does when it counts one.
    for (ScrapeRefusal why : kScrapeRefusals) {
        out += refused;
        out += "{reason=\"";
        out += ScrapeRefusalName(why);
        out += "\"} ";
        out += std::to_string(process.scrapesRefused[static_cast<size_t>(why)]);
        out += '\n';
    }
    return out;
}

// Returns whole lines, header included, so it can be put straight after the text of RenderMetrics,
// which ends with a line break. Each kind is shown, even when none of its lines was dropped.
std::string RenderLogDropped(const DroppedLines& dropped) {
    std::string out;
    std::string_view name = "halvorine_log_dropped_total";
    header(out, name, "counter", "Lines for standard error dropped because its reader did not keep up, by kind.");
    for (LineKind kind : kLineKinds) {
        out += name;
        out += '{';
        out += label("kind", LineKindName(kind));
        out += "} ";
        out += std::to_string(dropped[static_cast<size_t>(kind)]);
        out += '\n';
    }
    return out;
}

}  // namespace halvorine
