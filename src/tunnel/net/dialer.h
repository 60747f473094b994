// Opening the plain TCP connection to a backend.
#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "tunnel/net/deadline.h"
#include "tunnel/net/lookup.h"
#include "tunnel/net/tcp_stream.h"

namespace halvorine {

// How a name becomes its addresses: LookupHost, unless a test gives a name
// the addresses it needs.
using LookupFunction = asio::awaitable<Result<Addresses>> (*)(asio::io_context::executor_type loop,
                                                               const std::string& host, Deadline deadline);

// Resolves host and connects to each of its addresses in turn until one
// answers, all within the one deadline, on the calling coroutine's loop. The
// connection gets the options of SetConnectionOptions. The error is the first
// address's failure, or the time-out once the deadline passed.
asio::awaitable<Result<TcpStream>> DialTcp(const std::string& host, int32_t port, Deadline deadline,
                                           LookupFunction lookup = LookupHost);

}  // namespace halvorine
