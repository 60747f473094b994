// A listening TCP socket: opening one on a host and port, and the pause
// between accepts that fail for want of resources.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"
#include "tunnel/net/deadline.h"

namespace halvorine {

using TcpAcceptor = asio::basic_socket_acceptor<asio::ip::tcp, asio::io_context::executor_type>;

// Listens on host and port with SO_REUSEADDR and the system's backlog. An
// empty host is every address of both IPv4 and IPv6; a host name listens on
// its first IPv4 address, or its first address when it has no IPv4 one.
asio::awaitable<Result<TcpAcceptor>> ListenTcp(asio::io_context::executor_type loop, const std::string& host,
                                               int32_t port);

// The pause before the next accept. A process out of descriptors or memory
// would otherwise fail every accept at once, burning a core and flooding the
// log; it waits 5 ms, twice that after each further such failure up to 1 s,
// and starts over after an accept that succeeds. Other failures concern one
// connection only and need no pause.
class AcceptBackoff {
public:
    std::chrono::milliseconds afterFailure(std::error_code ec);
    // Waits on timer for as long as afterFailure says.
    asio::awaitable<void> pauseAfter(std::error_code ec, LoopTimer& timer);
    void reset() { pause_ = std::chrono::milliseconds(0); }

private:
    std::chrono::milliseconds pause_{0};
};

}  // namespace halvorine
