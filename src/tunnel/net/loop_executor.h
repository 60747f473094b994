// The event loop the calling coroutine runs on. Every task of the engine is
// spawned on an io_context executor, so the coroutine's general executor
// always holds one; I/O objects are bound to it directly.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

namespace halvorine {

inline asio::awaitable<asio::io_context::executor_type> LoopExecutor() {
    auto executor = co_await asio::this_coro::executor;
    co_return *executor.target<asio::io_context::executor_type>();
}

}  // namespace halvorine
