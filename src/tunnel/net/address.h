// Address texts and the wording of network errors, shared by listening and
// dialling.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/ip/tcp.hpp>

#include "base/error.h"

namespace halvorine {

// "host:port", "[v6]:port" for an address holding a colon, ":port" for the
// empty address (every address of the host).
std::string AddressText(const std::string& addr, int32_t port);

// The endpoint as an address text: "127.0.0.1:80", "[::1]:80".
std::string EndpointText(const asio::ip::tcp::endpoint& endpoint);

// The errno an error code carries, or 0. Asio reports system errors in a
// category of its own, which std::errc comparisons do not see through.
int Errno(std::error_code ec);

// A failed socket call: "<op> tcp <address>: <call>: <message>", such as
// "listen tcp 127.0.0.1:80: bind: address already in use". The errno is kept.
Error NetError(std::string_view op, std::string_view address, std::string_view call, std::error_code ec);

// A port outside 0..65535: "<op> tcp: address <address>: invalid port".
Error InvalidPortError(std::string_view op, std::string_view address);

// The deadline of a dial passed: "dial tcp <address>: i/o timeout".
Error TimeoutError(std::string_view address);

inline bool ValidPort(int32_t port) { return port >= 0 && port <= 65535; }

}  // namespace halvorine
