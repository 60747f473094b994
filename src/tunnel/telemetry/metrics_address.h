// Where the metrics are served: the address text of the "metrics" key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvorine {

struct MetricsAddress {
    std::string host;  // empty: every address of the host
    int32_t port = 0;
};

// An address text as the tunnels' labels write one: "host:port", "[v6]:port"
// for an IPv6 address, ":port" for every address. The port is decimal,
// 1..65535: port 0 would listen where no scraper could be told.
Result<MetricsAddress> ParseMetricsAddress(std::string_view text);

}  // namespace halvorine
