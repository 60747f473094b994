/*
 * Replaces the running tunnels with those of a new configuration in two steps. PrepareReload
 * checks the settings, adopts the handed sockets and builds every new tunnel while the old ones
 * keep serving; a refusal discards what was built. CommitReload then takes the prepared object,
 * stores the new values in their slots on the accept loop, brings the engine's own lists up to
 * date and waits until each loop has passed the switch. The flag engine.preparing admits one
 * preparation at a time, from the checks until the prepared object is destroyed.
 */
#include "tunnel/reload.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/secret.h"
#include "credentials/ticket_keys.h"
#include "tunnel/connection_bounds.h"
#include "tunnel/handshake_limit.h"
#include "tunnel/listener.h"
#include "tunnel/net/address.h"
#include "tunnel/net/rethrow_unexpected.h"
#include "tunnel/proxy/proxy_setting.h"
#include "tunnel/reload_change.h"
#include "tunnel/supervisor.h"
#include "tunnel/telemetry/metrics_address.h"
#include "tunnel/telemetry/metrics_server.h"
#include "tunnel/tunnel_identity.h"

namespace halvorine {

namespace {

// Key texts and pass phrases, once the contexts hold what they loaded.
void wipeKeys(Tunnel& tunnel) {
    // The same treatment for both sides; either list may be absent, which differs from being
    // empty, so it is tested before it is walked.
    for (List<CertKeyPair>* pairs : {&tunnel.Listen.Certs, &tunnel.Connect.Certs}) {
        if (!pairs->has_value()) continue;
        for (CertKeyPair& pair : **pairs) {
            Wipe(pair.KeyPem);
            Wipe(pair.Passphrase);
        }
    }
}

// A tunnel of the new record, built.
struct NextTunnel {
    std::shared_ptr<Tunnel> record;  // its key texts wiped once built
    TunnelChange change = TunnelChange::Added;
    std::shared_ptr<ListeningTunnel> on;  // the one in force for its address, or a new one
    std::shared_ptr<const RunningTunnel> value;
    std::optional<TcpAcceptor> handed;    // where it listens from the switch, when it does not now
};

}  // namespace

// Owns all that a reload has built until it is committed or given up. Destroying it uncommitted
// closes the sockets it adopted. The engine must outlive it, since the destructor writes to the
// engine.
class PreparedReload {
public:
    explicit PreparedReload(RunningTunnels& engine) : engine(engine) {}
    PreparedReload(const PreparedReload&) = delete;
    PreparedReload& operator=(const PreparedReload&) = delete;
    // What the contexts loaded stays in them; the texts need not.
    ~PreparedReload() {
        for (const NextTunnel& next : tunnels) wipeKeys(*next.record);
        // Cleared here rather than at each return, so a refusal halfway and a finished commit both
        // let the next reload in.
        engine.preparing = false;
    }

