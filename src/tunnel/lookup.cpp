#include "tunnel/lookup.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include <asio/post.hpp>
#include <netdb.h>
#include <sys/socket.h>

namespace halvorine {
namespace {

std::string lowerFirst(std::string text) {
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

Error lookupError(const std::string& host, const std::string& reason, int code = 0) {
    return Error{"lookup " + host + ": " + reason, code};
}

Result<Addresses> resolveBlocking(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        if (rc == EAI_NONAME || rc == EAI_NODATA) return lookupError(host, "no such host");
        if (rc == EAI_SYSTEM) return lookupError(host, ErrnoText(errno), errno);
        return lookupError(host, lowerFirst(::gai_strerror(rc)));
    }
    Addresses out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        asio::ip::tcp::endpoint endpoint;
        if (ai->ai_addrlen > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
        endpoint.resize(ai->ai_addrlen);
        out.push_back(endpoint.address());
    }
    ::freeaddrinfo(list);
    if (out.empty()) return lookupError(host, "no such host");
    return out;
}

struct LookupRace : Race {
    using Race::Race;
    Result<Addresses> result = MakeError("");
};

}  // namespace

asio::awaitable<Result<Addresses>> LookupHost(asio::io_context::executor_type loop, const std::string& host,
                                              Deadline deadline) {
    std::error_code notNumeric;
    asio::ip::address numeric = asio::ip::make_address(host, notNumeric);
    if (!notNumeric) co_return Addresses{numeric};

    // getaddrinfo blocks and cannot be interrupted, so each lookup runs on a
    // thread of its own: a stalled name server then delays only the dials that
    // need it, and a deadline can give up on it.
    auto race = std::make_shared<LookupRace>(loop);
    try {
        std::thread([race, host] {
            Result<Addresses> result = resolveBlocking(host);
            asio::post(race->wake.get_executor(), [race, result = std::move(result)]() mutable {
                race->result = std::move(result);
                race->finish();
            });
        }).detach();
    } catch (const std::system_error& e) {
        co_return lookupError(host, ErrnoText(e.code().value()), e.code().value());
    }
    if (!co_await FinishedBefore(*race, deadline)) co_return lookupError(host, "i/o timeout", ETIMEDOUT);
    co_return std::move(race->result);
}

}  // namespace halvorine
