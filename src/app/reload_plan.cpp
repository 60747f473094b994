/*
 * Compares a configuration record with the daemon's status reply and turns the daemon's answers
 * into terminal text. AddressesToBind keeps those addresses of the record for which the reply has
 * no listening entry of the same text and port; ListensOnPortElsewhere searches the same entries
 * by port. StatusText and ChangesText pass the daemon's texts through OneLine, so a line feed
 * inside a name cannot start another line.
 */
#include "app/reload_plan.h"

#include <algorithm>
#include <ctime>

#include "base/format.h"
#include "tunnel/net/address.h"
#include "tunnel/telemetry/metrics_address.h"

namespace halvorine {

namespace {

// An entry that is present but not listening does not count, so its address is still planned.
// Addresses are compared as text: two spellings of one address differ.
bool served(const StatusReply& status, const std::string& address, int32_t port) {
    return std::any_of(status.tunnels.begin(), status.tunnels.end(), [&](const TunnelStatusItem& item) {
        return item.listening && item.address == address && item.port == port;
    });
}

// Two texts of one address: "127.0.0.1:9100" and "localhost:9100" are not
// taken for one, as the daemon compares the record's texts too.
bool sameMetricsAddress(const std::string& wanted, const std::string& serving) {
    Result<MetricsAddress> a = ParseMetricsAddress(wanted);
    Result<MetricsAddress> b = ParseMetricsAddress(serving);
    // A text that does not parse has no host or port to compare, so the two must then match
    // exactly.
    if (!a || !b) return wanted == serving;
    return a.value().host == b.value().host && a.value().port == b.value().port;
}

std::string utcTime(int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    char text[32];
    // A four-digit year makes 23 characters, well within the 32 bytes. A time that gmtime_r cannot
    // represent is printed as its bare seconds.
    if (gmtime_r(&t, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) {
        return Format("%d", {seconds});
    }
    return text;
}

}  // namespace

std::string OneLine(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and be taken for controls
        // below 0x20.
        auto byte = static_cast<unsigned char>(text[i]);
        // The C1 controls, U+0080 to U+009F, are two bytes in UTF-8.
        bool c1 = byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                  static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += {'\\', 'x', hex[byte >> 4], hex[byte & 15]};
        } else if (c1) {
            auto code = static_cast<unsigned char>(text[++i]);
            out += {'\\', 'u', '0', '0', hex[code >> 4], hex[code & 15]};
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

// If tunnel a's address is already served and b and c share another that is not, the plan holds
// one listener and the name b. Both vectors grow together, so one index fits both.
BindPlan AddressesToBind(const Config& config, const StatusReply& status) {
    BindPlan plan;
    for (const Tunnel& tunnel : Items(config.Tunnels)) {
        const std::string& address = tunnel.Listen.Addr;
        int32_t port = tunnel.Listen.Port;
        if (served(status, address, port)) continue;
        bool planned = std::any_of(plan.listeners.begin(), plan.listeners.end(), [&](const ListenerItem& item) {
            return item.address == address && item.port == port;
        });
        if (planned) continue;
        plan.listeners.push_back(ListenerItem{address, port});
        plan.tunnels.push_back(tunnel.Name());
    }
    // False when the record has no metrics address, even if the daemon serves one: there is
    // nothing to bind.
    plan.metrics = config.Metrics && (!status.metrics || !sameMetricsAddress(*config.Metrics, *status.metrics));
    return plan;
}

// Any other address text on the port gives true, also one that could be bound side by side with
// this address.
bool ListensOnPortElsewhere(const StatusReply& status, const std::string& address, int32_t port) {
    return std::any_of(status.tunnels.begin(), status.tunnels.end(), [&](const TunnelStatusItem& item) {
        return item.listening && item.port == port && item.address != address;
    });
}

std::string StatusText(const StatusReply& status) {
    std::string out = Format("Halvorine PID: %d\n", {status.pid});
    out += Format("Version: %s (%s)\n", {OneLine(status.version), OneLine(status.openssl)});
    out += Format("Started: %s\n", {utcTime(status.started)});
    out += Format("Last reload: %s\n", {status.reloaded ? utcTime(*status.reloaded) : std::string("never")});
    out += Format("Configuration generation: %d\n", {status.generation});
    out += Format("Metrics: %s\n", {status.metrics ? OneLine(*status.metrics) : std::string("not served")});
    for (const TunnelStatusItem& tunnel : status.tunnels) {
        out += Format("Tunnel %s: %s, %s, %d %s open\n",
                      {OneLine(tunnel.tunnel), OneLine(AddressText(tunnel.address, tunnel.port)),
                       tunnel.listening ? "listening" : "not listening", tunnel.connections,
                       tunnel.connections == 1 ? "connection" : "connections"});
    }
    return out;
}

std::string ChangesText(const std::vector<TunnelChangeItem>& changes) {
    std::string out;
    for (const TunnelChangeItem& item : changes) out += Format("Tunnel %s: %s.\n", {OneLine(item.tunnel), ChangeWord(item.change)});
    return out;
}

}  // namespace halvorine
