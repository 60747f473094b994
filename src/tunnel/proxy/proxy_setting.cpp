/*
 * Checks the connect side's optional proxy-protocol number, so that 3 or -1 becomes an error
 * naming the value.
 */
#include "tunnel/proxy/proxy_setting.h"

#include <string>

namespace halvorine {

Result<int> ProxyVersionOf(const TCPConnect& connect) {
    int32_t version = connect.ProxyProtocol.value_or(0);
    if (version < 0 || version > 2) return MakeError("Invalid proxy-protocol: " + std::to_string(version));
    return static_cast<int>(version);
}

}  // namespace halvorine
