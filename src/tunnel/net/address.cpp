#include "tunnel/net/address.h"

#include <cerrno>

#include <asio/error.hpp>

#include "base/text_case.h"

namespace halvorine {

std::string AddressText(const std::string& addr, int32_t port) {
    std::string portText = std::to_string(port);
    if (addr.find(':') != std::string::npos) return "[" + addr + "]:" + portText;
    return addr + ":" + portText;
}

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
    return AddressText(endpoint.address().to_string(), endpoint.port());
}

int Errno(std::error_code ec) {
    const std::error_category& category = ec.category();
    bool system = category == asio::error::get_system_category() || category == std::system_category() ||
                  category == std::generic_category();
    return system ? ec.value() : 0;
}

Error NetError(std::string_view op, std::string_view address, std::string_view call, std::error_code ec) {
    std::string message = LowerFirst(ec.message());
    std::string text(op);
    text += " tcp ";
    text += address;
    text += ": ";
    text += call;
    text += ": ";
    text += message;
    return Error{std::move(text), Errno(ec)};
}

Error InvalidPortError(std::string_view op, std::string_view address) {
    return MakeError(std::string(op) + " tcp: address " + std::string(address) + ": invalid port");
}

Error TimeoutError(std::string_view address) {
    return Error{"dial tcp " + std::string(address) + ": i/o timeout", ETIMEDOUT};
}

}  // namespace halvorine