    RunningTunnels& engine;
    std::vector<NextTunnel> tunnels;        // in the new record's order
    std::vector<GenerationTunnel> removed;  // in the old one's
    std::vector<TunnelChangeItem> changes;
    std::chrono::seconds drainLimit{0};
    Reports reports;
    // The metrics: the registry that counts from the switch (a new one when
    // a reload turns them on), the tunnels it shows, and the endpoint.
    std::unique_ptr<MetricsRegistry> newRegistry;
    // Not owned: points at the engine's registry or at newRegistry, and stays null when the new
    // record has no metrics.
    MetricsRegistry* registry = nullptr;
    // identities and blocks run parallel to tunnels: entry i of each belongs to tunnels[i].
    std::vector<TunnelIdentity> identities;
    std::vector<TunnelMetrics> blocks;
    std::shared_ptr<MetricsListener> metricsListener;  // in force from the switch; none: no endpoint
    std::shared_ptr<const TicketKeyRing> ticketKeys;   // in force from the switch; none: each tunnel's own
};

// Defined where PreparedReload is complete, so that holders of the pointer elsewhere can destroy
// it without knowing the class.
void PreparedDeleter::operator()(PreparedReload* prepared) const { delete prepared; }

namespace {

// The address is compared as text: two spellings of one address, such as ::1 and 0:0:0:0:0:0:0:1,
// count as different.
bool sameAddress(const TCPListen& listen, const std::string& addr, int32_t port) {
    return listen.Addr == addr && listen.Port == port;
}

// Closes the descriptors still present in the input. A value of -1 marks one as gone, so a second
// call closes nothing.
void closeHanded(ReloadInput& input) {
    for (HandedListener& listener : input.listeners) {
        if (listener.fd >= 0) ::close(listener.fd);
        listener.fd = -1;
    }
    if (input.metrics && input.metrics->fd >= 0) ::close(input.metrics->fd);
    input.metrics.reset();
}

ReloadRefused refused(ReloadRefusal kind, std::string text) { return ReloadRefused{kind, MakeError(std::move(text))}; }

// The checks a start makes before a tunnel listens, which a reload makes
// before building anything.
Err checkSettings(const Config& config) {
    const std::vector<Tunnel>& tunnels = Items(config.Tunnels);
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
        const Tunnel& tunnel = tunnels[i];
        // Each tunnel is compared with those before it, which covers every pair once: the third is
        // checked against the first and the second.
        for (std::size_t j = 0; j < i; ++j) {
            if (sameAddress(tunnels[j].Listen, tunnel.Listen.Addr, tunnel.Listen.Port)) {
                return MakeError("tunnels " + tunnels[j].Name() + " and " + tunnel.Name() + " listen on one address");
            }
        }
        // The first failure is kept: once err is set the later checks are skipped, so the message
        // names one setting.
        Err err = HandshakeLimitOf(tunnel.Listen).err();
        if (!err) err = MaxConnectionsOf(tunnel.Listen).err();
        if (!err) err = IdleLimitOf(tunnel).err();
        if (err) return MakeError("tunnel " + tunnel.Name() + " listen settings: " + err->text);
        if (Err proxy = ProxyVersionOf(tunnel.Connect).err()) {
            return MakeError("tunnel " + tunnel.Name() + " connect settings: " + proxy->text);
        }
    }
    // Parsed here for the error alone. prepare() parses the address again and takes value()
    // without a test, relying on this check, as it does for the handshake limit.
    if (config.Metrics) {
        if (Err err = ParseMetricsAddress(*config.Metrics).err()) return MakeError("metrics: " + err->text);
    }
    if (config.TicketKeysData) {
        if (Err err = ParseTicketKeys(*config.TicketKeysData, config.TicketKeys.value_or("")).err()) {
            return MakeError("ticket keys: " + err->text);
        }
    }
    return std::nullopt;
}

// Null when there is no running value or its listening side is not TLS. The pointer is borrowed,
// so the caller keeps the value alive while using it.
const ServerTls* serverTlsOf(const RunningTunnel* value) {
    if (value == nullptr) return nullptr;
    const auto* tls = std::get_if<TlsListen>(&value->side);
    return tls != nullptr ? tls->tls.get() : nullptr;
}

std::variant<PreparedReloadPtr, ReloadRefused> prepare(RunningTunnels& engine, ReloadInput& input) {
    // Tested before a PreparedReload exists: its destructor clears the flag, and would otherwise
    // release the claim of the reload already under way.
    if (engine.preparing) return refused(ReloadRefusal::Busy, "another reload is being prepared");
    if (Err err = checkSettings(input.config)) return ReloadRefused{ReloadRefusal::Settings, *err};
    PreparedReloadPtr prepared(new PreparedReload(engine));
    // From here each refusal destroys prepared on its way out, which gives the claim back.
    engine.preparing = true;
    prepared->drainLimit = input.drainLimit;
    prepared->reports = input.reports;
    asio::io_context& accepting = engine.acceptLoop();
    if (input.config.TicketKeysData) {
        Result<std::shared_ptr<const TicketKeyRing>> ring =
            TicketKeyRingOf(*input.config.TicketKeysData, input.config.TicketKeys.value_or(""));
        if (!ring) return refused(ReloadRefusal::Settings, "ticket keys: " + ring.error().text);
        prepared->ticketKeys = std::move(ring).value();
    }

    // A missing list is treated as an empty one, so every tunnel now running counts as removed.
    if (!input.config.Tunnels) input.config.Tunnels.emplace();
    std::vector<Tunnel>& records = *input.config.Tunnels;
    for (const GenerationTunnel& old : engine.tunnels) {
        bool stays = std::any_of(records.begin(), records.end(), [&](const Tunnel& tunnel) {
            return sameAddress(tunnel.Listen, old.on->addr, old.on->port);
        });
        if (!stays) prepared->removed.push_back(old);
    }
    // Runs once the removed list is complete, and before any tunnel socket is adopted, so this
    // refusal has nothing to undo.
    for (const Tunnel& tunnel : records) {
        for (const GenerationTunnel& old : prepared->removed) {
            if (OverlapsRemoved(old.record->Listen, tunnel.Listen)) {
                return refused(ReloadRefusal::NeedsRestart,
                               "tunnel " + tunnel.Name() + " cannot listen beside " + old.record->Name() +
                                   " without a gap: it needs a restart");
            }
        }
    }
    // Tunnels are matched by address and port, not by name. A renamed tunnel keeps its listener,
    // while one moved from port 8443 to 9443 shows up as one added and one removed.
    for (Tunnel& tunnel : records) {
        NextTunnel next;
        auto old = std::find_if(engine.tunnels.begin(), engine.tunnels.end(), [&](const GenerationTunnel& one) {
            return sameAddress(tunnel.Listen, one.on->addr, one.on->port);
        });
        if (old != engine.tunnels.end()) {
            next.change = ChangeBetween(*old->record, tunnel);
            next.on = old->on;
        } else {
            next.on = std::make_shared<ListeningTunnel>(accepting.get_executor(), tunnel.Listen);
        }
        // A socket for every address not listened on now.
        if (old == engine.tunnels.end() || !old->on->listening.load(std::memory_order_acquire)) {
            auto handed = std::find_if(input.listeners.begin(), input.listeners.end(), [&](const HandedListener& h) {
                return h.fd >= 0 && sameAddress(tunnel.Listen, h.address, h.port);
            });
            std::string address = AddressText(tunnel.Listen.Addr, tunnel.Listen.Port);
            if (handed == input.listeners.end()) {
                return refused(ReloadRefusal::HostFailure, "no listening socket was handed for " + address);
            }
            Result<TcpAcceptor> acceptor = AdoptListener(accepting, handed->fd, address);
            if (!acceptor) return ReloadRefused{ReloadRefusal::HostFailure, acceptor.error()};
            // Held here until install() starts accepting on it; a later refusal closes it together
            // with prepared.
            next.handed.emplace(std::move(acceptor).value());
        }
        // A copy with its own key texts: PrepareReload wipes those of the input, the destructor of
        // PreparedReload wipes these.
        next.record = std::make_shared<Tunnel>(tunnel);
        prepared->identities.push_back(IdentityOf(tunnel));
        prepared->tunnels.push_back(std::move(next));
    }

    if (input.config.Metrics) {
        MetricsAddress address = ParseMetricsAddress(*input.config.Metrics).value();
        const std::shared_ptr<MetricsListener>& now = engine.metricsListener;
        // An unchanged address keeps the same listener object. install() compares the pointers, so
        // equality there means the endpoint goes on undisturbed.
        if (now && now->address.host == address.host && now->address.port == address.port) {
            prepared->metricsListener = now;
        } else {
            std::string text = AddressText(address.host, address.port);
            if (!input.metrics || input.metrics->fd < 0) {
                return refused(ReloadRefusal::HostFailure, "no listening socket was handed for the metrics at " + text);
            }
            Result<TcpAcceptor> acceptor = AdoptListener(accepting, input.metrics->fd, text);
            if (!acceptor) return ReloadRefused{ReloadRefusal::HostFailure, acceptor.error()};
            prepared->metricsListener = std::make_shared<MetricsListener>(
                MetricsListener{std::move(address), std::move(acceptor).value(), false, {}});
        }
        // Kept out of the engine until the commit, so a refusal leaves metrics off. It starts with
        // no tunnels; CommitReload tells it which to show.
        if (!engine.metrics) {
            prepared->newRegistry = std::make_unique<MetricsRegistry>(engine.loops, std::vector<TunnelIdentity>{},
                                                                      &engine.reloads);
        }
        prepared->registry = engine.metrics ? engine.metrics.get() : prepared->newRegistry.get();
        prepared->blocks = prepared->registry->blocksFor(prepared->identities);
    } else {
        // Default blocks, one for each tunnel, so that blocks[i] below is valid without metrics
        // too.
        prepared->blocks.resize(prepared->tunnels.size());
    }

    // A second pass, because the metric blocks are handed out for all identities together.
    for (std::size_t i = 0; i < prepared->tunnels.size(); ++i) {
        NextTunnel& next = prepared->tunnels[i];
        // Held through the build, since serverTlsOf() returns a pointer into it.
        std::shared_ptr<const RunningTunnel> now = next.on->slot.current();
        StartFailure failure = StartFailure::Listen;
        Result<std::shared_ptr<const RunningTunnel>> value =
            BuildRunningTunnel(next.record, failure, input.reports, engine.loops.size(),
                               HandshakeLimitOf(next.record->Listen).value(), prepared->blocks[i], next.on->open,
                               SessionTickets{prepared->ticketKeys, serverTlsOf(now.get())});
        if (!value) {
            // failure tells which stage refused: for ConnectSettings and a tunnel named a, the
            // text starts with "tunnel a connect settings: ".
            const char* side = failure == StartFailure::ConnectSettings ? " connect settings: "
                               : failure == StartFailure::ListenSettings ? " listen settings: "
                                                                         : ": ";
            return refused(ReloadRefusal::Settings, "tunnel " + next.record->Name() + side + value.error().text);
        }
        next.value = std::move(value).value();
        prepared->changes.push_back({next.record->Name(), next.change});
    }
    for (const GenerationTunnel& old : prepared->removed) {
        prepared->changes.push_back({old.record->Name(), TunnelChange::Removed});
    }
    return prepared;
}

// On the accept loop, in one handler: every slot stored, the tunnels added
// listening, those removed served their queue and closed, and the drains
// set.
void install(PreparedReload& prepared) {
    RunningTunnels& engine = prepared.engine;
    EventLoops& loops = engine.loops;
    // Drains whose tunnel has already gone have nothing left to end, so they are dropped here
    // instead of piling up over many reloads.
    std::erase_if(engine.drains, [](const PendingDrain& drain) { return drain.tunnel.expired(); });
    std::vector<std::shared_ptr<const RunningTunnel>> superseded;
    for (NextTunnel& next : prepared.tunnels) {
        ListeningTunnel& on = *next.on;
        // Read before the store below replaces it; afterwards this would be the new value.
        std::shared_ptr<const RunningTunnel> old = on.slot.current();
        on.open->relimit(next.record->Listen.MaxConnections, next.value->metrics.limitWaits());
        on.slot.store(next.value);
        next.value->metrics.listening();
        // Only a changed tunnel has its old value drained. With any other change the newly built
        // value is stored just the same, but connections on the old one are left alone.
        if (old && next.change == TunnelChange::Changed) superseded.push_back(std::move(old));
        // A tunnel that has an acceptor keeps it. Otherwise accepting starts here, after the slot
        // was stored, so the accept loop begins with a value in place.
        if (!on.acceptor && next.handed) {
            on.acceptor.emplace(std::move(*next.handed));
            on.listening.store(true, std::memory_order_release);
            asio::co_spawn(engine.acceptLoop(), acceptLoop(next.on, loops), RethrowUnexpected{});
        }
        // Closes a handed socket that was not needed after all; one moved from above has nothing
        // to close.
        next.handed.reset();
    }
    for (const GenerationTunnel& old : prepared.removed) {
        std::shared_ptr<const RunningTunnel> value = old.on->slot.current();
        StopListening(*old.on, loops);
        if (value) superseded.push_back(std::move(value));
    }
    // Also covers metrics being turned off, when the prepared listener is null. The old endpoint
    // is stopped before the new one starts.
    if (engine.metricsListener && engine.metricsListener != prepared.metricsListener) {
        StopMetrics(*engine.metricsListener);
    }
    if (prepared.metricsListener && prepared.metricsListener != engine.metricsListener) {
        asio::co_spawn(engine.acceptLoop(), serveMetrics(prepared.metricsListener, *prepared.registry, prepared.reports),
                       RethrowUnexpected{});
    }
    for (std::shared_ptr<const RunningTunnel>& value : superseded) {
        // Holds the tunnel weakly, so a waiting timer does not keep it alive; if it has gone by
        // then, nothing is done. Otherwise each loop drains its own entry, drains[i] on loop i,
        // and the posted tasks hold the tunnel until they have run.
        auto drain = [&loops, weak = std::weak_ptr<const RunningTunnel>(value)] {
            std::shared_ptr<const RunningTunnel> tunnel = weak.lock();
            if (!tunnel) return;
            for (std::size_t i = 0; i < loops.size(); ++i) {
                asio::post(loops.at(i), [tunnel, i] { tunnel->drains[i].drainAll(); });
            }
        };
        // Zero means no grace: the old connections are drained now. With 30 they get 30 seconds
        // first.
        if (prepared.drainLimit.count() == 0) {
            drain();
            continue;
        }
        auto timer = std::make_unique<LoopTimer>(engine.acceptLoop().get_executor(), prepared.drainLimit);
        timer->async_wait([drain](std::error_code ec) {
            if (!ec) drain();
        });
        // The engine keeps the timer, because destroying it would cancel the wait and the handler
        // would then skip the drain.
        engine.drains.push_back({value, std::move(timer)});
    }
}

// Lets CommitReload run install() on the accept loop and await its end. prepared is a reference,
// which holds because the caller waits.
asio::awaitable<void> installOnAcceptLoop(PreparedReload& prepared) {
    install(prepared);
    co_return;
}

asio::awaitable<void> nothing() { co_return; }

}  // namespace

