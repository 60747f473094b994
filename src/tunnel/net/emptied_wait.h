// The wait for a socket that its reader has just found empty. Asio's own
// readiness wait re-arms the socket in epoll (an EPOLL_CTL_MOD) every time,
// and the re-arm itself reports a dialled socket writable at once, as its
// connect left it registered for output: two system calls on every wait of a
// talking connection beside its receive and send. The socket is registered
// edge-triggered, so when the reader's last receive found nothing (not even
// an end of stream or an error) and the loop has not run since, whatever
// arrives later raises an edge the pending wait will see; the wait is then
// queued on the socket as it stands, without a re-arm and without a receive
// to try first. A receive that came back short is no such proof: an end of
// stream or a reset that arrived with the data raised no edge of its own.
//
// Only for a socket whose loop one thread runs, as every loop of the engine:
// the wait is armed right after the reactor has taken it, before anything else
// of the loop can run.
#pragma once

#include <cstddef>
#include <memory>
#include <system_error>
#include <tuple>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/recycling_allocator.hpp>

#include "tunnel/net/tcp_stream.h"

namespace halvorine {
namespace emptied_wait {

// The socket's state inside Asio, which its public interface keeps to
// itself: a pointer to a protected member taken in a derived class is an
// ordinary way to reach it.
struct SocketAccess : TcpSocket {
    static auto& implementation(TcpSocket& socket) {
        return (socket.*(&SocketAccess::impl_)).get_implementation();
    }
};

template <class Handler>
class Op final : public asio::detail::reactor_op {
public:
    using Allocator = asio::recycling_allocator<Op>;

    explicit Op(Handler handler)
        : asio::detail::reactor_op(std::error_code(), &Op::perform, &Op::complete), handler_(std::move(handler)) {}

    // Set once the reactor holds the wait: until then the one call to perform
    // is the reactor's try before queueing, which the emptied socket would
    // fail.
    bool armed = false;

private:
    static status perform(asio::detail::reactor_op* base) { return static_cast<Op*>(base)->armed ? done : not_done; }

    // owner is null when the loop is destroyed with the wait pending: the
    // handler is then destroyed, not called.
    static void complete(void* owner, asio::detail::operation* base, const std::error_code&, std::size_t) {
        auto* op = static_cast<Op*>(base);
        Handler handler(std::move(op->handler_));
        std::error_code ec = op->ec_;
        Allocator allocator;
        op->~Op();
        allocator.deallocate(op, 1);
        if (owner != nullptr) std::move(handler)(ec);
    }

    Handler handler_;
};

struct Initiation {
    template <class Handler>
    void operator()(Handler&& handler, TcpSocket* socket) const {
        using Wait = Op<std::decay_t<Handler>>;
        typename Wait::Allocator allocator;
        Wait* op = new (allocator.allocate(1)) Wait(std::forward<Handler>(handler));
        auto& impl = SocketAccess::implementation(*socket);
        auto& reactor = asio::use_service<asio::detail::reactor>(socket->get_executor().context());
        reactor.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, op, false, true);
        op->armed = true;
    }
};

}  // namespace emptied_wait

// Completes once the socket, found empty by its reader with the loop not run
// since, may have data, an end or an error; operation_aborted when the socket
// is closed meanwhile.
inline asio::awaitable<std::tuple<std::error_code>> WaitReadableOnceEmptied(TcpSocket& socket) {
    return asio::async_initiate<decltype(useTuple), void(std::error_code)>(emptied_wait::Initiation{}, useTuple,
                                                                          &socket);
}

}  // namespace halvorine
