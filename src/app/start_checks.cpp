/*
 * Tries the settings in currentConfig before anything listens and ends the process at the first
 * one refused. CheckTunnelSettings runs the parsers and keeps only their errors;
 * CheckEngineSettings goes further and prepares each tunnel's listening side, then discards it.
 * Both read the globals currentConfig and options, which must be filled in before the call.
 * Refused settings exit as Unusable, while a tunnel that merely fails to listen gets a warning.
 */
#include "app/start_checks.h"

#include <chrono>
#include <memory>

#include "app/control_settings.h"
#include "base/options.h"
#include "base/report.h"
#include "config/access_words.h"
#include "config/read_config.h"
#include "credentials/ticket_keys.h"
#include "tunnel/connection_bounds.h"
#include "tunnel/connection_log.h"
#include "tunnel/handshake_limit.h"
#include "tunnel/listen_side.h"
#include "tunnel/proxy/proxy_setting.h"
#include "tunnel/telemetry/metrics_address.h"

namespace halvorine {

// Record-wide settings come first, then the tunnels in record order, so of several faults the
// operator sees the first in that order.
void CheckTunnelSettings(bool atStart) {
    if (Result<bool> log = LogsConnections(currentConfig.Log); !log) {
        Abort(ExitStatus::Unusable, options.Mono, "Log settings is invalid.", {}, log.err());
    }
    if (currentConfig.Metrics) {
        Result<MetricsAddress> metrics = ParseMetricsAddress(*currentConfig.Metrics);
        if (!metrics) Abort(ExitStatus::Unusable, options.Mono, "Metrics settings is invalid.", {}, metrics.err());
    }
    // An Err is true when it holds an error, a Result when it holds a value; hence no negation
    // here.
    if (Err control = CheckControlPath(currentConfig.Control)) {
        Abort(ExitStatus::Unusable, options.Mono, "Control settings is invalid.", {}, control);
    }
    if (Result<std::chrono::seconds> drain = DrainLimitOf(currentConfig); !drain) {
        Abort(ExitStatus::Unusable, options.Mono, "Drain limit settings is invalid.", {}, drain.err());
    }
    if (currentConfig.TicketKeysData) {
        Result<std::vector<TicketKey>> keys =
            ParseTicketKeys(*currentConfig.TicketKeysData, currentConfig.TicketKeys.value_or(""));
        if (!keys) Abort(ExitStatus::Unusable, options.Mono, "Ticket keys settings is invalid.", {}, keys.err());
    }
    for (const Tunnel& tunnel : Items(currentConfig.Tunnels)) {
        // The idle limit bounds the connections the listening side accepted,
        // as the handshake limit and the connection limit do.
        Err listen = atStart ? CheckAccessWords(tunnel.Listen) : Err();
        // Each further check runs only while listen is empty, so the first error is kept: a bad
        // handshake limit hides a bad idle limit of the same tunnel.
        if (!listen) listen = HandshakeLimitOf(tunnel.Listen).err();
        if (!listen) listen = MaxConnectionsOf(tunnel.Listen).err();
        if (!listen) listen = IdleLimitOf(tunnel).err();
        if (listen) {
            Abort(ExitStatus::Unusable, options.Mono, "Tunnel %s listen settings is invalid.", {tunnel.Name()}, listen);
        }
        Result<int> proxy = ProxyVersionOf(tunnel.Connect);
        if (!proxy) {
            Abort(ExitStatus::Unusable, options.Mono, "Tunnel %s connect settings is invalid.", {tunnel.Name()},
                  proxy.err());
        }
    }
}

void CheckEngineSettings() {
    Reports reports{options.Mono, nullptr};
    for (const Tunnel& tunnel : Items(currentConfig.Tunnels)) {
        // This value stands if prepareListenSide fails without setting it: the tunnel is then
        // warned about, not refused.
        StartFailure failure = StartFailure::Listen;
        // One loop's contexts are enough to know that every loop's build.
        Result<ListenSide> side = prepareListenSide(std::make_shared<const Tunnel>(tunnel), failure, reports, 1);
        if (side) continue;
        switch (failure) {
            // The two settings cases have no break, as they rely on Abort ending the process; only
            // Listen goes on to the next tunnel.
            case StartFailure::ConnectSettings:
                Abort(ExitStatus::Unusable, options.Mono, "Tunnel %s connect settings is invalid.", {tunnel.Name()},
                      side.error());
            case StartFailure::ListenSettings:
                Abort(ExitStatus::Unusable, options.Mono, "Tunnel %s listen settings is invalid.", {tunnel.Name()},
                      side.error());
            case StartFailure::Listen:
                // The daemon would start without this tunnel, as a start does.
                Warn(options.Mono, "Failed to start tunnel: %s.", {tunnel.Name()}, side.error());
                break;
        }
    }
}

}  // namespace halvorine
