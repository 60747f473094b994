/*
 * Judges a finished traffic run by comparing three accounts of it: the work done through a tunnel,
 * the daemon's scraped metrics and its parsed log. Scrape turns the metrics answer into a map,
 * CountsOf picks one tunnel's TunnelCounts out of it, and AddLine builds the same structure from
 * log lines. CheckTunnel then holds metrics to work and log to metrics, using AllowedEnds and
 * EndsFit where a kind of connection may end in more than one way. CheckHop compares chained
 * tunnels with each other. Disagreements come back as texts, so one run can report several.
 */
#include "stress/accounting.h"

#include <unistd.h>

#include <numeric>
#include <sstream>

#include "support/loopback.h"
#include "tunnel/telemetry/metrics_counters.h"

namespace halvorine::stress {
namespace {

// The enumerator's value serves both as bit position here and as index into the ended arrays, and
// EndsFit relies on the two agreeing. An end of value 3 gives the mask 8.
constexpr uint32_t bit(ConnectionEnd end) { return 1u << static_cast<unsigned>(end); }

// A reset is not a failure here, since it can cut a connection that was already relaying. An end
// added to the enumeration counts as a failure until it is listed, and AddLine then expects it to
// carry no bytes.
bool isFailure(ConnectionEnd end) {
    return end != ConnectionEnd::ClientClosed && end != ConnectionEnd::BackendClosed && end != ConnectionEnd::Reset;
}

std::string endsText(const std::array<uint64_t, kConnectionEnds.size()>& ended) {
    std::string text;
    for (ConnectionEnd end : kConnectionEnds) {
        uint64_t n = ended[static_cast<std::size_t>(end)];
        if (n == 0) continue;
        if (!text.empty()) text += ", ";
        text += std::string(EndName(end)) + " " + std::to_string(n);
    }
    return text.empty() ? "none" : text;
}

// Writes, for the kinds that occurred, the count and the set of ends allowed, as in "half-close 4
// -> {...}", so that a failed EndsFit can be worked out by hand from the message.
std::string kindsText(const std::array<uint64_t, kKinds>& kinds, const std::array<uint32_t, kKinds>& allowed) {
    std::string text;
    for (int k = 0; k < kKinds; ++k) {
        if (kinds[k] == 0) continue;
        if (!text.empty()) text += ", ";
        text += std::string(KindName(static_cast<Kind>(k))) + " " + std::to_string(kinds[k]) + " -> {";
        bool first = true;
        for (ConnectionEnd end : kConnectionEnds) {
            if (!(allowed[k] & bit(end))) continue;
            text += (first ? "" : " ") + std::string(EndName(end));
            first = false;
        }
        text += "}";
    }
    return text;
}

}  // namespace

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::ClientCloses: return "client closes";
        case Kind::BackendCloses: return "backend closes";
        case Kind::HalfClose: return "half-close";
        case Kind::ClientReset: return "client reset";
        case Kind::BackendReset: return "backend reset";
        case Kind::AbandonClose: return "abandoned with a close";
        case Kind::AbandonReset: return "abandoned with a reset";
    }
    return "?";
}

// The reset flag matters for Abandon alone, which splits into two kinds because a close and a
// reset may end differently in the daemon.
Kind KindOf(Pattern pattern, bool abandonWithReset) {
    switch (pattern) {
        case Pattern::ClientCloses: return Kind::ClientCloses;
        case Pattern::BackendCloses: return Kind::BackendCloses;
        case Pattern::HalfClose: return Kind::HalfClose;
        case Pattern::ClientReset: return Kind::ClientReset;
        case Pattern::BackendReset: return Kind::BackendReset;
        case Pattern::Abandon: return abandonWithReset ? Kind::AbandonReset : Kind::AbandonClose;
    }
    return Kind::ClientCloses;
}

uint32_t AllowedEnds(Role role, bool tlsClients, Kind kind) {
    using E = ConnectionEnd;
    // The side whose stream ended first names the end; the relay passes no
    // half-close on, so a half-close ends the connection as the client's.
    switch (kind) {
        case Kind::ClientCloses:
        case Kind::HalfClose: return bit(E::ClientClosed);
        case Kind::BackendCloses: return bit(E::BackendClosed);
        case Kind::ClientReset:
            // The outer tunnel closes its TLS dial in order, so the inner
            // one sees the client's reset as a close. A TLS listener may
            // find the reset taken by the write towards the client and then
            // read an end of stream without close_notify, which is a close.
            if (role == Role::Inner) return bit(E::ClientClosed);
            // The one case with two possible ends, and so the reason why EndsFit cannot simply
            // compare counts: 10 such resets may show as 7 resets and 3 client closes.
            return tlsClients ? bit(E::Reset) | bit(E::ClientClosed) : bit(E::Reset);
        case Kind::BackendReset:
            // Likewise the inner tunnel closes in order towards the outer.
            return role == Role::ThroughInner ? bit(E::BackendClosed) : bit(E::Reset);
        case Kind::AbandonClose:
        case Kind::AbandonReset:
            // The dial comes before the client's handshake: a TLS client
            // that leaves fails it, and the dialled inner tunnel is then
            // closed in order.
            if (role == Role::Inner) return bit(E::ClientClosed);
            // Must come after the test for Inner: an inner tunnel can have TLS clients too, but
            // its client is the outer tunnel, which completes its handshake whatever the tool's
            // client does.
            if (tlsClients) return bit(E::HandshakeFailed);
            return kind == Kind::AbandonClose ? bit(E::ClientClosed) : bit(E::Reset);
    }
    // An empty mask allows no end, so EndsFit rejects any connections of a kind that has no case
    // above.
    return 0;
}

