// The byte-stream connection the relay works on. Plain TCP and TLS
// connections both have this shape, and the relay is a template over it, so
// that no virtual call or type erasure sits on the path of every chunk.
//
// Every operation of one connection runs on that connection's strand: a TLS
// stream is never touched from two threads at once. close() may be called
// while the other direction is suspended in readSome or writeAll on the same
// stream; that operation then completes at once with an error.
#pragma once

#include <concepts>
#include <cstddef>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>

namespace halvorine {

template <class S>
concept ByteStream = requires(S& s, asio::mutable_buffer in, asio::const_buffer out) {
    // Up to in.size() bytes; {eof-like error, 0} at the end of the stream.
    { s.readSome(in) } -> std::same_as<asio::awaitable<std::pair<std::error_code, std::size_t>>>;
    // All of out, or the error that stopped it.
    { s.writeAll(out) } -> std::same_as<asio::awaitable<std::error_code>>;
    { s.close() } -> std::same_as<void>;
};

}  // namespace halvorine
