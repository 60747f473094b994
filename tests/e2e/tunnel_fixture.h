// Running the real binary on plain TCP tunnels described in a few fields.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/run_binary.h"

namespace halvorine::test {

struct TunnelSpec {
    int listenPort = 0;
    int connectPort = 0;
    int timeout = 5;
    std::string listenAddr = "127.0.0.1";
    std::string connectAddr = "127.0.0.1";

    // The tunnel's label in messages.
    std::string label() const;
};

// What the foreground run mode writes on standard output before the tunnels
// run: the version banner, coloured unless mono, and a line feed.
std::string RunModePrelude(bool mono);

std::string TunnelConfig(const std::vector<TunnelSpec>& tunnels);

// Writes the configuration into dir and runs the tunnels in the foreground,
// with --mono unless other options are given.
std::unique_ptr<DaemonProcess> StartTunnels(const TempDir& dir, const std::vector<TunnelSpec>& tunnels,
                                            const std::vector<std::string>& options = {"--mono"});

}  // namespace halvorine::test
