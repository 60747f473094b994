// The engine's own end, which only tests reach (the daemon ends by leaving
// the process): what its loops still hold is destroyed with them.
#include <unistd.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback.h"
#include "tunnel/engine_fixture.h"
#include "tunnel/supervisor.h"

namespace halvorine {
namespace {

// A connection still open at the end gives its slot back as its frame is
// destroyed; at the limit, that wakes the accept loop, which must still be
// there (with several loops it is a loop of its own).
TEST(Supervisor, AnEngineEndedWithATunnelAtItsLimitGivesTheSlotsBack) {
    test::ScriptedServer backend(test::EchoScript);
    int port = test::FreePort();
    Tunnel limited = test::PlainTunnel(port, backend.port());
    limited.Listen.MaxConnections = 1;
    Config config;
    config.Tunnels = std::vector<Tunnel>{limited};
    StartFailed failed = [](const Tunnel&, StartFailure, const Error& error) { ADD_FAILURE() << error.text; };
    std::unique_ptr<RunningTunnels> engine = StartTunnels(config, failed, Reports{.mono = true});
    ASSERT_TRUE(test::WaitForListener(port));
    int held = test::ConnectTo("127.0.0.1", port);
    ASSERT_EQ(test::Exchange(held, "held", 4), "held");
    engine.reset();
    ::close(held);
}

}  // namespace
}  // namespace halvorine