// The sum takes the type of the initial value; a plain 0 would add up in int and cut large counts.
uint64_t TunnelCounts::endedTotal() const { return std::accumulate(ended.begin(), ended.end(), uint64_t{0}); }

// Counts the connections behind summaries as well, because AddLine adds their repeats to ended;
// the result can therefore exceed lines.
uint64_t LogTally::connections() const {
    uint64_t n = 0;
    for (const auto& [label, counts] : tunnels) n += counts.endedTotal();
    return n;
}

// Writes problem only on failure. A good answer without samples also gives an empty map, so an
// empty result alone does not tell a failure.
std::map<std::string, std::string> Scrape(int port, std::string* problem) {
    std::map<std::string, std::string> series;
    int fd = test::ConnectTo("127.0.0.1", port);
    if (fd < 0) {
        *problem = "cannot connect to the metrics port";
        return series;
    }
    test::SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    bool eof = false;
    std::string answer = test::ReceiveAll(fd, &eof);
    ::close(fd);
    // The first blank line ends the headers, and the 4 added below skips its two CRLF pairs.
    std::size_t body = answer.find("\r\n\r\n");
    if (!eof || !answer.starts_with("HTTP/1.1 200 ") || body == std::string::npos) {
        *problem = "the scrape was answered: " + answer.substr(0, answer.find('\r'));
        return series;
    }
    std::istringstream lines(answer.substr(body + 4));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // Splits at the last space, because a label value may hold spaces: a{b="c d"} 7 gives the
        // key a{b="c d"} and the value 7.
        std::size_t space = line.rfind(' ');
        if (space == std::string::npos || space == 0 || space + 1 == line.size()) {
            *problem = "a malformed sample line: " + line;
            // Drops the series read so far, so that a caller cannot take half a scrape for a whole
            // one.
            return {};
        }
        series[line.substr(0, space)] = line.substr(space + 1);
    }
    return series;
}

// Stops at the first series at fault, which is the one problem names; the fields read before it
// stay written in counts.
bool CountsOf(const std::map<std::string, std::string>& series, const std::string& label, bool tls,
              TunnelCounts* counts, std::string* problem) {
    auto get = [&](const std::string& name, const std::string& more, uint64_t& out) {
        // The key must match the exported text to the letter, with tunnel as the first label and
        // no space after the comma, as in name{tunnel="x",from="client"}.
        std::string key = name + "{tunnel=\"" + label + "\"" + (more.empty() ? "" : "," + more) + "}";
        auto found = series.find(key);
        // Digits only, since stoull stops quietly at the first other character and would read
        // 1e+06 as 1.
        if (found == series.end() || found->second.empty() ||
            found->second.find_first_not_of("0123456789") != std::string::npos) {
            *problem = found == series.end() ? "no series " + key : key + " is " + found->second;
            return false;
        }
        out = std::stoull(found->second);
        return true;
    };
    bool ok = get("halvorine_connections_accepted_total", "", counts->accepted) &&
              get("halvorine_connections_active", "", counts->active) &&
              get("halvorine_relayed_bytes_total", "from=\"client\"", counts->bytesFromClient) &&
              get("halvorine_relayed_bytes_total", "from=\"backend\"", counts->bytesFromBackend) &&
              get("halvorine_dial_failures_total", "", counts->dialFailures) &&
              get("halvorine_dial_duration_seconds_count", "", counts->dialsTimed);
    for (ConnectionEnd end : kConnectionEnds) {
        // The tunnels of the run have no idle limit, whose end is not shown.
        if (end == ConnectionEnd::Idle) continue;
        ok = ok && get("halvorine_connections_ended_total", "reason=\"" + std::string(EndName(end)) + "\"",
                       counts->ended[static_cast<std::size_t>(end)]);
    }
    if (tls) {
        for (HandshakeResult result : kHandshakeResults) {
            // Stays 0 once an earlier lookup has failed, so the addition below does no harm then.
            // Handshake counts are added up while the other fields are assigned, so counts must
            // come in with both handshake fields at zero.
            uint64_t n = 0;
            ok = ok && get("halvorine_tls_handshakes_total",
                           "result=\"" + std::string(HandshakeResultName(result)) + "\"", n);
            (result == HandshakeResult::Done ? counts->handshakesOk : counts->handshakeFailures) += n;
        }
    }
    return ok;
}

