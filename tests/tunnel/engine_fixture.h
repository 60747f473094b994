// What the engine's reload and takeover tests share: a connection log that
// keeps each tunnel's ends, and a plain tunnel on loopback.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/record.h"
#include "tunnel/telemetry/connection_end.h"
#include "tunnel/telemetry/connection_trace.h"

namespace halvorine::test {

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
    bool waitFor(const std::string& name, std::size_t count,
                 std::chrono::seconds bound = std::chrono::seconds(20)) {
        for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
            if (of(name).size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<std::string>> ends_;
};

inline Tunnel PlainTunnel(int listenPort, int backendPort) {
    Tunnel tunnel;
    tunnel.Listen.Addr = "127.0.0.1";
    tunnel.Listen.Port = listenPort;
    tunnel.Connect.Addr = "127.0.0.1";
    tunnel.Connect.Port = backendPort;
    tunnel.Connect.Timeout = 5;
    return tunnel;
}

}  // namespace halvorine::test
