// Host name resolution that never holds up the loop or another lookup.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "base/error.h"
#include "tunnel/deadline.h"

namespace halvorine {

using Addresses = std::vector<asio::ip::address>;

// The addresses of host in the resolver's order; a numeric address is taken
// as it stands. The error text is "lookup <host>: <reason>"; a lookup still
// running at the deadline is given up.
asio::awaitable<Result<Addresses>> LookupHost(asio::io_context::executor_type loop, const std::string& host,
                                              Deadline deadline);

}  // namespace halvorine
