// Which PROXY protocol header a tunnel sends its backend.
#pragma once

#include "base/error.h"
#include "config/record.h"

namespace halvorine {

// The connect side's proxy-protocol: 1 or 2, or 0 (absent or 0) for no
// header; any other number is an error.
Result<int> ProxyVersionOf(const TCPConnect& connect);

}  // namespace halvorine
