// Telling the service manager how the service is doing: one datagram to the
// socket that NOTIFY_SOCKET names, as sd_notify(3) documents the protocol.
#pragma once

#include <cstddef>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>

#include "base/error.h"

namespace halvorine {

struct NotifyAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

// The address that a NOTIFY_SOCKET value names: an absolute path, or after
// "@" a name in the abstract namespace. Anything else, and a name that does
// not fit, is an error.
Result<NotifyAddress> NotifyAddressOf(std::string_view socket);

// Sends message ("READY=1", lines of assignments) as one datagram to the
// socket that a NOTIFY_SOCKET value names.
Err SdNotify(std::string_view socket, std::string_view message);

}  // namespace halvorine
