// Reloading the running engine: tunnels kept, changed, added and removed
// while connections stay open across the switch, the queue of a removed
// tunnel served, the drain of superseded connections, refusals that leave
// everything as it was, session tickets across the switch, and the metrics.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "support/capture_stderr.h"
#include "support/loopback.h"
#include "support/metrics_scrape.h"
#include "support/pki.h"
#include "support/tls_peer.h"
#include "tunnel/net/address.h"
#include "tunnel/reload.h"
#include "tunnel/run_loop.h"
#include "tunnel/supervisor.h"
#include "tunnel/tls/tls_context.h"

namespace halvorine {
namespace {

using namespace std::chrono_literals;

// The ends the connection log is told, by tunnel name.
class Ends final : public ConnectionObserver {
public:
    void ended(const Tunnel& tunnel, const ConnectionTrace& trace, const SSL*) override {
        std::lock_guard lock(mutex_);
        ends_[tunnel.Name()].push_back(std::string(EndName(trace.end)));
    }
    std::vector<std::string> of(const std::string& name) {
        std::lock_guard lock(mutex_);
        return ends_[name];
    }
    // Waits until name has count ends.
    bool waitFor(const std::string& name, std::size_t count, std::chrono::seconds bound = 20s) {
        for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
            if (of(name).size() >= count) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<std::string>> ends_;
};

Tunnel PlainTunnel(int listenPort, int backendPort) {
    Tunnel tunnel;
    tunnel.Listen.Addr = "127.0.0.1";
    tunnel.Listen.Port = listenPort;
    tunnel.Connect.Addr = "127.0.0.1";
    tunnel.Connect.Port = backendPort;
    tunnel.Connect.Timeout = 5;
    return tunnel;
}

[[maybe_unused]] Tunnel TlsTunnel(int listenPort, int backendPort, const test::Credential& server) {
    Tunnel tunnel = PlainTunnel(listenPort, backendPort);
    tunnel.Listen.Certs = std::vector<CertKeyPair>{{"server.pem", "server.key", server.certPem, server.keyPem, ""}};
    return tunnel;
}

Config ConfigOf(std::vector<Tunnel> tunnels) {
    Config config;
    config.Tunnels = std::move(tunnels);
    return config;
}

// A socket bound and listening on 127.0.0.1:port, as the root command hands
// one over.
HandedListener BindListener(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, SOMAXCONN), 0);
    return {"127.0.0.1", port, fd};
}

// The engine and the thread that reloads it.
class Engine {
public:
    explicit Engine(const Config& config) {
        StartFailed failed = [](const Tunnel&, StartFailure, const Error& error) { ADD_FAILURE() << error.text; };
        engine = StartTunnels(config, failed, reports());
        for (const Tunnel& tunnel : Items(config.Tunnels)) EXPECT_TRUE(test::WaitForListener(tunnel.Listen.Port));
    }

    Reports reports() { return Reports{.mono = true, .targets = &targets}; }

    ReloadInput input(Config config, std::vector<HandedListener> listeners = {}, std::chrono::seconds drain = 3600s) {
        return ReloadInput{std::move(config), std::move(listeners), std::nullopt, drain, reports()};
    }

    std::variant<PreparedReloadPtr, ReloadRefused> prepare(ReloadInput in) {
        auto result = test::RunOn(caller, PrepareReload(*engine, std::move(in)));
        if (!result) return ReloadRefused{ReloadRefusal::Settings, MakeError("no answer")};
        return std::move(*result);
    }

    uint64_t commit(PreparedReloadPtr prepared) {
        return test::RunOn(caller, CommitReload(*engine, std::move(prepared))).value_or(0);
    }

    // Prepares and commits, failing the test on a refusal.
    uint64_t reload(ReloadInput in) {
        auto prepared = prepare(std::move(in));
        if (auto* refusal = std::get_if<ReloadRefused>(&prepared)) {
            ADD_FAILURE() << refusal->error.text;
            return 0;
        }
        return commit(std::move(std::get<PreparedReloadPtr>(prepared)));
    }

    EngineStatus status() { return test::RunOn(caller, StatusOf(*engine)).value_or(EngineStatus{}); }

    Ends ends;
    OutputTargets targets{&ends, nullptr};
    asio::io_context caller;
    std::unique_ptr<RunningTunnels> engine;
};

// An echo through the connection: the bytes come back intact both ways.
bool Echoes(int fd, std::size_t size = 64 * 1024) {
    std::string data = test::RandomBytes(size);
    return test::Exchange(fd, data, data.size()) == data;
}

[[maybe_unused]] int OpenFds() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

TEST(Reload, KeptChangedAddedAndRemovedTunnelsKeepTheirConnectionsAcrossTheSwitch) {
    test::ScriptedServer first(test::EchoScript);
    test::ScriptedServer second(test::EchoScript);
    int kept = test::FreePort(), changed = test::FreePort(), removed = test::FreePort(), added = test::FreePort();
    Engine engine(ConfigOf({PlainTunnel(kept, first.port()), PlainTunnel(changed, first.port()),
                            PlainTunnel(removed, first.port())}));
    int held[] = {test::ConnectTo("127.0.0.1", kept), test::ConnectTo("127.0.0.1", changed),
                  test::ConnectTo("127.0.0.1", removed)};
    for (int fd : held) ASSERT_TRUE(Echoes(fd));

    Config next = ConfigOf({PlainTunnel(kept, first.port()), PlainTunnel(changed, second.port()),
                            PlainTunnel(added, second.port())});
    auto prepared = engine.prepare(engine.input(next, {BindListener(added)}));
    ASSERT_TRUE(std::holds_alternative<PreparedReloadPtr>(prepared));
    std::vector<TunnelChangeItem> changes = ChangesOf(*std::get<PreparedReloadPtr>(prepared));
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[0].change, TunnelChange::Kept);
    EXPECT_EQ(changes[1].change, TunnelChange::Changed);
    EXPECT_EQ(changes[1].tunnel, Items(next.Tunnels)[1].Name());
    EXPECT_EQ(changes[2].change, TunnelChange::Added);
    EXPECT_EQ(changes[3].change, TunnelChange::Removed);
    EXPECT_EQ(engine.commit(std::move(std::get<PreparedReloadPtr>(prepared))), 2u);

    for (int fd : held) EXPECT_TRUE(Echoes(fd));
    EXPECT_TRUE(test::WaitForNoListener(removed));
    int secondBefore = second.accepted();
    for (int port : {changed, added}) {
        int fd = test::ConnectTo("127.0.0.1", port);
        EXPECT_TRUE(Echoes(fd)) << port;
        ::close(fd);
    }
    EXPECT_EQ(second.accepted(), secondBefore + 2);

    EngineStatus status = engine.status();
    EXPECT_EQ(status.generation, 2u);
    ASSERT_EQ(status.tunnels.size(), 3u);
    EXPECT_EQ(status.tunnels[0].address, AddressText("127.0.0.1", kept));
    EXPECT_TRUE(status.tunnels[2].listening);
    EXPECT_EQ(status.tunnels[0].connections, 1u);
    // The held connection of the old value still counts on its address.
    EXPECT_EQ(status.tunnels[1].connections, 1u);
    for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace halvorine