void AddLine(LogTally& tally, const LogLine& line, const std::vector<TunnelWork>& work,
             std::vector<std::string>& problems) {
    const TunnelWork* tunnel = nullptr;
    for (const TunnelWork& w : work) {
        if (w.label == line.tunnel) tunnel = &w;
    }
    // Checked before tally.tunnels is indexed, as that would create an entry for the unknown
    // label.
    if (tunnel == nullptr) {
        problems.push_back("a line of no tunnel: " + line.tunnel);
        return;
    }
    TunnelCounts& counts = tally.tunnels[line.tunnel];
    std::string name(EndName(line.end));
    if (line.summary) {
        ++tally.summaries;
        // A summary stands for several connections: three lines and a summary repeating 40 make 43
        // ends. It returns before the bytes and ports, so those come from connection lines only.
        counts.ended[static_cast<std::size_t>(line.end)] += line.repeated;
        return;
    }
    ++tally.lines;
    ++counts.ended[static_cast<std::size_t>(line.end)];
    // The names cross over here: what went to the backend is what came from the client.
    counts.bytesFromClient += line.bytesToBackend;
    counts.bytesFromBackend += line.bytesToClient;
    // Counted rather than just noted, as the system may give the same port to a later connection.
    ++tally.clientPorts[line.tunnel][line.clientPort];
    if (line.backend != tunnel->backend) problems.push_back(line.tunnel + ": backend=" + line.backend);
    if (isFailure(line.end) && (line.bytesToBackend != 0 || line.bytesToClient != 0))
        problems.push_back(line.tunnel + ": a connection that ended as " + name + " carried bytes");
    // A connection that closed or was reset in a TLS tunnel got past its handshake, so its line
    // must show the TLS facts; the comparison catches both missing and surplus ones.
    bool handshaken = tunnel->tlsClients && !isFailure(line.end);
    if (line.tls != handshaken)
        problems.push_back(line.tunnel + ": a connection that ended as " + name + (line.tls ? " with" : " without") +
                           " tls= and cipher=");
    // The inner tunnel requires the dialling tunnel's certificate.
    bool presented = handshaken && tunnel->role == Role::Inner;
    if (line.clientSubject != presented)
        problems.push_back(line.tunnel + ": a connection that ended as " + name +
                           (line.clientSubject ? " with" : " without") + " client_subject= and client_serial=");
}

bool EndsFit(const std::array<uint64_t, kKinds>& kinds, const std::array<uint32_t, kKinds>& allowed,
             const std::array<uint64_t, kConnectionEnds.size()>& ended) {
    uint64_t total = std::accumulate(kinds.begin(), kinds.end(), uint64_t{0});
    // The sets below only bound the ends from above, so missing connections would pass without
    // this comparison of totals.
    if (total != std::accumulate(ended.begin(), ended.end(), uint64_t{0})) return false;
    // Every set of ends holds no more connections than the kinds that may
    // end in one of them have.
    for (uint32_t set = 1; set < (1u << kConnectionEnds.size()); ++set) {
        uint64_t demand = 0, supply = 0;
        for (std::size_t e = 0; e < kConnectionEnds.size(); ++e) {
            if (set & (1u << e)) demand += ended[e];
        }
        for (int k = 0; k < kKinds; ++k) {
            // A kind that can reach any end of the set counts in full. With 5 backend closes and
            // 10 TLS client resets, ends of 6 backend closes, 6 resets and 3 client closes match
            // in total, yet the set of backend closes alone demands 6 from a supply of 5.
            if (allowed[k] & set) supply += kinds[k];
        }
        if (demand > supply) return false;
    }
    return true;
}