// The work is done in prepare() without suspending. After either result the sockets left in the
// input are closed and its key texts wiped, as the prepared tunnels have their own.
asio::awaitable<std::variant<PreparedReloadPtr, ReloadRefused>> PrepareReload(RunningTunnels& engine,
                                                                             ReloadInput input) {
    std::variant<PreparedReloadPtr, ReloadRefused> result = prepare(engine, input);
    closeHanded(input);
    if (input.config.TicketKeysData) Wipe(*input.config.TicketKeysData);
    if (input.config.Tunnels) {
        for (Tunnel& tunnel : *input.config.Tunnels) wipeKeys(tunnel);
    }
    co_return result;
}

std::vector<TunnelChangeItem> ChangesOf(const PreparedReload& prepared) { return prepared.changes; }

asio::awaitable<uint64_t> CommitReload(RunningTunnels& engine, PreparedReloadPtr prepared) {
    // Awaited first: install() compares with the engine's old metrics listener, which is replaced
    // below.
    co_await asio::co_spawn(engine.acceptLoop(), installOnAcceptLoop(*prepared), asio::use_awaitable);
    if (prepared->registry) prepared->registry->show(prepared->identities, prepared->blocks);
    // Moving the unique_ptr does not move the registry, so the reference given to serveMetrics
    // stays valid. Without a new one engine.metrics is left as it is, even when metrics are turned
    // off, and a later reload uses it again.
    if (prepared->newRegistry) engine.metrics = std::move(prepared->newRegistry);
    engine.metricsListener = prepared->metricsListener;
    engine.ticketKeys = prepared->ticketKeys;
    engine.tunnels.clear();
    for (const NextTunnel& next : prepared->tunnels) engine.tunnels.push_back({next.record, next.on});
    // Released before the waits below, so another reload may be prepared meanwhile. The engine's
    // records are the same objects, so they lose their key texts here too.
    prepared.reset();
    // Kept in a local, so the caller gets the number of this commit even if another one finishes
    // during the waits.
    uint64_t generation = engine.reloads.generation.load() + 1;
    engine.reloads.generation.store(generation);
    engine.reloads.succeeded.fetch_add(1);
    engine.reloads.lastReload.store(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    // Each loop has taken the switch once it has run a task posted after it.
    for (std::size_t i = 0; i < engine.loops.size(); ++i) {
        co_await asio::co_spawn(engine.loops.at(i), nothing(), asio::use_awaitable);
    }
    co_return generation;
}

// PrepareReload counts no refusals itself, so this is left to whoever receives one.
void CountRefusedReload(RunningTunnels& engine) { engine.reloads.failed.fetch_add(1); }

asio::awaitable<EngineStatus> StatusOf(RunningTunnels& engine) {
    EngineStatus status;
    status.generation = engine.reloads.generation.load();
    for (const GenerationTunnel& tunnel : engine.tunnels) {
        status.tunnels.push_back({tunnel.record->Name(), tunnel.on->address,
                                  tunnel.on->listening.load(std::memory_order_acquire),
                                  static_cast<uint64_t>(std::max(0, tunnel.on->open->taken()))});
    }
    co_return status;
}

}  // namespace halvorine