// The log is held to the metrics, not to the work directly, except for the ports. No check stops
// the later ones, so a single cause may show up as several problems.
std::vector<std::string> CheckTunnel(const TunnelWork& work, const TunnelCounts& metrics, const TunnelCounts& log,
                                     const std::map<int, uint64_t>& logPorts) {
    std::vector<std::string> problems;
    auto check = [&](bool good, const std::string& what) {
        if (!good) problems.push_back(work.label + ": " + what);
    };
    auto n = [](uint64_t v) { return std::to_string(v); };
    check(metrics.accepted == work.connections,
          "accepted " + n(metrics.accepted) + ", the tool made " + n(work.connections));
    // Holds only for a scrape taken after the last connection has finished.
    check(metrics.active == 0, "active " + n(metrics.active) + " after every connection ended");
    check(metrics.endedTotal() == metrics.accepted, "ended " + n(metrics.endedTotal()) + " of " + n(metrics.accepted));
    std::array<uint32_t, kKinds> allowed{};
    for (int k = 0; k < kKinds; ++k) allowed[k] = AllowedEnds(work.role, work.tlsClients, static_cast<Kind>(k));
    check(EndsFit(work.kinds, allowed, metrics.ended),
          "ended as " + endsText(metrics.ended) + ", the tool did " + kindsText(work.kinds, allowed));
    check(metrics.dialFailures == 0, n(metrics.dialFailures) + " dial failures");
    // The dial precedes the client's handshake, so connections that fail the handshake have a
    // timed dial too.
    check(metrics.dialsTimed == metrics.accepted, n(metrics.dialsTimed) + " dials timed of " + n(metrics.accepted));
    if (work.tlsClients) {
        uint64_t failed = 0;
        for (ConnectionEnd end : {ConnectionEnd::HandshakeFailed, ConnectionEnd::HandshakeTimedOut,
                                  ConnectionEnd::ClientCertRefused, ConnectionEnd::PinMismatch})
            failed += metrics.ended[static_cast<std::size_t>(end)];
        // Ties two independent counters together: of 100 accepted with 8 ended by a handshake, 92
        // must be counted as ok and 8 as failed.
        check(metrics.handshakesOk + metrics.handshakeFailures == metrics.accepted &&
                  metrics.handshakeFailures == failed,
              "handshakes " + n(metrics.handshakesOk) + " ok and " + n(metrics.handshakeFailures) + " failed, " +
                  n(failed) + " connections ended by a handshake");
    }
    // Both bounds are inclusive. They differ when a connection is cut with bytes still under way:
    // with 900 arrived and 1000 sent, 950 passes and 899 does not.
    check(metrics.bytesFromClient >= work.toBackendAtLeast && metrics.bytesFromClient <= work.toBackendAtMost,
          "relayed " + n(metrics.bytesFromClient) + " bytes from the client, " + n(work.toBackendAtLeast) +
              " arrived and " + n(work.toBackendAtMost) + " were sent");
    check(metrics.bytesFromBackend >= work.toClientAtLeast && metrics.bytesFromBackend <= work.toClientAtMost,
          "relayed " + n(metrics.bytesFromBackend) + " bytes from the backend, " + n(work.toClientAtLeast) +
              " arrived and " + n(work.toClientAtMost) + " were sent");
    check(log.ended == metrics.ended, "the log tells " + endsText(log.ended) + ", the metrics " + endsText(metrics.ended));
    // Exact, although summaries add no bytes to the log's side: it therefore also requires that
    // the connections they stand for carried none.
    check(log.bytesFromClient == metrics.bytesFromClient && log.bytesFromBackend == metrics.bytesFromBackend,
          "the log tells " + n(log.bytesFromClient) + " and " + n(log.bytesFromBackend) + " bytes, the metrics " +
              n(metrics.bytesFromClient) + " and " + n(metrics.bytesFromBackend));
    // The inner tunnel's clients are other tunnels, whose ports the tool does not know.
    if (work.role != Role::Inner) {
        for (const auto& [port, times] : logPorts) {
            auto made = work.clientPorts.find(port);
            uint64_t madeTimes = made == work.clientPorts.end() ? 0 : made->second;
            // An upper bound only, since connections folded into a summary leave no port in the
            // tally. A port the tool did not use has 0 made, so a single line from it is a
            // problem.
            check(times <= madeTimes, "the log tells " + n(times) + " connections from port " + std::to_string(port) +
                                          ", the tool made " + n(madeTimes));
        }
    }
    return problems;
}

// Bytes can be lost between the tunnels but not appear there, so each direction is bounded one
// way. If two outer tunnels sent 600 and 400, an inner count of 990 passes and 1001 is reported.
std::vector<std::string> CheckHop(const TunnelCounts& inner, const std::vector<TunnelCounts>& outers) {
    uint64_t toInner = 0, fromInner = 0;
    for (const TunnelCounts& outer : outers) {
        toInner += outer.bytesFromClient;
        fromInner += outer.bytesFromBackend;
    }
    std::vector<std::string> problems;
    if (inner.bytesFromClient > toInner)
        problems.push_back("the inner tunnel relayed " + std::to_string(inner.bytesFromClient) +
                           " bytes towards the backend, more than the " + std::to_string(toInner) +
                           " that the tunnels dialling it sent");
    if (inner.bytesFromBackend < fromInner)
        problems.push_back("the tunnels dialling the inner one relayed " + std::to_string(fromInner) +
                           " bytes from it, more than the " + std::to_string(inner.bytesFromBackend) + " it sent");
    return problems;
}

}  // namespace halvorine::stress
